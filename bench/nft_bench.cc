// Targets, on this machine:
//   building the sync's batch from the caches (BM_BuildNFTablesBatch: listing 5,000
//   NetworkPolicies, collecting the local pods they select out of 100,000 pods, 200 of them on
//   this node and dual-stack, and building the transaction)              at most 20 ms
//   the whole sync against the kernel (BM_SyncNFTablesRules: the same, plus the connection and
//   the transaction with every acknowledgement; run in a network namespace of its own, as
//   root), wall time                                                     at most 50 ms
// The others show the shares: BM_CollectPodAddresses the address classification (5,000
// policies each naming 20 of 200 pods), BM_BuildRulesetBatch the batch for 200 pods' addresses
// alone, BM_SyncAgainstKernel the kernel's part with those addresses (the whole table replaced),
// BM_InPlaceSyncAgainstKernel the same when only set elements differ (read back, then one
// transaction for the sets), BM_UnchangedSyncAgainstKernel when nothing differs (read back
// alone).
#include <benchmark/benchmark.h>
#include <fmt/format.h>

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "log/testing.h"
#include "netns/netns.h"
#include "networkpolicy/controller.h"
#include "networkpolicy/testing.h"
#include "nft/ruleset.h"

namespace quellbar {
namespace {

using testing::ClusterFixture;
using testing::ipBlockPeer;
using testing::kLocalNode;
using testing::makeNamespace;
using testing::namespacePeer;
using testing::PodBuilder;
using testing::podInNamespacePeer;
using testing::podPeer;
using testing::PolicyBuilder;
using testing::portOf;
using testing::protocolOnly;
using testing::selectorOf;

constexpr int kPods = 200;

std::vector<std::string> podIPs() {
  std::vector<std::string> ips;
  for (int i = 0; i < kPods; ++i) {
    ips.push_back(fmt::format("10.200.{}.{}", i / 250, 10 + i % 250));
    ips.push_back(fmt::format("fd00:200::{:x}", 10 + i));
  }
  return ips;
}

PodAddresses podAddresses() {
  PodAddressCollector c;
  for (const auto& ip : podIPs()) c.add(ip);
  return c.take();
}

RulesetConfig benchConfig() {
  RulesetConfig config;
  config.dnsWorkaround = true;
  config.failOpen = true;
  return config;
}

// A network namespace of its own, which this thread stays in while the result lives, so that
// the ruleset synced is the benchmark's alone. nullopt, with the benchmark marked skipped,
// without root or when the namespace cannot be had.
struct OwnNamespace {
  testing::NetNs ns;
  testing::ScopedNetNsEnter entered;  // leaves before the namespace goes
};
std::optional<OwnNamespace> enterOwnNamespace(benchmark::State& state) {
  if (!testing::haveRoot()) {
    state.SkipWithError("needs root");
    return std::nullopt;
  }
  auto ns = testing::NetNs::create("qt-bench");
  if (!ns) {
    state.SkipWithError(ns.error().message().c_str());
    return std::nullopt;
  }
  auto entered = testing::ScopedNetNsEnter::enter(*ns);
  if (!entered) {
    state.SkipWithError(entered.error().message().c_str());
    return std::nullopt;
  }
  return OwnNamespace{std::move(*ns), std::move(*entered)};
}

void BM_CollectPodAddresses(benchmark::State& state) {
  const std::vector<std::string> ips = podIPs();
  for (auto _ : state) {
    PodAddressCollector c;
    for (int policy = 0; policy < 5000; ++policy) {
      for (int k = 0; k < 20; ++k) {
        const int pod = (policy * 7 + k) % kPods;
        c.add(ips[2 * pod]);
        c.add(ips[2 * pod + 1]);
      }
    }
    PodAddresses a = c.take();
    benchmark::DoNotOptimize(a);
  }
}
BENCHMARK(BM_CollectPodAddresses)->Unit(benchmark::kMillisecond);

void BM_BuildRulesetBatch(benchmark::State& state) {
  const PodAddresses addrs = podAddresses();
  const RulesetConfig config = benchConfig();
  for (auto _ : state) {
    auto batch = RulesetBatch::build(config, addrs, QueueForm::kXtables);
    if (!batch) {
      state.SkipWithError(batch.error().message().c_str());
      break;
    }
    benchmark::DoNotOptimize(batch->batch().byteSize());
  }
}
BENCHMARK(BM_BuildRulesetBatch)->Unit(benchmark::kMicrosecond);

void BM_SyncAgainstKernel(benchmark::State& state) {
  const auto own = enterOwnNamespace(state);
  if (!own) return;
  const PodAddresses addrs = podAddresses();
  const RulesetConfig config = benchConfig();
  for (auto _ : state) {
    auto conn = NftConn::open();
    if (!conn) {
      state.SkipWithError(conn.error().message().c_str());
      break;
    }
    auto batch = RulesetBatch::build(config, addrs);
    if (!batch) {
      state.SkipWithError(batch.error().message().c_str());
      break;
    }
    auto synced = replaceRuleset(*conn, *batch);
    if (!synced) {
      state.SkipWithError(synced.error().message().c_str());
      break;
    }
  }
}
BENCHMARK(BM_SyncAgainstKernel)->Unit(benchmark::kMillisecond)->UseRealTime();

// A resync in place: the table is as wanted but one pod of the 200 differs from one sync to
// the next, so each sync reads the table back and sends one transaction that flushes and
// refills both sets (SyncKind::kSetsUpdated). Set against BM_SyncAgainstKernel, which replaces
// the whole table; BM_UnchangedSyncAgainstKernel is the read-back alone, when nothing differs.
void syncInPlace(benchmark::State& state, bool alternate) {
  const auto own = enterOwnNamespace(state);
  if (!own) return;
  const RulesetConfig config = benchConfig();
  PodAddresses addrs[2] = {podAddresses(), podAddresses()};
  addrs[1].v4.back()[3] ^= 1;  // one pod moved to another address
  addrs[1].v6.back()[15] ^= 1;
  const SyncKind want = alternate ? SyncKind::kSetsUpdated : SyncKind::kUnchanged;
  {
    auto conn = NftConn::open();
    auto batch = RulesetBatch::build(config, addrs[0]);
    if (!conn || !batch || !replaceRuleset(*conn, *batch)) {
      state.SkipWithError("the first sync failed");
      return;
    }
  }
  size_t n = 0;
  for (auto _ : state) {
    auto conn = NftConn::open();
    if (!conn) {
      state.SkipWithError(conn.error().message().c_str());
      break;
    }
    auto batch = RulesetBatch::build(config, addrs[alternate ? ++n % 2 : 0]);
    if (!batch) {
      state.SkipWithError(batch.error().message().c_str());
      break;
    }
    auto synced = syncRuleset(*conn, *batch);
    if (!synced || synced->kind != want) {
      state.SkipWithError(synced ? "not synced in place" : synced.error().message().c_str());
      break;
    }
  }
}
void BM_InPlaceSyncAgainstKernel(benchmark::State& state) { syncInPlace(state, true); }
void BM_UnchangedSyncAgainstKernel(benchmark::State& state) { syncInPlace(state, false); }
BENCHMARK(BM_InPlaceSyncAgainstKernel)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_UnchangedSyncAgainstKernel)->Unit(benchmark::kMillisecond)->UseRealTime();

// ---- the controller's side, over a cluster of 100,000 pods

constexpr int kNamespaces = 100;
constexpr int kPodsPerNamespace = 1000;    // 100,000 pods
constexpr int kLocalEvery = 500;           // 2 local pods per namespace: 200
constexpr int kPoliciesPerNamespace = 50;  // 5,000 NetworkPolicies
constexpr int kApps = 20;
constexpr int kRemoteNodes = 499;
const char* const kTiers[] = {"web", "api", "db", "cache"};

std::string nsName(int n) { return fmt::format("ns-{}", n); }
std::string appName(int a) { return fmt::format("app-{}", a % kApps); }

// Pod j of namespace n: app-(j % 20), a tier, a template hash, one IPv4 and one IPv6 address,
// on this node when (j + 3n) % 500 == 0 (so the local pods' labels differ from namespace to
// namespace) and on one of 499 other nodes otherwise.
std::shared_ptr<const Pod> clusterPod(int n, int j) {
  const bool local = (j + 3 * n) % kLocalEvery == 0;
  return PodBuilder(nsName(n), fmt::format("pod-{}", j))
      .labels({{"app", appName(j)},
               {"tier", kTiers[j % 4]},
               {"pod-template-hash", fmt::format("{:08x}", j / 10 * 2654435761u)}})
      .ip(fmt::format("10.{}.{}.{}", n, j / 250, j % 250 + 1))
      .ip(fmt::format("fd00:10:{:x}::{:x}", n, j + 1))
      .port("http", 8080)
      .node(local ? std::string(kLocalNode) : fmt::format("node-{}", (n * 7 + j) % kRemoteNodes))
      .build();
}

// Policy i of namespace n. Policy 0 denies all ingress of the namespace (empty podSelector);
// the others select by app label, by app and tier, by set expressions, with ingress and egress
// rules of the usual shapes.
std::shared_ptr<const NetworkPolicy> clusterPolicy(int n, int i) {
  PolicyBuilder p(nsName(n), fmt::format("policy-{}", i));
  if (i == 0) return p.types({"Ingress"}).build();
  switch (i % 5) {
    case 0:
      p.podSelector(selectorOf({{"app", appName(i)}}));
      break;
    case 1:
      p.podSelector(selectorOf({{"app", appName(i)}, {"tier", kTiers[i % 4]}}));
      break;
    case 2:
      p.podSelector(selectorOf({}, {{"app", "In", {appName(i), appName(i + 7)}}}));
      break;
    case 3:
      p.podSelector(selectorOf({}, {{"tier", "NotIn", {"db", "cache"}}, {"app", "Exists", {}}}));
      break;
    default:
      p.podSelector(selectorOf({{"app", appName(i)}}, {{"tier", "In", {"api", "web"}}}));
      break;
  }
  if (i % 2 == 0) {
    p.types({"Ingress"})
        .ingress({portOf("TCP", 8080)}, {podPeer(selectorOf({{"app", appName(i + 1)}})),
                                         namespacePeer(selectorOf({{"team", "team-3"}}))})
        .ingress({portOf("TCP", 8000, 8100)}, {ipBlockPeer("10.0.0.0/8", {"10.99.0.0/16"})});
  } else {
    p.types({"Ingress", "Egress"})
        .ingress({}, {podInNamespacePeer(selectorOf({{"team", "team-1"}}),
                                         selectorOf({{"app", appName(i + 3)}}))})
        .egress({protocolOnly("UDP")}, {namespacePeer(selectorOf({}))})
        .egress({portOf("TCP", 5432)}, {podPeer(selectorOf({{"tier", "db"}}))});
  }
  return p.build();
}

// The cluster above in real watch caches under a controller of node kLocalNode; built once
// per process (it takes a few seconds).
class Cluster {
 public:
  Cluster() : fx_(ClusterFixture::defaultConfig(), logs_.logger()) {
    std::vector<ObjectPtr> namespaces, policies, pods;
    for (int n = 0; n < kNamespaces; ++n) {
      namespaces.push_back(makeNamespace(nsName(n), {{"team", fmt::format("team-{}", n % 7)}}));
      for (int i = 0; i < kPoliciesPerNamespace; ++i) policies.push_back(clusterPolicy(n, i));
      for (int j = 0; j < kPodsPerNamespace; ++j) pods.push_back(clusterPod(n, j));
    }
    fx_.replace(Kind::kNamespace, std::move(namespaces));
    fx_.replace(Kind::kPod, std::move(pods));
    fx_.replace(Kind::kNetworkPolicy, std::move(policies));
  }

