/*
 * Exercises NetworkPolicy selection and evaluation through a PolicyEngine fixture loaded with a
 * small fixed cluster. The cases cover rule semantics in both directions, named ports, how
 * policyTypes and several policies combine, policy order, which policies select a pod, which local
 * pods a policy selects, and the log lines evaluation writes. Most cases build a packet between
 * addresses of kAddr and check the verdict of evaluatePacket; a few call evaluator,
 * getNetworkPoliciesForPod or getLocalPodsForNetworkPolicy directly. Cases build their own
 * fixture, so no policy of one case is present in the next.
 */
#include "policy/networkpolicy.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <map>
#include <string>
#include <vector>

#include "log/testing.h"
#include "policy/engine.h"
#include "policy/testing.h"

namespace quellbar {
namespace {

using testing::EngineFixture;
using ::testing::HasSubstr;
using testing::ipBlockPeer;
using testing::kLocalNode;
using testing::kRemoteNode;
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
using testing::protocolOnly;
using testing::selectorOf;

// The cluster of these tests. Namespace c has pods but no Namespace object.
//   a {team=x}:  a/web app=web 10.0.1.1 (port web 8080/TCP), a/db app=db 10.0.1.2 (web 8080/UDP)
//   b {team=y}:  b/db app=db 10.0.2.1 (web 8080/TCP, remote), b/client app=client 10.0.2.2
//   c:           c/web app=web 10.0.3.1
const std::map<std::string, std::string> kAddr = {
    {"a/web", "10.0.1.1"},    {"a/db", "10.0.1.2"},  {"b/db", "10.0.2.1"},
    {"b/client", "10.0.2.2"}, {"c/web", "10.0.3.1"},
};

// Loads the cluster described above: two Namespace objects and five pods, with no Namespace object
// for c and with b/db placed on the remote node.
void populate(EngineFixture& fx) {
  fx.add({
      makeNamespace("a", {{"team", "x"}}),
      makeNamespace("b", {{"team", "y"}}),
      PodBuilder("a", "web").labels({{"app", "web"}}).ip("10.0.1.1").port("web", 8080).build(),
      PodBuilder("a", "db").labels({{"app", "db"}}).ip("10.0.1.2").port("web", 8080, "UDP").build(),
      PodBuilder("b", "db")
          .labels({{"app", "db"}})
          .ip("10.0.2.1")
          .port("web", 8080)
          .node(std::string(kRemoteNode))
          .build(),
      PodBuilder("b", "client").labels({{"app", "client"}}).ip("10.0.2.2").build(),
      PodBuilder("c", "web").labels({{"app", "web"}}).ip("10.0.3.1").build(),
  });
}

// Maps a "ns/name" key to its pod address; anything else, such as a bare address, is returned
// unchanged as the packet address.
std::string addr(const std::string& peer) {
  auto it = kAddr.find(peer);
  return it != kAddr.end() ? it->second : peer;
}

// An In requirement with an empty values list; the cases below rely on this selector not
// converting.
LabelSelector invalidSelector() {
  return selectorOf({}, {LabelSelectorRequirement{"app", "In", {}}});
}

// One packet between the subject a/web and a peer, in the direction asked.
struct Probe {
  std::string peer;  // "ns/name" of a pod above, or an address
  std::string proto;
  int port;  // destination port
  // Expected verdict.
  bool want;
};

bool allowed(EngineFixture& fx, std::string_view direction, const Probe& p) {
  const bool ingress = direction == kPolicyTypeIngress;
  const std::string subject = kAddr.at("a/web");
  packet pkt = ingress ? makePacket(addr(p.peer), subject, p.proto, 40000, p.port)
                       : makePacket(subject, addr(p.peer), p.proto, 40000, p.port);
  return fx.engine().evaluatePacket(fx.ctx(), pkt);
}

// Label for a failed expectation, for example "Ingress b/client TCP:80".
std::string describe(std::string_view direction, const Probe& p) {
  return std::string(direction) + " " + p.peer + " " + p.proto + ":" + std::to_string(p.port);
}

// Each case is one rule of a policy that selects a/web; it is checked as an ingress rule (the
// peer sends to a/web) and as an egress rule (a/web sends to the peer). Nothing else selects
// a pod, so the other direction is open and the verdict is the rule's.
TEST(NetworkPolicyEvaluation, RuleSemanticsInBothDirections) {
  struct Case {
    const char* name;
    std::vector<NetworkPolicyPort> ports;
    std::vector<NetworkPolicyPeer> peers;
    std::vector<Probe> probes;
  };
  const Case cases[] = {
      {"ports without peers admit every peer on those ports",
       {portOf("TCP", 80)},
       {},
       {{"b/client", "TCP", 80, true},
        {"192.168.7.7", "TCP", 80, true},
        {"b/client", "TCP", 81, false},
        {"b/client", "UDP", 80, false}}},
      {"peers without ports admit every port and protocol",
       {},
       {podPeer(selectorOf({{"app", "db"}}))},
       {{"a/db", "TCP", 1, true},
        {"a/db", "UDP", 53, true},
        {"a/db", "SCTP", 9, true},
        {"a/db", "", 0, true},
        {"b/client", "TCP", 1, false}}},
      {"a pod-only peer means pods of the policy's namespace",
       {},
       {podPeer(selectorOf({{"app", "db"}}))},
       {{"a/db", "TCP", 80, true}, {"b/db", "TCP", 80, false}}},
      {"a namespace-only peer means every pod of the selected namespaces",
       {},
       {namespacePeer(selectorOf({{"team", "y"}}))},
       {{"b/db", "TCP", 80, true},
        {"b/client", "TCP", 80, true},
        {"a/db", "TCP", 80, false},
        {"c/web", "TCP", 80, false},
        {"10.9.9.9", "TCP", 80, false}}},
      {"namespaceSelector {} selects every namespace, even one not in the cache",
       {},
       {namespacePeer(selectorOf({}))},
       {{"c/web", "TCP", 80, true}, {"b/client", "TCP", 80, true}, {"10.9.9.9", "TCP", 80, false}}},
      {"a non-empty namespace selector never selects a namespace not in the cache",
       {},
       {namespacePeer(selectorOf({}, {LabelSelectorRequirement{"team", "DoesNotExist", {}}}))},
       {{"c/web", "TCP", 80, false}}},
      {"both selectors: matching pods in the selected namespaces",
       {},
       {podInNamespacePeer(selectorOf({{"team", "y"}}), selectorOf({{"app", "db"}}))},
       {{"b/db", "TCP", 80, true}, {"b/client", "TCP", 80, false}, {"a/db", "TCP", 80, false}}},
      {"ipBlock with an exception",
       {},
       {ipBlockPeer("10.0.0.0/8", {"10.0.2.0/24"})},
       {{"a/db", "TCP", 80, true},
        {"10.9.9.9", "UDP", 53, true},
        {"b/client", "TCP", 80, false},
        {"10.0.2.200", "TCP", 80, false},
        {"192.168.0.1", "TCP", 80, false},
        {"fd00::5", "TCP", 80, false}}},
      {"ipBlock admits a pod's address that no selector of the rule selects",
       {},
       {podPeer(selectorOf({{"app", "nothing"}})), ipBlockPeer("10.0.2.0/24")},
       {{"b/client", "TCP", 80, true}}},
      {"an IPv6 block holds IPv6 addresses only",
       {},
       {ipBlockPeer("::/0")},
       {{"fd00::5", "TCP", 80, true}, {"10.9.9.9", "TCP", 80, false}}},
      {"an unparsable cidr matches nothing, the other peers still apply",
       {},
       {ipBlockPeer("010.0.0.0/8"), podPeer(selectorOf({{"app", "db"}}))},
       {{"10.9.9.9", "TCP", 80, false}, {"a/db", "TCP", 80, true}}},
      {"a bare address is no cidr",
       {},
       {ipBlockPeer("10.9.9.9")},
       {{"10.9.9.9", "TCP", 80, false}}},
      {"an unparsable exception makes the block match nothing",
       {},
       {ipBlockPeer("10.0.0.0/8", {"bogus"})},
       {{"10.9.9.9", "TCP", 80, false}}},
      {"a port range includes both ends",
       {portOf("TCP", 8000, 8080)},
       {},
       {{"b/client", "TCP", 8000, true},
        {"b/client", "TCP", 8042, true},
        {"b/client", "TCP", 8080, true},
        {"b/client", "TCP", 7999, false},
        {"b/client", "TCP", 8081, false}}},
      {"a protocol without a port admits all its ports",
       {protocolOnly("UDP")},
       {},
       {{"b/client", "UDP", 1, true},
        {"b/client", "UDP", 65535, true},
        {"b/client", "TCP", 1, false}}},
      {"TCP entries refuse UDP, SCTP and other transports",
       {portOf("TCP", 80)},
       {},
       {{"b/client", "UDP", 80, false},
        {"b/client", "SCTP", 80, false},
        {"b/client", "", 0, false}}},
      {"a port written as digits is that number",
       {namedPortOf("TCP", "8080")},
       {},
       {{"b/client", "TCP", 8080, true}, {"b/client", "TCP", 80, false}}},
      {"a peer selector that does not convert matches nothing",
       {},
       {podPeer(invalidSelector()), namespacePeer(invalidSelector())},
       {{"a/db", "TCP", 80, false}, {"b/db", "TCP", 80, false}}},
      {"a selector peer never matches an address without a pod",
       {},
       {namespacePeer(selectorOf({}))},
       {{"10.0.1.99", "TCP", 80, false}}},
  };
  // Each case runs twice, once per direction, each time in a fresh fixture holding only that
  // case's policy.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    for (std::string_view direction : {kPolicyTypeIngress, kPolicyTypeEgress}) {
      // Captured at verbosity 0, so the v(2) evaluation lines are not written.
      LogCapture logs(0);
      EngineFixture fx(EngineFixture::defaultConfig(), logs.logger());
      populate(fx);
      PolicyBuilder policy("a", "np");
      // The policy selects a/web and names only the direction under test, so the other direction
      // stays open.
      policy.podSelector(selectorOf({{"app", "web"}})).types({std::string(direction)});
      if (direction == kPolicyTypeIngress) {
        policy.ingress(c.ports, c.peers);
      } else {
        policy.egress(c.ports, c.peers);
      }
      fx.add(policy.build());
      for (const Probe& p : c.probes) {
        EXPECT_EQ(allowed(fx, direction, p), p.want) << describe(direction, p);
      }
    }
  }
}

