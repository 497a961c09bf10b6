// Target: one packet's metric updates — a labelled histogram observation, a summary
// observation and a labelled counter increment, with the children resolved beforehand —
// take at most 150 ns on this machine.
#include <benchmark/benchmark.h>
#include <sys/resource.h>

#include <algorithm>
#include <chrono>
#include <stop_token>
#include <thread>
#include <vector>

#include "metrics/counter.h"
#include "metrics/histogram.h"
#include "metrics/summary.h"
#include "networkpolicy/metrics.h"

namespace quellbar {
namespace {

// Voluntary context switches of the calling thread so far: each is a wait, here for a lock.
long voluntarySwitches() {
  rusage usage{};
  getrusage(RUSAGE_THREAD, &usage);
  return usage.ru_nvcsw;
}

HistogramVec& hist() {
  static HistogramVec* h =
      new HistogramVec({.namespace_ = "bench",
                        .name = "hist",
                        .help = "h",
                        .buckets = {1, 10, 50, 200, 500, 750, 1000, 2000, 5000, 10000, 100000}},
                       {"protocol", "family"});
  return *h;
}
SummaryVec& summary() {
  static SummaryVec* s = new SummaryVec({.namespace_ = "bench",
                                         .name = "sum",
                                         .help = "s",
                                         .objectives = {{0.5, 0.05}, {0.9, 0.01}, {0.99, 0.001}}});
  return *s;
}
CounterVec& counter() {
  static CounterVec* c = new CounterVec({.namespace_ = "bench", .name = "count", .help = "c"},
                                        {"protocol", "family", "verdict"});
  return *c;
}

// Processing times of a few microseconds with a long tail, as packets show them.
double sampleValue(uint64_t i) {
  return static_cast<double>((i * 2654435761u) % 97 + (i % 13 == 0 ? 400 : 2));
}

void BM_PacketMetricsResolved(benchmark::State& state) {
  Histogram& h = hist().withLabelValues("TCP", "IPv4");
  Summary& s = summary().withLabelValues();
  Counter& c = counter().withLabelValues("TCP", "IPv4", "accept");
  uint64_t i = 0;
  for (auto _ : state) {
    double v = sampleValue(i++);
    h.observe(v);
    s.observe(v);
    c.inc();
  }
}
BENCHMARK(BM_PacketMetricsResolved);

void BM_HistogramObserve(benchmark::State& state) {
  Histogram& h = hist().withLabelValues("UDP", "IPv6");
  uint64_t i = 0;
  for (auto _ : state) h.observe(sampleValue(i++));
}
BENCHMARK(BM_HistogramObserve);

void BM_SummaryObserve(benchmark::State& state) {
  Summary& s = summary().withLabelValues();
  uint64_t i = 0;
  for (auto _ : state) s.observe(sampleValue(i++));
}
BENCHMARK(BM_SummaryObserve);

// The same updates with every child looked up by its label values on each packet.
void BM_PacketMetricsLookedUp(benchmark::State& state) {
  uint64_t i = 0;
  for (auto _ : state) {
    double v = sampleValue(i++);
    hist().withLabelValues("TCP", "IPv4").observe(v);
    summary().withLabelValues().observe(v);
    counter().withLabelValues("TCP", "IPv4", "accept").inc();
  }
}
BENCHMARK(BM_PacketMetricsLookedUp);

// The agent's own per-packet call: its series are resolved once per process.
void BM_ObservePacket(benchmark::State& state) {
  uint64_t i = 0;
  for (auto _ : state) {
    observePacket("TCP", "IPv4", 1,
                  std::chrono::nanoseconds(static_cast<int64_t>(sampleValue(i++) * 1000)));
  }
}
BENCHMARK(BM_ObservePacket);

// A scrape of the summary right after the packet path has staged the most it stages before
// merging (kStagedBuffers buffers of 500, and a buffer short of one): the scrape merges them
// into its five age streams and reads the quantiles.
void BM_SummarySnapshot(benchmark::State& state) {
  SummaryVec vec({.namespace_ = "bench",
                  .name = "scraped",
                  .help = "s",
                  .objectives = {{0.5, 0.05}, {0.9, 0.01}, {0.99, 0.001}}});
  Summary& s = vec.withLabelValues();
  uint64_t i = 0;
  for (auto _ : state) {
    state.PauseTiming();
    for (int n = 0; n < 8 * 500 + 499; ++n) s.observe(sampleValue(i++));
    state.ResumeTiming();
    SeriesSnapshot out;
    s.snapshot(out);
    benchmark::DoNotOptimize(out);
  }
}
BENCHMARK(BM_SummarySnapshot);

// observePacket on one thread while another scrapes the three packet families back to back.
// Reports the longest single call ("max_us", which on a busy machine mostly shows the thread
// being preempted) and how often the thread went to sleep ("waits": its voluntary context
// switches, that is waits for a lock): a packet thread that waits for a scrape shows it there.
void BM_ObservePacketDuringScrapes(benchmark::State& state) {
  observePacket("TCP", "IPv4", 1, std::chrono::nanoseconds(1000));  // resolves the series
  std::jthread scraper([](std::stop_token stop) {
    while (!stop.stop_requested()) {
      std::vector<FamilySnapshot> out;
      packetProcessingHist.collect(out);
      packetProcessingSum.collect(out);
      packetCounterVec.collect(out);
      benchmark::DoNotOptimize(out);
    }
  });
  uint64_t i = 0;
  int64_t longest = 0;
  const long waitsBefore = voluntarySwitches();
  for (auto _ : state) {
    const auto start = std::chrono::steady_clock::now();
    observePacket("TCP", "IPv4", 1,
                  std::chrono::nanoseconds(static_cast<int64_t>(sampleValue(i++) * 1000)));
    const int64_t took = (std::chrono::steady_clock::now() - start).count();
    longest = std::max(longest, took);
  }
  state.counters["max_us"] = static_cast<double>(longest) / 1000;
  state.counters["waits"] = static_cast<double>(voluntarySwitches() - waitsBefore);
}
BENCHMARK(BM_ObservePacketDuringScrapes)->Iterations(2000000);

}  // namespace
}  // namespace quellbar

BENCHMARK_MAIN();
