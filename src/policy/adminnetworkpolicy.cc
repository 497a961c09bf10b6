#include "policy/adminnetworkpolicy.h"

#include <algorithm>
#include <optional>
#include <vector>

#include "base/error.h"
#include "policy/engine.h"

namespace quellbar {
namespace {

// Makes the matched rule the decision; returns its action.
template <class P, class Rule>
std::string_view noteRule(Decision* d, const std::shared_ptr<const P>& policy, size_t i,
                          const Rule& rule) {
  if (d != nullptr) {
    d->policy = policy;
    d->rule = static_cast<int32_t>(i);
    d->ruleName = rule.name;
  }
  return rule.action;
}

// One pod as the admin selectors see it: its labels, and those of its Namespace and Node,
// each of the two looked up in its cache at most once, when first needed. A walk over many
// rules then costs one look-up per cache, not one per selector.
class PodScope {
 public:
  PodScope(const PolicyEngine& c, const Pod& pod) : c_(c), pod_(pod) {}

  const Pod& pod() const { return pod_; }

  // The pod's Namespace object, or nullptr when it is not cached.
  const Namespace* ns() {
    if (!nsLooked_) {
      nsLooked_ = true;
      if (c_.namespaceLister) ns_ = c_.namespaceLister.get(pod_.metadata.namespace_);
    }
    return ns_.get();
  }
  // The Node object named by the pod's spec.nodeName, or nullptr.
  const Node* node() {
    if (!nodeLooked_) {
      nodeLooked_ = true;
      if (c_.nodeLister && !pod_.spec.nodeName.empty())
        node_ = c_.nodeLister.get(pod_.spec.nodeName);
    }
    return node_.get();
  }

  // As AdminNetworkPolicyTiers::namespaceSelector and nodeSelector.
  bool namespaceMatches(const LabelSelector& selector) {
    if (!selector.selector()) return false;
    const Namespace* n = ns();
    return n != nullptr && selector.matches(n->metadata.labels);
  }
  bool nodeMatches(const LabelSelector& selector) {
    if (!selector.selector()) return false;
    const Node* n = node();
    return n != nullptr && selector.matches(n->metadata.labels);
  }
  bool podMatches(const LabelSelector& selector) const { return podSelector(selector, pod_); }

