#include "networkpolicy/adminnetworkpolicy.h"

#include <algorithm>
#include <optional>
#include <vector>

#include "base/error.h"
#include "networkpolicy/controller.h"

namespace quellbar {
namespace {

// True when the subject selects `pod` in either of its forms.
bool subjectSelects(const AdminNetworkPolicyTiers& t, const AdminNetworkPolicySubject& subject,
                    const Pod& pod) {
  if (subject.namespaces && t.namespaceSelector(*subject.namespaces, pod)) return true;
  return subject.pods && t.namespaceSelector(subject.pods->namespaceSelector, pod) &&
         podSelector(subject.pods->podSelector, pod);
}

// The policies of `lister` whose subject selects `pod`, in cache order. A missing cache counts as
// a listing that failed: `failure` is logged with the error and the list is empty.
template <class P>
PooledList<P> policiesSelecting(const AdminNetworkPolicyTiers& t, const Context& ctx,
                                const Pod* pod, const Lister<P>& lister, std::string_view failure) {
  PooledList<P> policies;
  if (pod == nullptr) return policies;
  if (!lister) {
    ctx.log.info(failure, "error",
                 Error(Code::kFailedPrecondition, fmt::format("no {} cache", kindName(P::kKind))));
    return policies;
  }
  // Only references are taken under the cache's lock; the selectors, which read other caches,
  // are tested after it is released.
  lister.forEach([&](const std::shared_ptr<const P>& policy) { policies.push_back(policy); });
  std::erase_if(policies.items(), [&](const std::shared_ptr<const P>& policy) {
    return !subjectSelects(t, policy->spec.subject, *pod);
  });
  if (auto v = ctx.log.v(2)) {
    for (const auto& policy : policies) {
      v.info("Pod match AdminNetworkPolicy", "pod", pod->metadata.name, "namespace",
             pod->metadata.namespace_, "policy", policy->metadata.name);
    }
  }
  return policies;
}

bool egressPeerMatches(const AdminNetworkPolicyTiers& t, const AdminNetworkPolicyEgressPeer& peer,
                       const Pod* pod, const IPAddr& ip) {
  if (pod != nullptr) {
    if (peer.namespaces && t.namespaceSelector(*peer.namespaces, *pod)) return true;
    if (peer.pods && t.namespaceSelector(peer.pods->namespaceSelector, *pod) &&
        podSelector(peer.pods->podSelector, *pod)) {
      return true;
    }
    if (peer.nodes && t.nodeSelector(*peer.nodes, *pod)) return true;
  }
  for (const std::string& network : peer.networks) {
    // An entry that does not parse matches nothing; the next one is still tried.
    const std::optional<CIDR> range = parseCIDR(network);
    if (range && range->contains(ip)) return true;
  }
  return false;
}

bool ingressPeerMatches(const AdminNetworkPolicyTiers& t, const AdminNetworkPolicyIngressPeer& peer,
                        const Pod& pod) {
  if (peer.namespaces && t.namespaceSelector(*peer.namespaces, pod)) return true;
  return peer.pods && t.namespaceSelector(peer.pods->namespaceSelector, pod) &&
         podSelector(peer.pods->podSelector, pod);
}

// The action of the first egress rule, in policy order then rule order, whose ports and one of
// whose peers match; `noMatch` when none does.
template <class P>
std::string_view egressWalk(const AdminNetworkPolicyTiers& t,
                            std::span<const std::shared_ptr<const P>> policies, const Pod* pod,
                            const IPAddr& ip, int port, std::string_view protocol,
                            std::string_view noMatch) {
  for (const auto& policy : policies) {
    for (const AdminNetworkPolicyEgressRule& rule : policy->spec.egress) {
      if (!evaluateAdminNetworkPolicyPort(rule.ports, pod, port, protocol)) continue;
      for (const AdminNetworkPolicyEgressPeer& peer : rule.to) {
        if (egressPeerMatches(t, peer, pod, ip)) return rule.action;
      }
    }
  }
  return noMatch;
}

// As egressWalk for ingress: `pod` is the source, `dstPod` owns the destination port. Ingress
// peers select pods only, so a source that is no pod matches no rule.
template <class P>
std::string_view ingressWalk(const AdminNetworkPolicyTiers& t,
                             std::span<const std::shared_ptr<const P>> policies, const Pod* pod,
                             const Pod* dstPod, int port, std::string_view protocol,
                             std::string_view noMatch) {
  if (pod == nullptr) return noMatch;
  for (const auto& policy : policies) {
    for (const AdminNetworkPolicyIngressRule& rule : policy->spec.ingress) {
      if (!evaluateAdminNetworkPolicyPort(rule.ports, dstPod, port, protocol)) continue;
      for (const AdminNetworkPolicyIngressPeer& peer : rule.from) {
        if (ingressPeerMatches(t, peer, *pod)) return rule.action;
      }
    }
  }
  return noMatch;
}

}  // namespace

bool podSelector(const LabelSelector& selector, const Pod& pod) {
  return selector.matches(pod.metadata.labels);
}

bool evaluateAdminNetworkPolicyPort(std::span<const AdminNetworkPolicyPort> networkPolicyPorts,
                                    const Pod* pod, int port, std::string_view protocol) {
  if (networkPolicyPorts.empty()) return true;
  for (const AdminNetworkPolicyPort& entry : networkPolicyPorts) {
    if (entry.portNumber && entry.portNumber->port == port &&
        entry.portNumber->protocol == protocol) {
      return true;
    }
    if (entry.namedPort) {
      if (pod == nullptr) continue;
      for (const ContainerPort& cp : pod->spec.containers.ports()) {
        if (cp.name == *entry.namedPort && cp.containerPort == port && cp.protocol == protocol) {
          return true;
        }
      }
    }
    if (entry.portRange && entry.portRange->protocol == protocol &&
        entry.portRange->start <= port && port <= entry.portRange->end) {
      return true;
    }
  }
  return false;
}

const Controller& AdminNetworkPolicyTiers::controller() const {
  return static_cast<const Controller&>(*this);
}

bool AdminNetworkPolicyTiers::namespaceSelector(const LabelSelector& selector,
                                                const Pod& pod) const {
  // The namespaces the selector selects contain the pod exactly when its own Namespace object
  // is cached and matches: names are unique.
  const NamespaceLister& namespaces = controller().namespaceLister;
  if (!namespaces || !selector.selector()) return false;
  const std::shared_ptr<const Namespace> ns = namespaces.get(pod.metadata.namespace_);
  return ns != nullptr && selector.matches(ns->metadata.labels);
}

bool AdminNetworkPolicyTiers::nodeSelector(const LabelSelector& selector, const Pod& pod) const {
  const NodeLister& nodes = controller().nodeLister;
  if (!nodes || !selector.selector() || pod.spec.nodeName.empty()) return false;
  const std::shared_ptr<const Node> node = nodes.get(pod.spec.nodeName);
  return node != nullptr && selector.matches(node->metadata.labels);
}

AdminNetworkPolicyList AdminNetworkPolicyTiers::getAdminNetworkPoliciesForPod(
    const Context& ctx, const Pod* pod) const {
  AdminNetworkPolicyList policies = policiesSelecting(
      *this, ctx, pod, controller().adminNetworkPolicyLister, "getAdminNetworkPoliciesForPod");
  // Lower priority first; names are unique, so the order is total.
  std::sort(policies.items().begin(), policies.items().end(),
            [](const std::shared_ptr<const AdminNetworkPolicy>& a,
               const std::shared_ptr<const AdminNetworkPolicy>& b) {
              if (a->spec.priority != b->spec.priority) return a->spec.priority < b->spec.priority;
              return a->metadata.name < b->metadata.name;
            });
  return policies;
}

std::string_view AdminNetworkPolicyTiers::evaluateAdminEgress(
    std::span<const std::shared_ptr<const AdminNetworkPolicy>> adminNetworkPolices, const Pod* pod,
    const IPAddr& ip, int port, std::string_view protocol) const {
  return egressWalk(*this, adminNetworkPolices, pod, ip, port, protocol, kActionPass);
}

std::string_view AdminNetworkPolicyTiers::evaluateAdminIngress(
    std::span<const std::shared_ptr<const AdminNetworkPolicy>> adminNetworkPolices, const Pod* pod,
    const Pod* dstPod, int port, std::string_view protocol) const {
  return ingressWalk(*this, adminNetworkPolices, pod, dstPod, port, protocol, kActionPass);
}

BaselineAdminNetworkPolicyList AdminNetworkPolicyTiers::getBaselineAdminNetworkPoliciesForPod(
    const Context& ctx, const Pod* pod) const {
  return policiesSelecting(*this, ctx, pod, controller().baselineAdminNetworkPolicyLister,
                           "getBaselineAdminNetworkPoliciesForPod");
}

std::string_view AdminNetworkPolicyTiers::evaluateBaselineAdminEgress(
    std::span<const std::shared_ptr<const BaselineAdminNetworkPolicy>> adminNetworkPolices,
    const Pod* pod, const IPAddr& ip, int port, std::string_view protocol) const {
  return egressWalk(*this, adminNetworkPolices, pod, ip, port, protocol, kActionAllow);
}

std::string_view AdminNetworkPolicyTiers::evaluateBaselineAdminIngress(
    std::span<const std::shared_ptr<const BaselineAdminNetworkPolicy>> adminNetworkPolices,
    const Pod* pod, const Pod* dstPod, int port, std::string_view protocol) const {
  return ingressWalk(*this, adminNetworkPolices, pod, dstPod, port, protocol, kActionAllow);
}

}  // namespace quellbar
