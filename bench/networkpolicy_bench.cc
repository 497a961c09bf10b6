// Targets (verbosity 0, one thread):
//   getPodAssignedToIP                                      at most 100 ns
//   getNetworkPoliciesForPod, 1,000 policies / 100 namespaces  at most 1 us
//   evaluatePacket between two pods whose namespaces hold 10 policies each, in a cluster of
//   100 namespaces, 1,000 NetworkPolicies and 10,000 pods     at most 0.5 us
//   the same with 100,000 pods                              at most 20 % slower than 10,000
//   the same (10,000 pods) as the packet callback asks, with the verdict of every policy: with
//   no policy in dry-run, as fast as without asking; with one NetworkPolicy in dry-run selecting
//   the destination pod (so that the packet is walked twice), at most twice that time
//   the same (10,000 pods) with both admin tiers on: 50 AdminNetworkPolicies, a quarter of
//   them selecting each end, walked to their end ("Pass"), and a BaselineAdminNetworkPolicy
//   walked without a match by a packet between two pods that no NetworkPolicy selects:
//   at most 1 us; with 500 AdminNetworkPolicies at most 2 us. The packet between pods that
//   NetworkPolicies select (the baseline is then not consulted) is measured alongside.
//   the same (10,000 pods) with both ClusterNetworkPolicy tiers on: 50 ClusterNetworkPolicies,
//   half of each tier, an eighth of them selecting each end in each tier, walked to their end
//   ("NoMatch") in both directions and both tiers by a packet between two pods that no
//   NetworkPolicy selects: at most 1 us; with 500 at most 2 us.
//   the admin index of 10,000 Namespaces, 1,000 Nodes, 50 AdminNetworkPolicies and a
//   BaselineAdminNetworkPolicy: built from the caches in at most 200 ms; one Namespace event
//   (a relabelled Namespace) taken in at most 50 us (it grows with the square root of the
//   number of Namespaces, not with the number); the initial listing taken in one notification
//   at a time, as the handlers get it, within 1 s.
#include <benchmark/benchmark.h>
#include <fmt/format.h>
#include <sys/resource.h>

#include <algorithm>
#include <chrono>
#include <map>
#include <memory>
#include <stop_token>
#include <string>
#include <thread>
#include <tuple>
#include <utility>
#include <vector>

#include "log/testing.h"
#include "networkpolicy/controller.h"
#include "networkpolicy/testing.h"
#include "policy/admin_index.h"

