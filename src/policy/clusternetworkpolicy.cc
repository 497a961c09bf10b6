/*
 * Decides the ClusterNetworkPolicy verdict for a packet by walking the cached policies directly.
 * getClusterNetworkPoliciesForPod collects the policies of one tier whose subject selects a pod
 * and orders them by priority, then name. evaluateClusterEgress and evaluateClusterIngress hand
 * that list to the shared walk, which returns the effective action of the first rule that matches
 * or fails closed. clusterRuleProblem decides whether a rule can be evaluated at all, and the same
 * check drives both the walk and the logging done as a policy arrives. Every member reaches the
 * caches through engine(), so the class relies on being a base of PolicyEngine.
 */
#include "policy/clusternetworkpolicy.h"

#include <algorithm>
#include <optional>

#include "base/error.h"
#include "policy/adminnetworkpolicy.h"
#include "policy/engine.h"

namespace quellbar {

// Compares exactly, so "accept", "Allow" or an empty action all fall through to Deny. The returned
// view always refers to one of the three constants, never to `action` itself.
std::string_view effectiveClusterAction(std::string_view action) {
  if (action == kActionAccept) return kActionAccept;
  if (action == kActionPass) return kActionPass;
  return kActionDeny;
}

// kNone breaks out to the final return, and so does a value outside the enumerators.
std::string_view clusterRuleProblemText(ClusterRuleProblem p) {
  switch (p) {
    case ClusterRuleProblem::kNone:
      break;
    case ClusterRuleProblem::kPeer:
      return "a peer has no known member or an unknown one";
    case ClusterRuleProblem::kProtocol:
      return "a protocols entry has no known member or an unknown one";
    case ClusterRuleProblem::kDomainNames:
      return "domainNames cannot be enforced in a rule that does not accept";
  }
  return "";
}

namespace {

// True for an empty span, so a rule without protocols is evaluable on that count.
bool protocolsEvaluable(std::span<const ClusterNetworkPolicyProtocol> protocols) {
  return std::all_of(protocols.begin(), protocols.end(),
                     [](const ClusterNetworkPolicyProtocol& p) { return p.evaluable(); });
}

// A number and a range are tried in turn. A range counts only when both ends are present, and it
// includes both ends: start 80, end 80 matches just port 80, while start 81, end 79 matches
// nothing because 81 <= 80 fails.
bool portMatches(const ClusterNetworkPolicyPort& p, int port) {
  if (p.number && *p.number == port) return true;
  return p.range && p.range->start && p.range->end && *p.range->start <= port &&
         port <= *p.range->end;
}

}  // namespace

// Stops at the first problem. Peers are checked before protocols, so a rule with both a bad peer
// and a bad protocol reports kPeer.
ClusterRuleProblem clusterRuleProblem(const ClusterNetworkPolicyIngressRule& rule) {
  for (const ClusterNetworkPolicyIngressPeer& p : rule.from) {
    if (!p.evaluable()) return ClusterRuleProblem::kPeer;
  }
  if (!protocolsEvaluable(rule.protocols)) return ClusterRuleProblem::kProtocol;
  return ClusterRuleProblem::kNone;
}

ClusterRuleProblem clusterRuleProblem(const ClusterNetworkPolicyEgressRule& rule) {
  // Notes whether any peer carries domainNames while the peers are checked. The domainNames check
  // runs last, only after every peer and protocol has proved evaluable.
  bool domainNames = false;
  for (const ClusterNetworkPolicyEgressPeer& p : rule.to) {
    if (!p.evaluable()) return ClusterRuleProblem::kPeer;
    domainNames = domainNames || p.domainNames.has_value();
  }
  if (!protocolsEvaluable(rule.protocols)) return ClusterRuleProblem::kProtocol;
  // Uses the effective action, so a domainNames peer is a problem in a Pass rule and in one with
  // an absent or unknown action; only Accept rules may use it.
  if (domainNames && effectiveClusterAction(rule.action) != kActionAccept) {
    return ClusterRuleProblem::kDomainNames;
  }
  return ClusterRuleProblem::kNone;
}

// Byte-for-byte comparison: "admin" or "Platform" leaves the policy out of evaluation.
bool clusterTierKnown(const ClusterNetworkPolicy& policy) {
  return policy.spec.tier == kTierAdmin || policy.spec.tier == kTierBaseline;
}

// An unknown tier or an unevaluable subject logs one line and returns, since no rule of such a
// policy is ever reached. Otherwise each unevaluable rule gets its own line, and sound rules get
// none.
void logClusterNetworkPolicyProblems(const Logger& log, const ClusterNetworkPolicy& policy) {
  const std::string& name = policy.metadata.name;
  if (!clusterTierKnown(policy)) {
    log.info("Ignoring ClusterNetworkPolicy", "policy", name, "tier", policy.spec.tier, "reason",
             "spec.tier is neither \"Admin\" nor \"Baseline\"");
    return;
  }
  if (!policy.spec.subject.evaluable()) {
    log.info("Ignoring ClusterNetworkPolicy", "policy", name, "tier", policy.spec.tier, "reason",
             "spec.subject has no known member or an unknown one: it selects no pod");
    return;
  }
  // A generic lambda, so one body serves both the ingress and the egress rule vectors. `i` is the
  // rule's index within its direction, the same index the walk stores in Decision::rule.
  auto rules = [&](const auto& list, std::string_view direction) {
    for (size_t i = 0; i < list.size(); ++i) {
      const ClusterRuleProblem p = clusterRuleProblem(list[i]);
      if (p == ClusterRuleProblem::kNone) continue;
      // The effect text follows the walk: an unevaluable Accept rule is skipped, and any other
      // unevaluable rule answers Deny.
      const std::string_view action = effectiveClusterAction(list[i].action);
      log.info("ClusterNetworkPolicy rule fails closed", "policy", name, "tier", policy.spec.tier,
               "direction", direction, "rule", i, "ruleName", list[i].name, "action", action,
               "reason", clusterRuleProblemText(p), "effect",
               action == kActionAccept ? "the rule matches nothing"
                                       : "the rule denies every packet that reaches it");
    }
  };
  rules(policy.spec.ingress, "Ingress");
  rules(policy.spec.egress, "Egress");
}

// An empty list is answered before the evaluability check. clusterProtocolsMatch runs only once
// every entry is known to be evaluable, because it dereferences destinationPort without checking
// it.
ProtocolsMatch evaluateClusterProtocols(std::span<const ClusterNetworkPolicyProtocol> protocols,
                                        const Pod* dstPod, int port, std::string_view protocol) {
  if (protocols.empty()) return ProtocolsMatch::kMatch;
  if (!protocolsEvaluable(protocols)) return ProtocolsMatch::kUnevaluable;
  return clusterProtocolsMatch(protocols, dstPod, port, protocol) ? ProtocolsMatch::kMatch
                                                                  : ProtocolsMatch::kNoMatch;
}

// Returns on the first matching entry. The tcp, udp and sctp members compare the protocol as an
// exact string, so protocol "" matches none of them. A named port needs dstPod and a container
// port that agrees on name, number and protocol: web's http 80/TCP matches TCP 80 but not UDP 80.
bool clusterProtocolsMatch(std::span<const ClusterNetworkPolicyProtocol> protocols,
                           const Pod* dstPod, int port, std::string_view protocol) {
  if (protocols.empty()) return true;
  for (const ClusterNetworkPolicyProtocol& entry : protocols) {
    if (entry.tcp && protocol == "TCP" && portMatches(*entry.tcp->destinationPort, port)) {
      return true;
    }
    if (entry.udp && protocol == "UDP" && portMatches(*entry.udp->destinationPort, port)) {
      return true;
    }
    if (entry.sctp && protocol == "SCTP" && portMatches(*entry.sctp->destinationPort, port)) {
      return true;
    }
    if (entry.destinationNamedPort && dstPod != nullptr) {
      for (const ContainerPort& cp : dstPod->spec.containers.ports()) {
        if (cp.name == *entry.destinationNamedPort && cp.containerPort == port &&
            cp.protocol == protocol) {
          return true;
        }
      }
    }
  }
  return false;
}

// Valid because PolicyEngine derives from this class. The protected constructor keeps the class
// from being built on its own.
const PolicyEngine& ClusterNetworkPolicyTiers::engine() const {
  return static_cast<const PolicyEngine&>(*this);
}

// False without a node cache or when the selector has no converted form, so a selector that does
// not convert matches no node. forEach still visits every node after a match; `found` makes the
// remaining visits return at once.
bool ClusterNetworkPolicyTiers::nodeAddressSelector(const LabelSelector& selector,
                                                    const IPAddr& ip) const {
  const NodeLister& nodes = engine().nodeLister;
  if (!nodes || !selector.selector()) return false;
  bool found = false;
  nodes.forEach([&](const std::shared_ptr<const Node>& node) {
    if (found || !selector.matches(node->metadata.labels)) return;
    const std::vector<IPAddr>& ips = node->status.ips;
    found = std::find(ips.begin(), ips.end(), ip) != ips.end();
  });
  return found;
}

ClusterNetworkPolicyList ClusterNetworkPolicyTiers::getClusterNetworkPoliciesForPod(
    const Context& ctx, const Pod* pod, std::string_view tier) const {
  ClusterNetworkPolicyList policies;
  // A null pod selects no policy.
  if (pod == nullptr) return policies;
  const PolicyEngine& e = engine();
  if (!e.clusterNetworkPolicyLister) {
    ctx.log.info("getClusterNetworkPoliciesForPod", "error",
                 Error(Code::kFailedPrecondition, "no ClusterNetworkPolicy cache"));
    return policies;
  }
  // The pod's Namespace is looked up before the policy cache's lock is taken.
  const std::shared_ptr<const Namespace> ns =
      e.namespaceLister ? e.namespaceLister.get(pod->metadata.namespace_) : nullptr;
  // Without a namespace cache, or when the pod's Namespace is not in it, no namespace selector
  // matches. This holds in the pods form too.
  auto nsMatches = [&](const LabelSelector& s) {
    return ns != nullptr && s.matches(ns->metadata.labels);
  };
  e.clusterNetworkPolicyLister.forEach([&](const std::shared_ptr<const ClusterNetworkPolicy>& p) {
    const ClusterNetworkPolicySubject& subject = p->spec.subject;
    // Policies of another tier, including unknown tiers, and policies whose subject cannot be
    // evaluated never select a pod.
    if (p->spec.tier != tier || !subject.evaluable()) return;
    // The namespaces form selects every pod of a matching Namespace. The pods form needs both its
    // namespace selector and its pod selector to match.
    if ((subject.namespaces && nsMatches(*subject.namespaces)) ||
        (subject.pods && nsMatches(subject.pods->namespaceSelector) &&
         podSelector(subject.pods->podSelector, *pod))) {
      policies.push_back(p);
    }
  });
  // Priority ascending, ties broken by name: priorities -5 and 0 put -5 first, and two policies at
  // 1 named b and a come out as a, b. The walk depends on this order because it stops at the first
  // deciding rule.
  std::sort(policies.items().begin(), policies.items().end(),
            [](const std::shared_ptr<const ClusterNetworkPolicy>& a,
               const std::shared_ptr<const ClusterNetworkPolicy>& b) {
              if (a->spec.priority != b->spec.priority) return a->spec.priority < b->spec.priority;
              return a->metadata.name < b->metadata.name;
            });
  // The per-match lines are built only at verbosity 2 or above.
  if (auto v = ctx.log.v(2)) {
    for (const auto& policy : policies) {
      v.info("Pod match ClusterNetworkPolicy", "pod", pod->metadata.name, "namespace",
             pod->metadata.namespace_, "policy", policy->metadata.name, "tier", tier);
    }
  }
  return policies;
}

// Shared by both directions: `rules` picks the ingress or egress vector of each spec. Policies are
// visited in the given order and rules in list order, and the first deciding rule ends the walk.
template <class Rule, class Matches>
std::string_view ClusterNetworkPolicyTiers::walk(
    std::span<const std::shared_ptr<const ClusterNetworkPolicy>> policies,
    std::vector<Rule> ClusterNetworkPolicySpec::*rules, Matches&& matches, Decision* d) const {
  for (const auto& policy : policies) {
    const std::vector<Rule>& list = policy->spec.*rules;
    for (size_t i = 0; i < list.size(); ++i) {
      const Rule& rule = list[i];
      const std::string_view action = effectiveClusterAction(rule.action);
      const bool unevaluable = clusterRuleProblem(rule) != ClusterRuleProblem::kNone;
      // A rule that cannot be evaluated matches nothing when it accepts, and denies everything
      // that reaches it otherwise.
      if (unevaluable ? action == kActionAccept : !matches(rule)) continue;
      // An unevaluable non-Accept rule answers Deny whatever its action, so an unevaluable Pass
      // does not hand the packet to the next tier.
      const std::string_view result = unevaluable ? kActionDeny : action;
      // The Decision is written only for the deciding rule; on NoMatch it is left as it was.
      if (d != nullptr) {
        d->policy = policy;
        d->rule = static_cast<int32_t>(i);
        d->ruleName = rule.name;
      }
      return result;
    }
  }
  return kActionNoMatch;
}

std::string_view ClusterNetworkPolicyTiers::evaluateClusterEgress(
    std::span<const std::shared_ptr<const ClusterNetworkPolicy>> policies, const Pod* dstPod,
    const IPAddr& dstIP, int port, std::string_view protocol) const {
  // The overloads without a Decision fill a local one and discard it.
  Decision d;
  return evaluateClusterEgress(policies, dstPod, dstIP, port, protocol, d);
}

std::string_view ClusterNetworkPolicyTiers::evaluateClusterEgress(
    std::span<const std::shared_ptr<const ClusterNetworkPolicy>> policies, const Pod* dstPod,
    const IPAddr& dstIP, int port, std::string_view protocol, Decision& d) const {
  const PolicyEngine& e = engine();
  // Without a destination pod, only the nodes and networks peers can match.
  auto peerMatches = [&](const ClusterNetworkPolicyEgressPeer& peer) {
    if (dstPod != nullptr) {
      if (peer.namespaces && e.namespaceSelector(*peer.namespaces, *dstPod)) return true;
      if (peer.pods && e.namespaceSelector(peer.pods->namespaceSelector, *dstPod) &&
          podSelector(peer.pods->podSelector, *dstPod)) {
        return true;
      }
    }
    if (peer.nodes && nodeAddressSelector(*peer.nodes, dstIP)) return true;
    if (peer.networks) {
      // The pre-parsed ranges are used only when they are marked parsed and line up one-to-one
      // with networks. Otherwise each entry is parsed here, and an entry that does not parse
      // matches nothing. An empty networks list never matches.
      const bool parsed =
          peer.networkRangesParsed && peer.networkRanges.size() == peer.networks->size();
      for (size_t i = 0; i < peer.networks->size(); ++i) {
        const std::optional<CIDR> range =
            parsed ? peer.networkRanges[i] : parseCIDR((*peer.networks)[i]);
        if (range && range->contains(dstIP)) return true;
      }
    }
    return false;  // domainNames never match an address
  };
  return walk(
      policies, &ClusterNetworkPolicySpec::egress,
      [&](const ClusterNetworkPolicyEgressRule& rule) {
        // The walk calls this only for evaluable rules, so a protocols mismatch is the only way
        // this check skips a rule.
        if (evaluateClusterProtocols(rule.protocols, dstPod, port, protocol) !=
            ProtocolsMatch::kMatch) {
          return false;
        }
        // any_of over an empty `to` is false, so a rule without peers matches no packet.
        return std::any_of(rule.to.begin(), rule.to.end(), peerMatches);
      },
      &d);
}

std::string_view ClusterNetworkPolicyTiers::evaluateClusterIngress(
    std::span<const std::shared_ptr<const ClusterNetworkPolicy>> policies, const Pod* srcPod,
    const Pod* dstPod, int port, std::string_view protocol) const {
  Decision d;
  return evaluateClusterIngress(policies, srcPod, dstPod, port, protocol, d);
}

std::string_view ClusterNetworkPolicyTiers::evaluateClusterIngress(
    std::span<const std::shared_ptr<const ClusterNetworkPolicy>> policies, const Pod* srcPod,
    const Pod* dstPod, int port, std::string_view protocol, Decision& d) const {
  const PolicyEngine& e = engine();
  auto peerMatches = [&](const ClusterNetworkPolicyIngressPeer& peer) {
    // Without a source pod no ingress peer matches, so only an unevaluable non-Accept rule can
    // decide the walk.
    if (srcPod == nullptr) return false;
    if (peer.namespaces && e.namespaceSelector(*peer.namespaces, *srcPod)) return true;
    return peer.pods && e.namespaceSelector(peer.pods->namespaceSelector, *srcPod) &&
           podSelector(peer.pods->podSelector, *srcPod);
  };
  return walk(
      policies, &ClusterNetworkPolicySpec::ingress,
      [&](const ClusterNetworkPolicyIngressRule& rule) {
        if (evaluateClusterProtocols(rule.protocols, dstPod, port, protocol) !=
            ProtocolsMatch::kMatch) {
          return false;
        }
        return std::any_of(rule.from.begin(), rule.from.end(), peerMatches);
      },
      &d);
}

}  // namespace quellbar