 private:
  const PolicyEngine& c_;
  const Pod& pod_;
  bool nsLooked_ = false;
  bool nodeLooked_ = false;
  std::shared_ptr<const Namespace> ns_;
  std::shared_ptr<const Node> node_;
};

// True when the subject selects the scope's pod in either of its forms.
bool subjectSelects(const AdminNetworkPolicySubject& subject, PodScope& pod) {
  if (subject.namespaces && pod.namespaceMatches(*subject.namespaces)) return true;
  return subject.pods && pod.namespaceMatches(subject.pods->namespaceSelector) &&
         pod.podMatches(subject.pods->podSelector);
}

// The policies of `lister` whose subject selects `pod`, in cache order. A missing cache counts as
// a listing that failed: `failure` is logged with the error and the list is empty.
template <class P>
PooledList<P> policiesSelecting(const PolicyEngine& c, const Context& ctx, const Pod* pod,
                                const Lister<P>& lister, std::string_view failure) {
  PooledList<P> policies;
  if (pod == nullptr) return policies;
  if (!lister) {
    ctx.log.info(failure, "error",
                 Error(Code::kFailedPrecondition, fmt::format("no {} cache", kindName(P::kKind))));
    return policies;
  }
  // The pod's Namespace is looked up before the policy cache's lock is taken, so that the
  // subjects are matched under it without reading another cache; only the policies that
  // select the pod are referenced.
  PodScope scope(c, *pod);
  (void)scope.ns();
  lister.forEach([&](const std::shared_ptr<const P>& policy) {
    if (subjectSelects(policy->spec.subject, scope)) policies.push_back(policy);
  });
  if (auto v = ctx.log.v(2)) {
    for (const auto& policy : policies) {
      v.info("Pod match AdminNetworkPolicy", "pod", pod->metadata.name, "namespace",
             pod->metadata.namespace_, "policy", policy->metadata.name);
    }
  }
  return policies;
}

bool egressPeerMatches(const AdminNetworkPolicyEgressPeer& peer, PodScope* pod, const IPAddr& ip) {
  if (pod != nullptr) {
    if (peer.namespaces && pod->namespaceMatches(*peer.namespaces)) return true;
    if (peer.pods && pod->namespaceMatches(peer.pods->namespaceSelector) &&
        pod->podMatches(peer.pods->podSelector)) {
      return true;
    }
    if (peer.nodes && pod->nodeMatches(*peer.nodes)) return true;
  }
  // An entry that does not parse matches nothing; the next one is still tried. A peer built
  // by hand rather than decoded has its texts only.
  const bool parsed = peer.networkRangesParsed && peer.networkRanges.size() == peer.networks.size();
  for (size_t i = 0; i < peer.networks.size(); ++i) {
    const std::optional<CIDR> range = parsed ? peer.networkRanges[i] : parseCIDR(peer.networks[i]);
    if (range && range->contains(ip)) return true;
  }
  return false;
}

bool ingressPeerMatches(const AdminNetworkPolicyIngressPeer& peer, PodScope& pod) {
  if (peer.namespaces && pod.namespaceMatches(*peer.namespaces)) return true;
  return peer.pods && pod.namespaceMatches(peer.pods->namespaceSelector) &&
         pod.podMatches(peer.pods->podSelector);
}

// The action of the first egress rule, in policy order then rule order, whose ports and one of
// whose peers match; `noMatch` when none does.
template <class P>
std::string_view egressWalk(const PolicyEngine& c,
                            std::span<const std::shared_ptr<const P>> policies, const Pod* pod,
                            const IPAddr& ip, int port, std::string_view protocol,
                            std::string_view noMatch, Decision* d = nullptr) {
  std::optional<PodScope> scope;
  if (pod != nullptr) scope.emplace(c, *pod);
  PodScope* dst = scope ? &*scope : nullptr;
  for (const auto& policy : policies) {
    const std::vector<AdminNetworkPolicyEgressRule>& rules = policy->spec.egress;
    for (size_t i = 0; i < rules.size(); ++i) {
      const AdminNetworkPolicyEgressRule& rule = rules[i];
      if (!evaluateAdminNetworkPolicyPort(rule.ports, pod, port, protocol)) continue;
      for (const AdminNetworkPolicyEgressPeer& peer : rule.to) {
        if (egressPeerMatches(peer, dst, ip)) return noteRule(d, policy, i, rule);
      }
    }
  }
  return noMatch;
}

// As egressWalk for ingress: `pod` is the source, `dstPod` owns the destination port. Ingress
// peers select pods only, so a source that is no pod matches no rule.
template <class P>
std::string_view ingressWalk(const PolicyEngine& c,
                             std::span<const std::shared_ptr<const P>> policies, const Pod* pod,
                             const Pod* dstPod, int port, std::string_view protocol,
                             std::string_view noMatch, Decision* d = nullptr) {
  if (pod == nullptr) return noMatch;
  PodScope src(c, *pod);
  for (const auto& policy : policies) {
    const std::vector<AdminNetworkPolicyIngressRule>& rules = policy->spec.ingress;
    for (size_t i = 0; i < rules.size(); ++i) {
      const AdminNetworkPolicyIngressRule& rule = rules[i];
      if (!evaluateAdminNetworkPolicyPort(rule.ports, dstPod, port, protocol)) continue;
      for (const AdminNetworkPolicyIngressPeer& peer : rule.from) {
        if (ingressPeerMatches(peer, src)) return noteRule(d, policy, i, rule);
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

const PolicyEngine& AdminNetworkPolicyTiers::engine() const {
  return static_cast<const PolicyEngine&>(*this);
}

bool AdminNetworkPolicyTiers::namespaceSelector(const LabelSelector& selector,
                                                const Pod& pod) const {
  // The namespaces the selector selects contain the pod exactly when its own Namespace object
  // is cached and matches: names are unique.
  return PodScope(engine(), pod).namespaceMatches(selector);
}

bool AdminNetworkPolicyTiers::nodeSelector(const LabelSelector& selector, const Pod& pod) const {
  return PodScope(engine(), pod).nodeMatches(selector);
}

AdminNetworkPolicyList AdminNetworkPolicyTiers::getAdminNetworkPoliciesForPod(
    const Context& ctx, const Pod* pod) const {
  AdminNetworkPolicyList policies = policiesSelecting(
      engine(), ctx, pod, engine().adminNetworkPolicyLister, "getAdminNetworkPoliciesForPod");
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
  return egressWalk(engine(), adminNetworkPolices, pod, ip, port, protocol, kActionPass);
}

std::string_view AdminNetworkPolicyTiers::evaluateAdminIngress(
    std::span<const std::shared_ptr<const AdminNetworkPolicy>> adminNetworkPolices, const Pod* pod,
    const Pod* dstPod, int port, std::string_view protocol) const {
  return ingressWalk(engine(), adminNetworkPolices, pod, dstPod, port, protocol, kActionPass);
}

std::string_view AdminNetworkPolicyTiers::evaluateAdminEgress(
    std::span<const std::shared_ptr<const AdminNetworkPolicy>> adminNetworkPolices, const Pod* pod,
    const IPAddr& ip, int port, std::string_view protocol, Decision& d) const {
  return egressWalk(engine(), adminNetworkPolices, pod, ip, port, protocol, kActionPass, &d);
}

std::string_view AdminNetworkPolicyTiers::evaluateAdminIngress(
    std::span<const std::shared_ptr<const AdminNetworkPolicy>> adminNetworkPolices, const Pod* pod,
    const Pod* dstPod, int port, std::string_view protocol, Decision& d) const {
  return ingressWalk(engine(), adminNetworkPolices, pod, dstPod, port, protocol, kActionPass, &d);
}

BaselineAdminNetworkPolicyList AdminNetworkPolicyTiers::getBaselineAdminNetworkPoliciesForPod(
    const Context& ctx, const Pod* pod) const {
  BaselineAdminNetworkPolicyList policies =
      policiesSelecting(engine(), ctx, pod, engine().baselineAdminNetworkPolicyLister,
                        "getBaselineAdminNetworkPoliciesForPod");
  // By name, so that two policies whose rules disagree decide the same way after a restart;
  // the cache's own order depends on how its objects arrived.
  std::sort(policies.items().begin(), policies.items().end(),
            [](const std::shared_ptr<const BaselineAdminNetworkPolicy>& a,
               const std::shared_ptr<const BaselineAdminNetworkPolicy>& b) {
              return a->metadata.name < b->metadata.name;
            });
  return policies;
}

std::string_view AdminNetworkPolicyTiers::evaluateBaselineAdminEgress(
    std::span<const std::shared_ptr<const BaselineAdminNetworkPolicy>> adminNetworkPolices,
    const Pod* pod, const IPAddr& ip, int port, std::string_view protocol) const {
  return egressWalk(engine(), adminNetworkPolices, pod, ip, port, protocol, kActionAllow);
}

std::string_view AdminNetworkPolicyTiers::evaluateBaselineAdminIngress(
    std::span<const std::shared_ptr<const BaselineAdminNetworkPolicy>> adminNetworkPolices,
    const Pod* pod, const Pod* dstPod, int port, std::string_view protocol) const {
  return ingressWalk(engine(), adminNetworkPolices, pod, dstPod, port, protocol, kActionAllow);
}

}  // namespace quellbar
