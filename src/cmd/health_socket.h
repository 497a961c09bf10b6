#pragma once
// The health socket: /healthz and /readyz over HTTP on a Unix socket of the agent's own, for
// probes that run beside it (`quellbar -probe`, probe.h). No pod can reach it, and nothing
// that connects to the metrics port delays it: it has its own thread and its own small server.
#include <chrono>
#include <functional>
#include <string>
#include <thread>

#include "base/clock.h"
#include "http/server.h"
#include "log/context.h"
#include "networkpolicy/health.h"

namespace quellbar {

// Registers /healthz and /readyz on `router`: each request takes a snapshot from `state`
// (called on the server's thread, so it must be cheap) and answers with healthzAnswer or
// readyzAnswer as plain text.
void addHealthRoutes(HttpRouter& router, std::function<HealthState()> state);

// Starts a task that serves /healthz and /readyz on the Unix socket `path` until `ctx.stop`,
// taking the path as UnixListener::listen does. While another process listens there it logs
// "Health socket is served by another process" with the path once and tries again every
// `retry`, so that it takes the path as soon as the other process no longer serves it; any
// other failure is logged (a lasting one once) and retried alike. A file removed or replaced
// under it is noticed within a second and the path taken again the same way. At the stop it
// removes the file if it is still its own. The server takes 16 connections, closes one after
// 1 s without traffic or 2 s for a request, and reads no request body.
std::jthread startHealthSocketTask(std::string path, std::function<HealthState()> state,
                                   Context ctx, Clock& clock = Clock::real(),
                                   Clock::Duration retry = std::chrono::seconds(1));

}  // namespace quellbar
