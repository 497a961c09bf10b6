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
#include "networkpolicy/admin_index.h"
#include "networkpolicy/networkpolicy.h"
#include "networkpolicy/nftables.h"
#include "nfqueue/queue.h"

namespace quellbar {
namespace {

// The component events of this controller are recorded under.
constexpr std::string_view kEventComponent = "quellbar";

bool isLocal(const Pod& pod, const Config& config) { return pod.spec.nodeName == config.NodeName; }

// The pod address index: one key per reported address, none for a pod on the host network
// (its addresses are the node's, shared by every such pod).
std::vector<std::string> podIPKeys(const Object& obj) {
  if (obj.kind != Kind::kPod) return {};
  const auto& pod = static_cast<const Pod&>(obj);
  if (pod.spec.hostNetwork) return {};
  std::vector<std::string> keys;
  keys.reserve(pod.status.podIPs.size());
  for (const PodIP& ip : pod.status.podIPs) keys.push_back(ip.ip);
  return keys;
}

// The local pod index: a pod of this node under its namespace. Pods of other nodes, and pods
// not scheduled yet, are not indexed: the sync only ever asks for this node's.
IndexFunc localPodNamespaceKeys(std::string nodeName) {
  return [nodeName = std::move(nodeName)](const Object& obj) -> std::vector<std::string> {
    if (obj.kind != Kind::kPod) return {};
    const auto& pod = static_cast<const Pod&>(obj);
    if (pod.spec.nodeName != nodeName) return {};
    return {pod.metadata.namespace_};
  };
}

// Pods are stored without their managed fields; any other object passes unchanged.
ObjectPtr podTransform(ObjectPtr obj) {
  std::shared_ptr<const Pod> pod = objectAs<Pod>(obj);
  if (pod == nullptr) return obj;
  return Pod::withoutManagedFields(std::move(pod));
}

// A detailed rendering of an object for error reports: its type and its metadata fields.
std::string describeObject(const ObjectPtr& obj) {
  if (obj == nullptr) return "<nil>";
  const ObjectMeta& m = obj->metadata;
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
  if (const ObjectPtr* obj = std::get_if<ObjectPtr>(&deleted)) {
    if (auto typed = objectAs<T>(*obj)) return typed;
    handleError(Error(Code::kInvalidArgument,
                      fmt::format("couldn't get object from tombstone {}", describeObject(*obj))));
    return nullptr;
  }
  const Tombstone& tombstone = std::get<Tombstone>(deleted);
  if (auto typed = objectAs<T>(tombstone.obj)) return typed;
  handleError(
      Error(Code::kInvalidArgument, fmt::format("tombstone contained object that is not a {}: {}",
                                                kindName(T::kKind), describeTombstone(tombstone))));
  return nullptr;
}

// The name a change is about: the object's, or the tombstone's key (a cluster-wide object's key
// is its name).
std::string_view changedName(const DeletedObject& deleted) {
  if (const ObjectPtr* obj = std::get_if<ObjectPtr>(&deleted)) {
    return *obj != nullptr ? std::string_view((*obj)->metadata.name) : std::string_view();
  }
  return std::get<Tombstone>(deleted).key;
}

// Handlers that keep the admin index current; they hold it weakly.
void registerAdminIndexHandlers(const std::shared_ptr<AdminIndexHolder>& index,
                                WatchCache& namespaces, WatchCache& nodes, WatchCache* admin,
                                WatchCache* baseline, WatchCache* cluster) {
  std::weak_ptr<AdminIndexHolder> weak = index;
  using Changed = void (AdminIndexHolder::*)(std::string_view);
  auto byName = [weak](Changed changed) {
    auto one = [weak, changed](std::string_view name) {
      if (auto self = weak.lock()) ((*self).*changed)(name);
    };
    return EventHandlers{
        .onAdd = [one](const ObjectPtr& obj) { one(obj->metadata.name); },
        // Only labels and a Node's addresses count: its other status updates leave the index
        // as it is.
        .onUpdate =
            [one](const ObjectPtr& oldObj, const ObjectPtr& obj) {
              const auto oldNode = objectAs<Node>(oldObj);
              const auto node = objectAs<Node>(obj);
              if (oldObj == nullptr || oldObj->metadata.name != obj->metadata.name ||
                  !(oldObj->metadata.labels == obj->metadata.labels) ||
                  (oldNode != nullptr && node != nullptr &&
                   oldNode->status.ips != node->status.ips)) {
                one(obj->metadata.name);
              }
            },
        .onDelete = [one](const DeletedObject& obj) { one(changedName(obj)); },
    };
  };
  namespaces.addEventHandler(byName(&AdminIndexHolder::namespaceChanged));
  nodes.addEventHandler(byName(&AdminIndexHolder::nodeChanged));
  auto policies = [weak] {
    auto changed = [weak] {
      if (auto self = weak.lock()) self->policiesChanged();
    };
    return EventHandlers{
        .onAdd = [changed](const ObjectPtr&) { changed(); },
        .onUpdate = [changed](const ObjectPtr&, const ObjectPtr&) { changed(); },
        .onDelete = [changed](const DeletedObject&) { changed(); },
    };
  };
  if (admin != nullptr) admin->addEventHandler(policies());
  if (baseline != nullptr) baseline->addEventHandler(policies());
  if (cluster != nullptr) cluster->addEventHandler(policies());
}

// The decision tier of a ClusterNetworkPolicy; nullopt for an unknown tier (it decides nothing).
std::optional<DecisionTier> clusterDecisionTier(const ObjectPtr& obj) {
  const auto p = objectAs<ClusterNetworkPolicy>(obj);
  if (p == nullptr) return std::nullopt;
  if (p->spec.tier == kTierAdmin) return DecisionTier::kClusterNetworkPolicyAdmin;
  if (p->spec.tier == kTierBaseline) return DecisionTier::kClusterNetworkPolicyBaseline;
  return std::nullopt;
}

// Handlers for the ClusterNetworkPolicy cache: the verdict counters of a policy follow its
// tier (a policy may move from one to the other), and what makes a policy or a rule
// ineffective is logged once as it arrives.
EventHandlers clusterPolicyHandlers(const std::weak_ptr<Controller>& weak, const Logger& log) {
  auto counted = [weak](const ObjectPtr& oldObj, const ObjectPtr& obj) {
    auto self = weak.lock();
    if (self == nullptr) return;
    const std::optional<DecisionTier> was = clusterDecisionTier(oldObj);
    const std::optional<DecisionTier> now = clusterDecisionTier(obj);
    if (was && was != now) {
      self->decisionCounters().policyDeleted(*was, "", oldObj->metadata.name);
    }
    if (now) self->decisionCounters().policyAdded(*now, "", obj->metadata.name);
  };
  auto problems = [log](const ObjectPtr& obj) {
    if (auto p = objectAs<ClusterNetworkPolicy>(obj)) logClusterNetworkPolicyProblems(log, *p);
  };
  return EventHandlers{
      .onAdd =
          [counted, problems](const ObjectPtr& obj) {
            counted(nullptr, obj);
            problems(obj);
          },
      .onUpdate =
          [counted, problems](const ObjectPtr& oldObj, const ObjectPtr& obj) {
            counted(oldObj, obj);
            problems(obj);
          },
      .onDelete =
          [weak](const DeletedObject& deleted) {
            auto self = weak.lock();
            if (self == nullptr) return;
            const std::string_view name = changedName(deleted);
            if (name.empty()) return;
            // The tombstone of a deletion missed while the watch was down has no object: both
            // tiers' series go.
            self->decisionCounters().policyDeleted(DecisionTier::kClusterNetworkPolicyAdmin, "",
                                                   name);
            self->decisionCounters().policyDeleted(DecisionTier::kClusterNetworkPolicyBaseline, "",
                                                   name);
          },
  };
}

// Handlers that keep the verdict counters of a tier's policies in step with the cache.
EventHandlers decisionCounterHandlers(const std::weak_ptr<Controller>& weak, DecisionTier tier) {
  auto added = [weak, tier](const ObjectPtr& obj) {
    auto self = weak.lock();
    if (self == nullptr || obj == nullptr) return;
    self->decisionCounters().policyAdded(tier, obj->metadata.namespace_, obj->metadata.name);
  };
  return EventHandlers{
      .onAdd = added,
      .onUpdate = [added](const ObjectPtr&, const ObjectPtr& obj) { added(obj); },
      .onDelete =
          [weak, tier](const DeletedObject& deleted) {
            auto self = weak.lock();
            if (self == nullptr) return;
            std::string_view ns;
            std::string_view name;
            if (const ObjectPtr* obj = std::get_if<ObjectPtr>(&deleted)) {
              if (*obj == nullptr) return;
              ns = (*obj)->metadata.namespace_;
              name = (*obj)->metadata.name;
            } else {
              // A key is "namespace/name", or the name of a cluster-wide object.
              name = std::get<Tombstone>(deleted).key;
              if (const size_t slash = name.find('/'); slash != std::string_view::npos) {
                ns = name.substr(0, slash);
                name.remove_prefix(slash + 1);
              }
            }
            self->decisionCounters().policyDeleted(tier, ns, name);
          },
  };
}

}  // namespace

Status Config::Defaults() { return Defaults(osHostname); }

Status Config::Defaults(const std::function<Result<std::string>()>& hostname) {
  if (QueueID == 0) QueueID = kDefaultQueueID;
  if (NodeName.empty()) {
    Result<std::string> name = hostname();
    if (!name) return name.error();
    NodeName = std::move(*name);
  }
  if (NFTableName.empty()) NFTableName = kDefaultNFTableName;
  return okStatus();
}

std::string Config::String() const {
  return fmt::format(
      "{{FailOpen:{} AdminNetworkPolicy:{} BaselineAdminNetworkPolicy:{} "
      "ClusterNetworkPolicy:{} QueueID:{} NodeName:{} NetfilterBug1766Fix:{} NFTableName:{} "
      "LogDenied:{}}}",
      FailOpen, AdminNetworkPolicy, BaselineAdminNetworkPolicy, ClusterNetworkPolicy, QueueID,
      NodeName, NetfilterBug1766Fix, NFTableName, LogDenied);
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
  w.endObject();
}

Controller::Controller(Logger log) : log_(std::move(log)) {
  networkPoliciesChanged();
  namespacesChanged();
}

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
  if (Status s = config.Defaults(); !s) return s.error();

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
  if (client != nullptr) broadcaster->startRecordingToSink(client, log);
  std::shared_ptr<EventRecorder> recorder =
      broadcaster->newRecorder(EventSource{std::string(kEventComponent), ""});

