// The controller's run: wait for the caches, install the ruleset, keep it in step through the
// work queue, and answer every queued packet until the run context ends.
#include <execinfo.h>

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
#include "networkpolicy/controller.h"
#include "networkpolicy/metrics.h"
#include "networkpolicy/nftables.h"
#include "networkpolicy/packet.h"
#include "nfqueue/queue.h"
#include "nft/ruleset.h"

namespace quellbar {
namespace {

constexpr std::string_view kControllerName = "quellbar";
constexpr int kMaxRetries = 5;
constexpr auto kWorkerRestartDelay = std::chrono::seconds(1);
constexpr auto kPollPeriod = std::chrono::seconds(30);
constexpr std::string_view kPacketErrorMessage = "Can not process packet, applying default policy";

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

    (void)syncNFTablesRules(ctx);

    // The cleanup runs after the worker has ended, so that a resynchronisation that is still
    // under way cannot install the table again once it has been deleted.
    arranged.then([this, &ctx] { cleanNFTablesRules(ctx); });
    worker = std::jthread([this, &ctx, stop = runStop.get_token()] {
      guarded(ctx.log, [&] {
        do {
          runWorker(ctx);
        } while (Clock::real().sleepFor(kWorkerRestartDelay, stop));
      });
    });
    arranged.then([this, &runStop, &worker] {
      runStop.request_stop();
      queue->shutDown();  // ends runWorker once its sync in flight is done
      if (worker.joinable()) worker.join();
    });

    const uint16_t queueNum = rulesetConfigFor(config).queueNum;
    Result<std::unique_ptr<Queue>> opened = Queue::open(QueueSettings{queueNum, config.FailOpen});
    if (!opened) {
      ctx.log.error(opened.error(), "could not open nfqueue socket");
      return opened.error();
    }
    nfq = std::shared_ptr<Queue>(std::move(*opened));
    arranged.then([this] { nfq->close(); });

    Queue* q = nfq.get();
    const Verdict defaultVerdict = config.FailOpen ? Verdict::kAccept : Verdict::kDrop;
    auto onPacket = [this, q, &ctx, defaultVerdict](uint32_t id, std::span<const uint8_t> bytes) {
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
      (void)q->setVerdict(id, verdict);

      const auto elapsed = std::chrono::steady_clock::now() - start;
      observePacket(p->proto, p->family, static_cast<uint32_t>(verdict), elapsed);
      recordVerdict(ctx, &*p, decision, accept);
      if (auto v = ctx.log.v(2)) {
        v.info("Finished syncing packet", "id", id, "duration",
               std::chrono::steady_clock::now() - start, "verdict",
               verdictLabel(static_cast<uint32_t>(verdict)), "tier",
               decisionTierName(decision.tier), "policy", DecisionPolicy{decision.policy.get()},
               "rule", decision.rule, "direction", decision.direction, "action", decision.action,
               "reason", decisionReasonName(decision.reason));
      }
    };
    auto onError = [&ctx](const Error& err) {
      if (!ignorableReceiveError(err)) ctx.log.error(err, "Could not receive message");
    };
    if (Status st = q->start(ctx.stop, onPacket, onError); !st) {
      ctx.log.error(st.error(), "could not open nfqueue socket");
      return st.error();
    }

    while (Clock::real().sleepFor(std::chrono::hours(24), ctx.stop)) {
    }
    return okStatus();
  } catch (const std::exception& e) {
    crash(ctx.log, e.what());
  } catch (...) {
    crash(ctx.log, "unknown exception");
  }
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
    ctx.log.info(kDroppedConnection, "tier", tier, "policy", policy, "rule", d.rule, "direction",
                 d.direction, "action", d.action, "reason", reason);
    return;
  }
  char text[kMaxIPTextLen];
  const std::shared_ptr<const Pod> src = getPodAssignedToIP(formatIP(p->srcIP, text));
  const std::shared_ptr<const Pod> dst = getPodAssignedToIP(formatIP(p->dstIP, text));
  ctx.log.info(kDroppedConnection, "src", Endpoint{src.get(), p->srcIP}, "dst",
               Endpoint{dst.get(), p->dstIP}, "protocol", p->proto, "srcPort", p->srcPort,
               "dstPort", p->dstPort, "tier", tier, "policy", policy, "rule", d.rule, "direction",
               d.direction, "action", d.action, "reason", reason, "isolatingPolicies", d.isolating);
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
  Status err = syncNFTablesRules(background);
  handleErr(ctx, err, *key);
  queue->done(*key);
  return true;
}

void Controller::handleErr(const Context& ctx, const Status& err, std::string_view key) {
  if (err.ok()) {
    queue->forget(key);
    return;
  }
  if (queue->numRequeues(key) < kMaxRetries) {
    ctx.log.error(err.error(), "syncing", "key", key);
    queue->addRateLimited(key);
    return;
  }
  queue->forget(key);
  handleError(err.error());
  ctx.log.info("Dropping out of the queue", "error", err.error(), "key", key);
}

}  // namespace quellbar
