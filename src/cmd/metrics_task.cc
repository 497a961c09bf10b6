#include "cmd/metrics_task.h"

#include <cerrno>
#include <chrono>
#include <fstream>
#include <iterator>
#include <memory>
#include <vector>

#include "base/clock.h"
#include "cmd/health_socket.h"
#include "http/metrics_server.h"
#include "http/server.h"
#include "log/log.h"
#include "log/panic.h"
#include "metrics/registry.h"

namespace quellbar {
namespace {

// How often a metrics port in use is tried again.
constexpr auto kMetricsRetryPeriod = std::chrono::milliseconds(200);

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

}  // namespace

void serveHealth(std::function<HealthState()> state) {
  addHealthRoutes(defaultRouter(), std::move(state));
}

std::jthread startMetricsTask(std::string bindAddress, std::stop_token stop) {
  return std::jthread([address = std::move(bindAddress), args = processArgs(), stop] {
    runTask(Logger(), [&] {
      bool reported = false;
      while (true) {
        Status s = startMetricsServer(address, defaultRegistry(), args, stop);
        if (s || stop.stop_requested()) return;
        if (s.error().errnum() != EADDRINUSE) {
          handleError(s.error());
          return;
        }
        // Another agent of the node serves the port (the one that enforces, while this one
        // starts or stands by): taken once that one lets it go.
        if (!reported) {
          processLogger().info("The metrics port is in use: serving it once it is free", "address",
                               address);
          reported = true;
        }
        if (!Clock::real().sleepFor(kMetricsRetryPeriod, stop)) return;
      }
    });
  });
}

}  // namespace quellbar