namespace quellbar {
namespace {

// Voluntary context switches of the calling thread so far: each is a wait, here for a lock.
long voluntarySwitches() {
  rusage usage{};
  getrusage(RUSAGE_THREAD, &usage);
  return usage.ru_nvcsw;
}

using testing::AdminPolicyBuilder;
using testing::ClusterFixture;
using testing::fromNamespaces;
using testing::fromPods;
using testing::ipBlockPeer;
using testing::makeNamespace;
using testing::makeNode;
using testing::makePacket;
using testing::namedPortOf;
using testing::namespacePeer;
using testing::PodBuilder;
using testing::podInNamespacePeer;
using testing::podPeer;
using testing::PolicyBuilder;
using testing::portNumber;
using testing::portOf;
using testing::portRange;
using testing::selectorOf;
using testing::toNetworks;
using testing::toNodes;
using testing::toPods;

constexpr int kNamespaces = 100;
constexpr int kPoliciesPerNamespace = 10;
constexpr int kApps = 10;

std::string nsName(int n) { return fmt::format("ns-{}", n); }
// Pod j of namespace n: app-(j % 10), 10.n.(j / 250).(j % 250 + 1).
std::string podIP(int n, int j) { return fmt::format("10.{}.{}.{}", n, j / 250, j % 250 + 1); }
// With the admin tiers, ns-15 and ns-29 (both team-1) hold one more pod each, "free", labelled
// app-free, which no NetworkPolicy selects: 10.n.200.1.
std::string freePodIP(int n) { return fmt::format("10.{}.200.1", n); }

// 100 namespaces, 10 NetworkPolicies in each (1,000), `pods` pods spread evenly. Policy i of a
// namespace selects app-i; odd ones restrict ingress, even ones egress, with a mix of ports,
// address blocks and selectors as clusters write them.
//
// With `adminPolicies` > 0, both admin tiers are on: that many AdminNetworkPolicies whose subjects
// pick a team of namespaces (team-i % 4, so a quarter of them apply to a pod of team-1) or a pod
// label, with Deny and Allow rules that the benchmark's packet walks past, and a
// BaselineAdminNetworkPolicy for every pod that allows it.
//
// With `dryRun`, one more NetworkPolicy in ns-29, in dry-run, selects app-9 for ingress and
// admits TCP 443 only.
class Cluster {
 public:
  explicit Cluster(int pods, int adminPolicies = 0, int clusterPolicies = 0, bool dryRun = false)
      : fx_(configFor(adminPolicies > 0, clusterPolicies > 0), logs_.logger()) {
    std::vector<ObjectPtr> namespaces, policies, podObjs;
    for (int n = 0; n < kNamespaces; ++n) {
      namespaces.push_back(makeNamespace(nsName(n), {{"team", fmt::format("team-{}", n % 7)},
                                                     {"kubernetes.io/metadata.name", nsName(n)}}));
      for (int i = 0; i < kPoliciesPerNamespace; ++i) {
        PolicyBuilder p(nsName(n), fmt::format("policy-{}", i));
        p.podSelector(selectorOf({{"app", fmt::format("app-{}", i)}}));
        if (i % 2 == 1) {
          p.types({"Ingress"})
              .ingress({portOf("TCP", 443)}, {ipBlockPeer("192.168.0.0/16", {"192.168.7.0/24"})})
              .ingress({namedPortOf("TCP", "http"), portOf("TCP", 8000, 8100)},
                       {podPeer(selectorOf({{"app", "app-9"}})),
                        namespacePeer(selectorOf({{"team", "team-3"}})),
                        podInNamespacePeer(selectorOf({{"team", "team-1"}}),
                                           selectorOf({{"app", "app-2"}}))});
        } else {
          p.types({"Egress"})
              .egress({portOf("UDP", 53)}, {namespacePeer(selectorOf({{"team", "team-5"}}))})
              .egress({portOf("TCP", 5432)}, {podPeer(selectorOf({{"app", "app-4"}}))})
              .egress({namedPortOf("TCP", "http")},
                      {ipBlockPeer("172.16.0.0/12"),
                       podInNamespacePeer(selectorOf({{"team", "team-1"}}), selectorOf({}))});
        }
        policies.push_back(p.build());
      }
    }
    if (dryRun) {
      policies.push_back(PolicyBuilder(nsName(29), "staged")
                             .podSelector(selectorOf({{"app", "app-9"}}))
                             .types({"Ingress"})
                             .ingress({portOf("TCP", 443)}, {})
                             .dryRun()
                             .build());
    }
    const int perNamespace = pods / kNamespaces;
    for (int n = 0; n < kNamespaces; ++n) {
      for (int j = 0; j < perNamespace; ++j) {
        podObjs.push_back(PodBuilder(nsName(n), fmt::format("pod-{}", j))
                              .labels({{"app", fmt::format("app-{}", j % kApps)},
                                       {"pod-template-hash", fmt::format("h{}", j)}})
                              .ip(podIP(n, j))
                              .port("http", 80)
                              .node(n % 10 == 0 ? "node-a" : fmt::format("node-{}", n % 10))
                              .build());
      }
    }
    fx_.replace(Kind::kNamespace, std::move(namespaces));
    fx_.replace(Kind::kNetworkPolicy, std::move(policies));
    if (adminPolicies > 0 || clusterPolicies > 0) {
      for (int n : {15, 29}) {
        podObjs.push_back(PodBuilder(nsName(n), "free")
                              .labels({{"app", "app-free"}})
                              .ip(freePodIP(n))
                              .port("http", 80)
                              .node("node-1")
                              .build());
      }
    }
    fx_.replace(Kind::kPod, std::move(podObjs));
    if (adminPolicies > 0) addAdminPolicies(adminPolicies);
    if (clusterPolicies > 0) addClusterPolicies(clusterPolicies);
  }

