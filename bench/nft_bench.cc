// Targets: building the sync batch for 200 local dual-stack pods takes at most 20 ms
// (BM_BuildRulesetBatch); a whole sync against the kernel (connection, batch, transaction with
// every acknowledgement) at most 50 ms (BM_SyncAgainstKernel, run in a network namespace of its
// own, as root). BM_CollectPodAddresses shows the address classification's share of the
// controller's collection: 5,000 policies each selecting 20 of the 200 pods.
#include <benchmark/benchmark.h>
#include <fmt/format.h>

#include <memory>
#include <optional>

#include "netns/netns.h"
#include "nft/ruleset.h"

namespace quellbar {
namespace {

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
  if (!testing::haveRoot()) {
    state.SkipWithError("needs root");
    return;
  }
  auto ns = testing::NetNs::create("qt-bench");
  if (!ns) {
    state.SkipWithError(ns.error().message().c_str());
    return;
  }
  auto entered = testing::ScopedNetNsEnter::enter(*ns);
  if (!entered) {
    state.SkipWithError(entered.error().message().c_str());
    return;
  }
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

}  // namespace
}  // namespace quellbar

BENCHMARK_MAIN();
