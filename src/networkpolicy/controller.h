#pragma once
// The controller: the one object that the packet path, the policy engine and the kernel ruleset
// share. NewController builds it on top of the watch caches (the policy engine of
// policy/engine.h, pod transform, change handlers); Run (run.cc) drives it; the policy engine
// it holds decides which policies apply to a pod and whether a packet may pass.
#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <span>
#include <stop_token>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "base/ip.h"
#include "cache/watch_cache.h"
#include "cache/work_queue.h"
#include "clusterobjects/objects.h"
#include "log/context.h"
#include "networkpolicy/health.h"
#include "policy/decision.h"
#include "policy/engine.h"
#include "policy/packet.h"
#include "policy/pooled_list.h"

namespace quellbar {

class AdminIndexHolder;
class ApiClient;
class EventBroadcaster;
class EventRecorder;
class Queue;
class RulesetBatch;  // nft/ruleset.h

// The key of the work queue that a change of the caches adds: "the table needs a
// resynchronisation".
inline constexpr std::string_view kDummyKey = "dummy-key";
// The key that the table's watcher adds: "the table may have been changed from outside; read
// it back and repair it if it differs".
inline constexpr std::string_view kTableCheckKey = "table-check";
// Longest wait before a failed sync is tried again.
inline constexpr auto kMaxSyncRetryDelay = std::chrono::seconds(30);
inline constexpr std::string_view kDefaultNFTableName = "quellbar";
inline constexpr int64_t kDefaultQueueID = 100;
// The line LogDenied writes for each dropped connection, and how many a second; the rest are
// counted.
inline constexpr std::string_view kDroppedConnection = "Dropped connection";
inline constexpr uint32_t kDeniedLogLinesPerSecond = 100;

// The controller's settings, copied into the Controller with its defaults applied.
struct Config {
  bool FailOpen = false;                    // the default verdict is accept
  bool AdminNetworkPolicy = false;          // evaluate AdminNetworkPolicies
  bool BaselineAdminNetworkPolicy = false;  // evaluate BaselineAdminNetworkPolicies
  bool ClusterNetworkPolicy = false;        // evaluate ClusterNetworkPolicies (both tiers)
  int64_t QueueID = 0;                      // the kernel queue; 0 means 100
  std::string NodeName;                     // this node; defines local pods; empty: host name
  bool NetfilterBug1766Fix = false;         // queue DNS queries from prerouting
  std::string NFTableName;                  // the nftables table; empty: "quellbar"
  bool LogDenied = false;                   // log every dropped connection at verbosity 0

  // Fills the defaults in the order QueueID, NodeName, NFTableName. Fails only when the node
  // name is needed and the host name cannot be read; it then returns at once, leaving
  // NFTableName as it was. `hostname` reads the host name (the operating system's by default).
  Status Defaults();
  Status Defaults(const std::function<Result<std::string>()>& hostname);

  // For log lines: {FailOpen:false AdminNetworkPolicy:false ... NFTableName:quellbar}.
  std::string String() const;
  void MarshalLog(JsonWriter& w) const;

  friend bool operator==(const Config&, const Config&) = default;
};

// Where the agent stands with the kernel: whether it holds the queue (and so owns the table)
// and whether its last sync succeeded, so that the table holds what the caches say.
struct TableOwnership {
  bool queueHeld = false;
  bool tableInSync = false;
};

// Created once by NewController and shared by reference. Thread-safe for the uses it is made
// for: the fields are written only while NewController builds it, except `nfq`, which Run
// stores before each attempt to bind the queue and before the packet callback starts; every
// operation only reads the caches.
class Controller {
 public:
  ~Controller();
  Controller(const Controller&) = delete;
  Controller& operator=(const Controller&) = delete;

  // ---- run loop (run.cc) and ruleset (nftables.cc)

