#include "policy/evaluate.h"

#include <optional>

#include "policy/admin_index.h"
#include "policy/engine.h"

namespace quellbar {
namespace {

// The tiers of a PolicyEngine as the packet path runs them: the NetworkPolicies of a pod through
// the per-thread table of networkPoliciesForPacket, and, with an admin index, the admin,
// baseline and ClusterNetworkPolicy walks answered by one state of it. Lives for one packet, on
// the stack of the thread that evaluates it; allocates nothing.
//
// A packet is walked once, or twice when dry-run policies concern it: first without them
// (enforcedOnly), then with every policy (everyPolicy), which replays the pods of the first walk
// and keeps what the admin index worked out about each end.
class PacketTiers {
 public:
  // The policies of one tier that select one end's pod, as evaluatePacketWith passes them on.
  struct Selection {
    const AdminIndex* index;
    AdminIndex::Tier tier;
    AdminIndex::End* end;
    AdminIndex::Policies which;
    // Only read for the verbosity-2 lines.
    size_t size() const { return index->countPolicies(tier, *end, VerboseLogger(), which); }
  };

  PacketTiers(const PolicyEngine& c, const std::shared_ptr<const AdminIndex>* index)
      : config(c.config), c_(c), index_(index != nullptr ? index->get() : nullptr), held_(index) {}

  const PolicyConfig& config;

  // The walks from now on leave the policies in dry-run out.
  void enforcedOnly() { which_ = AdminIndex::Policies::kEnforced; }
  // The walks from now on see every policy; a walk after an earlier one finds the same pods.
  void everyPolicy() {
    which_ = AdminIndex::Policies::kAll;
    replay_ = lookups_ >= 2;
    lookups_ = 0;
  }
  bool withDryRun() const { return which_ == AdminIndex::Policies::kAll; }

  // True when a policy in dry-run selects the source or the destination pod in a tier that is
  // on: only then can the walk with every policy differ from the one without them.
  bool dryRunConcerns() const {
    for (size_t i = 0; i < 2; ++i) {
      const std::shared_ptr<const Pod>& pod = pods_[i];
      if (pod == nullptr) continue;
      if (npDryRun_[i] < 0) {
        bool selects = false;
        (void)c_.networkPoliciesForPacket(pod, false, &selects);
        npDryRun_[i] = selects ? 1 : 0;
      }
      if (npDryRun_[i] > 0) return true;
      if (index_ == nullptr) continue;
      AdminIndex::End& e = end(pod.get());
      if (config.AdminNetworkPolicy && index_->dryRunApplies(AdminIndex::Tier::kAdmin, e)) {
        return true;
      }
      if (config.BaselineAdminNetworkPolicy &&
          index_->dryRunApplies(AdminIndex::Tier::kBaseline, e)) {
        return true;
      }
      if (config.ClusterNetworkPolicy &&
          (index_->dryRunApplies(AdminIndex::Tier::kClusterAdmin, e) ||
           index_->dryRunApplies(AdminIndex::Tier::kClusterBaseline, e))) {
        return true;
      }
    }
    return false;
  }