// Named port web over TCP: for ingress it must be declared by the subject pod, for egress by the
// destination peer. a/db declares it over UDP, so TCP 8080 to a/db is refused.
TEST(NetworkPolicyEvaluation, NamedPortsResolveOnTheDestinationPod) {
  // The rule admits the container port named web over TCP.
  struct Case {
    const char* name;
    std::string_view direction;
    std::string subject;  // whose policy it is
    std::string src, dst;
    std::string proto;
    int port;
    bool want;
  };
  const Case cases[] = {
      {"ingress, declared TCP 8080", kPolicyTypeIngress, "web", "b/client", "a/web", "TCP", 8080,
       true},
      {"ingress, other port", kPolicyTypeIngress, "web", "b/client", "a/web", "TCP", 80, false},
      {"ingress, UDP to the TCP port", kPolicyTypeIngress, "web", "b/client", "a/web", "UDP", 8080,
       false},
      {"ingress, port declared UDP", kPolicyTypeIngress, "db", "b/client", "a/db", "TCP", 8080,
       false},
      // For egress the name is looked up on the destination, which is the peer.
      {"egress to a pod declaring it", kPolicyTypeEgress, "db", "a/db", "b/db", "TCP", 8080, true},
      {"egress to a pod without it", kPolicyTypeEgress, "db", "a/db", "b/client", "TCP", 8080,
       false},
      {"egress to an address without a pod", kPolicyTypeEgress, "db", "a/db", "10.9.9.9", "TCP",
       8080, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EngineFixture fx;
    populate(fx);
    PolicyBuilder policy("a", "np");
    // The policy lives in namespace a, so app=web or app=db selects only the a pod of that app;
    // c/web is not selected.
    policy.podSelector(selectorOf({{"app", c.subject}})).types({std::string(c.direction)});
    if (c.direction == kPolicyTypeIngress) {
      // No peers, so only the named port decides.
      policy.ingress({namedPortOf("TCP", "web")}, {});
    } else {
      policy.egress({namedPortOf("TCP", "web")}, {});
    }
    fx.add(policy.build());
    EXPECT_EQ(fx.engine().evaluatePacket(
                  fx.ctx(), makePacket(addr(c.src), addr(c.dst), c.proto, 40000, c.port)),
              c.want);
  }
}

// Which policies restrict which direction, and how several policies combine. The packets run
// between a/web (10.0.1.1) and b/client (10.0.2.2); policies select a/web.
TEST(NetworkPolicyEvaluation, PolicyTypesAndUnion) {
  // Each of these policies selects a/web in namespace a; each case adds its own set.
  auto web = [](std::string name) {
    return PolicyBuilder("a", std::move(name)).podSelector(selectorOf({{"app", "web"}}));
  };
  struct Case {
    const char* name;
    std::vector<std::shared_ptr<const NetworkPolicy>> policies;
    std::vector<Probe> out;  // a/web -> peer
    std::vector<Probe> in;   // peer -> a/web
  };
  // In the deny-all plus dns case, deny isolates egress and refuses, and dns then admits UDP 53
  // but not TCP 53, as policies combine as a union.
  const Case cases[] = {
      {"no policy: open both ways",
       {},
       {{"b/client", "TCP", 1, true}},
       {{"b/client", "UDP", 2, true}}},
      {"Ingress only: egress stays open although the policy holds egress rules",
       {web("np")
            .types({"Ingress"})
            .egress({portOf("TCP", 1)}, {})
            .ingress({portOf("TCP", 80)}, {})
            .build()},
       {{"b/client", "TCP", 443, true}},
       {{"b/client", "TCP", 80, true}, {"b/client", "TCP", 443, false}}},
      {"Egress without egress rules refuses all egress",
       {web("np").types({"Egress"}).build()},
       {{"b/client", "TCP", 443, false}, {"b/client", "", 0, false}},
       {{"b/client", "TCP", 443, true}}},
      {"another policy admits what a deny-all refuses",
       {web("deny").types({"Egress"}).build(),
        web("dns").types({"Egress"}).egress({portOf("UDP", 53)}, {}).build()},
       {{"b/client", "UDP", 53, true}, {"b/client", "TCP", 53, false}},
       {}},
      {"ingress deny-all",
       {web("np").types({"Ingress"}).build()},
       {{"b/client", "TCP", 80, true}},
       {{"b/client", "TCP", 80, false}}},
      {"union of two ingress policies",
       {web("http").types({"Ingress"}).ingress({portOf("TCP", 80)}, {}).build(),
        web("https").types({"Ingress"}).ingress({portOf("TCP", 443)}, {}).build()},
       {},
       {{"b/client", "TCP", 80, true},
        {"b/client", "TCP", 443, true},
        {"b/client", "TCP", 22, false}}},
      {"both types named, only ingress rules: egress refused",
       {web("np").types({"Ingress", "Egress"}).ingress({}, {}).build()},
       {{"b/client", "TCP", 80, false}},
       {{"b/client", "TCP", 80, true}}},
      {"only policyTypes count, not the rules present",
       {web("np").types({}).ingress({portOf("TCP", 1)}, {}).egress({portOf("TCP", 1)}, {}).build()},
       {{"b/client", "TCP", 80, true}},
       {{"b/client", "TCP", 80, true}}},
      {"a policy of another namespace never applies",
       {PolicyBuilder("b", "np").types({"Ingress", "Egress"}).build()},
       {{"a/db", "TCP", 80, true}},
       {{"a/db", "TCP", 80, true}}},
      {"a policy whose podSelector does not convert applies to no pod",
       {web("np").podSelector(invalidSelector()).types({"Ingress", "Egress"}).build()},
       {{"b/client", "TCP", 80, true}},
       {{"b/client", "TCP", 80, true}}},
  };
  // Fresh fixture per case: out probes test egress from a/web, in probes test ingress to it.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    LogCapture logs(0);
    EngineFixture fx(EngineFixture::defaultConfig(), logs.logger());
    populate(fx);
    for (const auto& p : c.policies) fx.add(p);
    for (const Probe& p : c.out) {
      EXPECT_EQ(allowed(fx, kPolicyTypeEgress, p), p.want) << describe("out", p);
    }
    for (const Probe& p : c.in) {
      EXPECT_EQ(allowed(fx, kPolicyTypeIngress, p), p.want) << describe("in", p);
    }
  }
}

