#pragma once
// The verdict pipeline: how the three policy tiers combine into accept or drop for one packet.
//
// PolicyEngine::evaluatePacket runs evaluatePacketWith(*this, ...). The pipeline is written over
// any type that models the concept `Tiers` below, so that tests can stand in for single tiers.
#include <concepts>
#include <cstddef>
#include <string_view>
#include <utility>

#include "base/ip.h"
#include "log/context.h"
#include "policy/adminnetworkpolicy.h"
#include "policy/clusternetworkpolicy.h"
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

// The ClusterNetworkPolicy tiers, which a Tiers type may offer besides the others: a switch
// `config.ClusterNetworkPolicy`, the policies of a pod for a tier ("Admin" or "Baseline"), and
// the two walks, which set the decision's policy, rule and ruleName.
template <class T>
concept ClusterTiers = requires(const T& t, const Context& ctx, const Pod* pod, const IPAddr& ip,
                                int port, std::string_view text, Decision& d) {
  { t.config.ClusterNetworkPolicy } -> std::convertible_to<bool>;
  { t.getClusterNetworkPoliciesForPod(ctx, pod, text).size() } -> std::convertible_to<size_t>;
  requires requires(const decltype(t.getClusterNetworkPoliciesForPod(ctx, pod, text))& list) {
    {
      t.evaluateClusterEgress(list, pod, ip, port, text, d)
      } -> std::convertible_to<std::string_view>;
    {
      t.evaluateClusterIngress(list, pod, pod, port, text, d)
      } -> std::convertible_to<std::string_view>;
  };
};

template <class T>
bool clusterOn(const T& t) {
  if constexpr (ClusterTiers<T>) {
    return t.config.ClusterNetworkPolicy;
  } else {
    return false;
  }
}

// True when some NetworkPolicy of `policies` names `type` ("Ingress" or "Egress") in
// spec.policyTypes.
template <class L>
bool hasPolicyType(const L& policies, std::string_view type) {
  for (const auto& np : policies) {
    for (const std::string& t : np->spec.policyTypes) {
      if (t == type) return true;
    }
  }
  return false;
}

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

// The ClusterNetworkPolicy walk of one tier and direction: the policies of the subject (the
// source pod for egress, the destination pod for ingress), logged as the pipeline's other
// steps. `d` receives the deciding rule.
template <ClusterTiers T>
std::string_view clusterStep(const T& t, const Context& ctx, const VerboseLogger& v,
                             const packet& p, std::string_view tier, std::string_view direction,
                             const Pod* srcPod, const Pod* dstPod, Decision& d) {
  const bool egress = direction == kPolicyTypeEgress;
  const auto policies = t.getClusterNetworkPoliciesForPod(ctx, egress ? srcPod : dstPod, tier);
  begin(d,
        tier == kTierAdmin ? DecisionTier::kClusterNetworkPolicyAdmin
                           : DecisionTier::kClusterNetworkPolicyBaseline,
        direction);
  const std::string_view action =
      egress ? t.evaluateClusterEgress(policies, dstPod, p.dstIP, p.dstPort, p.proto, d)
             : t.evaluateClusterIngress(policies, srcPod, dstPod, p.dstPort, p.proto, d);
  d.action = action;
  if (v) {
    v.info(egress ? "Egress ClusterNetworkPolicies" : "Ingress ClusterNetworkPolicies", "id", p.id,
           "tier", tier, "npolicies", policies.size(), "action", action);
  }
  return action;
}

// What the admin stage of one direction settles, from the AdminNetworkPolicy result (with an
// explicit "Pass" told from no match, "NoMatch") and the ClusterNetworkPolicy Admin result:
// the most restrictive of the two. A "Deny" of either has been acted on before.
enum class AdminStage { kNextTier, kAccept };
inline AdminStage combineAdmin(std::string_view anp, std::string_view cnp) {
  if (anp == kActionPass || cnp == kActionPass) return AdminStage::kNextTier;
  if (anp == kActionAllow || cnp == kActionAccept) return AdminStage::kAccept;
  return AdminStage::kNextTier;
}

}  // namespace evaluate_internal

