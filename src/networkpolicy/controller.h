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
#include <optional>
#include <span>
#include <stop_token>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "base/ip.h"
#include "base/mutex.h"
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
class RulesetBatch;    // nft/ruleset.h
enum class QueueForm;  // nft/ruleset.h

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
// The lines of the connections whose verdict dry-run policies would change, held to
// kDeniedLogLinesPerSecond a second together; the rest are counted.
inline constexpr std::string_view kDryRunWouldDrop = "Dry-run policy would drop connection";
inline constexpr std::string_view kDryRunWouldAllow = "Dry-run policy would allow connection";
// The start-up hold's bounds: packets held at most, and for how long. 16384 first packets of
// connections cost the kernel about 16 MiB of buffers (a SYN's buffer is about 1 KiB) and the
// agent 1.6 MiB of ring (104 bytes a packet); they cover several seconds of a busy node's new
// connections (a few thousand a second), SYN resends included. 20 s covers
// listing a cluster of 100,000 pods with room to spare and stays far below the time a TCP
// client waits for a connection (about two minutes).
inline constexpr uint32_t kDefaultHoldPackets = 16384;
inline constexpr std::chrono::milliseconds kDefaultHoldTimeout = std::chrono::seconds(20);
// How often an agent looks at which queue the table sends to and which queues are bound: a
// standby takes over a table whose queue nobody reads within this time.
inline constexpr auto kRoleCheckPeriod = std::chrono::milliseconds(50);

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
  bool DryRun = false;                      // every policy in dry-run: judged, never enforced
  // Start-up hold: packets held at most (0: none), and for how long at most.
  uint32_t HoldPackets = kDefaultHoldPackets;
  std::chrono::milliseconds HoldTimeout = kDefaultHoldTimeout;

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
// for: the fields are written only while NewController builds it, except `nfq`, which Run (or
// its role task, under the table lock) stores once the queue is bound, and `keepTableOnStop`,
// set before Run; every operation only reads the caches.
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
  // local pods that some NetworkPolicy selects. The queue statements take the form this process
  // learned (syncRuleset takes the form of the table found instead, when it differs). Fails
  // like RulesetBatch::build.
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
  // With the verdict of every policy in `dryRun` when a policy in dry-run could change the
  // verdict (PolicyEngine::evaluatePacket; with Config::DryRun always, and the verdict is the
  // default accept).
  bool evaluatePacket(const Context& ctx, const packet& p, Decision& decision,
                      DryRunVerdict* dryRun) const {
    return policies_->evaluatePacket(ctx, p, decision, dryRun);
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
  // The verdicts that dry-run policies would change, counted by the policy that decides them
  // with every policy enforced (quellbar_dry_run_verdicts_total); kept current alike.
  DecisionCounters& dryRunCounters() const { return *dryRunCounters_; }
  // The packet callback's bookkeeping of one verdict (run.cc): counts it by its decision and,
  // with LogDenied, logs a drop ("Dropped connection", at most kDeniedLogLinesPerSecond a
  // second, the rest counted). `p` is null for a packet that did not parse.
  void recordVerdict(const Context& ctx, const packet* p, const Decision& d, bool accept) const;
  // The same for the verdict with every policy enforced, when it differs from the enforced
  // verdict `accept`: counts it in dryRunCounters() and logs "Dry-run policy would drop
  // connection" (or "... would allow ...") at verbosity 0 with both ends, protocol, ports and its
  // decision, at most kDeniedLogLinesPerSecond lines a second, the rest counted. Nothing when
  // `dryRun` was not evaluated or agrees.
  void recordDryRunVerdict(const Context& ctx, const packet& p, const DryRunVerdict& dryRun,
                           bool accept) const;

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
  // Asked once the run context has ended: true when the table is to stay in place for the
  // next agent although no standby takes it (SIGTERM), false when it is to be deleted
  // (SIGINT). Unset: deleted.
  std::function<bool()> keepTableOnStop;

  // What this agent is to the table. Owner: the table's rules name the queue it holds (or
  // there is no table and it is to install one); it alone syncs, repairs and deletes the
  // table. Standby: it holds the other queue of the pair and answers what arrives there, but
  // touches the table only to take it over from a holder that is gone.
  enum class Role : uint8_t { kNone, kOwner, kStandby };
  Role role() const { return role_.load(); }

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

  // ---- ownership of the queue and the table (run.cc)

  // One look at the table and the bound queues: binds a queue when none is held yet, takes
  // the table over, or backs off, as the roles say. Runs on Run's thread first, then every
  // kRoleCheckPeriod on the role task.
  void checkRole(const Context& ctx);
  // Binds queue `num` for the run; false when the kernel refuses (errno in queueBindErrno_).
  bool bindQueue(const Context& ctx, uint16_t num);
  // The shutdown of the table's side: hands the table over to a standby, deletes it, or
  // leaves it in place. Runs after the worker, watcher and role task have ended and before the
  // queue is released.
  void leaveTable(const Context& ctx);
  // The queue of the pair (QueueID, QueueID+1) that is not `num`.
  uint16_t otherQueue(uint16_t num) const;
  // The queue numbers that some socket has bound, from /proc/net/netfilter/nfnetlink_queue.
  std::vector<uint16_t> boundQueues() const;
  // Whether queue `num` has packets waiting for a verdict (in the kernel or in our socket).
  bool queueBusy(uint16_t num) const;
  std::atomic<Role> role_{Role::kNone};
  // The queue this run holds; -1 before.
  std::atomic<int> heldQueueNum_{-1};
  // Serialises the role's decisions with the syncs and the table switches of this process.
  Mutex tableMu_;
  // Reported once per episode: another agent's table.
  bool backedOffReported_ = false;
  // Reported once: both queues of the pair were bound by others.
  bool thirdReported_ = false;
  // Whether this process may sync the table: it owns it, or no run decides (tests that call
  // the syncs directly).
  bool mayTouchTable() const {
    const Role r = role_.load();
    return r == Role::kOwner || (r == Role::kNone && packetPath_ == nullptr);
  }
  // This run bound the queue of a table already in place, before its caches were synced.
  std::atomic<bool> holdStart_{false};
  // The table's rules name a queue that another live process reads.
  std::atomic<bool> liveHolder_{false};
  // Failed attempts to bind, and when the last one was logged at error level.
  int bindAttempts_ = 0;
  std::optional<std::chrono::steady_clock::time_point> lastBindErrorLog_;
  // Where the packet callback and the start-up hold live; outlives every queue of the run.
  struct PacketPath;
  std::shared_ptr<PacketPath> packetPath_;

  std::atomic<bool> derivedStateReady_{false};
  std::atomic<bool> tableInstalled_{false};  // a sync of this process succeeded
  std::atomic<bool> tableInSync_{false};     // the last sync succeeded

  std::shared_ptr<PolicyEngine> policies_;
  // The policy engine's admin index (PolicyEngine::adminIndex): null unless an admin switch is
  // on; Run builds it from the caches once they have synced.
  std::shared_ptr<AdminIndexHolder> adminIndex_;
  std::unique_ptr<DecisionCounters> decisionCounters_ = std::make_unique<DecisionCounters>();
  std::unique_ptr<DecisionCounters> dryRunCounters_ =
      std::make_unique<DecisionCounters>(dryRunVerdictsVec);
  // The lines that every packet can cause, so that a workload cannot flood the log: unparsable
  // packets (the policy engine holds those of selectors that do not convert).
  mutable LogRateLimiter packetErrorLog_{kPerPacketLogLinesPerSecond};
  mutable LogRateLimiter deniedLog_{kDeniedLogLinesPerSecond};
  mutable LogRateLimiter dryRunLog_{kDeniedLogLinesPerSecond};
  // For healthState(); written by Run, its tasks and the syncs.
  std::atomic<bool> cachesSynced_{false};
  std::atomic<int> queueBindErrno_{0};  // of the last failed attempt to bind the queue
  // The queue while Run holds it. The object stays alive after close() (nfq keeps it), so a
  // reader that loaded it just before it was cleared may still call it.
  std::atomic<Queue*> heldQueue_{nullptr};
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
