#include "cmd/metrics_task.h"

#include <fstream>
#include <iterator>
#include <mutex>
#include <vector>

#include "http/metrics_server.h"
#include "log/log.h"
#include "metrics/registry.h"

namespace quellbar {
namespace {

// The process arguments for /debug/vars, program name included.
std::vector<std::string> processArgs() {
  std::ifstream in("/proc/self/cmdline", std::ios::binary);
  std::string all((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  std::vector<std::string> args;
  size_t start = 0;
  while (start < all.size()) {
    size_t end = all.find('\0', start);
    if (end == std::string::npos) end = all.size();
    args.emplace_back(all, start, end - start);
    start = end + 1;
  }
  return args;
}

// quellbar_log_lines_dropped_total: the process log's records that its output could not take in
// time (a stalled or broken log stream).
class LogDropCollector : public Collector {
 public:
  Result<std::vector<Desc>> describe() const override {
    return std::vector<Desc>{{std::string(kName), std::string(kHelp), MetricType::kCounter, {}}};
  }
  void collect(std::vector<FamilySnapshot>& out) const override {
    FamilySnapshot f{std::string(kName), std::string(kHelp), MetricType::kCounter, {}, {}};
    SeriesSnapshot s;
    s.value = static_cast<double>(droppedProcessLogRecords());
    f.series.push_back(std::move(s));
    out.push_back(std::move(f));
  }

 private:
  static constexpr std::string_view kName = "quellbar_log_lines_dropped_total";
  static constexpr std::string_view kHelp =
      "Number of log lines dropped because the log output could not take them in time";
};

}  // namespace

std::jthread startMetricsTask(std::string bindAddress, std::stop_token stop) {
  static LogDropCollector logDrops;
  static std::once_flag registered;
  std::call_once(registered, [] { defaultRegistry().mustRegister(logDrops); });
  return std::jthread([address = std::move(bindAddress), args = processArgs(), stop] {
    runMetricsServer(address, defaultRegistry(), args, stop);
  });
}

}  // namespace quellbar
