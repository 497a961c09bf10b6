/*
 * Builds and describes the node's Controller. NewController fills in config defaults, rejects a
 * call that lacks any cache an enabled tier needs, then creates the event broadcaster, the policy
 * engine and the listers. It registers handlers on the watch caches: pod and NetworkPolicy changes
 * that touch a local pod request a sync, and policy add, update and delete events keep the verdict
 * and dry-run counters of each tier in step. Every handler holds only a weak_ptr to the
 * controller, so it does nothing once the controller is gone. healthState assembles a snapshot
 * from atomics that other parts of the controller update.
 */
#include "networkpolicy/controller.h"

#include <fmt/format.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <optional>
#include <utility>
#include <variant>

#include "base/hostname.h"
#include "client/events.h"
#include "networkpolicy/nftables.h"
#include "nfqueue/queue.h"

namespace quellbar {
namespace {

// The component events of this controller are recorded under.
constexpr std::string_view kEventComponent = "quellbar";

// The pod's assigned node name must equal the configured NodeName exactly.
bool isLocal(const Pod& pod, const Config& config) { return pod.spec.nodeName == config.NodeName; }

// Pods are stored without their managed fields; any other object passes unchanged.
ObjectPtr podTransform(ObjectPtr obj) {
  // objectAs yields nullptr for an object that is not a Pod, and such an object is returned as it
  // came.
  std::shared_ptr<const Pod> pod = objectAs<Pod>(obj);
  if (pod == nullptr) return obj;
  return Pod::withoutManagedFields(std::move(pod));
}

// A detailed rendering of an object for error reports: its type and its metadata fields.
std::string describeObject(const ObjectPtr& obj) {
  // A notification may carry no object, so a null pointer gets a fixed rendering instead of being
  // dereferenced.
  if (obj == nullptr) return "<nil>";
  const ObjectMeta& m = obj->metadata;
  // In fmt, the doubled braces print literal braces around the kind name and metadata fields.
  return fmt::format("&{}{{ObjectMeta:{{Name:\"{}\", Namespace:\"{}\", ResourceVersion:\"{}\"}}}}",
                     kindName(obj->kind), m.name, m.namespace_, m.resourceVersion);
}

std::string describeTombstone(const Tombstone& t) {
  return fmt::format("Tombstone{{Key:\"{}\", Obj:{}}}", t.key, describeObject(t.obj));
}

// The object of kind T that a delete notification is about: the object itself or the one a
// tombstone carries. Anything else is reported as an unhandled error, and nullptr returned.
template <class T>
std::shared_ptr<const T> deletedObject(const DeletedObject& deleted) {
  // A delete notification holds either the object itself or a tombstone. A plain object of another
  // kind is reported here rather than being looked for in a tombstone.
  if (const ObjectPtr* obj = std::get_if<ObjectPtr>(&deleted)) {
    if (auto typed = objectAs<T>(*obj)) return typed;
    handleError(Error(Code::kInvalidArgument,
                      fmt::format("couldn't get object from tombstone {}", describeObject(*obj))));
    return nullptr;
  }
  // Not a plain object, so this is a tombstone; the object it carries is tried as T.
  const Tombstone& tombstone = std::get<Tombstone>(deleted);
  if (auto typed = objectAs<T>(tombstone.obj)) return typed;
  handleError(
      Error(Code::kInvalidArgument, fmt::format("tombstone contained object that is not a {}: {}",
                                                kindName(T::kKind), describeTombstone(tombstone))));
  return nullptr;
}

// Handlers that keep the verdict counters of a tier's policies, both families, in step with the
// cache.
EventHandlers decisionCounterHandlers(const std::weak_ptr<Controller>& weak, DecisionTier tier) {
  // Shared by add and update: an update registers the new object only, and the old one is ignored.
  auto added = [weak, tier](const ObjectPtr& obj) {
    auto self = weak.lock();
    // An event may arrive after the controller is destroyed, or it may carry no object; both cases
    // are dropped.
    if (self == nullptr || obj == nullptr) return;
    self->decisionCounters().policyAdded(tier, obj->metadata.namespace_, obj->metadata.name);
    self->dryRunCounters().policyAdded(tier, obj->metadata.namespace_, obj->metadata.name);
  };
  return EventHandlers{
      .onAdd = added,
      .onUpdate = [added](const ObjectPtr&, const ObjectPtr& obj) { added(obj); },
      .onDelete =
          [weak, tier](const DeletedObject& deleted) {
            auto self = weak.lock();
            if (self == nullptr) return;
            // The name is taken from the object or from the tombstone's key. A notification with
            // no recoverable name changes no counters.
            const std::optional<DeletedName> n = deletedObjectName(deleted);
            if (!n) return;
            const std::string_view ns = n->namespace_;
            const std::string_view name = n->name;
            self->decisionCounters().policyDeleted(tier, ns, name);
            self->dryRunCounters().policyDeleted(tier, ns, name);
          },
  };
}

// The decision tier of a ClusterNetworkPolicy; nullopt for an unknown tier (it decides nothing).
std::optional<DecisionTier> clusterDecisionTier(const ObjectPtr& obj) {
  const auto p = objectAs<ClusterNetworkPolicy>(obj);
  if (p == nullptr) return std::nullopt;
  if (p->spec.tier == kTierAdmin) return DecisionTier::kClusterNetworkPolicyAdmin;
  if (p->spec.tier == kTierBaseline) return DecisionTier::kClusterNetworkPolicyBaseline;
  return std::nullopt;
}

// The verdict and dry-run verdict counters of ClusterNetworkPolicies: a policy's series follow
// its tier, which an update may change.
EventHandlers clusterPolicyCounterHandlers(const std::weak_ptr<Controller>& weak) {
  // oldObj is nullptr for an add, and clusterDecisionTier returns nullopt for it, so only
  // policyAdded runs. For an update moving Admin to Baseline, was=Admin and now=Baseline: the
  // Admin series are deleted and the Baseline series added. If the tier is unchanged, only
  // policyAdded runs.
  auto counted = [weak](const ObjectPtr& oldObj, const ObjectPtr& obj) {
    auto self = weak.lock();
    if (self == nullptr) return;
    const std::optional<DecisionTier> was = clusterDecisionTier(oldObj);
    const std::optional<DecisionTier> now = clusterDecisionTier(obj);
    for (DecisionCounters* counters : {&self->decisionCounters(), &self->dryRunCounters()}) {
      // was is set only when oldObj is a ClusterNetworkPolicy, so oldObj is non-null here. These
      // policies are counted under an empty namespace.
      if (was && was != now) counters->policyDeleted(*was, "", oldObj->metadata.name);
      if (now) counters->policyAdded(*now, "", obj->metadata.name);
    }
  };
  return EventHandlers{
      .onAdd = [counted](const ObjectPtr& obj) { counted(nullptr, obj); },
      .onUpdate = counted,
      .onDelete =
          [weak](const DeletedObject& deleted) {
            auto self = weak.lock();
            if (self == nullptr) return;
            const std::optional<DeletedName> n = deletedObjectName(deleted);
            // A nameless deletion matches no series and is skipped.
            if (!n || n->name.empty()) return;
            const std::string_view name = n->name;
            // Whatever tier it had: a tombstone carries none.
            for (DecisionTier tier : {DecisionTier::kClusterNetworkPolicyAdmin,
                                      DecisionTier::kClusterNetworkPolicyBaseline}) {
              // Deleting from both tiers covers the one the policy was actually counted under.
              self->decisionCounters().policyDeleted(tier, "", name);
              self->dryRunCounters().policyDeleted(tier, "", name);
            }
          },
  };
}

}  // namespace

// The production entry point resolves a missing node name from the OS hostname.
Status Config::Defaults() { return Defaults(osHostname); }

Status Config::Defaults(const std::function<Result<std::string>()>& hostname) {
  // A zero QueueID means unset and is replaced by the default.
  if (QueueID == 0) QueueID = kDefaultQueueID;
  if (NodeName.empty()) {
    // hostname is called only when NodeName is empty. On failure, QueueID has already been
    // defaulted and NFTableName has not.
    Result<std::string> name = hostname();
    if (!name) return name.error();
    NodeName = std::move(*name);
  }
  if (NFTableName.empty()) NFTableName = kDefaultNFTableName;
  return okStatus();
}

// Doubled braces print the literal braces that enclose the field list.
std::string Config::String() const {
  return fmt::format(
      "{{FailOpen:{} AdminNetworkPolicy:{} BaselineAdminNetworkPolicy:{} "
      "ClusterNetworkPolicy:{} QueueID:{} NodeName:{} NetfilterBug1766Fix:{} NFTableName:{} "
      "LogDenied:{} DryRun:{}}}",
      FailOpen, AdminNetworkPolicy, BaselineAdminNetworkPolicy, ClusterNetworkPolicy, QueueID,
      NodeName, NetfilterBug1766Fix, NFTableName, LogDenied, DryRun);
}

void Config::MarshalLog(JsonWriter& w) const {
  w.beginObject();
  w.field("FailOpen", FailOpen);
  w.field("AdminNetworkPolicy", AdminNetworkPolicy);
  w.field("BaselineAdminNetworkPolicy", BaselineAdminNetworkPolicy);
  w.field("ClusterNetworkPolicy", ClusterNetworkPolicy);
  w.field("QueueID", QueueID);
  w.field("NodeName", NodeName);
  w.field("NetfilterBug1766Fix", NetfilterBug1766Fix);
  w.field("NFTableName", NFTableName);
  w.field("LogDenied", LogDenied);
  w.field("DryRun", DryRun);
  w.endObject();
}

Controller::Controller(Logger log) : log_(std::move(log)) {}

// eventBroadcaster is set only at the end of a successful NewController, so a controller dropped
// during construction skips this. StopUnlessKept stops the broadcaster in that case.
Controller::~Controller() {
  if (eventBroadcaster) eventBroadcaster->shutdown();
}

Result<std::shared_ptr<Controller>> NewController(
    std::shared_ptr<ApiClient> client, const std::shared_ptr<WatchCache>& networkPolicies,
    const std::shared_ptr<WatchCache>& namespaces, const std::shared_ptr<WatchCache>& pods,
    const std::shared_ptr<WatchCache>& nodes, std::shared_ptr<ApiClient> npaClient,
    const std::shared_ptr<WatchCache>& adminNetworkPolicies,
    const std::shared_ptr<WatchCache>& baselineAdminNetworkPolicies,
    const std::shared_ptr<WatchCache>& clusterNetworkPolicies, Config config, const Logger& log) {
  // Defaults runs first, so NodeName is filled before it is logged and passed to the policy
  // engine.
  if (Status s = config.Defaults(); !s) return s.error();

  // The Node cache is needed as soon as any admin-style tier is on. Each tier's own cache is
  // required only when that tier is enabled. The first missing cache in check order is the one
  // reported.
  const bool adminTiers =
      config.AdminNetworkPolicy || config.BaselineAdminNetworkPolicy || config.ClusterNetworkPolicy;
  auto missing = [](std::string_view what) {
    return Error(Code::kInvalidArgument, fmt::format("NewController: no {} cache", what));
  };
  if (networkPolicies == nullptr) return missing("NetworkPolicy");
  if (namespaces == nullptr) return missing("Namespace");
  if (pods == nullptr) return missing("Pod");
  if (adminTiers && nodes == nullptr) return missing("Node");
  if (config.AdminNetworkPolicy && adminNetworkPolicies == nullptr) {
    return missing("AdminNetworkPolicy");
  }
  if (config.BaselineAdminNetworkPolicy && baselineAdminNetworkPolicies == nullptr) {
    return missing("BaselineAdminNetworkPolicy");
  }
  if (config.ClusterNetworkPolicy && clusterNetworkPolicies == nullptr) {
    return missing("ClusterNetworkPolicy");
  }

  if (auto v = log.v(2)) v.info("Creating event broadcaster");
  auto broadcaster = std::make_shared<EventBroadcaster>();
  broadcaster->startLogging(log);
  // Events are always logged, but they are recorded to the API only when a client is given.
  if (client != nullptr) broadcaster->startRecordingToSink(client, log);
  std::shared_ptr<EventRecorder> recorder =
      broadcaster->newRecorder(EventSource{std::string(kEventComponent), ""});

  if (auto v = log.v(2)) v.info("Creating controller", "config", config);
  // Held in a shared_ptr so that the handlers below can take a weak_ptr to it.
  std::shared_ptr<Controller> c(new Controller(log));
  c->config = std::move(config);
  c->client = std::move(client);
  c->queue = newControllerWorkQueue(Clock::real(), kMaxSyncRetryDelay);
  // Until the broadcaster is kept, an early return must stop its thread.
  struct StopUnlessKept {
    // This refers to the local broadcaster, which std::exchange empties on success, so the
    // destructor then stops nothing.
    std::shared_ptr<EventBroadcaster>& b;
    ~StopUnlessKept() {
      if (b) b->shutdown();
    }
  } stopUnlessKept{broadcaster};

  // A tier's cache is handed over only when its config flag is on, and is otherwise null.
  Result<std::shared_ptr<PolicyEngine>> policies = NewPolicyEngine(
      PolicyConfig{.AdminNetworkPolicy = c->config.AdminNetworkPolicy,
                   .BaselineAdminNetworkPolicy = c->config.BaselineAdminNetworkPolicy,
                   .ClusterNetworkPolicy = c->config.ClusterNetworkPolicy,
                   .NodeName = c->config.NodeName,
                   .DryRun = c->config.DryRun},
      networkPolicies, namespaces, pods, nodes,
      c->config.AdminNetworkPolicy ? adminNetworkPolicies : nullptr,
      c->config.BaselineAdminNetworkPolicy ? baselineAdminNetworkPolicies : nullptr,
      c->config.ClusterNetworkPolicy ? clusterNetworkPolicies : nullptr, log);
  if (!policies) return policies.error();
  c->policies_ = std::move(*policies);
  c->getPodAssignedToIP = c->policies_->getPodAssignedToIP;
  c->adminIndex_ = c->policies_->adminIndex();

  // Pods are stored without their managed fields. The transform is set before any handler is
  // added, and a failure here ends construction.
  if (Status s = pods->setTransform(podTransform); !s) return s.error();

  std::weak_ptr<Controller> weak = c;
  // A sync is requested only for a pod on this node that at least one NetworkPolicy selects.
  auto podChanged = [weak](const std::shared_ptr<const Pod>& pod) {
    std::shared_ptr<Controller> self = weak.lock();
    if (self == nullptr || pod == nullptr || !isLocal(*pod, self->config)) return;
    if (!self->getNetworkPoliciesForPod(pod.get()).empty()) self->requestSync();
  };
  pods->addEventHandler(EventHandlers{
      .onAdd = [podChanged](const ObjectPtr& obj) { podChanged(objectAs<Pod>(obj)); },
      .onUpdate = [podChanged](const ObjectPtr&,
                               const ObjectPtr& newObj) { podChanged(objectAs<Pod>(newObj)); },
      .onDelete =
          [podChanged](const DeletedObject& obj) {
            // deletedObject has already reported a notification with no usable Pod, and it is
            // skipped.
            if (auto pod = deletedObject<Pod>(obj)) podChanged(pod);
          },
  });

  auto policyChanged = [weak](const std::shared_ptr<const NetworkPolicy>& policy) {
    std::shared_ptr<Controller> self = weak.lock();
    if (self == nullptr || policy == nullptr) return;
    // A policy change matters only if it selects at least one pod on this node.
    if (!self->getLocalPodsForNetworkPolicy(policy.get()).empty()) self->requestSync();
  };
  networkPolicies->addEventHandler(EventHandlers{
      .onAdd =
          [policyChanged](const ObjectPtr& obj) { policyChanged(objectAs<NetworkPolicy>(obj)); },
      .onUpdate = [policyChanged](
                      const ObjectPtr&,
                      const ObjectPtr& newObj) { policyChanged(objectAs<NetworkPolicy>(newObj)); },
      .onDelete =
          [policyChanged](const DeletedObject& obj) {
            // The cache changed even when the notification carries no policy.
            policyChanged(deletedObject<NetworkPolicy>(obj));
          },
  });

  // A second handler on the same cache keeps the NetworkPolicy tier's counters.
  networkPolicies->addEventHandler(decisionCounterHandlers(weak, DecisionTier::kNetworkPolicy));

  // A lister left unset tests false. Selectors such as AdminNetworkPolicyTiers::namespaceSelector
  // and nodeSelector then match nothing, and policiesSelecting logs a missing cache.
  c->podLister = PodLister(pods);
  c->podsSynced = pods->hasSyncedFunc();
  c->namespaceLister = NamespaceLister(namespaces);
  c->namespacesSynced = namespaces->hasSyncedFunc();
  c->networkpolicyLister = NetworkPolicyLister(networkPolicies);
  c->networkpoliciesSynced = networkPolicies->hasSyncedFunc();
  if (adminTiers) {
    c->npaClient = std::move(npaClient);
    c->nodeLister = NodeLister(nodes);
    c->nodesSynced = nodes->hasSyncedFunc();
  }
  if (c->config.AdminNetworkPolicy) {
    c->adminNetworkPolicyLister = AdminNetworkPolicyLister(adminNetworkPolicies);
    c->adminNetworkPolicySynced = adminNetworkPolicies->hasSyncedFunc();
  }
  if (c->config.BaselineAdminNetworkPolicy) {
    c->baselineAdminNetworkPolicyLister =
        BaselineAdminNetworkPolicyLister(baselineAdminNetworkPolicies);
    c->baselineAdminNetworkPolicySynced = baselineAdminNetworkPolicies->hasSyncedFunc();
  }
  if (c->config.ClusterNetworkPolicy) {
    c->clusterNetworkPolicyLister = ClusterNetworkPolicyLister(clusterNetworkPolicies);
    c->clusterNetworkPolicySynced = clusterNetworkPolicies->hasSyncedFunc();
    // Counters for ClusterNetworkPolicies are kept only when that tier is enabled, as for the
    // other tiers below.
    clusterNetworkPolicies->addEventHandler(clusterPolicyCounterHandlers(weak));
  }

  if (c->config.AdminNetworkPolicy) {
    adminNetworkPolicies->addEventHandler(
        decisionCounterHandlers(weak, DecisionTier::kAdminNetworkPolicy));
  }
  if (c->config.BaselineAdminNetworkPolicy) {
    baselineAdminNetworkPolicies->addEventHandler(
        decisionCounterHandlers(weak, DecisionTier::kBaselineAdminNetworkPolicy));
  }

  // These are the caches whose ended watches healthState reports, in the same enabled set as
  // above.
  c->watches_ = {networkPolicies, namespaces, pods};
  if (adminTiers) c->watches_.push_back(nodes);
  if (c->config.AdminNetworkPolicy) c->watches_.push_back(adminNetworkPolicies);
  if (c->config.BaselineAdminNetworkPolicy) c->watches_.push_back(baselineAdminNetworkPolicies);
  if (c->config.ClusterNetworkPolicy) c->watches_.push_back(clusterNetworkPolicies);

  // Handing the broadcaster over empties the local pointer, so StopUnlessKept leaves it running.
  c->eventBroadcaster = std::exchange(broadcaster, nullptr);
  c->eventRecorder = std::move(recorder);
  return c;
}

void Controller::requestSync() {
  // The request counter is raised before the queue is fed; healthState compares it with
  // syncedRequests_ to report a pending sync.
  syncRequests_.fetch_add(1);
  queue->add(kDummyKey);
}

HealthState Controller::healthState() const {
  HealthState s;
  TaskState reader = packetReader_.load();
  // A reader that still reports running is shown as ended once the queue it holds has stopped
  // receiving.
  if (reader == TaskState::kRunning) {
    const Queue* q = heldQueue_.load();
    if (q != nullptr && !q->receiving()) reader = TaskState::kEnded;
  }
  s.packetReader = reader;
  s.worker = worker_.load();
  s.tableWatcher = tableWatcher_.load();
  for (const auto& cache : watches_) {
    // Only a watch that was started and has since stopped counts as ended, so a watch that never
    // started is not listed.
    if (cache->started() && cache->stopped()) s.endedWatches.emplace_back(kindName(cache->kind()));
  }
  s.cachesSynced = cachesSynced_.load();
  const int held = heldQueueNum_.load();
  // A negative held number means no queue is held, so the number the configuration would use is
  // shown instead.
  s.queueNum = held >= 0 ? static_cast<uint16_t>(held) : rulesetConfigFor(config).queueNum;
  s.queueHeld = queueHeld();
  // Holding requires both a recorded hold start and the owner role.
  s.holding = holdStart_.load() && role_.load() == Role::kOwner;
  // Standing by means not being owner while liveHolder_ is set.
  s.standingBy = role_.load() != Role::kOwner && liveHolder_.load();
  s.queueBindErrno = queueBindErrno_.load();
  s.table = config.NFTableName;
  s.tableInSync = tableInSync_.load();
  // A sync is pending while some requests have not yet been matched by completed syncs.
  s.syncPending = syncRequests_.load() != syncedRequests_.load();
  return s;
}

}  // namespace quellbar
