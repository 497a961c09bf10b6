/*
 * Tests the AdminNetworkPolicy and BaselineAdminNetworkPolicy tiers of PolicyEngine against an
 * EngineFixture filled by populate with two cached Namespaces, two cached Nodes and four pods.
 * Most tests build each policy once with AdminPolicyBuilder and add it both as an
 * AdminNetworkPolicy (build) and as a BaselineAdminNetworkPolicy (buildBaseline). Both tiers then
 * face the same subject and rules, and their results differ only where no rule matches: "Pass" for
 * admin, "Allow" for baseline. Policies are added per case and removed by an equally built object
 * afterwards, so each case sees only its own policy. The last test runs evaluatePacket end to end,
 * with a fresh fixture for each case.
 */
#include "policy/adminnetworkpolicy.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "log/testing.h"
#include "policy/engine.h"
#include "policy/testing.h"

namespace quellbar {
namespace {

using testing::AdminPolicyBuilder;
using ::testing::ElementsAre;
using ::testing::ElementsAreArray;
using testing::EngineFixture;
using testing::fromNamespaces;
using testing::fromPods;
using ::testing::HasSubstr;
using ::testing::IsEmpty;
using testing::LogCapture;
using testing::makeNamespace;
using testing::makeNode;
using testing::makePacket;
using testing::namedPort;
using testing::PodBuilder;
using testing::PolicyBuilder;
using testing::portNumber;
using testing::portRange;
using testing::selectorOf;
using testing::toNamespaces;
using testing::toNetworks;
using testing::toNodes;
using testing::toPods;

// Starts from the fixture's default configuration, which has both switches off, and turns both on
// so that both policy caches exist.
PolicyConfig adminConfig() {
  PolicyConfig c = EngineFixture::defaultConfig();
  c.AdminNetworkPolicy = true;
  c.BaselineAdminNetworkPolicy = true;
  return c;
}

// a/web (10.0.1.1, node-a) serves "http" on TCP 80; b/client (10.0.2.2) runs on node-b; the
// Namespace of c/orphan (10.0.3.3) and the Node of a/lost (10.0.4.4) are not in the caches.
void populate(EngineFixture& fx) {
  // a/lost shares a/web's namespace and labels, so in the node-peer cases only its uncached Node
  // sets it apart.
  fx.add({
      makeNamespace("a", {{"team", "x"}}),
      makeNamespace("b", {{"team", "y"}}),
      makeNode("node-a", {{"zone", "one"}}),
      makeNode("node-b", {{"zone", "two"}}),
      PodBuilder("a", "web").labels({{"app", "web"}}).ip("10.0.1.1").port("http", 80).build(),
      PodBuilder("b", "client").labels({{"app", "client"}}).ip("10.0.2.2").node("node-b").build(),
      PodBuilder("c", "orphan").labels({{"app", "client"}}).ip("10.0.3.3").build(),
      PodBuilder("a", "lost").labels({{"app", "web"}}).ip("10.0.4.4").node("node-gone").build(),
  });
}

// A selector that does not convert: "In" without values.
LabelSelector invalidSelector() {
  // Used to check that a failed conversion matches nothing, whether it sits in a subject, a single
  // peer, or a peer that comes before a matching one.
  return selectorOf({}, {LabelSelectorRequirement{"team", "In", {}}});
}

// Keeps list order, so that ElementsAre checks the evaluation order as well as membership.
std::vector<std::string> namesOf(std::span<const std::shared_ptr<const AdminNetworkPolicy>> ps) {
  std::vector<std::string> names;
  for (const auto& p : ps) names.push_back(p->metadata.name);
  return names;
}
// The same for baseline lists, whose element type differs.
std::vector<std::string> namesOf(
    std::span<const std::shared_ptr<const BaselineAdminNetworkPolicy>> ps) {
  std::vector<std::string> names;
  for (const auto& p : ps) names.push_back(p->metadata.name);
  return names;
}

// Each test gets a fresh engine with both tiers switched on and the populate objects cached.
class AdminTiers : public ::testing::Test {
 protected:
  AdminTiers() : fx_(adminConfig()) { populate(fx_); }