// Calls evaluator directly on every ordering of three policies; its verdict must be the same
// whichever policy comes first.
TEST(NetworkPolicyEvaluation, PolicyOrderDoesNotMatter) {
  EngineFixture fx;
  populate(fx);
  auto selectsWeb = [](std::string name) {
    return PolicyBuilder("a", std::move(name)).podSelector(selectorOf({{"app", "web"}}));
  };
  std::vector<std::shared_ptr<const NetworkPolicy>> policies = {
      selectsWeb("deny").types({"Ingress", "Egress"}).build(),
      selectsWeb("http").types({"Ingress"}).ingress({portOf("TCP", 80)}, {}).build(),
      selectsWeb("db").types({"Egress"}).egress({}, {podPeer(selectorOf({{"app", "db"}}))}).build(),
  };
  const PolicyEngine& c = fx.engine();
  auto web = c.getPodAssignedToIP("10.0.1.1");
  auto db = c.getPodAssignedToIP("10.0.1.2");
  auto client = c.getPodAssignedToIP("10.0.2.2");
  ASSERT_TRUE(web && db && client);
  const IPAddr dbIP = *parseIP("10.0.1.2");
  const IPAddr clientIP = *parseIP("10.0.2.2");

  // Sorting by pointer value first lets next_permutation visit all 3! = 6 orders before it returns
  // false.
  std::sort(policies.begin(), policies.end());
  do {
    std::span<const std::shared_ptr<const NetworkPolicy>> list(policies);
    // Port 80 is admitted by http even though deny also isolates ingress; port 81 matches no rule
    // of any policy and is refused.
    EXPECT_TRUE(c.evaluator(fx.ctx(), list, "Ingress", web.get(), 80, client.get(), clientIP, 40000,
                            "TCP"));
    EXPECT_FALSE(c.evaluator(fx.ctx(), list, "Ingress", web.get(), 81, client.get(), clientIP,
                             40000, "TCP"));
    // Egress to a/db is admitted by the db policy's pod-only peer app=db in namespace a; a/web to
    // b/client matches no egress rule.
    EXPECT_TRUE(
        c.evaluator(fx.ctx(), list, "Egress", web.get(), 40000, db.get(), dbIP, 5432, "TCP"));
    EXPECT_FALSE(c.evaluator(fx.ctx(), list, "Egress", web.get(), 40000, client.get(), clientIP,
                             5432, "TCP"));
  } while (std::next_permutation(policies.begin(), policies.end()));
}

