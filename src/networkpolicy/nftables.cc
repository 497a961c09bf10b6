// The controller's side of the kernel ruleset: which addresses go into the sets, and the log
// lines of a sync and of the cleanup. Building and sending the batch is src/nft's work.
#include "networkpolicy/nftables.h"

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <unordered_set>

#include "base/clock.h"
#include "networkpolicy/controller.h"
#include "networkpolicy/metrics.h"
#include "nft/batch.h"
#include "nft/monitor.h"
#include "nft/queue_switch.h"
#include "nft/ruleset.h"

namespace quellbar {

RulesetConfig rulesetConfigFor(const Config& config) {
  RulesetConfig rc;
  rc.tableName = config.NFTableName;
  // The queue statement holds 16 bits: the low 16 bits of the id, so 65636 becomes 100.
  rc.queueNum = static_cast<uint16_t>(static_cast<uint64_t>(config.QueueID) & 0xFFFF);
  rc.failOpen = config.FailOpen;
  rc.queueAll =
      config.AdminNetworkPolicy || config.BaselineAdminNetworkPolicy || config.ClusterNetworkPolicy;
  rc.dnsWorkaround = config.NetfilterBug1766Fix;
  return rc;
}

Result<RulesetBatch> Controller::buildNFTablesBatch() const {
  RulesetConfig rc = rulesetConfigFor(config);
  // The rules name the queue this agent holds: one of the pair, or the queue of a table it
  // took over.
  if (const int held = heldQueueNum_.load(); held >= 0) rc.queueNum = static_cast<uint16_t>(held);
  PodAddressCollector addresses;
  if (!rc.queueAll) {
    // Many policies select the same pods: each pod's addresses are collected once. The set
    // holds the pods, so that a pod replaced in the cache meanwhile cannot free its address
    // for another one to take.
    std::unordered_set<std::shared_ptr<const Pod>> seen;
    // A snapshot of the policies first, so that the cache's lock is not held meanwhile.
    for (const ObjectPtr& obj : networkpolicyLister.cache().list()) {
      const auto policy = objectAs<NetworkPolicy>(obj);
      if (policy == nullptr) continue;
      for (const auto& pod : getLocalPodsForNetworkPolicy(policy.get())) {
        if (!seen.insert(pod).second) continue;
        for (const PodIP& ip : pod->status.podIPs) addresses.add(ip.ip);
      }
    }
  }
  return RulesetBatch::build(rc, addresses.take());
}

namespace {

// How often the watcher has the table checked without a notification, and how often while it
// has none to read.
constexpr auto kTableCheckPeriod = std::chrono::seconds(10);
constexpr auto kTableCheckPeriodBlind = std::chrono::seconds(1);
// How long one wait for notifications lasts: the watcher looks at its stop token in between.
constexpr auto kNotificationWait = std::chrono::milliseconds(200);

}  // namespace

Status Controller::syncNFTablesRules(const Context& ctx) {
  if (mayTouchTable()) ctx.log.info("Syncing nftables rules");
  return reconcileNFTables(ctx, false);
}

Status Controller::checkNFTablesRules(const Context& ctx) { return reconcileNFTables(ctx, true); }

Status Controller::reconcileNFTables(const Context& ctx, bool quiet) {
  auto fail = [&](const Error& err) -> Status {
    tableInSync_ = false;
    nftablesSyncFailures.withLabelValues().inc();
    return err;
  };
  // Read before the caches are: a change counted after this waits for the next sync.
  const uint64_t requests = syncRequests_.load();
  MutexLock lock(tableMu_);
  // Only the table's owner touches it; a standby's syncs wait for the table to become its own.
  if (!mayTouchTable()) return okStatus();
  Result<NftConn> conn = NftConn::open();
  if (!conn) return fail(conn.error());
  // Another live agent's table is never replaced: the role check backs off. (A table taken
  // over keeps the queue form it has: syncRuleset takes the form of the table it finds.)
  Result<TableQueue> found = readTableQueue(*conn, config.NFTableName);
  if (found && found->exists && found->queue &&
      static_cast<int>(*found->queue) != heldQueueNum_.load()) {
    const std::vector<uint16_t> bound = boundQueues();
    if (std::find(bound.begin(), bound.end(), *found->queue) != bound.end()) {
      checkRole(ctx);
      return okStatus();
    }
  }

  Result<RulesetBatch> batch = buildNFTablesBatch();
  if (!batch) return fail(batch.error());
  Result<SyncInfo> info = syncRuleset(*conn, *batch);
  if (!info) {
    ctx.log.info("syncing nftables rules", "error", info.error());
    return fail(info.error());
  }
  tableInstalled_ = true;
  tableInSync_ = true;
  syncedRequests_ = requests;
  nftablesLastSyncSuccess.withLabelValues().set(
      std::chrono::duration<double>(std::chrono::system_clock::now().time_since_epoch()).count());
  if (info->queueFormLearned) {
    ctx.log.info("Queue statements use the kernel's form", "form", queueFormName(info->queueForm));
  }
  // Replacing the table drops the packets waiting in the queue: worth a line of its own.
  if (quiet && info->kind != SyncKind::kUnchanged) {
    ctx.log.info("Repaired nftables table", "table", config.NFTableName, "how",
                 syncKindName(info->kind));
  } else if (info->kind == SyncKind::kReplaced) {
    ctx.log.info("Replaced the nftables table", "table", config.NFTableName);
  } else if (auto v = ctx.log.v(2)) {
    v.info("Synced nftables rules", "how", syncKindName(info->kind));
  }
  return okStatus();
}

void Controller::watchNFTables(const Context& ctx, std::stop_token stop) {
  std::unique_ptr<NftMonitor> monitor;
  auto due = std::chrono::steady_clock::now() + kTableCheckPeriod;
  bool reported = false;
  while (!stop.stop_requested()) {
    if (!monitor) {
      Result<std::unique_ptr<NftMonitor>> opened = NftMonitor::open(config.NFTableName);
      if (opened) {
        monitor = std::move(*opened);
        reported = false;
        queue->add(kTableCheckKey);  // what happened while nobody listened
      } else if (!reported) {
        ctx.log.error(opened.error(), "watching nftables changes");
        reported = true;
      }
    }
    bool check = false;
    if (monitor) {
      Result<bool> changed = monitor->wait(kNotificationWait);
      if (!changed) {
        ctx.log.error(changed.error(), "watching nftables changes");
        monitor.reset();
        check = true;
      } else {
        check = *changed;
      }
    } else if (!Clock::real().sleepFor(kTableCheckPeriodBlind, stop)) {
      return;
    } else {
      check = true;
    }
    const auto now = std::chrono::steady_clock::now();
    if (now >= due) check = true;
    if (check) {
      queue->add(kTableCheckKey);
      due = now + kTableCheckPeriod;
    }
  }
}

void Controller::cleanNFTablesRules(const Context& ctx) {
  Result<NftConn> conn = NftConn::open();
  if (!conn) {
    const Error& err = conn.error();
    ctx.log.infof("network policies cleanup failure, can not start nftables:{}",
                  err.cause() != nullptr ? err.cause()->message() : err.message());
    return;
  }
  Status st = deleteTable(*conn, config.NFTableName);
  if (!st) ctx.log.infof("error deleting nftables rules {}", st.error().message());
}

}  // namespace quellbar
