#pragma once
// The AdminNetworkPolicy and BaselineAdminNetworkPolicy tiers of the verdict pipeline.
//
// They are operations of PolicyEngine: PolicyEngine derives from AdminNetworkPolicyTiers, so the
// pipeline calls them as its own members, and their definitions reach the engine's caches
// through engine().
#include <memory>
#include <span>
#include <string_view>

#include "base/ip.h"
#include "clusterobjects/objects.h"
#include "log/context.h"
#include "policy/decision.h"
#include "policy/pooled_list.h"

namespace quellbar {

class PolicyEngine;

// The actions of admin rules, as the pipeline compares them.
inline constexpr std::string_view kActionAllow = "Allow";
inline constexpr std::string_view kActionDeny = "Deny";
inline constexpr std::string_view kActionPass = "Pass";

// True when `selector` converts and matches the pod's labels. A selector that does not
// convert matches nothing.
bool podSelector(const LabelSelector& selector, const Pod& pod);

// True when the destination `port` and `protocol` ("TCP", "UDP", "SCTP" or "" for another
// transport) match one entry of `networkPolicyPorts`; an empty list matches every packet. Each
// entry's portNumber, namedPort and portRange are tried in that order, the first that holds
// wins. A namedPort is resolved on `pod`, the owner of the destination port; with no pod
// (nullptr) it cannot match and the entry's portRange is not tried either.
bool evaluateAdminNetworkPolicyPort(std::span<const AdminNetworkPolicyPort> networkPolicyPorts,
                                    const Pod* pod, int port, std::string_view protocol);

// The plain walks over the watch caches. PolicyEngine::evaluatePacket answers from the admin
// index (admin_index.h) instead, with the same results.
//
// Thread-safe like PolicyEngine: every operation only reads the watch caches. A pod argument is
// none (nullptr) when no pod holds the packet's address. A returned action views the `action`
// of a rule of one of the given policies (or a static string): use it while the list lives.
class AdminNetworkPolicyTiers {
 public:
  // The AdminNetworkPolicies whose subject selects `pod` (spec.subject.namespaces, or
  // spec.subject.pods with both its selectors), in evaluation order: priority ascending, then
  // name; empty for none. Each match is logged at verbosity 2 ("Pod match AdminNetworkPolicy").
  // Without an AdminNetworkPolicy cache the list is empty and "getAdminNetworkPoliciesForPod"
  // is logged with the error.
  AdminNetworkPolicyList getAdminNetworkPoliciesForPod(const Context& ctx, const Pod* pod) const;
  // The action of the first egress rule of `adminNetworkPolices` (policy order, then rule
  // order) whose ports match `port` and `protocol` and one of whose peers selects the
  // destination: by namespaces, pods or nodes when the destination `pod` is known, by networks
  // containing `ip` in any case. "Pass" when none does.
  std::string_view evaluateAdminEgress(
      std::span<const std::shared_ptr<const AdminNetworkPolicy>> adminNetworkPolices,
      const Pod* pod, const IPAddr& ip, int port, std::string_view protocol) const;
  // The action of the first ingress rule that matches the source `pod`, with the destination
  // port resolved on `dstPod`; "Pass" when none does.
  std::string_view evaluateAdminIngress(
      std::span<const std::shared_ptr<const AdminNetworkPolicy>> adminNetworkPolices,
      const Pod* pod, const Pod* dstPod, int port, std::string_view protocol) const;
  // The same walks naming the matched rule in `d` (policy, rule, ruleName); `d` is left as it
  // is when no rule matches, so that an explicit "Pass" can be told from no match.
  std::string_view evaluateAdminEgress(
      std::span<const std::shared_ptr<const AdminNetworkPolicy>> adminNetworkPolices,
      const Pod* pod, const IPAddr& ip, int port, std::string_view protocol, Decision& d) const;
  std::string_view evaluateAdminIngress(
      std::span<const std::shared_ptr<const AdminNetworkPolicy>> adminNetworkPolices,
      const Pod* pod, const Pod* dstPod, int port, std::string_view protocol, Decision& d) const;

  // The BaselineAdminNetworkPolicies whose subject selects `pod`, by name (byte order); empty
  // for none. Logged as the admin ones (the failure as "getBaselineAdminNetworkPoliciesForPod").
  BaselineAdminNetworkPolicyList getBaselineAdminNetworkPoliciesForPod(const Context& ctx,
                                                                       const Pod* pod) const;
  // As the admin walks; "Allow" when no rule matches.
  std::string_view evaluateBaselineAdminEgress(
      std::span<const std::shared_ptr<const BaselineAdminNetworkPolicy>> adminNetworkPolices,
      const Pod* pod, const IPAddr& ip, int port, std::string_view protocol) const;
  std::string_view evaluateBaselineAdminIngress(
      std::span<const std::shared_ptr<const BaselineAdminNetworkPolicy>> adminNetworkPolices,
      const Pod* pod, const Pod* dstPod, int port, std::string_view protocol) const;

  // True when the Namespace object of the pod's namespace is in the namespace cache and
  // `selector` (converted) matches its labels: so `{}` selects no pod whose Namespace is
  // missing.
  bool namespaceSelector(const LabelSelector& selector, const Pod& pod) const;
  // True when the Node object named by the pod's spec.nodeName is in the node cache and
  // `selector` matches its labels. False when there is no node cache.
  bool nodeSelector(const LabelSelector& selector, const Pod& pod) const;

 protected:
  AdminNetworkPolicyTiers() = default;
  ~AdminNetworkPolicyTiers() = default;
  AdminNetworkPolicyTiers(const AdminNetworkPolicyTiers&) = delete;
  AdminNetworkPolicyTiers& operator=(const AdminNetworkPolicyTiers&) = delete;

  // The engine these tiers belong to.
  const PolicyEngine& engine() const;
};

}  // namespace quellbar
