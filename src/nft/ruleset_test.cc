/*
 * Tests for building and syncing the quellbar ruleset. PodAddressCollector is checked without a
 * kernel. The other tests need root and each runs in a fresh network namespace, where it syncs the
 * table and reads it back three ways: `nft -j` listings parsed by parseTable and objectHandles,
 * rule expressions from listRuleExpressions compared with expectedRules, and readTable compared
 * with wantedContents. RulesetKernelTest covers full replacement, rejected transactions, deletion
 * and learning of the queue form, which is process-wide state reset through
 * resetQueueFormForTesting. SyncRulesetTest covers syncRuleset, which changes only set elements
 * when the rest of the table is as wanted and replaces the table otherwise.
 */
#include "nft/ruleset.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <simdjson.h>

#include <functional>
#include <map>
#include <set>

#include "base/ip.h"
#include "base/root_testing.h"
#include "netns/netns.h"
#include "nft/readback_testing.h"

namespace quellbar {
namespace {

using ::testing::ElementsAreArray;
using testing::NetNs;
using testing::RuleExpressions;
using testing::ScopedNetNsEnter;
using ::testing::UnorderedElementsAreArray;

// Turns collector keys back into text so the cases can compare strings.
std::string v4Text(const std::array<uint8_t, 4>& a) { return ipToString(std::span(a)); }
std::string v6Text(const std::array<uint8_t, 16>& a) { return ipToString(std::span(a)); }

TEST(PodAddressCollector, ClassifiesLenientlyAndKeepsOnlyStrictAddresses) {
  struct Case {
    const char* name;
    std::vector<std::string> texts;
    std::vector<std::string> v4;
    std::vector<std::string> v6;
  };
  const Case cases[] = {
      {"dual-stack pod", {"10.200.0.10", "fd00:200::a"}, {"10.200.0.10"}, {"fd00:200::a"}},
      {"duplicates collapse, also when written differently",
       {"10.0.0.2", "10.0.0.1", "10.0.0.2", "fd00::1", "fd00:0:0::1", "FD00::1"},
       {"10.0.0.1", "10.0.0.2"},
       {"fd00::1"}},
      {"leading zero: IPv4 by family, then left out",
       {"010.0.0.3", "10.0.0.03", "10.0.0.4"},
       {"10.0.0.4"},
       {}},
      {"unparsable texts are left out", {"", "abc", "10.0.0.256", "1.2.3", "fe80::1%eth0"}, {}, {}},
      {"an IPv4-mapped text gets the IPv4 key", {"::ffff:10.0.0.5"}, {"10.0.0.5"}, {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    PodAddressCollector collector;
    for (const auto& t : c.texts) collector.add(t);
    PodAddresses got = collector.take();
    std::vector<std::string> v4, v6;
    for (const auto& a : got.v4) v4.push_back(v4Text(a));
    for (const auto& a : got.v6) v6.push_back(v6Text(a));
    EXPECT_THAT(v4, ElementsAreArray(c.v4));
    EXPECT_THAT(v6, ElementsAreArray(c.v6));
    // take() moves the addresses out, so a second call finds nothing.
    EXPECT_TRUE(collector.take().v4.empty()) << "take() leaves the collector empty";
  }
}

// --- Against the kernel, each test in a namespace of its own.

class RulesetKernelTest : public ::testing::Test {
 protected:
  // Each test gets its own namespace; ns_ is optional because the namespace is only created here,
  // after construction.
  void SetUp() override {
    REQUIRE_ROOT();
    auto ns = NetNs::create("qt-nft");
    ASSERT_TRUE(ns) << ns.error().message();
    ns_.emplace(std::move(*ns));
  }

  // Full replacement in the test namespace: enters it for the length of this call, opens a
  // connection there, builds the batch and passes it to replaceRuleset. Each failure comes back as
  // the Result's error, so the caller decides whether it fails the test.
  Result<SyncInfo> sync(const RulesetConfig& config, PodAddresses addrs) {
    auto entered = ScopedNetNsEnter::enter(*ns_);
    if (!entered) return entered.error();
    auto conn = NftConn::open();
    if (!conn) return conn.error();
    auto batch = RulesetBatch::build(config, std::move(addrs));
    if (!batch) return batch.error();
    return replaceRuleset(*conn, *batch);
  }

  // Sends a hand-built batch, for transactions that RulesetBatch does not produce.
  Status commit(const NftBatch& batch) {
    auto entered = ScopedNetNsEnter::enter(*ns_);
    if (!entered) return entered.error();
    auto conn = NftConn::open();
    if (!conn) return conn.error();
    return conn->commit(batch);
  }

  // When nft fails, this records a failure and returns an empty string, which parseTable then also
  // fails to parse.
  std::string listJson(const std::string& table = "quellbar") {
    auto out = ns_->execOutput({"nft", "-j", "list", "table", "inet", table});
    EXPECT_TRUE(out) << out.error().message();
    return out ? *out : "";
  }

  // Whether this kernel takes the native queue expression.
  bool kernelHasNativeQueue() {
    auto r = ns_->exec({"nft",
                        "add table inet probe; add chain inet probe c; "
                        "add rule inet probe c queue num 1; delete table inet probe"});
    return r && r->ok();
  }

  std::optional<NetNs> ns_;
};

// The objects of a table as `nft -j` lists them.
struct TableObjects {
  std::map<std::string, std::string> setTypes;                  // name -> type
  std::map<std::string, std::vector<std::string>> setElements;  // name -> elements
  // Names of sets whose listing carries a flags key; the agent's sets are expected to have none.
  std::set<std::string> setsWithFlags;
  // For example "filter postrouting 95 accept" for the agent's postrouting chain.
  std::map<std::string, std::string> chains;  // name -> "type hook prio policy"
  int tables = 0;
};

// Collects the table, set and chain items of an `nft -j` listing and skips other items such as
// rules. Fields the listing is expected to carry are read with value_unsafe. A set without an elem
// array still gets an empty entry.
TableObjects parseTable(const std::string& json) {
  TableObjects t;
  simdjson::dom::parser parser;
  simdjson::dom::element doc;
  EXPECT_EQ(parser.parse(json).get(doc), simdjson::SUCCESS) << json;
  simdjson::dom::array items;
  if (doc["nftables"].get_array().get(items) != simdjson::SUCCESS) return t;
  for (simdjson::dom::element item : items) {
    simdjson::dom::object o;
    if (item["table"].get_object().get(o) == simdjson::SUCCESS) {
      ++t.tables;
      EXPECT_EQ(std::string_view(o["family"].get_string().value_unsafe()), "inet");
    }
    if (item["set"].get_object().get(o) == simdjson::SUCCESS) {
      std::string name(o["name"].get_string().value_unsafe());
      t.setTypes[name] = std::string(o["type"].get_string().value_unsafe());
      if (o["flags"].error() == simdjson::SUCCESS) t.setsWithFlags.insert(name);
      auto& elems = t.setElements[name];
      simdjson::dom::array arr;
      if (o["elem"].get_array().get(arr) == simdjson::SUCCESS) {
        for (auto e : arr) elems.emplace_back(e.get_string().value_unsafe());
      }
    }
    if (item["chain"].get_object().get(o) == simdjson::SUCCESS) {
      std::string name(o["name"].get_string().value_unsafe());
      t.chains[name] =
          fmt::format("{} {} {} {}", std::string_view(o["type"].get_string().value_unsafe()),
                      std::string_view(o["hook"].get_string().value_unsafe()),
                      int64_t(o["prio"].get_int64().value_unsafe()),
                      std::string_view(o["policy"].get_string().value_unsafe()));
    }
  }
  return t;
}

using Rule = std::vector<std::string>;
// Rules as listRuleExpressions prints them, one string per expression. The tests compare in order,
// so the order of the strings is their order in the rule.
const Rule kDnsAccept = {"meta load l4proto => reg 1", "cmp eq reg 1 0x00000011",
                         "payload load 2b @ transport header + 2 => reg 1",
                         "cmp eq reg 1 0x00003500", "immediate reg 0 accept"};
const Rule kIcmpv6Accept = {"meta load nfproto => reg 1", "cmp eq reg 1 0x0000000a",
                            "meta load l4proto => reg 1", "cmp eq reg 1 0x0000003a",
                            "immediate reg 0 accept"};
const Rule kRootAccept = {"meta load skuid => reg 1", "cmp eq reg 1 0x00000000",
                          "immediate reg 0 accept"};
const Rule kEstablishedAccept = {"ct load state => reg 1",
                                 "bitwise reg 1 = ( reg 1 & 0x00000006 ) ^ 0x00000000",
                                 "cmp neq reg 1 0x00000000", "immediate reg 0 accept"};
const Rule kNotUdpAccept = {"meta load l4proto => reg 1", "cmp neq reg 1 0x00000011",
                            "immediate reg 0 accept"};
const Rule kNotDnsAccept = {"meta load l4proto => reg 1", "cmp eq reg 1 0x00000011",
                            "payload load 2b @ transport header + 2 => reg 1",
                            "cmp neq reg 1 0x00003500", "immediate reg 0 accept"};
const Rule kQueue = {"queue"};
// Builds the rule that queues a packet when nfproto matches and the address loaded from the
// network header is in the named set. Offsets 12 and 16 are the IPv4 source and destination
// addresses, and 8 and 24 the IPv6 ones.
Rule lookupQueue(const char* nfproto, int len, int offset, const char* set) {
  return {"meta load nfproto => reg 1", fmt::format("cmp eq reg 1 {}", nfproto),
          fmt::format("payload load {}b @ network header + {} => reg 1", len, offset),
          fmt::format("lookup reg 1 set {} 0x0", set), "queue"};
}
// Source and destination lookups for both families, so a selected pod's packet is queued whether
// the pod sends it or receives it.
const std::vector<Rule> kLookups = {
    lookupQueue("0x00000002", 4, 12, "podips-v4"), lookupQueue("0x00000002", 4, 16, "podips-v4"),
    lookupQueue("0x0000000a", 16, 8, "podips-v6"), lookupQueue("0x0000000a", 16, 24, "podips-v6")};

// The rules each variant must install, chain by chain.
RuleExpressions expectedRules(const RulesetConfig& c) {
  // Postrouting holds the DNS accept only with the workaround, then the three accepts, then either
  // one catch-all queue under queueAll or the four lookups. Prerouting exists only with the
  // workaround and starts with its two accepts. Example: the default config gives a postrouting
  // chain of 3 + 4 = 7 rules and no prerouting; the workaround with queueAll gives 5 rules in
  // postrouting and 3 in prerouting.
  RuleExpressions r;
  auto& post = r["postrouting"];
  if (c.dnsWorkaround) post.push_back(kDnsAccept);
  post.insert(post.end(), {kIcmpv6Accept, kRootAccept, kEstablishedAccept});
  if (c.queueAll) {
    post.push_back(kQueue);
  } else {
    post.insert(post.end(), kLookups.begin(), kLookups.end());
  }
  if (c.dnsWorkaround) {
    auto& pre = r["prerouting"];
    pre = {kNotUdpAccept, kNotDnsAccept};
    if (c.queueAll) {
      pre.push_back(kQueue);
    } else {
      pre.insert(pre.end(), kLookups.begin(), kLookups.end());
    }
  }
  return r;
}

// Every combination of the three switches, then two cases for the queue number.
TEST_F(RulesetKernelTest, EachVariantInstallsItsObjectsAndRules) {
  struct Variant {
    const char* name;
    uint32_t queueID;  // as configured; the statement holds it modulo 65536
    bool failOpen, queueAll, dns;
  };
  const Variant variants[] = {
      {"plain", 100, false, false, false},
      {"fail-open", 100, true, false, false},
      {"admin switch", 100, false, true, false},
      {"admin switch, fail-open", 100, true, true, false},
      {"dns workaround", 100, false, false, true},
      {"dns workaround, fail-open", 100, true, false, true},
      {"dns workaround, admin switch", 100, false, true, true},
      {"dns workaround, admin switch, fail-open", 100, true, true, true},
      {"queue id 65636 wraps to 100", 65636, false, false, false},
      {"queue id 7, back from the dns variant", 7, true, false, false},
  };
  // One namespace for all: each sync also has to remove what the one before installed.
  for (const Variant& v : variants) {
    SCOPED_TRACE(v.name);
    RulesetConfig config;
    // The config holds a uint16_t, so 65636 becomes 65636 - 65536 = 100.
    config.queueNum = static_cast<uint16_t>(v.queueID % 65536);
    config.failOpen = v.failOpen;
    config.queueAll = v.queueAll;
    config.dnsWorkaround = v.dns;
    PodAddressCollector ips;
    ips.add("10.200.0.10");
    ips.add("fd00:200::a");
    auto synced = sync(config, ips.take());
    ASSERT_TRUE(synced) << synced.error().message();

    auto rules = listRuleExpressions(*ns_, "quellbar");
    ASSERT_TRUE(rules) << rules.error().message();
    const RuleExpressions want = expectedRules(config);
    // Equal sizes rule out leftover chains, such as a prerouting chain from a dns variant when the
    // last variant runs.
    ASSERT_EQ(rules->size(), want.size());
    for (const auto& [chain, chainRules] : want) {
      SCOPED_TRACE(chain);
      ASSERT_EQ(rules->count(chain), 1u);
      ASSERT_EQ(rules->at(chain).size(), chainRules.size());
      for (size_t i = 0; i < chainRules.size(); ++i) {
        EXPECT_THAT(rules->at(chain)[i], ElementsAreArray(chainRules[i])) << "rule " << i + 1;
      }
    }

    TableObjects objects = parseTable(listJson());
    EXPECT_EQ(objects.tables, 1);
    std::map<std::string, std::string> wantChains = {
        {"postrouting", "filter postrouting 95 accept"}};
    if (v.dns) wantChains["prerouting"] = "filter prerouting -95 accept";
    EXPECT_EQ(objects.chains, wantChains);
    // Under queueAll no sets are created; otherwise both exist, without flags, and each holds its
    // one collected address.
    if (v.queueAll) {
      EXPECT_TRUE(objects.setTypes.empty());
    } else {
      EXPECT_EQ(objects.setTypes, (std::map<std::string, std::string>{{"podips-v4", "ipv4_addr"},
                                                                      {"podips-v6", "ipv6_addr"}}));
      EXPECT_TRUE(objects.setsWithFlags.empty());
      EXPECT_THAT(objects.setElements["podips-v4"], ElementsAreArray({"10.200.0.10"}));
      EXPECT_THAT(objects.setElements["podips-v6"], ElementsAreArray({"fd00:200::a"}));
    }

    auto entered = ScopedNetNsEnter::enter(*ns_);
    ASSERT_TRUE(entered);
    auto queues = testing::dumpQueueStatements("quellbar");
    ASSERT_TRUE(queues) << queues.error().message();
    // One queue statement per queueing rule: 4 lookups or 1 catch-all, doubled when prerouting
    // carries the same rules. For example, the dns workaround without queueAll gives 8.
    size_t wantQueues = v.queueAll ? 1 : 4;
    if (v.dns) wantQueues *= 2;
    ASSERT_EQ(queues->size(), wantQueues);
    for (const auto& q : *queues) {
      SCOPED_TRACE(q.chain);
      // Each statement must use the form the sync reports, the configured number modulo 65536 and
      // a single queue, with flags 1 exactly when fail-open is set.
      EXPECT_EQ(q.form, synced->queueForm);
      EXPECT_EQ(q.num, v.queueID % 65536);
      EXPECT_EQ(q.total, 1);
      EXPECT_EQ(q.flags, v.failOpen ? 1 : 0);
    }
  }
}

// Each case is a fresh sync with the default config in the same namespace, and set contents are
// compared without regard to order.
TEST_F(RulesetKernelTest, SetsHoldTheCollectedAddresses) {
  struct Case {
    const char* name;
    std::vector<std::string> texts;
    std::vector<std::string> v4, v6;
  };
  std::vector<std::string> many;
  std::vector<std::string> manyWant;
  many.reserve(2500);
  for (int i = 0; i < 2500; ++i) {  // more than one element message holds
    many.push_back(fmt::format("10.{}.{}.{}", i / 65536, (i / 256) % 256, i % 256));
  }
  manyWant = many;
  // The empty case checks that both sets are created even with nothing to hold.
  const Case cases[] = {
      {"no addresses: both sets exist and are empty", {}, {}, {}},
      {"duplicates, dual-stack and a leading zero",
       {"10.200.0.10", "fd00:200::a", "10.200.0.10", "fd00:200:0::a", "10.200.0.011",
        "10.200.0.12"},
       {"10.200.0.10", "10.200.0.12"},
       {"fd00:200::a"}},
      {"2500 addresses", many, manyWant, {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    PodAddressCollector ips;
    for (const auto& t : c.texts) ips.add(t);
    auto synced = sync(RulesetConfig{}, ips.take());
    ASSERT_TRUE(synced) << synced.error().message();
    TableObjects objects = parseTable(listJson());
    ASSERT_EQ(objects.setTypes.size(), 2u);
    EXPECT_THAT(objects.setElements["podips-v4"], UnorderedElementsAreArray(c.v4));
    EXPECT_THAT(objects.setElements["podips-v6"], UnorderedElementsAreArray(c.v6));
  }
}

TEST_F(RulesetKernelTest, ForeignContentOfTheTableIsReplaced) {
  // The table starts with a foreign set, a set with the agent's name but another element, a
  // foreign chain with a drop policy, and a postrouting chain with another priority and a foreign
  // rule. After one sync only the agent's objects are left, with its own priority, policy and
  // rules.
  auto made = ns_->execOutput(
      {"nft",
       "add table inet quellbar; "
       "add set inet quellbar foreign { type ipv4_addr; elements = { 192.0.2.1 }; }; "
       "add set inet quellbar podips-v4 { type ipv4_addr; elements = { 192.0.2.2 }; }; "
       "add chain inet quellbar input { type filter hook input priority 0; policy drop; }; "
       "add chain inet quellbar postrouting { type filter hook postrouting priority 0; }; "
       "add rule inet quellbar postrouting tcp dport 22 drop"});
  ASSERT_TRUE(made) << made.error().message();
  // A table of the same name in another family is not ours and stays.
  ASSERT_TRUE(ns_->execOutput({"nft", "add table ip quellbar"}));

  RulesetConfig config;
  ASSERT_TRUE(sync(config, {}));
  TableObjects objects = parseTable(listJson());
  EXPECT_EQ(objects.chains,
            (std::map<std::string, std::string>{{"postrouting", "filter postrouting 95 accept"}}));
  EXPECT_EQ(objects.setTypes, (std::map<std::string, std::string>{{"podips-v4", "ipv4_addr"},
                                                                  {"podips-v6", "ipv6_addr"}}));
  EXPECT_TRUE(objects.setElements["podips-v4"].empty());
  auto rules = listRuleExpressions(*ns_, "quellbar");
  ASSERT_TRUE(rules);
  EXPECT_EQ(*rules, expectedRules(config));
  EXPECT_TRUE(ns_->execOutput({"nft", "list", "table", "ip", "quellbar"}));
}

// A transaction is all or nothing. The batch starts as a sync would, by deleting the table, but a
// 3-byte key for a set of 4-byte keys makes the kernel refuse it, and the listing must then match
// the earlier one byte for byte.
TEST_F(RulesetKernelTest, RejectedBatchLeavesThePreviousTable) {
  PodAddressCollector ips;
  ips.add("10.200.0.10");
  RulesetConfig config;
  config.dnsWorkaround = true;
  ASSERT_TRUE(sync(config, ips.take()));
  const std::string before = listJson();

  // The start of a sync that empties the table, then an element the kernel must refuse: a key
  // of 3 bytes for a set of IPv4 addresses.
  auto batch = NftBatch::create();
  ASSERT_TRUE(batch);
  NftnlTablePtr table(nftnl_table_alloc());
  nftnl_table_set_u32(table.get(), NFTNL_TABLE_FAMILY, NFPROTO_INET);
  nftnl_table_set_str(table.get(), NFTNL_TABLE_NAME, "quellbar");
  NftnlSetPtr set(nftnl_set_alloc());
  nftnl_set_set_u32(set.get(), NFTNL_SET_FAMILY, NFPROTO_INET);
  nftnl_set_set_str(set.get(), NFTNL_SET_TABLE, "quellbar");
  nftnl_set_set_str(set.get(), NFTNL_SET_NAME, "podips-v4");
  nftnl_set_set_u32(set.get(), NFTNL_SET_ID, 1);
  nftnl_set_set_u32(set.get(), NFTNL_SET_KEY_TYPE, 7);
  nftnl_set_set_u32(set.get(), NFTNL_SET_KEY_LEN, 4);
  const uint8_t badKey[3] = {10, 0, 0};
  // Adding the table before deleting it lets the delete succeed whether or not the table exists.
  ASSERT_TRUE(batch->addTable(*table));
  ASSERT_TRUE(batch->deleteTable(*table));
  ASSERT_TRUE(batch->addTable(*table));
  ASSERT_TRUE(batch->addSet(*set));
  ASSERT_TRUE(batch->addSetElements(*set, badKey, 3));
  ASSERT_TRUE(batch->finish());
  Status s = commit(*batch);
  // The error carries EINVAL and names the kind of message the kernel refused.
  ASSERT_FALSE(s);
  EXPECT_EQ(s.error().errnum(), EINVAL) << s.error().message();
  EXPECT_THAT(s.error().message(), ::testing::HasSubstr("NEWSETELEM"));

  EXPECT_EQ(listJson(), before);
}

// Deleting an absent table reports ENOENT as kNotFound. Deleting an existing one removes only that
// table, so the other inet table is the only one listed afterwards.
TEST_F(RulesetKernelTest, DeleteTable) {
  {
    auto entered = ScopedNetNsEnter::enter(*ns_);
    ASSERT_TRUE(entered);
    auto conn = NftConn::open();
    ASSERT_TRUE(conn) << conn.error().message();
    Status absent = deleteTable(*conn, "quellbar");
    ASSERT_FALSE(absent);
    EXPECT_EQ(absent.error().errnum(), ENOENT);
    EXPECT_EQ(absent.error().code(), Code::kNotFound);
  }
  ASSERT_TRUE(sync(RulesetConfig{}, {}));
  ASSERT_TRUE(ns_->execOutput({"nft", "add table inet other"}));
  {
    auto entered = ScopedNetNsEnter::enter(*ns_);
    auto conn = NftConn::open();
    ASSERT_TRUE(conn);
    Status s = deleteTable(*conn, "quellbar");
    EXPECT_TRUE(s) << s.error().message();
  }
  auto tables = ns_->execOutput({"nft", "list", "tables"});
  ASSERT_TRUE(tables);
  EXPECT_EQ(*tables, "table inet other\n");
}

TEST_F(RulesetKernelTest, QueueFormIsLearnedOnceAndKept) {
  // The expected form is probed with nft itself, apart from the code under test.
  const QueueForm kernelForm = kernelHasNativeQueue() ? QueueForm::kNative : QueueForm::kXtables;
  resetQueueFormForTesting();
  EXPECT_EQ(currentQueueForm(), QueueForm::kNative) << "the native form is tried first";

  // The first sync learns the form, reports it and stores it for the whole process; the second
  // reports the same form without learning it again.
  auto first = sync(RulesetConfig{}, {});
  ASSERT_TRUE(first) << first.error().message();
  EXPECT_EQ(first->queueForm, kernelForm);
  EXPECT_TRUE(first->queueFormLearned);
  EXPECT_EQ(currentQueueForm(), kernelForm);

  auto second = sync(RulesetConfig{}, {});
  ASSERT_TRUE(second) << second.error().message();
  EXPECT_EQ(second->queueForm, kernelForm);
  EXPECT_FALSE(second->queueFormLearned);
  // build without a form argument starts from the learned form.
  auto built = RulesetBatch::build(RulesetConfig{}, {});
  ASSERT_TRUE(built);
  EXPECT_EQ(built->queueForm(), kernelForm) << "later syncs send the learned form first";
}

// The handles of the table's chains and rules: new objects get new handles, so equal handles
// mean that a sync left chains and rules in place.
std::vector<int64_t> objectHandles(const std::string& json) {
  // Handles are gathered in listing order from table, chain, rule and set items. Set elements
  // carry none, so changes to elements leave the list unchanged. An unparsable listing gives an
  // empty list.
  std::vector<int64_t> handles;
  simdjson::dom::parser parser;
  simdjson::dom::element doc;
  if (parser.parse(json).get(doc) != simdjson::SUCCESS) return handles;
  simdjson::dom::array items;
  if (doc["nftables"].get_array().get(items) != simdjson::SUCCESS) return handles;
  for (simdjson::dom::element item : items) {
    for (const char* kind : {"table", "chain", "rule", "set"}) {
      simdjson::dom::object o;
      int64_t h = 0;
      if (item[kind].get_object().get(o) == simdjson::SUCCESS &&
          o["handle"].get_int64().get(h) == simdjson::SUCCESS) {
        handles.push_back(h);
      }
    }
  }
  return handles;
}

// Text dump of a TableContents for failure messages; elements appear only as a count per set.
std::string describe(const TableContents& t) {
  std::string out = fmt::format("exists {} flags {}\n", t.exists, t.flags);
  for (const auto& [n, c] : t.chains) out += fmt::format("chain {}: {}\n", n, c);
  for (const auto& [n, c] : t.sets) out += fmt::format("set {}: {}\n", n, c);
  for (const auto& [n, rules] : t.rules) {
    for (const auto& r : rules) out += fmt::format("rule {}: {}\n", n, r);
  }
  for (const auto& [n, keys] : t.elements) out += fmt::format("elements {}: {}\n", n, keys.size());
  return out;
}

class SyncRulesetTest : public RulesetKernelTest {
 protected:
  // Syncs through syncRuleset, which may keep the table, then checks that readTable returns
  // exactly what wantedContents derives from the batch. A failed sync returns before the check. A
  // failed check is non-fatal, so the caller still gets the SyncInfo.
  Result<SyncInfo> syncInPlace(const RulesetConfig& config, const std::vector<std::string>& ips) {
    auto entered = ScopedNetNsEnter::enter(*ns_);
    if (!entered) return entered.error();
    auto conn = NftConn::open();
    if (!conn) return conn.error();
    PodAddressCollector collector;
    for (const auto& ip : ips) collector.add(ip);
    auto batch = RulesetBatch::build(config, collector.take());
    if (!batch) return batch.error();
    auto info = syncRuleset(*conn, *batch);
    if (!info) return info;
    // Whatever the way, the table reads back as the full transaction installs it.
    auto have = readTable(*conn, config.tableName);
    EXPECT_TRUE(have) << have.error().message();
    if (have) {
      const TableContents want = wantedContents(*batch);
      EXPECT_TRUE(*have == want) << describe(*have) << "\n----- wanted:\n" << describe(want);
    }
    return info;
  }
};

TEST_F(SyncRulesetTest, ChangesOnlySetElementsWhileTheTableIsAsWanted) {
  struct Step {
    const char* name;
    std::vector<std::string> ips;
    SyncKind kind;
  };
  // One table is carried through all steps. The first step must replace because no table exists
  // yet, the repeat must change nothing, and each later change of addresses touches only set
  // elements.
  const Step steps[] = {
      {"no table yet", {"10.200.0.10", "fd00:200::a"}, SyncKind::kReplaced},
      {"the same again", {"10.200.0.10", "fd00:200::a"}, SyncKind::kUnchanged},
      {"adds",
       {"10.200.0.10", "10.200.0.11", "fd00:200::a", "fd00:200::b"},
       SyncKind::kSetsUpdated},
      {"removals", {"10.200.0.11", "fd00:200::b"}, SyncKind::kSetsUpdated},
      {"only the IPv4 set changes", {"10.200.0.12", "fd00:200::b"}, SyncKind::kSetsUpdated},
      {"full replacement", {"10.200.1.1", "10.200.1.2", "fd00:200::1:1"}, SyncKind::kSetsUpdated},
      {"emptied", {}, SyncKind::kSetsUpdated},
      {"filled again", {"10.200.0.10"}, SyncKind::kSetsUpdated},
  };
  RulesetConfig config;
  config.dnsWorkaround = true;
  std::vector<int64_t> handles;
  for (const Step& step : steps) {
    SCOPED_TRACE(step.name);
    auto info = syncInPlace(config, step.ips);
    ASSERT_TRUE(info) << info.error().message();
    EXPECT_EQ(syncKindName(info->kind), syncKindName(step.kind));

    TableObjects objects = parseTable(listJson());
    std::vector<std::string> v4, v6;
    // Addresses containing a colon are IPv6.
    for (const auto& ip : step.ips) (ip.find(':') == std::string::npos ? v4 : v6).push_back(ip);
    EXPECT_THAT(objects.setElements["podips-v4"], UnorderedElementsAreArray(v4));
    EXPECT_THAT(objects.setElements["podips-v6"], UnorderedElementsAreArray(v6));
    auto rules = listRuleExpressions(*ns_, "quellbar");
    ASSERT_TRUE(rules);
    EXPECT_EQ(*rules, expectedRules(config));
    const std::vector<int64_t> now = objectHandles(listJson());
    // Handles are compared with those of the previous step, except after a replacement, which
    // gives out new ones.
    if (step.kind != SyncKind::kReplaced) {
      EXPECT_EQ(now, handles) << "chains, rules or sets were replaced";
    }
    handles = now;
  }
}

TEST_F(SyncRulesetTest, ReplacesTheTableWhenItIsNotAsWanted) {
  struct Case {
    const char* name;
    const char* change;  // an nft command that alters the installed table; "" for none
    RulesetConfig config;
    SyncKind kind;
  };
  RulesetConfig other;
  other.queueNum = 7;
  RulesetConfig failOpen;
  failOpen.failOpen = true;
  RulesetConfig admin;
  admin.queueAll = true;
  // Any change outside the set elements forces a replacement, including a dormant flag, a chain
  // policy, a foreign object or another config. An element removed from outside is restored by
  // updating the sets alone.
  const Case cases[] = {
      {"deleted table", "delete table inet quellbar", {}, SyncKind::kReplaced},
      {"flushed ruleset", "flush ruleset", {}, SyncKind::kReplaced},
      {"a rule deleted", "flush chain inet quellbar postrouting", {}, SyncKind::kReplaced},
      {"a foreign rule",
       "add rule inet quellbar postrouting tcp dport 22 drop",
       {},
       SyncKind::kReplaced},
      {"a foreign chain",
       "add chain inet quellbar input { type filter hook input priority 0; }",
       {},
       SyncKind::kReplaced},
      {"a foreign set",
       "add set inet quellbar foreign { type ipv4_addr; }",
       {},
       SyncKind::kReplaced},
      {"the chain's policy",
       "add chain inet quellbar postrouting { policy drop; }",
       {},
       SyncKind::kReplaced},
      {"a dormant table", "add table inet quellbar { flags dormant; }", {}, SyncKind::kReplaced},
      {"an element removed from outside",
       "delete element inet quellbar podips-v4 { 10.200.0.10 }",
       {},
       SyncKind::kSetsUpdated},
      {"another queue number", "", other, SyncKind::kReplaced},
      {"fail-open", "", failOpen, SyncKind::kReplaced},
      {"an admin switch", "", admin, SyncKind::kReplaced},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Each case starts from a default sync of one address.
    ASSERT_TRUE(syncInPlace(RulesetConfig{}, {"10.200.0.10"}));
    // An empty change string means the difference lies in the config alone.
    if (*c.change != '\0') {
      auto r = ns_->exec({"nft", c.change});
      ASSERT_TRUE(r && r->ok()) << c.change;
    }
    auto info = syncInPlace(c.config, {"10.200.0.10"});
    ASSERT_TRUE(info) << info.error().message();
    EXPECT_EQ(syncKindName(info->kind), syncKindName(c.kind));
    auto rules = listRuleExpressions(*ns_, "quellbar");
    ASSERT_TRUE(rules);
    EXPECT_EQ(*rules, expectedRules(c.config));
    auto entered = ScopedNetNsEnter::enter(*ns_);
    ASSERT_TRUE(entered);
    auto queues = testing::dumpQueueStatements("quellbar");
    ASSERT_TRUE(queues);
    ASSERT_FALSE(queues->empty());
    // The queue statements must carry the new config's number and flags.
    for (const auto& q : *queues) {
      EXPECT_EQ(q.num, c.config.queueNum);
      EXPECT_EQ(q.flags, c.config.failOpen ? 1 : 0);
    }
  }
}

// Sends one NEWSETELEM holding `elem` into set `set` of inet table quellbar, in a transaction
// of its own in the calling thread's namespace, as another program could. Returns the kernel's
// errno, 0 when it took the element.
int addElementFromOutside(const std::string& set, CPtr<nftnl_set_elem, nftnl_set_elem_free> elem) {
  // Puts a begin message, the NEWSETELEM and an end message, with sequence numbers 1 to 3, into
  // one buffer and sends them together; the set is named only by family, table and name. One reply
  // is read, and mnl_cb_run, even without callbacks, turns a netlink error message into a negative
  // result with errno set, which is what gets returned.
  MnlSocketPtr nl(mnl_socket_open(NETLINK_NETFILTER));
  if (!nl || mnl_socket_bind(nl.get(), 0, MNL_SOCKET_AUTOPID) < 0) return errno;
  CPtr<nftnl_set, nftnl_set_free> s(nftnl_set_alloc());
  nftnl_set_set_u32(s.get(), NFTNL_SET_FAMILY, NFPROTO_INET);
  nftnl_set_set_str(s.get(), NFTNL_SET_TABLE, "quellbar");
  nftnl_set_set_str(s.get(), NFTNL_SET_NAME, set.c_str());
  nftnl_set_elem_add(s.get(), elem.release());  // the set owns the element from here on

  alignas(nlmsghdr) char buf[MNL_SOCKET_BUFFER_SIZE];
  mnl_nlmsg_batch* batch = mnl_nlmsg_batch_start(buf, sizeof buf);
  nftnl_batch_begin(static_cast<char*>(mnl_nlmsg_batch_current(batch)), 1);
  mnl_nlmsg_batch_next(batch);
  nlmsghdr* nlh =
      nftnl_nlmsg_build_hdr(static_cast<char*>(mnl_nlmsg_batch_current(batch)), NFT_MSG_NEWSETELEM,
                            NFPROTO_INET, NLM_F_CREATE | NLM_F_ACK, 2);
  nftnl_set_elems_nlmsg_build_payload(nlh, s.get());
  mnl_nlmsg_batch_next(batch);
  nftnl_batch_end(static_cast<char*>(mnl_nlmsg_batch_current(batch)), 3);
  mnl_nlmsg_batch_next(batch);
  const ssize_t sent =
      mnl_socket_sendto(nl.get(), mnl_nlmsg_batch_head(batch), mnl_nlmsg_batch_size(batch));
  mnl_nlmsg_batch_stop(batch);
  if (sent < 0) return errno;
  alignas(nlmsghdr) char answer[MNL_SOCKET_BUFFER_SIZE];
  const ssize_t n = mnl_socket_recvfrom(nl.get(), answer, sizeof answer);
  if (n < 0) return errno;
  if (mnl_cb_run(answer, static_cast<size_t>(n), 0, mnl_socket_get_portid(nl.get()), nullptr,
                 nullptr) < 0) {
    return errno;
  }
  return 0;
}

// An element holding only a key; callers add flags, a key end or expressions before sending it.
CPtr<nftnl_set_elem, nftnl_set_elem_free> element(const std::vector<uint8_t>& key) {
  CPtr<nftnl_set_elem, nftnl_set_elem_free> e(nftnl_set_elem_alloc());
  nftnl_set_elem_set(e.get(), NFTNL_SET_ELEM_KEY, key.data(), static_cast<uint32_t>(key.size()));
  return e;
}

TEST_F(SyncRulesetTest, ReadTableSeesEveryElement) {
  // The agent's own sets beside sets of the kinds that hold ranges: an interval set (each
  // range a start and an end element) and a concatenation with intervals (keys with key ends).
  auto r = ns_->exec({"nft", R"(table inet quellbar {
    set podips-v4 { type ipv4_addr; elements = { 10.200.0.10, * } }
    set podips-v6 { type ipv6_addr; elements = { fd00:200::a } }
    set ranges { type ipv4_addr; flags interval; elements = { 10.0.0.0/8 } }
    set pairs { type ipv4_addr . inet_service; flags interval; elements = { 10.0.0.0/8 . 80-90 } }
  })"});
  ASSERT_TRUE(r && r->ok()) << (r ? r->err : r.error().message());
  auto entered = ScopedNetNsEnter::enter(*ns_);
  ASSERT_TRUE(entered);
  auto conn = NftConn::open();
  ASSERT_TRUE(conn);
  auto t = readTable(*conn, "quellbar");
  ASSERT_TRUE(t) << t.error().message();

  using Keys = std::vector<std::vector<uint8_t>>;
  // readTable puts only plain keys into elements: the catch-all of podips-v4 is missing there,
  // ranges gives just its start and pairs gives nothing. Everything else goes to otherElements as
  // text.
  EXPECT_EQ(t->elements["podips-v4"], (Keys{{10, 200, 0, 10}}));
  EXPECT_EQ(t->elements["podips-v6"].size(), 1u);
  EXPECT_EQ(t->elements["ranges"], (Keys{{10, 0, 0, 0}})) << "the start of 10.0.0.0/8";
  EXPECT_EQ(t->elements["pairs"], Keys{});
  const std::map<std::string, std::vector<std::string>> others = {
      {"podips-v4", {"key - flags 0x2"}},
      // nft closes the range with the end 11.0.0.0 and marks 0.0.0.0 as the end of the gap
      // before it.
      {"ranges", {"key 00000000 flags 0x1", "key 0b000000 flags 0x1"}},
      // Both parts of a concatenation are padded to 4 bytes.
      {"pairs", {"key 0a00000000500000 key_end 0affffff005a0000"}},
  };
  EXPECT_EQ(t->otherElements, others);
}

TEST_F(SyncRulesetTest, RepairsASetHoldingAnElementThatIsMoreThanAKey) {
  // This kernel keeps interval elements out of sets without the interval flag, such as the
  // agent's: a range can only come with a set of another kind, which the read-back tells apart
  // by its flags anyway.
  {
    // Both attempts target the agent's own plain set and must be refused with EINVAL, so neither
    // kind of element can reach it.
    ASSERT_TRUE(syncInPlace(RulesetConfig{}, {"10.200.0.10"}));
    auto entered = ScopedNetNsEnter::enter(*ns_);
    ASSERT_TRUE(entered);
    auto end = element({10, 200, 0, 20});
    nftnl_set_elem_set_u32(end.get(), NFTNL_SET_ELEM_FLAGS, NFT_SET_ELEM_INTERVAL_END);
    EXPECT_EQ(addElementFromOutside("podips-v4", std::move(end)), EINVAL) << "an interval end";
    auto range = element({10, 200, 0, 20});
    const uint8_t last[] = {10, 200, 0, 30};
    nftnl_set_elem_set(range.get(), NFTNL_SET_ELEM_KEY_END, last, sizeof last);
    EXPECT_EQ(addElementFromOutside("podips-v4", std::move(range)), EINVAL) << "a key end";
  }

  auto nft = [&](const char* command) {
    auto r = ns_->exec({"nft", command});
    return r && r->ok();
  };
  struct Case {
    const char* name;
    const char* set;
    std::function<bool()> change;  // adds the element from outside
  };
  // Three kinds of element that are more than a key: a catch-all, one with a comment and one with
  // a counter expression.
  const Case cases[] = {
      {"a catch-all element of podips-v4", "podips-v4",
       [&] { return nft("add element inet quellbar podips-v4 { * }"); }},
      {"a catch-all element of podips-v6", "podips-v6",
       [&] { return nft("add element inet quellbar podips-v6 { * }"); }},
      {"an element with a comment", "podips-v4",
       [&] { return nft(R"(add element inet quellbar podips-v4 { 10.200.0.11 comment "x" })"); }},
      {"an element with an expression", "podips-v4",
       [&] {
         // addElementFromOutside works in the calling thread's namespace, so this lambda enters
         // the namespace itself; the counter expression is handed to the element.
         auto entered = ScopedNetNsEnter::enter(*ns_);
         auto e = element({10, 200, 0, 12});
         nftnl_set_elem_add_expr(e.get(), nftnl_expr_alloc("counter"));
         return entered && addElementFromOutside("podips-v4", std::move(e)) == 0;
       }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ASSERT_TRUE(syncInPlace(RulesetConfig{}, {"10.200.0.10", "fd00:200::a"}));
    ASSERT_TRUE(c.change());
    {
      auto entered = ScopedNetNsEnter::enter(*ns_);
      ASSERT_TRUE(entered);
      auto conn = NftConn::open();
      ASSERT_TRUE(conn);
      auto have = readTable(*conn, "quellbar");
      ASSERT_TRUE(have) << have.error().message();
      // readTable must report the added element as the one other element of that set.
      EXPECT_EQ(have->otherElements[c.set].size(), 1u) << describe(*have);
    }
    // syncInPlace also checks that the table then reads back as wanted.
    auto info = syncInPlace(RulesetConfig{}, {"10.200.0.10", "fd00:200::a"});
    ASSERT_TRUE(info) << info.error().message();
    // Such an element is not dealt with through the sets alone: the whole table is replaced, and
    // only the wanted keys are left.
    EXPECT_EQ(syncKindName(info->kind), syncKindName(SyncKind::kReplaced));
    TableObjects objects = parseTable(listJson());
    EXPECT_THAT(objects.setElements["podips-v4"], ElementsAreArray({"10.200.0.10"}));
    EXPECT_THAT(objects.setElements["podips-v6"], ElementsAreArray({"fd00:200::a"}));
  }
}

// A process that has not learnt the queue form yet meets a table that an earlier process
// installed in the xtables form (nft_compat takes it on kernels with and without the native
// expression): it keeps the table and its rules, and from then on sends that form.
TEST_F(SyncRulesetTest, TakesTheQueueFormOfTheTableFound) {
  struct Case {
    const char* name;
    std::vector<std::string> ips;
    SyncKind kind;
  };
  const Case cases[] = {
      {"the same addresses", {"10.200.0.10", "fd00:200::a"}, SyncKind::kUnchanged},
      {"another address", {"10.200.0.11", "fd00:200::a"}, SyncKind::kSetsUpdated},
  };
  RulesetConfig config;
  config.dnsWorkaround = true;
  config.failOpen = true;
  auto addresses = [](const std::vector<std::string>& ips) {
    PodAddressCollector collector;
    for (const auto& ip : ips) collector.add(ip);
    return collector.take();
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<int64_t> before;
    {
      auto entered = ScopedNetNsEnter::enter(*ns_);
      ASSERT_TRUE(entered);
      auto conn = NftConn::open();
      ASSERT_TRUE(conn);
      // The earlier process's table, built explicitly in the xtables form and installed by full
      // replacement.
      auto earlier = RulesetBatch::build(config, addresses({"10.200.0.10", "fd00:200::a"}),
                                         QueueForm::kXtables);
      ASSERT_TRUE(earlier);
      ASSERT_TRUE(replaceRuleset(*conn, *earlier));
    }
    before = objectHandles(listJson());
    ASSERT_FALSE(before.empty());

    // Forgetting the learned form makes the next build start from the native form, as in a freshly
    // started process.
    resetQueueFormForTesting();  // a new process
    auto entered = ScopedNetNsEnter::enter(*ns_);
    ASSERT_TRUE(entered);
    auto conn = NftConn::open();
    ASSERT_TRUE(conn);
    auto batch = RulesetBatch::build(config, addresses(c.ips));
    ASSERT_TRUE(batch);
    ASSERT_EQ(batch->queueForm(), QueueForm::kNative);
    // syncRuleset finds the xtables form in the table, keeps the table, as the equal handles show,
    // and switches the process to that form; the case's kind depends only on whether the addresses
    // changed.
    auto info = syncRuleset(*conn, *batch);
    ASSERT_TRUE(info) << info.error().message();
    EXPECT_EQ(syncKindName(info->kind), syncKindName(c.kind));
    EXPECT_EQ(info->queueForm, QueueForm::kXtables);
    EXPECT_TRUE(info->queueFormLearned);
    EXPECT_EQ(currentQueueForm(), QueueForm::kXtables);
    EXPECT_EQ(objectHandles(listJson()), before) << "chains, rules or sets were replaced";
    auto have = readTable(*conn, config.tableName);
    ASSERT_TRUE(have);
    EXPECT_TRUE(*have == wantedContents(*batch));
    auto queues = testing::dumpQueueStatements("quellbar");
    ASSERT_TRUE(queues);
    ASSERT_FALSE(queues->empty());
    for (const auto& q : *queues) {
      EXPECT_EQ(q.form, QueueForm::kXtables);
      EXPECT_EQ(q.flags, 1);
    }
  }
  // Leaves the process-wide form as a new process would have it, so later tests do not inherit
  // xtables.
  resetQueueFormForTesting();
}

// An absent table is not an error for readTable: it reports exists as false and no objects, unlike
// deleteTable, which reports kNotFound.
TEST_F(SyncRulesetTest, ReadTableOfAnAbsentTable) {
  auto entered = ScopedNetNsEnter::enter(*ns_);
  ASSERT_TRUE(entered);
  auto conn = NftConn::open();
  ASSERT_TRUE(conn);
  auto t = readTable(*conn, "quellbar");
  ASSERT_TRUE(t) << t.error().message();
  EXPECT_FALSE(t->exists);
  EXPECT_TRUE(t->chains.empty());
}

}  // namespace
}  // namespace quellbar