  static Cluster& get() {
    static Cluster cluster;
    return cluster;
  }

  Controller& controller() { return fx_.controller(); }
  const Context& ctx() { return fx_.ctx(); }
  testing::LogCapture& logs() { return logs_; }

 private:
  testing::LogCapture logs_{0};
  ClusterFixture fx_;
};

// Every local pod is selected (policy 0 of each namespace selects them all), so the sets must
// hold 200 addresses each; anything else means the benchmark measures the wrong work.
bool holdsEveryLocalPod(const RulesetBatch& batch) {
  const size_t local = kNamespaces * (kPodsPerNamespace / kLocalEvery);
  return batch.addresses().v4.size() == local && batch.addresses().v6.size() == local;
}

void BM_BuildNFTablesBatch(benchmark::State& state) {
  Cluster& cluster = Cluster::get();
  const Controller& c = cluster.controller();
  {
    auto batch = c.buildNFTablesBatch();
    if (!batch || !holdsEveryLocalPod(*batch)) {
      state.SkipWithError("the batch does not hold the 200 local pods");
      return;
    }
  }
  for (auto _ : state) {
    auto batch = c.buildNFTablesBatch();
    if (!batch) {
      state.SkipWithError(batch.error().message().c_str());
      break;
    }
    benchmark::DoNotOptimize(batch->batch().byteSize());
  }
}
BENCHMARK(BM_BuildNFTablesBatch)->Unit(benchmark::kMillisecond);

void BM_SyncNFTablesRules(benchmark::State& state) {
  const auto own = enterOwnNamespace(state);
  if (!own) return;
  Cluster& cluster = Cluster::get();
  Controller& c = cluster.controller();
  for (auto _ : state) {
    Status synced = c.syncNFTablesRules(cluster.ctx());
    if (!synced) {
      state.SkipWithError(synced.error().message().c_str());
      break;
    }
  }
  cluster.logs().clear();  // one "Syncing nftables rules" line per sync
}
BENCHMARK(BM_SyncNFTablesRules)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace
}  // namespace quellbar

BENCHMARK_MAIN();