// ---- selection

TEST(GetNetworkPoliciesForPod, SelectsByNamespaceAndLabels) {
  LogCapture logs(0);
  EngineFixture fx(EngineFixture::defaultConfig(), logs.logger());
  populate(fx);
  // The two "all" policies keep the builder's default podSelector, which these expectations show
  // selecting every pod of its namespace; bad has a selector that does not convert.
  fx.add({
      PolicyBuilder("a", "all").build(),
      PolicyBuilder("a", "web").podSelector(selectorOf({{"app", "web"}})).build(),
      PolicyBuilder("a", "bad").podSelector(invalidSelector()).build(),
      PolicyBuilder("b", "all").build(),
  });
  const PolicyEngine& c = fx.engine();
  auto names = [&](std::string_view ip) {
    std::vector<std::string> out;
    for (const auto& p : c.getNetworkPoliciesForPod(c.getPodAssignedToIP(ip).get())) {
      out.push_back(objectKey(*p));
    }
    return out;
  };
  // a/web is selected by a/all and a/web, a/db only by a/all, and c/web by nothing since namespace
  // c has no policy; bad selects nothing.
  EXPECT_THAT(names("10.0.1.1"), ::testing::UnorderedElementsAre("a/all", "a/web"));
  EXPECT_THAT(names("10.0.1.2"), ::testing::UnorderedElementsAre("a/all"));
  EXPECT_THAT(names("10.0.2.2"), ::testing::UnorderedElementsAre("b/all"));
  EXPECT_THAT(names("10.0.3.1"), ::testing::IsEmpty());
  EXPECT_TRUE(c.getNetworkPoliciesForPod(nullptr).empty());
  // bad's conversion error is logged even at verbosity 0.
  EXPECT_THAT(logs.find("\"parsing PodSelector\""), HasSubstr("error=\""));
}

