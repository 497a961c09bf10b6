// The controller's run: wait for the caches, install the ruleset, keep it in step through the
// work queue, and answer every queued packet until the run context ends.
#include <algorithm>
#include <array>
#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <exception>
#include <functional>
#include <optional>
#include <stop_token>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "base/clock.h"
#include "cache/cache_sync.h"
#include "log/panic.h"
#include "networkpolicy/controller.h"
#include "networkpolicy/hold.h"
#include "networkpolicy/metrics.h"
#include "networkpolicy/nftables.h"
#include "networkpolicy/verdict_send.h"
#include "nfqueue/queue.h"
#include "nft/queue_switch.h"
#include "nft/ruleset.h"
#include "policy/admin_index.h"
#include "policy/packet.h"

namespace quellbar {
namespace {

constexpr std::string_view kControllerName = "quellbar";
constexpr auto kWorkerRestartDelay = std::chrono::seconds(1);
constexpr auto kPollPeriod = std::chrono::seconds(30);
constexpr std::string_view kPacketErrorMessage = "Can not process packet, applying default policy";
// While another process holds the queue: how often a failure to bind is logged at error level
// after the first (binding is tried every kRoleCheckPeriod).
constexpr auto kQueueErrorLogPeriod = std::chrono::minutes(1);
// SIGTERM without a standby: how long the agent waits for the next one to stand by before it
// leaves the table in place.
constexpr auto kSuccessorWait = std::chrono::seconds(2);
// A hand-over: the longest wait for the packets queued before the switch to be answered.
constexpr auto kDrainLimit = std::chrono::seconds(1);
using namespace std::chrono_literals;

// Runs the registered steps in reverse order when it goes out of scope: the arranged steps of
// Run, on every way out.
class Arranged {
 public:
  ~Arranged() {
    for (auto it = steps_.rbegin(); it != steps_.rend(); ++it) (*it)();
  }
  void then(std::function<void()> step) { steps_.push_back(std::move(step)); }

 private:
  std::vector<std::function<void()>> steps_;
};

bool ignorableReceiveError(const Error& err) {
  switch (err.errnum()) {
    case EAGAIN:
#if EWOULDBLOCK != EAGAIN
    case EWOULDBLOCK:
#endif
    case ETIMEDOUT:
    case EINTR:
    case EMFILE:
    case ENFILE:
      return true;
    default:
      return err.is(Code::kTimeout);
  }
}

}  // namespace

// The packet callback and the start-up hold. Shared by the callbacks of the run's queue, so
// that nothing they use lives on Run's stack: the queue is closed before Run returns, and this
// outlives it.
struct Controller::PacketPath {
  PacketPath(Controller& controller, const Context& context)
      : c(controller),
        ctx(context),
        defaultVerdict(controller.config.FailOpen ? Verdict::kAccept : Verdict::kDrop),
        hold(controller.config.HoldPackets, controller.config.HoldTimeout),
        held(startHeldPackets.withLabelValues()),
        beyondCount(startHoldDefaultVerdicts.withLabelValues("packets")),
        beyondTime(startHoldDefaultVerdicts.withLabelValues("time")) {}

  Controller& c;
  const Context& ctx;  // Run's: alive while the run's queue is open
  const Verdict defaultVerdict;
  PacketHold hold;
  Counter& held;
  Counter& beyondCount;
  Counter& beyondTime;
  // Ends the receive task: the last step of the shutdown, after the table has been handed
  // over, deleted or left.
  std::stop_source queueStop;
  // Verdicts sent, for the packets a hand-over drains.
  std::atomic<uint64_t> answered{0};
  // Receive task only: each bound is logged once.
  bool beyondCountLogged = false;
  bool beyondTimeLogged = false;

  void send(Queue& q, uint32_t id, Verdict v) {
    sendVerdict([&q](uint32_t i, Verdict w) { return q.setVerdict(i, w); }, ctx.log, id, v);
    answered.fetch_add(1, std::memory_order_relaxed);
  }

