#pragma once
// The AdminNetworkPolicy and BaselineAdminNetworkPolicy tiers of the verdict pipeline.
//
// They are operations of Controller: Controller derives from AdminNetworkPolicyTiers, so the
// pipeline calls them as its own members, and their definitions reach the controller's caches
// through controller().
#include <memory>
#include <span>
#include <string_view>

#include "base/ip.h"
#include "clusterobjects/objects.h"
#include "log/log.h"
#include "networkpolicy/pooled_list.h"

namespace quellbar {

class Controller;

// The actions of admin rules, as the pipeline compares them.
inline constexpr std::string_view kActionAllow = "Allow";
inline constexpr std::string_view kActionDeny = "Deny";
inline constexpr std::string_view kActionPass = "Pass";

// Thread-safe like Controller: every operation only reads the watch caches. A pod argument is
// none (nullptr) when no pod holds the packet's address. A returned action views the `action`
// of a rule of one of the given policies (or a static string): use it while the list lives.
class AdminNetworkPolicyTiers {
 public:
  // The AdminNetworkPolicies whose subject selects `pod`, in evaluation order (priority, then
  // name); empty for none.
  AdminNetworkPolicyList getAdminNetworkPoliciesForPod(const Context& ctx, const Pod* pod) const;
  // The action of the first egress rule of `adminNetworkPolices` that matches the destination
  // `pod`, address `ip`, `port` and `protocol`; "Pass" when none does.
  std::string_view evaluateAdminEgress(
      std::span<const std::shared_ptr<const AdminNetworkPolicy>> adminNetworkPolices,
      const Pod* pod, const IPAddr& ip, int port, std::string_view protocol) const;
  // The action of the first ingress rule that matches the source `pod`, with the destination
  // port resolved on `dstPod`; "Pass" when none does.
  std::string_view evaluateAdminIngress(
      std::span<const std::shared_ptr<const AdminNetworkPolicy>> adminNetworkPolices,
      const Pod* pod, const Pod* dstPod, int port, std::string_view protocol) const;

  // The BaselineAdminNetworkPolicies whose subject selects `pod`, in cache order; empty for
  // none.
  BaselineAdminNetworkPolicyList getBaselineAdminNetworkPoliciesForPod(const Context& ctx,
                                                                       const Pod* pod) const;
  // As the admin walks; "Allow" when no rule matches.
  std::string_view evaluateBaselineAdminEgress(
      std::span<const std::shared_ptr<const BaselineAdminNetworkPolicy>> adminNetworkPolices,
      const Pod* pod, const IPAddr& ip, int port, std::string_view protocol) const;
  std::string_view evaluateBaselineAdminIngress(
      std::span<const std::shared_ptr<const BaselineAdminNetworkPolicy>> adminNetworkPolices,
      const Pod* pod, const Pod* dstPod, int port, std::string_view protocol) const;

 protected:
  AdminNetworkPolicyTiers() = default;
  ~AdminNetworkPolicyTiers() = default;
  AdminNetworkPolicyTiers(const AdminNetworkPolicyTiers&) = delete;
  AdminNetworkPolicyTiers& operator=(const AdminNetworkPolicyTiers&) = delete;

  // The controller these tiers belong to.
  const Controller& controller() const;
};

}  // namespace quellbar
