#pragma once
// The verdict pipeline: how the three policy tiers combine into accept or drop for one packet.
//
// PolicyEngine::evaluatePacket runs evaluatePacketWith(*this, ...). The pipeline is written over
// any type that models the concept `Tiers` below, so that tests can stand in for single tiers.
#include <concepts>
#include <cstddef>
#include <string_view>

#include "base/ip.h"
#include "log/context.h"
#include "policy/adminnetworkpolicy.h"
#include "policy/decision.h"
#include "policy/networkpolicy.h"
#include "policy/packet.h"

namespace quellbar {

// One walk of a tier, `t.name(args...)` answering `R`, with or without a trailing Decision& `d`.
#define QUELLBAR_TIER_WALK(R, name, ...)                      \
  (                                                           \
      requires {                                              \
        { t.name(__VA_ARGS__) } -> std::convertible_to<R>;    \
      } ||                                                    \
      requires {                                              \
        { t.name(__VA_ARGS__, d) } -> std::convertible_to<R>; \
      })

// What the pipeline asks of the tiers it runs: what PolicyEngine provides under the same names.
// `config` says which admin tiers are on; getPodAssignedToIP answers something pointer-like to
// the pod of an address (null for none); each list of policies has size() and goes back to the
// walk of its tier. The four admin walks and `evaluator` may take a trailing Decision& as well:
// they then set its `policy` and `rule` to the rule that matched (evaluator: that admitted the
// packet, or on a refusal the first isolating policy, with `isolating` counted; the admin walks
// also its `ruleName`). Without it a decision names its tier, direction and action but no policy.
template <class T>
concept Tiers = requires(const T& t, const Context& ctx, const Pod* pod, const IPAddr& ip, int port,
                         std::string_view text, Decision& d) {
  { t.config.AdminNetworkPolicy } -> std::convertible_to<bool>;
  { t.config.BaselineAdminNetworkPolicy } -> std::convertible_to<bool>;
  static_cast<bool>(t.getPodAssignedToIP(text));
  { *t.getPodAssignedToIP(text) } -> std::convertible_to<const Pod&>;
  { t.getAdminNetworkPoliciesForPod(ctx, pod).size() } -> std::convertible_to<size_t>;
  { t.getBaselineAdminNetworkPoliciesForPod(ctx, pod).size() } -> std::convertible_to<size_t>;
  { t.getNetworkPoliciesForPod(pod).size() } -> std::convertible_to<size_t>;
  requires requires(const decltype(t.getAdminNetworkPoliciesForPod(ctx, pod))& list) {
    requires QUELLBAR_TIER_WALK(std::string_view, evaluateAdminEgress, list, pod, ip, port, text);
    requires QUELLBAR_TIER_WALK(std::string_view, evaluateAdminIngress, list, pod, pod, port, text);
  };
  requires requires(const decltype(t.getBaselineAdminNetworkPoliciesForPod(ctx, pod))& list) {
    requires QUELLBAR_TIER_WALK(std::string_view, evaluateBaselineAdminEgress, list, pod, ip, port,
                                text);
    requires QUELLBAR_TIER_WALK(std::string_view, evaluateBaselineAdminIngress, list, pod, pod,
                                port, text);
  };
  requires requires(const decltype(t.getNetworkPoliciesForPod(pod))& list) {
    requires QUELLBAR_TIER_WALK(bool, evaluator, ctx, list, text, pod, port, pod, ip, port, text);
  };
};
#undef QUELLBAR_TIER_WALK

namespace evaluate_internal {

// Each tier operation with the decision when the Tiers type takes one.
#define QUELLBAR_TIER_CALL(name)                      \
  template <class T, class... A>                      \
  auto name(const T& t, Decision& d, const A&... a) { \
    if constexpr (requires { t.name(a..., d); }) {    \
      return t.name(a..., d);                         \
    } else {                                          \
      return t.name(a...);                            \
    }                                                 \
  }
QUELLBAR_TIER_CALL(evaluateAdminEgress)
QUELLBAR_TIER_CALL(evaluateAdminIngress)
QUELLBAR_TIER_CALL(evaluateBaselineAdminEgress)
QUELLBAR_TIER_CALL(evaluateBaselineAdminIngress)
QUELLBAR_TIER_CALL(evaluator)
#undef QUELLBAR_TIER_CALL

// Starts the decision of one step of the pipeline.
inline void begin(Decision& d, DecisionTier tier, std::string_view direction) {
  d.tier = tier;
  d.reason = DecisionReason::kRule;
  d.direction = direction;
  d.action = {};
  d.policy.reset();
  d.rule = -1;
  d.ruleName = {};
  d.isolating = 0;
}

}  // namespace evaluate_internal

// True to accept `p`, false to drop it. Egress of the source pod first (AdminNetworkPolicy,
// NetworkPolicy, BaselineAdminNetworkPolicy), then ingress of the destination pod in the same
// tier order; the admin tiers only when their switch is on. The first "Deny" or refusal drops.
// Lines at verbosity 2 through ctx.log; every one after "Evaluating packet" carries "id".
// `d` receives what decided the verdict.
template <Tiers T>
bool evaluatePacketWith(const T& t, const Context& ctx, const packet& p, Decision& d) {
  namespace ei = evaluate_internal;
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
    ei::begin(d, DecisionTier::kAdminNetworkPolicy, kPolicyTypeEgress);
    const std::string_view action =
        ei::evaluateAdminEgress(t, d, policies, dstPod, p.dstIP, p.dstPort, p.proto);
    d.action = action;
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
      ei::begin(d, DecisionTier::kNetworkPolicy, kPolicyTypeEgress);
      const bool allowed = ei::evaluator(t, d, ctx, policies, kPolicyTypeEgress, srcPod, p.srcPort,
                                         dstPod, p.dstIP, p.dstPort, p.proto);
      if (v) {
        v.info("Egress NetworkPolicies", "id", p.id, "npolicies", policies.size(), "allowed",
               allowed);
      }
      if (!allowed) {
        d.reason = DecisionReason::kIsolated;
        d.action = kActionDeny;
        return false;
      }
      noNetworkPolicies = policies.size() == 0;
    }
    if (t.config.BaselineAdminNetworkPolicy && noNetworkPolicies) {
      const auto policies = t.getBaselineAdminNetworkPoliciesForPod(ctx, srcPod);
      ei::begin(d, DecisionTier::kBaselineAdminNetworkPolicy, kPolicyTypeEgress);
      const std::string_view action =
          ei::evaluateBaselineAdminEgress(t, d, policies, dstPod, p.dstIP, p.dstPort, p.proto);
      d.action = action;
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
    ei::begin(d, DecisionTier::kAdminNetworkPolicy, kPolicyTypeIngress);
    const std::string_view action =
        ei::evaluateAdminIngress(t, d, policies, srcPod, dstPod, p.dstPort, p.proto);
    d.action = action;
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
      ei::begin(d, DecisionTier::kNetworkPolicy, kPolicyTypeIngress);
      const bool allowed = ei::evaluator(t, d, ctx, policies, kPolicyTypeIngress, dstPod, p.dstPort,
                                         srcPod, p.srcIP, p.srcPort, p.proto);
      if (v) {
        v.info("Ingress NetworkPolicies", "id", p.id, "npolicies", policies.size(), "allowed",
               allowed);
      }
      if (!allowed) {
        d.reason = DecisionReason::kIsolated;
        d.action = kActionDeny;
      } else if (d.rule < 0) {
        // Selected, but by no policy of the Ingress type.
        ei::begin(d, DecisionTier::kDefault, kPolicyTypeIngress);
        d.reason = DecisionReason::kNotSelected;
        d.action = kActionAllow;
      } else {
        d.action = kActionAllow;
      }
      return allowed;
    }
  }
  if (t.config.BaselineAdminNetworkPolicy) {
    const auto policies = t.getBaselineAdminNetworkPoliciesForPod(ctx, dstPod);
    ei::begin(d, DecisionTier::kBaselineAdminNetworkPolicy, kPolicyTypeIngress);
    const std::string_view action =
        ei::evaluateBaselineAdminIngress(t, d, policies, srcPod, dstPod, p.dstPort, p.proto);
    d.action = action;
    if (v) {
      v.info("Ingress BaselineAdminNetworkPolicies", "id", p.id, "npolicies", policies.size(),
             "action", action);
    }
    if (action == kActionDeny) return false;
    if (d.rule >= 0) return true;
  }
  ei::begin(d, DecisionTier::kDefault, kPolicyTypeIngress);
  d.reason = DecisionReason::kNotSelected;
  d.action = kActionAllow;
  return true;
}

template <Tiers T>
bool evaluatePacketWith(const T& t, const Context& ctx, const packet& p) {
  Decision d;
  return evaluatePacketWith(t, ctx, p, d);
}

}  // namespace quellbar
