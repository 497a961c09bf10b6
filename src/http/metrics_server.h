#pragma once
// The metrics server: plain HTTP on the metrics bind address, serving the metrics registry at
// /metrics and the process's command line and memory statistics at /debug/vars, through the
// process-wide router.
#include <cstdint>
#include <functional>
#include <stop_token>
#include <string>
#include <vector>

#include "base/error.h"
#include "http/server.h"
#include "metrics/registry.h"

namespace quellbar {

// Serves `registry` in the text exposition format (Content-Type
// "text/plain; version=0.0.4; charset=utf-8"). `registry` must outlive the handler.
HttpHandler metricsHandler(Registry& registry);

// Registers /metrics (for `registry`) and /debug/vars (for `cmdline`) on defaultRouter(),
// listens on `bindAddress` and serves until `stop`; returns ok then. Otherwise returns why
// it could not listen or why serving ended. Blocks: run it on a task of its own.
// `onListening`, when given, receives the bound port once listening (so ":0" can be used).
Status startMetricsServer(const std::string& bindAddress, Registry& registry,
                          std::vector<std::string> cmdline, std::stop_token stop,
                          const std::function<void(uint16_t port)>& onListening = nullptr);

// The body of the metrics server task: startMetricsServer, with its error, if any, sent to
// the unhandled-error report. The process carries on without metrics.
void runMetricsServer(const std::string& bindAddress, Registry& registry,
                      std::vector<std::string> cmdline, std::stop_token stop);

}  // namespace quellbar
