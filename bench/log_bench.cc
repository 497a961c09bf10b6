// Target: a disabled verbosity check (`if (auto v = log.v(2)) ...`) costs under 5 ns and
// allocates nothing, also with -vmodule set for other files (under 100 ns); the packet path
// makes one per packet. A line held back by a LogRateLimiter costs under 50 ns. A record on the
// queued process output costs the logging thread no more than a write-through one to /dev/null.
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <unistd.h>

#include <chrono>
#include <memory>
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

void BM_RateLimitedLineHeldBack(benchmark::State& state) {
  LogRateLimiter limiter(10);
  for (int i = 0; i < 10; ++i) (void)limiter.allow();
  for (auto _ : state) {
    LogPermit permit = limiter.allow();
    benchmark::DoNotOptimize(permit);
  }
}
BENCHMARK(BM_RateLimitedLineHeldBack);

// One text record written to /dev/null: arg 0 straight through write(2) on the logging thread,
// arg 1 through the queued output that the process log uses.
void BM_RecordToDevNull(benchmark::State& state) {
  const int fd = open("/dev/null", O_WRONLY | O_CLOEXEC);
  auto sink = std::make_shared<log_internal::LogSink>(nullptr);
  log_internal::LogSink* raw = sink.get();
  sink->setOutput(state.range(0) == 0 ? log_internal::fdOutput(fd, 0)
                                      : log_internal::queuedFdOutput(
                                            fd, 1 << 20, std::chrono::seconds(2),
                                            [raw](uint64_t n) { return raw->droppedNotice(n); }));
  sink->configure(LogSettings{LogFormat::kText, 2, {}});
  Logger log(sink);
  Packet p;
  for (auto _ : state) {
    if (auto v = log.v(2)) v.info("Evaluating packet", "packet", p, "allowed", true);
  }
  sink->flush();
  state.counters["dropped"] = static_cast<double>(sink->dropped());
  sink.reset();
  close(fd);
}
BENCHMARK(BM_RecordToDevNull)->Arg(0)->Arg(1);

}  // namespace
}  // namespace quellbar

BENCHMARK_MAIN();
