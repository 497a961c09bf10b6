// ClusterNetworkPolicies with the real agent and real packets: a table of cases per topic (the
// tiers and their order, peers, protocols, what fails closed, the v1alpha1 kinds beside them),
// each group served by one agent. Each case creates its objects, waits until every probe gives
// what it expects, removes them again and waits until nothing is denied any more.
#include <fmt/format.h>
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "e2e/cases.h"
#include "e2e/testbed.h"

namespace quellbar::testing {
namespace {

using namespace std::chrono_literals;

// Pods 0 to 3 are in the cluster; pod 4 is an address without a pod. Servers on 0, 3 and 4.
const std::vector<PodSpec> kClusterPods = {
    {"web", "prod", R"({"app":"web","pod":"web"})"},
    {"client", "prod", R"({"role":"frontend","pod":"client"})"},
    {"stranger", "other", R"({"role":"frontend","pod":"stranger"})"},
    {"db", "other", R"({"app":"db","pod":"db"})"},
};
// kOutside (4) is the pod that SetUp adds with addPod, after the four in kClusterPods. kNames must
// list the names in this same order.
enum PodIndex : size_t { kWeb = 0, kClient = 1, kStranger = 2, kDb = 3, kOutside = 4 };

// The subjects match the "pod" label given to each entry of kClusterPods.
constexpr std::string_view kWebSubject =
    R"({"pods":{"podSelector":{"matchLabels":{"pod":"web"}}}})";
constexpr std::string_view kDbSubject = R"({"pods":{"podSelector":{"matchLabels":{"pod":"db"}}}})";
constexpr std::string_view kClientSubject =
    R"({"pods":{"podSelector":{"matchLabels":{"pod":"client"}}}})";
// An empty namespaces selector: every namespace.
constexpr std::string_view kFromAll = R"("from":[{"namespaces":{}}])";
constexpr std::string_view kToAllPods = R"("to":[{"namespaces":{}}])";

// A ClusterNetworkPolicy; `ingress` and `egress` are the rules' JSON, without brackets.
std::string cnp(std::string_view name, std::string_view tier, int priority,
                std::string_view subject, std::string_view ingress, std::string_view egress = "") {
  // Doubled braces are literal braces in fmt. cnp("x", "Admin", 10, kWebSubject, r) gives
  // {"metadata":{"name":"x"},"spec":{"tier":"Admin","priority":10,"subject":{…},"ingress":[r],"egress":[]}};
  // an empty egress yields "egress":[].
  return fmt::format(
      R"({{"metadata":{{"name":"{}"}},"spec":{{"tier":"{}","priority":{},"subject":{},)"
      R"("ingress":[{}],"egress":[{}]}}}})",
      name, tier, priority, subject, ingress, egress);
}
// One rule: its action, peers ("from":[...] or "to":[...]) and protocols (without brackets).
std::string rule(std::string_view action, std::string_view peers, std::string_view protocols = "",
                 std::string_view name = "r") {
  // rule("Deny", kFromAll) gives {"name":"r","action":"Deny","from":[{"namespaces":{}}]}. Every
  // rule is named "r" unless a name is passed.
  std::string r = fmt::format(R"({{"name":"{}","action":"{}",{})", name, action, peers);
  // The protocols key is written only when protocols are given.
  if (!protocols.empty()) r += fmt::format(R"(,"protocols":[{}])", protocols);
  return r + "}";
}

// One API object that run() creates before a case and removes after it.
struct Object {
  std::string kind;  // resource
  // The key is what TestApiServer::remove is given.
  std::string key;   // name, or namespace/name
  std::string json;
};
Object clusterPolicy(std::string name, std::string json) {
  return {"clusternetworkpolicies", std::move(name), std::move(json)};
}

// One connection attempt from pod `from` to pod `to`, and the outcome the case expects.
struct Probe {
  size_t from;
  size_t to;
  // The prefix picks the protocol and the last character picks the address family.
  std::string_view how;  // "tcp4", "tcp6", "udp4", "udp6"
  // This port must be served: SetUp serves TCP 80 and 81 and UDP 80 and 5353 on web, db and
  // outside only.
  uint16_t port;
  bool passes;
};

struct Case {
  std::string name;
  std::vector<Object> objects;
  std::vector<Probe> probes;
  // Empty means no log check. Otherwise waitForLog looks for this text once the probes have
  // settled.
  std::string logLine = {};  // a line the agent writes when the objects arrive
};

// Each TEST_F gets its own testbed, pods, servers and agent from SetUp, and runs its cases in
// order against that one agent.
class ClusterPolicyE2E : public ::testing::Test {
 protected:
  void SetUp() override {
    REQUIRE_ROOT();
    auto created = Testbed::create(kClusterPods);
    ASSERT_TRUE(created) << created.error().message();
    bed_ = std::move(*created);
    // Adds a fifth pod, kOutside, which is not in kClusterPods.
    auto outside = bed_->node->addPod();
    ASSERT_TRUE(outside) << outside.error().message();
    // On each of web, db and outside, for both addresses: two TCP listeners and two UDP echo
    // servers, so 12 of each in all.
    for (size_t i : {kWeb, kDb, kOutside}) {
      const Pod& pod = bed_->node->pod(i);
      for (const std::string& addr : {pod.ipv4, pod.ipv6}) {
        for (uint16_t port : {uint16_t{80}, uint16_t{81}}) {
          auto t = TcpListener::start(pod.ns, addr, port);
          ASSERT_TRUE(t) << t.error().message();
          tcp_.push_back(std::move(*t));
        }
        for (uint16_t port : {uint16_t{80}, kUdpPort}) {
          auto u = UdpEchoServer::start(pod.ns, addr, port);
          ASSERT_TRUE(u) << u.error().message();
          udp_.push_back(std::move(*u));
        }
      }
    }
    // Nodes by address: host-db holds db's addresses (a pod's address may be a node's too),
    // host-out the IPv4 address of the address without a pod.
    const Pod& db = bed_->node->pod(kDb);
    const Pod& out = bed_->node->pod(kOutside);
    // host-db lists both of db's addresses as InternalIP, so a nodes peer matches db in both
    // families. host-out lists only the outside pod's IPv4, as ExternalIP, which is why the "nodes
    // {}" case expects outside's IPv4 to be dropped and its IPv6 to pass.
    ASSERT_TRUE(bed_->server->create(
        "nodes", fmt::format(R"({{"metadata":{{"name":"host-db","labels":{{"role":"db-host"}}}},)"
                             R"("status":{{"addresses":[{{"type":"InternalIP","address":"{}"}},)"
                             R"({{"type":"InternalIP","address":"{}"}},)"
                             R"({{"type":"Hostname","address":"host-db"}}]}}}})",
                             db.ipv4, db.ipv6)));
    ASSERT_TRUE(bed_->server->create(
        "nodes",
        fmt::format(R"({{"metadata":{{"name":"host-out","labels":{{"role":"out"}}}},)"
                    R"("status":{{"addresses":[{{"type":"ExternalIP","address":"{}"}}]}}}})",
                    out.ipv4)));
    // These flags enable the three kinds of cluster-scoped policy that the cases create.
    ASSERT_TRUE(bed_->startAgent(
        {"-admin-network-policy", "-baseline-admin-network-policy", "-cluster-network-policy"}));
    ASSERT_TRUE(bed_->waitSynced()) << bed_->agent->output();
    // This waits until client reaches web, so every case starts from traffic that already passes.
    ASSERT_TRUE(eventually([&] {
      return probe({kClient, kWeb, "tcp4", 80, true});
    })) << bed_->agent->output();
  }
  void TearDown() override {
    tcp_.clear();
    udp_.clear();
    bed_.reset();
  }

