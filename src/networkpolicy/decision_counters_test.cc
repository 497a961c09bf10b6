// The verdict counters by policy as the controller keeps them, and the packet callback's
// bookkeeping of a verdict.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <future>
#include <latch>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "clusterobjects/decode.h"
#include "log/testing.h"
#include "metrics/testing.h"
#include "metrics/text_format.h"
#include "networkpolicy/controller.h"
#include "networkpolicy/testing.h"
#include "policy/decision.h"

namespace quellbar {
namespace {

using testing::AdminPolicyBuilder;
using testing::ClusterFixture;
using testing::fromNamespaces;
using testing::ipBlockPeer;
using testing::LogCapture;
using testing::makeNamespace;
using testing::makePacket;
using testing::PodBuilder;
using testing::PolicyBuilder;
using testing::portOf;
using testing::selectorOf;
using testing::toNetworks;

// b/client (10.0.2.2) connects to a/web (10.0.1.1) on TCP 80.
packet clientToWeb() { return makePacket("10.0.2.2", "10.0.1.1", "TCP", 40000, 80); }

// The value of policyVerdictsVec's series with these labels, or none when it does not exist.
std::optional<double> verdictSeries(std::string_view tier, std::string_view ns,
                                    std::string_view policy, std::string_view verdict) {
  // Takes a fresh snapshot on every call and reads only the first family, so the family must
  // collect as exactly one entry; labels compare in the order tier, namespace, policy, verdict,
  // and the first match wins.
  std::vector<FamilySnapshot> families;
  policyVerdictsVec.collect(families);
  for (const SeriesSnapshot& s : families.at(0).series) {
    if (s.labelValues == std::vector<std::string>{std::string(tier), std::string(ns),
                                                  std::string(policy), std::string(verdict)}) {
      return s.value;
    }
  }
  // An absent series reads as nullopt, not 0, which lets the tests tell a deleted series from one
  // that is merely still at zero.
  return std::nullopt;
}

// Checks that a policy's series are created with it, count its verdicts, and disappear with it,
// while packets no policy selects land in the default series.
TEST(DecisionCounters, SeriesFollowThePolicyAndDefaultsAreCounted) {
  ClusterFixture fx;
  fx.add({makeNamespace("a"), makeNamespace("b"),
          PodBuilder("a", "web").labels({{"app", "web"}}).ip("10.0.1.1").build(),
          PodBuilder("b", "client").ip("10.0.2.2").build()});
  const packet p = clientToWeb();
  // Mirrors the packet callback: evaluatePacket fills d with the deciding tier and policy, and the
  // accept flag picks the accept or drop series.
  auto judge = [&] {
    Decision d;
    const bool accept = fx.controller().evaluatePacket(fx.ctx(), p, d);
    fx.controller().decisionCounters().count(d, accept);
  };

  // The default series is read before judging, so counts already in it do not matter; if it is
  // missing, the expectation becomes -1 + 1 = 0, which an absent result never equals, so the check
  // fails.
  const double defaults = verdictSeries("default", "", "", "accept").value_or(-1);
  // No policy selects web yet, so this verdict goes to the default tier, whose namespace and
  // policy labels are empty.
  judge();
  EXPECT_EQ(verdictSeries("default", "", "", "accept"), defaults + 1);

  // An Ingress policy with no rules isolates web, so client's packet is now dropped by this
  // policy.
  const auto policy = PolicyBuilder("a", "counted").types({"Ingress"}).build();
  fx.add(policy);
  // The drop series exists at 0 as soon as the policy is added, before any packet is judged.
  EXPECT_EQ(verdictSeries("NetworkPolicy", "a", "counted", "drop"), 0.0);
  judge();
  judge();
  EXPECT_EQ(verdictSeries("NetworkPolicy", "a", "counted", "drop"), 2.0);
  // The accept series is made alongside the drop series and stays at 0 because nothing was
  // accepted.
  EXPECT_EQ(verdictSeries("NetworkPolicy", "a", "counted", "accept"), 0.0);
  {
    std::vector<FamilySnapshot> families;
    policyVerdictsVec.collect(families);
    std::string text;
    appendText(families, text);
    // A non-zero status means promtool rejected the exposition text; its output and the text are
    // printed with the failure.
    const testing::CommandResult lint = testing::promtoolCheckMetrics(text);
    EXPECT_EQ(lint.status, 0) << lint.output << text;
  }

  fx.remove(policy);
  // Removing the policy deletes both of its series rather than leaving them at their last values.
  EXPECT_EQ(verdictSeries("NetworkPolicy", "a", "counted", "drop"), std::nullopt);
  EXPECT_EQ(verdictSeries("NetworkPolicy", "a", "counted", "accept"), std::nullopt);
  // A verdict of the gone policy, judged before its deletion reached the counters, brings
  // nothing back.
  Decision stale;
  // Built by hand with only the tier and policy set, as a verdict judged just before the removal
  // would carry them.
  stale.tier = DecisionTier::kNetworkPolicy;
  stale.policy = policy;
  // With accept false this targets the drop series, which count() must not recreate for a policy
  // already gone.
  fx.controller().decisionCounters().count(stale, false);
  EXPECT_EQ(verdictSeries("NetworkPolicy", "a", "counted", "drop"), std::nullopt);
}

// Proves that count() neither blocks behind a scrape stuck inside collect nor behind a concurrent
// policyDeleted, and that the deletion does not wait for the scrape either.
TEST(DecisionCounters, CountReturnsAtOnceDuringAHeldScrapeAndAPolicyDeletion) {
  // A private vector rather than the shared family, so the collect hook and the series set affect
  // this test alone.
  CounterVec vec({.name = "verdicts", .help = "v"}, {"tier", "namespace", "policy", "verdict"});
  DecisionCounters counters(vec);
  counters.policyAdded(DecisionTier::kNetworkPolicy, "a", "deleted");
  counters.policyAdded(DecisionTier::kNetworkPolicy, "a", "kept");
  Decision deleted, kept;
  deleted.tier = kept.tier = DecisionTier::kNetworkPolicy;
  deleted.policy = PolicyBuilder("a", "deleted").build();
  kept.policy = PolicyBuilder("a", "kept").build();
  const std::string_view deletedDropValues[] = {"NetworkPolicy", "a", "deleted", "drop"};
  // The handle is taken before the deletion so the loop below can see when counts stop landing on
  // it.
  Counter* deletedDrop = *vec.getMetricWithLabelValues(deletedDropValues);

  // A scrape of the family, held up where it spends its time.
  std::atomic<bool> armed{true};
  std::latch inside(1), release(1);
  vec.setCollectHookForTesting([&] {
    // exchange lets only the first collect block; the later collect at the end of the test runs
    // straight through.
    if (!armed.exchange(false)) return;
    inside.count_down();
    release.wait();
  });
  std::vector<FamilySnapshot> held;
  std::jthread scrape([&] { vec.collect(held); });
  // Deletion and counting start only once the scrape is known to be blocked inside collect.
  inside.wait();

  auto deletion = std::async(std::launch::async, [&] {
    counters.policyDeleted(DecisionTier::kNetworkPolicy, "a", "deleted");
  });
  auto counting = std::async(std::launch::async, [&] {
    // Counts the deleted policy until the deletion has taken its series out of the counters
    // (the series, which the held scrape has taken, stays readable until that scrape ends).
    // Before that, or at any point, a count() that waits behind the deletion hangs here.
    for (;;) {
      // Each pass counts one drop and checks whether the counter moved; once it stops moving, the
      // deletion has taken the series out of the counters. If the deletion never lands, this loop
      // spins until the timeout reports it.
      const double before = deletedDrop->value();
      counters.count(deleted, false);
      if (deletedDrop->value() == before) break;
    }
    // Counted once, which is why the kept accept series ends at 1.
    counters.count(kept, true);
  });
  constexpr auto kHang = std::chrono::seconds(30);
  // Both waits run while the scrape is still held, so any dependence on the scrape shows up as a
  // timeout instead of a pass.
  const bool counted = counting.wait_for(kHang) == std::future_status::ready;
  const bool deletedInTime = deletion.wait_for(kHang) == std::future_status::ready;
  // The scrape is released only after both waits, and joined before the results are checked.
  release.count_down();
  scrape.join();
  EXPECT_TRUE(counted) << "count() waited for the scrape or the deletion";
  EXPECT_TRUE(deletedInTime) << "the deletion waited for the scrape";

  std::vector<FamilySnapshot> after;
  // Not held: armed was cleared by the first collect.
  vec.collect(after);
  std::vector<std::string> series;
  for (const SeriesSnapshot& s : after.at(0).series) {
    // Empty labels leave gaps, so a default accept series at 0 prints as "default   accept = 0",
    // with three spaces between the two words.
    series.push_back(fmt::format("{} {} {} {} = {}", s.labelValues[0], s.labelValues[1],
                                 s.labelValues[2], s.labelValues[3], s.value));
  }
  // The deleted policy's series are gone; the default series appear at 0 even though no
  // policyAdded call named them.
  EXPECT_THAT(series, ::testing::UnorderedElementsAre("default   accept = 0", "default   drop = 0",
                                                      "NetworkPolicy a kept accept = 1",
                                                      "NetworkPolicy a kept drop = 0"));
}

}  // namespace
}  // namespace quellbar

