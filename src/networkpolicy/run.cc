// The controller's run: wait for the caches, install the ruleset, keep it in step through the
// work queue, and answer every queued packet until the run context ends.
#include <execinfo.h>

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
#include "networkpolicy/controller.h"
#include "networkpolicy/metrics.h"
#include "networkpolicy/nftables.h"
#include "networkpolicy/packet.h"
#include "nfqueue/queue.h"
#include "nft/ruleset.h"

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

std::string stackTrace() {
  void* frames[64];
  const int n = backtrace(frames, 64);
  char** symbols = backtrace_symbols(frames, n);
  std::string out;
  for (int i = 0; i < n; ++i) {
    out += symbols != nullptr ? symbols[i] : "?";
    out += '\n';
  }
  std::free(symbols);
  return out;
}

// The end of a task that met an exception: the fault, where it was caught, and the process
// ends.
[[noreturn]] void crash(const Logger& log, std::string_view what) {
  log.error("Observed a panic", "panic", std::string(what), "stacktrace", stackTrace());
  flushProcessLog();
  std::_Exit(2);
}

// Runs `body` as the top of a task of the run: an exception ends the process after its report.
template <class F>
void guarded(const Logger& log, F&& body) {
  try {
    body();
  } catch (const std::exception& e) {
    crash(log, e.what());
  } catch (...) {
    crash(log, "unknown exception");
  }
}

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
    std::vector<std::function<bool()>> synced = {networkpoliciesSynced, namespacesSynced,
                                                 podsSynced};
    if (config.AdminNetworkPolicy || config.BaselineAdminNetworkPolicy) {
      synced.push_back(nodesSynced);
    }
    if (config.AdminNetworkPolicy) synced.push_back(adminNetworkPolicySynced);
    if (config.BaselineAdminNetworkPolicy) synced.push_back(baselineAdminNetworkPolicySynced);
    if (!waitForCacheSync(kControllerName, ctx.stop, synced, ctx.log)) {
      return Error(Code::kCanceled, "error syncing cache");
    }

    cachesSynced_ = true;
    registerMetrics(ctx);

    linkStop.emplace(ctx.stop, [&runStop] { runStop.request_stop(); });
    poller = std::jthread([&ctx, stop = runStop.get_token()] {
      guarded(ctx.log, [&] {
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
    auto onPacket = [this, &q, &ctx, defaultVerdict](uint32_t id, std::span<const uint8_t> bytes) {
      const auto start = std::chrono::steady_clock::now();
      Verdict verdict = defaultVerdict;
      if (auto v = ctx.log.v(2)) v.info("Processing sync for packet", "id", id);
      Result<packet> p = parsePacket(bytes);
      if (!p) {
        if (LogPermit permit = packetErrorLog_.allow()) {
          permit.reportSuppressed(ctx.log, kPacketErrorMessage);
          ctx.log.error(p.error(), kPacketErrorMessage, "id", id, "failOpen", config.FailOpen);
        }
        (void)q->setVerdict(id, verdict);
        return;
      }
      p->id = id;
      verdict = evaluatePacket(ctx, *p) ? Verdict::kAccept : Verdict::kDrop;
      (void)q->setVerdict(id, verdict);

      const auto elapsed = std::chrono::steady_clock::now() - start;
      observePacket(p->proto, p->family, static_cast<uint32_t>(verdict), elapsed);
      if (auto v = ctx.log.v(2)) {
        v.info("Finished syncing packet", "id", id, "duration",
               std::chrono::steady_clock::now() - start, "verdict",
               verdictLabel(static_cast<uint32_t>(verdict)));
      }
    };
    auto onError = [&ctx](const Error& err) {
      if (!ignorableReceiveError(err)) ctx.log.error(err, "Could not receive message");
    };
    auto bindQueue = [&]() -> Status {
      Result<std::unique_ptr<Queue>> opened = Queue::open(QueueSettings{queueNum, config.FailOpen});
      if (!opened) return opened.error();
      nfq = std::shared_ptr<Queue>(std::move(*opened));
      q = nfq.get();
      if (Status st = q->start(ctx.stop, onPacket, onError); !st) {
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
    queueHeld_ = true;
    queueBindErrno_ = 0;
    ctx.log.info("Holding the nfqueue", "queue", queueNum);
    arranged.then([this] {
      heldQueue_ = nullptr;
      nfq->close();
      packetReader_ = TaskState::kEnded;
      queueHeld_ = false;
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
      if (tableInstalled_ && queueHeld_) cleanNFTablesRules(ctx);
    });
    worker = std::jthread([this, &ctx, stop = runStop.get_token()] {
      worker_ = TaskState::kRunning;
      guarded(ctx.log, [&] {
        do {
          runWorker(ctx);
        } while (Clock::real().sleepFor(kWorkerRestartDelay, stop));
      });
      worker_ = TaskState::kEnded;
    });
    watcher = std::jthread([this, &ctx, stop = runStop.get_token()] {
      tableWatcher_ = TaskState::kRunning;
      guarded(ctx.log, [&] { watchNFTables(ctx, stop); });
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
  } catch (const std::exception& e) {
    crash(ctx.log, e.what());
  } catch (...) {
    crash(ctx.log, "unknown exception");
  }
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
