#pragma once
// An index of the admin tiers (AdminNetworkPolicy, BaselineAdminNetworkPolicy and both tiers of
// ClusterNetworkPolicy), so that the packet path walks them without listing a cache, sorting or
// testing a namespace or node selector.
//
// What does not change from packet to packet is worked out when the cluster changes:
//   - the policies of each tier in evaluation order (admin by priority then name, baseline by
//     name), their rules compiled: every distinct namespace, pod and node selector gets a
//     number, networks are parsed, and rule lists that are equal apart from their actions are
//     shared, so that one packet tests each of them once;
//   - per Namespace, which namespace selectors match it, and which policies may apply to its
//     pods (their subject selects the namespace, or selects it and then wants a pod label);
//   - per Node, which node selectors match it, and its addresses; per address, which node
//     selectors match a Node that has it (for ClusterNetworkPolicy `nodes` peers).
// ClusterNetworkPolicies of each tier are ordered by priority then name; those of an unknown
// tier, or with a subject that cannot be evaluated, are left out, and each rule knows its
// effective action and whether it fails closed.
// Pod labels change too often to be indexed: a pod selector is tested per packet, at most once
// per distinct selector and end of the packet.
//
// The walk gives exactly the answers of the plain walk (adminnetworkpolicy.h) over the caches as
// they stood when the index was last updated; AdminIndexHolder keeps it current.
#include <atomic>
#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "base/ip.h"
#include "base/mutex.h"
#include "cache/watch_cache.h"
#include "clusterobjects/objects.h"
#include "log/log.h"