  const Pod& pod(size_t i) { return bed_->node->pod(i); }
  std::string ip(size_t i, std::string_view how) {
    // For example, ip(kDb, "udp6") gives db's IPv6 address.
    return how.ends_with('6') ? pod(i).ipv6 : pod(i).ipv4;
  }

  // True when the probe got through.
  bool probe(const Probe& p) {
    // UDP counts as passed only when an answer arrives. TCP counts only on kConnected. An error
    // from either counts as dropped.
    const std::string to = ip(p.to, p.how);
    if (p.how.starts_with("udp")) {
      auto r = udpQuery(pod(p.from).ns, to, p.port, "ping", kProbeTimeout);
      return r && r->has_value();
    }
    auto r = tcpConnect(pod(p.from).ns, to, p.port, kProbeTimeout);
    return r && *r == ConnectResult::kConnected;
  }

  // Every probe is run again here, so the printed outcome is a fresh attempt, not the one that
  // failed inside eventually.
  std::string describe(const std::vector<Probe>& probes) {
    std::string out;
    for (const Probe& p : probes) {
      out +=
          fmt::format("  {} -> {} {} port {}: {} (want {})\n", kNames[p.from], kNames[p.to], p.how,
                      p.port, probe(p) ? "passes" : "dropped", p.passes ? "passes" : "dropped");
    }
    return out;
  }

