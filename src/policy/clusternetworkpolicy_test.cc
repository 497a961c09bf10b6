/*
 * Tests the ClusterNetworkPolicy tiers end to end through the engine. Each test builds an
 * EngineFixture, fills it through populate with two namespaces, a server, a client and a node, and
 * adds policies decoded from JSON. It then checks the verdict of both the indexed
 * engine().evaluatePacket and testing::plainEvaluatePacket, which must agree. The last two tests
 * check that problems are logged on arrival rather than per packet, and that evaluation allocates
 * nothing below verbosity 2.
 */
#include "policy/clusternetworkpolicy.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "base/alloc_testing.h"
#include "clusterobjects/decode.h"
#include "log/testing.h"
#include "policy/engine.h"
#include "policy/testing.h"

namespace quellbar {
namespace {

using testing::EngineFixture;
using testing::LogCapture;
using testing::makeNamespace;
using testing::makePacket;
using testing::PodBuilder;
using testing::PolicyBuilder;

// Starts from the fixture's default config, turns on ClusterNetworkPolicy, and turns on
// AdminNetworkPolicy only when asked.
PolicyConfig clusterConfig(bool admin = false) {
  PolicyConfig c = EngineFixture::defaultConfig();
  c.ClusterNetworkPolicy = true;
  c.AdminNetworkPolicy = admin;
  return c;
}

// On a decode failure it records a test failure and returns nullptr, so a bad JSON fixture shows
// up as a failed test instead of stopping the run.
ObjectPtr decoded(Kind kind, const std::string& json) {
  auto r = decodeObject(kind, json);
  if (!r) ADD_FAILURE() << r.error().message();
  return r ? *r : nullptr;
}

// web (namespace a, team x) serves http 80/TCP; client in b (team y); Node n1 (zone one) holds
// 10.0.9.1 and fd00::9:1, which no pod holds.
void populate(EngineFixture& fx) {
  fx.add({
      makeNamespace("a", {{"team", "x"}}),
      makeNamespace("b", {{"team", "y"}}),
      PodBuilder("a", "web")
          .labels({{"app", "web"}})
          .ip("10.0.1.1")
          .ip("fd00::1:1")
          .port("http", 80)
          .build(),
      PodBuilder("b", "client").labels({{"app", "client"}}).ip("10.0.2.2").ip("fd00::2:2").build(),
      decoded(Kind::kNode, R"({"metadata":{"name":"n1","labels":{"zone":"one"}},"status":{
        "addresses":[{"type":"InternalIP","address":"10.0.9.1"},
                     {"type":"InternalIP","address":"fd00::9:1"},
                     {"type":"Hostname","address":"n1"}]}})"),
  });
}

// A policy of `tier` for the client's egress with one rule.
std::string clientEgress(std::string_view name, std::string_view tier, int priority,
                         std::string_view rule) {
  // `rule` is pasted in as the only element of egress, so it must be a single JSON object.
  // clientEgress("p", "Admin", 1, r) yields tier Admin and priority 1, with a subject of pods
  // labelled app=client.
  return "{\"metadata\":{\"name\":\"" + std::string(name) + "\"},\"spec\":{\"tier\":\"" +
         std::string(tier) + "\",\"priority\":" + std::to_string(priority) +
         R"(,"subject":{"pods":{"podSelector":{"matchLabels":{"app":"client"}}}},"egress":[)" +
         std::string(rule) + "]}}";
}