  const Controller& controller() { return fx_.controller(); }
  const Context& ctx() { return fx_.ctx(); }

  static Cluster& get(int pods, int adminPolicies = 0, int clusterPolicies = 0,
                      bool dryRun = false) {
    static std::map<std::tuple<int, int, int, bool>, std::unique_ptr<Cluster>> clusters;
    auto& c = clusters[{pods, adminPolicies, clusterPolicies, dryRun}];
    if (!c) c = std::make_unique<Cluster>(pods, adminPolicies, clusterPolicies, dryRun);
    return *c;
  }

 private:
  static Config configFor(bool admin, bool cluster) {
    Config config = ClusterFixture::defaultConfig();
    config.AdminNetworkPolicy = admin;
    config.BaselineAdminNetworkPolicy = admin;
    config.ClusterNetworkPolicy = cluster;
    return config;
  }

  static ClusterNetworkPolicyProtocol tcpPorts(std::optional<int32_t> number, int32_t start = 0,
                                               int32_t end = 0) {
    ClusterNetworkPolicyProtocol e;
    ClusterNetworkPolicyPort port;
    if (number) {
      port.number = number;
    } else {
      port.range = ClusterNetworkPolicyPortRange{start, end};
    }
    e.tcp = ClusterNetworkPolicyProtocolPorts{port, false};
    return e;
  }

  // ClusterNetworkPolicies of the shapes the admin ones have, alternately of each tier; those
  // of a tier pick a team of namespaces (a quarter of them team-1) or a pod label. Their rules
  // are passed by the benchmark's packet; Nodes with addresses for the `nodes` peers.
  void addClusterPolicies(int count) {
    std::vector<ObjectPtr> nodes, cnps;
    for (int n = 0; n < 10; ++n) {
      auto node = std::make_shared<Node>(*makeNode(n == 0 ? "node-a" : fmt::format("node-{}", n),
                                                   {{"zone", fmt::format("zone-{}", n % 3)}}));
      node->status.addresses = {{"InternalIP", fmt::format("172.31.0.{}", n + 1)},
                                {"Hostname", node->metadata.name}};
      node->status.parseAddresses();
      nodes.push_back(std::move(node));
    }
    for (int i = 0; i < count; ++i) {
      auto p = std::make_shared<ClusterNetworkPolicy>();
      p->metadata.name = fmt::format("cluster-{:03d}", i);
      p->spec.tier = i % 2 == 0 ? "Admin" : "Baseline";
      p->spec.priority = i * 10;
      const int k = i / 2;
      const LabelSelector team = selectorOf({{"team", fmt::format("team-{}", k % 4)}});
      if (k % 2 == 0) {
        p->spec.subject.namespaces = team;
      } else {
        p->spec.subject.pods = NamespacedPod{team, selectorOf({}, {{"app", "Exists", {}}})};
      }
      ClusterNetworkPolicyIngressRule denyIn{"deny-team-6", "Deny", {}, {}};
      denyIn.from.push_back({selectorOf({{"team", "team-6"}}), std::nullopt, false});
      denyIn.protocols = {tcpPorts(22), tcpPorts(std::nullopt, 6000, 6999)};
      ClusterNetworkPolicyIngressRule acceptIn{"accept-web", "Accept", {}, {}};
      acceptIn.from.push_back(
          {std::nullopt,
           NamespacedPod{selectorOf({{"team", "team-2"}}), selectorOf({{"app", "app-1"}})}, false});
      acceptIn.protocols = {tcpPorts(80)};
      ClusterNetworkPolicyEgressRule denyOut{"deny-out", "Deny", {}, {}};
      ClusterNetworkPolicyEgressPeer networks;
      networks.networks = std::vector<std::string>{"203.0.113.0/24", "198.51.100.0/24"};
      ClusterNetworkPolicyEgressPeer zone;
      zone.nodes = selectorOf({{"zone", "zone-9"}});
      denyOut.to = {networks, zone};
      ClusterNetworkPolicyEgressRule acceptOut{"accept-db", "Accept", {}, {}};
      ClusterNetworkPolicyEgressPeer db;
      db.pods = NamespacedPod{selectorOf({{"team", "team-5"}}), selectorOf({{"app", "app-9"}})};
      acceptOut.to = {db};
      acceptOut.protocols = {tcpPorts(std::nullopt, 80, 80)};
      ClusterNetworkPolicyProtocol named;
      named.destinationNamedPort = "postgres";
      acceptOut.protocols.push_back(named);
      for (auto& peer : denyOut.to) peer.parseRanges();
      for (auto& peer : acceptOut.to) peer.parseRanges();
      p->spec.ingress = {denyIn, acceptIn};
      p->spec.egress = {denyOut, acceptOut};
      cnps.push_back(std::move(p));
    }
    fx_.replace(Kind::kNode, std::move(nodes));
    fx_.replace(Kind::kClusterNetworkPolicy, std::move(cnps));
  }

