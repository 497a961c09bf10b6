#pragma once
// The answers of the agent's health endpoints: /healthz (are the agent's tasks alive) and
// /readyz (does the agent enforce what the cluster says), computed from a snapshot of the
// controller's state so that they can be tested without a kernel or a cluster.
#include <cstdint>
#include <string>
#include <vector>

namespace quellbar {

// A task of the agent as /healthz sees it: not started yet, running, or ended.
enum class TaskState : uint8_t { kNotStarted, kRunning, kEnded };

// What the controller knows of itself at one moment. Plain data.
struct HealthState {
  // The tasks that must run for the agent to work: the packet reader, the sync worker, the
  // table's watcher. A task that has not started yet is not a fault: Run starts them once it
  // holds the queue.
  TaskState packetReader = TaskState::kNotStarted;
  TaskState worker = TaskState::kNotStarted;
  TaskState tableWatcher = TaskState::kNotStarted;
  // The kinds ("Pod", "NetworkPolicy", ...) whose watch has ended.
  std::vector<std::string> endedWatches;

  bool cachesSynced = false;
  uint16_t queueNum = 0;
  bool queueHeld = false;
  // The errno of the last failed attempt to bind the queue; 0 before any failure.
  int queueBindErrno = 0;
  std::string table;         // the nftables table's name
  bool tableInSync = false;  // the last sync of the table succeeded
  bool syncPending = false;  // the caches changed after the start of the last sync
  // Packets are held while the caches sync (the agent took over a table whose queue nobody
  // read).
  bool holding = false;
  // Another agent holds the table: this one holds the other queue of the pair, or waits for
  // one of them to be free.
  bool standingBy = false;
};

// An answer of a health endpoint: the HTTP status and a plain-text body ending in a newline.
struct HealthAnswer {
  int status = 200;
  std::string body;
};

// 200 "ok" while no task and no watch has ended; 500 with one line per ended task or watch
// ("packet reader not running", "Pod watch ended") otherwise.
HealthAnswer healthzAnswer(const HealthState& state);

// 200 "standing by" once the caches are synced while another agent holds the table (a rollout
// may go on: this agent takes over when that one leaves). Otherwise
// 200 "ok" once the caches are synced, the queue is held, the last sync succeeded and no
// change waits for a sync; 503 with a one-line reason otherwise, the first of: the caches are
// not synced ("holding packets while the caches sync" when packets are held meanwhile); the queue
// is not held ("waiting for another process to free queue 100" when the kernel refused it with
// EPERM, which means another socket has bound it); the table has not been synced yet or its last
// sync failed; a change of the caches waits for a sync.
HealthAnswer readyzAnswer(const HealthState& state);

}  // namespace quellbar
