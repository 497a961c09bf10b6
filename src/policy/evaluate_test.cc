/*
 * Tests the packet verdict pipeline of evaluatePacketWith and PolicyEngine::evaluatePacket. The
 * pipeline judges the source pod's egress through the AdminNetworkPolicy, NetworkPolicy and
 * BaselineAdminNetworkPolicy tiers, then the destination pod's ingress through the same tiers.
 * FakeTiers wraps a real engine filled by populate. Pod look-up, NetworkPolicy lists and the
 * NetworkPolicy evaluator go to that engine, while the admin tiers answer fixed actions, and every
 * tier call is appended to calls so a test can check both the verdict and which tiers were asked
 * in which order. Static assertions fix which types satisfy the Tiers concept. The remaining tests
 * drive the real engine for verdicts, for log records at each verbosity and format, and for zero
 * allocations once per-thread buffers have grown.
 */
#include "policy/evaluate.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cstddef>
#include <cstdlib>
#include <new>
#include <string>
#include <vector>

#include "base/alloc_testing.h"
#include "log/testing.h"
#include "policy/engine.h"
#include "policy/testing.h"

namespace quellbar {
namespace {

using ::testing::ElementsAreArray;
using testing::EngineFixture;
using ::testing::HasSubstr;
using testing::ipBlockPeer;
using testing::LogCapture;
using testing::makeNamespace;
using testing::makePacket;
using testing::namedPortOf;
using testing::namespacePeer;
using testing::PodBuilder;
using testing::podInNamespacePeer;
using testing::podPeer;
using testing::PolicyBuilder;
using testing::portOf;
using testing::selectorOf;

// b/client (10.0.2.2) sends to a/web (10.0.1.1).
void populate(EngineFixture& fx) {
  // Namespace a carries team=x and b carries team=y; only web declares a port, named http on 80,
  // which the named-port rules below resolve against.
  fx.add({
      makeNamespace("a", {{"team", "x"}}),
      makeNamespace("b", {{"team", "y"}}),
      PodBuilder("a", "web").labels({{"app", "web"}}).ip("10.0.1.1").port("http", 80).build(),
      PodBuilder("b", "client").labels({{"app", "client"}}).ip("10.0.2.2").build(),
  });
}

// Source port 40000 to destination port 80 over TCP; id defaults to 1 and appears in log lines, so
// clientToWeb(7) logs id=7.
packet clientToWeb(uint32_t id = 1) {
  return makePacket("10.0.2.2", "10.0.1.1", "TCP", 40000, 80, id);
}

// Selects app=web in namespace a with type Ingress and no ingress rules, so ingress to web is
// refused, as the np-Ingress refused entries below show.
std::shared_ptr<const NetworkPolicy> webIngressDenyAll() {
  return PolicyBuilder("a", "web-deny")
      .podSelector(selectorOf({{"app", "web"}}))
      .types({"Ingress"})
      .build();
}
// Sets no pod selector and lists Egress with no rules; the tests expect it to refuse the client's
// egress.
std::shared_ptr<const NetworkPolicy> clientEgressDenyAll() {
  return PolicyBuilder("b", "client-deny").types({"Egress"}).build();
}
// Lists only Ingress, so it lands in the client's list yet leaves its egress open; a non-empty
// list is what makes the egress baseline be skipped.
std::shared_ptr<const NetworkPolicy> clientIngressOnly() {
  return PolicyBuilder("b", "client-in").types({"Ingress"}).build();
}

// Stands in for the admin tiers with fixed answers and records which tier was asked what; the
// pod look-up and the NetworkPolicy tier are the engine's own.
struct FakeList {
  // The fake tiers never read the list itself, so its size is all it carries; it shows up as
  // npolicies in the admin log lines, 2 for the admin tier and 3 for the baseline.
  size_t n = 0;
  size_t size() const { return n; }
};

struct FakeTiers {
  // Held by reference, not owned: the engine must outlive the fake, and policies added to the
  // engine after the fake is built are still seen by the list look-up and the evaluator.
  const PolicyEngine& c;
  // A copy the test edits to switch the admin tiers on or off without touching the engine's own
  // config.
  PolicyConfig config;
  // Fixed answers of the admin tiers; with the defaults Pass and Allow, no admin tier ends the
  // walk, so the NetworkPolicy tier decides.
  std::string_view anpEgress = kActionPass, anpIngress = kActionPass;
  std::string_view banpEgress = kActionAllow, banpIngress = kActionAllow;
  // Mutable so the const tier methods can record; entries read like "anp-egress web 80 TCP" and
  // are compared in order by CombinesTheTiers.
  mutable std::vector<std::string> calls;

