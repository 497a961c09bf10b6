/*
 * Turns one HealthState snapshot into the status and body of the two health endpoints, reading
 * nothing but the snapshot. healthzAnswer adds one line per ended task, then one per ended watch,
 * and answers 500 if any line was added. readyzAnswer goes through its checks in a fixed order
 * (caches, standby, queue, table sync, pending change) and answers 503 with the first one that
 * fails, so a later reason only shows once every earlier one is fixed.
 */
#include "networkpolicy/health.h"

#include <fmt/format.h>

#include <cerrno>
#include <system_error>

namespace quellbar {
namespace {

void noteTask(std::string& body, TaskState state, std::string_view name) {
  // Only kEnded adds a line; kNotStarted and kRunning add nothing, so a task that Run has not
  // started yet never makes the agent unhealthy.
  if (state == TaskState::kEnded) body += fmt::format("{} not running\n", name);
}

}  // namespace

HealthAnswer healthzAnswer(const HealthState& state) {
  std::string body;
  noteTask(body, state.packetReader, "packet reader");
  noteTask(body, state.worker, "sync worker");
  noteTask(body, state.tableWatcher, "table watcher");
  for (const std::string& kind : state.endedWatches) body += fmt::format("{} watch ended\n", kind);
  // The body stays empty only when nothing was noted, e.g. all three tasks running and
  // endedWatches empty.
  if (body.empty()) return {200, "ok\n"};
  return {500, std::move(body)};
}

HealthAnswer readyzAnswer(const HealthState& state) {
  auto notReady = [](std::string reason) { return HealthAnswer{503, std::move(reason) + "\n"}; };
  if (!state.cachesSynced) {
    return notReady(state.holding ? "holding packets while the caches sync"
                                  : "waiting for the caches to sync");
  }
  // Checked after the caches but before the queue and the table, so a standby that holds neither
  // and has a pending sync still answers 200.
  if (state.standingBy) return {200, "standing by\n"};
  if (!state.queueHeld) {
    // EPERM gets its own reason; any other non-zero errno is named with its message, and 0 means
    // no attempt has failed yet, so the bind is reported as under way.
    if (state.queueBindErrno == EPERM) {
      return notReady(fmt::format("waiting for another process to free queue {}", state.queueNum));
    }
    if (state.queueBindErrno != 0) {
      return notReady(fmt::format("could not bind queue {}: {}", state.queueNum,
                                  std::generic_category().message(state.queueBindErrno)));
    }
    return notReady(fmt::format("binding queue {}", state.queueNum));
  }
  if (!state.tableInSync) {
    return notReady(
        fmt::format("table inet {} is not in line with the caches: its last sync "
                    "failed or has not run yet",
                    state.table));
  }
  if (state.syncPending) {
    return notReady(
        fmt::format("a change of the caches waits for a sync of table inet {}", state.table));
  }
  return {200, "ok\n"};
}

}  // namespace quellbar