  void addAdminPolicies(int count) {
    std::vector<ObjectPtr> nodes, anps;
    for (int n = 0; n < 10; ++n) {
      nodes.push_back(makeNode(n == 0 ? "node-a" : fmt::format("node-{}", n),
                               {{"zone", fmt::format("zone-{}", n % 3)}}));
    }
    for (int i = 0; i < count; ++i) {
      AdminPolicyBuilder p(fmt::format("admin-{:03d}", i), i * 10);
      if (i % 2 == 0) {
        p.subjectNamespaces(selectorOf({{"team", fmt::format("team-{}", i % 4)}}));
      } else {
        p.subjectPods(selectorOf({{"team", fmt::format("team-{}", i % 4)}}),
                      selectorOf({}, {{"app", "Exists", {}}}));
      }
      p.ingress("Deny", {portNumber("TCP", 22), portRange("TCP", 6000, 6999)},
                {fromNamespaces(selectorOf({{"team", "team-6"}}))})
          .ingress("Allow", {portNumber("TCP", 80)},
                   {fromPods(selectorOf({{"team", "team-2"}}), selectorOf({{"app", "app-1"}}))})
          .egress("Deny", {},
                  {toNetworks({"203.0.113.0/24", "198.51.100.0/24"}),
                   toNodes(selectorOf({{"zone", "zone-9"}}))})
          .egress("Allow", {portRange("TCP", 80, 80)},
                  {toPods(selectorOf({{"team", "team-5"}}), selectorOf({{"app", "app-9"}}))});
      anps.push_back(p.build());
    }
    std::vector<ObjectPtr> banps = {
        AdminPolicyBuilder("default")
            .subjectNamespaces(selectorOf({}))
            .ingress("Deny", {portNumber("TCP", 23)}, {fromNamespaces(selectorOf({}))})
            .egress("Deny", {portNumber("TCP", 25)}, {toNetworks({"0.0.0.0/0"})})
            .buildBaseline()};
    fx_.replace(Kind::kNode, std::move(nodes));
    fx_.replace(Kind::kAdminNetworkPolicy, std::move(anps));
    fx_.replace(Kind::kBaselineAdminNetworkPolicy, std::move(banps));
  }

