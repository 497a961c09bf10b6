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

#include "connection_bench.h"
#include "nfqueue/testing.h"

namespace quellbar::testing {
namespace {

constexpr uint16_t kQueue = 100;
constexpr int kConnectionsPerThread = 500;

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
  (void)runConnectionFlood(state, (*bed)->client(), (*bed)->serverAddress(),
                           ConnectionTestbed::kPort, kConnectionsPerThread);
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
  (void)runConnectionFlood(state, (*bed)->client(), (*bed)->serverAddress(),
                           ConnectionTestbed::kPort, kConnectionsPerThread);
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
