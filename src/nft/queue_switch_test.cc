/*
 * Runs readTableQueue and switchTableQueue against real rulesets in a fresh namespace. It covers a
 * missing table, three native variants and the xtables form, and checks that a switch changes the
 * queue number and nothing else.
 */
#include "nft/queue_switch.h"

#include <gtest/gtest.h>

#include "base/root_testing.h"
#include "netns/netns.h"
#include "nft/readback_testing.h"
#include "nft/ruleset.h"

namespace quellbar {
namespace {

using testing::NetNs;
using testing::ScopedNetNsEnter;

// One IPv4 and one IPv6 address, so that both address sets hold an element.
PodAddresses someAddresses() {
  PodAddressCollector c;
  c.add("10.200.0.10");
  c.add("fd00:200::a");
  return c.take();
}

// The table of each variant and queue form (a kernel without the native queue expression takes
// the xtables target for both) names its queue; a switch moves every queue
// statement to the other queue in place (same rules, same handles) and nothing else.
TEST(QueueSwitch, ReadsAndSwitchesTheQueueOfEveryVariantAndForm) {
  REQUIRE_ROOT();
  auto ns = NetNs::create("qt-qsw");
  ASSERT_TRUE(ns) << ns.error().message();
  auto entered = ScopedNetNsEnter::enter(*ns);
  ASSERT_TRUE(entered) << entered.error().message();
  auto conn = NftConn::open();
  ASSERT_TRUE(conn) << conn.error().message();

  // Without the table, the read reports it missing and the switch replaces nothing, which is 0
  // rather than an error.
  auto none = readTableQueue(*conn, "quellbar");
  ASSERT_TRUE(none) << none.error().message();
  EXPECT_FALSE(none->exists);
  EXPECT_FALSE(none->queue);
  auto nothing = switchTableQueue(*conn, "quellbar", 100, 101);
  ASSERT_TRUE(nothing) << nothing.error().message();
  EXPECT_EQ(*nothing, 0);

  struct Case {
    const char* name;
    bool queueAll, dnsWorkaround;
    QueueForm form;
    int queueRules;
  };
  // queueRules counts the rules holding a queue statement. The address sets alone give the four
  // lookup rules of postrouting. The DNS chain adds four more in prerouting, giving 8. Queueing
  // every new flow leaves one queue rule per chain, giving 2.
  const Case cases[] = {
      {"address sets", false, false, QueueForm::kNative, 4},
      {"address sets and the DNS chain", false, true, QueueForm::kNative, 8},
      {"every new flow, DNS chain", true, true, QueueForm::kNative, 2},
      {"xtables target", false, true, QueueForm::kXtables, 8},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    RulesetConfig config;
    config.queueNum = 100;
    config.failOpen = true;
    config.queueAll = c.queueAll;
    config.dnsWorkaround = c.dnsWorkaround;
    auto batch = RulesetBatch::build(config, someAddresses(), c.form);
    ASSERT_TRUE(batch) << batch.error().message();
    auto installed = replaceRuleset(*conn, *batch);
    // Only the xtables case may be skipped, for a kernel that cannot install the NFQUEUE target.
    if (!installed && c.form == QueueForm::kXtables) {
      GTEST_SKIP() << "no xtables NFQUEUE target: " << installed.error().message();
    }
    ASSERT_TRUE(installed) << installed.error().message();
    auto before = readTable(*conn, "quellbar");
    ASSERT_TRUE(before);

    auto found = readTableQueue(*conn, "quellbar");
    ASSERT_TRUE(found) << found.error().message();
    EXPECT_TRUE(found->exists);
    EXPECT_EQ(found->queue, std::optional<uint16_t>(100));
    // The installed form may differ from c.form, because replaceRuleset falls back to the xtables
    // target when the native queue expression is rejected.
    EXPECT_EQ(found->form, installed->queueForm);

    auto switched = switchTableQueue(*conn, "quellbar", 100, 101);
    ASSERT_TRUE(switched) << switched.error().message();
    EXPECT_EQ(*switched, c.queueRules);
    found = readTableQueue(*conn, "quellbar");
    ASSERT_TRUE(found);
    EXPECT_EQ(found->queue, std::optional<uint16_t>(101));

    // The same table as the one built for queue 101: only the queue number changed.
    config.queueNum = 101;
    // The expected table is built in the form that was actually installed, so the comparison
    // checks only the queue number.
    auto wanted = RulesetBatch::build(config, someAddresses(), installed->queueForm);
    ASSERT_TRUE(wanted);
    auto after = readTable(*conn, "quellbar");
    ASSERT_TRUE(after);
    EXPECT_EQ(*after, wantedContents(*wanted));
    EXPECT_NE(*after, *before);

    // The first switch left no rule naming 100, so this switch finds nothing. Switching back
    // restores every queue rule before the table is deleted for the next case.
    auto again = switchTableQueue(*conn, "quellbar", 100, 101);
    ASSERT_TRUE(again);
    EXPECT_EQ(*again, 0) << "no rule names queue 100 any more";
    switched = switchTableQueue(*conn, "quellbar", 101, 100);
    ASSERT_TRUE(switched);
    EXPECT_EQ(*switched, c.queueRules);
    ASSERT_TRUE(deleteTable(*conn, "quellbar"));
  }
}

}  // namespace
}  // namespace quellbar