// Every packet of a pod asks for its policies: one policy whose selector does not convert must
// not turn a packet flood into a log flood.
TEST(GetNetworkPoliciesForPod, LogsASelectorThatDoesNotConvertAFewTimesASecond) {
  LogCapture logs(0);
  EngineFixture fx(EngineFixture::defaultConfig(), logs.logger());
  populate(fx);
  fx.add({PolicyBuilder("a", "bad").podSelector(invalidSelector()).build()});
  const PolicyEngine& c = fx.engine();
  const auto pod = c.getPodAssignedToIP("10.0.1.1");
  // Each of the 1000 calls lists namespace a again and meets the bad policy, so each one asks the
  // limiter for a line.
  for (int i = 0; i < 1000; ++i) EXPECT_TRUE(c.getNetworkPoliciesForPod(pod.get()).empty());
  // The loop takes far less than a second; should it straddle one, a second window opens.
  const size_t lines = logs.count("] \"parsing PodSelector\"");
  // At least one window's worth of lines and at most two, far fewer than 1000.
  EXPECT_GE(lines, size_t{kPerPacketLogLinesPerSecond});
  EXPECT_LE(lines, size_t{2 * kPerPacketLogLinesPerSecond});
}

// Local pods of the policy's namespace: the host-network pod and the pending and finished pods are
// included; the pod on the remote node and the one in namespace b are not.
TEST(GetLocalPodsForNetworkPolicy, LocalMatchingPodsOnly) {
  LogCapture logs(0);
  EngineFixture fx(EngineFixture::defaultConfig(), logs.logger());
  fx.add({
      PodBuilder("a", "web").labels({{"app", "web"}}).ip("10.0.1.1").build(),
      PodBuilder("a", "host").labels({{"app", "web"}}).ip("192.168.0.1").hostNetwork().build(),
      PodBuilder("a", "pending").labels({{"app", "web"}}).phase("Pending").build(),
      PodBuilder("a", "done").labels({{"app", "web"}}).phase("Succeeded").build(),
      PodBuilder("a", "remote").labels({{"app", "web"}}).node(std::string(kRemoteNode)).build(),
      PodBuilder("a", "db").labels({{"app", "db"}}).build(),
      PodBuilder("b", "web").labels({{"app", "web"}}).build(),
  });
  const PolicyEngine& c = fx.engine();
  auto names = [&](const std::shared_ptr<const NetworkPolicy>& policy) {
    std::vector<std::string> out;
    for (const auto& p : c.getLocalPodsForNetworkPolicy(policy.get())) out.push_back(objectKey(*p));
    return out;
  };
  EXPECT_THAT(names(PolicyBuilder("a", "np").podSelector(selectorOf({{"app", "web"}})).build()),
              ::testing::UnorderedElementsAre("a/web", "a/host", "a/pending", "a/done"));
  // The builder's default podSelector selects every local pod of a, including a/db.
  EXPECT_THAT(names(PolicyBuilder("a", "np").build()),
              ::testing::UnorderedElementsAre("a/web", "a/host", "a/pending", "a/done", "a/db"));
  // This fixture holds no pod of namespace c.
  EXPECT_THAT(names(PolicyBuilder("c", "np").build()), ::testing::IsEmpty());
  EXPECT_THAT(names(nullptr), ::testing::IsEmpty());
  // No conversion error has been logged so far; the next call, with an invalid selector, logs one.
  EXPECT_FALSE(logs.contains("parsing PodSelector"));
  EXPECT_THAT(names(PolicyBuilder("a", "np").podSelector(invalidSelector()).build()),
              ::testing::IsEmpty());
  EXPECT_THAT(logs.find("\"parsing PodSelector\""), HasSubstr("error=\""));

  // The cached objects themselves, not copies.
  auto pods = c.getLocalPodsForNetworkPolicy(
      PolicyBuilder("a", "np").podSelector(selectorOf({{"app", "db"}})).build().get());
  ASSERT_EQ(pods.size(), 1u);
  // The returned pointer equals the cache's own entry for a/db.
  EXPECT_EQ(pods[0], fx.cache(Kind::kPod).get("a/db"));
}

