#pragma once
// The policy engine: the one object that decides verdicts from the watch caches. NewPolicyEngine
// builds it on top of the caches (the pod address and local pod indexes, the handlers that keep
// its derived state current); the operations below decide which policies apply to a pod and
// whether a packet may pass. It reads objects through the caches' listers and knows nothing of
// the kernel: the agent holds one and asks it.
#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "base/ip.h"
#include "cache/watch_cache.h"
#include "clusterobjects/objects.h"
#include "log/context.h"
#include "policy/adminnetworkpolicy.h"
#include "policy/clusternetworkpolicy.h"
#include "policy/decision.h"
#include "policy/packet.h"
#include "policy/pooled_list.h"

namespace quellbar {

class AdminIndexHolder;

// The pod index by address: one key per status.podIPs entry of a pod off the host network.
inline constexpr std::string_view kPodIPKeyIndex = "podIPKeyIndex";
// This node's pods by namespace: one key, metadata.namespace_, for a pod whose spec.nodeName is
// NodeName; none for any other pod. Lets the sync find the local pods of a policy's namespace
// without walking the pods of every other node.
inline constexpr std::string_view kLocalPodNamespaceIndex = "localPodNamespaceIndex";
// Lines a second of each kind of error line that a packet can cause; the rest are counted.
inline constexpr uint32_t kPerPacketLogLinesPerSecond = 10;

// What the engine evaluates: which admin tiers are on, and which node is this one.
struct PolicyConfig {
  bool AdminNetworkPolicy = false;          // evaluate AdminNetworkPolicies
  bool BaselineAdminNetworkPolicy = false;  // evaluate BaselineAdminNetworkPolicies
  bool ClusterNetworkPolicy = false;        // evaluate ClusterNetworkPolicies (both tiers)
  std::string NodeName;                     // this node; defines local pods
  bool DryRun = false;                      // every policy in dry-run: judged, never enforced
};

// Created once by NewPolicyEngine and shared. Thread-safe: the fields are written only while
// NewPolicyEngine builds it; every operation only reads the caches and the admin index.
class PolicyEngine : public AdminNetworkPolicyTiers, public ClusterNetworkPolicyTiers {
 public:
  ~PolicyEngine();
  PolicyEngine(const PolicyEngine&) = delete;
  PolicyEngine& operator=(const PolicyEngine&) = delete;

  // ---- verdict pipeline (evaluate.cc)

  // True when `p` may pass: the egress policies of its source pod, then the ingress policies of
  // its destination pod, each direction through the enabled tiers. Never fails. Allocates
  // nothing unless verbosity 2 is on for the caller's logger.
  bool evaluatePacket(const Context& ctx, const packet& p) const;
  // The same, with what decided the verdict in `decision` (see decision.h); allocates nothing
  // either. Policies in dry-run are left out, as if they did not exist.
  bool evaluatePacket(const Context& ctx, const packet& p, Decision& decision) const;
  // The same, and the verdict with every policy enforced in `dryRun`, when a policy in dry-run
  // could change the verdict (see DryRunVerdict): only when some policy is in dry-run and one
  // selects either end is the packet walked a second time. With PolicyConfig::DryRun every
  // policy is in dry-run: the verdict is the default accept, and `dryRun` always holds the
  // verdict of the policies. Without a policy in dry-run this is the call above, and `dryRun` is
  // left unevaluated.
  bool evaluatePacket(const Context& ctx, const packet& p, Decision& decision,
                      DryRunVerdict* dryRun) const;
  // Which policies are in dry-run; kept current by the engine's handlers of the policy caches.
  const DryRunPolicies& dryRunPolicies() const { return *dryRunPolicies_; }

  // ---- policy selection (networkpolicy.cc)