  // For each case: create its objects, wait up to 20 s for every probe to match, check the log
  // line, remove the objects, then wait up to 20 s for every probe to pass.
  void run(const std::vector<Case>& cases) {
    for (const Case& c : cases) {
      SCOPED_TRACE(c.name);
      // Objects are created in list order. A failed create stops the whole run, leaving the
      // objects created so far in place.
      for (const Object& o : c.objects) {
        auto created = bed_->server->create(o.kind, o.json);
        ASSERT_TRUE(created) << created.error().message();
      }
      const bool ok = eventually(
          [&] {
            for (const Probe& p : c.probes) {
              if (probe(p) != p.passes) return false;
            }
            return true;
          },
          20s);
      // This is EXPECT, not ASSERT, so the objects are still removed and the later cases still run
      // after a mismatch.
      EXPECT_TRUE(ok) << describe(c.probes) << bed_->agent->output();
      if (!c.logLine.empty()) {
        EXPECT_TRUE(bed_->agent->waitForLog(c.logLine, 5s)) << bed_->agent->output();
      }
      // Removal uses Object::key: a bare name for cluster policies, namespace/name for
      // NetworkPolicies.
      for (const Object& o : c.objects) {
        ASSERT_TRUE(bed_->server->remove(o.kind, o.key));
      }
      // Without the case's objects nothing is denied.
      ASSERT_TRUE(eventually(
          [&] {
            // Every probe must pass before the next case starts, so cases cannot leak denials into
            // one another. A failure here stops the remaining cases.
            for (const Probe& p : c.probes) {
              if (!probe(p)) return false;
            }
            return true;
          },
          20s))
          << describe(c.probes);
    }
  }