namespace quellbar {
namespace {

// A drop is logged only when LogDenied is set, accepted verdicts are never logged, and 150 drops
// in one window produce exactly 100 lines.
TEST(RecordVerdict, LogsDropsOnlyWithLogDeniedAndAtMostAHundredASecond) {
  for (const bool logDenied : {false, true}) {
    SCOPED_TRACE(logDenied);
    LogCapture logs(0);
    Config cfg = ClusterFixture::defaultConfig();
    cfg.LogDenied = logDenied;
    // Each pass builds its own fixture and log capture, so the two settings share no lines or
    // state.
    ClusterFixture fx(cfg, logs.logger());
    fx.add({makeNamespace("a"), makeNamespace("b"),
            PodBuilder("a", "web").labels({{"app", "web"}}).ip("10.0.1.1").build(),
            PodBuilder("b", "client").ip("10.0.2.2").build(),
            PolicyBuilder("a", "deny").types({"Ingress"}).build()});
    const packet p = clientToWeb();
    Decision d;
    // Precondition: the deny policy must drop this packet, since d is reused as the dropped
    // verdict below.
    ASSERT_FALSE(fx.controller().evaluatePacket(fx.ctx(), p, d));
    Decision accepted;
    // Only the action is set; recorded with accept true, it must never produce a drop line.
    accepted.action = "Allow";
    const auto start = std::chrono::steady_clock::now();
    // Records 150 drops, 50 over the limit of 100 per second, so the limit must cut the count to
    // exactly 100.
    for (int i = 0; i < 150; ++i) {
      fx.controller().recordVerdict(fx.ctx(), &p, d, false);
      fx.controller().recordVerdict(fx.ctx(), &p, accepted, true);
    }
    if (!logDenied) {
      EXPECT_EQ(logs.count("Dropped connection"), 0u);
      continue;
    }
    // If the loop took more than 900 ms, the records may span two rate windows and let more than
    // 100 through, so the exact count cannot be checked.
    if (std::chrono::steady_clock::now() - start > std::chrono::milliseconds(900)) {
      GTEST_SKIP() << "too slow to stay in one rate window";
    }
    EXPECT_EQ(logs.count("Dropped connection"), 100u);
    // Pods appear as namespace/name; an isolation drop with no matching rule has rule -1 and an
    // empty ruleName.
    EXPECT_THAT(
        logs.find("Dropped connection"),
        ::testing::HasSubstr(
            R"(src="b/client" dst="a/web" protocol="TCP" srcPort=40000 dstPort=80 )"
            R"(tier="NetworkPolicy" policy="a/deny" rule=-1 ruleName="" direction="Ingress" )"
            R"(action="Deny" reason="isolated" isolatingPolicies=1)"));
  }
}

}  // namespace
}  // namespace quellbar