  void onPacket(Queue& q, uint32_t id, std::span<const uint8_t> bytes) {
    PacketHold::State st = hold.state();
    if (st != PacketHold::State::kOff) {
      settle(q);
      st = hold.state();
    }
    if (st == PacketHold::State::kHolding || st == PacketHold::State::kExpired) {
      Result<packet> p = parsePacket(bytes);
      if (!p) {
        judgeBytes(q, id, bytes);
        return;
      }
      if (st == PacketHold::State::kHolding && hold.hold(id, *p)) {
        held.inc();
        return;
      }
      // Beyond a bound: the default verdict.
      const bool full = st == PacketHold::State::kHolding;
      (full ? beyondCount : beyondTime).inc();
      bool& logged = full ? beyondCountLogged : beyondTimeLogged;
      if (!logged) {
        logged = true;
        if (full) {
          ctx.log.info("The start-up hold is full: packets beyond it get the default verdict",
                       "packets", hold.capacity(), "failOpen", c.config.FailOpen);
        } else {
          ctx.log.info("The start-up hold lasted its time: packets get the default verdict",
                       "timeout", hold.timeout(), "failOpen", c.config.FailOpen);
        }
      }
      send(q, id, defaultVerdict);
      return;
    }
    judgeBytes(q, id, bytes);
  }

  // On the receive task: a change of the hold's state takes effect.
  void settle(Queue& q) {
    const PacketHold::State st = hold.state();
    if (st == PacketHold::State::kReleased) {
      const auto first = hold.firstHeldAt();
      const size_t n = hold.drain([&](const HeldPacket& h) { judgeParsed(q, h.id, h.p); });
      hold.finish();
      if (n > 0) {
        ctx.log.info("Judged the packets held while the caches synced", "packets", n, "longest",
                     std::chrono::steady_clock::now() - *first);
      }
    } else if (st == PacketHold::State::kExpired && hold.held() > 0) {
      const size_t n = hold.drain([&](const HeldPacket& h) { send(q, h.id, defaultVerdict); });
      beyondTime.add(static_cast<double>(n));
      if (!beyondTimeLogged) {
        beyondTimeLogged = true;
        ctx.log.info("The start-up hold lasted its time: packets get the default verdict",
                     "timeout", hold.timeout(), "held", n, "failOpen", c.config.FailOpen);
      }
    }
  }

  void judgeBytes(Queue& q, uint32_t id, std::span<const uint8_t> bytes) {
    if (auto v = ctx.log.v(2)) v.info("Processing sync for packet", "id", id);
    Result<packet> p = parsePacket(bytes);
    if (!p) {
      if (LogPermit permit = c.packetErrorLog_.allow()) {
        permit.reportSuppressed(ctx.log, kPacketErrorMessage);
        ctx.log.error(p.error(), kPacketErrorMessage, "id", id, "failOpen", c.config.FailOpen);
      }
      send(q, id, defaultVerdict);
      Decision failed;
      failed.reason = DecisionReason::kParseFailure;
      failed.action = defaultVerdict == Verdict::kAccept ? kActionAllow : kActionDeny;
      c.recordVerdict(ctx, nullptr, failed, defaultVerdict == Verdict::kAccept);
      return;
    }
    judgeParsed(q, id, *p);
  }