  std::shared_ptr<const Pod> pod(std::string_view ip) {
    return fx_.engine().getPodAssignedToIP(ip);
  }

  EngineFixture fx_;
};

// Both kinds select their subjects the same way: by spec.subject.namespaces, or by
// spec.subject.pods with both selectors, always through the cached Namespace objects.
TEST_F(AdminTiers, SubjectSelectsPods) {
  // `selects` must be in the order the loop visits the addresses (web, client, orphan), because
  // ElementsAreArray compares in order.
  struct Case {
    const char* name;
    AdminPolicyBuilder policy;
    std::vector<std::string> selects;  // pod names among web, client, orphan
  };
  // For example, "namespaces {}" selects web (a) and client (b) but not orphan, because c has no
  // cached Namespace. "either form selects" gets client through team=y and web through app=web.
  const Case cases[] = {
      {"namespaces by label",
       AdminPolicyBuilder("p").subjectNamespaces(selectorOf({{"team", "x"}})),
       {"web"}},
      {"namespaces {}: every pod whose Namespace is cached",
       AdminPolicyBuilder("p").subjectNamespaces(selectorOf({})),
       {"web", "client"}},
      {"pods with both selectors {}",
       AdminPolicyBuilder("p").subjectPods(selectorOf({}), {}),
       {"web", "client"}},
      {"pods: both selectors must match",
       AdminPolicyBuilder("p").subjectPods(selectorOf({{"team", "x"}}),
                                           selectorOf({{"app", "client"}})),
       {}},
      {"pods by labels in any cached namespace",
       AdminPolicyBuilder("p").subjectPods(selectorOf({}), selectorOf({{"app", "client"}})),
       {"client"}},
      {"either form selects",
       AdminPolicyBuilder("p")
           .subjectNamespaces(selectorOf({{"team", "y"}}))
           .subjectPods(selectorOf({}), selectorOf({{"app", "web"}})),
       {"web", "client"}},
      {"no subject form", AdminPolicyBuilder("p"), {}},
      {"namespace selector that does not convert",
       AdminPolicyBuilder("p").subjectNamespaces(invalidSelector()),
       {}},
      {"pod selector that does not convert",
       AdminPolicyBuilder("p").subjectPods(selectorOf({}), invalidSelector()),
       {}},
  };
  const Context& ctx = fx_.ctx();
  const PolicyEngine& c = fx_.engine();
  // A case's policy is removed before the next one is added, so a non-empty list means this case's
  // policy selected the pod.
  for (const Case& tc : cases) {
    SCOPED_TRACE(tc.name);
    fx_.add(tc.policy.build());
    fx_.add(tc.policy.buildBaseline());
    std::vector<std::string> admin, baseline;
    for (const char* ip : {"10.0.1.1", "10.0.2.2", "10.0.3.3"}) {
      const auto p = pod(ip);
      ASSERT_NE(p, nullptr);
      if (!c.getAdminNetworkPoliciesForPod(ctx, p.get()).empty()) admin.push_back(p->metadata.name);
      if (!c.getBaselineAdminNetworkPoliciesForPod(ctx, p.get()).empty()) {
        baseline.push_back(p->metadata.name);
      }
    }
    EXPECT_THAT(admin, ElementsAreArray(tc.selects));
    EXPECT_THAT(baseline, ElementsAreArray(tc.selects));
    // A null pod is never a subject, in either tier, whatever the policy.
    EXPECT_THAT(namesOf(c.getAdminNetworkPoliciesForPod(ctx, nullptr)), IsEmpty());
    EXPECT_THAT(namesOf(c.getBaselineAdminNetworkPoliciesForPod(ctx, nullptr)), IsEmpty());
    fx_.remove(tc.policy.build());
    fx_.remove(tc.policy.buildBaseline());
  }
}

// Admin policies apply by priority (signed, numeric) then name, and the first matching rule in
// that order decides, "Pass" included.
TEST_F(AdminTiers, FirstMatchingRuleInPriorityOrderDecides) {
  const LabelSelector all = selectorOf({});
  // Every policy selects all namespaces and has one egress rule to all namespaces with no port
  // entries. Each rule therefore matches client to web, and only the policy order decides.
  auto policy = [&](std::string name, int32_t priority, std::string action) {
    return AdminPolicyBuilder(std::move(name), priority)
        .subjectNamespaces(all)
        .egress(std::move(action), {}, {toNamespaces(all)})
        .build();
  };
  const Context& ctx = fx_.ctx();
  const PolicyEngine& c = fx_.engine();
  const auto client = pod("10.0.2.2");
  const auto web = pod("10.0.1.1");
  const IPAddr webIP = makePacket("10.0.2.2", "10.0.1.1", "TCP", 1, 80).dstIP;

  // Expected order: negative (-3), alpha and beta (both 1, split by name), zeta (5), ten (10). The
  // sort is numeric, so 5 comes before 10 and -3 comes first.
  fx_.add({policy("zeta", 5, "Deny"), policy("ten", 10, "Deny"), policy("beta", 1, "Deny"),
           policy("alpha", 1, "Pass"), policy("negative", -3, "Allow")});
  {
    const auto list = c.getAdminNetworkPoliciesForPod(ctx, client.get());
    EXPECT_THAT(namesOf(list), ElementsAre("negative", "alpha", "beta", "zeta", "ten"));
    // negative's Allow is the first rule reached, so it wins over every later Deny.
    EXPECT_EQ(c.evaluateAdminEgress(list, web.get(), webIP, 80, "TCP"), kActionAllow);
  }
  // Removal takes an object built like the added one; the priority and action are repeated here to
  // match it.
  fx_.remove(policy("negative", -3, "Allow"));
  {
    // alpha's Pass ends the walk before beta's Deny.
    const auto list = c.getAdminNetworkPoliciesForPod(ctx, client.get());
    EXPECT_EQ(c.evaluateAdminEgress(list, web.get(), webIP, 80, "TCP"), kActionPass);
  }
  // Within one policy, rules in their order: an Allow before a matching Deny wins.
  fx_.add(AdminPolicyBuilder("first", -10)
              .subjectNamespaces(all)
              .egress("Allow", {portNumber("TCP", 80)}, {toNamespaces(all)})
              .egress("Deny", {}, {toNamespaces(all)})
              .build());
  const auto list = c.getAdminNetworkPoliciesForPod(ctx, client.get());
  EXPECT_EQ(c.evaluateAdminEgress(list, web.get(), webIP, 80, "TCP"), kActionAllow);
  // Port 81 fails the Allow's port entry, so the Deny rule of the same policy decides before
  // alpha's Pass is reached.
  EXPECT_EQ(c.evaluateAdminEgress(list, web.get(), webIP, 81, "TCP"), kActionDeny);
}

// With a switch off its cache does not exist: listing fails, which is logged as an
// informational line, and every walk returns the tier's default.
TEST(AdminNetworkPolicy, MissingCacheGivesNoPolicies) {
  // Neither policy cache exists here, so each listing call fails.
  EngineFixture fx;  // both switches off
  populate(fx);
  // Captures up to verbosity 0, so only the two failure lines can appear and no match lines.
  LogCapture logs(0);
  const Context ctx{{}, logs.logger()};
  const PolicyEngine& c = fx.engine();
  const auto web = c.getPodAssignedToIP("10.0.1.1");
  const IPAddr ip = makePacket("10.0.2.2", "10.0.1.1", "TCP", 1, 80).dstIP;

  const auto admin = c.getAdminNetworkPoliciesForPod(ctx, web.get());
  EXPECT_TRUE(admin.empty());
  // An empty list gives each walk its tier's default: "Pass" for admin, "Allow" for baseline.
  EXPECT_EQ(c.evaluateAdminEgress(admin, web.get(), ip, 80, "TCP"), kActionPass);
  EXPECT_EQ(c.evaluateAdminIngress(admin, web.get(), web.get(), 80, "TCP"), kActionPass);
  const auto baseline = c.getBaselineAdminNetworkPoliciesForPod(ctx, web.get());
  EXPECT_TRUE(baseline.empty());
  EXPECT_EQ(c.evaluateBaselineAdminEgress(baseline, web.get(), ip, 80, "TCP"), kActionAllow);
  EXPECT_EQ(c.evaluateBaselineAdminIngress(baseline, web.get(), web.get(), 80, "TCP"),
            kActionAllow);

  const std::vector<std::string> records = logs.records();
  // One record per listing call; the four walks log nothing.
  ASSERT_EQ(records.size(), 2u) << logs.text();
  EXPECT_EQ(records[0].front(), 'I');
  EXPECT_THAT(records[0], HasSubstr("\"getAdminNetworkPoliciesForPod\" error=\"no "
                                    "AdminNetworkPolicy cache\""));
  EXPECT_EQ(records[1].front(), 'I');
  EXPECT_THAT(records[1], HasSubstr("\"getBaselineAdminNetworkPoliciesForPod\" error="));
  // No "pod=" field shows that no "Pod match" line was written.
  EXPECT_THAT(logs.text(), ::testing::Not(HasSubstr("pod=")));
}

TEST_F(AdminTiers, MatchLinesAtVerbosity2) {
  fx_.add({
      AdminPolicyBuilder("admin").subjectNamespaces(selectorOf({})).build(),
      AdminPolicyBuilder("base").subjectNamespaces(selectorOf({})).buildBaseline(),
  });
  const auto web = pod("10.0.1.1");
  {
    // Verbosity 2 is the level at which each subject match is logged.
    LogCapture logs(2);
    const Context ctx{{}, logs.logger()};
    EXPECT_EQ(fx_.engine().getAdminNetworkPoliciesForPod(ctx, web.get()).size(), 1u);
    EXPECT_EQ(fx_.engine().getBaselineAdminNetworkPoliciesForPod(ctx, web.get()).size(), 1u);
    // A null pod adds no line, which is why exactly two records are expected.
    EXPECT_EQ(fx_.engine().getAdminNetworkPoliciesForPod(ctx, nullptr).size(), 0u);
    const std::vector<std::string> records = logs.records();
    ASSERT_EQ(records.size(), 2u) << logs.text();
    // The baseline tier writes the same text.
    EXPECT_THAT(records[0], HasSubstr(R"("Pod match AdminNetworkPolicy" pod="web" )"
                                      R"(namespace="a" policy="admin")"));
    EXPECT_THAT(records[1], HasSubstr(R"("Pod match AdminNetworkPolicy" pod="web" )"
                                      R"(namespace="a" policy="base")"));
  }
  // At verbosity 1 the match lines are dropped, while the listing still finds the policy.
  LogCapture quiet(1);
  const Context ctx{{}, quiet.logger()};
  EXPECT_EQ(fx_.engine().getAdminNetworkPoliciesForPod(ctx, web.get()).size(), 1u);
  EXPECT_EQ(quiet.records().size(), 0u) << quiet.text();
}

TEST_F(AdminTiers, PortMatching) {
  const auto web = pod("10.0.1.1");  // "http" on TCP 80
  struct Case {
    const char* name;
    std::vector<AdminNetworkPolicyPort> ports;
    bool withPod;
    int port;
    std::string_view proto;
    bool want;
  };
  // One entry that carries both a named port ("http" resolves to TCP 80 on web) and a TCP range of
  // 1–100. This shows the order in which an entry's forms are tried.
  AdminNetworkPolicyPort namedAndRange = namedPort("http");
  namedAndRange.portRange = PortRange{"TCP", 1, 100};
  // Traces: "a later entry matches" fails UDP 53 on protocol and "metrics" on the pod, then holds
  // on the TCP 80–80 range. "named port that misses, then the entry's range" passes 90 because 90
  // is not http's 80 but lies in 1–100.
  const Case cases[] = {
      {"no entries: every packet", {}, false, 0, "", true},
      {"number", {portNumber("TCP", 53)}, false, 53, "TCP", true},
      {"number of another protocol", {portNumber("TCP", 53)}, false, 53, "UDP", false},
      {"number differs", {portNumber("TCP", 53)}, false, 54, "TCP", false},
      {"named port", {namedPort("http")}, true, 80, "TCP", true},
      {"named port, other number", {namedPort("http")}, true, 81, "TCP", false},
      {"named port, other protocol", {namedPort("http")}, true, 80, "UDP", false},
      {"named port, unknown name", {namedPort("https")}, true, 80, "TCP", false},
      {"named port without a pod", {namedPort("http")}, false, 80, "TCP", false},
      {"named port without a pod skips the entry's range",
       {namedAndRange},
       false,
       80,
       "TCP",
       false},
      {"named port that misses, then the entry's range", {namedAndRange}, true, 90, "TCP", true},
      {"range start", {portRange("TCP", 1000, 2000)}, false, 1000, "TCP", true},
      {"range end", {portRange("TCP", 1000, 2000)}, false, 2000, "TCP", true},
      {"below range", {portRange("TCP", 1000, 2000)}, false, 999, "TCP", false},
      {"above range", {portRange("TCP", 1000, 2000)}, false, 2001, "TCP", false},
      {"range of another protocol", {portRange("TCP", 1000, 2000)}, false, 1500, "SCTP", false},
      {"range without protocol", {portRange("", 1000, 2000)}, false, 1500, "TCP", false},
      {"a later entry matches",
       {portNumber("UDP", 53), namedPort("metrics"), portRange("TCP", 80, 80)},
       true,
       80,
       "TCP",
       true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(
        evaluateAdminNetworkPolicyPort(c.ports, c.withPod ? web.get() : nullptr, c.port, c.proto),
        c.want);
  }
}

// One policy per case, run as an AdminNetworkPolicy and as a BaselineAdminNetworkPolicy of the
// client, with each action when the rule matches; otherwise the result is the tier's default.
TEST_F(AdminTiers, EgressRuleWalk) {
  struct Case {
    const char* name;
    std::vector<AdminNetworkPolicyPort> ports;
    std::vector<AdminNetworkPolicyEgressPeer> to;
    const char* dst;
    int port;
    std::string_view proto;
    bool matches;
  };
  // Its namespaces selector (team=y) misses web in namespace a, but its /32 network holds
  // 10.0.1.1. A match must therefore come from the later networks field of the same peer.
  AdminNetworkPolicyEgressPeer namespacesThenNetworks = toNamespaces(selectorOf({{"team", "y"}}));
  namespacesThenNetworks.networks = {"10.0.1.1/32"};
  const LabelSelector all = selectorOf({});
  const Case cases[] = {
      {"namespaces", {}, {toNamespaces(selectorOf({{"team", "x"}}))}, "10.0.1.1", 80, "TCP", true},
      {"namespaces, another one",
       {},
       {toNamespaces(selectorOf({{"team", "y"}}))},
       "10.0.1.1",
       80,
       "TCP",
       false},
      {"namespaces {} without the Namespace object",
       {},
       {toNamespaces(all)},
       "10.0.3.3",
       80,
       "TCP",
       false},
      {"namespaces to an address of no pod",
       {},
       {toNamespaces(all)},
       "192.168.1.1",
       80,
       "TCP",
       false},
      {"pods",
       {},
       {toPods(selectorOf({{"team", "x"}}), selectorOf({{"app", "web"}}))},
       "10.0.1.1",
       80,
       "TCP",
       true},
      {"pods, labels differ",
       {},
       {toPods(all, selectorOf({{"app", "client"}}))},
       "10.0.1.1",
       80,
       "TCP",
       false},
      {"nodes: the pods on a selected node",
       {},
       {toNodes(selectorOf({{"zone", "one"}}))},
       "10.0.1.1",
       80,
       "TCP",
       true},
      {"nodes: a pod on another node",
       {},
       {toNodes(selectorOf({{"zone", "one"}}))},
       "10.0.2.2",
       80,
       "TCP",
       false},
      {"nodes: the pod's Node is not cached", {}, {toNodes(all)}, "10.0.4.4", 80, "TCP", false},
      {"nodes: an address of no pod", {}, {toNodes(all)}, "192.168.1.1", 80, "TCP", false},
      {"networks: entries that do not parse are skipped",
       {},
       {toNetworks({"bogus", "10.1.2.3", "010.0.0.0/8", "10.0.0.0/8"})},
       "10.1.2.3",
       80,
       "TCP",
       true},
      {"networks: a bare address is no range",
       {},
       {toNetworks({"10.1.2.3"})},
       "10.1.2.3",
       80,
       "TCP",
       false},
      {"networks: never across families", {}, {toNetworks({"::/0"})}, "10.1.2.3", 80, "TCP", false},
      {"networks: IPv6", {}, {toNetworks({"fd00::/64"})}, "fd00::9", 80, "TCP", true},
      {"networks also hold pods' addresses",
       {},
       {toNetworks({"10.0.1.0/24"})},
       "10.0.1.1",
       80,
       "TCP",
       true},
      {"a later field of the same peer", {}, {namespacesThenNetworks}, "10.0.1.1", 80, "TCP", true},
      {"a later peer",
       {},
       {toNodes(selectorOf({{"zone", "two"}})), toPods(all, all)},
       "10.0.1.1",
       80,
       "TCP",
       true},
      {"no peers never match", {}, {}, "10.0.1.1", 80, "TCP", false},
      {"selector that does not convert",
       {},
       {toNamespaces(invalidSelector())},
       "10.0.1.1",
       80,
       "TCP",
       false},
      {"port filter refuses",
       {portNumber("TCP", 443)},
       {toNamespaces(all)},
       "10.0.1.1",
       80,
       "TCP",
       false},
      {"named port of the destination pod",
       {namedPort("http")},
       {toNamespaces(all)},
       "10.0.1.1",
       80,
       "TCP",
       true},
      {"named port without a destination pod",
       {namedPort("http")},
       {toNetworks({"0.0.0.0/0"})},
       "192.168.1.1",
       80,
       "TCP",
       false},
  };
  const auto client = pod("10.0.2.2");
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Cases that do not match run only once, since they return the tier default whatever the
    // action. "Bogus" shows that any stored action string is returned.
    for (std::string_view action : {"Deny", "Allow", "Pass", "Bogus"}) {
      if (!c.matches && action != "Deny") continue;
      SCOPED_TRACE(action);
      AdminPolicyBuilder b("p");
      b.subjectNamespaces(selectorOf({})).egress(std::string(action), c.ports, c.to);
      fx_.add(b.build());
      fx_.add(b.buildBaseline());
      // The packet goes from client at source port 40000; only its destination address, port and
      // protocol reach the walks.
      const packet p = makePacket("10.0.2.2", c.dst, c.proto, 40000, c.port);
      // May be null; the walk then matches only by networks and cannot resolve named ports.
      const auto dst = pod(c.dst);
      const PolicyEngine& k = fx_.engine();
      const auto admin = k.getAdminNetworkPoliciesForPod(fx_.ctx(), client.get());
      const auto baseline = k.getBaselineAdminNetworkPoliciesForPod(fx_.ctx(), client.get());
      // The client must be the subject of exactly this case's policy in each tier, or the
      // expectations below would not hold.
      ASSERT_EQ(admin.size(), 1u);
      ASSERT_EQ(baseline.size(), 1u);
      // A matching rule's action is returned as stored, whatever it is.
      EXPECT_EQ(k.evaluateAdminEgress(admin, dst.get(), p.dstIP, p.dstPort, p.proto),
                c.matches ? action : kActionPass);
      EXPECT_EQ(k.evaluateBaselineAdminEgress(baseline, dst.get(), p.dstIP, p.dstPort, p.proto),
                c.matches ? action : kActionAllow);
      fx_.remove(b.build());
      fx_.remove(b.buildBaseline());
    }
  }
}

// As EgressRuleWalk, for ingress of a/web: peers select the source pod; ports are a/web's.
TEST_F(AdminTiers, IngressRuleWalk) {
  struct Case {
    const char* name;
    std::vector<AdminNetworkPolicyPort> ports;
    std::vector<AdminNetworkPolicyIngressPeer> from;
    const char* src;
    std::string_view proto;
    bool matches;
  };
  const LabelSelector all = selectorOf({});
  const Case cases[] = {
      {"namespaces", {}, {fromNamespaces(selectorOf({{"team", "y"}}))}, "10.0.2.2", "TCP", true},
      {"namespaces, another one",
       {},
       {fromNamespaces(selectorOf({{"team", "x"}}))},
       "10.0.2.2",
       "TCP",
       false},
      {"pods", {}, {fromPods(all, selectorOf({{"app", "client"}}))}, "10.0.2.2", "TCP", true},
      {"pods, namespace differs",
       {},
       {fromPods(selectorOf({{"team", "x"}}), selectorOf({{"app", "client"}}))},
       "10.0.2.2",
       "TCP",
       false},
      {"a source that is no pod", {}, {fromNamespaces(all)}, "192.168.1.1", "TCP", false},
      {"a source whose Namespace is not cached",
       {},
       {fromPods(all, all)},
       "10.0.3.3",
       "TCP",
       false},
      {"a later peer",
       {},
       {fromNamespaces(invalidSelector()), fromPods(all, all)},
       "10.0.2.2",
       "TCP",
       true},
      {"no peers never match", {}, {}, "10.0.2.2", "TCP", false},
      {"named port of the destination",
       {namedPort("http")},
       {fromNamespaces(all)},
       "10.0.2.2",
       "TCP",
       true},
      {"named port, other protocol",
       {namedPort("http")},
       {fromNamespaces(all)},
       "10.0.2.2",
       "UDP",
       false},
      {"port range refuses",
       {portRange("TCP", 1, 79)},
       {fromNamespaces(all)},
       "10.0.2.2",
       "TCP",
       false},
  };
  const auto web = pod("10.0.1.1");
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    AdminPolicyBuilder b("p");
    // The subject selects app=web pods in any cached namespace, so web is its subject in both
    // tiers.
    b.subjectPods(all, selectorOf({{"app", "web"}})).ingress("Deny", c.ports, c.from);
    fx_.add(b.build());
    fx_.add(b.buildBaseline());
    const auto src = pod(c.src);
    const PolicyEngine& k = fx_.engine();
    const auto admin = k.getAdminNetworkPoliciesForPod(fx_.ctx(), web.get());
    const auto baseline = k.getBaselineAdminNetworkPoliciesForPod(fx_.ctx(), web.get());
    ASSERT_EQ(admin.size(), 1u);
    ASSERT_EQ(baseline.size(), 1u);
    // The destination port is always 80. Named ports resolve on web (http is TCP 80), so "port
    // range refuses" fails because 1–79 excludes 80.
    EXPECT_EQ(k.evaluateAdminIngress(admin, src.get(), web.get(), 80, c.proto),
              c.matches ? kActionDeny : kActionPass);
    EXPECT_EQ(k.evaluateBaselineAdminIngress(baseline, src.get(), web.get(), 80, c.proto),
              c.matches ? kActionDeny : kActionAllow);
    fx_.remove(b.build());
    fx_.remove(b.buildBaseline());
  }
}

// The tiers through the verdict pipeline, b/client to a/web on TCP 80.
TEST(AdminNetworkPolicy, VerdictPipeline) {
  const LabelSelector all = selectorOf({});
  const LabelSelector webPods = selectorOf({{"app", "web"}});
  // Selects web for Ingress with no rules; the case names treat it as denying web's ingress.
  const auto webIngressDenyAll =
      PolicyBuilder("a", "web-deny").podSelector(webPods).types({"Ingress"}).build();
  const auto webIngressOpen = PolicyBuilder("a", "web-open")
                                  .podSelector(webPods)
                                  .types({"Ingress"})
                                  .ingress({}, {})
                                  .build();
  // No pod selector is set and only the Egress type is given; the cases treat it as denying
  // client's egress.
  const auto clientEgressDenyAll = PolicyBuilder("b", "client-deny").types({"Egress"}).build();
  // Admin ingress rule on web pods, from every pod in a cached namespace, with the given action.
  auto adminIngress = [&](const std::string& action) {
    return AdminPolicyBuilder("in-" + action)
        .subjectPods(all, webPods)
        .ingress(action, {}, {fromNamespaces(all)})
        .build();
  };
  // Admin egress rule for pods in team=y namespaces (b/client), to web pods on TCP 80.
  auto adminEgress = [&](const std::string& action) {
    return AdminPolicyBuilder("out-" + action)
        .subjectNamespaces(selectorOf({{"team", "y"}}))
        .egress(action, {portNumber("TCP", 80)}, {toPods(all, webPods)})
        .build();
  };
  // Kept as a builder; each case that uses it calls buildBaseline, so it only ever exists as a
  // baseline policy.
  const auto baselineIngressDeny = AdminPolicyBuilder("base-in")
                                       .subjectPods(all, webPods)
                                       .ingress("Deny", {}, {fromPods(all, all)});
  const auto baselineEgressDeny = AdminPolicyBuilder("base-out")
                                      .subjectNamespaces(all)
                                      .egress("Deny", {}, {toNetworks({"10.0.1.0/24"})});
  struct Case {
    const char* name;
    std::vector<ObjectPtr> objects;
    bool want;
  };
  // For example, "admin egress Allow does not settle ingress": the egress Allow decides only the
  // egress side, and the baseline ingress Deny still rejects the packet at web.
  const Case cases[] = {
      {"no policies", {}, true},
      {"admin egress Deny where no NetworkPolicy denies", {adminEgress("Deny")}, false},
      {"admin ingress Deny", {adminIngress("Deny")}, false},
      {"admin Pass hands ingress to a denying NetworkPolicy",
       {adminIngress("Pass"), adminEgress("Pass"), webIngressDenyAll},
       false},
      {"admin Pass, an admitting NetworkPolicy: the baseline Deny has no say",
       {adminIngress("Pass"), webIngressOpen, baselineIngressDeny.buildBaseline()},
       true},
      {"baseline ingress Deny for a pod no NetworkPolicy selects",
       {adminIngress("Pass"), baselineIngressDeny.buildBaseline()},
       false},
      {"baseline egress Deny by network", {baselineEgressDeny.buildBaseline()}, false},
      {"baseline egress is skipped when the source has a NetworkPolicy",
       {baselineEgressDeny.buildBaseline(),
        PolicyBuilder("b", "client-in").types({"Ingress"}).build()},
       true},
      {"admin egress Allow over an egress deny-all",
       {adminEgress("Allow"), clientEgressDenyAll},
       true},
      {"admin ingress Allow over NetworkPolicy and baseline denials",
       {adminIngress("Allow"), webIngressDenyAll, baselineIngressDeny.buildBaseline()},
       true},
      {"admin egress Allow does not settle ingress",
       {adminEgress("Allow"), baselineIngressDeny.buildBaseline()},
       false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // A new fixture for each case keeps one case's objects out of the next.
    EngineFixture fx(adminConfig());
    populate(fx);
    for (const ObjectPtr& obj : c.objects) fx.add(obj);
    EXPECT_EQ(
        fx.engine().evaluatePacket(fx.ctx(), makePacket("10.0.2.2", "10.0.1.1", "TCP", 40000, 80)),
        c.want);
  }
}

}  // namespace
}  // namespace quellbar