  ::quellbar::testing::LogCapture logs_{0};
  ClusterFixture fx_;
};

void BM_GetPodAssignedToIP(benchmark::State& state) {
  Cluster& cluster = Cluster::get(10000);
  const std::string ip = podIP(42, 57);
  const Controller& c = cluster.controller();
  for (auto _ : state) {
    auto pod = c.getPodAssignedToIP(ip);
    benchmark::DoNotOptimize(pod);
  }
}
BENCHMARK(BM_GetPodAssignedToIP);

void BM_GetNetworkPoliciesForPod(benchmark::State& state) {
  Cluster& cluster = Cluster::get(10000);
  const Controller& c = cluster.controller();
  auto pod = c.getPodAssignedToIP(podIP(42, 57));
  if (!pod) state.SkipWithError("no pod");
  for (auto _ : state) {
    auto policies = c.getNetworkPoliciesForPod(pod.get());
    benchmark::DoNotOptimize(policies.size());
  }
}
BENCHMARK(BM_GetNetworkPoliciesForPod);

// From ns-15/pod-2 (app-2, selected by the egress policy-2) to ns-29/pod-9 (app-9, selected
// by the ingress policy-9) on the named port http. Both namespaces are team-1; each direction
// passes refused ports, an address block and selectors that do not match, and is admitted by
// its last peer after a namespace look-up.
void BM_EvaluatePacket(benchmark::State& state) {
  Cluster& cluster = Cluster::get(static_cast<int>(state.range(0)));
  const Controller& c = cluster.controller();
  const packet p = makePacket(podIP(15, 2), podIP(29, 9), "TCP", 40000, 80);
  if (!c.evaluatePacket(cluster.ctx(), p)) state.SkipWithError("packet refused");
  for (auto _ : state) {
    bool ok = c.evaluatePacket(cluster.ctx(), p);
    benchmark::DoNotOptimize(ok);
  }
}
BENCHMARK(BM_EvaluatePacket)->Arg(10000)->Arg(100000);

// The same packet as the packet callback judges it: with its decision, counted by policy.
void BM_EvaluatePacketCountedDecision(benchmark::State& state) {
  Cluster& cluster = Cluster::get(static_cast<int>(state.range(0)));
  const Controller& c = cluster.controller();
  const packet p = makePacket(podIP(15, 2), podIP(29, 9), "TCP", 40000, 80);
  for (auto _ : state) {
    Decision d;
    const bool ok = c.evaluatePacket(cluster.ctx(), p, d);
    c.decisionCounters().count(d, ok);
    benchmark::DoNotOptimize(d);
  }
}
BENCHMARK(BM_EvaluatePacketCountedDecision)->Arg(10000);

// The packet of BM_EvaluatePacket as the packet callback judges it, asking for the verdict of
// every policy too: state.range(0) is 0 without a policy in dry-run, 1 with the dry-run policy
// that selects the destination.
void BM_EvaluatePacketDryRun(benchmark::State& state) {
  const bool dryRun = state.range(0) != 0;
  Cluster& cluster = Cluster::get(10000, 0, 0, dryRun);
  const Controller& c = cluster.controller();
  const packet p = makePacket(podIP(15, 2), podIP(29, 9), "TCP", 40000, 80);
  {
    Decision d;
    DryRunVerdict v;
    if (!c.evaluatePacket(cluster.ctx(), p, d, &v)) state.SkipWithError("packet refused");
    if (v.evaluated != dryRun) state.SkipWithError("the dry-run walk is not as expected");
  }
  for (auto _ : state) {
    Decision d;
    DryRunVerdict v;
    const bool ok = c.evaluatePacket(cluster.ctx(), p, d, &v);
    benchmark::DoNotOptimize(ok);
    benchmark::DoNotOptimize(v);
  }
}
BENCHMARK(BM_EvaluatePacketDryRun)->Arg(0)->Arg(1);

// With both admin tiers on and state.range(0) AdminNetworkPolicies, a quarter of which select
// each end and are walked to their end. `free`: between the two pods that no NetworkPolicy
// selects, so that the baseline policy is walked both ways without a match; otherwise the packet
// of BM_EvaluatePacket, which the NetworkPolicies decide.
void evaluateWithAdminTiers(benchmark::State& state, bool free) {
  Cluster& cluster = Cluster::get(10000, static_cast<int>(state.range(0)));
  const Controller& c = cluster.controller();
  const std::string src = free ? freePodIP(15) : podIP(15, 2);
  const std::string dst = free ? freePodIP(29) : podIP(29, 9);
  const packet p = makePacket(src, dst, "TCP", 40000, 80);
  for (const std::string& ip : {src, dst}) {
    const std::shared_ptr<const Pod> pod = c.getPodAssignedToIP(ip);
    if (!pod || c.policies().getAdminNetworkPoliciesForPod(cluster.ctx(), pod.get()).size() * 5 <
                    static_cast<size_t>(state.range(0))) {
      state.SkipWithError("too few admin policies apply to an end");
    }
    if (pod && free != c.getNetworkPoliciesForPod(pod.get()).empty()) {
      state.SkipWithError("unexpected NetworkPolicies");
    }
  }
  if (!c.evaluatePacket(cluster.ctx(), p)) state.SkipWithError("packet refused");
  for (auto _ : state) {
    bool ok = c.evaluatePacket(cluster.ctx(), p);
    benchmark::DoNotOptimize(ok);
  }
}

void BM_EvaluatePacketAdminTiers(benchmark::State& state) { evaluateWithAdminTiers(state, true); }
BENCHMARK(BM_EvaluatePacketAdminTiers)->Arg(50)->Arg(500);

void BM_EvaluatePacketAdminTiersNetworkPolicies(benchmark::State& state) {
  evaluateWithAdminTiers(state, false);
}
BENCHMARK(BM_EvaluatePacketAdminTiersNetworkPolicies)->Arg(50)->Arg(500);

// With both ClusterNetworkPolicy tiers on and state.range(0) ClusterNetworkPolicies: the packet
// between the two pods that no NetworkPolicy selects walks, in both directions, the Admin and
// the Baseline policies selecting each end (an eighth of all in each tier) to their end.
void BM_EvaluatePacketClusterTiers(benchmark::State& state) {
  const int count = static_cast<int>(state.range(0));
  Cluster& cluster = Cluster::get(10000, 0, count);
  const Controller& c = cluster.controller();
  const packet p = makePacket(freePodIP(15), freePodIP(29), "TCP", 40000, 80);
  for (const std::string& ip : {freePodIP(15), freePodIP(29)}) {
    const std::shared_ptr<const Pod> pod = c.getPodAssignedToIP(ip);
    for (std::string_view tier : {kTierAdmin, kTierBaseline}) {
      if (!pod ||
          c.policies().getClusterNetworkPoliciesForPod(cluster.ctx(), pod.get(), tier).size() * 10 <
              static_cast<size_t>(count)) {
        state.SkipWithError("too few cluster policies apply to an end");
      }
    }
    if (pod && !c.getNetworkPoliciesForPod(pod.get()).empty()) {
      state.SkipWithError("unexpected NetworkPolicies");
    }
  }
  Decision d;
  if (!c.evaluatePacket(cluster.ctx(), p, d) || d.tier != DecisionTier::kDefault) {
    state.SkipWithError("packet refused or decided by a rule");
  }
  for (auto _ : state) {
    bool ok = c.evaluatePacket(cluster.ctx(), p);
    benchmark::DoNotOptimize(ok);
  }
}
BENCHMARK(BM_EvaluatePacketClusterTiers)->Arg(50)->Arg(500);

// ---- the admin index at scale

// A cluster for the admin index alone, in caches that no controller watches: `namespaces`
// Namespaces in teams of 40, 1,000 Nodes in three zones, 50 AdminNetworkPolicies of the
// shapes above (subjects by team, by team and pod label; peers by team, pods, zone and
// networks) and a BaselineAdminNetworkPolicy for everything.
// The four caches the admin index reads, empty until filled.
struct AdminCaches {
  std::unique_ptr<AdminIndexHolder> holder() const {
    return std::make_unique<AdminIndexHolder>(AdminNetworkPolicyLister(admin),
                                              BaselineAdminNetworkPolicyLister(baseline),
                                              NamespaceLister(namespaces), NodeLister(nodes));
  }