namespace quellbar {

namespace admin_index_internal {

// A peer of a compiled rule: selector numbers, -1 for a field that is absent, and the networks
// that parse, in order.
struct Peer {
  int32_t namespaces = -1;     // namespace selector
  int32_t podsNamespace = -1;  // namespace selector of `pods`
  int32_t podsPod = -1;        // pod selector of `pods`
  int32_t nodes = -1;          // node selector
  std::vector<CIDR> networks;
};

struct Rule {
  std::span<const AdminNetworkPolicyPort> ports;  // views a policy the index holds
  std::vector<Peer> peers;
};

// The rules of one direction of a policy, without their actions; shared by every policy whose
// rules are equal.
using RuleList = std::vector<Rule>;

// A policy of either tier, compiled.
struct Policy {
  const Object* object;  // the policy (held by the index)
  const std::vector<AdminNetworkPolicyEgressRule>* egress;
  const std::vector<AdminNetworkPolicyIngressRule>* ingress;
  int32_t subjectNamespaces = -1;     // namespace selector
  int32_t subjectPodsNamespace = -1;  // namespace selector
  int32_t subjectPodsPod = -1;        // pod selector
  int32_t egressList = 0;
  int32_t ingressList = 0;
  bool dryRun = false;  // the policy is in dry-run (its metadata says so)
};

// A peer of a compiled ClusterNetworkPolicy rule: selector numbers as in Peer, and the networks
// that parse. `domainNames` never match and are left out.
struct ClusterPeer {
  int32_t namespaces = -1;
  int32_t podsNamespace = -1;
  int32_t podsPod = -1;
  int32_t nodes = -1;  // node selector, matched against the Nodes holding the address
  std::vector<CIDR> networks;
};

// What a compiled ClusterNetworkPolicy rule matches, without its action and name: shared by
// every policy whose rules are equal.
struct ClusterRule {
  enum class Match : uint8_t {
    kEvaluate,  // its protocols and peers decide
    kNothing,   // cannot be evaluated and accepts: matches nothing
    kAll,       // cannot be evaluated and does not accept: matches whatever reaches it
  };
  Match match = Match::kEvaluate;
  std::span<const ClusterNetworkPolicyProtocol> protocols;  // views a policy the index holds
  std::vector<ClusterPeer> peers;
};
using ClusterRuleList = std::vector<ClusterRule>;

// What a matched rule answers: its effective action ("Deny" for one that fails closed) and its
// name, both viewing the policy or static strings.
struct ClusterRuleAnswer {
  std::string_view action;
  std::string_view name;
};

struct ClusterPolicy {
  const Object* object;  // the policy (held by the index)
  int32_t subjectNamespaces = -1;
  int32_t subjectPodsNamespace = -1;
  int32_t subjectPodsPod = -1;
  int32_t egressList = 0;  // in Tables::clusterEgressLists
  int32_t ingressList = 0;
  bool dryRun = false;                    // the policy is in dry-run (its metadata says so)
  std::vector<ClusterRuleAnswer> egress;  // per rule, in order
  std::vector<ClusterRuleAnswer> ingress;
};

// The numbered selectors and rule lists. They view policies that `owners` holds.
struct Tables {
  std::vector<ObjectPtr> owners;
  std::vector<const LabelSelector*> namespaceSelectors;
  std::vector<const LabelSelector*> podSelectors;
  std::vector<const LabelSelector*> nodeSelectors;
  std::vector<std::shared_ptr<const RuleList>> egressLists;
  std::vector<std::shared_ptr<const RuleList>> ingressLists;
  std::vector<std::shared_ptr<const ClusterRuleList>> clusterEgressLists;
  std::vector<std::shared_ptr<const ClusterRuleList>> clusterIngressLists;
};

// The policies and everything compiled from them: made anew whenever a policy changes.
struct PolicyTable : Tables {
  std::vector<Policy> admin;     // priority ascending, then name
  std::vector<Policy> baseline;  // name ascending
  // ClusterNetworkPolicies of the tiers "Admin" and "Baseline": priority ascending, then name.
  std::vector<ClusterPolicy> clusterAdmin;
  std::vector<ClusterPolicy> clusterBaseline;
  // Some policy of the tier is in dry-run.
  bool adminDryRun = false;
  bool baselineDryRun = false;
  bool clusterAdminDryRun = false;
  bool clusterBaselineDryRun = false;
};

class Compiler;

// A policy that may apply to the pods of a namespace: it does unless `podSelector` (>= 0) fails
// on the pod.
struct Candidate {
  uint32_t policy;
  int32_t podSelector;
  friend bool operator==(const Candidate&, const Candidate&) = default;
};

// A ClusterNetworkPolicy that may apply, with its rule lists, so that a walk that finds a list
// without a match reads nothing else of the policy.
struct ClusterCandidate : Candidate {
  int32_t egressList = 0;
  int32_t ingressList = 0;
  friend bool operator==(const ClusterCandidate&, const ClusterCandidate&) = default;
};

struct NamespaceEntry {
  std::vector<uint64_t> matches;  // bit i: namespace selector i matches the Namespace
  std::vector<Candidate> admin;   // in the tier's order
  std::vector<Candidate> baseline;
  std::vector<ClusterCandidate> clusterAdmin;
  std::vector<ClusterCandidate> clusterBaseline;
  friend bool operator==(const NamespaceEntry&, const NamespaceEntry&) = default;
};

struct NodeEntry {
  std::vector<uint64_t> matches;  // bit i: node selector i matches the Node
  std::vector<IPAddr> ips;        // its IP addresses (status.addresses)
  friend bool operator==(const NodeEntry&, const NodeEntry&) = default;
};

struct StringHash {
  using is_transparent = void;
  size_t operator()(std::string_view s) const { return std::hash<std::string_view>{}(s); }
};

// Entries by name, immutable once made. A changed copy shares every shard but one with the
// map it was made from, so that a change costs about the square root of the map's size (the
// shard list and one shard are copied), not its size. Safe to read from any number of threads.
template <class T>
class NameMap {
 public:
  using Entries = std::vector<std::pair<std::string, std::shared_ptr<const T>>>;

  NameMap() = default;
  // Holds `entries` (a later entry of a name wins), in time linear in their number.
  explicit NameMap(Entries entries);

  // The entry of `name`, or nullptr. Allocates nothing.
  const T* find(std::string_view name) const;
  size_t size() const { return size_; }
  // This map with `name` bound to `entry`, or without `name` when `entry` is null.
  NameMap with(std::string_view name, std::shared_ptr<const T> entry) const;
  // Calls f(entry) for every entry, in no particular order.
  template <class F>
  void forEach(F&& f) const {
    for (const auto& shard : shards_) {
      for (const auto& [name, entry] : *shard) f(*entry);
    }
  }

 private:
  using Shard =
      std::unordered_map<std::string, std::shared_ptr<const T>, StringHash, std::equal_to<>>;
  size_t shardOf(std::string_view name) const;