namespace quellbar {
namespace {

// The value of dryRunVerdictsVec's series with these labels, or none when it does not exist.
std::optional<double> dryRunSeries(std::string_view tier, std::string_view ns,
                                   std::string_view policy, std::string_view verdict) {
  std::vector<FamilySnapshot> families;
  dryRunVerdictsVec.collect(families);
  // Same lookup as verdictSeries, but over the dry-run family.
  for (const SeriesSnapshot& s : families.at(0).series) {
    if (s.labelValues == std::vector<std::string>{std::string(tier), std::string(ns),
                                                  std::string(policy), std::string(verdict)}) {
      return s.value;
    }
  }
  return std::nullopt;
}

// A packet judged and recorded as the packet callback does: its verdict, and what recording the
// verdict with every policy wrote.
struct Judged {
  bool accept;
  DryRunVerdict dryRun;
};
Judged judge(ClusterFixture& fx, const packet& p) {
  Judged j;
  Decision d;
  // Passing &j.dryRun has the dry-run walk run alongside the enforced one.
  j.accept = fx.controller().evaluatePacket(fx.ctx(), p, d, &j.dryRun);
  fx.controller().recordVerdict(fx.ctx(), &p, d, j.accept);
  // Recorded after the enforced verdict and compared against j.accept, the verdict actually
  // applied.
  fx.controller().recordDryRunVerdict(fx.ctx(), p, j.dryRun, j.accept);
  return j;
}

// A ClusterNetworkPolicy in dry-run denying web's ingress from every namespace.
ObjectPtr stagedClusterPolicy(std::string_view tier, bool dryRun) {
  // The dry-run annotation is present only when dryRun is set, and the tier text goes into
  // spec.tier unchanged.
  const std::string json =
      std::string(R"({"metadata":{"name":"staged")") +
      (dryRun ? R"(,"annotations":{"quellbar.io/dry-run":"true"})" : "") + R"(},"spec":{"tier":")" +
      std::string(tier) +
      R"(","priority":5,"subject":{"pods":{"namespaceSelector":{},)"
      R"("podSelector":{"matchLabels":{"app":"web"}}}},)"
      R"("ingress":[{"name":"no-one","action":"Deny","from":[{"namespaces":{}}]}]}})";
  auto r = decodeObject(Kind::kClusterNetworkPolicy, json);
  // A decode error becomes a test failure and yields nullptr instead of aborting the test.
  if (!r) ADD_FAILURE() << r.error().message();
  return r ? *r : nullptr;
}

TEST(DryRunVerdicts, AClusterNetworkPolicyIsNamedAndItsSeriesFollowItsTier) {
  LogCapture logs(0);
  Config cfg = ClusterFixture::defaultConfig();
  // Cluster policies are only handled with this switch on.
  cfg.ClusterNetworkPolicy = true;
  ClusterFixture fx(cfg, logs.logger());
  fx.add({makeNamespace("a"), makeNamespace("b"),
          PodBuilder("a", "web").labels({{"app", "web"}}).ip("10.0.1.1").build(),
          PodBuilder("b", "client").ip("10.0.2.2").build()});
  const packet p = clientToWeb();

  fx.add(stagedClusterPolicy("Admin", true));
  EXPECT_TRUE(fx.controller().policies().dryRunPolicies().any());
  // A cluster-scoped policy has an empty namespace label, and its tier label combines the kind and
  // the tier.
  EXPECT_EQ(dryRunSeries("ClusterNetworkPolicy/Admin", "", "staged", "drop"), 0.0);
  Judged j = judge(fx, p);
  EXPECT_TRUE(j.accept);
  ASSERT_TRUE(j.dryRun.evaluated);
  // The enforced verdict accepts while the dry-run walk would drop, so the two disagree and one
  // line and one count follow.
  EXPECT_FALSE(j.dryRun.accept);
  EXPECT_EQ(logs.count("Dry-run policy would drop connection"), 1u) << logs.text();
  // rule=0 and ruleName "no-one" name the first ingress rule of the staged policy, not an
  // isolation.
  EXPECT_THAT(logs.find("Dry-run policy would drop connection"),
              ::testing::HasSubstr(R"(tier="ClusterNetworkPolicy/Admin" policy="staged" rule=0 )"
                                   R"(ruleName="no-one" direction="Ingress" action="Deny")"));
  EXPECT_EQ(dryRunSeries("ClusterNetworkPolicy/Admin", "", "staged", "drop"), 1.0);
  // The enforced family also has a series for this policy; it must stay at 0 because the dry-run
  // policy is not enforced.
  EXPECT_EQ(verdictSeries("ClusterNetworkPolicy/Admin", "", "staged", "drop"), 0.0)
      << "the enforced walk counted the dry-run policy";

  // Moved to the Baseline tier, still in dry-run: its series move with it, and the walk with
  // every policy is still taken for web (no NetworkPolicy selects it).
  fx.update(stagedClusterPolicy("Baseline", true));
  EXPECT_EQ(dryRunSeries("ClusterNetworkPolicy/Admin", "", "staged", "drop"), std::nullopt);
  // The update moves the series to the new tier label, starting again at 0.
  EXPECT_EQ(dryRunSeries("ClusterNetworkPolicy/Baseline", "", "staged", "drop"), 0.0);
  logs.clear();
  j = judge(fx, p);
  EXPECT_TRUE(j.accept);
  EXPECT_FALSE(j.dryRun.accept);
  EXPECT_THAT(logs.find("Dry-run policy would drop connection"),
              ::testing::HasSubstr(R"(tier="ClusterNetworkPolicy/Baseline" policy="staged")"));
  EXPECT_EQ(dryRunSeries("ClusterNetworkPolicy/Baseline", "", "staged", "drop"), 1.0);

  // Enforced: the connection is dropped, and there is no dry-run policy left.
  fx.update(stagedClusterPolicy("Baseline", false));
  EXPECT_FALSE(fx.controller().policies().dryRunPolicies().any());
  logs.clear();
  j = judge(fx, p);
  EXPECT_FALSE(j.accept);
  // With no dry-run policies left, the dry-run walk is skipped altogether.
  EXPECT_FALSE(j.dryRun.evaluated);
  EXPECT_EQ(logs.count("Dry-run policy"), 0u) << logs.text();

  fx.remove(stagedClusterPolicy("Baseline", false));
  EXPECT_EQ(dryRunSeries("ClusterNetworkPolicy/Baseline", "", "staged", "drop"), std::nullopt);
  // Removing the policy deletes its series from both families.
  EXPECT_EQ(verdictSeries("ClusterNetworkPolicy/Baseline", "", "staged", "drop"), std::nullopt);
}

// Dry-run verdicts are logged and counted only when they disagree with the enforced one, and they
// stop once the policy is enforced.
TEST(DryRunVerdicts, LoggedAndCountedWhenTheyDifferUntilThePolicyIsEnforced) {
  LogCapture logs(0);
  ClusterFixture fx(ClusterFixture::defaultConfig(), logs.logger());
  fx.add({makeNamespace("a"), makeNamespace("b"),
          PodBuilder("a", "web").labels({{"app", "web"}}).ip("10.0.1.1").build(),
          PodBuilder("b", "client").ip("10.0.2.2").build()});
  const packet p = clientToWeb();
  EXPECT_FALSE(fx.controller().policies().dryRunPolicies().any());

  // Staged: a deny-all for web in dry-run. The connection passes; one line, one count.
  const auto staged = PolicyBuilder("a", "staged").types({"Ingress"}).dryRun().build();
  fx.add(staged);
  EXPECT_TRUE(fx.controller().policies().dryRunPolicies().any());
  // As with the enforced family, the series exists at 0 from the moment the policy is added.
  EXPECT_EQ(dryRunSeries("NetworkPolicy", "a", "staged", "drop"), 0.0) << "made with the policy";
  Judged j = judge(fx, p);
  EXPECT_TRUE(j.accept);
  ASSERT_TRUE(j.dryRun.evaluated);
  EXPECT_FALSE(j.dryRun.accept);
  EXPECT_EQ(logs.count("Dry-run policy would drop connection"), 1u) << logs.text();
  // A namespaced policy is named "a/staged"; a cluster policy is named without a namespace.
  EXPECT_THAT(logs.find("Dry-run policy would drop connection"),
              ::testing::HasSubstr(
                  R"(src="b/client" dst="a/web" protocol="TCP" srcPort=40000 dstPort=80 )"
                  R"(tier="NetworkPolicy" policy="a/staged" rule=-1 ruleName="" )"
                  R"(direction="Ingress" action="Deny" reason="isolated" isolatingPolicies=1)"));
  EXPECT_EQ(dryRunSeries("NetworkPolicy", "a", "staged", "drop"), 1.0);
  EXPECT_EQ(dryRunSeries("NetworkPolicy", "a", "staged", "accept"), 0.0);
  {
    std::vector<FamilySnapshot> families;
    dryRunVerdictsVec.collect(families);
    std::string text;
    appendText(families, text);
    const testing::CommandResult lint = testing::promtoolCheckMetrics(text);
    EXPECT_EQ(lint.status, 0) << lint.output << text;
  }

  // A connection the dry-run policy would not change is neither logged nor counted.
  const packet other = makePacket("10.0.1.1", "10.0.2.2", "TCP", 40000, 80);
  j = judge(fx, other);
  EXPECT_TRUE(j.accept);
  // Either the dry-run walk did not run, or it agreed with the enforced verdict.
  EXPECT_FALSE(j.dryRun.evaluated && j.dryRun.accept != j.accept);

  // Beside it an enforced deny-all, and the staged policy now an allow: the connection is
  // dropped, and the line says the staged policy would allow it.
  const auto allow = PolicyBuilder("a", "staged")
                         .types({"Ingress"})
                         .ingress({portOf("TCP", 80)}, {})
                         .dryRun()
                         .build();
  fx.update(allow);
  // deny-all now isolates web under enforcement, while the staged version would allow TCP 80.
  fx.add(PolicyBuilder("a", "deny-all").types({"Ingress"}).build());
  logs.clear();
  j = judge(fx, p);
  EXPECT_FALSE(j.accept);
  EXPECT_TRUE(j.dryRun.accept);
  EXPECT_EQ(logs.count("Dry-run policy would allow connection"), 1u) << logs.text();
  EXPECT_THAT(logs.find("Dry-run policy would allow connection"),
              ::testing::HasSubstr(R"(tier="NetworkPolicy" policy="a/staged" rule=0 )"));
  EXPECT_EQ(dryRunSeries("NetworkPolicy", "a", "staged", "accept"), 1.0);

  // Switched on (the annotation gone): it is enforced, and no dry-run line follows.
  fx.update(
      PolicyBuilder("a", "staged").types({"Ingress"}).ingress({portOf("TCP", 80)}, {}).build());
  // Dropping the dry-run mark removes the policy from the dry-run set.
  EXPECT_FALSE(fx.controller().policies().dryRunPolicies().any());
  logs.clear();
  j = judge(fx, p);
  // The now-enforced port-80 rule allows the packet despite deny-all.
  EXPECT_TRUE(j.accept);
  EXPECT_FALSE(j.dryRun.evaluated);
  EXPECT_EQ(logs.count("Dry-run policy"), 0u) << logs.text();

  // Removal goes by namespace and name, so the older allow object removes the enforced policy and
  // its dry-run series.
  fx.remove(allow);
  EXPECT_EQ(dryRunSeries("NetworkPolicy", "a", "staged", "drop"), std::nullopt);
  EXPECT_EQ(dryRunSeries("NetworkPolicy", "a", "staged", "accept"), std::nullopt);
}

// One rate limit of 100 lines per second covers the "would drop" and "would allow" dry-run lines
// together.
TEST(DryRunVerdicts, AtMostAHundredLinesASecondOfBothKindsTogether) {
  LogCapture logs(0);
  Config cfg = ClusterFixture::defaultConfig();
  // With DryRun set for the whole controller, enforced policies are only reported, never applied.
  cfg.DryRun = true;
  ClusterFixture fx(cfg, logs.logger());
  fx.add({makeNamespace("a"), makeNamespace("b"),
          PodBuilder("a", "web").labels({{"app", "web"}}).ip("10.0.1.1").build(),
          PodBuilder("b", "client").ip("10.0.2.2").build(),
          PolicyBuilder("a", "deny").types({"Ingress"}).build()});
  const packet p = clientToWeb();
  Judged first = judge(fx, p);
  EXPECT_TRUE(first.accept) << "with -dry-run nothing is dropped by policy";
  EXPECT_FALSE(first.dryRun.accept);
  DryRunVerdict wouldAllow = first.dryRun;
  // A flipped copy, recorded against a dropped verdict, makes the "would allow" kind.
  wouldAllow.accept = true;
  const auto start = std::chrono::steady_clock::now();
  // 150 of each kind gives 300 disagreeing records, and the shared limit lets exactly 100 lines
  // through.
  for (int i = 0; i < 150; ++i) {
    fx.controller().recordDryRunVerdict(fx.ctx(), p, first.dryRun, true);
    fx.controller().recordDryRunVerdict(fx.ctx(), p, wouldAllow, false);
  }
  if (std::chrono::steady_clock::now() - start > std::chrono::milliseconds(900)) {
    GTEST_SKIP() << "too slow to stay in one rate window";
  }
  // The prefix matches both "would drop" and "would allow" lines.
  EXPECT_EQ(logs.count("Dry-run policy would"), 100u);
  // Recording a dry-run verdict never writes the enforced drop line.
  EXPECT_EQ(logs.count("Dropped connection"), 0u);
}

}  // namespace
}  // namespace quellbar