  std::shared_ptr<WatchCache> namespaces = std::make_shared<WatchCache>(Kind::kNamespace);
  std::shared_ptr<WatchCache> nodes = std::make_shared<WatchCache>(Kind::kNode);
  std::shared_ptr<WatchCache> admin = std::make_shared<WatchCache>(Kind::kAdminNetworkPolicy);
  std::shared_ptr<WatchCache> baseline =
      std::make_shared<WatchCache>(Kind::kBaselineAdminNetworkPolicy);
};

struct AdminCluster : AdminCaches {
  static constexpr int kNodes = 1000;
  static constexpr int kAdminPolicies = 50;

  explicit AdminCluster(int namespaceCount) {
    std::vector<ObjectPtr> objs;
    for (int n = 0; n < namespaceCount; ++n) objs.push_back(namespaceObj(n, n % 40));
    namespaces->replace(std::exchange(objs, {}), "1");
    for (int n = 0; n < kNodes; ++n) {
      objs.push_back(makeNode(fmt::format("node-{}", n),
                              {{"zone", fmt::format("zone-{}", n % 3)},
                               {"node.kubernetes.io/instance-type", n % 2 ? "large" : "small"},
                               {"kubernetes.io/hostname", fmt::format("node-{}", n)}}));
    }
    nodes->replace(std::exchange(objs, {}), "1");
    for (int i = 0; i < kAdminPolicies; ++i) {
      AdminPolicyBuilder p(fmt::format("admin-{:03d}", i), i * 10);
      if (i % 2 == 0) {
        p.subjectNamespaces(selectorOf({{"team", fmt::format("team-{}", i % 40)}}));
      } else {
        p.subjectPods(selectorOf({{"team", fmt::format("team-{}", i % 40)}}),
                      selectorOf({}, {{"app", "Exists", {}}}));
      }
      p.ingress("Deny", {portNumber("TCP", 22)},
                {fromNamespaces(selectorOf({{"team", fmt::format("team-{}", (i + 1) % 40)}}))})
          .ingress("Allow", {portNumber("TCP", 80)},
                   {fromPods(selectorOf({{"env", "prod"}}), selectorOf({{"app", "app-1"}}))})
          .egress("Deny", {},
                  {toNetworks({"203.0.113.0/24"}),
                   toNodes(selectorOf({{"zone", fmt::format("zone-{}", i % 3)}}))})
          .egress("Allow", {portRange("TCP", 80, 80)},
                  {toPods(selectorOf({{"team", fmt::format("team-{}", (i + 2) % 40)}}),
                          selectorOf({{"app", "app-9"}}))});
      objs.push_back(p.build());
    }
    admin->replace(std::exchange(objs, {}), "1");
    objs.push_back(AdminPolicyBuilder("default")
                       .subjectNamespaces(selectorOf({}))
                       .egress("Deny", {portNumber("TCP", 25)}, {toNetworks({"0.0.0.0/0"})})
                       .buildBaseline());
    baseline->replace(std::exchange(objs, {}), "1");
  }