  // Indexed by PodIndex, for describe().
  static constexpr const char* kNames[] = {"web", "client", "stranger", "db", "outside"};
  std::unique_ptr<Testbed> bed_;
  std::vector<std::unique_ptr<TcpListener>> tcp_;
  std::vector<std::unique_ptr<UdpEchoServer>> udp_;
};

// A pods peer with no namespaceSelector: fromPod("client") matches the pod labelled pod=client in
// any namespace.
std::string fromPod(std::string_view name) {
  return fmt::format(R"("from":[{{"pods":{{"podSelector":{{"matchLabels":{{"pod":"{}"}}}}}}}}])",
                     name);
}

// The key is "namespace/name", for example "prod/web".
Object networkPolicy(std::string ns, std::string name, std::string json) {
  return {"networkpolicies", ns + "/" + name, std::move(json)};
}

TEST_F(ClusterPolicyE2E, TiersPrioritiesAndActions) {
  // The rule is named "r", so each policy carries one ingress rule that denies every namespace.
  const std::string denyAll = rule("Deny", kFromAll);
  run({
      {"an Admin Deny at 50 comes before a Pass at 60",
       {clusterPolicy("deny-50", cnp("deny-50", "Admin", 50, kWebSubject, denyAll)),
        clusterPolicy("pass-60", cnp("pass-60", "Admin", 60, kWebSubject, rule("Pass", kFromAll)))},
       {{kClient, kWeb, "tcp4", 80, false}, {kClient, kWeb, "udp6", kUdpPort, false}}},
      {"an Admin Pass at 40 skips the Admin Deny at 50; the Baseline tier decides",
       {clusterPolicy("pass-40", cnp("pass-40", "Admin", 40, kWebSubject, rule("Pass", kFromAll))),
        clusterPolicy("deny-50", cnp("deny-50", "Admin", 50, kWebSubject, denyAll)),
        clusterPolicy(
            "baseline-other",
            cnp("baseline-other", "Baseline", 5, kWebSubject,
                rule("Deny", R"("from":[{"namespaces":{"matchLabels":{"team":"other"}}}])")))},
       {{kClient, kWeb, "tcp4", 80, true}, {kStranger, kWeb, "udp6", kUdpPort, false}}},
      {"equal Admin priorities go by name",
       {clusterPolicy("a-web", cnp("a-web", "Admin", 15, kWebSubject, rule("Accept", kFromAll))),
        clusterPolicy("b-web", cnp("b-web", "Admin", 15, kWebSubject, denyAll)),
        clusterPolicy("a-db", cnp("a-db", "Admin", 15, kDbSubject, denyAll)),
        clusterPolicy("b-db", cnp("b-db", "Admin", 15, kDbSubject, rule("Accept", kFromAll)))},
       {{kClient, kWeb, "tcp4", 80, true}, {kClient, kDb, "tcp6", 80, false}}},
      {"Baseline: Accept and Pass end the walk, priorities and then names order it",
       {clusterPolicy("bl-accept",
                      cnp("bl-accept", "Baseline", 10, kWebSubject, rule("Accept", kFromAll))),
        clusterPolicy("bl-deny", cnp("bl-deny", "Baseline", 20, kWebSubject, denyAll)),
        clusterPolicy("bl-pass",
                      cnp("bl-pass", "Baseline", 10, kDbSubject, rule("Pass", kFromAll))),
        clusterPolicy("bl-deny-db", cnp("bl-deny-db", "Baseline", 20, kDbSubject, denyAll)),
        clusterPolicy("bl-a", cnp("bl-a", "Baseline", 7, kClientSubject, "",
                                  rule("Deny", R"("to":[{"networks":["10.200.0.14/32"]}])"))),
        clusterPolicy("bl-b", cnp("bl-b", "Baseline", 7, kClientSubject, "",
                                  rule("Accept", R"("to":[{"networks":["0.0.0.0/0"]}])")))},
       {{kClient, kWeb, "udp4", kUdpPort, true},
        {kClient, kDb, "tcp4", 80, true},
        {kClient, kOutside, "tcp4", 80, false},
        {kClient, kOutside, "tcp6", 80, true}}},
      {"an egress Accept settles egress only: the destination's ingress is still judged",
       {clusterPolicy("client-out", cnp("client-out", "Admin", 10, kClientSubject, "",
                                        rule("Accept", kToAllPods))),
        clusterPolicy("web-in",
                      cnp("web-in", "Baseline", 10, kWebSubject, rule("Deny", fromPod("client")))),
        clusterPolicy("client-bl", cnp("client-bl", "Baseline", 10, kClientSubject, "",
                                       rule("Deny", kToAllPods))),
        networkPolicy(
            "prod", "client-no-egress",
            R"({"metadata":{"name":"client-no-egress","namespace":"prod"},"spec":{"podSelector":{"matchLabels":{"pod":"client"}},"policyTypes":["Egress"]}})")},
       {{kClient, kWeb, "tcp4", 80, false},
        {kClient, kDb, "tcp6", 80, true},
        {kClient, kDb, "udp4", kUdpPort, true}}},
      {"an Admin ingress Accept does not lift the source's egress isolation",
       {clusterPolicy("db-in", cnp("db-in", "Admin", 10, kDbSubject, rule("Accept", kFromAll))),
        networkPolicy(
            "other", "stranger-no-egress",
            R"({"metadata":{"name":"stranger-no-egress","namespace":"other"},"spec":{"podSelector":{"matchLabels":{"pod":"stranger"}},"policyTypes":["Egress"]}})")},
       {{kStranger, kDb, "tcp4", 80, false}, {kClient, kDb, "tcp4", 80, true}}},
      {"the Baseline tier is skipped per direction that a NetworkPolicy isolates",
       {clusterPolicy("bl-in", cnp("bl-in", "Baseline", 10, R"({"namespaces":{}})", denyAll)),
        networkPolicy(
            "prod", "web-egress-only",
            R"({"metadata":{"name":"web-egress-only","namespace":"prod"},"spec":{"podSelector":{"matchLabels":{"pod":"web"}},"policyTypes":["Egress"],"egress":[{}]}})"),
        networkPolicy(
            "other", "db-ingress-open",
            R"({"metadata":{"name":"db-ingress-open","namespace":"other"},"spec":{"podSelector":{"matchLabels":{"pod":"db"}},"policyTypes":["Ingress"],"ingress":[{}]}})")},
       {{kClient, kWeb, "tcp6", 80, false},
        {kClient, kDb, "tcp4", 80, true},
        {kClient, kDb, "udp6", kUdpPort, true}}},
  });
}

TEST_F(ClusterPolicyE2E, EachKindOfPeer) {
  // Each policy is an Admin egress Deny at priority 10 from client to the given peer, with no
  // protocols.
  auto clientDenies = [](std::string_view name, std::string_view to) {
    return clusterPolicy(std::string(name),
                         cnp(name, "Admin", 10, kClientSubject, "", rule("Deny", to)));
  };
  run({
      {"namespaces",
       {clientDenies("to-other", R"("to":[{"namespaces":{"matchLabels":{"team":"other"}}}])")},
       {{kClient, kDb, "tcp4", 80, false},
        {kClient, kWeb, "tcp4", 80, true},
        {kClient, kOutside, "tcp4", 80, true}}},
      {"pods without a namespaceSelector select in every namespace",
       {clientDenies("to-db", R"("to":[{"pods":{"podSelector":{"matchLabels":{"app":"db"}}}}])")},
       {{kClient, kDb, "udp6", kUdpPort, false}, {kClient, kWeb, "udp6", kUdpPort, true}}},
      {"nodes by node address, a pod's address among them",
       {clientDenies("to-db-host", R"("to":[{"nodes":{"matchLabels":{"role":"db-host"}}}])")},
       {{kClient, kDb, "tcp4", 80, false},
        {kClient, kDb, "tcp6", 80, false},
        {kClient, kWeb, "tcp4", 80, true}}},
      {"nodes {} matches node addresses, not pods",
       {clientDenies("to-nodes", R"("to":[{"nodes":{}}])")},
       {{kClient, kWeb, "tcp4", 80, true},
        {kClient, kOutside, "tcp4", 80, false},
        {kClient, kOutside, "tcp6", 80, true}}},
      {"networks match pod addresses of their family",
       {clientDenies("to-db-v4", R"("to":[{"networks":["10.200.0.13/32"]}])")},
       {{kClient, kDb, "tcp4", 80, false}, {kClient, kDb, "tcp6", 80, true}}},
      {"networks 0.0.0.0/0 takes every IPv4 destination, pods too",
       {clientDenies("to-v4", R"("to":[{"networks":["0.0.0.0/0","not a cidr"]}])")},
       {{kClient, kWeb, "udp4", kUdpPort, false},
        {kClient, kOutside, "tcp4", 80, false},
        {kClient, kWeb, "udp6", kUdpPort, true}}},
      {"a domainNames peer matches nothing in an Accept rule; the later Deny applies",
       {clusterPolicy("names", cnp("names", "Admin", 5, kClientSubject, "",
                                   rule("Accept", R"("to":[{"domainNames":["*.example.com"]}])"))),
        clientDenies("to-all", kToAllPods)},
       {{kClient, kWeb, "tcp4", 80, false}, {kClient, kOutside, "tcp4", 80, true}}},
      {"a domainNames peer in a Deny rule denies everything",
       {clientDenies("deny-names", R"("to":[{"domainNames":["db.example.com"]}])")},
       {{kClient, kOutside, "tcp6", 80, false}, {kClient, kWeb, "udp4", kUdpPort, false}}},
      {"ingress peers select pods only",
       {clusterPolicy("web-in", cnp("web-in", "Admin", 10, kWebSubject, rule("Deny", kFromAll)))},
       {{kOutside, kWeb, "tcp4", 80, true}, {kClient, kWeb, "tcp4", 80, false}}},
  });
}

TEST_F(ClusterPolicyE2E, ProtocolsNumbersRangesAndNamedPorts) {
  // Each policy is an Admin ingress Deny at priority 10 into web from every namespace, limited to
  // the given protocols.
  auto webDenies = [](std::string_view name, std::string_view protocols) {
    return clusterPolicy(std::string(name),
                         cnp(name, "Admin", 10, kWebSubject, rule("Deny", kFromAll, protocols)));
  };
  // Only ports 80 and 81 are probed for TCP, and 80 and 5353 for UDP. The named-port case denies
  // client's egress to every network for port "http". It expects only TCP 80 to web to be dropped,
  // and TCP 80 to outside to pass.
  run({
      {"a TCP port number",
       {webDenies("tcp-80", R"({"tcp":{"destinationPort":{"number":80}}})")},
       {{kClient, kWeb, "tcp4", 80, false},
        {kClient, kWeb, "tcp4", 81, true},
        {kClient, kWeb, "udp4", 80, true}}},
      {"a TCP range includes both ends",
       {webDenies("tcp-80-81", R"({"tcp":{"destinationPort":{"range":{"start":80,"end":81}}}})")},
       {{kClient, kWeb, "tcp6", 80, false},
        {kClient, kWeb, "tcp6", 81, false},
        {kClient, kWeb, "udp6", 80, true}}},
      {"a UDP port number",
       {webDenies("udp-5353", R"({"udp":{"destinationPort":{"number":5353}}})")},
       {{kClient, kWeb, "udp4", kUdpPort, false},
        {kClient, kWeb, "udp4", 80, true},
        {kClient, kWeb, "tcp4", 80, true}}},
      {"a named port resolves on the destination pod",
       {clusterPolicy("named", cnp("named", "Admin", 10, kClientSubject, "",
                                   rule("Deny", R"("to":[{"networks":["0.0.0.0/0","::/0"]}])",
                                        R"({"destinationNamedPort":"http"})")))},
       {{kClient, kWeb, "tcp4", 80, false},
        {kClient, kWeb, "tcp6", 81, true},
        {kClient, kWeb, "udp4", 80, true},
        {kClient, kOutside, "tcp4", 80, true}}},
  });
}

TEST_F(ClusterPolicyE2E, WhatCannotBeEvaluatedFailsClosedAndUnknownValues) {
  // Builds a policy at priority 10 on web with the given ingress rules, in the Admin tier unless
  // another tier is named.
  auto web = [](std::string_view name, std::string_view rules, std::string_view tier = "Admin") {
    return clusterPolicy(std::string(name), cnp(name, tier, 10, kWebSubject, rules));
  };
  const std::string denyAll = rule("Deny", kFromAll);
  // Two cases also expect log lines, matched with their quotes, once the probes settle. The
  // unknown-tier case uses "admin" in lower case and a policy with no tier, and expects both to
  // leave traffic open.
  run({
      {"an empty peer in a Deny rule denies every protocol",
       {web("empty-peer",
            rule("Deny", R"("from":[{}])", R"({"tcp":{"destinationPort":{"number":80}}})"))},
       {{kClient, kWeb, "udp4", kUdpPort, false}, {kClient, kWeb, "tcp6", 81, false}},
       "\"ClusterNetworkPolicy rule fails closed\""},
      {"an Accept rule with an unknown peer member matches nothing, its other peers neither",
       {web("unknown-peer",
            rule("Accept", R"("from":[{"namespaces":{}},{"serviceAccounts":{"name":"x"}}])") + "," +
                denyAll)},
       {{kClient, kWeb, "tcp4", 80, false}}},
      {"a Pass rule with an unknown member of tcp denies everything",
       {web("tcp-flags", rule("Pass", kFromAll,
                              R"({"tcp":{"destinationPort":{"number":81},"flags":["SYN"]}})"))},
       {{kClient, kWeb, "tcp4", 80, false}, {kClient, kWeb, "udp6", kUdpPort, false}}},
      {"an empty protocols entry in an egress Deny rule denies every egress packet",
       {clusterPolicy("empty-entry",
                      cnp("empty-entry", "Admin", 10, kClientSubject, "",
                          rule("Deny", R"("to":[{"networks":["203.0.113.0/24"]}])", "{}")))},
       {{kClient, kWeb, "tcp4", 80, false}, {kClient, kOutside, "udp6", kUdpPort, false}}},
      {"tcp without destinationPort, and an empty destinationPort, fail closed",
       {web("tcp-empty", rule("Pass", kFromAll, R"({"tcp":{}})")),
        clusterPolicy("port-empty",
                      cnp("port-empty", "Baseline", 10, kDbSubject,
                          rule("Deny", kFromAll, R"({"udp":{"destinationPort":{}}})")))},
       {{kClient, kWeb, "udp4", kUdpPort, false}, {kClient, kDb, "tcp4", 81, false}}},
      {"an Accept rule with an icmp entry matches nothing",
       {web("icmp", rule("Accept", kFromAll, R"({"icmp":{"type":8}})") + "," + denyAll)},
       {{kClient, kWeb, "tcp6", 80, false}}},
      {"an empty egress peer in a Deny rule",
       {clusterPolicy("empty-to", cnp("empty-to", "Baseline", 10, kClientSubject, "",
                                      rule("Deny", R"("to":[{}])")))},
       {{kClient, kOutside, "tcp4", 80, false}, {kClient, kDb, "tcp6", 80, false}}},
      {"a subject with an unknown member selects no pod",
       {clusterPolicy(
           "odd-subject",
           cnp("odd-subject", "Admin", 10,
               R"({"pods":{"podSelector":{"matchLabels":{"pod":"web"}}},"serviceAccounts":{}})",
               denyAll))},
       {{kClient, kWeb, "tcp4", 80, true}},
       "\"Ignoring ClusterNetworkPolicy\" policy=\"odd-subject\""},
      {"an unknown action acts as Deny",
       {web("allow", rule("Allow", kFromAll)),
        clusterPolicy("no-action", cnp("no-action", "Admin", 10, kDbSubject,
                                       R"({"name":"x","from":[{"namespaces":{}}]})"))},
       {{kClient, kWeb, "tcp4", 80, false}, {kClient, kDb, "udp4", kUdpPort, false}}},
      {"an unknown tier, or none, is ignored",
       {web("lower-case", denyAll, "admin"),
        clusterPolicy(
            "no-tier",
            R"({"metadata":{"name":"no-tier"},"spec":{"priority":1,"subject":{"namespaces":{}},"ingress":[{"action":"Deny","from":[{"namespaces":{}}]}]}})")},
       {{kClient, kWeb, "tcp4", 80, true}, {kClient, kDb, "udp6", kUdpPort, true}},
       "\"Ignoring ClusterNetworkPolicy\" policy=\"lower-case\" tier=\"admin\""},
  });
}

TEST_F(ClusterPolicyE2E, TogetherWithTheV1alpha1Kinds) {
  // Builds a v1alpha1 AdminNetworkPolicy. It has no tier field, and its rules are passed as raw
  // JSON.
  auto anp = [](std::string_view name, int priority, std::string_view subject,
                std::string_view ingress) {
    return Object{"adminnetworkpolicies", std::string(name),
                  fmt::format(R"({{"metadata":{{"name":"{}"}},"spec":{{"priority":{},)"
                              R"("subject":{},"ingress":[{}]}}}})",
                              name, priority, subject, ingress)};
  };
  auto banp = [](std::string_view subject, std::string_view ingress) {
    // The key, and the name in the JSON, is always "default".
    return Object{"baselineadminnetworkpolicies", "default",
                  fmt::format(R"({{"metadata":{{"name":"default"}},"spec":{{)"
                              R"("subject":{},"ingress":[{}]}}}})",
                              subject, ingress)};
  };
  // These rules use the v1alpha1 action Allow and carry no name.
  const std::string allowAll = R"({"action":"Allow","from":[{"namespaces":{}}]})";
  const std::string denyAll = R"({"action":"Deny","from":[{"namespaces":{}}]})";
  const std::string passAll = R"({"action":"Pass","from":[{"namespaces":{}}]})";
  // In the Pass case, anp-allow and cnp-pass both sit on web, and the Baseline bl-deny is expected
  // to drop. On db, anp-pass and cnp-accept-db sit together with a Baseline Deny, which is also
  // expected to drop.
  run({
      {"an AdminNetworkPolicy Deny beats a ClusterNetworkPolicy Accept of a lower number",
       {anp("anp-deny", 50, kWebSubject, denyAll),
        clusterPolicy("cnp-accept",
                      cnp("cnp-accept", "Admin", 1, kWebSubject, rule("Accept", kFromAll)))},
       {{kClient, kWeb, "tcp4", 80, false}}},
      {"an Admin Pass of either kind beats an Accept of the other",
       {anp("anp-allow", 1, kWebSubject, allowAll),
        clusterPolicy("cnp-pass",
                      cnp("cnp-pass", "Admin", 50, kWebSubject, rule("Pass", kFromAll))),
        clusterPolicy("bl-deny",
                      cnp("bl-deny", "Baseline", 1, kWebSubject, rule("Deny", kFromAll))),
        anp("anp-pass", 1, kDbSubject, passAll),
        clusterPolicy("cnp-accept-db",
                      cnp("cnp-accept-db", "Admin", 1, kDbSubject, rule("Accept", kFromAll))),
        banp(kDbSubject, denyAll)},
       {{kClient, kWeb, "tcp6", 80, false}, {kClient, kDb, "udp4", kUdpPort, false}}},
      {"duplicated policies decide as either copy",
       {anp("anp-copy", 5, kWebSubject,
            R"({"action":"Allow","from":[{"pods":{"namespaceSelector":{},"podSelector":{"matchLabels":{"pod":"client"}}}}]},)" +
                denyAll),
        clusterPolicy("cnp-copy",
                      cnp("cnp-copy", "Admin", 5, kWebSubject,
                          rule("Accept", fromPod("client")) + "," + rule("Deny", kFromAll)))},
       {{kClient, kWeb, "tcp4", 80, true}, {kStranger, kWeb, "tcp6", 80, false}}},
      {"a Baseline Deny of either kind drops",
       {banp(
            R"({"namespaces":{}})",
            R"({"action":"Deny","from":[{"pods":{"namespaceSelector":{},"podSelector":{"matchLabels":{"pod":"stranger"}}}}]})"),
        clusterPolicy("bl-accept",
                      cnp("bl-accept", "Baseline", 1, kWebSubject, rule("Accept", kFromAll))),
        clusterPolicy("bl-deny-db", cnp("bl-deny-db", "Baseline", 1, kDbSubject,
                                        rule("Deny", fromPod("client"))))},
       {{kStranger, kWeb, "tcp4", 80, false},
        {kClient, kWeb, "tcp4", 80, true},
        {kClient, kDb, "tcp6", 80, false},
        {kWeb, kDb, "udp4", kUdpPort, true}}},
      {"an Admin Accept with no AdminNetworkPolicy match overrides a NetworkPolicy",
       {clusterPolicy("cnp-accept",
                      cnp("cnp-accept", "Admin", 1, kWebSubject, rule("Accept", kFromAll))),
        networkPolicy("prod", "web", std::string(kDenyAll))},
       {{kClient, kWeb, "tcp4", 80, true}, {kStranger, kWeb, "udp6", kUdpPort, true}}},
  });
}

}  // namespace
}  // namespace quellbar::testing
