#pragma once
// The metrics server task of the agent.
#include <functional>
#include <stop_token>
#include <string>
#include <thread>

#include "networkpolicy/health.h"

namespace quellbar {

// Starts a task that serves /metrics (the process-wide registry) and /debug/vars on
// `bindAddress` until `stop`. While another process listens there (the agent that enforces,
// beside a standby) it tries again every 200 ms, so the port comes to this agent once that one
// lets it go; any other failure to listen or serve goes to the unhandled-error report.
std::jthread startMetricsTask(std::string bindAddress, std::stop_token stop);

// Registers /healthz and /readyz on the metrics server's router: each request takes a snapshot
// from `state` (called on the server's thread, so it must be cheap) and answers with
// healthzAnswer or readyzAnswer as plain text.
void serveHealth(std::function<HealthState()> state);

}  // namespace quellbar