// The scheduler sets spec.nodeName on a pod that already exists, and a pod can be relabelled
// or leave the node: each update must move it in and out of the node's pods.
TEST(GetLocalPodsForNetworkPolicy, FollowsPodUpdates) {
  EngineFixture fx;
  const auto policy = PolicyBuilder("a", "np").podSelector(selectorOf({{"app", "web"}})).build();
  fx.add(policy);
  struct Step {
    const char* name;
    std::string node;
    std::string app;
    bool local;
  };
  // The pod is local only when it is on this node and labelled app=web.
  const Step steps[] = {
      {"created unscheduled", "", "web", false},
      {"scheduled here", std::string(kLocalNode), "web", true},
      {"relabelled", std::string(kLocalNode), "db", false},
      {"relabelled back", std::string(kLocalNode), "web", true},
      {"moved to another node", std::string(kRemoteNode), "web", false},
      {"back on this node", std::string(kLocalNode), "web", true},
  };
  bool added = false;
  for (const Step& step : steps) {
    SCOPED_TRACE(step.name);
    auto pod = PodBuilder("a", "web").labels({{"app", step.app}}).node(step.node).build();
    // The first step adds the pod; later steps replace it by update.
    if (added) {
      fx.update(pod);
    } else {
      fx.add(pod);
      added = true;
    }
    auto pods = fx.engine().getLocalPodsForNetworkPolicy(policy.get());
    if (step.local) {
      ASSERT_EQ(pods.size(), 1u);
      EXPECT_EQ(pods[0], fx.cache(Kind::kPod).get("a/web"));
    } else {
      EXPECT_TRUE(pods.empty());
    }
  }
  // Removing the pod empties the result.
  fx.remove(PodBuilder("a", "web").labels({{"app", "web"}}).build());
  EXPECT_TRUE(fx.engine().getLocalPodsForNetworkPolicy(policy.get()).empty());
}