  // The NetworkPolicies of the pod's namespace whose spec.podSelector selects it, in cache
  // order; empty for none. A policy whose podSelector does not convert is left out and logged
  // ("parsing PodSelector").
  NetworkPolicyList getNetworkPoliciesForPod(const Pod* pod) const;
  // As getNetworkPoliciesForPod, remembered per pod object on the calling thread until a
  // NetworkPolicy changes (the pod's Namespace object is remembered with it for evaluateSelectors):
  // for the packet path, where the same pods come back connection after connection. A list with a
  // policy whose podSelector does not convert is not remembered (so the line is logged on every
  // call). Allocates nothing once the thread's first call has made its table and its list buffers
  // have grown. Without `withDryRun` the policies in dry-run are left out; `dryRunSelects`, when
  // given, tells whether any of the pod's policies is in dry-run.
  NetworkPolicyList networkPoliciesForPacket(const std::shared_ptr<const Pod>& pod,
                                             bool withDryRun = true,
                                             bool* dryRunSelects = nullptr) const;
  // The pods of the policy's namespace that its podSelector selects and that run on this node
  // (spec.nodeName equal to NodeName), in cache order; empty for none.
  std::vector<std::shared_ptr<const Pod>> getLocalPodsForNetworkPolicy(
      const NetworkPolicy* policy) const;

  // ---- NetworkPolicy evaluation (networkpolicy.cc)
  //
  // The subject pod is the one whose policies are evaluated (source pod for egress, destination
  // pod for ingress); the peer is the other end, a pod or none (nullptr), and an address.
  // Ports are matched against the packet's destination port; named ports are resolved on the
  // destination pod. Lines are written through ctx.log at verbosity 2, except the error lines
  // of selectors that do not convert.

  // True when `policies` admit the packet in direction `policyType` ("Ingress" or "Egress").
  // `podPort` is the subject's port, `peerPort` the peer's. With a `decision`, its policy and
  // rule are set to the admitting ones; on a refusal its policy is the first isolating one and
  // `isolating` counts them.
  bool evaluator(const Context& ctx, std::span<const std::shared_ptr<const NetworkPolicy>> policies,
                 std::string_view policyType, const Pod* pod, int podPort, const Pod* peerPod,
                 const IPAddr& peerIP, int peerPort, std::string_view protocol,
                 Decision* decision = nullptr) const;
  // True when one of the egress `rules` of a policy of namespace `policyNamespace` admits the
  // packet from `pod` to the peer (the destination); `matched` receives that rule's index.
  bool evaluateEgress(const Context& ctx, std::string_view policyNamespace,
                      std::span<const NetworkPolicyEgressRule> rules, const Pod* pod,
                      const Pod* peerPod, const IPAddr& peerIP, int peerPort,
                      std::string_view protocol, int* matched = nullptr) const;
  // True when one of the ingress `rules` admits the packet from the peer (the source) to `pod`
  // on `podPort`.
  bool evaluateIngress(const Context& ctx, std::string_view policyNamespace,
                       std::span<const NetworkPolicyIngressRule> rules, const Pod* pod, int podPort,
                       const Pod* peerPod, const IPAddr& peerIP, std::string_view protocol,
                       int* matched = nullptr) const;
  // True when a peer entry's selectors select `peerPod`. At least one selector is given. A
  // podSelector alone means pods of `policyNamespace`; a non-empty namespaceSelector is matched
  // against the Namespace object of the pod's namespace (none in the cache: not selected).
  bool evaluateSelectors(const Context& ctx, const LabelSelector* podSelector,
                         const LabelSelector* namespaceSelector, const Pod& peerPod,
                         std::string_view policyNamespace) const;
  // True when `ip` lies in ipBlock.cidr and in none of ipBlock.except. A cidr or an exception
  // that does not parse makes the block match no address.
  bool evaluateIPBlocks(const IPBlock& ipBlock, const IPAddr& ip) const;
  // True when `port` and `protocol` are admitted by `ports` (no entries: everything). Named
  // ports are looked up on `pod` (none: a name matches nothing).
  bool evaluatePorts(std::span<const NetworkPolicyPort> ports, const Pod* pod, int port,
                     std::string_view protocol) const;

  // The admin and baseline tiers indexed for evaluatePacket; null when both admin switches are
  // off. Kept current by the change handlers of the Namespace, Node and admin policy caches;
  // rebuild() takes in everything the caches hold (the agent calls it once they have synced).
  const std::shared_ptr<AdminIndexHolder>& adminIndex() const { return adminIndex_; }

  // ---- fields: set by NewPolicyEngine, read-only afterwards

