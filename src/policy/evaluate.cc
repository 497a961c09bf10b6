#include "policy/evaluate.h"

#include <optional>

#include "policy/admin_index.h"
#include "policy/engine.h"

namespace quellbar {
namespace {

// The tiers of a PolicyEngine as the packet path runs them: the NetworkPolicies of a pod through
// the per-thread table of networkPoliciesForPacket, and, with an admin index, the admin,
// baseline and ClusterNetworkPolicy walks answered by one state of it. Lives for one packet, on the
// stack of the thread that evaluates it; allocates nothing.
class PacketTiers {
 public:
  // The policies of one tier that select one end's pod, as evaluatePacketWith passes them on.
  struct Selection {
    const AdminIndex* index;
    AdminIndex::Tier tier;
    AdminIndex::End* end;
    // Only read for the verbosity-2 lines.
    size_t size() const { return index->countPolicies(tier, *end, VerboseLogger()); }
  };

  PacketTiers(const PolicyEngine& c, const std::shared_ptr<const AdminIndex>* index)
      : config(c.config), c_(c), index_(index != nullptr ? index->get() : nullptr), held_(index) {}

  const PolicyConfig& config;

  // The pods are kept for networkPoliciesForPacket, which remembers them.
  const std::shared_ptr<const Pod>& getPodAssignedToIP(std::string_view ip) const {
    std::shared_ptr<const Pod>& slot = pods_[lookups_++ % 2];
    slot = c_.getPodAssignedToIP(ip);
    return slot;
  }
  NetworkPolicyList getNetworkPoliciesForPod(const Pod* pod) const {
    for (const std::shared_ptr<const Pod>& p : pods_) {
      if (p.get() == pod) return c_.networkPoliciesForPacket(p);
    }
    return c_.getNetworkPoliciesForPod(pod);
  }
  bool evaluator(const Context& ctx, std::span<const std::shared_ptr<const NetworkPolicy>> policies,
                 std::string_view policyType, const Pod* pod, int podPort, const Pod* peerPod,
                 const IPAddr& peerIP, int peerPort, std::string_view protocol) const {
    return c_.evaluator(ctx, policies, policyType, pod, podPort, peerPod, peerIP, peerPort,
                        protocol);
  }
  bool evaluator(const Context& ctx, std::span<const std::shared_ptr<const NetworkPolicy>> policies,
                 std::string_view policyType, const Pod* pod, int podPort, const Pod* peerPod,
                 const IPAddr& peerIP, int peerPort, std::string_view protocol, Decision& d) const {
    return c_.evaluator(ctx, policies, policyType, pod, podPort, peerPod, peerIP, peerPort,
                        protocol, &d);
  }

  Selection getAdminNetworkPoliciesForPod(const Context& ctx, const Pod* pod) const {
    return select(ctx, AdminIndex::Tier::kAdmin, pod);
  }
  Selection getBaselineAdminNetworkPoliciesForPod(const Context& ctx, const Pod* pod) const {
    return select(ctx, AdminIndex::Tier::kBaseline, pod);
  }
  std::string_view evaluateAdminEgress(const Selection& s, const Pod* pod, const IPAddr& ip,
                                       int port, std::string_view protocol, Decision& d) const {
    AdminIndex::Match m;
    return noted(d, m,
                 index_->egress(s.tier, *s.end, end(pod), ip, port, protocol, kActionPass, &m));
  }
  std::string_view evaluateAdminIngress(const Selection& s, const Pod* pod, const Pod*, int port,
                                        std::string_view protocol, Decision& d) const {
    AdminIndex::Match m;
    return noted(d, m, index_->ingress(s.tier, end(pod), *s.end, port, protocol, kActionPass, &m));
  }
  std::string_view evaluateBaselineAdminEgress(const Selection& s, const Pod* pod, const IPAddr& ip,
                                               int port, std::string_view protocol,
                                               Decision& d) const {
    AdminIndex::Match m;
    return noted(d, m,
                 index_->egress(s.tier, *s.end, end(pod), ip, port, protocol, kActionAllow, &m));
  }
  std::string_view evaluateBaselineAdminIngress(const Selection& s, const Pod* pod, const Pod*,
                                                int port, std::string_view protocol,
                                                Decision& d) const {
    AdminIndex::Match m;
    return noted(d, m, index_->ingress(s.tier, end(pod), *s.end, port, protocol, kActionAllow, &m));
  }

  Selection getClusterNetworkPoliciesForPod(const Context& ctx, const Pod* pod,
                                            std::string_view tier) const {
    return select(
        ctx,
        tier == kTierAdmin ? AdminIndex::Tier::kClusterAdmin : AdminIndex::Tier::kClusterBaseline,
        pod);
  }
  std::string_view evaluateClusterEgress(const Selection& s, const Pod* pod, const IPAddr& ip,
                                         int port, std::string_view protocol, Decision& d) const {
    AdminIndex::Match m;
    return noted(d, m, index_->clusterEgress(s.tier, *s.end, end(pod), ip, port, protocol, &m));
  }
  std::string_view evaluateClusterIngress(const Selection& s, const Pod* pod, const Pod*, int port,
                                          std::string_view protocol, Decision& d) const {
    AdminIndex::Match m;
    return noted(d, m, index_->clusterIngress(s.tier, end(pod), *s.end, port, protocol, &m));
  }

 private:
  // Makes the matched rule, if any, the decision; returns `action`. The policy is shared with
  // the index state, which holds it.
  std::string_view noted(Decision& d, const AdminIndex::Match& m, std::string_view action) const {
    if (m.object != nullptr) {
      d.policy = ObjectPtr(*held_, m.object);
      d.rule = m.rule;
      d.ruleName = m.ruleName;
    }
    return action;
  }

  Selection select(const Context& ctx, AdminIndex::Tier tier, const Pod* pod) const {
    AdminIndex::End& e = end(pod);
    if (pod != nullptr) {
      if (auto v = ctx.log.v(2)) (void)index_->countPolicies(tier, e, v);
    }
    return Selection{index_, tier, &e};
  }

  // The end of the packet that `pod` is; a packet has at most two. The admin walks are only
  // asked about the source and destination pods.
  AdminIndex::End& end(const Pod* pod) const {
    for (std::optional<AdminIndex::End>& e : ends_) {
      if (e && e->pod() == pod) return *e;
    }
    for (std::optional<AdminIndex::End>& e : ends_) {
      if (!e) return e.emplace(*index_, pod);
    }
    // Unreachable with the two pods of one packet; a fresh end is still a correct one.
    ends_[1].emplace(*index_, pod);
    return *ends_[1];
  }

  const PolicyEngine& c_;
  const AdminIndex* index_;                        // null when both admin switches are off
  const std::shared_ptr<const AdminIndex>* held_;  // owns *index_
  mutable std::shared_ptr<const Pod> pods_[2];     // the source and destination pods
  mutable unsigned lookups_ = 0;
  mutable std::optional<AdminIndex::End> ends_[2];
};

}  // namespace

bool PolicyEngine::evaluatePacket(const Context& ctx, const packet& p, Decision& d) const {
  if (adminIndex_ == nullptr) return evaluatePacketWith(PacketTiers(*this, nullptr), ctx, p, d);
  const std::shared_ptr<const AdminIndex> index = adminIndex_->current();
  return evaluatePacketWith(PacketTiers(*this, &index), ctx, p, d);
}

bool PolicyEngine::evaluatePacket(const Context& ctx, const packet& p) const {
  Decision d;
  return evaluatePacket(ctx, p, d);
}

}  // namespace quellbar
