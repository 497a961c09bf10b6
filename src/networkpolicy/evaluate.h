#pragma once
// The verdict pipeline: how the three policy tiers combine into accept or drop for one packet.
//
// Controller::evaluatePacket runs evaluatePacketWith(*this, ...). The pipeline is written over a
// `Tiers` type so that tests can stand in for single tiers; a Tiers provides what Controller
// does under the same names:
//   config                                  with AdminNetworkPolicy, BaselineAdminNetworkPolicy
//   getPodAssignedToIP(std::string_view)    -> pointer-like to const Pod, null for none
//   getAdminNetworkPoliciesForPod(ctx, pod)  -> list with size(), passed to the two below
//   evaluateAdminEgress(list, dstPod, dstIP, dstPort, proto)           -> std::string_view
//   evaluateAdminIngress(list, srcPod, dstPod, dstPort, proto)         -> std::string_view
//   getNetworkPoliciesForPod(pod)            -> list with size(), passed to evaluator
//   evaluator(ctx, list, type, pod, podPort, peerPod, peerIP, peerPort, proto) -> bool
//   getBaselineAdminNetworkPoliciesForPod(ctx, pod), evaluateBaselineAdminEgress,
//   evaluateBaselineAdminIngress             as the admin ones
#include <string_view>

#include "base/ip.h"
#include "log/log.h"
#include "networkpolicy/adminnetworkpolicy.h"
#include "networkpolicy/networkpolicy.h"
#include "networkpolicy/packet.h"

namespace quellbar {

// True to accept `p`, false to drop it. Egress of the source pod first (AdminNetworkPolicy,
// NetworkPolicy, BaselineAdminNetworkPolicy), then ingress of the destination pod in the same
// tier order; the admin tiers only when their switch is on. The first "Deny" or refusal drops.
// Lines at verbosity 2 through ctx.log; every one after "Evaluating packet" carries "id".
template <class Tiers>
bool evaluatePacketWith(const Tiers& t, const Context& ctx, const packet& p) {
  const VerboseLogger v = ctx.log.v(2);
  if (v) v.info("Evaluating packet", "packet", p);

  char srcText[kMaxIPTextLen];
  char dstText[kMaxIPTextLen];
  const auto srcPodRef = t.getPodAssignedToIP(formatIP(p.srcIP, srcText));
  const auto dstPodRef = t.getPodAssignedToIP(formatIP(p.dstIP, dstText));
  const Pod* const srcPod = srcPodRef ? &*srcPodRef : nullptr;
  const Pod* const dstPod = dstPodRef ? &*dstPodRef : nullptr;

  // ---- egress of the source pod
  bool egressSettled = false;
  if (t.config.AdminNetworkPolicy) {
    const auto policies = t.getAdminNetworkPoliciesForPod(ctx, srcPod);
    const std::string_view action =
        t.evaluateAdminEgress(policies, dstPod, p.dstIP, p.dstPort, p.proto);
    if (v) {
      v.info("Egress AdminNetworkPolicies", "id", p.id, "npolicies", policies.size(), "action",
             action);
    }
    if (action == kActionDeny) return false;
    egressSettled = action == kActionAllow;
  }
  if (!egressSettled) {
    bool noNetworkPolicies;
    {
      const auto policies = t.getNetworkPoliciesForPod(srcPod);
      const bool allowed = t.evaluator(ctx, policies, kPolicyTypeEgress, srcPod, p.srcPort, dstPod,
                                       p.dstIP, p.dstPort, p.proto);
      if (v) {
        v.info("Egress NetworkPolicies", "id", p.id, "npolicies", policies.size(), "allowed",
               allowed);
      }
      if (!allowed) return false;
      noNetworkPolicies = policies.size() == 0;
    }
    if (t.config.BaselineAdminNetworkPolicy && noNetworkPolicies) {
      const auto policies = t.getBaselineAdminNetworkPoliciesForPod(ctx, srcPod);
      const std::string_view action =
          t.evaluateBaselineAdminEgress(policies, dstPod, p.dstIP, p.dstPort, p.proto);
      if (v) {
        v.info("Egress BaselineAdminNetworkPolicies", "id", p.id, "npolicies", policies.size(),
               "action", action);
      }
      if (action == kActionDeny) return false;
    }
  }

  // ---- ingress of the destination pod
  if (t.config.AdminNetworkPolicy) {
    const auto policies = t.getAdminNetworkPoliciesForPod(ctx, dstPod);
    const std::string_view action =
        t.evaluateAdminIngress(policies, srcPod, dstPod, p.dstPort, p.proto);
    if (v) {
      v.info("Ingress AdminNetworkPolicies", "id", p.id, "npolicies", policies.size(), "action",
             action);
    }
    if (action == kActionDeny) return false;
    if (action == kActionAllow) return true;
  }
  {
    const auto policies = t.getNetworkPoliciesForPod(dstPod);
    if (policies.size() != 0) {
      const bool allowed = t.evaluator(ctx, policies, kPolicyTypeIngress, dstPod, p.dstPort, srcPod,
                                       p.srcIP, p.srcPort, p.proto);
      if (v) {
        v.info("Ingress NetworkPolicies", "id", p.id, "npolicies", policies.size(), "allowed",
               allowed);
      }
      return allowed;
    }
  }
  if (t.config.BaselineAdminNetworkPolicy) {
    const auto policies = t.getBaselineAdminNetworkPoliciesForPod(ctx, dstPod);
    const std::string_view action =
        t.evaluateBaselineAdminIngress(policies, srcPod, dstPod, p.dstPort, p.proto);
    if (v) {
      v.info("Ingress BaselineAdminNetworkPolicies", "id", p.id, "npolicies", policies.size(),
             "action", action);
    }
    if (action == kActionDeny) return false;
  }
  return true;
}

}  // namespace quellbar
