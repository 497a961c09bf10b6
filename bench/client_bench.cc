// Initial list and decode of 100,000 realistic pods (about 3 KB of JSON each, managed fields,
// two containers, IPv4 and IPv6 addresses) from the test API server over HTTPS, in pages of
// 500, as a reflector does it at start-up.
//
// Target: resident memory of the process after the list, with every pod held, at most
// 200 MiB. The time is reported as CPU time of the process (the client's own work on all the
// list's threads: TLS, HTTP, decoding) beside the wall time, which includes the Python
// server's sending of pages it rendered before the first list.
#include <benchmark/benchmark.h>
#include <unistd.h>

#include <cstdio>
#include <fstream>
#include <string>

#include "apiserver/test_apiserver.h"
#include "client/api_client.h"

namespace quellbar {
namespace {

constexpr int kPods = 100000;

// Resident set size of this process in MiB.
double residentMiB() {
  std::ifstream statm("/proc/self/statm");
  long size = 0, resident = 0;
  statm >> size >> resident;
  return static_cast<double>(resident) * static_cast<double>(::sysconf(_SC_PAGESIZE)) /
         (1024.0 * 1024.0);
}

testing::TestApiServer* server() {
  // Ended, and its directory removed, when the process exits.
  static std::unique_ptr<testing::TestApiServer> s = [] {
    auto started = testing::TestApiServer::start({.history = 100});
    if (!started) {
      std::fprintf(stderr, "test API server: %s\n", started.error().message().c_str());
      std::abort();
    }
    auto rv = (*started)->generatePods(kPods, 200, 1000);
    if (!rv) {
      std::fprintf(stderr, "generating pods: %s\n", rv.error().message().c_str());
      std::abort();
    }
    // The pages are ready before the first list: the wall time is the client's own share
    // plus the server's sending.
    if (auto pages = (*started)->prerenderLists(kListPageSize); !pages) {
      std::fprintf(stderr, "rendering the pages: %s\n", pages.error().message().c_str());
      std::abort();
    }
    return std::move(*started);
  }();
  return s.get();
}

void BM_ListAndDecode100kPods(benchmark::State& state) {
  auto client = ApiClient::create(server()->restConfig(), Logger());
  if (!client) {
    state.SkipWithError(client.error().message().c_str());
    return;
  }
  const double baseline = residentMiB();
  double afterList = 0;
  size_t items = 0, pages = 0;
  for (auto _ : state) {
    auto list = (*client)->list(Kind::kPod, {});
    if (!list) {
      state.SkipWithError(list.error().message().c_str());
      return;
    }
    items = list->items.size();
    pages = list->pages;
    afterList = std::max(afterList, residentMiB());
    state.PauseTiming();
    list = Error(Code::kCanceled, "released");  // frees the pods outside the timing
    state.ResumeTiming();
  }
  state.counters["pods"] = static_cast<double>(items);
  state.counters["pages"] = static_cast<double>(pages);
  state.counters["rss_before_MiB"] = baseline;
  state.counters["rss_after_list_MiB"] = afterList;
  state.counters["pods_per_s"] =
      benchmark::Counter(static_cast<double>(items), benchmark::Counter::kIsIterationInvariantRate);
}
BENCHMARK(BM_ListAndDecode100kPods)
    ->Unit(benchmark::kMillisecond)
    ->Iterations(3)
    ->MeasureProcessCPUTime()
    ->UseRealTime();

}  // namespace
}  // namespace quellbar

BENCHMARK_MAIN();