  if (auto v = log.v(2)) v.info("Creating controller", "config", config);
  std::shared_ptr<Controller> c(new Controller(log));
  c->config = std::move(config);
  c->client = std::move(client);
  c->queue = newControllerWorkQueue(Clock::real(), kMaxSyncRetryDelay);
  // Until the broadcaster is kept, an early return must stop its thread.
  struct StopUnlessKept {
    std::shared_ptr<EventBroadcaster>& b;
    ~StopUnlessKept() {
      if (b) b->shutdown();
    }
  } stopUnlessKept{broadcaster};

  if (Status s = pods->addIndex(std::string(kPodIPKeyIndex), podIPKeys); !s) return s.error();
  if (Status s = pods->addIndex(std::string(kLocalPodNamespaceIndex),
                                localPodNamespaceKeys(c->config.NodeName));
      !s) {
    return s.error();
  }
  c->getPodAssignedToIP = [podCache = std::shared_ptr<const WatchCache>(pods)](
                              std::string_view ip) -> std::shared_ptr<const Pod> {
    ObjectPtr first;
    ObjectPtr running;
    Status s = podCache->forEachByIndex(kPodIPKeyIndex, ip, [&](const ObjectPtr& obj) {
      if (obj->kind != Kind::kPod) return true;
      if (first == nullptr) first = obj;
      if (static_cast<const Pod&>(*obj).status.phase == "Running") {
        running = obj;
        return false;
      }
      return true;
    });
    if (!s) return nullptr;
    return std::static_pointer_cast<const Pod>(running != nullptr ? running : first);
  };

