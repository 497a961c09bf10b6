/*
 * Builds a policy engine over the watch caches and keeps its derived state current through cache
 * event handlers. NewPolicyEngine checks that every cache the enabled tiers need is present, adds
 * a pod index by address and one by this node's namespace, and sets the pod-by-address lookup. It
 * then registers change hooks for NetworkPolicies and Namespaces, dry-run tracking per enabled
 * tier, problem logging for ClusterNetworkPolicies and, when any admin tier is on, an admin index
 * fed by namespace, node and admin policy changes. Each handler holds its target weakly, so the
 * caches do not keep it alive.
 */
#include "policy/engine.h"

#include <fmt/format.h>

#include <utility>
#include <variant>

#include "policy/admin_index.h"

namespace quellbar {
namespace {

// The pod address index: one key per reported address, none for a pod on the host network
// (its addresses are the node's, shared by every such pod).
std::vector<std::string> podIPKeys(const Object& obj) {
  // A pod with several reported addresses gets one key for each of them.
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
  // The node name is captured by value when the index is made; a later change of config.NodeName
  // does not reach it.
  return [nodeName = std::move(nodeName)](const Object& obj) -> std::vector<std::string> {
    if (obj.kind != Kind::kPod) return {};
    const auto& pod = static_cast<const Pod&>(obj);
    if (pod.spec.nodeName != nodeName) return {};
    return {pod.metadata.namespace_};
  };
}

// The name a change is about: the object's, or the tombstone's key (a cluster-wide object's key
// is its name).
std::string_view changedName(const DeletedObject& deleted) {
  // An empty view when the tombstone yields no name; the name handler below still runs with it.
  const std::optional<DeletedName> n = deletedObjectName(deleted);
  return n ? n->name : std::string_view();
}

// Handlers that keep the admin index current; they hold it weakly.
void registerAdminIndexHandlers(const std::shared_ptr<AdminIndexHolder>& index,
                                WatchCache& namespaces, WatchCache& nodes, WatchCache* admin,
                                WatchCache* baseline, WatchCache* cluster) {
  std::weak_ptr<AdminIndexHolder> weak = index;
  using Changed = void (AdminIndexHolder::*)(std::string_view);
  // Turns a per-name member of the index, namespaceChanged or nodeChanged, into handlers for one
  // cache; one() locks the index for each call and skips it once it is gone.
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
              // A Node whose only change is another status field keeps name, labels and
              // status.ips, so no call is made, while a changed address list makes one; the
              // address check applies only when both objects are Nodes.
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
  // Policy caches pass no name: any add, update or delete of an admin policy is reported through
  // policiesChanged.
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

// Handlers that run `changed` on the engine for every change of a cache.
EventHandlers onEveryChange(const std::weak_ptr<PolicyEngine>& weak,
                            void (*changed)(PolicyEngine&)) {
  // The hook is a plain function pointer; the engine is locked for each event and the event is
  // skipped once it is gone.
  auto run = [weak, changed] {
    if (auto self = weak.lock()) changed(*self);
  };
  return EventHandlers{
      .onAdd = [run](const ObjectPtr&) { run(); },
      .onUpdate = [run](const ObjectPtr&, const ObjectPtr&) { run(); },
      .onDelete = [run](const DeletedObject&) { run(); },
  };
}

// Handlers that note which policies of a tier's cache are in dry-run; they hold the record
// weakly.
EventHandlers dryRunHandlers(const std::weak_ptr<DryRunPolicies>& weak, DecisionTier tier) {
  // A null object or a dead record skips the event. Updates pass the new object, so a policy
  // switched into or out of dry-run is added to or removed from the record.
  auto changed = [weak, tier](const ObjectPtr& obj) {
    auto self = weak.lock();
    if (self == nullptr || obj == nullptr) return;
    self->policyChanged(tier, obj->metadata.namespace_, obj->metadata.name, obj->metadata.dryRun);
  };
  return EventHandlers{
      .onAdd = changed,
      .onUpdate = [changed](const ObjectPtr&, const ObjectPtr& obj) { changed(obj); },
      .onDelete =
          [weak, tier](const DeletedObject& deleted) {
            auto self = weak.lock();
            if (self == nullptr) return;
            // A tombstone with no derivable name is dropped, leaving any dry-run entry it had in
            // the record.
            const std::optional<DeletedName> n = deletedObjectName(deleted);
            if (!n) return;
            const std::string_view ns = n->namespace_;
            const std::string_view name = n->name;
            self->policyDeleted(tier, ns, name);
          },
  };
}

}  // namespace

// Both change hooks run once here, before any cache handler exists, so they have run even if no
// event ever arrives.
PolicyEngine::PolicyEngine(Logger log) : log_(std::move(log)) {
  networkPoliciesChanged();
  namespacesChanged();
}

PolicyEngine::~PolicyEngine() = default;

Result<std::shared_ptr<PolicyEngine>> NewPolicyEngine(
    PolicyConfig config, const std::shared_ptr<WatchCache>& networkPolicies,
    const std::shared_ptr<WatchCache>& namespaces, const std::shared_ptr<WatchCache>& pods,
    const std::shared_ptr<WatchCache>& nodes,
    const std::shared_ptr<WatchCache>& adminNetworkPolicies,
    const std::shared_ptr<WatchCache>& baselineAdminNetworkPolicies,
    const std::shared_ptr<WatchCache>& clusterNetworkPolicies, const Logger& log) {
  const bool adminTiers =
      config.AdminNetworkPolicy || config.BaselineAdminNetworkPolicy || config.ClusterNetworkPolicy;
  // Returns an InvalidArgument error naming the first missing cache; the checks run in a fixed
  // order, so a config missing several caches reports NetworkPolicy before Namespace.
  auto missing = [](std::string_view what) {
    return Error(Code::kInvalidArgument, fmt::format("NewPolicyEngine: no {} cache", what));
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

  std::shared_ptr<PolicyEngine> e(new PolicyEngine(log));
  e->config = std::move(config);

  // Index setup comes before any handler is registered, so a failure returns before a handler
  // refers to the new engine.
  if (Status s = pods->addIndex(std::string(kPodIPKeyIndex), podIPKeys); !s) return s.error();
  if (Status s = pods->addIndex(std::string(kLocalPodNamespaceIndex),
                                localPodNamespaceKeys(e->config.NodeName));
      !s) {
    return s.error();
  }
  // The lambda holds its own shared_ptr copy of the pod cache, so the lookup works as long as the
  // engine keeps it.
  e->getPodAssignedToIP = [podCache = std::shared_ptr<const WatchCache>(pods)](
                              std::string_view ip) -> std::shared_ptr<const Pod> {
    ObjectPtr first;
    ObjectPtr running;
    // Returning false stops the walk at the first Running pod; until then the first pod seen is
    // kept as a fallback. A Pending then a Running pod at one address give the Running one; two
    // Pending pods give the first.
    Status s = podCache->forEachByIndex(kPodIPKeyIndex, ip, [&](const ObjectPtr& obj) {
      if (obj->kind != Kind::kPod) return true;
      if (first == nullptr) first = obj;
      if (static_cast<const Pod&>(*obj).status.phase == "Running") {
        running = obj;
        return false;
      }
      return true;
    });
    // A failed walk yields null; an address with no pod also ends null, as first stays empty.
    if (!s) return nullptr;
    return std::static_pointer_cast<const Pod>(running != nullptr ? running : first);
  };

  std::weak_ptr<PolicyEngine> weak = e;
  networkPolicies->addEventHandler(
      onEveryChange(weak, [](PolicyEngine& self) { self.networkPoliciesChanged(); }));
  namespaces->addEventHandler(
      onEveryChange(weak, [](PolicyEngine& self) { self.namespacesChanged(); }));
  // The NetworkPolicy cache gets a second handler, this one for the dry-run record.
  networkPolicies->addEventHandler(
      dryRunHandlers(e->dryRunPolicies_, DecisionTier::kNetworkPolicy));

  e->podLister = PodLister(pods);
  e->namespaceLister = NamespaceLister(namespaces);
  e->networkpolicyLister = NetworkPolicyLister(networkPolicies);
  if (adminTiers) e->nodeLister = NodeLister(nodes);
  if (e->config.AdminNetworkPolicy) {
    e->adminNetworkPolicyLister = AdminNetworkPolicyLister(adminNetworkPolicies);
  }
  if (e->config.BaselineAdminNetworkPolicy) {
    e->baselineAdminNetworkPolicyLister =
        BaselineAdminNetworkPolicyLister(baselineAdminNetworkPolicies);
  }
  if (e->config.ClusterNetworkPolicy) {
    e->clusterNetworkPolicyLister = ClusterNetworkPolicyLister(clusterNetworkPolicies);
    // What makes a policy or one of its rules ineffective is told once, as the policy arrives.
    auto problems = [log](const ObjectPtr& obj) {
      if (auto p = objectAs<ClusterNetworkPolicy>(obj)) logClusterNetworkPolicyProblems(log, *p);
    };
    clusterNetworkPolicies->addEventHandler(EventHandlers{
        .onAdd = problems,
        .onUpdate = [problems](const ObjectPtr&, const ObjectPtr& obj) { problems(obj); },
    });
  }

  if (e->config.AdminNetworkPolicy) {
    adminNetworkPolicies->addEventHandler(
        dryRunHandlers(e->dryRunPolicies_, DecisionTier::kAdminNetworkPolicy));
  }
  if (e->config.BaselineAdminNetworkPolicy) {
    baselineAdminNetworkPolicies->addEventHandler(
        dryRunHandlers(e->dryRunPolicies_, DecisionTier::kBaselineAdminNetworkPolicy));
  }
  if (e->config.ClusterNetworkPolicy) {
    // Noted under one tier whatever their spec.tier, which an update may change: the names of
    // ClusterNetworkPolicies are unique across both.
    clusterNetworkPolicies->addEventHandler(
        dryRunHandlers(e->dryRunPolicies_, DecisionTier::kClusterNetworkPolicyAdmin));
  }

  if (adminTiers) {
    e->adminIndex_ = std::make_shared<AdminIndexHolder>(
        e->adminNetworkPolicyLister, e->baselineAdminNetworkPolicyLister, e->namespaceLister,
        e->nodeLister, e->clusterNetworkPolicyLister);
    // Disabled tiers pass null, so their caches get no index handlers even when they are present.
    registerAdminIndexHandlers(
        e->adminIndex_, *namespaces, *nodes,
        e->config.AdminNetworkPolicy ? adminNetworkPolicies.get() : nullptr,
        e->config.BaselineAdminNetworkPolicy ? baselineAdminNetworkPolicies.get() : nullptr,
        e->config.ClusterNetworkPolicy ? clusterNetworkPolicies.get() : nullptr);
  }
  return e;
}

}  // namespace quellbar