// True to accept `p`, false to drop it. Egress of the source pod first (the Admin stage of
// AdminNetworkPolicy and ClusterNetworkPolicy, NetworkPolicy, the Baseline stage of
// BaselineAdminNetworkPolicy and ClusterNetworkPolicy), then ingress of the destination pod in
// the same tier order; the admin tiers only when their switch is on. The first "Deny" or
// refusal drops. In the admin stage the two kinds are walked each on its own and combined most
// restrictive first: a "Deny" of either drops, a "Pass" (or no match) of either beats an accept
// of the other. An accept settles egress (ingress is still judged) or accepts at ingress. The
// Baseline ClusterNetworkPolicies of a direction apply unless a NetworkPolicy selecting the pod
// has that direction in spec.policyTypes; BaselineAdminNetworkPolicies only for pods that no
// NetworkPolicy selects. Lines at verbosity 2 through ctx.log; every one after "Evaluating
// packet" carries "id". `d` receives what decided the verdict.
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
  const bool cluster = ei::clusterOn(t);

  // ---- egress of the source pod
  bool egressSettled = false;
  std::string_view anp = kActionNoMatch;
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
    anp = action == kActionPass && d.rule < 0 ? kActionNoMatch : action;
  }
  if constexpr (ei::ClusterTiers<T>) {
    if (cluster) {
      Decision dc;
      const std::string_view cnp =
          ei::clusterStep(t, ctx, v, p, kTierAdmin, kPolicyTypeEgress, srcPod, dstPod, dc);
      if (cnp == kActionDeny) {
        d = std::move(dc);
        return false;
      }
      egressSettled = ei::combineAdmin(anp, cnp) == ei::AdminStage::kAccept;
      if (egressSettled && anp != kActionAllow) d = std::move(dc);
    }
  }
  if (!egressSettled) {
    bool noNetworkPolicies;
    bool egressTyped = false;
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
      if (cluster) egressTyped = ei::hasPolicyType(policies, kPolicyTypeEgress);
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
    if constexpr (ei::ClusterTiers<T>) {
      if (cluster && !egressTyped) {
        if (ei::clusterStep(t, ctx, v, p, kTierBaseline, kPolicyTypeEgress, srcPod, dstPod, d) ==
            kActionDeny) {
          return false;
        }
      }
    }
  }

  // ---- ingress of the destination pod
  anp = kActionNoMatch;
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
    if (action == kActionAllow && !cluster) return true;
    anp = action == kActionPass && d.rule < 0 ? kActionNoMatch : action;
  }
  if constexpr (ei::ClusterTiers<T>) {
    if (cluster) {
      Decision dc;
      const std::string_view cnp =
          ei::clusterStep(t, ctx, v, p, kTierAdmin, kPolicyTypeIngress, srcPod, dstPod, dc);
      if (cnp == kActionDeny) {
        d = std::move(dc);
        return false;
      }
      if (ei::combineAdmin(anp, cnp) == ei::AdminStage::kAccept) {
        if (anp != kActionAllow) d = std::move(dc);
        return true;
      }
    }
  }
  bool baselineEligible = true;
  bool ingressTyped = false;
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
        return false;
      }
      ingressTyped = !cluster || ei::hasPolicyType(policies, kPolicyTypeIngress);
      if (ingressTyped) {
        if (d.rule < 0) {
          // Selected, but by no policy of the Ingress type.
          ei::begin(d, DecisionTier::kDefault, kPolicyTypeIngress);
          d.reason = DecisionReason::kNotSelected;
          d.action = kActionAllow;
        } else {
          d.action = kActionAllow;
        }
        return true;
      }
      // Selected by Egress-type policies only: the Baseline ClusterNetworkPolicies judge
      // ingress, the BaselineAdminNetworkPolicies do not.
      baselineEligible = false;
    }
  }
  Decision banpRule;
  if (t.config.BaselineAdminNetworkPolicy && baselineEligible) {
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
    if (d.rule >= 0) {
      if (!cluster) return true;
      banpRule = d;
    }
  }
  if constexpr (ei::ClusterTiers<T>) {
    if (cluster && !ingressTyped) {
      Decision dc;
      const std::string_view cnp =
          ei::clusterStep(t, ctx, v, p, kTierBaseline, kPolicyTypeIngress, srcPod, dstPod, dc);
      if (cnp == kActionDeny || cnp == kActionAccept) {
        d = std::move(dc);
        return cnp == kActionAccept;
      }
    }
  }
  if (banpRule.rule >= 0) {
    d = std::move(banpRule);
    return true;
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