  if (Status s = pods->setTransform(podTransform); !s) return s.error();

  std::weak_ptr<Controller> weak = c;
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
            if (auto pod = deletedObject<Pod>(obj)) podChanged(pod);
          },
  });

  auto policyChanged = [weak](const std::shared_ptr<const NetworkPolicy>& policy) {
    std::shared_ptr<Controller> self = weak.lock();
    if (self == nullptr) return;
    self->networkPoliciesChanged();
    if (policy == nullptr) return;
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

  networkPolicies->addEventHandler(decisionCounterHandlers(weak, DecisionTier::kNetworkPolicy));

  namespaces->addEventHandler(EventHandlers{
      .onAdd =
          [weak](const ObjectPtr&) {
            if (auto self = weak.lock()) self->namespacesChanged();
          },
      .onUpdate =
          [weak](const ObjectPtr&, const ObjectPtr&) {
            if (auto self = weak.lock()) self->namespacesChanged();
          },
      .onDelete =
          [weak](const DeletedObject&) {
            if (auto self = weak.lock()) self->namespacesChanged();
          },
  });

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
    clusterNetworkPolicies->addEventHandler(clusterPolicyHandlers(weak, log));
  }

  if (c->config.AdminNetworkPolicy) {
    adminNetworkPolicies->addEventHandler(
        decisionCounterHandlers(weak, DecisionTier::kAdminNetworkPolicy));
  }
  if (c->config.BaselineAdminNetworkPolicy) {
    baselineAdminNetworkPolicies->addEventHandler(
        decisionCounterHandlers(weak, DecisionTier::kBaselineAdminNetworkPolicy));
  }

  if (adminTiers) {
    c->adminIndex_ = std::make_shared<AdminIndexHolder>(
        c->adminNetworkPolicyLister, c->baselineAdminNetworkPolicyLister, c->namespaceLister,
        c->nodeLister, c->clusterNetworkPolicyLister);
    registerAdminIndexHandlers(
        c->adminIndex_, *namespaces, *nodes,
        c->config.AdminNetworkPolicy ? adminNetworkPolicies.get() : nullptr,
        c->config.BaselineAdminNetworkPolicy ? baselineAdminNetworkPolicies.get() : nullptr,
        c->config.ClusterNetworkPolicy ? clusterNetworkPolicies.get() : nullptr);
  }

  c->watches_ = {networkPolicies, namespaces, pods};
  if (adminTiers) c->watches_.push_back(nodes);
  if (c->config.AdminNetworkPolicy) c->watches_.push_back(adminNetworkPolicies);
  if (c->config.BaselineAdminNetworkPolicy) c->watches_.push_back(baselineAdminNetworkPolicies);
  if (c->config.ClusterNetworkPolicy) c->watches_.push_back(clusterNetworkPolicies);

  c->eventBroadcaster = std::exchange(broadcaster, nullptr);
  c->eventRecorder = std::move(recorder);
  return c;
}

void Controller::requestSync() {
  syncRequests_.fetch_add(1);
  queue->add(kDummyKey);
}

HealthState Controller::healthState() const {
  HealthState s;
  TaskState reader = packetReader_.load();
  if (reader == TaskState::kRunning) {
    const Queue* q = heldQueue_.load();
    if (q != nullptr && !q->receiving()) reader = TaskState::kEnded;
  }
  s.packetReader = reader;
  s.worker = worker_.load();
  s.tableWatcher = tableWatcher_.load();
  for (const auto& cache : watches_) {
    if (cache->started() && cache->stopped()) s.endedWatches.emplace_back(kindName(cache->kind()));
  }
  s.cachesSynced = cachesSynced_.load();
  s.queueNum = rulesetConfigFor(config).queueNum;
  s.queueHeld = queueHeld();
  s.queueBindErrno = queueBindErrno_.load();
  s.table = config.NFTableName;
  s.tableInSync = tableInSync_.load();
  s.syncPending = syncRequests_.load() != syncedRequests_.load();
  return s;
}

}  // namespace quellbar
