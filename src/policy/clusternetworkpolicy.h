#pragma once
// The ClusterNetworkPolicy tiers (Admin and Baseline) of the verdict pipeline.
//
// Like the AdminNetworkPolicy tiers they are operations of the policy engine, which derives from
// ClusterNetworkPolicyTiers; these are the plain walks over the watch caches, and the packet
// path answers from the admin index (admin_index.h) instead, with the same results.
#include <cstdint>
#include <memory>
#include <span>
#include <string_view>

#include "base/ip.h"
#include "clusterobjects/objects.h"
#include "log/context.h"
#include "log/log.h"
#include "policy/decision.h"
#include "policy/pooled_list.h"

namespace quellbar {

class PolicyEngine;

using ClusterNetworkPolicyList = PooledList<ClusterNetworkPolicy>;

// The tiers a ClusterNetworkPolicy names in spec.tier (byte for byte).
inline constexpr std::string_view kTierAdmin = "Admin";
inline constexpr std::string_view kTierBaseline = "Baseline";

// The results of a ClusterNetworkPolicy walk: the action of the first matching rule, or no match.
inline constexpr std::string_view kActionAccept = "Accept";
inline constexpr std::string_view kActionNoMatch = "NoMatch";

// What a rule's action means: "Accept", "Deny" or "Pass" when it is exactly one of them, "Deny"
// for anything else (an absent action, "Allow", an action of a newer API).
std::string_view effectiveClusterAction(std::string_view action);

// Why a rule of a ClusterNetworkPolicy cannot be evaluated; kNone when it can. Such a rule with
// the effective action "Accept" matches nothing; with "Deny" or "Pass" it denies every packet
// that reaches it.
enum class ClusterRuleProblem : uint8_t {
  kNone,
  kPeer,         // a peer without a known member, or with an unknown one
  kProtocol,     // a protocols entry (or its tcp/udp/sctp, or their destinationPort) likewise
  kDomainNames,  // a domainNames peer in a rule whose action is not "Accept"
};
// "", "peer without a known member or with an unknown one", ...: for log lines.
std::string_view clusterRuleProblemText(ClusterRuleProblem p);
ClusterRuleProblem clusterRuleProblem(const ClusterNetworkPolicyIngressRule& rule);
ClusterRuleProblem clusterRuleProblem(const ClusterNetworkPolicyEgressRule& rule);

// True when the policy takes part in evaluation: its tier is "Admin" or "Baseline".
bool clusterTierKnown(const ClusterNetworkPolicy& policy);

// Writes, once per arriving object, what makes a policy or its rules ineffective: an unknown
// tier ("Ignoring ClusterNetworkPolicy", with "policy", "tier", "reason"), a subject that cannot
// be evaluated, and each rule that cannot ("ClusterNetworkPolicy rule fails closed", with
// "policy", "direction", "rule", "ruleName", "action" and "reason"). Nothing for a sound policy.
void logClusterNetworkPolicyProblems(const Logger& log, const ClusterNetworkPolicy& policy);

enum class ProtocolsMatch : uint8_t { kMatch, kNoMatch, kUnevaluable };

// A rule's protocols against the packet's destination `port` and `protocol` ("TCP", "UDP",
// "SCTP" or "" for another transport). An empty list matches every packet; an entry that cannot
// be evaluated makes the result kUnevaluable; otherwise some entry must match: tcp/udp/sctp by
// the protocol and destinationPort (a number, or a range with both ends included), a
// destinationNamedPort by a container port of `dstPod` (the owner of the destination port; none
// matches no name) with that name, number and protocol. Allocates nothing.
ProtocolsMatch evaluateClusterProtocols(std::span<const ClusterNetworkPolicyProtocol> protocols,
                                        const Pod* dstPod, int port, std::string_view protocol);
// The same for a list known to be evaluable: true for kMatch.
bool clusterProtocolsMatch(std::span<const ClusterNetworkPolicyProtocol> protocols,
                           const Pod* dstPod, int port, std::string_view protocol);

// The plain walks over the watch caches. Thread-safe like the engine: every operation only
// reads the caches. A pod argument is none (nullptr) when no pod holds the packet's address. A
// returned action views a static string.
class ClusterNetworkPolicyTiers {
 public:
  // The ClusterNetworkPolicies of `tier` ("Admin" or "Baseline") whose subject selects `pod`,
  // in evaluation order: priority ascending, then name; empty for none. Each match is logged at
  // verbosity 2 ("Pod match ClusterNetworkPolicy" with "policy" and "tier"). Without a
  // ClusterNetworkPolicy cache the list is empty and "getClusterNetworkPoliciesForPod" is
  // logged with the error.
  ClusterNetworkPolicyList getClusterNetworkPoliciesForPod(const Context& ctx, const Pod* pod,
                                                           std::string_view tier) const;
  // The egress walk: the effective action of the first rule of `policies` (policy order, then
  // rule order) that matches the packet towards `dstPod` (or none) at `dstIP`, "NoMatch" when
  // none does; a rule that cannot be evaluated and is not an Accept rule answers "Deny" as soon
  // as the walk reaches it. With `d`, its policy, rule and ruleName name the deciding rule.
  std::string_view evaluateClusterEgress(
      std::span<const std::shared_ptr<const ClusterNetworkPolicy>> policies, const Pod* dstPod,
      const IPAddr& dstIP, int port, std::string_view protocol) const;
  std::string_view evaluateClusterEgress(
      std::span<const std::shared_ptr<const ClusterNetworkPolicy>> policies, const Pod* dstPod,
      const IPAddr& dstIP, int port, std::string_view protocol, Decision& d) const;
  // The ingress walk from `srcPod` (or none, which no peer matches) to `dstPod`, which owns the
  // destination port.
  std::string_view evaluateClusterIngress(
      std::span<const std::shared_ptr<const ClusterNetworkPolicy>> policies, const Pod* srcPod,
      const Pod* dstPod, int port, std::string_view protocol) const;
  std::string_view evaluateClusterIngress(
      std::span<const std::shared_ptr<const ClusterNetworkPolicy>> policies, const Pod* srcPod,
      const Pod* dstPod, int port, std::string_view protocol, Decision& d) const;

  // True when `ip` is one of the IP addresses in status.addresses of a Node of the node cache
  // that `selector` selects. False without a node cache.
  bool nodeAddressSelector(const LabelSelector& selector, const IPAddr& ip) const;

 protected:
  ClusterNetworkPolicyTiers() = default;
  ~ClusterNetworkPolicyTiers() = default;
  ClusterNetworkPolicyTiers(const ClusterNetworkPolicyTiers&) = delete;
  ClusterNetworkPolicyTiers& operator=(const ClusterNetworkPolicyTiers&) = delete;

 private:
  const PolicyEngine& engine() const;
  template <class Rule, class Matches>
  std::string_view walk(std::span<const std::shared_ptr<const ClusterNetworkPolicy>> policies,
                        std::vector<Rule> ClusterNetworkPolicySpec::*rules, Matches&& matches,
                        Decision* d) const;
};

}  // namespace quellbar