  // Waits for the caches and the state derived from them (waitForDerivedState), binds the queue
  // (retrying while another process holds it) and polls its statistics at once, then installs
  // the ruleset, starts the resynchronisation worker and the table's watcher and answers queued
  // packets until ctx.stop is requested. Deletes the table at the end only when it installed it
  // and holds the queue.
  Status Run(const Context& ctx);
  // Waits until every cache the controller reads holds its complete initial listing, then
  // builds what the packet path derives from the caches and does not read from them directly
  // (the admin index) from everything they hold; logs "Caches are synced for quellbar" before
  // and "Built the admin index" after the build. False when ctx.stop is requested first (after
  // the unhandled-error report "unable to sync caches for quellbar"). Run calls it before it
  // judges a packet or installs the table; any thread may.
  bool waitForDerivedState(const Context& ctx);
  // True once waitForDerivedState has succeeded: from then on every verdict comes from state
  // that has taken in at least what the caches held when they synced. Thread-safe.
  bool derivedStateReady() const { return derivedStateReady_.load(); }
  // Brings the nftables table in line with the caches (syncRuleset of nft/ruleset.h): nothing
  // is sent when it already is, only the set elements when the rest is as wanted, and the
  // whole table in one transaction otherwise. Logs "Syncing nftables rules" first. Counts a
  // failure in nftablesSyncFailures, and notes a success in nftablesLastSyncSuccess and in
  // tableOwnership().
  Status syncNFTablesRules(const Context& ctx);
  // The same without the first log line, for the watcher's checks: a line is written only
  // when the table had to be repaired.
  Status checkNFTablesRules(const Context& ctx);
  // Thread-safe.
  TableOwnership tableOwnership() const { return {queueHeld(), tableInSync_.load()}; }
  // What /healthz and /readyz answer from (health.h). Thread-safe; reads atomics and takes no
  // lock.
  HealthState healthState() const;
  // Marks the table out of line with the caches and adds kDummyKey: what a change of the caches
  // that concerns the table does.
  void requestSync();
  // The transaction syncNFTablesRules sends, built from the caches and config without talking
  // to the kernel: unless an admin-policy switch is on, the sets hold the addresses of the
  // local pods that some NetworkPolicy selects. Fails like RulesetBatch::build.
  Result<RulesetBatch> buildNFTablesBatch() const;
  // Deletes the nftables table; failures are logged.
  void cleanNFTablesRules(const Context& ctx);
  // Calls processNextItem until the work queue is shut down.
  void runWorker(const Context& ctx);
  // Takes one key, resynchronises, hands the result to handleErr. False once the queue is
  // shut down.
  bool processNextItem(const Context& ctx);
  // Forgets `key` after a success; after a failure logs it ("syncing") and re-adds the key
  // with the work queue's back-off, however often it fails.
  void handleErr(const Context& ctx, const Status& err, std::string_view key);
  // Reads the table's change notifications and adds kTableCheckKey for each change that
  // concerns it, and every 10 s anyway, until `stop` is requested. Without notifications (the
  // socket cannot be opened) it checks every second.
  void watchNFTables(const Context& ctx, std::stop_token stop);

  // ---- the policy engine (policy/engine.h)

  // What decides verdicts from the caches. Built by NewController over the same caches.
  const PolicyEngine& policies() const { return *policies_; }
  // PolicyEngine::evaluatePacket: true when `p` may pass, with what decided the verdict in
  // `decision` when given. Never fails; allocates nothing unless verbosity 2 is on for the
  // caller's logger.
  bool evaluatePacket(const Context& ctx, const packet& p) const {
    return policies_->evaluatePacket(ctx, p);
  }
  bool evaluatePacket(const Context& ctx, const packet& p, Decision& decision) const {
    return policies_->evaluatePacket(ctx, p, decision);
  }
  // PolicyEngine::getNetworkPoliciesForPod and getLocalPodsForNetworkPolicy.
  NetworkPolicyList getNetworkPoliciesForPod(const Pod* pod) const {
    return policies_->getNetworkPoliciesForPod(pod);
  }
  std::vector<std::shared_ptr<const Pod>> getLocalPodsForNetworkPolicy(
      const NetworkPolicy* policy) const {
    return policies_->getLocalPodsForNetworkPolicy(policy);
  }
  // Verdicts counted by the policy that decided them; kept current by the policy handlers.
  DecisionCounters& decisionCounters() const { return *decisionCounters_; }
  // The packet callback's bookkeeping of one verdict (run.cc): counts it by its decision and,
  // with LogDenied, logs a drop ("Dropped connection", at most kDeniedLogLinesPerSecond a
  // second, the rest counted). `p` is null for a packet that did not parse.
  void recordVerdict(const Context& ctx, const packet* p, const Decision& d, bool accept) const;

  // ---- fields: set by NewController, read-only afterwards (except nfq)

  Config config;                      // with defaults applied
  std::shared_ptr<ApiClient> client;  // may be null (no events are then sent to the cluster)
  std::shared_ptr<EventBroadcaster> eventBroadcaster;
  std::shared_ptr<EventRecorder> eventRecorder;
  NetworkPolicyLister networkpolicyLister;
  std::function<bool()> networkpoliciesSynced;
  NamespaceLister namespaceLister;
  std::function<bool()> namespacesSynced;
  PodLister podLister;
  std::function<bool()> podsSynced;
  std::unique_ptr<WorkQueue> queue;
  // Set only when an admin switch (AdminNetworkPolicy, BaselineAdminNetworkPolicy,
  // ClusterNetworkPolicy) is on.
  std::shared_ptr<ApiClient> npaClient;
  // Set only when AdminNetworkPolicy is on.
  AdminNetworkPolicyLister adminNetworkPolicyLister;
  std::function<bool()> adminNetworkPolicySynced;
  // Set only when BaselineAdminNetworkPolicy is on.
  BaselineAdminNetworkPolicyLister baselineAdminNetworkPolicyLister;
  std::function<bool()> baselineAdminNetworkPolicySynced;
  // Set only when ClusterNetworkPolicy is on.
  ClusterNetworkPolicyLister clusterNetworkPolicyLister;
  std::function<bool()> clusterNetworkPolicySynced;
  // Set only when an admin switch is on.
  NodeLister nodeLister;
  std::function<bool()> nodesSynced;
  // The policy engine's (PolicyEngine::getPodAssignedToIP): the pod holding the address `ip`
  // (text form, as pods report it), a running one preferred; nullptr for none. Never a
  // host-network pod. Allocates nothing.
  std::function<std::shared_ptr<const Pod>(std::string_view ip)> getPodAssignedToIP;
  // The open kernel queue; empty until Run opens it.
  std::shared_ptr<Queue> nfq;

