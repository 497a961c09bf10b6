#include "policy/admin_index.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <functional>
#include <map>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "log/testing.h"
#include "policy/engine.h"
#include "policy/random_cluster_testing.h"
#include "policy/testing.h"

namespace quellbar {
namespace {

using testing::AdminPolicyBuilder;
using testing::EngineFixture;
using testing::expectSameAsPlainWalk;
using testing::LogCapture;
using testing::makeNamespace;
using testing::makeNode;
using testing::makePacket;
using testing::PodBuilder;
using testing::PolicyBuilder;
using testing::RandomCluster;
using testing::selectorOf;

PolicyConfig adminConfig(bool admin = true, bool baseline = true, bool cluster = false) {
  PolicyConfig c = EngineFixture::defaultConfig();
  c.AdminNetworkPolicy = admin;
  c.BaselineAdminNetworkPolicy = baseline;
  c.ClusterNetworkPolicy = cluster;
  return c;
}

TEST(AdminIndex, AnswersAsThePlainWalkOverRandomClusters) {
  struct Case {
    const char* name;
    PolicyConfig config;
  };
  const Case cases[] = {{"both tiers", adminConfig()},
                        {"admin only", adminConfig(true, false)},
                        {"baseline only", adminConfig(false, true)},
                        {"cluster policies only", adminConfig(false, false, true)},
                        {"every admin kind", adminConfig(true, true, true)},
                        {"admin and cluster policies", adminConfig(true, false, true)}};
  for (const Case& tc : cases) {
    for (uint32_t seed = 1; seed <= 6; ++seed) {
      SCOPED_TRACE(fmt::format("{}, seed {}", tc.name, seed));
      RandomCluster<EngineFixture> cluster(seed, tc.config);
      expectSameAsPlainWalk(cluster);
      if (::testing::Test::HasFatalFailure()) return;
    }
  }
}

TEST(AdminIndex, AnswersAsThePlainWalkAfterEveryKindOfChange) {
  for (uint32_t seed = 11; seed <= 14; ++seed) {
    RandomCluster<EngineFixture> cluster(seed, adminConfig(true, true, seed % 2 == 0));
    for (int round = 0; round < 3; ++round) {
      for (int kind = 0; kind < RandomCluster<EngineFixture>::kChangeKinds; ++kind) {
        const std::string what = cluster.change(kind);
        SCOPED_TRACE(fmt::format("seed {}, round {}: {}", seed, round, what));
        expectSameAsPlainWalk(cluster);
        if (::testing::Test::HasFatalFailure()) return;
      }
    }
    // Enough policy changes for the index to drop what the old policies left behind.
    for (int i = 0; i < 60; ++i) (void)cluster.change(5 + i % 3);
    SCOPED_TRACE(fmt::format("seed {}, after 60 policy changes", seed));
    expectSameAsPlainWalk(cluster);
    if (::testing::Test::HasFatalFailure()) return;
  }
}

// What dry-run policies do to the verdicts of a cluster with a share of them, counted over the
// packets of the checks below.
struct DryRunTally {
  int packets = 0;
  int changed = 0;    // the verdict with every policy differs from the enforced one
  int evaluated = 0;  // the verdict with every policy was taken
};

// Every packet: the enforced verdict and decision are those of the cluster without the dry-run
// policies (its index; and the plain walk's verdict), and the verdict with every policy is the
// plain walk's over the whole cluster. When that verdict is not taken, no dry-run policy could
// have changed it.
void expectDryRunVerdicts(RandomCluster<EngineFixture>& cluster, DryRunTally& tally) {
  const PolicyEngine& c = cluster.fx().engine();
  const PolicyEngine& enforced = cluster.enforced().engine();
  LogCapture quiet(0);
  const Context ctx{{}, quiet.logger()};
  for (const packet& p : cluster.packets()) {
    char src[kMaxIPTextLen], dst[kMaxIPTextLen];
    SCOPED_TRACE(
        fmt::format("{} -> {}:{}", formatIP(p.srcIP, src), formatIP(p.dstIP, dst), p.dstPort));
    Decision d, want;
    DryRunVerdict dryRun;
    const bool got = c.evaluatePacket(ctx, p, d, &dryRun);
    const bool withoutDryRun = testing::plainEvaluatePacket(enforced, ctx, p);
    const bool withEvery = testing::plainEvaluatePacket(c, ctx, p);
    ASSERT_EQ(got, withoutDryRun);
    ASSERT_EQ(enforced.evaluatePacket(ctx, p, want), withoutDryRun);
    ASSERT_EQ(d.tier, want.tier);
    ASSERT_EQ(d.policy, want.policy);
    ASSERT_EQ(d.rule, want.rule);
    ASSERT_EQ(d.reason, want.reason);
    if (dryRun.evaluated) {
      ASSERT_EQ(dryRun.accept, withEvery);
      ++tally.evaluated;
    } else {
      ASSERT_EQ(withEvery, withoutDryRun) << "a dry-run policy changes the verdict, unasked";
    }
    ++tally.packets;
    tally.changed += withEvery != withoutDryRun;
  }
}

TEST(DryRun, VerdictsAsThePlainWalkWithAndWithoutTheDryRunPolicies) {
  struct Case {
    const char* name;
    PolicyConfig config;
  };
  const Case cases[] = {{"both tiers", adminConfig()},
                        {"admin only", adminConfig(true, false)},
                        {"baseline only", adminConfig(false, true)},
                        {"no admin tier", adminConfig(false, false)},
                        {"cluster policies only", adminConfig(false, false, true)},
                        {"every admin kind", adminConfig(true, true, true)}};
  for (const Case& tc : cases) {
    DryRunTally tally;
    for (uint32_t seed = 41; seed <= 48; ++seed) {
      const int percent = std::array{10, 30, 60, 100}[seed % 4];
      SCOPED_TRACE(fmt::format("{}, seed {}, {}% in dry-run", tc.name, seed, percent));
      RandomCluster<EngineFixture> cluster(seed, tc.config, /*start=*/true, percent);
      expectDryRunVerdicts(cluster, tally);
      if (::testing::Test::HasFatalFailure()) return;
    }
    SCOPED_TRACE(tc.name);
    EXPECT_GT(tally.changed, 0) << "no dry-run policy ever changed a verdict";
    EXPECT_LT(tally.evaluated, tally.packets) << "the verdict with every policy is always taken";
  }
}

TEST(DryRun, VerdictsAfterEveryKindOfChange) {
  DryRunTally tally;
  for (uint32_t seed = 51; seed <= 54; ++seed) {
    RandomCluster<EngineFixture> cluster(seed, adminConfig(true, true, seed % 2 == 0),
                                         /*start=*/true, 40);
    for (int round = 0; round < 3; ++round) {
      for (int kind = 0; kind < RandomCluster<EngineFixture>::kChangeKinds; ++kind) {
        const std::string what = cluster.change(kind);
        SCOPED_TRACE(fmt::format("seed {}, round {}: {}", seed, round, what));
        expectDryRunVerdicts(cluster, tally);
        if (::testing::Test::HasFatalFailure()) return;
      }
    }
  }
  EXPECT_GT(tally.changed, 0);
}

// With -dry-run every policy is in dry-run: each verdict is the default accept, and the verdict
// of the policies, always taken, is the plain walk's.
TEST(DryRun, TheWholeAgentInDryRunEnforcesNothing) {
  for (bool admin : {false, true}) {
    PolicyConfig config = adminConfig(admin, admin, admin);
    config.DryRun = true;
    int drops = 0;
    for (uint32_t seed = 61; seed <= 63; ++seed) {
      SCOPED_TRACE(fmt::format("admin tiers {}, seed {}", admin, seed));
      RandomCluster<EngineFixture> cluster(seed, config);
      const PolicyEngine& c = cluster.fx().engine();
      LogCapture quiet(0);
      const Context ctx{{}, quiet.logger()};
      for (const packet& p : cluster.packets()) {
        Decision d;
        DryRunVerdict dryRun;
        ASSERT_TRUE(c.evaluatePacket(ctx, p, d, &dryRun));
        ASSERT_EQ(d.tier, DecisionTier::kDefault);
        ASSERT_EQ(d.policy, nullptr);
        ASSERT_TRUE(dryRun.evaluated);
        ASSERT_EQ(dryRun.accept, testing::plainEvaluatePacket(c, ctx, p));
        drops += !dryRun.accept;
      }
    }
    EXPECT_GT(drops, 0);
  }
}

// A changed map shares the entries of every other name with the map it came from (a change
// copies no entry but those of one shard), and holds what a map built at once would, through
// growth from empty (the shards are made anew as it grows) and removals.
TEST(NameMap, AChangeKeepsTheOtherEntriesAndTheContent) {
  using Map = admin_index_internal::NameMap<admin_index_internal::NodeEntry>;
  auto entry = [](uint64_t v) {
    return std::make_shared<const admin_index_internal::NodeEntry>(
        admin_index_internal::NodeEntry{{v}});
  };
  Map map;
  std::map<std::string, uint64_t> want;
  for (int i = 0; i < 3000; ++i) {
    const std::string name = fmt::format("n-{}", i);
    const Map next = map.with(name, entry(i));
    want[name] = i;
    if (i % 7 == 3) {  // a few removals on the way
      const std::string gone = fmt::format("n-{}", i / 2);
      map = next.with(gone, nullptr);
      want.erase(gone);
    } else {
      map = next;
    }
  }
  ASSERT_EQ(map.size(), want.size());
  for (const auto& [name, v] : want) {
    const auto* e = map.find(name);
    ASSERT_NE(e, nullptr) << name;
    EXPECT_EQ(e->matches, std::vector<uint64_t>{v}) << name;
  }
  EXPECT_EQ(map.find("n-1"), nullptr) << "removed";
  EXPECT_EQ(map.find("absent"), nullptr);

  const Map changed = map.with("n-2999", entry(7));
  const Map removed = changed.with("n-2998", nullptr);
  EXPECT_EQ(removed.find("n-2999")->matches, std::vector<uint64_t>{7});
  EXPECT_EQ(map.find("n-2999")->matches, std::vector<uint64_t>{2999}) << "the original stands";
  EXPECT_EQ(removed.find("n-2998"), nullptr);
  EXPECT_EQ(removed.size(), map.size() - 1);
  for (const auto& [name, v] : want) {
    if (name == "n-2999" || name == "n-2998") continue;
    ASSERT_EQ(removed.find(name), map.find(name)) << name << " copied, not shared";
  }
  EXPECT_EQ(Map(Map::Entries{{"a", entry(1)}, {"a", entry(2)}}).find("a")->matches,
            std::vector<uint64_t>{2})
      << "the later entry of a name";
}

// Notifications of what the index already holds publish nothing: the same Namespace, Node or
// policies again leave the very state readers have.
TEST(AdminIndexHolder, NotificationsOfWhatItHoldsChangeNothing) {
  auto namespaces = std::make_shared<WatchCache>(Kind::kNamespace);
  auto nodes = std::make_shared<WatchCache>(Kind::kNode);
  auto admin = std::make_shared<WatchCache>(Kind::kAdminNetworkPolicy);
  namespaces->replace({makeNamespace("a", {{"team", "x"}}), makeNamespace("b")}, "1");
  nodes->replace({makeNode("n", {{"zone", "z"}})}, "1");
  admin->replace({AdminPolicyBuilder("p", 1)
                      .subjectNamespaces(selectorOf({{"team", "x"}}))
                      .egress("Deny", {}, {testing::toNodes(selectorOf({{"zone", "z"}}))})
                      .build()},
                 "1");
  AdminIndexHolder holder(AdminNetworkPolicyLister(admin), {}, NamespaceLister(namespaces),
                          NodeLister(nodes));
  const std::shared_ptr<const AdminIndex> built = holder.current();
  EXPECT_EQ(built->namespaceCount(), 2u);
  EXPECT_EQ(built->nodeCount(), 1u);
  for (const char* name : {"a", "b", "missing"}) holder.namespaceChanged(name);
  for (const char* name : {"n", "missing"}) holder.nodeChanged(name);
  holder.policiesChanged();
  EXPECT_EQ(holder.current(), built);

  // What did change is published.
  namespaces->update(makeNamespace("b", {{"team", "x"}}));
  holder.namespaceChanged("b");
  EXPECT_NE(holder.current(), built);
  EXPECT_EQ(holder.current()->namespaceCount(), 2u);
  const auto relabelled = holder.current();
  namespaces->remove(makeNamespace("a"));
  holder.namespaceChanged("a");
  EXPECT_EQ(holder.current()->namespaceCount(), 1u);
  admin->update(AdminPolicyBuilder("p", 2).build());
  holder.policiesChanged();
  EXPECT_EQ(holder.current()->policies().admin.size(), 1u);
  EXPECT_EQ(holder.current()->policies().admin[0].object, admin->get("p").get());
  EXPECT_NE(relabelled, holder.current());
}

// Two baseline policies whose matching rules disagree decide by name, whatever order they
// arrived in: "a-deny" before "b-allow".
TEST(AdminIndex, BaselinePoliciesGoByName) {
  for (bool denyFirst : {true, false}) {
    SCOPED_TRACE(denyFirst ? "deny added first" : "allow added first");
    EngineFixture fx(adminConfig(false, true));
    auto deny = AdminPolicyBuilder("a-deny")
                    .subjectNamespaces(selectorOf({}))
                    .egress("Deny", {}, {testing::toNetworks({"10.0.0.0/8"})})
                    .buildBaseline();
    auto allow = AdminPolicyBuilder("b-allow")
                     .subjectNamespaces(selectorOf({}))
                     .egress("Allow", {}, {testing::toNetworks({"10.0.0.0/8"})})
                     .buildBaseline();
    fx.add(makeNamespace("a"));
    fx.add(PodBuilder("a", "client").ip("10.0.0.1").build());
    fx.add(denyFirst ? ObjectPtr(deny) : ObjectPtr(allow));
    fx.add(denyFirst ? ObjectPtr(allow) : ObjectPtr(deny));
    const packet p = makePacket("10.0.0.1", "10.9.9.9", "TCP", 1, 80);
    EXPECT_FALSE(fx.engine().evaluatePacket(fx.ctx(), p));
    EXPECT_FALSE(testing::plainEvaluatePacket(fx.engine(), fx.ctx(), p));
  }
}

// The packet thread reads while a handler thread swaps states: each answer is one of the two
// the cluster allows, and the last one, once the change is in, is the new one.
TEST(AdminIndex, ReadersSeeWholeStatesWhileTheClusterChanges) {
  EngineFixture fx(adminConfig());
  fx.add({makeNamespace("a", {{"team", "x"}}), makeNamespace("b"),
          PodBuilder("a", "client").ip("10.0.0.1").build(),
          PodBuilder("b", "server").ip("10.0.0.2").build()});
  auto deny = AdminPolicyBuilder("deny", 1)
                  .subjectNamespaces(selectorOf({{"team", "x"}}))
                  .egress("Deny", {}, {testing::toNamespaces(selectorOf({}))})
                  .build();
  const packet p = makePacket("10.0.0.1", "10.0.0.2", "TCP", 1, 80);
  std::atomic<bool> done = false;
  std::thread reader([&] {
    LogCapture logs(0);
    const Context ctx{{}, logs.logger()};
    while (!done.load()) (void)fx.engine().evaluatePacket(ctx, p);
  });
  for (int i = 0; i < 200; ++i) {
    fx.add(deny);
    EXPECT_FALSE(fx.engine().evaluatePacket(fx.ctx(), p));
    fx.update(makeNamespace("a", {{"team", "y"}}));
    EXPECT_TRUE(fx.engine().evaluatePacket(fx.ctx(), p));
    fx.update(makeNamespace("a", {{"team", "x"}}));
    fx.remove(deny);
    EXPECT_TRUE(fx.engine().evaluatePacket(fx.ctx(), p));
  }
  done = true;
  reader.join();
}

}  // namespace
}  // namespace quellbar