// What the pipeline answers for the cases the end-to-end table does not reach (ICMP, SCTP, odd
// port numbers and ranges, empty lists, IPv6 node addresses, priorities out of the schema's
// range), indexed and plain alike.
TEST(ClusterNetworkPolicyWalk, EdgeCases) {
  // `accepted` is the verdict both pipelines must return for a packet from the client to `dst`.
  struct Case {
    const char* name;
    std::vector<std::string> policies;  // for the client's egress
    const char* dst;
    const char* proto;
    int port;
    bool accepted;
  };
  // Covers both address families, so the peer matches any destination and only the protocols
  // decide.
  const std::string toAll = R"("to":[{"networks":["0.0.0.0/0","::/0"]}])";
  // deny("") emits no protocols key at all; otherwise the given entries become the protocols list
  // of a Deny rule to everything.
  auto deny = [&](std::string_view protocols) {
    return R"({"action":"Deny",)" + toAll +
           (protocols.empty() ? "" : ",\"protocols\":[" + std::string(protocols) + "]") + "}";
  };
  // In most cases the only rule is a Deny, so accepted false means that rule matched. In the
  // priority case, -5 sorts before 0, so the Accept decides first. In the Pass case, the unknown
  // "future" member makes the peer unevaluable, so the rule denies although its action is Pass.
  const Case cases[] = {
      {"a rule without protocols matches ICMP",
       {clientEgress("p", "Admin", 1, deny(""))},
       "10.0.1.1",
       "",
       0,
       false},
      {"a rule with protocols never matches ICMP",
       {clientEgress("p", "Admin", 1,
                     deny(R"({"tcp":{"destinationPort":{"range":{"start":1,"end":65535}}}})"))},
       "10.0.1.1",
       "",
       0,
       true},
      {"sctp",
       {clientEgress("p", "Admin", 1, deny(R"({"sctp":{"destinationPort":{"number":80}}})"))},
       "10.0.1.1",
       "SCTP",
       80,
       false},
      {"sctp does not match TCP",
       {clientEgress("p", "Admin", 1, deny(R"({"sctp":{"destinationPort":{"number":80}}})"))},
       "10.0.1.1",
       "TCP",
       80,
       true},
      {"a range with start above end matches nothing",
       {clientEgress("p", "Admin", 1,
                     deny(R"({"tcp":{"destinationPort":{"range":{"start":81,"end":79}}}})"))},
       "10.0.1.1",
       "TCP",
       80,
       true},
      {"a range with start equal to end is one port",
       {clientEgress("p", "Admin", 1,
                     deny(R"({"tcp":{"destinationPort":{"range":{"start":80,"end":80}}}})"))},
       "fd00::1:1",
       "TCP",
       80,
       false},
      {"a range without end matches nothing",
       {clientEgress("p", "Admin", 1,
                     deny(R"({"tcp":{"destinationPort":{"range":{"start":1}}}})"))},
       "10.0.1.1",
       "TCP",
       80,
       true},
      {"a port number beyond 65535 matches nothing",
       {clientEgress("p", "Admin", 1, deny(R"({"udp":{"destinationPort":{"number":65616}}})"))},
       "10.0.1.1",
       "UDP",
       80,
       true},
      {"networks [] matches nothing and does not fail closed",
       {clientEgress("p", "Admin", 1, R"({"action":"Deny","to":[{"networks":[]}]})")},
       "10.0.1.1",
       "TCP",
       80,
       true},
      {"a named port does not match an address without a pod",
       {clientEgress("p", "Admin", 1, deny(R"({"destinationNamedPort":"http"})"))},
       "10.0.9.1",
       "TCP",
       80,
       true},
      {"a named port needs the container port's protocol",
       {clientEgress("p", "Admin", 1, deny(R"({"destinationNamedPort":"http"})"))},
       "10.0.1.1",
       "UDP",
       80,
       true},
      {"nodes match a Node's IPv6 address",
       {clientEgress("p", "Admin", 1,
                     R"({"action":"Deny","to":[{"nodes":{"matchLabels":{"zone":"one"}}}]})")},
       "fd00::9:1",
       "TCP",
       443,
       false},
      {"nodes match no other address",
       {clientEgress("p", "Admin", 1,
                     R"({"action":"Deny","to":[{"nodes":{"matchLabels":{"zone":"one"}}}]})")},
       "10.0.9.2",
       "TCP",
       443,
       true},
      {"a node selector that does not convert matches nothing",
       {clientEgress(
           "p", "Admin", 1,
           R"({"action":"Deny","to":[{"nodes":{"matchExpressions":[{"key":"zone","operator":"Near"}]}}]})")},
       "10.0.9.1",
       "TCP",
       443,
       true},
      {"a priority below the schema's range still goes first",
       {clientEgress("late", "Admin", 0, deny("")),
        clientEgress("early", "Admin", -5, R"({"action":"Accept",)" + toAll + "}")},
       "10.0.1.1",
       "TCP",
       80,
       true},
      {"an unevaluable Pass rule denies in the Baseline tier too",
       {clientEgress("p", "Baseline", 1,
                     R"({"action":"Pass","to":[{"networks":["10.0.0.0/8"],"future":{}}]})")},
       "10.0.1.1",
       "TCP",
       80,
       false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EngineFixture fx(clusterConfig());
    populate(fx);
    for (const std::string& json : c.policies) fx.add(decoded(Kind::kClusterNetworkPolicy, json));
    // The source is the client's address in the destination's family, so fd00::9:1 is reached from
    // fd00::2:2. The source port is 40000 and the destination port is c.port.
    const packet p = makePacket(isIPv4(*parseIP(c.dst)) ? "10.0.2.2" : "fd00::2:2", c.dst, c.proto,
                                40000, c.port);
    LogCapture logs(0);
    const Context ctx{{}, logs.logger()};
    // The indexed path and the plain walk must agree on every case.
    EXPECT_EQ(fx.engine().evaluatePacket(ctx, p), c.accepted);
    EXPECT_EQ(testing::plainEvaluatePacket(fx.engine(), ctx, p), c.accepted);
  }
}

// The Baseline tier of a direction is skipped only when a NetworkPolicy selecting the pod has
// that direction; an AdminNetworkPolicy that merely passes (or does not match) and one with an
// explicit Pass combine differently with a ClusterNetworkPolicy Accept.
TEST(ClusterNetworkPolicyWalk, PerDirectionBaselineAndTheAdminCombination) {
  // A Baseline Deny and an Admin Accept, both covering the client's egress to every namespace.
  const std::string baselineDeny =
      clientEgress("bl", "Baseline", 1, R"({"action":"Deny","to":[{"namespaces":{}}]})");
  const std::string adminAccept =
      clientEgress("acc", "Admin", 1, R"({"action":"Accept","to":[{"namespaces":{}}]})");
  LogCapture logs(0);
  const Context ctx{{}, logs.logger()};
  // Client to web on 80/TCP.
  const packet p = makePacket("10.0.2.2", "10.0.1.1", "TCP", 40000, 80);
  {
    // An Ingress-only NetworkPolicy selects the client: its egress still meets the Baseline.
    EngineFixture fx(clusterConfig());
    populate(fx);
    fx.add({PolicyBuilder("b", "client-in").types({"Ingress"}).build(),
            decoded(Kind::kClusterNetworkPolicy, baselineDeny)});
    // Only an Ingress NetworkPolicy selects the client, so its egress still reaches the Baseline
    // Deny and is refused.
    EXPECT_FALSE(fx.engine().evaluatePacket(ctx, p));
    // An Egress one (admitting everything) takes the Baseline's place for egress.
    fx.add(PolicyBuilder("b", "client-out").types({"Egress"}).egress({}, {}).build());
    EXPECT_TRUE(fx.engine().evaluatePacket(ctx, p));
    // After the Egress NetworkPolicy arrives, the plain walk agrees with the indexed path.
    EXPECT_TRUE(testing::plainEvaluatePacket(fx.engine(), ctx, p));
  }
  struct Case {
    const char* name;
    // Each case gets a fresh fixture with AdminNetworkPolicy on, so no policy carries over between
    // cases.
    const char* anpAction;  // of the AdminNetworkPolicy's only egress rule; null for no rule
    bool accepted;
  };
  // The CNP Accept, then a NetworkPolicy that denies all of the client's egress.
  const Case cases[] = {
      {"no AdminNetworkPolicy rule: the Accept settles egress", nullptr, true},
      {"an explicit Pass beats the Accept", "Pass", false},
      {"an Allow and an Accept settle egress", "Allow", true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EngineFixture fx(clusterConfig(/*admin=*/true));
    populate(fx);
    testing::AdminPolicyBuilder anp("anp", 1);
    // The AdminNetworkPolicy's subject is an empty namespace selector; its egress rule, when
    // present, goes to an empty namespace selector too.
    anp.subjectNamespaces(testing::selectorOf({}));
    if (c.anpAction != nullptr) {
      anp.egress(c.anpAction, {}, {testing::toNamespaces(testing::selectorOf({}))});
    }
    fx.add({anp.build(), decoded(Kind::kClusterNetworkPolicy, adminAccept),
            PolicyBuilder("b", "client-deny").types({"Egress"}).build()});
    // In the Pass case the expected false shows that the CNP Accept no longer settles egress, so
    // the NetworkPolicy's deny applies.
    EXPECT_EQ(fx.engine().evaluatePacket(ctx, p), c.accepted);
    EXPECT_EQ(testing::plainEvaluatePacket(fx.engine(), ctx, p), c.accepted);
  }
}

// Three packets are evaluated after the policies arrive, yet each problem must still be counted
// once, which shows the lines come from arrival and not from evaluation.
TEST(ClusterNetworkPolicyWalk, ProblemsAreLoggedOnceAsThePolicyArrives) {
  LogCapture logs(0);
  EngineFixture fx(clusterConfig(), logs.logger());
  populate(fx);
  fx.add(
      {decoded(
           Kind::kClusterNetworkPolicy,
           R"({"metadata":{"name":"odd-tier"},"spec":{"tier":"Platform","subject":{"namespaces":{}}}})"),
       decoded(
           Kind::kClusterNetworkPolicy,
           clientEgress("odd-rule", "Admin", 1,
                        R"({"name":"r0","action":"Accept","to":[{"namespaces":{}}]},)"
                        R"({"name":"r1","action":"Pass","to":[{"domainNames":["a.example"]}]})")),
       decoded(
           Kind::kClusterNetworkPolicy,
           clientEgress("sound", "Admin", 2, R"({"action":"Accept","to":[{"namespaces":{}}]})"))});
  // The evaluations log to a separate capture, so `logs` holds only what was written when the
  // policies arrived.
  const Context quiet{{}, LogCapture(0).logger()};
  for (int i = 0; i < 3; ++i) {
    (void)fx.engine().evaluatePacket(quiet, makePacket("10.0.2.2", "10.0.1.1", "TCP", 4000, 80));
  }
  // (The fixture's own marker objects have no tier and are logged too.)
  EXPECT_EQ(logs.count("\"Ignoring ClusterNetworkPolicy\" policy=\"odd-tier\" tier=\"Platform\""),
            1u)
      << logs.text();
  // In odd-rule only r1 fails closed: a Pass rule with domainNames. r0 is sound.
  EXPECT_EQ(logs.count("\"ClusterNetworkPolicy rule fails closed\""), 1u) << logs.text();
  EXPECT_THAT(logs.find("ruleName=\"r1\""),
              ::testing::HasSubstr("reason=\"domainNames cannot be enforced in a rule that does "
                                   "not accept\""));
  // A sound policy produces no line at all.
  EXPECT_THAT(logs.text(), ::testing::Not(::testing::HasSubstr("policy=\"sound\"")));
}

// Counts this thread's allocations over ten evaluations after a warm-up.
TEST(ClusterNetworkPolicyWalk, AllocatesNothingBelowVerbosity2) {
  EngineFixture fx(clusterConfig(/*admin=*/true));
  populate(fx);
  fx.add(
      {decoded(
           Kind::kClusterNetworkPolicy,
           clientEgress(
               "out", "Admin", 1,
               R"({"action":"Deny","to":[{"nodes":{"matchLabels":{"zone":"two"}}},)"
               R"({"networks":["192.168.0.0/16"]}]},)"
               R"({"action":"Pass","to":[{"pods":{"podSelector":{"matchLabels":{"app":"db"}}}}],)"
               R"("protocols":[{"destinationNamedPort":"http"},{"udp":{"destinationPort":{"number":53}}}]})")),
       decoded(
           Kind::kClusterNetworkPolicy,
           clientEgress("base", "Baseline", 1,
                        R"({"action":"Deny","to":[{"namespaces":{"matchLabels":{"team":"z"}}}]})")),
       decoded(Kind::kClusterNetworkPolicy,
               R"({"metadata":{"name":"in"},"spec":{"tier":"Baseline","subject":{"namespaces":{}},
                    "ingress":[{"action":"Accept","from":[{"namespaces":{"matchLabels":{"team":"y"}}}],
                                "protocols":[{"tcp":{"destinationPort":{"range":{"start":80,"end":81}}}}]}]}})")});
  LogCapture logs(0);
  const Context ctx{{}, logs.logger()};
  const packet p = makePacket("10.0.2.2", "10.0.1.1", "TCP", 40000, 80);
  // The warm-up run keeps any one-time allocations out of the count.
  ASSERT_TRUE(fx.engine().evaluatePacket(ctx, p));  // warm-up
  const long before = testing::threadAllocations();
  bool result = false;
  for (int i = 0; i < 10; ++i) {
    Decision d;
    result = fx.engine().evaluatePacket(ctx, p, d);
    EXPECT_EQ(d.tier, DecisionTier::kClusterNetworkPolicyBaseline);
    EXPECT_EQ(d.policy != nullptr ? d.policy->metadata.name : "", "in");
  }
  // Zero new allocations across all ten evaluations, including the Decision results.
  EXPECT_EQ(testing::threadAllocations() - before, 0);
  EXPECT_TRUE(result);
}

}  // namespace
}  // namespace quellbar
