#include "cmd/metrics_task.h"

#include <fstream>
#include <iterator>
#include <memory>
#include <vector>

#include "cmd/health_socket.h"
#include "http/metrics_server.h"
#include "http/server.h"
#include "log/panic.h"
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

}  // namespace

void serveHealth(std::function<HealthState()> state) {
  addHealthRoutes(defaultRouter(), std::move(state));
}

std::jthread startMetricsTask(std::string bindAddress, std::stop_token stop) {
  return std::jthread([address = std::move(bindAddress), args = processArgs(), stop] {
    runTask(Logger(), [&] { runMetricsServer(address, defaultRegistry(), args, stop); });
  });
}

}  // namespace quellbar