namespace quellbar {
namespace {

// What the packet path remembers per pod (its NetworkPolicies, its Namespace) follows each
// change the caches make, with both admin switches off as with them on.
TEST(PacketPath, FollowsNamespaceAndNetworkPolicyChanges) {
  for (bool admin : {false, true}) {
    SCOPED_TRACE(admin ? "admin tiers on" : "admin tiers off");
    EngineFixture fx(adminConfig(admin, admin));
    const auto allowTeamX = [](std::string name) {
      return PolicyBuilder("b", std::move(name))
          .podSelector(selectorOf({{"app", "db"}}))
          .types({"Ingress"})
          .ingress({}, {testing::namespacePeer(selectorOf({{"team", "x"}}))})
          .build();
    };
    fx.add({makeNamespace("a", {{"team", "x"}}), makeNamespace("b"),
            PodBuilder("a", "client").ip("10.0.0.1").build(),
            PodBuilder("b", "db").labels({{"app", "db"}}).ip("10.0.0.2").build(),
            allowTeamX("db")});
    const packet p = makePacket("10.0.0.1", "10.0.0.2", "TCP", 1, 5432);
    struct Step {
      const char* what;
      std::function<void()> change;
      bool accepted;
    };
    const Step steps[] = {
        {"as built", [] {}, true},
        {"client's namespace relabelled",
         [&] {
           fx.update(makeNamespace("a", {{"team", "y"}}));
         },
         false},
        {"relabelled back",
         [&] {
           fx.update(makeNamespace("a", {{"team", "x"}}));
         },
         true},
        {"client's namespace deleted", [&] { fx.remove(makeNamespace("a")); }, false},
        {"added again",
         [&] {
           fx.add(makeNamespace("a", {{"team", "x"}}));
         },
         true},
        {"db relabelled out of the policy",
         [&] {
           fx.update(PodBuilder("b", "db").labels({{"app", "x"}}).ip("10.0.0.2").build());
         },
         true},
        {"db relabelled back",
         [&] {
           fx.update(PodBuilder("b", "db").labels({{"app", "db"}}).ip("10.0.0.2").build());
         },
         true},
        {"a second policy that denies all",
         [&] {
           fx.add(PolicyBuilder("b", "deny").podSelector(selectorOf({})).types({"Egress"}).build());
           fx.remove(allowTeamX("db"));
           fx.add(PolicyBuilder("b", "none").types({"Ingress"}).build());
         },
         false},
        {"policies deleted",
         [&] {
           fx.remove(PolicyBuilder("b", "deny").build());
           fx.remove(PolicyBuilder("b", "none").build());
         },
         true},
    };
    for (const Step& step : steps) {
      SCOPED_TRACE(step.what);
      step.change();
      for (int i = 0; i < 2; ++i) {  // the second time from what was remembered
        EXPECT_EQ(fx.engine().evaluatePacket(fx.ctx(), p), step.accepted);
      }
      EXPECT_EQ(testing::plainEvaluatePacket(fx.engine(), fx.ctx(), p), step.accepted);
    }
  }
}

}  // namespace
}  // namespace quellbar
