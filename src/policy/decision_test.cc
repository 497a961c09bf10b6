/*
 * Sends one packet, from b/client to a/web on TCP 80, through the engine for each row of a table
 * of policy sets, and checks the Decision that evaluatePacket fills. Each row gets a fresh fixture
 * with both admin tiers enabled, the namespaces a and b and the two pods, then adds its policies.
 * It compares the verdict with plainEvaluatePacket's and every Decision field with the expected
 * one.
 */
#include "policy/decision.h"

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

#include "log/testing.h"
#include "metrics/testing.h"
#include "metrics/text_format.h"
#include "policy/engine.h"
#include "policy/testing.h"

namespace quellbar {
namespace {

using testing::AdminPolicyBuilder;
using testing::EngineFixture;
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

// One row: the policies to add, the expected verdict and the expected Decision fields; isolating
// and ruleName default to 0 and empty, so only the rows that need them list them.
struct Case {
  const char* name;
  std::vector<ObjectPtr> policies;
  bool accept;
  DecisionTier tier;
  DecisionReason reason;
  std::string_view direction;
  std::string_view action;
  std::string policy;  // DecisionPolicy text
  // Index within the deciding direction's rule list, or -1 when no rule decided.
  int32_t rule;
  uint32_t isolating = 0;
  std::string_view ruleName = "";
};

TEST(Decision, NamesWhatDecidedEachVerdict) {
  // An empty selector, which matches every pod or namespace.
  const LabelSelector all = selectorOf({});
  const LabelSelector web = selectorOf({{"app", "web"}});
  const std::vector<Case> cases = {
      {"no policy selects either pod",
       {},
       true,
       DecisionTier::kDefault,
       DecisionReason::kNotSelected,
       "Ingress",
       "Allow",
       "",
       -1},
      {"NetworkPolicy ingress rule admits",
       {PolicyBuilder("a", "in")
            .podSelector(web)
            .types({"Ingress"})
            .ingress({portOf("TCP", 443)}, {})
            .ingress({portOf("TCP", 80)}, {ipBlockPeer("10.0.2.0/24")})
            .build()},
       true,
       DecisionTier::kNetworkPolicy,
       DecisionReason::kRule,
       "Ingress",
       "Allow",
       "a/in",
       1},
      {"isolated for egress by two NetworkPolicies, no rule admits",
       {PolicyBuilder("b", "out-1").types({"Egress"}).build(),
        PolicyBuilder("b", "out-2").types({"Egress"}).egress({portOf("UDP", 53)}, {}).build()},
       false,
       DecisionTier::kNetworkPolicy,
       DecisionReason::kIsolated,
       "Egress",
       "Deny",
       "b/out-1",
       -1,
       2},
      {"selected only by an egress NetworkPolicy: ingress is not isolated",
       {PolicyBuilder("a", "egress-only").podSelector(web).types({"Egress"}).build()},
       true,
       DecisionTier::kDefault,
       DecisionReason::kNotSelected,
       "Ingress",
       "Allow",
       "",
       -1},
      {"AdminNetworkPolicy egress Deny",
       {AdminPolicyBuilder("deny-out", 5)
            .subjectNamespaces(selectorOf({{"team", "y"}}))
            .egress("Allow", {testing::portNumber("UDP", 53)}, {toNetworks({"0.0.0.0/0"})})
            .egress("Deny", {}, {toNetworks({"10.0.0.0/8"})}, "no cluster")
            .build()},
       false,
       DecisionTier::kAdminNetworkPolicy,
       DecisionReason::kRule,
       "Egress",
       "Deny",
       "deny-out",
       1,
       0,
       "no cluster"},
      {"AdminNetworkPolicy ingress Allow overrides a NetworkPolicy",
       {AdminPolicyBuilder("allow-in", 1)
            .subjectPods(all, web)
            .ingress("Allow", {}, {fromNamespaces(all)})
            .build(),
        PolicyBuilder("a", "deny-in").types({"Ingress"}).build()},
       true,
       DecisionTier::kAdminNetworkPolicy,
       DecisionReason::kRule,
       "Ingress",
       "Allow",
       "allow-in",
       0},
      {"BaselineAdminNetworkPolicy ingress Deny",
       {AdminPolicyBuilder("base")
            .subjectNamespaces(selectorOf({{"team", "x"}}))
            .ingress("Allow", {testing::portNumber("TCP", 22)}, {fromNamespaces(all)}, "ssh")
            .ingress("Deny", {}, {fromNamespaces(all)}, "rest")
            .buildBaseline()},
       false,
       DecisionTier::kBaselineAdminNetworkPolicy,
       DecisionReason::kRule,
       "Ingress",
       "Deny",
       "base",
       1,
       0,
       "rest"},
      {"BaselineAdminNetworkPolicy without a matching rule leaves the default",
       {AdminPolicyBuilder("base")
            .subjectNamespaces(all)
            .ingress("Deny", {}, {fromNamespaces(selectorOf({{"team", "z"}}))})
            .buildBaseline()},
       true,
       DecisionTier::kDefault,
       DecisionReason::kNotSelected,
       "Ingress",
       "Allow",
       "",
       -1},
  };
  // Each row gets its own fixture, so no policy or index state carries from one row into the next.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    PolicyConfig cfg = EngineFixture::defaultConfig();
    // Both admin tiers are enabled in every row, including the rows that add only NetworkPolicies.
    cfg.AdminNetworkPolicy = true;
    cfg.BaselineAdminNetworkPolicy = true;
    EngineFixture fx(cfg);
    // The pod addresses match clientToWeb's, so both ends of the packet resolve to these pods;
    // team x labels a and team y labels b for the admin selectors.
    fx.add({makeNamespace("a", {{"team", "x"}}), makeNamespace("b", {{"team", "y"}}),
            PodBuilder("a", "web").labels({{"app", "web"}}).ip("10.0.1.1").build(),
            PodBuilder("b", "client").labels({{"app", "client"}}).ip("10.0.2.2").build()});
    for (const ObjectPtr& p : c.policies) fx.add(p);
    const packet p = clientToWeb();
    Decision d;
    EXPECT_EQ(fx.engine().evaluatePacket(fx.ctx(), p, d), c.accept);
    // The decision is only added: the verdict is the one of the plain walk.
    EXPECT_EQ(testing::plainEvaluatePacket(fx.engine(), fx.ctx(), p), c.accept);
    // Tiers and reasons compare through their names, so a mismatch prints readable text rather
    // than a raw number.
    EXPECT_EQ(decisionTierName(d.tier), decisionTierName(c.tier));
    EXPECT_EQ(decisionReasonName(d.reason), decisionReasonName(c.reason));
    EXPECT_EQ(d.direction, c.direction);
    EXPECT_EQ(d.action, c.action);
    // The policy compares as its log text, which also covers null: a default decision must print
    // as empty.
    EXPECT_EQ(DecisionPolicy{d.policy.get()}.String(), c.policy);
    EXPECT_EQ(d.rule, c.rule);
    EXPECT_EQ(d.isolating, c.isolating);
    EXPECT_EQ(d.ruleName, c.ruleName);
  }
}

}  // namespace
}  // namespace quellbar