  // A null pod, as for an address no pod holds, prints as none.
  static std::string name(const Pod* pod) { return pod ? pod->metadata.name : "none"; }

  std::shared_ptr<const Pod> getPodAssignedToIP(std::string_view ip) const {
    return c.getPodAssignedToIP(ip);
  }
  FakeList getAdminNetworkPoliciesForPod(const Context&, const Pod* pod) const {
    calls.push_back("anp-list " + name(pod));
    return {2};
  }
  std::string_view evaluateAdminEgress(const FakeList&, const Pod* dst, const IPAddr&, int port,
                                       std::string_view proto) const {
    // The destination, port and protocol are recorded so a case can check that the pipeline hands
    // over web, port 80 and TCP.
    calls.push_back("anp-egress " + name(dst) + " " + std::to_string(port) + " " +
                    std::string(proto));
    return anpEgress;
  }
  std::string_view evaluateAdminIngress(const FakeList&, const Pod* src, const Pod* dst, int port,
                                        std::string_view) const {
    calls.push_back("anp-ingress " + name(src) + " " + name(dst) + " " + std::to_string(port));
    return anpIngress;
  }
  FakeList getBaselineAdminNetworkPoliciesForPod(const Context&, const Pod* pod) const {
    calls.push_back("banp-list " + name(pod));
    return {3};
  }
  std::string_view evaluateBaselineAdminEgress(const FakeList&, const Pod* dst, const IPAddr&, int,
                                               std::string_view) const {
    calls.push_back("banp-egress " + name(dst));
    return banpEgress;
  }
  std::string_view evaluateBaselineAdminIngress(const FakeList&, const Pod* src, const Pod* dst,
                                                int, std::string_view) const {
    calls.push_back("banp-ingress " + name(src) + " " + name(dst));
    return banpIngress;
  }
  NetworkPolicyList getNetworkPoliciesForPod(const Pod* pod) const {
    // Recorded even when the list comes back empty, so an np-list entry can appear with no np-
    // verdict after it.
    calls.push_back("np-list " + name(pod));
    return c.getNetworkPoliciesForPod(pod);
  }
  bool evaluator(const Context& ctx, std::span<const std::shared_ptr<const NetworkPolicy>> policies,
                 std::string_view type, const Pod* pod, int podPort, const Pod* peer,
                 const IPAddr& peerIP, int peerPort, std::string_view proto) const {
    // The real evaluator decides; the fake only records the direction and the verdict.
    bool allowed = c.evaluator(ctx, policies, type, pod, podPort, peer, peerIP, peerPort, proto);
    calls.push_back("np-" + std::string(type) + " " + (allowed ? "allowed" : "refused"));
    return allowed;
  }
};

// The engine and the fake above are tiers (the packet path's own are checked where
// evaluate.cc runs the pipeline); a type that lacks one operation, or whose operation takes or
// answers the wrong types, is not.
struct ConfigWithoutSwitches : FakeTiers {
  // Hides the inherited PolicyConfig behind an int, so the two admin switches cannot be reached.
  int config = 0;
};
struct AdminWalkAnswersBool : FakeTiers {
  // Same parameters as the fake's, but answers bool rather than an action string.
  bool evaluateAdminEgress(const FakeList&, const Pod*, const IPAddr&, int, std::string_view) const;
};
struct BaselineWalkTakesNoPort : FakeTiers {
  // Drops the port and protocol parameters.
  std::string_view evaluateBaselineAdminIngress(const FakeList&, const Pod*, const Pod*) const;
};
struct EvaluatorWithoutProtocol : FakeTiers {
  // One parameter short: the trailing protocol is missing.
  bool evaluator(const Context&, std::span<const std::shared_ptr<const NetworkPolicy>>,
                 std::string_view, const Pod*, int, const Pod*, const IPAddr&, int) const;
};
struct PodLookupByName : FakeTiers {
  // Answers a string instead of a pod pointer.
  std::string getPodAssignedToIP(std::string_view) const;
};
struct ListWithoutSize : FakeTiers {
  // Takes an extra int and answers a vector of ints instead of a NetworkPolicyList.
  std::vector<int> getNetworkPoliciesForPod(const Pod*, int) const;
};
// Each derived fake hides exactly one base member, so each negative assertion hinges on that one
// member; plain int fails for lacking every operation.
static_assert(Tiers<PolicyEngine>);
static_assert(Tiers<FakeTiers>);
static_assert(!Tiers<int>);
static_assert(!Tiers<ConfigWithoutSwitches>);
static_assert(!Tiers<AdminWalkAnswersBool>);
static_assert(!Tiers<BaselineWalkTakesNoPort>);
static_assert(!Tiers<EvaluatorWithoutProtocol>);
static_assert(!Tiers<PodLookupByName>);
static_assert(!Tiers<ListWithoutSize>);

TEST(EvaluatePacket, CombinesTheTiers) {
  // calls lists the entries FakeTiers must record, in order; the action defaults match the fake's
  // own, so a case names only the actions it changes.
  struct Case {
    const char* name;
    bool anp, banp;
    std::string_view anpEgress = kActionPass, anpIngress = kActionPass;
    std::string_view banpEgress = kActionAllow, banpIngress = kActionAllow;
    std::vector<std::shared_ptr<const NetworkPolicy>> policies;
    bool want;
    std::vector<std::string> calls;
  };
  // Together the cases fix the walk. Egress asks the admin tier first; on Pass it asks the
  // source's NetworkPolicies, then the baseline only when no policy selects the source. Deny from
  // either admin tier or the baseline on egress ends the walk, and admin Allow skips to ingress.
  // Ingress repeats this for the destination, where admin Allow accepts at once. Unrecognised
  // admin actions behave as Pass and unrecognised baseline actions as Allow.
  const Case cases[] = {
      {.name = "admin tiers off: NetworkPolicy only, egress then ingress",
       .anp = false,
       .banp = false,
       .policies = {webIngressDenyAll()},
       .want = false,
       .calls = {"np-list client", "np-Egress allowed", "np-list web", "np-Ingress refused"}},
      {.name = "no policies anywhere: accepted, every tier asked",
       .anp = true,
       .banp = true,
       .want = true,
       .calls = {"anp-list client", "anp-egress web 80 TCP", "np-list client", "np-Egress allowed",
                 "banp-list client", "banp-egress web", "anp-list web", "anp-ingress client web 80",
                 "np-list web", "banp-list web", "banp-ingress client web"}},
      {.name = "admin egress Allow skips the other egress tiers, ingress still decides",
       .anp = true,
       .banp = true,
       .anpEgress = kActionAllow,
       .policies = {clientEgressDenyAll(), webIngressDenyAll()},
       .want = false,
       .calls = {"anp-list client", "anp-egress web 80 TCP", "anp-list web",
                 "anp-ingress client web 80", "np-list web", "np-Ingress refused"}},
      {.name = "admin egress Allow over an egress deny-all",
       .anp = true,
       .banp = false,
       .anpEgress = kActionAllow,
       .policies = {clientEgressDenyAll()},
       .want = true,
       .calls = {"anp-list client", "anp-egress web 80 TCP", "anp-list web",
                 "anp-ingress client web 80", "np-list web"}},
      {.name = "admin ingress Allow accepts over an ingress deny-all",
       .anp = true,
       .banp = true,
       .anpIngress = kActionAllow,
       .policies = {webIngressDenyAll()},
       .want = true,
       .calls = {"anp-list client", "anp-egress web 80 TCP", "np-list client", "np-Egress allowed",
                 "banp-list client", "banp-egress web", "anp-list web",
                 "anp-ingress client web 80"}},
      {.name = "admin egress Deny drops at once",
       .anp = true,
       .banp = true,
       .anpEgress = kActionDeny,
       .want = false,
       .calls = {"anp-list client", "anp-egress web 80 TCP"}},
      {.name = "admin ingress Deny drops whatever the rest says",
       .anp = true,
       .banp = true,
       .anpEgress = kActionAllow,
       .anpIngress = kActionDeny,
       .want = false,
       .calls = {"anp-list client", "anp-egress web 80 TCP", "anp-list web",
                 "anp-ingress client web 80"}},
      {.name = "ingress Pass with a NetworkPolicy: the baseline Deny has no say",
       .anp = true,
       .banp = true,
       .banpIngress = kActionDeny,
       .policies = {PolicyBuilder("a", "web-open").types({"Ingress"}).ingress({}, {}).build()},
       .want = true,
       .calls = {"anp-list client", "anp-egress web 80 TCP", "np-list client", "np-Egress allowed",
                 "banp-list client", "banp-egress web", "anp-list web", "anp-ingress client web 80",
                 "np-list web", "np-Ingress allowed"}},
      {.name = "baseline egress Allow does not accept by itself",
       .anp = false,
       .banp = true,
       .policies = {webIngressDenyAll()},
       .want = false,
       .calls = {"np-list client", "np-Egress allowed", "banp-list client", "banp-egress web",
                 "np-list web", "np-Ingress refused"}},
      {.name = "an Ingress-only policy of the source skips the egress baseline",
       .anp = false,
       .banp = true,
       .banpEgress = kActionDeny,
       .policies = {clientIngressOnly()},
       .want = true,
       .calls = {"np-list client", "np-Egress allowed", "np-list web", "banp-list web",
                 "banp-ingress client web"}},
      {.name = "baseline egress Deny without NetworkPolicies",
       .anp = false,
       .banp = true,
       .banpEgress = kActionDeny,
       .want = false,
       .calls = {"np-list client", "np-Egress allowed", "banp-list client", "banp-egress web"}},
      {.name = "baseline ingress Deny without NetworkPolicies",
       .anp = false,
       .banp = true,
       .banpIngress = kActionDeny,
       .want = false,
       .calls = {"np-list client", "np-Egress allowed", "banp-list client", "banp-egress web",
                 "np-list web", "banp-list web", "banp-ingress client web"}},
      {.name = "unknown actions act as Pass and Allow",
       .anp = true,
       .banp = true,
       .anpEgress = "Bogus",
       .anpIngress = "allow",
       .banpEgress = "deny",
       .banpIngress = "",
       .want = true,
       .calls = {"anp-list client", "anp-egress web 80 TCP", "np-list client", "np-Egress allowed",
                 "banp-list client", "banp-egress web", "anp-list web", "anp-ingress client web 80",
                 "np-list web", "banp-list web", "banp-ingress client web"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // A fresh fixture per case, so one case's policies never reach the next.
    EngineFixture fx;
    populate(fx);
    for (const auto& p : c.policies) fx.add(p);
    // Starts from the engine's config so only the two switches differ between cases.
    FakeTiers tiers{fx.engine(), fx.engine().config};
    tiers.config.AdminNetworkPolicy = c.anp;
    tiers.config.BaselineAdminNetworkPolicy = c.banp;
    tiers.anpEgress = c.anpEgress;
    tiers.anpIngress = c.anpIngress;
    tiers.banpEgress = c.banpEgress;
    tiers.banpIngress = c.banpIngress;
    // The call order is checked as well as the verdict, so an extra or skipped tier call fails
    // even when the verdict is right.
    EXPECT_EQ(evaluatePacketWith(tiers, fx.ctx(), clientToWeb()), c.want);
    EXPECT_THAT(tiers.calls, ElementsAreArray(c.calls));
  }
}

TEST(EvaluatePacket, AllSwitchesOnWithoutAdminPolicies) {
  // The real engine with both switches on but no admin policies: the verdicts must then match what
  // the NetworkPolicy tier alone gives.
  PolicyConfig cfg = EngineFixture::defaultConfig();
  cfg.AdminNetworkPolicy = true;
  cfg.BaselineAdminNetworkPolicy = true;
  EngineFixture fx(cfg);
  populate(fx);
  // Neither address is a pod's.
  EXPECT_TRUE(
      fx.engine().evaluatePacket(fx.ctx(), makePacket("192.168.0.1", "192.168.0.2", "UDP", 1, 53)));
  EXPECT_TRUE(fx.engine().evaluatePacket(fx.ctx(), clientToWeb()));
  // The deny-all is added to the same fixture and flips the verdict, showing that NetworkPolicy
  // still decides with the admin tiers on.
  fx.add(webIngressDenyAll());
  EXPECT_FALSE(fx.engine().evaluatePacket(fx.ctx(), clientToWeb()));
}

// With the admin tiers off the verdict is egress(source) AND ingress(destination), each open
// when no policy selects the pod.
TEST(EvaluatePacket, EgressAndIngress) {
  struct Case {
    const char* name;
    std::vector<std::shared_ptr<const NetworkPolicy>> policies;
    packet p;
    bool want;
  };
  // In "both admit" the egress rule opens TCP 80 to any peer, and the ingress rule's named port
  // http resolves to web's port 80 while namespace b matches team=y. In the IPv6 cases the policy
  // sets no pod selector yet governs the v6-server destination and admits only sources labelled
  // app=v6.
  const Case cases[] = {
      {"open", {}, clientToWeb(), true},
      {"egress refused", {clientEgressDenyAll()}, clientToWeb(), false},
      {"ingress refused", {webIngressDenyAll()}, clientToWeb(), false},
      {"both admit",
       {PolicyBuilder("b", "out").types({"Egress"}).egress({portOf("TCP", 80)}, {}).build(),
        PolicyBuilder("a", "in")
            .types({"Ingress"})
            .ingress({namedPortOf("TCP", "http")}, {namespacePeer(selectorOf({{"team", "y"}}))})
            .build()},
       clientToWeb(),
       true},
      {"reply direction is judged on its own",
       {webIngressDenyAll()},
       makePacket("10.0.1.1", "10.0.2.2", "TCP", 80, 40000),
       true},
      {"IPv6 pods are found by their canonical text",
       {PolicyBuilder("a", "in")
            .types({"Ingress"})
            .ingress({}, {podPeer(selectorOf({{"app", "v6"}}))})
            .build()},
       makePacket("fd00::2", "fd00::1", "TCP", 1, 80),
       true},
      // The client reports its address written out in full: not found, so not selected.
      {"an IPv6 address reported in another form belongs to no pod",
       {PolicyBuilder("a", "in")
            .types({"Ingress"})
            .ingress({}, {podPeer(selectorOf({{"app", "v6"}}))})
            .build()},
       makePacket("fd00::3", "fd00::1", "TCP", 1, 80),
       false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EngineFixture fx;
    populate(fx);
    // v6-long's address is stored written out in full, so a look-up by the canonical fd00::3 does
    // not find it.
    fx.add({
        PodBuilder("a", "v6-server").labels({{"app", "server"}}).ip("fd00::1").build(),
        PodBuilder("a", "v6-client").labels({{"app", "v6"}}).ip("fd00::2").build(),
        PodBuilder("a", "v6-long").labels({{"app", "v6"}}).ip("fd00:0:0:0:0:0:0:3").build(),
    });
    for (const auto& p : c.policies) fx.add(p);
    EXPECT_EQ(fx.engine().evaluatePacket(fx.ctx(), c.p), c.want);
  }
}

TEST(EvaluatePacket, LogLines) {
  // Shared by the blocks below; the Ingress-only policy the first block adds stays in it, and
  // since it governs only ingress into namespace b, clientToWeb stays accepted later on.
  EngineFixture quiet;
  populate(quiet);
  // Every line of the pipeline, from the fake tiers, in text form.
  {
    // Verbosity 2 is the lowest that writes pipeline lines, as the last block shows.
    LogCapture logs(2);
    Context ctx{{}, logs.logger()};
    FakeTiers tiers{quiet.engine(), quiet.engine().config};
    tiers.config.AdminNetworkPolicy = true;
    tiers.config.BaselineAdminNetworkPolicy = true;
    // Added after the fake was built; the fake reads the engine through its reference, so the
    // client's list now holds one policy.
    quiet.add(clientIngressOnly());
    tiers.banpIngress = kActionDeny;
    // Refused: web has no NetworkPolicy, so the baseline's ingress Deny decides.
    EXPECT_FALSE(evaluatePacketWith(tiers, ctx, clientToWeb(7)));
    const std::vector<std::string> records = logs.records();
    // Five lines: the packet header, egress admin, egress NetworkPolicy, ingress admin and ingress
    // baseline; the skipped tiers write nothing.
    ASSERT_EQ(records.size(), 5u) << logs.text();
    EXPECT_THAT(records[0], HasSubstr("\"Evaluating packet\" packet=<"));
    EXPECT_THAT(records[0], HasSubstr("[7] 10.0.2.2:40000 10.0.1.1:80 TCP"));
    EXPECT_THAT(logs.find("\"Egress AdminNetworkPolicies\""),
                HasSubstr("id=7 npolicies=2 action=\"Pass\""));
    EXPECT_THAT(logs.find("\"Egress NetworkPolicies\""),
                HasSubstr("id=7 npolicies=1 allowed=true"));
    EXPECT_FALSE(logs.contains("Egress BaselineAdminNetworkPolicies"));  // a policy was found
    EXPECT_THAT(logs.find("\"Ingress AdminNetworkPolicies\""),
                HasSubstr("id=7 npolicies=2 action=\"Pass\""));
    EXPECT_FALSE(logs.contains("Ingress NetworkPolicies"));  // none for the destination
    EXPECT_THAT(logs.find("\"Ingress BaselineAdminNetworkPolicies\""),
                HasSubstr("id=7 npolicies=3 action=\"Deny\""));
  }
  // The egress baseline line, and the ingress NetworkPolicy line when a policy is found.
  {
    // A separate fixture, so the web deny-all does not reach quiet's later blocks.
    EngineFixture fx;
    populate(fx);
    fx.add(webIngressDenyAll());
    LogCapture logs(2);
    Context ctx{{}, logs.logger()};
    FakeTiers tiers{fx.engine(), fx.engine().config};
    // Only the baseline is on: the client has no policy, so egress reaches the baseline, which
    // answers Allow; web's deny-all then refuses ingress.
    tiers.config.BaselineAdminNetworkPolicy = true;
    EXPECT_FALSE(evaluatePacketWith(tiers, ctx, clientToWeb(8)));
    EXPECT_THAT(logs.find("\"Egress NetworkPolicies\""),
                HasSubstr("id=8 npolicies=0 allowed=true"));
    EXPECT_THAT(logs.find("\"Egress BaselineAdminNetworkPolicies\""),
                HasSubstr("id=8 npolicies=3 action=\"Allow\""));
    EXPECT_THAT(logs.find("\"Ingress NetworkPolicies\""),
                HasSubstr("id=8 npolicies=1 allowed=false"));
  }
  // JSON renders the packet through its structured form.
  {
    // Only the format changes, and the real engine is used, so the packet is written as a
    // structured object whose ID is 9.
    LogCapture logs(2, LogFormat::kJson);
    Context ctx{{}, logs.logger()};
    (void)quiet.engine().evaluatePacket(ctx, clientToWeb(9));
    EXPECT_THAT(logs.find("Evaluating packet"), HasSubstr("\"packet\":{\"ID\":9"));
  }
  // Below verbosity 2 nothing is written and the verdict is the same.
  for (int verbosity : {0, 1}) {
    LogCapture logs(verbosity);
    Context ctx{{}, logs.logger()};
    // The verdict is checked alongside the empty log, since skipping the log lines must not change
    // the result.
    EXPECT_TRUE(quiet.engine().evaluatePacket(ctx, clientToWeb()));
    EXPECT_EQ(logs.records().size(), 0u) << logs.text();
  }
}

TEST(EvaluatePacket, AllocatesNothingBelowVerbosity2) {
  EngineFixture fx;
  populate(fx);
  // The policies use port ranges, named ports, ipBlocks with an exception, pod and namespace peers
  // and an In expression, so the counted path walks each kind of match.
  fx.add({
      PolicyBuilder("b", "out")
          .types({"Egress"})
          .egress({portOf("UDP", 53)}, {ipBlockPeer("10.96.0.0/12")})
          .egress({portOf("TCP", 8000, 9000)}, {})
          .egress({namedPortOf("TCP", "http")},
                  {ipBlockPeer("192.168.0.0/16", {"192.168.1.0/24"}),
                   podInNamespacePeer(selectorOf({{"team", "x"}}), selectorOf({{"app", "web"}}))})
          .build(),
      PolicyBuilder("a", "in")
          .podSelector(selectorOf({{"app", "web"}}))
          .types({"Ingress", "Egress"})
          .ingress({portOf("TCP", 443)}, {})
          .ingress({namedPortOf("TCP", "http")},
                   {podPeer(selectorOf({{"app", "none"}})), ipBlockPeer("10.0.3.0/24"),
                    namespacePeer(selectorOf({}, {LabelSelectorRequirement{"team", "In", {"y"}}}))})
          .build(),
      PolicyBuilder("a", "other")
          .podSelector(selectorOf({{"app", "db"}}))
          .types({"Ingress"})
          .build(),
  });
  // p passes out's named-port rule to app=web pods in team=x namespaces, and in's named-port rule
  // from namespaces whose team is In [y].
  const packet p = clientToWeb();
  // From an address no pod holds; in's TCP 443 rule names no peers, so the packet is accepted.
  const packet unknown = makePacket("192.168.9.9", "10.0.1.1", "TCP", 1, 443);
  LogCapture logs(0);
  const Context ctx{{}, logs.logger()};
  const PolicyEngine& c = fx.engine();
  // Counted as the agent counts: the series of the policies resolved when they appeared.
  DecisionCounters counters;
  for (const char* name : {"in", "other"}) {
    counters.policyAdded(DecisionTier::kNetworkPolicy, "a", name);
  }
  counters.policyAdded(DecisionTier::kNetworkPolicy, "b", "out");
  // Both packets are warmed up, so buffers grown by either path have already grown before counting
  // starts.
  ASSERT_TRUE(c.evaluatePacket(ctx, p));  // warm-up: the thread's list buffers grow here
  ASSERT_TRUE(c.evaluatePacket(ctx, unknown));

  // The difference covers the twenty evaluations and ten count() calls of the loop.
  const long before = testing::threadAllocations();
  bool results[2];
  for (int i = 0; i < 10; ++i) {
    results[0] = c.evaluatePacket(ctx, p);
    // With the decision and its counting, as the packet callback does.
    Decision d;
    // This overload also fills d, which count() then files under the series registered above.
    results[1] = c.evaluatePacket(ctx, unknown, d);
    counters.count(d, results[1]);
  }
  const long allocations = testing::threadAllocations() - before;
  EXPECT_TRUE(results[0] && results[1]);
  EXPECT_EQ(allocations, 0);
}

// The admin tiers on the packet path: every tier is consulted, with node and namespace look-ups,
// named ports and networks, and nothing is allocated once the list buffers have grown.
TEST(EvaluatePacket, AdminTiersAllocateNothingBelowVerbosity2) {
  using testing::AdminPolicyBuilder;
  PolicyConfig cfg = EngineFixture::defaultConfig();
  cfg.AdminNetworkPolicy = true;
  cfg.BaselineAdminNetworkPolicy = true;
  EngineFixture fx(cfg);
  populate(fx);
  // An empty selector, used as match-all: both admin policies select web through it, as the
  // assertion below checks.
  const LabelSelector all = selectorOf({});
  fx.add({
      testing::makeNode(std::string(testing::kLocalNode), {{"zone", "one"}}),
      AdminPolicyBuilder("out", 2)
          .subjectNamespaces(all)
          .egress("Deny", {testing::namedPort("metrics"), testing::portRange("UDP", 1, 100)},
                  {testing::toNamespaces(all)})
          .egress("Pass", {testing::portNumber("TCP", 80)},
                  {testing::toNodes(selectorOf({{"zone", "two"}})),
                   testing::toNetworks({"bogus", "10.0.0.0/8"})})
          .build(),
      AdminPolicyBuilder("in", 1)
          .subjectPods(all, selectorOf({{"app", "web"}}))
          .ingress("Deny", {}, {testing::fromPods(selectorOf({{"team", "x"}}), all)})
          .ingress("Pass", {testing::namedPort("http")}, {testing::fromNamespaces(all)})
          .build(),
      AdminPolicyBuilder("base")
          .subjectNamespaces(all)
          .egress("Deny", {}, {testing::toNetworks({"192.168.0.0/16"})})
          .ingress("Deny", {}, {testing::fromNamespaces(selectorOf({{"team", "z"}}))})
          .buildBaseline(),
  });
  const packet p = clientToWeb();
  LogCapture logs(0);
  const Context ctx{{}, logs.logger()};
  const PolicyEngine& c = fx.engine();
  DecisionCounters counters;
  // Admin policies are registered with an empty namespace, matching the namespace-less builders
  // above.
  for (const char* name : {"out", "in"}) {
    counters.policyAdded(DecisionTier::kAdminNetworkPolicy, "", name);
  }
  counters.policyAdded(DecisionTier::kBaselineAdminNetworkPolicy, "", "base");
  // Confirms the ingress walk really visits both admin policies, so the zero count below covers a
  // non-trivial walk.
  ASSERT_EQ(c.getAdminNetworkPoliciesForPod(ctx, c.getPodAssignedToIP("10.0.1.1").get()).size(),
            2u);
  // Grows the list buffers on this packet's path, so later rounds can reuse them.
  ASSERT_TRUE(c.evaluatePacket(ctx, p));  // warm-up

  const long before = testing::threadAllocations();
  bool result = false;
  for (int i = 0; i < 10; ++i) {
    Decision d;
    result = c.evaluatePacket(ctx, p, d);
    // Counting runs inside the measured loop, so the registered series must already exist for the
    // count to stay at zero.
    counters.count(d, result);
  }
  const long allocations = testing::threadAllocations() - before;
  EXPECT_TRUE(result);
  EXPECT_EQ(allocations, 0);
}

}  // namespace
}  // namespace quellbar