  // The pods are kept for networkPoliciesForPacket, which remembers them. evaluatePacketWith
  // asks for the source, then the destination, once each per walk.
  const std::shared_ptr<const Pod>& getPodAssignedToIP(std::string_view ip) const {
    std::shared_ptr<const Pod>& slot = pods_[lookups_++ % 2];
    if (!replay_) slot = c_.getPodAssignedToIP(ip);
    return slot;
  }
  NetworkPolicyList getNetworkPoliciesForPod(const Pod* pod) const {
    for (size_t i = 0; i < 2; ++i) {
      if (pods_[i].get() != pod) continue;
      bool selects = false;
      NetworkPolicyList list = c_.networkPoliciesForPacket(pods_[i], withDryRun(), &selects);
      npDryRun_[i] = selects ? 1 : 0;
      return list;
    }
    NetworkPolicyList list = c_.getNetworkPoliciesForPod(pod);
    if (!withDryRun()) {
      std::erase_if(list.items(), [](const auto& policy) { return policy->metadata.dryRun; });
    }
    return list;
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
    return noted(
        d, m,
        index_->egress(s.tier, *s.end, end(pod), ip, port, protocol, kActionPass, &m, s.which));
  }
  std::string_view evaluateAdminIngress(const Selection& s, const Pod* pod, const Pod*, int port,
                                        std::string_view protocol, Decision& d) const {
    AdminIndex::Match m;
    return noted(
        d, m, index_->ingress(s.tier, end(pod), *s.end, port, protocol, kActionPass, &m, s.which));
  }
  std::string_view evaluateBaselineAdminEgress(const Selection& s, const Pod* pod, const IPAddr& ip,
                                               int port, std::string_view protocol,
                                               Decision& d) const {
    AdminIndex::Match m;
    return noted(
        d, m,
        index_->egress(s.tier, *s.end, end(pod), ip, port, protocol, kActionAllow, &m, s.which));
  }
  std::string_view evaluateBaselineAdminIngress(const Selection& s, const Pod* pod, const Pod*,
                                                int port, std::string_view protocol,
                                                Decision& d) const {
    AdminIndex::Match m;
    return noted(
        d, m, index_->ingress(s.tier, end(pod), *s.end, port, protocol, kActionAllow, &m, s.which));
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
    return noted(d, m,
                 index_->clusterEgress(s.tier, *s.end, end(pod), ip, port, protocol, &m, s.which));
  }
  std::string_view evaluateClusterIngress(const Selection& s, const Pod* pod, const Pod*, int port,
                                          std::string_view protocol, Decision& d) const {
    AdminIndex::Match m;
    return noted(d, m,
                 index_->clusterIngress(s.tier, end(pod), *s.end, port, protocol, &m, s.which));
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
      if (auto v = ctx.log.v(2)) (void)index_->countPolicies(tier, e, v, which_);
    }
    return Selection{index_, tier, &e, which_};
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
  AdminIndex::Policies which_ = AdminIndex::Policies::kAll;
  bool replay_ = false;  // the pods are those of the walk before
  // Per pod of pods_: whether a NetworkPolicy in dry-run selects it; -1 not known yet.
  mutable int8_t npDryRun_[2] = {-1, -1};
};

}  // namespace

bool PolicyEngine::evaluatePacket(const Context& ctx, const packet& p, Decision& d) const {
  return evaluatePacket(ctx, p, d, nullptr);
}

bool PolicyEngine::evaluatePacket(const Context& ctx, const packet& p, Decision& d,
                                  DryRunVerdict* dryRun) const {
  std::shared_ptr<const AdminIndex> index;
  if (adminIndex_ != nullptr) index = adminIndex_->current();
  PacketTiers tiers(*this, adminIndex_ != nullptr ? &index : nullptr);
  // The walk with every policy, when it follows the enforced one (or stands for it), logs its
  // verbosity-2 lines through a logger of its own.
  const auto withEveryPolicy = [&] {
    tiers.everyPolicy();
    if (!ctx.log.enabled(2)) return evaluatePacketWith(tiers, ctx, p, dryRun->decision);
    const Context named{ctx.stop, ctx.log.withName("dry-run")};
    return evaluatePacketWith(tiers, named, p, dryRun->decision);
  };
  if (config.DryRun) {
    // Every policy in dry-run: none is enforced, so the verdict is the default's.
    if (dryRun != nullptr) {
      dryRun->accept = withEveryPolicy();
      dryRun->evaluated = true;
    }
    evaluate_internal::begin(d, DecisionTier::kDefault, kPolicyTypeIngress);
    d.reason = DecisionReason::kNotSelected;
    d.action = kActionAllow;
    return true;
  }
  tiers.enforcedOnly();
  const bool accept = evaluatePacketWith(tiers, ctx, p, d);
  if (dryRun == nullptr || !dryRunPolicies_->any() || !tiers.dryRunConcerns()) return accept;
  dryRun->accept = withEveryPolicy();
  dryRun->evaluated = true;
  return accept;
}

bool PolicyEngine::evaluatePacket(const Context& ctx, const packet& p) const {
  Decision d;
  return evaluatePacket(ctx, p, d);
}

}  // namespace quellbar
