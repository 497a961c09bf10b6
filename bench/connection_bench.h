#pragma once
// The connection-flood loop shared by the benchmarks of the packet path.
#include <benchmark/benchmark.h>
#include <fmt/format.h>

#include <algorithm>
#include <chrono>
#include <cstring>
#include <optional>
#include <string>

#include "nfqueue/testing.h"

namespace quellbar::testing {

// Opens `perThread` connections on each of state.range(0) threads from `client` to addr:port
// once per benchmark iteration (openConnections). Reports the connections as items and the
// slowest connect as counter slowest_ms, and returns the rate over all iterations in
// connections per second. A failed connection ends the benchmark with an error: nullopt.
inline std::optional<double> runConnectionFlood(benchmark::State& state, const NetNs& client,
                                                const std::string& addr, uint16_t port,
                                                int perThread) {
  const int threads = static_cast<int>(state.range(0));
  uint64_t connections = 0;
  std::chrono::nanoseconds elapsed{0}, slowest{0};
  for (auto _ : state) {
    auto run = openConnections(client, addr, port, threads, perThread);
    if (!run) {
      state.SkipWithError(run.error().message().c_str());
      return std::nullopt;
    }
    if (run->failed != 0) {
      const std::string why = fmt::format("{} connections failed, the first with {}", run->failed,
                                          std::strerror(run->firstErrno));
      state.SkipWithError(why.c_str());
      return std::nullopt;
    }
    connections += run->connected;
    elapsed += run->elapsed;
    slowest = std::max(slowest, run->slowest);
  }
  state.SetItemsProcessed(static_cast<int64_t>(connections));
  state.counters["slowest_ms"] = static_cast<double>(slowest.count()) / 1e6;
  return elapsed.count() == 0 ? 0 : connections * 1e9 / static_cast<double>(elapsed.count());
}

}  // namespace quellbar::testing