// ---- log lines

TEST(NetworkPolicyEvaluation, LogLinesAtVerbosity2) {
  // Each case evaluates one packet at verbosity 2 and checks that every wanted fragment appears in
  // the captured records.
  struct Case {
    const char* name;
    std::shared_ptr<const NetworkPolicy> policy;
    std::string src, dst;
    int port;
    std::vector<std::string> want;  // parts of one record each
  };
  auto web = [] { return PolicyBuilder("a", "np").podSelector(selectorOf({{"app", "web"}})); };
  // Egress deny-all renders the policy as escaped NetworkPolicyLogValue JSON, ingress deny-all as
  // "a/np". In the port-refused cases the first rule allows only TCP 81, so the packet to port 80
  // logs a refusal before the second, peerless rule admits it.
  const Case cases[] = {
      {"egress deny-all",
       web().types({"Egress"}).build(),
       "a/web",
       "b/client",
       80,
       {"\"Pod has limited all egress traffic\" pod=\"a/web\" policy=\"{\\\"metadata\\\":{"
        "\\\"name\\\":\\\"np\\\",\\\"namespace\\\":\\\"a\\\""}},
      {"ingress deny-all",
       web().types({"Ingress"}).build(),
       "b/client",
       "a/web",
       80,
       {"\"Pod has limited all ingress traffic\" pod=\"a/web\" policy=\"a/np\""}},
      {"egress port refused, then any destination",
       web().types({"Egress"}).egress({portOf("TCP", 81)}, {}).egress({}, {}).build(),
       "a/web",
       "b/client",
       80,
       {"\"Pod is not allowed to connect to port\" pod=\"a/web\" port=80",
        "\"Pod is allowed to connect to any destination\" pod=\"a/web\""}},
      {"egress by address",
       web().types({"Egress"}).egress({}, {ipBlockPeer("10.0.0.0/8")}).build(),
       "a/web",
       "b/client",
       80,
       {"\"Pod is allowed to connect to dst\" pod=\"a/web\" dst=\"10.0.2.2\""}},
      {"egress by selectors",
       web().types({"Egress"}).egress({}, {namespacePeer(selectorOf({}))}).build(),
       "a/web",
       "b/client",
       80,
       {"\"Pod is allowed to connect because of Pod and Namespace selectors\" pod=\"a/web\""}},
      {"ingress port refused, then any source",
       web().types({"Ingress"}).ingress({portOf("TCP", 81)}, {}).ingress({}, {}).build(),
       "b/client",
       "a/web",
       80,
       {"\"Pod is not allowed to be connected on port\" pod=\"a/web\" src-port=80",
        "\"Pod is allowed to connect from any destination\" pod=\"a/web\""}},
      {"ingress by selectors",
       web().types({"Ingress"}).ingress({}, {namespacePeer(selectorOf({}))}).build(),
       "b/client",
       "a/web",
       80,
       {"\"Pod is accessible from Pod because match selectors\" pod=\"a/web\" "
        "dstPod=\"b/client\""}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    LogCapture logs(2);
    EngineFixture fx(EngineFixture::defaultConfig(), logs.logger());
    populate(fx);
    fx.add(c.policy);
    // Drops the records written while loading the cluster and policy, so only evaluation lines are
    // checked.
    logs.clear();
    (void)fx.engine().evaluatePacket(fx.ctx(),
                                     makePacket(addr(c.src), addr(c.dst), "TCP", 40000, c.port));
    for (const std::string& part : c.want)
      EXPECT_TRUE(logs.contains(part)) << part << "\n" << logs.text();
  }
}

// At verbosity 0 the unconvertible-selector lines still appear, because they are errors.
TEST(NetworkPolicyEvaluation, UnconvertibleSelectorsLogErrorsAtAnyVerbosity) {
  LogCapture logs(0);
  EngineFixture fx(EngineFixture::defaultConfig(), logs.logger());
  populate(fx);
  fx.add(PolicyBuilder("a", "np")
             .types({"Ingress"})
             .ingress({}, {podPeer(invalidSelector()), namespacePeer(invalidSelector())})
             .build());
  logs.clear();
  // b/client to a/web on port 80: both peers fail, so the only rule admits nothing and the packet
  // is refused.
  EXPECT_FALSE(
      fx.engine().evaluatePacket(fx.ctx(), makePacket("10.0.2.2", "10.0.1.1", "TCP", 1, 80)));
  std::vector<std::string> records = logs.records();
  // Exactly two records, one per peer selector, in the order of the rule's peers.
  ASSERT_EQ(records.size(), 2u) << logs.text();
  for (const std::string& r : records) {
    // Each record starts with 'E', the error level.
    EXPECT_EQ(r[0], 'E') << r;
    EXPECT_THAT(r, HasSubstr("error=\""));
  }
  EXPECT_THAT(records[0], HasSubstr("selector=\"podSelector\""));
  EXPECT_THAT(records[1], HasSubstr("selector=\"namespaceSelector\""));
}

}  // namespace
}  // namespace quellbar