  void judgeParsed(Queue& q, uint32_t id, packet p) {
    const auto start = std::chrono::steady_clock::now();
    p.id = id;
    Decision decision;
    DryRunVerdict dryRun;
    const bool accept = c.evaluatePacket(ctx, p, decision, &dryRun);
    const Verdict verdict = accept ? Verdict::kAccept : Verdict::kDrop;
    send(q, id, verdict);

    const auto elapsed = std::chrono::steady_clock::now() - start;
    observePacket(p.proto, p.family, static_cast<uint32_t>(verdict), elapsed);
    c.recordVerdict(ctx, &p, decision, accept);
    c.recordDryRunVerdict(ctx, p, dryRun, accept);
    if (auto v = ctx.log.v(2)) {
      v.info("Finished syncing packet", "id", id, "duration",
             std::chrono::steady_clock::now() - start, "verdict",
             verdictLabel(static_cast<uint32_t>(verdict)), "tier", decisionTierName(decision.tier),
             "policy", DecisionPolicy{decision.policy.get()}, "rule", decision.rule, "ruleName",
             decision.ruleName, "direction", decision.direction, "action", decision.action,
             "reason", decisionReasonName(decision.reason));
    }
  }
};

uint16_t Controller::otherQueue(uint16_t num) const {
  const uint16_t base = rulesetConfigFor(config).queueNum;
  return num == static_cast<uint16_t>(base + 1) ? base : static_cast<uint16_t>(base + 1);
}

std::vector<uint16_t> Controller::boundQueues() const {
  std::vector<uint16_t> out;
  Result<std::vector<nfnetlinkQueue>> rows = readNfnetlinkQueueStats();
  if (!rows) return out;
  for (const nfnetlinkQueue& r : *rows) {
    Result<int64_t> n = parseNfqueueField(r.queue_number);
    if (n && *n >= 0 && *n <= 0xFFFF) out.push_back(static_cast<uint16_t>(*n));
  }
  return out;
}

bool Controller::queueBusy(uint16_t num) const {
  Result<std::vector<nfnetlinkQueue>> rows = readNfnetlinkQueueStats();
  if (!rows) return false;
  for (const nfnetlinkQueue& r : *rows) {
    Result<int64_t> n = parseNfqueueField(r.queue_number);
    if (n && *n == num) return r.queue_total > 0;
  }
  return false;
}

bool Controller::bindQueue(const Context& ctx, uint16_t num) {
  const std::shared_ptr<PacketPath> path = packetPath_;
  QueueSettings settings{num, config.FailOpen};
  // Room in the kernel for the held packets beside the usual 1024.
  settings.maxQueueLen = 1024 + config.HoldPackets;
  Result<std::unique_ptr<Queue>> opened = Queue::open(settings);
  Status st = okStatus();
  if (!opened) {
    st = opened.error();
  } else {
    std::shared_ptr<Queue> queue(std::move(*opened));
    Queue* q = queue.get();
    // The callbacks hold the packet path, never anything of Run's stack.
    st = q->start(
        path->queueStop.get_token(),
        [path, q](uint32_t id, std::span<const uint8_t> bytes) { path->onPacket(*q, id, bytes); },
        [path](const Error& err) {
          if (!ignorableReceiveError(err)) path->ctx.log.error(err, "Could not receive message");
        },
        [path](const Error& err, uint32_t id, Verdict verdict) {
          reportLostVerdict(path->ctx.log, err, id, verdict);
        },
        [path, q] { path->settle(*q); });
    if (st) {
      nfq = std::move(queue);
      heldQueue_ = q;
      heldQueueNum_ = num;
      packetReader_ = TaskState::kRunning;
      queueBindErrno_ = 0;
      return true;
    }
    queue->close();
  }
  ++bindAttempts_;
  queueBindErrno_ = st.error().errnum();
  const auto now = std::chrono::steady_clock::now();
  if (!lastBindErrorLog_ || now - *lastBindErrorLog_ >= kQueueErrorLogPeriod) {
    ctx.log.error(st.error(), "could not open nfqueue socket", "attempt", bindAttempts_);
    lastBindErrorLog_ = now;
  } else if (auto v = ctx.log.v(2)) {
    v.info("could not open nfqueue socket", "error", st.error(), "attempt", bindAttempts_);
  }
  return false;
}

void Controller::checkRole(const Context& ctx) {
  Result<NftConn> conn = NftConn::open();
  if (!conn) return;
  Result<TableQueue> table = readTableQueue(*conn, config.NFTableName);
  if (!table) {
    if (auto v = ctx.log.v(2)) v.info("reading the table's queue", "error", table.error());
    return;
  }
  const std::vector<uint16_t> bound = boundQueues();
  auto isBound = [&bound](uint16_t n) {
    return std::find(bound.begin(), bound.end(), n) != bound.end();
  };
  // The queue the table's rules name, when there is a table with a queue statement.
  const bool hasNamed = table->exists && table->queue.has_value();
  const uint16_t named = table->queue.value_or(0);
  const int held = heldQueueNum_.load();
  liveHolder_ = hasNamed && static_cast<int>(named) != held && isBound(named);

  if (held < 0) {
    // No queue yet. No table: the first agent's queue. A table whose queue nobody reads: that
    // queue, at once, holding what arrives until the caches are synced. A table whose queue is
    // read: the other queue of the pair, as a standby.
    // On a first start nothing is queued yet: the queue is bound once the caches are synced.
    if (!hasNamed && !derivedStateReady()) return;
    uint16_t target = rulesetConfigFor(config).queueNum;
    Role role = Role::kOwner;
    if (hasNamed && !isBound(named)) {
      target = named;
    } else if (hasNamed) {
      target = otherQueue(named);
      role = Role::kStandby;
    }
    if (role == Role::kStandby && isBound(target)) {
      // A third agent: both queues of the pair are read. It waits for one to come free.
      queueBindErrno_ = EPERM;
      if (!thirdReported_) {
        thirdReported_ = true;
        ctx.log.info("Both queues of the pair are bound: standing by until one is free",
                     "holderQueue", named, "queue", target);
      }
      return;
    }
    if (!bindQueue(ctx, target)) return;
    role_ = role;
    if (role == Role::kStandby) {
      ctx.log.info("Standing by on the nfqueue", "queue", target, "holderQueue", named);
    } else {
      holdStart_ = hasNamed && !derivedStateReady();
      ctx.log.info("Holding the nfqueue", "queue", target);
      if (holdStart_) {
        ctx.log.info("Holding packets while the caches sync", "queue", target, "packets",
                     config.HoldPackets, "timeout", config.HoldTimeout);
      }
    }
    return;
  }

  const auto mine = static_cast<uint16_t>(held);
  if (role_ == Role::kOwner) {
    if (hasNamed && named != mine && isBound(named)) {
      // Another agent's table now: stand by, and never fight over it.
      role_ = Role::kStandby;
      if (!backedOffReported_) {
        backedOffReported_ = true;
        ctx.log.info("Another agent holds the nftables table: standing by", "table",
                     config.NFTableName, "holderQueue", named, "queue", mine);
      }
    }
    return;
  }
  if (role_ != Role::kStandby) return;
  const auto started = std::chrono::steady_clock::now();
  if (hasNamed && named == mine) {
    // The agent that held it switched the table over to this one.
    role_ = Role::kOwner;
    if (!derivedStateReady()) holdStart_ = true;
    backedOffReported_ = false;
    handovers.withLabelValues("taken").inc();
    ctx.log.info("Took over the nftables table", "table", config.NFTableName, "queue", mine, "from",
                 "the leaving agent");
    requestSync();
  } else if (hasNamed && !isBound(named)) {
    // Its holder is gone: the rules move to this queue, nothing else changes.
    Result<int> switched = switchTableQueue(*conn, config.NFTableName, named, mine);
    if (!switched) {
      ctx.log.error(switched.error(), "switching the nftables table to this agent's queue", "table",
                    config.NFTableName, "from", named, "queue", mine);
      return;
    }
    role_ = Role::kOwner;
    backedOffReported_ = false;
    handovers.withLabelValues("taken").inc();
    ctx.log.info("Took over the nftables table", "table", config.NFTableName, "queue", mine, "from",
                 "an unread queue", "fromQueue", named, "rules", *switched, "duration",
                 std::chrono::steady_clock::now() - started);
    requestSync();
  } else if (!table->exists && derivedStateReady()) {
    // Nobody's table: this agent installs one.
    role_ = Role::kOwner;
    backedOffReported_ = false;
    ctx.log.info("No nftables table is in place: this agent installs it", "table",
                 config.NFTableName, "queue", mine);
    requestSync();
  }
}

void Controller::leaveTable(const Context& ctx) {
  MutexLock lock(tableMu_);
  const int held = heldQueueNum_.load();
  if (held < 0) return;
  const auto mine = static_cast<uint16_t>(held);
  Result<NftConn> conn = NftConn::open();
  if (!conn) {
    const Error& err = conn.error();
    ctx.log.infof("network policies cleanup failure, can not start nftables:{}",
                  err.cause() != nullptr ? err.cause()->message() : err.message());
    return;
  }
  Result<TableQueue> table = readTableQueue(*conn, config.NFTableName);
  if (!table || !table->exists || table->queue != mine) return;  // not this agent's table

  const uint16_t successor = otherQueue(mine);
  const bool keep = keepTableOnStop && keepTableOnStop();
  // Without a standby now, SIGTERM waits a little for the next agent to stand by.
  const auto deadline = std::chrono::steady_clock::now() + (keep ? kSuccessorWait : 0ms);
  while (true) {
    const std::vector<uint16_t> bound = boundQueues();
    if (std::find(bound.begin(), bound.end(), successor) != bound.end()) {
      const auto started = std::chrono::steady_clock::now();
      const uint64_t before = packetPath_->answered.load();
      Result<int> switched = switchTableQueue(*conn, config.NFTableName, mine, successor);
      if (switched && *switched > 0) {
        // Answer what was queued here before the switch; nothing new comes.
        const auto drainEnd = std::chrono::steady_clock::now() + kDrainLimit;
        int idle = 0;
        while (idle < 2 && std::chrono::steady_clock::now() < drainEnd) {
          std::this_thread::sleep_for(5ms);
          idle = queueBusy(mine) ? 0 : idle + 1;
        }
        handovers.withLabelValues("given").inc();
        ctx.log.info("Handed over the nftables table", "table", config.NFTableName, "queue",
                     successor, "duration", std::chrono::steady_clock::now() - started, "drained",
                     packetPath_->answered.load() - before);
        return;
      }
      if (!switched) {
        ctx.log.error(switched.error(), "handing over the nftables table", "table",
                      config.NFTableName, "queue", successor);
      }
    }
    if (std::chrono::steady_clock::now() >= deadline) break;
    std::this_thread::sleep_for(20ms);
  }
  if (keep) {
    ctx.log.info("Leaving the nftables table in place for the next agent", "table",
                 config.NFTableName, "queue", mine);
    return;
  }
  cleanNFTablesRules(ctx);
}

Status Controller::Run(const Context& ctx) {
  try {
    // The tasks of the run. Declared before `arranged`, so that they outlive its steps, which
    // stop and join them.
    std::stop_source runStop;  // ends the tasks: the run context ended, or Run returns early
    std::optional<std::stop_callback<std::function<void()>>> linkStop;
    std::jthread poller;
    std::jthread roles;
    std::jthread worker;
    std::jthread watcher;
    Arranged arranged;
    arranged.then([this] { queue->shutDown(); });

    ctx.log.info("Starting controller", "name", kControllerName);
    arranged.then([&ctx] { ctx.log.info("Shutting down controller", "name", kControllerName); });
    // The counters of the hold count from now on; they show once registerMetrics has run.
    packetPath_ = std::make_shared<PacketPath>(*this, ctx);

    linkStop.emplace(ctx.stop, [&runStop] { runStop.request_stop(); });
    poller = std::jthread([&ctx, stop = runStop.get_token()] {
      runTask(ctx.log, [&] {
        do {
          pollNfqueueMetrics(ctx);
        } while (Clock::real().sleepFor(kPollPeriod, stop));
      });
    });
    arranged.then([&runStop, &poller] {
      runStop.request_stop();
      if (poller.joinable()) poller.join();
    });

    // The shutdown, in this order (the steps run in reverse): stop judging new work (the
    // tasks), hand the table over or delete or leave it, then release the queue, whose
    // packets are answered until then.
    arranged.then([this] {
      heldQueue_ = nullptr;
      packetPath_->queueStop.request_stop();
      if (nfq) nfq->close();
      packetReader_ = TaskState::kEnded;
    });
    arranged.then([&watcher] {
      if (watcher.joinable()) watcher.join();  // stopped already; adds to a shut-down queue
    });
    arranged.then([this, &ctx] { leaveTable(ctx); });
    arranged.then([this, &runStop, &roles, &worker] {
      runStop.request_stop();
      if (roles.joinable()) roles.join();
      queue->shutDown();  // ends runWorker once its sync in flight is done
      if (worker.joinable()) worker.join();
    });

    // The queue first, before the caches are synced: a table left by an agent that is gone
    // sends to a queue nobody reads, and binding it at once holds those packets instead of
    // losing them. Then, every kRoleCheckPeriod, the roles: binding when nothing was free,
    // taking the table over, backing off.
    {
      MutexLock lock(tableMu_);
      checkRole(ctx);
    }
    roles = std::jthread([this, &ctx, stop = runStop.get_token()] {
      runTask(ctx.log, [&] {
        while (Clock::real().sleepFor(kRoleCheckPeriod, stop)) {
          {
            MutexLock lock(tableMu_);
            checkRole(ctx);
          }
          // The hold's time bound.
          const auto first = packetPath_->hold.firstHeldAt();
          if (first && packetPath_->hold.state() == PacketHold::State::kHolding &&
              std::chrono::steady_clock::now() - *first >= config.HoldTimeout) {
            packetPath_->hold.expire();
            if (Queue* q = heldQueue_.load()) q->kick();
          }
        }
      });
    });

    ctx.log.info("Waiting for informer caches to sync");
    if (!waitForDerivedState(ctx)) return Error(Code::kCanceled, "error syncing cache");
    cachesSynced_ = true;
    registerMetrics(ctx);
    {
      MutexLock lock(tableMu_);
      if (heldQueueNum_.load() < 0) checkRole(ctx);
    }
    // The held packets are judged now, in arrival order, before the table is touched: a sync
    // that has to replace the table would drop them.
    packetPath_->hold.release();
    if (Queue* q = heldQueue_.load()) q->kick();
    // The poller's first run came before the queue was bound: its gauges show from now on.
    pollNfqueueMetrics(ctx);

    // At once, before the worker: the keys that piled up meanwhile then find the table already
    // in line and send nothing. Only the table's owner syncs.
    handleErr(ctx, syncNFTablesRules(ctx), kDummyKey);
    worker = std::jthread([this, &ctx, stop = runStop.get_token()] {
      worker_ = TaskState::kRunning;
      runTask(ctx.log, [&] {
        do {
          runWorker(ctx);
        } while (Clock::real().sleepFor(kWorkerRestartDelay, stop));
      });
      worker_ = TaskState::kEnded;
    });
    watcher = std::jthread([this, &ctx, stop = runStop.get_token()] {
      tableWatcher_ = TaskState::kRunning;
      runTask(ctx.log, [&] { watchNFTables(ctx, stop); });
      tableWatcher_ = TaskState::kEnded;
    });

    while (Clock::real().sleepFor(std::chrono::hours(24), ctx.stop)) {
    }
    return okStatus();
  } catch (...) {
    panicOnCurrentException(ctx.log);
  }
}

bool Controller::waitForDerivedState(const Context& ctx) {
  std::vector<std::function<bool()>> synced = {networkpoliciesSynced, namespacesSynced, podsSynced};
  if (config.AdminNetworkPolicy || config.BaselineAdminNetworkPolicy ||
      config.ClusterNetworkPolicy) {
    synced.push_back(nodesSynced);
  }
  if (config.AdminNetworkPolicy) synced.push_back(adminNetworkPolicySynced);
  if (config.BaselineAdminNetworkPolicy) synced.push_back(baselineAdminNetworkPolicySynced);
  if (config.ClusterNetworkPolicy) synced.push_back(clusterNetworkPolicySynced);
  if (!waitForCacheSync(kControllerName, ctx.stop, synced, ctx.log)) return false;
  // The handlers of the listings may still be on their way: the index is built from the
  // caches themselves. What else the packet path keeps needs nothing here: the pod address
  // index lives in the Pod cache, updated with each object, and the per-thread memories of
  // networkPoliciesForPacket look the caches up anew whenever a generation moves on.
  if (adminIndex_ != nullptr) {
    const auto start = std::chrono::steady_clock::now();
    adminIndex_->rebuild();
    const std::shared_ptr<const AdminIndex> index = adminIndex_->current();
    ctx.log.info("Built the admin index", "namespaces", index->namespaceCount(), "nodes",
                 index->nodeCount(), "policies",
                 index->policies().admin.size() + index->policies().baseline.size() +
                     index->policies().clusterAdmin.size() +
                     index->policies().clusterBaseline.size(),
                 "duration", std::chrono::steady_clock::now() - start);
  }
  derivedStateReady_ = true;
  return true;
}

namespace {

// One end of a dropped connection in its log line: the pod as "namespace/name", or the address.
struct Endpoint {
  const Pod* pod;
  const std::array<uint8_t, 16>& ip;
  std::string String() const {
    if (pod != nullptr) return pod->metadata.namespace_ + "/" + pod->metadata.name;
    char buf[kMaxIPTextLen];
    return std::string(formatIP(ip, buf));
  }
};

}  // namespace

void Controller::recordVerdict(const Context& ctx, const packet* p, const Decision& d,
                               bool accept) const {
  decisionCounters_->count(d, accept);
  if (accept || !config.LogDenied) return;
  const LogPermit permit = deniedLog_.allow();
  if (!permit) return;
  permit.reportSuppressed(ctx.log, kDroppedConnection, /*error=*/false);
  const std::string_view tier = decisionTierName(d.tier);
  const DecisionPolicy policy{d.policy.get()};
  const std::string_view reason = decisionReasonName(d.reason);
  if (p == nullptr) {
    ctx.log.info(kDroppedConnection, "tier", tier, "policy", policy, "rule", d.rule, "ruleName",
                 d.ruleName, "direction", d.direction, "action", d.action, "reason", reason);
    return;
  }
  char text[kMaxIPTextLen];
  const std::shared_ptr<const Pod> src = getPodAssignedToIP(formatIP(p->srcIP, text));
  const std::shared_ptr<const Pod> dst = getPodAssignedToIP(formatIP(p->dstIP, text));
  ctx.log.info(kDroppedConnection, "src", Endpoint{src.get(), p->srcIP}, "dst",
               Endpoint{dst.get(), p->dstIP}, "protocol", p->proto, "srcPort", p->srcPort,
               "dstPort", p->dstPort, "tier", tier, "policy", policy, "rule", d.rule, "ruleName",
               d.ruleName, "direction", d.direction, "action", d.action, "reason", reason,
               "isolatingPolicies", d.isolating);
}

void Controller::recordDryRunVerdict(const Context& ctx, const packet& p,
                                     const DryRunVerdict& dryRun, bool accept) const {
  if (!dryRun.evaluated || dryRun.accept == accept) return;
  const Decision& d = dryRun.decision;
  dryRunCounters_->count(d, dryRun.accept);
  const LogPermit permit = dryRunLog_.allow();
  if (!permit) return;
  const std::string_view message = dryRun.accept ? kDryRunWouldAllow : kDryRunWouldDrop;
  permit.reportSuppressed(ctx.log, message, /*error=*/false);
  char text[kMaxIPTextLen];
  const std::shared_ptr<const Pod> src = getPodAssignedToIP(formatIP(p.srcIP, text));
  const std::shared_ptr<const Pod> dst = getPodAssignedToIP(formatIP(p.dstIP, text));
  ctx.log.info(message, "src", Endpoint{src.get(), p.srcIP}, "dst", Endpoint{dst.get(), p.dstIP},
               "protocol", p.proto, "srcPort", p.srcPort, "dstPort", p.dstPort, "tier",
               decisionTierName(d.tier), "policy", DecisionPolicy{d.policy.get()}, "rule", d.rule,
               "ruleName", d.ruleName, "direction", d.direction, "action", d.action, "reason",
               decisionReasonName(d.reason), "isolatingPolicies", d.isolating);
}

void Controller::runWorker(const Context& ctx) {
  while (processNextItem(ctx)) {
  }
}

bool Controller::processNextItem(const Context& ctx) {
  std::optional<std::string> key = queue->get();
  if (!key) return false;
  // A fresh context: SIGINT does not cut a resynchronisation short.
  const Context background{std::stop_token(), ctx.log};
  Status err =
      *key == kTableCheckKey ? checkNFTablesRules(background) : syncNFTablesRules(background);
  handleErr(ctx, err, *key);
  queue->done(*key);
  return true;
}

void Controller::handleErr(const Context& ctx, const Status& err, std::string_view key) {
  if (err.ok()) {
    queue->forget(key);
    return;
  }
  // Never given up: the back-off grows to kMaxSyncRetryDelay, and a change of the caches adds
  // the key at once meanwhile.
  ctx.log.error(err.error(), "syncing", "key", key);
  queue->addRateLimited(key);
}

}  // namespace quellbar