  std::vector<std::shared_ptr<const Shard>> shards_;  // a power of two of them, or none
  unsigned shardBits_ = 0;                            // log2 of their number
  size_t size_ = 0;
};

struct IPHash {
  size_t operator()(const IPAddr& ip) const;
};

// Per address, the node selectors that match some Node holding it (bit i: selector i).
using AddressMap = std::unordered_map<IPAddr, std::vector<uint64_t>, IPHash>;

}  // namespace admin_index_internal

// One immutable state of the index. Safe to read from any number of threads.
class AdminIndex {
 public:
  AdminIndex(
      std::shared_ptr<const admin_index_internal::PolicyTable> policies,
      std::shared_ptr<const admin_index_internal::NameMap<admin_index_internal::NamespaceEntry>>
          namespaces,
      std::shared_ptr<const admin_index_internal::NameMap<admin_index_internal::NodeEntry>> nodes,
      std::shared_ptr<const admin_index_internal::AddressMap> addresses);

  // kClusterAdmin and kClusterBaseline are the ClusterNetworkPolicies of spec.tier "Admin" and
  // "Baseline".
  enum class Tier { kAdmin, kBaseline, kClusterAdmin, kClusterBaseline };
  // Which policies a walk sees: all of them, or those that are not in dry-run (as if the dry-run
  // ones did not exist).
  enum class Policies { kAll, kEnforced };

  // One end of a packet as the walks see it: the pod (or none), its Namespace and Node entries,
  // and the pod selectors already tested on it. Lives on the packet thread's stack; allocates
  // nothing. Not thread-safe.
  class End {
   public:
    End(const AdminIndex& index, const Pod* pod);
    const Pod* pod() const { return pod_; }
    bool namespaceMatches(int32_t selector) const;
    bool nodeMatches(int32_t selector) const;
    bool podMatches(int32_t selector);

   private:
    friend class AdminIndex;
    // Pod selectors beyond this many are tested without being remembered.
    static constexpr size_t kMemo = 256;
    const AdminIndex& index_;
    const Pod* pod_;
    const admin_index_internal::NamespaceEntry* ns_ = nullptr;
    const admin_index_internal::NodeEntry* node_ = nullptr;
    uint8_t podMemo_[kMemo];  // 0 untested, 1 no, 2 yes
  };

  // The policies of `tier` whose subject selects the end's pod, in the tier's order: counted,
  // and each one logged through `v` as "Pod match AdminNetworkPolicy" when `v` is on.
  size_t countPolicies(Tier tier, End& end, const VerboseLogger& v,
                       Policies which = Policies::kAll) const;
  // True when a policy of `tier` in dry-run applies to the end's pod. Constant time when the
  // tier has no policy in dry-run.
  bool dryRunApplies(Tier tier, End& end) const;

  // The rule a walk matched: its policy and its index in the direction's rules.
  struct Match {
    const Object* object = nullptr;                        // the policy
    const admin_index_internal::Policy* policy = nullptr;  // null for a ClusterNetworkPolicy
    int rule = -1;
    std::string_view ruleName;  // the rule's name; views the policy, which the index holds
  };

  // The egress walk of `tier` over the policies selecting `src`'s pod, towards `dst` (pod or
  // none) at `ip`, `port`, `protocol`: the action of the first matching rule, or `noMatch`.
  // `match`, when given, receives that rule (left as it is when none matches).
  std::string_view egress(Tier tier, End& src, End& dst, const IPAddr& ip, int port,
                          std::string_view protocol, std::string_view noMatch,
                          Match* match = nullptr, Policies which = Policies::kAll) const;
  // The ingress walk over the policies selecting `dst`'s pod, from `src`'s pod.
  std::string_view ingress(Tier tier, End& src, End& dst, int port, std::string_view protocol,
                           std::string_view noMatch, Match* match = nullptr,
                           Policies which = Policies::kAll) const;

  // The ClusterNetworkPolicy walks of `tier` (kClusterAdmin or kClusterBaseline), as the
  // plain ones of clusternetworkpolicy.h: the effective action of the first matching rule (a
  // rule that fails closed matches whatever reaches it and answers "Deny"), or "NoMatch".
  // countPolicies also serves these tiers, logging "Pod match ClusterNetworkPolicy".
  std::string_view clusterEgress(Tier tier, End& src, End& dst, const IPAddr& ip, int port,
                                 std::string_view protocol, Match* match = nullptr,
                                 Policies which = Policies::kAll) const;
  std::string_view clusterIngress(Tier tier, End& src, End& dst, int port,
                                  std::string_view protocol, Match* match = nullptr,
                                  Policies which = Policies::kAll) const;

  const admin_index_internal::PolicyTable& policies() const { return *policies_; }
  // The Namespaces and Nodes indexed.
  size_t namespaceCount() const { return namespaces_->size(); }
  size_t nodeCount() const { return nodes_->size(); }