 private:
  friend Result<std::shared_ptr<Controller>> NewController(
      std::shared_ptr<ApiClient>, const std::shared_ptr<WatchCache>&,
      const std::shared_ptr<WatchCache>&, const std::shared_ptr<WatchCache>&,
      const std::shared_ptr<WatchCache>&, std::shared_ptr<ApiClient>,
      const std::shared_ptr<WatchCache>&, const std::shared_ptr<WatchCache>&,
      const std::shared_ptr<WatchCache>&, Config, const Logger&);
  explicit Controller(Logger log);

  // Where lines without a run context go.
  Logger log_;
  Status reconcileNFTables(const Context& ctx, bool quiet);

  std::atomic<bool> derivedStateReady_{false};
  std::atomic<bool> tableInstalled_{false};  // a sync of this process succeeded
  std::atomic<bool> tableInSync_{false};     // the last sync succeeded

  std::shared_ptr<PolicyEngine> policies_;
  // The policy engine's admin index (PolicyEngine::adminIndex): null unless an admin switch is
  // on; Run builds it from the caches once they have synced.
  std::shared_ptr<AdminIndexHolder> adminIndex_;
  std::unique_ptr<DecisionCounters> decisionCounters_ = std::make_unique<DecisionCounters>();
  // The lines that every packet can cause, so that a workload cannot flood the log: unparsable
  // packets (the policy engine holds those of selectors that do not convert).
  mutable LogRateLimiter packetErrorLog_{kPerPacketLogLinesPerSecond};
  mutable LogRateLimiter deniedLog_{kDeniedLogLinesPerSecond};
  // For healthState(); written by Run, its tasks and the syncs.
  std::atomic<bool> cachesSynced_{false};
  std::atomic<int> queueBindErrno_{0};  // of the last failed attempt to bind the queue
  // The queue while Run holds it. The object stays alive after close() (nfq keeps it), so a
  // reader that loaded it just before it was cleared may still call it.
  std::atomic<const Queue*> heldQueue_{nullptr};
  bool queueHeld() const { return heldQueue_.load() != nullptr; }
  std::atomic<TaskState> packetReader_{TaskState::kNotStarted};
  std::atomic<TaskState> worker_{TaskState::kNotStarted};
  std::atomic<TaskState> tableWatcher_{TaskState::kNotStarted};
  // Changes of the caches that concern the table, counted by requestSync(); the count that the
  // last successful sync had seen before it read the caches. The table is in line with the
  // caches while they are equal.
  std::atomic<uint64_t> syncRequests_{0};
  std::atomic<uint64_t> syncedRequests_{0};
  // The caches whose watches /healthz follows; set by NewController.
  std::vector<std::shared_ptr<WatchCache>> watches_;
};

// Builds the controller: applies Config::Defaults to `config` (its error is returned
// unchanged), creates the event broadcaster and recorder and the work queue, builds the policy
// engine (NewPolicyEngine: the "podIPKeyIndex" and kLocalPodNamespaceIndex indexes on `pods`,
// with an admin switch on the admin index and the handlers that keep it current on the
// Namespace, Node and admin policy caches, which queue nothing), installs the pod transform on
// `pods`, registers the Pod and NetworkPolicy change handlers, and keeps the listers and
// has-synced tests. Call it before any cache starts.
//
// `networkPolicies`, `namespaces` and `pods` are required. `nodes` and `npaClient` are required
// when an admin switch (AdminNetworkPolicy, BaselineAdminNetworkPolicy, ClusterNetworkPolicy)
// is on, `adminNetworkPolicies` when AdminNetworkPolicy is,
// `baselineAdminNetworkPolicies` when BaselineAdminNetworkPolicy is, `clusterNetworkPolicies`
// when ClusterNetworkPolicy is; otherwise each may be null
// and is ignored. A missing required cache fails with Code::kInvalidArgument; a cache that
// refuses the index (stopped) or the transform (started) fails with its own error. The change
// handlers hold the controller weakly: once it is destroyed they do nothing.
Result<std::shared_ptr<Controller>> NewController(
    std::shared_ptr<ApiClient> client, const std::shared_ptr<WatchCache>& networkPolicies,
    const std::shared_ptr<WatchCache>& namespaces, const std::shared_ptr<WatchCache>& pods,
    const std::shared_ptr<WatchCache>& nodes, std::shared_ptr<ApiClient> npaClient,
    const std::shared_ptr<WatchCache>& adminNetworkPolicies,
    const std::shared_ptr<WatchCache>& baselineAdminNetworkPolicies,
    const std::shared_ptr<WatchCache>& clusterNetworkPolicies, Config config,
    const Logger& log = processLogger());

}  // namespace quellbar
