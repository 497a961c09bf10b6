#include "networkpolicy/adminnetworkpolicy.h"

#include "networkpolicy/controller.h"

namespace quellbar {

const Controller& AdminNetworkPolicyTiers::controller() const {
  return static_cast<const Controller&>(*this);
}

// TODO(admin policies): evaluation of the admin tiers is not built yet
AdminNetworkPolicyList AdminNetworkPolicyTiers::getAdminNetworkPoliciesForPod(const Context&,
                                                                              const Pod*) const {
  return AdminNetworkPolicyList();
}

// TODO(admin policies): evaluation of the admin tiers is not built yet
std::string_view AdminNetworkPolicyTiers::evaluateAdminEgress(
    std::span<const std::shared_ptr<const AdminNetworkPolicy>>, const Pod*, const IPAddr&, int,
    std::string_view) const {
  return kActionPass;
}

// TODO(admin policies): evaluation of the admin tiers is not built yet
std::string_view AdminNetworkPolicyTiers::evaluateAdminIngress(
    std::span<const std::shared_ptr<const AdminNetworkPolicy>>, const Pod*, const Pod*, int,
    std::string_view) const {
  return kActionPass;
}

// TODO(admin policies): evaluation of the admin tiers is not built yet
BaselineAdminNetworkPolicyList AdminNetworkPolicyTiers::getBaselineAdminNetworkPoliciesForPod(
    const Context&, const Pod*) const {
  return BaselineAdminNetworkPolicyList();
}

// TODO(admin policies): evaluation of the admin tiers is not built yet
std::string_view AdminNetworkPolicyTiers::evaluateBaselineAdminEgress(
    std::span<const std::shared_ptr<const BaselineAdminNetworkPolicy>>, const Pod*, const IPAddr&,
    int, std::string_view) const {
  return kActionAllow;
}

// TODO(admin policies): evaluation of the admin tiers is not built yet
std::string_view AdminNetworkPolicyTiers::evaluateBaselineAdminIngress(
    std::span<const std::shared_ptr<const BaselineAdminNetworkPolicy>>, const Pod*, const Pod*, int,
    std::string_view) const {
  return kActionAllow;
}

}  // namespace quellbar