  PolicyConfig config;
  NetworkPolicyLister networkpolicyLister;
  NamespaceLister namespaceLister;
  PodLister podLister;
  // Set only when AdminNetworkPolicy is on.
  AdminNetworkPolicyLister adminNetworkPolicyLister;
  // Set only when BaselineAdminNetworkPolicy is on.
  BaselineAdminNetworkPolicyLister baselineAdminNetworkPolicyLister;
  // Set only when ClusterNetworkPolicy is on.
  ClusterNetworkPolicyLister clusterNetworkPolicyLister;
  // Set only when an admin switch (AdminNetworkPolicy, BaselineAdminNetworkPolicy,
  // ClusterNetworkPolicy) is on.
  NodeLister nodeLister;
  // The pod holding the address `ip` (text form, as pods report it), a running one preferred;
  // nullptr for none. Never a host-network pod. Allocates nothing.
  std::function<std::shared_ptr<const Pod>(std::string_view ip)> getPodAssignedToIP;

 private:
  friend Result<std::shared_ptr<PolicyEngine>> NewPolicyEngine(
      PolicyConfig, const std::shared_ptr<WatchCache>&, const std::shared_ptr<WatchCache>&,
      const std::shared_ptr<WatchCache>&, const std::shared_ptr<WatchCache>&,
      const std::shared_ptr<WatchCache>&, const std::shared_ptr<WatchCache>&,
      const std::shared_ptr<WatchCache>&, const Logger&);
  explicit PolicyEngine(Logger log);

  // Where lines without a run context go ("parsing PodSelector" of the selection operations).
  Logger log_;

  std::shared_ptr<AdminIndexHolder> adminIndex_;
  std::shared_ptr<DryRunPolicies> dryRunPolicies_ = std::make_shared<DryRunPolicies>();
  // The state of the NetworkPolicy cache as networkPoliciesForPacket knows it: a new value,
  // never used by any engine before, after every change the cache's handler sees.
  std::atomic<uint64_t> networkPolicyGeneration_;

  // The plain selection; true when some policy's podSelector did not convert.
  bool collectNetworkPolicies(const Pod& pod, NetworkPolicyList& out) const;
  // The same for Namespaces, as podNamespace knows them.
  std::atomic<uint64_t> namespaceGeneration_;

  // Move the generations on; called by the change handlers of the two caches.
  void networkPoliciesChanged();
  void namespacesChanged();
  // The Namespace object of the pod's namespace, or nullptr when it is not cached; remembered
  // on the calling thread with the pod's NetworkPolicies (see networkPoliciesForPacket) until a
  // Namespace changes. `keep` holds the object when it was looked up anew.
  const Namespace* podNamespace(const Pod& pod, std::shared_ptr<const Namespace>& keep) const;
  // The lines that every packet can cause, so that a workload (or one bad policy) cannot flood
  // the log: selectors that do not convert.
  mutable LogRateLimiter peerSelectorLog_{kPerPacketLogLinesPerSecond};
  mutable LogRateLimiter podSelectorLog_{kPerPacketLogLinesPerSecond};
};

// Builds the engine: installs the "podIPKeyIndex" and kLocalPodNamespaceIndex indexes on `pods`,
// registers the NetworkPolicy and Namespace change handlers that move its generations on, and
// keeps the listers. With an admin switch on it also builds the admin index and registers the
// handlers that keep it current on the Namespace, Node and admin policy caches. The handlers of
// every policy cache note which policies are in dry-run. Call it before any cache starts.
//
// `networkPolicies`, `namespaces` and `pods` are required. `nodes` is required when an admin
// switch is on, `adminNetworkPolicies` when AdminNetworkPolicy is,
// `baselineAdminNetworkPolicies` when BaselineAdminNetworkPolicy is, `clusterNetworkPolicies`
// when ClusterNetworkPolicy is (its policies' problems are then logged as they arrive:
// logClusterNetworkPolicyProblems); otherwise each may be null
// and is ignored. A missing required cache fails with Code::kInvalidArgument; a cache that
// refuses the index (stopped) fails with its own error. The change handlers hold the engine
// weakly: once it is destroyed they do nothing.
Result<std::shared_ptr<PolicyEngine>> NewPolicyEngine(
    PolicyConfig config, const std::shared_ptr<WatchCache>& networkPolicies,
    const std::shared_ptr<WatchCache>& namespaces, const std::shared_ptr<WatchCache>& pods,
    const std::shared_ptr<WatchCache>& nodes,
    const std::shared_ptr<WatchCache>& adminNetworkPolicies,
    const std::shared_ptr<WatchCache>& baselineAdminNetworkPolicies,
    const std::shared_ptr<WatchCache>& clusterNetworkPolicies, const Logger& log = processLogger());

}  // namespace quellbar
