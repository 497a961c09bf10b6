#pragma once
// What decided a verdict: the tier and policy rule that settled it, or the default that applied.
// evaluatePacket fills a Decision next to its verdict; the packet callback logs it and counts
// verdicts by policy (quellbar_policy_verdicts_total).
#include <atomic>
#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <unordered_map>
#include <unordered_set>

#include "base/mutex.h"
#include "clusterobjects/objects.h"
#include "log/log.h"
#include "metrics/counter.h"

namespace quellbar {

enum class DecisionTier : uint8_t {
  kAdminNetworkPolicy,
  kNetworkPolicy,
  kBaselineAdminNetworkPolicy,
  kDefault,
  kClusterNetworkPolicyAdmin,     // ClusterNetworkPolicies of spec.tier "Admin"
  kClusterNetworkPolicyBaseline,  // ClusterNetworkPolicies of spec.tier "Baseline"
};

// How the decision came about.
enum class DecisionReason : uint8_t {
  kRule,          // a rule of `policy` matched (its action is `action`)
  kNotSelected,   // no policy isolates the pod in `direction`: the default accept
  kIsolated,      // NetworkPolicies isolate the pod in `direction` and none of their rules admits
  kParseFailure,  // the packet did not parse: the default verdict
};

// "AdminNetworkPolicy", "NetworkPolicy", "BaselineAdminNetworkPolicy", "default",
// "ClusterNetworkPolicy/Admin", "ClusterNetworkPolicy/Baseline".
std::string_view decisionTierName(DecisionTier tier);
// "rule", "not-selected", "isolated", "parse-failure".
std::string_view decisionReasonName(DecisionReason reason);

// Built on the packet path without allocating: the policy is shared with the cache (or the admin
// index) that held it when the packet was judged, the texts view that policy or static strings.
struct Decision {
  DecisionTier tier = DecisionTier::kDefault;
  DecisionReason reason = DecisionReason::kNotSelected;
  std::string_view direction;  // "Egress" or "Ingress"; empty for a parse failure
  std::string_view action;     // "Allow", "Deny", or the default's "Allow"/"Deny"
  // The deciding policy: the one whose rule matched, or for kIsolated the first NetworkPolicy
  // that isolates the pod. Null for the defaults of tier kDefault.
  ObjectPtr policy;
  int32_t rule = -1;  // index of the matching rule in its direction's list; -1 for none
  // The matching admin rule's name, viewing `policy` (which keeps it alive); empty for none, for
  // a rule without a name and for NetworkPolicy rules, which have no names.
  std::string_view ruleName;
  uint32_t isolating = 0;  // kIsolated: how many NetworkPolicies isolate the pod
};

// The verdict of a packet with every policy enforced, dry-run ones included, beside the enforced
// verdict (which comes as if no dry-run policy existed). evaluatePacket fills it only when a
// dry-run policy could change the verdict; the packet callback logs and counts it when it does.
struct DryRunVerdict {
  bool evaluated = false;  // false: no dry-run policy concerns the packet, the rest is unset
  bool accept = true;
  Decision decision;
};

// A log value: the policy as "namespace/name", or "name" for a cluster-wide one; "" for none.
struct DecisionPolicy {
  const Object* policy;
  std::string String() const;
};

// quellbar_policy_verdicts_total{tier, namespace, policy, verdict}: verdicts by the policy (or
// default) that decided them. Registered by registerMetrics.
extern CounterVec policyVerdictsVec;

// quellbar_dry_run_verdicts_total{tier, namespace, policy, verdict}: connections whose verdict
// dry-run policies would change, by the policy (or default) that decides them with every policy
// enforced, and that verdict. Registered by registerMetrics.
extern CounterVec dryRunVerdictsVec;

// The series of policyVerdictsVec that belong to live policies, resolved when a policy appears
// so that counting a verdict allocates nothing, and removed when it is deleted. Thread-safe:
// count() takes a shared lock for one lookup and increment; the writers hold that lock for one
// insertion or removal and touch the family (which a scrape may hold) outside it.
class DecisionCounters {
 public:
  explicit DecisionCounters(CounterVec& vec = policyVerdictsVec);
  DecisionCounters(const DecisionCounters&) = delete;
  DecisionCounters& operator=(const DecisionCounters&) = delete;

  // A policy of `tier` exists (added or updated): its two series are resolved.
  void policyAdded(DecisionTier tier, std::string_view ns, std::string_view name);
  // The policy is gone: its series disappear.
  void policyDeleted(DecisionTier tier, std::string_view ns, std::string_view name);
  // Counts one verdict. A policy that is not (or no longer) known is not counted, so a packet
  // judged just before a deletion cannot bring the series back.
  void count(const Decision& d, bool accept) const;

 private:
  struct Series {
    Counter* accept;
    Counter* drop;
  };
  struct Key {
    DecisionTier tier;
    std::string_view ns;
    std::string_view name;
  };
  struct KeyHash {
    using is_transparent = void;
    size_t operator()(const Key& k) const;
    size_t operator()(const std::string& k) const;
  };
  struct KeyEq {
    using is_transparent = void;
    bool operator()(const std::string& a, const std::string& b) const { return a == b; }
    bool operator()(const Key& a, const std::string& b) const;
    bool operator()(const std::string& a, const Key& b) const { return (*this)(b, a); }
  };
  static std::string keyText(const Key& k);

  CounterVec& vec_;
  Series defaults_;
  // Serialises policyAdded and policyDeleted, so that a deletion cannot free series that an
  // addition of the same policy has just put back. count() never takes it. Before mu_.
  Mutex changeMu_;
  mutable SharedMutex mu_;
  std::unordered_map<std::string, Series, KeyHash, KeyEq> series_ GUARDED_BY(mu_);
};

// Which policies are in dry-run, as the change handlers of the policy caches see them, so that the
// packet path can tell in one load whether any is. Thread-safe; any() takes no lock.
class DryRunPolicies {
 public:
  // The policy of `tier` exists (added or updated), in dry-run or not.
  void policyChanged(DecisionTier tier, std::string_view ns, std::string_view name, bool dryRun);
  // The policy is gone.
  void policyDeleted(DecisionTier tier, std::string_view ns, std::string_view name);
  // True while some policy is in dry-run. A change shows here once its handler has run.
  bool any() const { return count_.load(std::memory_order_relaxed) != 0; }

 private:
  Mutex mu_;
  std::unordered_set<std::string> keys_ GUARDED_BY(mu_);
  std::atomic<size_t> count_{0};
};

}  // namespace quellbar
