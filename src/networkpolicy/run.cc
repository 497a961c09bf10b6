// The controller's run: wait for the caches, install the ruleset, keep it in step through the
// work queue, and answer every queued packet until the run context ends.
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
#include "networkpolicy/metrics.h"
#include "networkpolicy/nftables.h"
#include "networkpolicy/verdict_send.h"
#include "nfqueue/queue.h"
#include "nft/ruleset.h"
#include "policy/admin_index.h"
#include "policy/packet.h"

namespace quellbar {
namespace {

constexpr std::string_view kControllerName = "quellbar";
constexpr auto kWorkerRestartDelay = std::chrono::seconds(1);
constexpr auto kPollPeriod = std::chrono::seconds(30);
constexpr std::string_view kPacketErrorMessage = "Can not process packet, applying default policy";
// While another process holds the queue: how often binding it is tried again, and how often a
// failure is logged at error level after the first.
constexpr auto kQueueRetryPeriod = std::chrono::milliseconds(500);
constexpr auto kQueueErrorLogPeriod = std::chrono::minutes(1);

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

Status Controller::Run(const Context& ctx) {
  try {
    // The tasks of the run. Declared before `arranged`, so that they outlive its steps, which
    // stop and join them.
    std::stop_source runStop;  // ends the tasks: the run context ended, or Run returns early
    std::optional<std::stop_callback<std::function<void()>>> linkStop;
    std::jthread poller;
    std::jthread worker;
    std::jthread watcher;
    Arranged arranged;
    arranged.then([this] { queue->shutDown(); });

    ctx.log.info("Starting controller", "name", kControllerName);
    arranged.then([&ctx] { ctx.log.info("Shutting down controller", "name", kControllerName); });

    ctx.log.info("Waiting for informer caches to sync");
    if (!waitForDerivedState(ctx)) return Error(Code::kCanceled, "error syncing cache");

    cachesSynced_ = true;
    registerMetrics(ctx);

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

    // The queue first: the process that holds it owns the table. While another one holds it,
    // nothing here touches the table; binding is tried again until it succeeds or the run
    // ends.
    const uint16_t queueNum = rulesetConfigFor(config).queueNum;
    const Verdict defaultVerdict = config.FailOpen ? Verdict::kAccept : Verdict::kDrop;
    Queue* q = nullptr;  // the queue of the current attempt, set before its callbacks can run
    auto send = [&q](uint32_t id, Verdict v) { return q->setVerdict(id, v); };
    auto onPacket = [this, &send, &ctx, defaultVerdict](uint32_t id,
                                                        std::span<const uint8_t> bytes) {
      const auto start = std::chrono::steady_clock::now();
      Verdict verdict = defaultVerdict;
      if (auto v = ctx.log.v(2)) v.info("Processing sync for packet", "id", id);
      Result<packet> p = parsePacket(bytes);
      if (!p) {
        if (LogPermit permit = packetErrorLog_.allow()) {
          permit.reportSuppressed(ctx.log, kPacketErrorMessage);
          ctx.log.error(p.error(), kPacketErrorMessage, "id", id, "failOpen", config.FailOpen);
        }
        sendVerdict(send, ctx.log, id, verdict);
        Decision failed;
        failed.reason = DecisionReason::kParseFailure;
        failed.action = verdict == Verdict::kAccept ? kActionAllow : kActionDeny;
        recordVerdict(ctx, nullptr, failed, verdict == Verdict::kAccept);
        return;
      }
      p->id = id;
      Decision decision;
      const bool accept = evaluatePacket(ctx, *p, decision);
      verdict = accept ? Verdict::kAccept : Verdict::kDrop;
      sendVerdict(send, ctx.log, id, verdict);

      const auto elapsed = std::chrono::steady_clock::now() - start;
      observePacket(p->proto, p->family, static_cast<uint32_t>(verdict), elapsed);
      recordVerdict(ctx, &*p, decision, accept);
      if (auto v = ctx.log.v(2)) {
        v.info("Finished syncing packet", "id", id, "duration",
               std::chrono::steady_clock::now() - start, "verdict",
               verdictLabel(static_cast<uint32_t>(verdict)), "tier",
               decisionTierName(decision.tier), "policy", DecisionPolicy{decision.policy.get()},
               "rule", decision.rule, "ruleName", decision.ruleName, "direction",
               decision.direction, "action", decision.action, "reason",
               decisionReasonName(decision.reason));
      }
    };
    auto onError = [&ctx](const Error& err) {
      if (!ignorableReceiveError(err)) ctx.log.error(err, "Could not receive message");
    };
    // A verdict of a batch that could not be sent, tried twice.
    auto onLost = [&ctx](const Error& err, uint32_t id, Verdict verdict) {
      reportLostVerdict(ctx.log, err, id, verdict);
    };
    auto bindQueue = [&]() -> Status {
      Result<std::unique_ptr<Queue>> opened = Queue::open(QueueSettings{queueNum, config.FailOpen});
      if (!opened) return opened.error();
      nfq = std::shared_ptr<Queue>(std::move(*opened));
      q = nfq.get();
      if (Status st = q->start(ctx.stop, onPacket, onError, onLost); !st) {
        nfq->close();
        nfq.reset();
        q = nullptr;
        return st.error();
      }
      return okStatus();
    };
    std::optional<Clock::TimePoint> lastErrorLog;
    for (int attempt = 1;; ++attempt) {
      Status st = bindQueue();
      if (st) break;
      if (st.error().code() == Code::kCanceled || ctx.stop.stop_requested()) return okStatus();
      queueBindErrno_ = st.error().errnum();
      const Clock::TimePoint now = Clock::real().now();
      if (!lastErrorLog || now - *lastErrorLog >= kQueueErrorLogPeriod) {
        ctx.log.error(st.error(), "could not open nfqueue socket", "attempt", attempt);
        lastErrorLog = now;
      } else if (auto v = ctx.log.v(2)) {
        v.info("could not open nfqueue socket", "error", st.error(), "attempt", attempt);
      }
      if (!Clock::real().sleepFor(kQueueRetryPeriod, ctx.stop)) return okStatus();
    }
    heldQueue_ = q;
    packetReader_ = TaskState::kRunning;
    queueBindErrno_ = 0;
    ctx.log.info("Holding the nfqueue", "queue", queueNum);
    arranged.then([this] {
      heldQueue_ = nullptr;
      nfq->close();
      packetReader_ = TaskState::kEnded;
    });
    // The poller's first run came before the queue was bound: its gauges show from now on,
    // not only at the poller's next run.
    pollNfqueueMetrics(ctx);

    // At once, before the worker: the keys that piled up while the queue was out of reach
    // then find the table already in line and send nothing.
    handleErr(ctx, syncNFTablesRules(ctx), kDummyKey);

    // The cleanup runs after the worker has ended, so that a resynchronisation that is still
    // under way cannot install the table again once it has been deleted; and before the queue
    // is let go, so that it cannot delete the table of an agent that has bound the queue
    // meanwhile.
    arranged.then([this, &ctx] {
      if (tableInstalled_ && queueHeld()) cleanNFTablesRules(ctx);
    });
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
    arranged.then([this, &runStop, &worker, &watcher] {
      runStop.request_stop();
      if (watcher.joinable()) watcher.join();
      queue->shutDown();  // ends runWorker once its sync in flight is done
      if (worker.joinable()) worker.join();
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
