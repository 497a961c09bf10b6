/*
 * Names decision tiers and reasons for logs, and counts verdicts per deciding policy.
 * DecisionCounters resolves a policy's accept and drop series when the policy is added, keyed by
 * the tier digit, namespace, a NUL and the name, so count() only looks them up under a shared
 * lock. DryRunPolicies keeps keys of the same layout for the policies in dry-run and mirrors the
 * set's size into an atomic that any() reads.
 */
#include "policy/decision.h"

#include <array>

namespace quellbar {

// Series are labelled by tier name, namespace, policy name and "accept" or "drop"; a default
// verdict uses tier "default" with an empty namespace and policy.
CounterVec policyVerdictsVec({.namespace_ = "quellbar",
                              .name = "policy_verdicts_total",
                              .help = "Number of verdicts by the policy tier and policy that "
                                      "decided them"},
                             {"tier", "namespace", "policy", "verdict"});

CounterVec dryRunVerdictsVec({.namespace_ = "quellbar",
                              .name = "dry_run_verdicts_total",
                              .help = "Number of connections whose verdict dry-run policies would "
                                      "change, by the policy tier and policy that decide them with "
                                      "every policy enforced"},
                             {"tier", "namespace", "policy", "verdict"});

// kDefault breaks out to the shared return below, so a value that matches no case also yields
// "default".
std::string_view decisionTierName(DecisionTier tier) {
  switch (tier) {
    case DecisionTier::kAdminNetworkPolicy:
      return "AdminNetworkPolicy";
    case DecisionTier::kNetworkPolicy:
      return "NetworkPolicy";
    case DecisionTier::kBaselineAdminNetworkPolicy:
      return "BaselineAdminNetworkPolicy";
    case DecisionTier::kClusterNetworkPolicyAdmin:
      return "ClusterNetworkPolicy/Admin";
    case DecisionTier::kClusterNetworkPolicyBaseline:
      return "ClusterNetworkPolicy/Baseline";
    case DecisionTier::kDefault:
      break;
  }
  return "default";
}

std::string_view decisionReasonName(DecisionReason reason) {
  switch (reason) {
    case DecisionReason::kRule:
      return "rule";
    case DecisionReason::kNotSelected:
      return "not-selected";
    case DecisionReason::kIsolated:
      return "isolated";
    case DecisionReason::kParseFailure:
      break;
  }
  return "parse-failure";
}

// An empty namespace marks a cluster-wide policy, which prints as its bare name; namespace "a" and
// name "in" give "a/in".
std::string DecisionPolicy::String() const {
  if (policy == nullptr) return {};
  if (policy->metadata.namespace_.empty()) return policy->metadata.name;
  return policy->metadata.namespace_ + "/" + policy->metadata.name;
}

namespace {

constexpr std::string_view kAccept = "accept";
constexpr std::string_view kDrop = "drop";

}  // namespace

// The default series are resolved once and are not in series_, so count() reaches them with no
// lock and no lookup.
DecisionCounters::DecisionCounters(CounterVec& vec) : vec_(vec) {
  const std::string_view tier = decisionTierName(DecisionTier::kDefault);
  defaults_.accept = &vec_.withLabelValues(tier, "", "", kAccept);
  defaults_.drop = &vec_.withLabelValues(tier, "", "", kDrop);
}

// The key text: the tier's number, the namespace, a NUL, the name. A Key hashes alike without
// building the text.
std::string DecisionCounters::keyText(const Key& k) {
  // kNetworkPolicy (1) gives '1', so policy a/in keys as "1a\0in"; the NUL keeps namespace "ab"
  // with name "c" apart from "a" with "bc".
  std::string s(1, static_cast<char>('0' + static_cast<int>(k.tier)));
  s.append(k.ns).push_back('\0');
  s.append(k.name);
  return s;
}

namespace {

// Must give the same value for a Key and for its key text, since series_ is searched by Key
// without building the string.
size_t keyHash(char tier, std::string_view ns, std::string_view name) {
  const std::hash<std::string_view> h;
  return (h(ns) * 31 + h(name)) * 31 + static_cast<size_t>(tier);
}

}  // namespace

size_t DecisionCounters::KeyHash::operator()(const Key& k) const {
  return keyHash(static_cast<char>('0' + static_cast<int>(k.tier)), k.ns, k.name);
}

// Undoes keyText: byte 0 is the tier digit, the namespace runs from byte 1 up to the NUL, and the
// name follows it.
size_t DecisionCounters::KeyHash::operator()(const std::string& k) const {
  const std::string_view s = k;
  const size_t nul = s.find('\0');
  return keyHash(s[0], s.substr(1, nul - 1), s.substr(nul + 1));
}

bool DecisionCounters::KeyEq::operator()(const Key& a, const std::string& b) const {
  const std::string_view s = b;
  const size_t nul = s.find('\0');
  return s.size() > 0 && s[0] == static_cast<char>('0' + static_cast<int>(a.tier)) &&
         s.substr(1, nul - 1) == a.ns && s.substr(nul + 1) == a.name;
}

void DecisionCounters::policyAdded(DecisionTier tier, std::string_view ns, std::string_view name) {
  const std::string_view tierName = decisionTierName(tier);
  const std::array<std::string_view, 4> accept{tierName, ns, name, kAccept};
  const std::array<std::string_view, 4> drop{tierName, ns, name, kDrop};
  std::string key = keyText(Key{tier, ns, name});
  MutexLock change(changeMu_);
  // The family is touched under changeMu_ only, not mu_, so a scrape holding the family cannot
  // stall count().
  auto a = vec_.getMetricWithLabelValues(accept);
  auto d = vec_.getMetricWithLabelValues(drop);
  if (!a || !d) return;  // a name that is not UTF-8 has no series
  WriterLock lock(mu_);
  // An update of an existing policy replaces its Series with the pointers just resolved.
  series_.insert_or_assign(std::move(key), Series{*a, *d});
}

void DecisionCounters::policyDeleted(DecisionTier tier, std::string_view ns,
                                     std::string_view name) {
  const std::string_view tierName = decisionTierName(tier);
  const std::array<std::string_view, 4> accept{tierName, ns, name, kAccept};
  const std::array<std::string_view, 4> drop{tierName, ns, name, kDrop};
  MutexLock change(changeMu_);
  {
    // Once the series are out of the map no count() can reach them: every count() that found
    // them has finished its increment before the writer lock was granted.
    WriterLock lock(mu_);
    auto it = series_.find(Key{tier, ns, name});
    if (it != series_.end()) series_.erase(it);
  }
  // Outside mu_: removing them from the family may wait for a scrape, and count() must not.
  (void)vec_.deleteLabelValues(accept);
  (void)vec_.deleteLabelValues(drop);
}

void DecisionCounters::count(const Decision& d, bool accept) const {
  // A default verdict has no policy and counts on the series resolved in the constructor.
  if (d.policy == nullptr) {
    (accept ? defaults_.accept : defaults_.drop)->inc();
    return;
  }
  ReaderLock lock(mu_);
  auto it = series_.find(Key{d.tier, d.policy->metadata.namespace_, d.policy->metadata.name});
  // Not found also covers a policy whose labels were rejected in policyAdded.
  if (it == series_.end()) return;
  (accept ? it->second.accept : it->second.drop)->inc();
}

namespace {

std::string dryRunKey(DecisionTier tier, std::string_view ns, std::string_view name) {
  std::string s(1, static_cast<char>('0' + static_cast<int>(tier)));
  s.append(ns).push_back('\0');
  s.append(name);
  return s;
}

}  // namespace

void DryRunPolicies::policyChanged(DecisionTier tier, std::string_view ns, std::string_view name,
                                   bool dryRun) {
  std::string key = dryRunKey(tier, ns, name);
  MutexLock lock(mu_);
  // An update that turns dry-run off erases the key, so the set holds only policies in dry-run
  // now; inserting a present key keeps one copy.
  if (dryRun) {
    keys_.insert(std::move(key));
  } else {
    keys_.erase(key);
  }
  // Published under mu_ after each change; two dry-run policies and then one switched off leave 1.
  count_.store(keys_.size(), std::memory_order_relaxed);
}

void DryRunPolicies::policyDeleted(DecisionTier tier, std::string_view ns, std::string_view name) {
  const std::string key = dryRunKey(tier, ns, name);
  MutexLock lock(mu_);
  // Erasing an absent key does nothing, so deleting a policy that was never in dry-run leaves the
  // count as it was.
  keys_.erase(key);
  count_.store(keys_.size(), std::memory_order_relaxed);
}

}  // namespace quellbar