  static std::shared_ptr<const Namespace> namespaceObj(int n, int team) {
    return makeNamespace(nsName(n), {{"team", fmt::format("team-{}", team)},
                                     {"env", n % 3 ? "prod" : "dev"},
                                     {"kubernetes.io/metadata.name", nsName(n)}});
  }
};

AdminCluster& adminCluster(int namespaces) {
  static std::map<int, std::unique_ptr<AdminCluster>> clusters;
  auto& c = clusters[namespaces];
  if (!c) c = std::make_unique<AdminCluster>(namespaces);
  return *c;
}

// The whole index built from what the caches hold.
void BM_AdminIndexBuild(benchmark::State& state) {
  const AdminCluster& cluster = adminCluster(static_cast<int>(state.range(0)));
  for (auto _ : state) {
    auto holder = cluster.holder();
    benchmark::DoNotOptimize(holder->current());
    state.PauseTiming();
    holder.reset();
    state.ResumeTiming();
  }
}
BENCHMARK(BM_AdminIndexBuild)->Arg(10000)->Unit(benchmark::kMillisecond);

// One Namespace relabelled (to another team and back, in turns) and taken into the index, as
// its change handler does.
void BM_AdminIndexNamespaceEvent(benchmark::State& state) {
  AdminCluster& cluster = adminCluster(static_cast<int>(state.range(0)));
  auto holder = cluster.holder();
  int round = 0;
  for (auto _ : state) {
    state.PauseTiming();
    cluster.namespaces->update(AdminCluster::namespaceObj(4321, ++round % 2 ? 7 : 1));
    state.ResumeTiming();
    holder->namespaceChanged(nsName(4321));
  }
}
BENCHMARK(BM_AdminIndexNamespaceEvent)->Arg(5000)->Arg(10000)->Unit(benchmark::kMicrosecond);

// The initial listing of every cache taken in one notification at a time, as the change
// handlers get them: an index made while the caches were empty, the caches then filled, and
// every Namespace, every Node and every policy handed to the index one by one.
void BM_AdminIndexReplayInitialListing(benchmark::State& state) {
  const AdminCluster& cluster = adminCluster(static_cast<int>(state.range(0)));
  const std::vector<ObjectPtr> namespaces = cluster.namespaces->list();
  const std::vector<ObjectPtr> nodes = cluster.nodes->list();
  const std::vector<ObjectPtr> admin = cluster.admin->list();
  const std::vector<ObjectPtr> baseline = cluster.baseline->list();
  for (auto _ : state) {
    state.PauseTiming();
    AdminCaches fresh;
    auto holder = fresh.holder();
    fresh.namespaces->replace(namespaces, "2");
    fresh.nodes->replace(nodes, "2");
    fresh.admin->replace(admin, "2");
    fresh.baseline->replace(baseline, "2");
    state.ResumeTiming();
    for (const ObjectPtr& ns : namespaces) holder->namespaceChanged(ns->metadata.name);
    for (const ObjectPtr& node : nodes) holder->nodeChanged(node->metadata.name);
    for (size_t i = 0; i < admin.size() + baseline.size(); ++i) holder->policiesChanged();
    state.PauseTiming();
    holder.reset();
    state.ResumeTiming();
  }
}
BENCHMARK(BM_AdminIndexReplayInitialListing)
    ->Arg(10000)
    ->Iterations(1)
    ->Unit(benchmark::kMillisecond);

// DecisionCounters::count for a NetworkPolicy among 1,000 (2,000 series).
struct CountedPolicies {
  CounterVec vec{{.namespace_ = "bench", .name = "verdicts", .help = "v"},
                 {"tier", "namespace", "policy", "verdict"}};
  DecisionCounters counters{vec};
  Decision decision;
  CountedPolicies() {
    for (int i = 0; i < 1000; ++i) {
      counters.policyAdded(DecisionTier::kNetworkPolicy, nsName(i % kNamespaces),
                           fmt::format("policy-{}", i));
    }
    decision.tier = DecisionTier::kNetworkPolicy;
    decision.policy = PolicyBuilder(nsName(7), "policy-507").build();
  }
};

void BM_DecisionCountersCount(benchmark::State& state) {
  CountedPolicies p;
  bool accept = false;
  for (auto _ : state) {
    p.counters.count(p.decision, accept);
    accept = !accept;
  }
}
BENCHMARK(BM_DecisionCountersCount);

// A scrape of that family: before count() stopped waiting for deletions, a deletion during a
// scrape held count() up for about this long.
void BM_DecisionCountersCollect(benchmark::State& state) {
  CountedPolicies p;
  for (auto _ : state) {
    std::vector<FamilySnapshot> out;
    p.vec.collect(out);
    benchmark::DoNotOptimize(out);
  }
}
BENCHMARK(BM_DecisionCountersCollect);

// count() on one thread while another scrapes the family back to back and a third deletes and
// adds back another policy every millisecond. Reports the longest single call ("max_us", which on a
// busy machine mostly shows the thread being preempted) and how often the thread went to sleep
// ("waits": its voluntary context switches, that is waits for a lock): a count() that waits for
// a scrape shows it there.
void BM_DecisionCountersCountDuringScrapesAndDeletions(benchmark::State& state) {
  CountedPolicies p;
  std::jthread scraper([&](std::stop_token stop) {
    while (!stop.stop_requested()) {
      std::vector<FamilySnapshot> out;
      p.vec.collect(out);
      benchmark::DoNotOptimize(out);
    }
  });
  std::jthread churn([&](std::stop_token stop) {
    while (!stop.stop_requested()) {
      p.counters.policyDeleted(DecisionTier::kNetworkPolicy, nsName(3), "policy-3");
      p.counters.policyAdded(DecisionTier::kNetworkPolicy, nsName(3), "policy-3");
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
  });
  int64_t longest = 0;
  const long waitsBefore = voluntarySwitches();
  for (auto _ : state) {
    const auto start = std::chrono::steady_clock::now();
    p.counters.count(p.decision, true);
    const int64_t took = (std::chrono::steady_clock::now() - start).count();
    longest = std::max(longest, took);
  }
  state.counters["max_us"] = static_cast<double>(longest) / 1000;
  state.counters["waits"] = static_cast<double>(voluntarySwitches() - waitsBefore);
}
BENCHMARK(BM_DecisionCountersCountDuringScrapesAndDeletions)->Iterations(2000000);

}  // namespace
}  // namespace quellbar

BENCHMARK_MAIN();
