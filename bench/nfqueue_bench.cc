// The baseline of the packet path: new TCP connections per second from one pod to another
// through a node whose postrouting queues the first packet of every new connection, answered
// by the leanest reader there is (testing::BaselineReader: libnetfilter_queue's helpers over a
// blocking socket, every packet accepted at once). No target of its own: bench/agent_bench.cc
// runs the same reader and generator (nfqueue/testing.h) beside the agent, in one run, and
// holds the agent to 80 % of the reader's rate. BM_UnqueuedNewConnections shows what the
// namespaces allow without any queue.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <cstring>
#include <memory>
#include <optional>
#include <string>

#include "nfqueue/testing.h"

namespace quellbar::testing {
namespace {

constexpr uint16_t kQueue = 100;
constexpr int kConnectionsPerThread = 500;

void runConnections(benchmark::State& state, ConnectionTestbed& bed) {
  const int threads = static_cast<int>(state.range(0));
  uint64_t connections = 0;
  std::chrono::nanoseconds slowest{0};
  for (auto _ : state) {
    auto run = openConnections(bed.client(), bed.serverAddress(), ConnectionTestbed::kPort, threads,
                               kConnectionsPerThread);
    if (!run) {
      state.SkipWithError(run.error().message().c_str());
      return;
    }
    if (run->failed != 0) {
      const std::string why = std::to_string(run->failed) + " connections failed, the first with " +
                              std::strerror(run->firstErrno);
      state.SkipWithError(why.c_str());
      return;
    }
    connections += run->connected;
    slowest = std::max(slowest, run->slowest);
  }
  state.SetItemsProcessed(static_cast<int64_t>(connections));
  state.counters["slowest_ms"] = static_cast<double>(slowest.count()) / 1e6;
}

void BM_BaselineNewConnections(benchmark::State& state) {
  if (!haveRoot()) {
    state.SkipWithError("needs root for network namespaces");
    return;
  }
  auto bed = ConnectionTestbed::create(kQueue);
  if (!bed) {
    state.SkipWithError(bed.error().message().c_str());
    return;
  }
  auto reader = BaselineReader::start((*bed)->node().ns(), kQueue);
  if (!reader) {
    state.SkipWithError(reader.error().message().c_str());
    return;
  }
  runConnections(state, **bed);
  state.counters["verdicts"] = static_cast<double>((*reader)->accepted());
}

void BM_UnqueuedNewConnections(benchmark::State& state) {
  if (!haveRoot()) {
    state.SkipWithError("needs root for network namespaces");
    return;
  }
  auto bed = ConnectionTestbed::create(std::nullopt);
  if (!bed) {
    state.SkipWithError(bed.error().message().c_str());
    return;
  }
  runConnections(state, **bed);
}

BENCHMARK(BM_BaselineNewConnections)
    ->ArgName("threads")
    ->Arg(1)
    ->Arg(4)
    ->UseRealTime()
    ->Unit(benchmark::kMillisecond);
BENCHMARK(BM_UnqueuedNewConnections)
    ->ArgName("threads")
    ->Arg(1)
    ->Arg(4)
    ->UseRealTime()
    ->Unit(benchmark::kMillisecond);

}  // namespace
}  // namespace quellbar::testing

BENCHMARK_MAIN();
