#pragma once
// The metrics server task of the agent. Apart from agent.cc because the HTTP server's and the
// API client's headers both declare a quellbar::HttpResponse.
#include <stop_token>
#include <string>
#include <thread>

namespace quellbar {

// Starts a task that serves /metrics (the process-wide registry) and /debug/vars on
// `bindAddress` until `stop`; a failure to listen or serve goes to the unhandled-error report.
std::jthread startMetricsTask(std::string bindAddress, std::stop_token stop);

}  // namespace quellbar