 private:
  friend class AdminIndexHolder;
  // The candidates of an admin or baseline tier (null for the cluster tiers), and of a cluster
  // tier.
  const std::vector<admin_index_internal::Candidate>* candidates(Tier tier, const End& end) const;
  const std::vector<admin_index_internal::ClusterCandidate>* clusterCandidates(
      Tier tier, const End& end) const;
  const std::vector<admin_index_internal::Policy>& tierPolicies(Tier tier) const;
  // Some policy of the tier is in dry-run.
  bool tierDryRun(Tier tier) const;
  bool applies(const admin_index_internal::Candidate& c, End& end) const;
  // True when some Node holding `ip` matches node selector `selector`.
  bool addressMatches(const std::vector<uint64_t>* bits, int32_t selector) const;

  std::shared_ptr<const admin_index_internal::PolicyTable> policies_;
  std::shared_ptr<const admin_index_internal::NameMap<admin_index_internal::NamespaceEntry>>
      namespaces_;
  std::shared_ptr<const admin_index_internal::NameMap<admin_index_internal::NodeEntry>> nodes_;
  std::shared_ptr<const admin_index_internal::AddressMap> addresses_;
};

// Keeps the current AdminIndex of the caches it was made with and hands it to readers.
// Thread-safe: any number of readers call current() while the watch caches' handler threads
// call the update operations, which are serialised among themselves; a reader gets either the
// state before an update or the one after, never one half built.
//
// The index follows the caches in two ways that may meet in any order. rebuild() takes in
// everything the caches hold at that moment; the change operations each take in what the caches
// hold now for one name (or for the policies). A change operation for an object that an
// earlier rebuild() already saw finds nothing to do, and one for a later change is never lost:
// the cache shows a change before its handlers run, and every operation reads the cache anew.
class AdminIndexHolder {
 public:
  // Any lister may be empty (its tier or the nodes are then missing from the index). Builds
  // the first state from what the caches hold now.
  AdminIndexHolder(AdminNetworkPolicyLister admin, BaselineAdminNetworkPolicyLister baseline,
                   NamespaceLister namespaces, NodeLister nodes,
                   ClusterNetworkPolicyLister cluster = {});
  ~AdminIndexHolder();
  AdminIndexHolder(const AdminIndexHolder&) = delete;
  AdminIndexHolder& operator=(const AdminIndexHolder&) = delete;

  // The current state; never null. Copies one shared pointer and takes no lock.
  std::shared_ptr<const AdminIndex> current() const { return current_.load(); }

  // Builds the whole index anew from what the caches hold now, in time linear in their size.
  // Once every cache has synced, the state it publishes holds everything they held then.
  void rebuild();

  // To be called once a watch cache reflects a change (its handlers run then). A Namespace or
  // Node is read back by name, so that handlers of a name may run in any order; it costs about
  // the square root of the number of Namespaces (or Nodes), and nothing is published when its
  // entry is unchanged. A policy change rebuilds the compiled policies and every entry, unless
  // the policies the caches hold are the very ones indexed.
  void namespaceChanged(std::string_view name);
  void nodeChanged(std::string_view name);
  void policiesChanged();

 private:
  template <class T>
  using Sorted = std::vector<std::shared_ptr<const T>>;
  struct Listed {
    Sorted<AdminNetworkPolicy> admin;
    Sorted<BaselineAdminNetworkPolicy> baseline;
    Sorted<ClusterNetworkPolicy> clusterAdmin;
    Sorted<ClusterNetworkPolicy> clusterBaseline;
  };
  // Every policy of the caches, sorted as the index orders them.
  Listed listPolicies() const;
  void rebuildLocked(const Listed& listed) REQUIRES(mu_);
  void publishLocked(
      std::shared_ptr<const admin_index_internal::PolicyTable> policies,
      std::shared_ptr<const admin_index_internal::NameMap<admin_index_internal::NamespaceEntry>>
          namespaces,
      std::shared_ptr<const admin_index_internal::NameMap<admin_index_internal::NodeEntry>> nodes)
      REQUIRES(mu_);

  const AdminNetworkPolicyLister admin_;
  const BaselineAdminNetworkPolicyLister baseline_;
  const NamespaceLister namespaces_;
  const NodeLister nodes_;
  const ClusterNetworkPolicyLister cluster_;

  Mutex mu_;  // held by writers only
  // Policies compiled so far, kept across changes so that one change compiles one policy.
  std::unique_ptr<admin_index_internal::Compiler> compiler_ GUARDED_BY(mu_);
  std::atomic<std::shared_ptr<const AdminIndex>> current_;
};

}  // namespace quellbar
