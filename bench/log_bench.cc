// Target: a disabled verbosity check (`if (auto v = log.v(2)) ...`) costs under 5 ns and
// allocates nothing, also with -vmodule set for other files (under 100 ns); the packet path
// makes one per packet.
#include <benchmark/benchmark.h>

#include <string>

#include "log/log.h"
#include "log/testing.h"

namespace quellbar {
namespace {

struct Packet {
  std::string String() const { return "10.0.0.1:80 > 10.0.0.2:443 TCP"; }
};

void BM_DisabledVerbosity(benchmark::State& state) {
  testing::LogCapture cap(0);
  Logger log = cap.logger();
  Packet p;
  for (auto _ : state) {
    if (auto v = log.v(2)) v.info("Evaluating packet", "packet", p);
  }
}
BENCHMARK(BM_DisabledVerbosity);

void BM_DisabledVerbosityWithVModule(benchmark::State& state) {
  testing::LogCapture cap(0, LogFormat::kText, {{"packet", 4}, {"nft*", 3}, {"cache/*", 2}});
  Logger log = cap.logger();
  Packet p;
  for (auto _ : state) {
    if (auto v = log.v(2)) v.info("Evaluating packet", "packet", p);
  }
}
BENCHMARK(BM_DisabledVerbosityWithVModule);

void BM_EnabledTextRecord(benchmark::State& state) {
  testing::LogCapture cap(2);
  Logger log = cap.logger();
  Packet p;
  for (auto _ : state) {
    if (auto v = log.v(2)) v.info("Evaluating packet", "packet", p, "allowed", true);
    if (state.iterations() % 4096 == 0) {
      state.PauseTiming();
      cap.clear();
      state.ResumeTiming();
    }
  }
}
BENCHMARK(BM_EnabledTextRecord);

}  // namespace
}  // namespace quellbar

BENCHMARK_MAIN();
