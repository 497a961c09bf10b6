/*
 * Tests three things: how controller settings map to the queue ruleset's settings, which local pod
 * addresses the batch build puts into the address sets, and how a real sync records its outcome in
 * table ownership, metrics and logs. The first two build no kernel state: the mapping is a pure
 * call, and the batch is built from a ClusterFixture cluster. The sync test needs root and runs in
 * a private network namespace, so it installs a real table there.
 */
#include "networkpolicy/nftables.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <array>
#include <cstdint>

#include "base/root_testing.h"
#include "log/testing.h"
#include "netns/netns.h"
#include "networkpolicy/metrics.h"
#include "networkpolicy/testing.h"
#include "nft/ruleset.h"

namespace quellbar {
namespace {

using testing::ClusterFixture;
using ::testing::ElementsAre;
using ::testing::IsEmpty;
using testing::kRemoteNode;
using testing::PodBuilder;
using testing::PolicyBuilder;
using testing::selectorOf;

using V4 = std::array<uint8_t, 4>;
using V6 = std::array<uint8_t, 16>;

TEST(RulesetConfigFor, MapsTheControllerSettings) {
  struct Case {
    const char* name;
    Config config;
    uint16_t queueNum;
    bool failOpen;
    bool queueAll;
    bool dns;
  };
  // QueueID is taken modulo 65536, so 70000 - 65536 gives 4464 and 65636 wraps to 100. Each of the
  // three admin-policy switches on its own turns queueAll on.
  const Case cases[] = {
      {"defaults", {.QueueID = 100, .NFTableName = "quellbar"}, 100, false, false, false},
      {"queue id beyond 16 bits", {.QueueID = 70000}, 4464, false, false, false},
      {"queue id 65636", {.QueueID = 65636}, 100, false, false, false},
      {"fail open", {.FailOpen = true, .QueueID = 7}, 7, true, false, false},
      {"admin policies", {.AdminNetworkPolicy = true, .QueueID = 100}, 100, false, true, false},
      {"baseline admin policies",
       {.BaselineAdminNetworkPolicy = true, .QueueID = 100},
       100,
       false,
       true,
       false},
      {"cluster policies", {.ClusterNetworkPolicy = true, .QueueID = 100}, 100, false, true, false},
      {"DNS workaround", {.QueueID = 100, .NetfilterBug1766Fix = true}, 100, false, false, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Config config = c.config;
    // Every case gets its own table name, overriding the one in the case's config, so the check on
    // tableName shows that the name passes through unchanged.
    config.NFTableName = "t-" + std::string(c.name);
    const RulesetConfig rc = rulesetConfigFor(config);
    EXPECT_EQ(rc.tableName, config.NFTableName);
    EXPECT_EQ(rc.queueNum, c.queueNum);
    EXPECT_EQ(rc.failOpen, c.failOpen);
    EXPECT_EQ(rc.queueAll, c.queueAll);
    EXPECT_EQ(rc.dnsWorkaround, c.dns);
  }
}

// Which pods' addresses the sync puts into the sets: those of this node's pods that a policy of
// their own namespace selects, host-network ones included, each once however many policies
// select it; a policy whose selector does not convert adds nothing and stops nothing. A policy in
// dry-run selects as any other (c/any has no other), so that its pods' connections are judged.
TEST(BuildNFTablesBatch, SetsHoldTheLocalPodsThatPoliciesSelect) {
  testing::LogCapture logs(0);
  ClusterFixture fx(ClusterFixture::defaultConfig(), logs.logger());
  // Four pods stay out of the sets. a/db matches no selector, a/remote sits on another node and
  // a/unscheduled on none. b/web is selected only by 'bad', whose In requirement has no values and
  // so does not convert.
  fx.add({
      PodBuilder("a", "web").labels({{"app", "web"}}).ip("10.0.1.1").ip("fd00::1").build(),
      PodBuilder("a", "host").labels({{"app", "web"}}).ip("192.168.0.1").hostNetwork().build(),
      PodBuilder("a", "db").labels({{"app", "db"}}).ip("10.0.1.2").build(),
      PodBuilder("a", "remote")
          .labels({{"app", "web"}})
          .ip("10.0.1.9")
          .node(std::string(kRemoteNode))
          .build(),
      PodBuilder("a", "unscheduled").labels({{"app", "web"}}).ip("10.0.1.8").node("").build(),
      PodBuilder("b", "web").labels({{"app", "web"}}).ip("10.0.2.1").build(),
      PodBuilder("c", "any").ip("10.0.3.1").build(),
      PolicyBuilder("a", "web").podSelector(selectorOf({{"app", "web"}})).build(),
      PolicyBuilder("a", "web-again")
          .podSelector(selectorOf({}, {LabelSelectorRequirement{"app", "In", {"web", "x"}}}))
          .build(),
      PolicyBuilder("b", "bad")
          .podSelector(selectorOf({}, {LabelSelectorRequirement{"app", "In", {}}}))
          .build(),
      PolicyBuilder("c", "all").dryRun().build(),
  });
  // Drops what was logged while the objects were added, so the check on the selector parse error
  // sees only what the build logged.
  logs.clear();

  Result<RulesetBatch> batch = fx.controller().buildNFTablesBatch();
  ASSERT_TRUE(batch) << batch.error().message();
  // The addresses come in byte order. a/web appears once although both of namespace a's policies
  // select it, c/any comes in through the dry-run policy's empty selector, and the host-network
  // pod is included.
  EXPECT_THAT(batch->addresses().v4,
              ElementsAre(V4{10, 0, 1, 1}, V4{10, 0, 3, 1}, V4{192, 168, 0, 1}));
  EXPECT_THAT(batch->addresses().v6,
              ElementsAre(V6{0xfd, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1}));
  EXPECT_FALSE(batch->config().queueAll);
  EXPECT_TRUE(logs.contains("parsing PodSelector"));

  // With an admin-policy switch every flow is queued: no policy is looked at, no set is built.
  Config admin = ClusterFixture::defaultConfig();
  // A pod and a policy that selects it exist here, yet the sets must stay empty.
  admin.AdminNetworkPolicy = true;
  ClusterFixture adminFx(admin);
  adminFx.add({PodBuilder("a", "web").ip("10.0.1.1").build(), PolicyBuilder("a", "all").build()});
  Result<RulesetBatch> queueAll = adminFx.controller().buildNFTablesBatch();
  ASSERT_TRUE(queueAll) << queueAll.error().message();
  EXPECT_TRUE(queueAll->config().queueAll);
  EXPECT_THAT(queueAll->addresses().v4, IsEmpty());
  EXPECT_THAT(queueAll->addresses().v6, IsEmpty());
}

TEST(SyncNFTablesRules, NotesSuccessesAndCountsFailures) {
  REQUIRE_ROOT();
  // The sync runs inside this new namespace, so the table it installs is not the host's.
  auto ns = testing::NetNs::create("qt-npsync");
  ASSERT_TRUE(ns) << ns.error().message();
  auto entered = testing::ScopedNetNsEnter::enter(*ns);
  ASSERT_TRUE(entered);
  struct Case {
    const char* name;
    std::string table;
    bool ok;
  };
  const Case cases[] = {
      {"a table of its own", "quellbar", true},
      {"a name longer than the kernel takes", std::string(300, 'x'), false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Config config = ClusterFixture::defaultConfig();
    config.NFTableName = c.table;
    testing::LogCapture logs;
    ClusterFixture fx(config, logs.logger());
    Controller& controller = fx.controller();
    EXPECT_FALSE(controller.tableOwnership().tableInSync) << "before the first sync";
    // The failure counter is shared across cases, so only its growth over this case's two syncs is
    // checked.
    const double failures = nftablesSyncFailures.withLabelValues().value();
    const auto before = std::chrono::system_clock::now();

    // Two syncs per case. On success, the second finds the table already in line and sends
    // nothing, which the single 'Replaced' line below shows. On failure, each attempt counts.
    for (int i = 0; i < 2; ++i) {
      Status st = controller.syncNFTablesRules(fx.ctx());
      EXPECT_EQ(st.ok(), c.ok) << (st ? "" : st.error().message());
    }
    EXPECT_EQ(controller.tableOwnership().tableInSync, c.ok);
    EXPECT_EQ(nftablesSyncFailures.withLabelValues().value() - failures, c.ok ? 0 : 2);
    EXPECT_EQ(logs.count("Syncing nftables rules"), 2u);
    if (c.ok) {
      EXPECT_EQ(logs.count("Replaced the nftables table"), 1u) << "the second sync sent nothing";
      const double last = nftablesLastSyncSuccess.withLabelValues().value();
      // The last-success gauge holds seconds since the epoch and must not predate the start of the
      // syncs, with one second of slack.
      EXPECT_GE(last + 1, std::chrono::duration<double>(before.time_since_epoch()).count());
    } else {
      // The error line of a failed sync appears once per attempt.
      EXPECT_EQ(logs.count("syncing nftables rules"), 2u);
    }
  }
}

}  // namespace
}  // namespace quellbar
