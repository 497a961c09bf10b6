/*
 * Compiles AdminNetworkPolicy, BaselineAdminNetworkPolicy and ClusterNetworkPolicy objects into
 * shared tables of numbered selectors and deduplicated rule lists. It then precomputes, for each
 * Namespace and Node, a bitset of the selectors that match its labels, and answers egress and
 * ingress questions per tier from those bitsets. AdminIndexHolder lists the objects and compiles
 * them through a Compiler that reuses earlier work by object identity. It builds copy-on-write
 * NameMaps of namespace and node entries and atomically publishes an immutable AdminIndex, which
 * readers query through End objects. A walk goes through a tier's candidates in priority order and
 * stops at the first matching rule, evaluating each distinct rule list at most once per walk.
 */
#include "policy/admin_index.h"

#include <fmt/format.h>

#include <algorithm>
#include <cstring>
#include <optional>
#include <utility>

#include "policy/adminnetworkpolicy.h"
#include "policy/clusternetworkpolicy.h"

namespace quellbar {

using namespace admin_index_internal;

namespace {

// A text that two selectors share exactly when they have the same fields, and so match the
// same objects (both fail to convert, or both convert alike).
void appendSelectorKey(std::string& key, const LabelSelector& s) {
  key += '{';
  for (auto [k, v] : s.matchLabels()) {
    // Every field is length-prefixed, so different splits cannot collide: label "a" with value
    // "b=c" gives "1:a=3:b=c,", which no other key and value pair can produce.
    fmt::format_to(std::back_inserter(key), "{}:{}={}:{},", k.size(), k, v.size(), v);
  }
  key += '|';
  // Requirements are keyed in their given order, so equal requirements listed in another order get
  // a different key and simply a separate selector number.
  for (const LabelSelectorRequirement& r : s.matchExpressions()) {
    fmt::format_to(std::back_inserter(key), "{}:{} {}:{} {}", r.key.size(), r.key,
                   r.operator_.size(), r.operator_, r.values.size());
    for (const std::string& v : r.values)
      fmt::format_to(std::back_inserter(key), " {}:{}", v.size(), v);
    key += ';';
  }
  key += '}';
}

// Each entry writes a tag for every alternative it sets (n, N, r) and always ends with ',', so
// even an entry with nothing set still counts. One TCP port 80 gives "ports 1[n3:TCP/80,]".
void appendPortsKey(std::string& key, const std::vector<AdminNetworkPolicyPort>& ports) {
  fmt::format_to(std::back_inserter(key), "ports {}[", ports.size());
  for (const AdminNetworkPolicyPort& p : ports) {
    if (p.portNumber) {
      fmt::format_to(std::back_inserter(key), "n{}:{}/{}", p.portNumber->protocol.size(),
                     p.portNumber->protocol, p.portNumber->port);
    }
    if (p.namedPort)
      fmt::format_to(std::back_inserter(key), "N{}:{}", p.namedPort->size(), *p.namedPort);
    if (p.portRange) {
      fmt::format_to(std::back_inserter(key), "r{}:{}/{}-{}", p.portRange->protocol.size(),
                     p.portRange->protocol, p.portRange->start, p.portRange->end);
    }
    key += ',';
  }
  key += ']';
}

void appendProtocolsKey(std::string& key, std::span<const ClusterNetworkPolicyProtocol> protocols) {
  fmt::format_to(std::back_inserter(key), "protocols {}[", protocols.size());
  // Writes one protocol's destination port with its tag letter t, u or s. An unset range end is
  // written as "?", so a tcp range from 1000 with no end gives "tr1000-?/".
  auto ports = [&](char name, const std::optional<ClusterNetworkPolicyProtocolPorts>& p) {
    if (!p) return;
    // Assumes destinationPort is present whenever the protocol entry itself is set.
    const ClusterNetworkPolicyPort& port = *p->destinationPort;
    key += name;
    if (port.number) fmt::format_to(std::back_inserter(key), "n{}", *port.number);
    if (port.range) {
      fmt::format_to(std::back_inserter(key), "r{}-{}",
                     port.range->start ? std::to_string(*port.range->start) : "?",
                     port.range->end ? std::to_string(*port.range->end) : "?");
    }
    key += '/';
  };
  for (const ClusterNetworkPolicyProtocol& e : protocols) {
    ports('t', e.tcp);
    ports('u', e.udp);
    ports('s', e.sctp);
    if (e.destinationNamedPort) {
      fmt::format_to(std::back_inserter(key), "N{}:{}", e.destinationNamedPort->size(),
                     *e.destinationNamedPort);
    }
    key += ',';
  }
  key += ']';
}

// Bit i lives in word i / 64 at position i % 64; for example i = 70 sets bit 6 of word 1. The
// vector must already hold that word.
void setBit(std::vector<uint64_t>& bits, size_t i) { bits[i / 64] |= uint64_t{1} << (i % 64); }
// A negative selector number, used when a field has no selector, is always false. Non-negative
// numbers are not range-checked, so the bitset must cover the whole selector table, as the
// namespace and node bitsets do.
bool bit(const std::vector<uint64_t>& bits, int32_t i) {
  return i >= 0 && (bits[static_cast<size_t>(i) / 64] >> (static_cast<size_t>(i) % 64)) & 1;
}

// Builds the entry of one Namespace against table `t`: first which namespace selectors match its
// labels, then the candidate policies of each tier. Candidates keep the tier's table order, which
// is the sorted priority order, so walks over them can stop at the first decision.
std::shared_ptr<const NamespaceEntry> namespaceEntry(const PolicyTable& t, const Namespace& ns) {
  auto e = std::make_shared<NamespaceEntry>();
  // Rounds up to whole 64-bit words: 65 selectors need 2 words.
  e->matches.assign((t.namespaceSelectors.size() + 63) / 64, 0);
  for (size_t i = 0; i < t.namespaceSelectors.size(); ++i) {
    if (t.namespaceSelectors[i]->matches(ns.metadata.labels)) setBit(e->matches, i);
  }
  auto candidates = [&](const std::vector<Policy>& policies, std::vector<Candidate>& out) {
    for (size_t i = 0; i < policies.size(); ++i) {
      const Policy& p = policies[i];
      // A matching subject namespace selector makes the policy apply to every pod there (pod
      // selector -1). Otherwise a matching pods-namespace selector makes it apply only to pods
      // matching subjectPodsPod.
      if (bit(e->matches, p.subjectNamespaces)) {
        out.push_back({static_cast<uint32_t>(i), -1});
      } else if (bit(e->matches, p.subjectPodsNamespace)) {
        out.push_back({static_cast<uint32_t>(i), p.subjectPodsPod});
      }
    }
  };
  candidates(t.admin, e->admin);
  candidates(t.baseline, e->baseline);
  // Cluster candidates also carry the policy's egress and ingress list numbers, so a walk reaches
  // the rule list without going back to the policy.
  auto clusterCandidates = [&](const std::vector<ClusterPolicy>& policies,
                               std::vector<ClusterCandidate>& out) {
    for (size_t i = 0; i < policies.size(); ++i) {
      const ClusterPolicy& p = policies[i];
      int32_t podSelector;
      if (bit(e->matches, p.subjectNamespaces)) {
        podSelector = -1;
      } else if (bit(e->matches, p.subjectPodsNamespace)) {
        podSelector = p.subjectPodsPod;
      } else {
        continue;
      }
      ClusterCandidate& c = out.emplace_back();
      c.policy = static_cast<uint32_t>(i);
      c.podSelector = podSelector;
      c.egressList = p.egressList;
      c.ingressList = p.ingressList;
    }
  };
  clusterCandidates(t.clusterAdmin, e->clusterAdmin);
  clusterCandidates(t.clusterBaseline, e->clusterBaseline);
  return e;
}

// Records which node selectors match the Node's labels, plus the Node's addresses for addressMap.
std::shared_ptr<const NodeEntry> nodeEntry(const PolicyTable& t, const Node& node) {
  auto e = std::make_shared<NodeEntry>();
  e->matches.assign((t.nodeSelectors.size() + 63) / 64, 0);
  for (size_t i = 0; i < t.nodeSelectors.size(); ++i) {
    if (t.nodeSelectors[i]->matches(node.metadata.labels)) setBit(e->matches, i);
  }
  e->ips = node.status.ips;
  return e;
}

// The node selectors matching a Node of each address, when some ClusterNetworkPolicy may ask.
std::shared_ptr<const AddressMap> addressMap(const PolicyTable& t,
                                             const NameMap<NodeEntry>& nodes) {
  auto m = std::make_shared<AddressMap>();
  // With no ClusterNetworkPolicy the map stays empty; AdminNetworkPolicy node peers are matched
  // through the destination pod's Node instead of by address.
  if (t.clusterAdmin.empty() && t.clusterBaseline.empty()) return m;
  nodes.forEach([&](const NodeEntry& e) {
    for (const IPAddr& ip : e.ips) {
      // Nodes that share an address get the bitwise OR of their selector matches.
      std::vector<uint64_t>& bits = (*m)[ip];
      // Every entry of one build has the same word count, because all were sized from the same
      // node selector table.
      bits.resize(e.matches.size(), 0);
      for (size_t i = 0; i < e.matches.size(); ++i) bits[i] |= e.matches[i];
    }
  });
  return m;
}

// True when `indexed` (compiled policies, in the tier's order) are the very objects of `listed`.
bool samePolicies(const std::vector<ClusterPolicy>& indexed,
                  const std::vector<std::shared_ptr<const ClusterNetworkPolicy>>& listed) {
  // Compares by object identity and position, so a re-listed object with a new pointer, or a
  // change of order, counts as a change even if the content is equal.
  if (indexed.size() != listed.size()) return false;
  for (size_t i = 0; i < listed.size(); ++i) {
    if (indexed[i].object != listed[i].get()) return false;
  }
  return true;
}

// The same check for the AdminNetworkPolicy and BaselineAdminNetworkPolicy tiers.
template <class P>
bool samePolicies(const std::vector<Policy>& indexed,
                  const std::vector<std::shared_ptr<const P>>& listed) {
  if (indexed.size() != listed.size()) return false;
  for (size_t i = 0; i < listed.size(); ++i) {
    if (indexed[i].object != listed[i].get()) return false;
  }
  return true;
}

// The index of the first rule of `list` that matches, or -1. `portOwner` resolves named ports.
int firstEgressRule(const RuleList& list, AdminIndex::End& dst, const IPAddr& ip, int port,
                    std::string_view protocol) {
  // Rules are tried in order, and a rule whose ports do not match the destination is skipped
  // before its peers are looked at. Named ports are evaluated against the destination pod.
  for (size_t i = 0; i < list.size(); ++i) {
    const Rule& rule = list[i];
    if (!evaluateAdminNetworkPolicyPort(rule.ports, dst.pod(), port, protocol)) continue;
    for (const Peer& peer : rule.peers) {
      // Namespace, pod and node peers can match only a pod destination; a destination without a
      // pod can match only through the network ranges below.
      if (dst.pod() != nullptr) {
        if (dst.namespaceMatches(peer.namespaces)) return static_cast<int>(i);
        if (dst.namespaceMatches(peer.podsNamespace) && dst.podMatches(peer.podsPod)) {
          return static_cast<int>(i);
        }
        if (dst.nodeMatches(peer.nodes)) return static_cast<int>(i);
      }
      for (const CIDR& range : peer.networks) {
        if (range.contains(ip)) return static_cast<int>(i);
      }
    }
  }
  return -1;
}

// Only namespace and pod peers are kept for ingress, so the source `src` must be a pod for
// anything to match; ports are judged against the destination pod.
int firstIngressRule(const RuleList& list, AdminIndex::End& src, const Pod* dstPod, int port,
                     std::string_view protocol) {
  for (size_t i = 0; i < list.size(); ++i) {
    const Rule& rule = list[i];
    if (!evaluateAdminNetworkPolicyPort(rule.ports, dstPod, port, protocol)) continue;
    for (const Peer& peer : rule.peers) {
      if (src.namespaceMatches(peer.namespaces)) return static_cast<int>(i);
      if (src.namespaceMatches(peer.podsNamespace) && src.podMatches(peer.podsPod)) {
        return static_cast<int>(i);
      }
    }
  }
  return -1;
}

// The first matching rule of each distinct rule list, remembered for one walk. Lists beyond
// kMemo are evaluated each time they come up.
class ListMemo {
 public:
  // Lists numbered kMemo or higher bypass the memo, which bounds the array at 512 entries.
  explicit ListMemo(size_t lists) : n_(std::min(lists, kMemo)) { std::fill_n(memo_, n_, kUnknown); }
  template <class F>
  int get(int32_t list, F&& eval) {
    const auto i = static_cast<size_t>(list);
    if (i >= n_) return eval();
    if (memo_[i] == kUnknown) memo_[i] = static_cast<int16_t>(eval());
    return memo_[i];
  }

 private:
  static constexpr size_t kMemo = 512;
  static constexpr int16_t kUnknown = -2;
  size_t n_;
  // The array is a fixed member, and only its first n_ entries are initialised and ever read.
  int16_t memo_[kMemo];
};

template <class P>
void sortPolicies(std::vector<std::shared_ptr<const P>>& policies) {
  // Lower priority numbers come first and ties are broken by name. With priorities 10 "b", 10 "a"
  // and 5 "z" the order is z, a, b. BaselineAdminNetworkPolicy has no priority and is ordered by
  // name alone.
  std::sort(policies.begin(), policies.end(), [](const auto& a, const auto& b) {
    if constexpr (!std::is_same_v<P, BaselineAdminNetworkPolicy>) {
      if (a->spec.priority != b->spec.priority) return a->spec.priority < b->spec.priority;
    }
    return a->metadata.name < b->metadata.name;
  });
}

template <class T>
std::vector<std::shared_ptr<const T>> listAll(const Lister<T>& lister) {
  std::vector<std::shared_ptr<const T>> out;
  // An unset lister yields an empty list.
  if (lister) lister.forEach([&](const std::shared_ptr<const T>& obj) { out.push_back(obj); });
  return out;
}

}  // namespace

namespace admin_index_internal {

namespace {

// The shard count that suits `n` entries: about its square root, a power of two.
unsigned shardBitsFor(size_t n) {
  // Returns the smallest `bits` with 4^bits >= n, giving 2^bits shards of about sqrt(n) entries.
  // For n = 1000, 4^5 = 1024 gives 5 bits, or 32 shards of about 31 entries; n of 0 or 1 gives a
  // single shard.
  unsigned bits = 0;
  while ((size_t{1} << (2 * bits)) < n) ++bits;
  return bits;
}

}  // namespace

template <class T>
NameMap<T>::NameMap(Entries entries) : shardBits_(shardBitsFor(entries.size())) {
  std::vector<std::shared_ptr<Shard>> shards;
  shards.reserve(size_t{1} << shardBits_);
  for (size_t i = 0; i < (size_t{1} << shardBits_); ++i) {
    shards.push_back(std::make_shared<Shard>());
    // Reserves room for the average share of entries per shard.
    shards.back()->reserve(entries.size() >> shardBits_);
  }
  for (auto& [name, entry] : entries) {
    Shard& shard = *shards[shardOf(name)];
    // If a name occurs twice, the later entry wins, and size_ below counts it once.
    shard.insert_or_assign(std::move(name), std::move(entry));
  }
  shards_.reserve(shards.size());
  for (auto& shard : shards) {
    size_ += shard->size();
    shards_.push_back(std::move(shard));
  }
}

template <class T>
size_t NameMap<T>::shardOf(std::string_view name) const {
  // With zero bits every name goes to shard 0; the shift below would otherwise be by 64, which is
  // undefined.
  if (shardBits_ == 0) return 0;
  // The top bits of a multiplicative mix: the shard's own table buckets by the low ones.
  const uint64_t h = StringHash{}(name)*0x9E3779B97F4A7C15ull;
  return static_cast<size_t>(h >> (64 - shardBits_));
}

template <class T>
const T* NameMap<T>::find(std::string_view name) const {
  // Only a default-constructed map has no shards.
  if (shards_.empty()) return nullptr;
  const Shard& shard = *shards_[shardOf(name)];
  auto it = shard.find(name);
  return it == shard.end() ? nullptr : it->second.get();
}

template <class T>
NameMap<T> NameMap<T>::with(std::string_view name, std::shared_ptr<const T> entry) const {
  const bool present = find(name) != nullptr;
  // Adding a new name adds 1, removing an existing one subtracts 1, and replacing or removing an
  // absent name leaves the size as it is.
  const size_t size = size_ + (entry != nullptr && !present) - (entry == nullptr && present);
  // A map built for 1000 entries has 5 bits, and this rebuilds it once the size passes 4^6 = 4096,
  // where 7 bits would be wanted. Shrinking never triggers a rebuild.
  if (shards_.empty() || shardBitsFor(size) > shardBits_ + 1) {
    // Grown well past what the shards were made for: made anew, which happens each time the
    // size has doubled at least, so it costs each change a constant share on average.
    Entries entries;
    entries.reserve(size);
    for (const auto& shard : shards_) {
      for (const auto& [n, e] : *shard) {
        if (n != name) entries.emplace_back(n, e);
      }
    }
    if (entry != nullptr) entries.emplace_back(std::string(name), std::move(entry));
    return NameMap(std::move(entries));
  }
  // Shares every shard but the one holding `name`, so a change copies only about sqrt(n) entries.
  NameMap out;
  out.shardBits_ = shardBits_;
  out.size_ = size;
  out.shards_ = shards_;
  const size_t i = shardOf(name);
  // The shard is copied before it is changed, so the map it came from keeps seeing its old
  // contents.
  auto shard = std::make_shared<Shard>(*shards_[i]);
  if (entry != nullptr) {
    shard->insert_or_assign(std::string(name), std::move(entry));
  } else if (auto it = shard->find(name); it != shard->end()) {
    shard->erase(it);
  }
  out.shards_[i] = std::move(shard);
  return out;
}

// The template is defined in this file, so only these two entry types are instantiated.
template class NameMap<NamespaceEntry>;
template class NameMap<NodeEntry>;

// Reads the address as two 64-bit halves, so data() must expose 16 bytes; memcpy avoids any
// alignment requirement on the bytes.
size_t IPHash::operator()(const IPAddr& ip) const {
  uint64_t a;
  uint64_t b;
  std::memcpy(&a, ip.data(), 8);
  std::memcpy(&b, ip.data() + 8, 8);
  return static_cast<size_t>((a * 0x9E3779B97F4A7C15ull) ^ (b + 0x632BE59BD9B4E019ull + (a >> 7)));
}

// Numbers the distinct selectors and rule lists of the policies it compiles, and remembers each
// policy object it compiled. The numbers only grow: a table of an earlier state stays valid for
// the policies it was made for. Not thread-safe.
class Compiler {
 public:
  // The policy compiled, reusing the work of an earlier call for the same object.
  template <class P>
  const Policy& compile(const std::shared_ptr<const P>& policy) {
    // Compiled policies are keyed by object address, and each call marks its entry as seen for the
    // next sweep.
    auto [it, added] = compiled_.try_emplace(policy.get());
    it->second.seen = true;
    if (added) {
      // owners keeps the object alive, which keeps valid the raw pointers into it held by Policy
      // and by the selector table. The table copies owners along with everything else.
      t_.owners.push_back(policy);
      it->second.policy = compileNew(*policy);
    }
    return it->second.policy;
  }

  // A ClusterNetworkPolicy, likewise.
  std::shared_ptr<const ClusterPolicy> compile(
      const std::shared_ptr<const ClusterNetworkPolicy>& policy) {
    // Cluster policies are stored behind a shared_ptr; the holder copies the value into each
    // table.
    auto [it, added] = compiledCluster_.try_emplace(policy.get());
    it->second.seen = true;
    if (added) {
      t_.owners.push_back(policy);
      it->second.policy = compileCluster(*policy);
    }
    return it->second.policy;
  }

  // Forgets the policies not compiled since the last call.
  void sweep() {
    // Only the entries that map objects to compiled policies are forgotten; the numbered
    // selectors, lists and owners in t_ remain, which wasteful() measures.
    sweep(compiled_);
    sweep(compiledCluster_);
  }
  // True when the tables hold mostly what policies gone since have left behind.
  bool wasteful() const {
    // owners only grows. With 10 live policies, a count above 2 * 10 + 64 = 84 makes the holder
    // start over with a fresh Compiler and fresh numbers.
    return t_.owners.size() > 2 * (compiled_.size() + compiledCluster_.size()) + 64;
  }

  const Tables& tables() const { return t_; }

 private:
  using Keys = std::unordered_map<std::string, int32_t>;

  template <class P>
  Policy compileNew(const P& policy) {
    Policy out;
    // These pointers point into the policy object and stay valid while owners holds it.
    out.object = &policy;
    out.egress = &policy.spec.egress;
    out.ingress = &policy.spec.ingress;
    const AdminNetworkPolicySubject& subject = policy.spec.subject;
    if (subject.namespaces) {
      out.subjectNamespaces = selector(nsKeys_, t_.namespaceSelectors, *subject.namespaces);
    }
    if (subject.pods) {
      out.subjectPodsNamespace =
          selector(nsKeys_, t_.namespaceSelectors, subject.pods->namespaceSelector);
      out.subjectPodsPod = selector(podKeys_, t_.podSelectors, subject.pods->podSelector);
    }
    // Rule lists are deduplicated by key, so policies with identical egress rules share one list
    // number and one memo slot per walk.
    out.egressList = egressList(policy.spec.egress);
    out.ingressList = ingressList(policy.spec.ingress);
    out.dryRun = policy.metadata.dryRun;
    return out;
  }

  template <class Map>
  static void sweep(Map& map) {
    // Survivors have their mark cleared, so the next round must compile them again for them to
    // stay.
    for (auto it = map.begin(); it != map.end();) {
      if (it->second.seen) {
        it->second.seen = false;
        ++it;
      } else {
        it = map.erase(it);
      }
    }
  }

  std::shared_ptr<const ClusterPolicy> compileCluster(const ClusterNetworkPolicy& policy) {
    auto out = std::make_shared<ClusterPolicy>();
    out->object = &policy;
    out->dryRun = policy.metadata.dryRun;
    const ClusterNetworkPolicySubject& subject = policy.spec.subject;
    if (subject.namespaces) {
      out->subjectNamespaces = selector(nsKeys_, t_.namespaceSelectors, *subject.namespaces);
    }
    if (subject.pods) {
      out->subjectPodsNamespace =
          selector(nsKeys_, t_.namespaceSelectors, subject.pods->namespaceSelector);
      out->subjectPodsPod = selector(podKeys_, t_.podSelectors, subject.pods->podSelector);
    }
    // Starts a rule of `list`: its answer, what it matches, and its part of the list's key.
    auto rule = [&](const auto& r, ClusterRuleList& list, std::vector<ClusterRuleAnswer>& answers,
                    std::string& key) -> ClusterRule& {
      // An unevaluable rule whose effective action is kActionAccept never matches. Any other
      // unevaluable rule matches all traffic that reaches it and answers kActionDeny.
      const std::string_view action = effectiveClusterAction(r.action);
      const bool unevaluable = clusterRuleProblem(r) != ClusterRuleProblem::kNone;
      answers.push_back({unevaluable ? kActionDeny : action, r.name});
      ClusterRule& c = list.emplace_back();
      if (unevaluable) {
        c.match = action == kActionAccept ? ClusterRule::Match::kNothing : ClusterRule::Match::kAll;
        // The match mode is part of the key, so lists differing only in it are not merged.
        key += c.match == ClusterRule::Match::kNothing ? "never\n" : "all\n";
        return c;
      }
      c.protocols = r.protocols;
      appendProtocolsKey(key, r.protocols);
      return c;
    };
    // Serves both egress and ingress peers, since both have the same namespaces and pods fields.
    auto namespacesPeer = [&](ClusterPeer& peer, const auto& p, std::string& key) {
      if (p.namespaces) peer.namespaces = selector(nsKeys_, t_.namespaceSelectors, *p.namespaces);
      if (p.pods) {
        peer.podsNamespace = selector(nsKeys_, t_.namespaceSelectors, p.pods->namespaceSelector);
        peer.podsPod = selector(podKeys_, t_.podSelectors, p.pods->podSelector);
      }
      // The key uses selector numbers rather than selector text; this is sound because one
      // Compiler gives equal selectors equal numbers and never reuses a number.
      fmt::format_to(std::back_inserter(key), "peer {} {} {}", peer.namespaces, peer.podsNamespace,
                     peer.podsPod);
    };
    ClusterRuleList egress;
    std::string egressKey;
    for (const ClusterNetworkPolicyEgressRule& r : policy.spec.egress) {
      ClusterRule& c = rule(r, egress, out->egress, egressKey);
      // A rule that always or never matches keeps no peers; its mode alone decides.
      if (c.match != ClusterRule::Match::kEvaluate) continue;
      for (const ClusterNetworkPolicyEgressPeer& p : r.to) {
        ClusterPeer& peer = c.peers.emplace_back();
        namespacesPeer(peer, p, egressKey);
        if (p.nodes) peer.nodes = selector(nodeKeys_, t_.nodeSelectors, *p.nodes);
        fmt::format_to(std::back_inserter(egressKey), " {} [", peer.nodes);
        // An entry that does not parse matches nothing and is left out.
        const size_t n = p.networks ? p.networks->size() : 0;
        // Uses the pre-parsed ranges only when parsing was done and their count agrees with the
        // texts; otherwise each text is parsed here.
        const bool parsed = p.networkRangesParsed && p.networkRanges.size() == n;
        for (size_t i = 0; i < n; ++i) {
          const std::string& text = (*p.networks)[i];
          // The key records every text, including ones that do not parse, so lists with different
          // texts stay apart.
          fmt::format_to(std::back_inserter(egressKey), "{}:{},", text.size(), text);
          const std::optional<CIDR> range = parsed ? p.networkRanges[i] : parseCIDR(text);
          if (range) peer.networks.push_back(*range);
        }
        egressKey += "];";
      }
      egressKey += '\n';
    }
    ClusterRuleList ingress;
    std::string ingressKey;
    for (const ClusterNetworkPolicyIngressRule& r : policy.spec.ingress) {
      ClusterRule& c = rule(r, ingress, out->ingress, ingressKey);
      if (c.match != ClusterRule::Match::kEvaluate) continue;
      for (const ClusterNetworkPolicyIngressPeer& p : r.from) {
        namespacesPeer(c.peers.emplace_back(), p, ingressKey);
        ingressKey += ';';
      }
      ingressKey += '\n';
    }
    // The key leaves out actions and names of evaluable rules, so policies that differ only in
    // those share a list. Their own answers vectors supply the action, indexed by the shared rule
    // number.
    out->egressList = clusterList(clusterEgressKeys_, t_.clusterEgressLists, std::move(egressKey),
                                  std::move(egress));
    out->ingressList = clusterList(clusterIngressKeys_, t_.clusterIngressLists,
                                   std::move(ingressKey), std::move(ingress));
    return out;
  }

  static int32_t clusterList(Keys& keys, std::vector<std::shared_ptr<const ClusterRuleList>>& table,
                             std::string key, ClusterRuleList list) {
    // A new key gets the next number, which is the table's size: with 3 lists, a new key becomes
    // list 3.
    auto [it, added] = keys.try_emplace(std::move(key), static_cast<int32_t>(table.size()));
    if (added) table.push_back(std::make_shared<const ClusterRuleList>(std::move(list)));
    return it->second;
  }

  static int32_t selector(Keys& keys, std::vector<const LabelSelector*>& table,
                          const LabelSelector& s) {
    std::string key;
    appendSelectorKey(key, s);
    // The first policy that uses a key supplies the selector object the table points at; owners
    // keeps that policy alive.
    auto [it, added] = keys.try_emplace(std::move(key), static_cast<int32_t>(table.size()));
    if (added) table.push_back(&s);
    return it->second;
  }

  // Fills the selector fields of `peer` and appends them to `key`.
  void namespacesPeer(Peer& peer, std::string& key, const std::optional<LabelSelector>& namespaces,
                      const std::optional<NamespacedPod>& pods) {
    // Peer fields left unset keep the default of the Peer type.
    if (namespaces) peer.namespaces = selector(nsKeys_, t_.namespaceSelectors, *namespaces);
    if (pods) {
      peer.podsNamespace = selector(nsKeys_, t_.namespaceSelectors, pods->namespaceSelector);
      peer.podsPod = selector(podKeys_, t_.podSelectors, pods->podSelector);
    }
    fmt::format_to(std::back_inserter(key), "peer {} {} {}", peer.namespaces, peer.podsNamespace,
                   peer.podsPod);
  }

  // Ports are copied into each rule for evaluation; the action and name stay in the policy and are
  // reached through Policy::egress.
  int32_t egressList(const std::vector<AdminNetworkPolicyEgressRule>& rules) {
    RuleList list;
    std::string key;
    for (const AdminNetworkPolicyEgressRule& rule : rules) {
      Rule& r = list.emplace_back();
      r.ports = rule.ports;
      appendPortsKey(key, rule.ports);
      for (const AdminNetworkPolicyEgressPeer& p : rule.to) {
        Peer& peer = r.peers.emplace_back();
        namespacesPeer(peer, key, p.namespaces, p.pods);
        if (p.nodes) peer.nodes = selector(nodeKeys_, t_.nodeSelectors, *p.nodes);
        // The network count goes into the key before the texts, so the list boundary is
        // unambiguous.
        fmt::format_to(std::back_inserter(key), " {} {}[", peer.nodes, p.networks.size());
        // An entry that does not parse matches nothing and is left out.
        const bool parsed = p.networkRangesParsed && p.networkRanges.size() == p.networks.size();
        for (size_t i = 0; i < p.networks.size(); ++i) {
          fmt::format_to(std::back_inserter(key), "{}:{},", p.networks[i].size(), p.networks[i]);
          const std::optional<CIDR> range = parsed ? p.networkRanges[i] : parseCIDR(p.networks[i]);
          if (range) peer.networks.push_back(*range);
        }
        key += "];";
      }
      key += '\n';
    }
    return list_(egressKeys_, t_.egressLists, std::move(key), std::move(list));
  }

  int32_t ingressList(const std::vector<AdminNetworkPolicyIngressRule>& rules) {
    RuleList list;
    std::string key;
    for (const AdminNetworkPolicyIngressRule& rule : rules) {
      Rule& r = list.emplace_back();
      r.ports = rule.ports;
      appendPortsKey(key, rule.ports);
      for (const AdminNetworkPolicyIngressPeer& p : rule.from) {
        namespacesPeer(r.peers.emplace_back(), key, p.namespaces, p.pods);
        key += ';';
      }
      key += '\n';
    }
    return list_(ingressKeys_, t_.ingressLists, std::move(key), std::move(list));
  }

  static int32_t list_(Keys& keys, std::vector<std::shared_ptr<const RuleList>>& table,
                       std::string key, RuleList list) {
    auto [it, added] = keys.try_emplace(std::move(key), static_cast<int32_t>(table.size()));
    if (added) table.push_back(std::make_shared<const RuleList>(std::move(list)));
    return it->second;
  }

  // `seen` is set by each compile call and cleared again by each sweep.
  struct Entry {
    Policy policy;
    bool seen = false;
  };
  struct ClusterEntry {
    std::shared_ptr<const ClusterPolicy> policy;
    bool seen = false;
  };
  // The selector tables and rule lists grow across rebuilds and are copied into every PolicyTable.
  Tables t_;
  std::unordered_map<const Object*, Entry> compiled_;
  std::unordered_map<const Object*, ClusterEntry> compiledCluster_;
  // Each table has its own key map, so numbers are counted separately per table.
  Keys nsKeys_, podKeys_, nodeKeys_, egressKeys_, ingressKeys_;
  Keys clusterEgressKeys_, clusterIngressKeys_;
};

}  // namespace admin_index_internal

// ---- AdminIndex

AdminIndex::AdminIndex(std::shared_ptr<const PolicyTable> policies,
                       std::shared_ptr<const NameMap<NamespaceEntry>> namespaces,
                       std::shared_ptr<const NameMap<NodeEntry>> nodes,
                       std::shared_ptr<const AddressMap> addresses)
    : policies_(std::move(policies)),
      namespaces_(std::move(namespaces)),
      nodes_(std::move(nodes)),
      addresses_(std::move(addresses)) {}

AdminIndex::End::End(const AdminIndex& index, const Pod* pod) : index_(index), pod_(pod) {
  // An End without a pod has neither namespace nor node entry and can match only by address.
  if (pod == nullptr) return;
  // ns_ stays null when the pod's namespace is not in the index.
  ns_ = index.namespaces_->find(pod->metadata.namespace_);
  if (!pod->spec.nodeName.empty()) node_ = index.nodes_->find(pod->spec.nodeName);
  // The pod selector memo uses 0 for unknown, 1 for no match and 2 for match, and only its first
  // kMemo slots are cleared and used.
  std::memset(podMemo_, 0, std::min(kMemo, index.policies_->podSelectors.size()));
}

bool AdminIndex::End::namespaceMatches(int32_t selector) const {
  // False when the namespace is unknown or the selector number is negative.
  return ns_ != nullptr && bit(ns_->matches, selector);
}

bool AdminIndex::End::nodeMatches(int32_t selector) const {
  return node_ != nullptr && bit(node_->matches, selector);
}

// Pod selector results are memoized for the life of this End, so a pod is tested against each
// selector at most once across policies; selectors from kMemo on are tested every time.
bool AdminIndex::End::podMatches(int32_t selector) {
  if (selector < 0 || pod_ == nullptr) return false;
  const auto i = static_cast<size_t>(selector);
  const auto test = [&] {
    return index_.policies_->podSelectors[i]->matches(pod_->metadata.labels);
  };
  if (i >= kMemo) return test();
  if (podMemo_[i] == 0) podMemo_[i] = test() ? 2 : 1;
  return podMemo_[i] == 2;
}

const std::vector<Candidate>* AdminIndex::candidates(Tier tier, const End& end) const {
  // There are no candidates without a namespace entry, which also covers an End without a pod.
  if (end.ns_ == nullptr) return nullptr;
  switch (tier) {
    case Tier::kAdmin:
      return &end.ns_->admin;
    case Tier::kBaseline:
      return &end.ns_->baseline;
    case Tier::kClusterAdmin:
    case Tier::kClusterBaseline:
      break;
  }
  return nullptr;
}

const std::vector<ClusterCandidate>* AdminIndex::clusterCandidates(Tier tier,
                                                                   const End& end) const {
  if (end.ns_ == nullptr) return nullptr;
  // Every tier other than kClusterAdmin maps to the baseline list, so callers pass only cluster
  // tiers here.
  return tier == Tier::kClusterAdmin ? &end.ns_->clusterAdmin : &end.ns_->clusterBaseline;
}

const std::vector<Policy>& AdminIndex::tierPolicies(Tier tier) const {
  // Every tier other than kAdmin maps to the baseline policies.
  return tier == Tier::kAdmin ? policies_->admin : policies_->baseline;
}

bool AdminIndex::applies(const Candidate& c, End& end) const {
  // -1 means the subject's namespace selector matched, so the policy applies to every pod in that
  // namespace.
  return c.podSelector < 0 || end.podMatches(c.podSelector);
}

size_t AdminIndex::countPolicies(Tier tier, End& end, const VerboseLogger& v,
                                 Policies which) const {
  if (tier == Tier::kClusterAdmin || tier == Tier::kClusterBaseline) {
    const std::vector<ClusterCandidate>* cands = clusterCandidates(tier, end);
    if (cands == nullptr) return 0;
    const auto& policies =
        tier == Tier::kClusterAdmin ? policies_->clusterAdmin : policies_->clusterBaseline;
    size_t n = 0;
    // True only when the tier has some dry-run policy, which lets tiers without one skip the
    // per-policy test.
    const bool leaveDryRunOut = which == Policies::kEnforced && tierDryRun(tier);
    for (const ClusterCandidate& c : *cands) {
      if (leaveDryRunOut && policies[c.policy].dryRun) continue;
      if (!applies(c, end)) continue;
      ++n;
      if (v) {
        // end.pod_ is non-null here, since candidates exist only when End found a namespace, and
        // that requires a pod.
        v.info("Pod match ClusterNetworkPolicy", "pod", end.pod_->metadata.name, "namespace",
               end.pod_->metadata.namespace_, "policy", policies[c.policy].object->metadata.name,
               "tier", tier == Tier::kClusterAdmin ? kTierAdmin : kTierBaseline);
      }
    }
    return n;
  }
  const std::vector<Candidate>* cands = candidates(tier, end);
  if (cands == nullptr) return 0;
  const std::vector<Policy>& policies = tierPolicies(tier);
  size_t n = 0;
  const bool leaveDryRunOut = which == Policies::kEnforced && tierDryRun(tier);
  for (const Candidate& c : *cands) {
    if (leaveDryRunOut && policies[c.policy].dryRun) continue;
    if (!applies(c, end)) continue;
    ++n;
    if (v) {
      v.info("Pod match AdminNetworkPolicy", "pod", end.pod_->metadata.name, "namespace",
             end.pod_->metadata.namespace_, "policy", policies[c.policy].object->metadata.name);
    }
  }
  return n;
}

bool AdminIndex::addressMatches(const std::vector<uint64_t>* bits, int32_t selector) const {
  // bits is null when the address belongs to no Node; the word bound check keeps a short bitset
  // from being read past its end.
  return bits != nullptr && selector >= 0 && static_cast<size_t>(selector) / 64 < bits->size() &&
         bit(*bits, selector);
}

namespace {

// The walk over the ClusterNetworkPolicies of one tier that select the subject's pod: the
// first rule that matches whatever reaches it, or whose protocols and one of whose peers match,
// decides. Each distinct rule list is walked once. With `leaveDryRunOut` the policies in dry-run
// are passed over.
template <class Applies, class PeerMatches>
std::string_view clusterWalk(const std::vector<ClusterPolicy>& policies,
                             const std::vector<ClusterCandidate>* cands,
                             const std::vector<std::shared_ptr<const ClusterRuleList>>& lists,
                             bool egress, bool leaveDryRunOut, Applies&& applies, const Pod* dstPod,
                             int port, std::string_view protocol, PeerMatches&& peerMatches,
                             AdminIndex::Match* match) {
  // A subject with no namespace entry is selected by no policy, so the tier does not match.
  if (cands == nullptr) return kActionNoMatch;
  // The memo is per walk, because peer results depend on this call's source, destination and port.
  ListMemo memo(lists.size());
  for (const ClusterCandidate& c : *cands) {
    if (leaveDryRunOut && policies[c.policy].dryRun) continue;
    if (!applies(c)) continue;
    const int32_t list = egress ? c.egressList : c.ingressList;
    const int rule = memo.get(list, [&] {
      const ClusterRuleList& rules = *lists[static_cast<size_t>(list)];
      for (size_t i = 0; i < rules.size(); ++i) {
        const ClusterRule& r = rules[i];
        // kAll answers without looking at protocols or peers; kNothing is passed over.
        if (r.match == ClusterRule::Match::kAll) return static_cast<int>(i);
        if (r.match == ClusterRule::Match::kNothing) continue;
        if (!clusterProtocolsMatch(r.protocols, dstPod, port, protocol)) continue;
        if (std::any_of(r.peers.begin(), r.peers.end(), peerMatches)) return static_cast<int>(i);
      }
      return -1;
    });
    // No matching rule means the next policy in priority order is tried.
    if (rule < 0) continue;
    const ClusterPolicy& p = policies[c.policy];
    // The rule number comes from the shared list, but the action and name come from this policy's
    // own answers, which have the same rule count.
    const ClusterRuleAnswer& answer = (egress ? p.egress : p.ingress)[static_cast<size_t>(rule)];
    // There is no Policy for a ClusterNetworkPolicy, so that member of Match is null.
    if (match != nullptr) *match = AdminIndex::Match{p.object, nullptr, rule, answer.name};
    return answer.action;
  }
  return kActionNoMatch;
}

}  // namespace

std::string_view AdminIndex::clusterEgress(Tier tier, End& src, End& dst, const IPAddr& ip,
                                           int port, std::string_view protocol, Match* match,
                                           Policies which) const {
  const auto& policies =
      tier == Tier::kClusterAdmin ? policies_->clusterAdmin : policies_->clusterBaseline;
  // The address is looked up at most once per call, and only if some peer has a node selector.
  const std::vector<uint64_t>* addressBits = nullptr;
  bool addressLooked = false;
  auto peerMatches = [&](const ClusterPeer& peer) {
    if (dst.pod() != nullptr) {
      if (dst.namespaceMatches(peer.namespaces)) return true;
      if (dst.namespaceMatches(peer.podsNamespace) && dst.podMatches(peer.podsPod)) return true;
    }
    // Node peers match the Nodes that own the destination address, so traffic to a Node's own
    // address can match even when there is no destination pod.
    if (peer.nodes >= 0) {
      if (!addressLooked) {
        addressLooked = true;
        auto it = addresses_->find(ip);
        if (it != addresses_->end()) addressBits = &it->second;
      }
      if (addressMatches(addressBits, peer.nodes)) return true;
    }
    for (const CIDR& range : peer.networks) {
      if (range.contains(ip)) return true;
    }
    return false;
  };
  // Egress walks the source's candidates, since the policy's subject is the sending pod.
  return clusterWalk(
      policies, clusterCandidates(tier, src), policies_->clusterEgressLists, true,
      which == Policies::kEnforced && tierDryRun(tier),
      [&](const Candidate& c) { return applies(c, src); }, dst.pod(), port, protocol, peerMatches,
      match);
}

std::string_view AdminIndex::clusterIngress(Tier tier, End& src, End& dst, int port,
                                            std::string_view protocol, Match* match,
                                            Policies which) const {
  const auto& policies =
      tier == Tier::kClusterAdmin ? policies_->clusterAdmin : policies_->clusterBaseline;
  auto peerMatches = [&](const ClusterPeer& peer) {
    // Ingress peers can match only a source pod.
    if (src.pod() == nullptr) return false;
    if (src.namespaceMatches(peer.namespaces)) return true;
    return src.namespaceMatches(peer.podsNamespace) && src.podMatches(peer.podsPod);
  };
  // Ingress walks the destination's candidates and judges ports against the destination pod.
  return clusterWalk(
      policies, clusterCandidates(tier, dst), policies_->clusterIngressLists, false,
      which == Policies::kEnforced && tierDryRun(tier),
      [&](const Candidate& c) { return applies(c, dst); }, dst.pod(), port, protocol, peerMatches,
      match);
}

bool AdminIndex::tierDryRun(Tier tier) const {
  // Reads the per-tier flags that rebuildLocked sets when any policy of the tier is in dry-run.
  switch (tier) {
    case Tier::kAdmin:
      return policies_->adminDryRun;
    case Tier::kBaseline:
      return policies_->baselineDryRun;
    case Tier::kClusterAdmin:
      return policies_->clusterAdminDryRun;
    case Tier::kClusterBaseline:
      return policies_->clusterBaselineDryRun;
  }
  return false;
}

// True when at least one dry-run policy of `tier` selects the pod of `end`; tiers with no dry-run
// policy answer without a walk.
bool AdminIndex::dryRunApplies(Tier tier, End& end) const {
  if (!tierDryRun(tier)) return false;
  if (tier == Tier::kClusterAdmin || tier == Tier::kClusterBaseline) {
    const std::vector<ClusterCandidate>* cands = clusterCandidates(tier, end);
    if (cands == nullptr) return false;
    const auto& policies =
        tier == Tier::kClusterAdmin ? policies_->clusterAdmin : policies_->clusterBaseline;
    for (const ClusterCandidate& c : *cands) {
      if (policies[c.policy].dryRun && applies(c, end)) return true;
    }
    return false;
  }
  const std::vector<Candidate>* cands = candidates(tier, end);
  if (cands == nullptr) return false;
  const std::vector<Policy>& policies = tierPolicies(tier);
  for (const Candidate& c : *cands) {
    if (policies[c.policy].dryRun && applies(c, end)) return true;
  }
  return false;
}

std::string_view AdminIndex::egress(Tier tier, End& src, End& dst, const IPAddr& ip, int port,
                                    std::string_view protocol, std::string_view noMatch,
                                    Match* match, Policies which) const {
  const std::vector<Candidate>* cands = candidates(tier, src);
  // A source whose namespace is not indexed gets the caller's noMatch value.
  if (cands == nullptr) return noMatch;
  const std::vector<Policy>& policies = tierPolicies(tier);
  ListMemo memo(policies_->egressLists.size());
  const bool leaveDryRunOut = which == Policies::kEnforced && tierDryRun(tier);
  for (const Candidate& c : *cands) {
    if (!applies(c, src)) continue;
    const Policy& p = policies[c.policy];
    if (leaveDryRunOut && p.dryRun) continue;
    const int rule = memo.get(p.egressList, [&] {
      return firstEgressRule(*policies_->egressLists[p.egressList], dst, ip, port, protocol);
    });
    // Policies with identical rules share a list. If the memo filled in from policy A yields rule
    // 1 for policy B, B's own rule 1 supplies the action and name.
    if (rule >= 0) {
      const AdminNetworkPolicyEgressRule& r = (*p.egress)[rule];
      if (match != nullptr) *match = Match{p.object, &p, rule, r.name};
      return r.action;
    }
  }
  return noMatch;
}

std::string_view AdminIndex::ingress(Tier tier, End& src, End& dst, int port,
                                     std::string_view protocol, std::string_view noMatch,
                                     Match* match, Policies which) const {
  // Ingress peers name only namespaces and pods, so a source without a pod can never match.
  if (src.pod() == nullptr) return noMatch;
  const std::vector<Candidate>* cands = candidates(tier, dst);
  if (cands == nullptr) return noMatch;
  const std::vector<Policy>& policies = tierPolicies(tier);
  ListMemo memo(policies_->ingressLists.size());
  const bool leaveDryRunOut = which == Policies::kEnforced && tierDryRun(tier);
  for (const Candidate& c : *cands) {
    if (!applies(c, dst)) continue;
    const Policy& p = policies[c.policy];
    if (leaveDryRunOut && p.dryRun) continue;
    const int rule = memo.get(p.ingressList, [&] {
      return firstIngressRule(*policies_->ingressLists[p.ingressList], src, dst.pod(), port,
                              protocol);
    });
    if (rule >= 0) {
      const AdminNetworkPolicyIngressRule& r = (*p.ingress)[rule];
      if (match != nullptr) *match = Match{p.object, &p, rule, r.name};
      return r.action;
    }
  }
  return noMatch;
}

// ---- AdminIndexHolder

AdminIndexHolder::AdminIndexHolder(AdminNetworkPolicyLister admin,
                                   BaselineAdminNetworkPolicyLister baseline,
                                   NamespaceLister namespaces, NodeLister nodes,
                                   ClusterNetworkPolicyLister cluster)
    : admin_(std::move(admin)),
      baseline_(std::move(baseline)),
      namespaces_(std::move(namespaces)),
      nodes_(std::move(nodes)),
      cluster_(std::move(cluster)) {
  // Building once here means current_ is set before any change handler runs; those handlers
  // dereference it without checking.
  rebuild();
}

AdminIndexHolder::~AdminIndexHolder() = default;

// Every listing is taken under mu_: a state built from an older listing must not replace one
// that a later change has published meanwhile.
void AdminIndexHolder::rebuild() {
  // Listing under the lock keeps an older listing from being compiled and published after a newer
  // one.
  MutexLock lock(mu_);
  rebuildLocked(listPolicies());
}

AdminIndexHolder::Listed AdminIndexHolder::listPolicies() const {
  Listed l;
  l.admin = listAll(admin_);
  l.baseline = listAll(baseline_);
  sortPolicies(l.admin);
  sortPolicies(l.baseline);
  // A policy of an unknown tier, or whose subject cannot be evaluated, applies to no pod.
  for (auto& p : listAll(cluster_)) {
    // A policy whose subject is not evaluable, or whose tier is neither admin nor baseline, is
    // left out of every table.
    if (!p->spec.subject.evaluable()) continue;
    if (p->spec.tier == kTierAdmin) {
      l.clusterAdmin.push_back(std::move(p));
    } else if (p->spec.tier == kTierBaseline) {
      l.clusterBaseline.push_back(std::move(p));
    }
  }
  sortPolicies(l.clusterAdmin);
  sortPolicies(l.clusterBaseline);
  return l;
}

void AdminIndexHolder::rebuildLocked(const Listed& listed) {
  // The first build, or one after the tables have grown mostly stale, starts a new Compiler with
  // fresh numbering.
  if (compiler_ == nullptr || compiler_->wasteful()) compiler_ = std::make_unique<Compiler>();
  auto table = std::make_shared<PolicyTable>();
  for (const auto& p : listed.admin) table->admin.push_back(compiler_->compile(p));
  for (const auto& p : listed.baseline) table->baseline.push_back(compiler_->compile(p));
  // The table keeps its own copy of each compiled cluster policy.
  for (const auto& p : listed.clusterAdmin) table->clusterAdmin.push_back(*compiler_->compile(p));
  for (const auto& p : listed.clusterBaseline) {
    table->clusterBaseline.push_back(*compiler_->compile(p));
  }
  const auto dryRun = [](const Policy& p) { return p.dryRun; };
  // Records whether any policy of the tier is dry-run, which tierDryRun returns.
  table->adminDryRun = std::any_of(table->admin.begin(), table->admin.end(), dryRun);
  table->baselineDryRun = std::any_of(table->baseline.begin(), table->baseline.end(), dryRun);
  const auto clusterDryRun = [](const ClusterPolicy& p) { return p.dryRun; };
  table->clusterAdminDryRun =
      std::any_of(table->clusterAdmin.begin(), table->clusterAdmin.end(), clusterDryRun);
  table->clusterBaselineDryRun =
      std::any_of(table->clusterBaseline.begin(), table->clusterBaseline.end(), clusterDryRun);
  // Sweeping after compiling keeps exactly the policies of this listing for the next round.
  compiler_->sweep();
  // The tables are copied only after compiling, so they include every selector and list these
  // policies number. namespaceEntry and nodeEntry below read the selector tables, so they must run
  // after this copy.
  static_cast<Tables&>(*table) = compiler_->tables();

  NameMap<NamespaceEntry>::Entries namespaces;
  for (const auto& ns : listAll(namespaces_)) {
    namespaces.emplace_back(ns->metadata.name, namespaceEntry(*table, *ns));
  }
  NameMap<NodeEntry>::Entries nodes;
  for (const auto& node : listAll(nodes_)) {
    nodes.emplace_back(node->metadata.name, nodeEntry(*table, *node));
  }
  publishLocked(std::move(table),
                std::make_shared<const NameMap<NamespaceEntry>>(std::move(namespaces)),
                std::make_shared<const NameMap<NodeEntry>>(std::move(nodes)));
}

void AdminIndexHolder::publishLocked(std::shared_ptr<const PolicyTable> policies,
                                     std::shared_ptr<const NameMap<NamespaceEntry>> namespaces,
                                     std::shared_ptr<const NameMap<NodeEntry>> nodes) {
  // The address map follows the Nodes and the node selectors: made anew when either changed.
  const std::shared_ptr<const AdminIndex> cur = current_.load();
  // The address map is reused only when both the policy table and the node map are the very same
  // objects; a namespace-only change keeps both.
  std::shared_ptr<const AddressMap> addresses =
      cur != nullptr && cur->policies_ == policies && cur->nodes_ == nodes
          ? cur->addresses_
          : addressMap(*policies, *nodes);
  // Readers holding the previous index keep it alive through their shared_ptr, and later loads see
  // the new one.
  current_.store(std::make_shared<const AdminIndex>(std::move(policies), std::move(namespaces),
                                                    std::move(nodes), std::move(addresses)));
}

void AdminIndexHolder::policiesChanged() {
  MutexLock lock(mu_);
  const Listed listed = listPolicies();
  const std::shared_ptr<const AdminIndex> cur = current_.load();
  // If every tier lists the same objects in the same order, the current tables still hold, and
  // nothing is rebuilt.
  if (samePolicies(cur->policies_->admin, listed.admin) &&
      samePolicies(cur->policies_->baseline, listed.baseline) &&
      samePolicies(cur->policies_->clusterAdmin, listed.clusterAdmin) &&
      samePolicies(cur->policies_->clusterBaseline, listed.clusterBaseline)) {
    return;
  }
  rebuildLocked(listed);
}

void AdminIndexHolder::namespaceChanged(std::string_view name) {
  MutexLock lock(mu_);
  const std::shared_ptr<const AdminIndex> cur = current_.load();
  std::shared_ptr<const Namespace> ns = namespaces_ ? namespaces_.get(name) : nullptr;
  std::shared_ptr<const NamespaceEntry> entry;
  // The entry is computed against the current policy table, so its selector bits line up with that
  // table's numbering.
  if (ns != nullptr) entry = namespaceEntry(*cur->policies_, *ns);
  const NamespaceEntry* was = cur->namespaces_->find(name);
  // Nothing is published when the namespace is absent both before and after, or when its entry is
  // unchanged.
  if (entry == nullptr ? was == nullptr : was != nullptr && *was == *entry) return;
  publishLocked(cur->policies_,
                std::make_shared<const NameMap<NamespaceEntry>>(
                    cur->namespaces_->with(name, std::move(entry))),
                cur->nodes_);
}

void AdminIndexHolder::nodeChanged(std::string_view name) {
  MutexLock lock(mu_);
  const std::shared_ptr<const AdminIndex> cur = current_.load();
  std::shared_ptr<const Node> node = nodes_ ? nodes_.get(name) : nullptr;
  std::shared_ptr<const NodeEntry> entry;
  // A missing Node gives a null entry, which `with` treats as removing the name.
  if (node != nullptr) entry = nodeEntry(*cur->policies_, *node);
  const NodeEntry* was = cur->nodes_->find(name);
  if (entry == nullptr ? was == nullptr : was != nullptr && *was == *entry) return;
  // A new node map always differs from the current one, so publishLocked builds a new address map.
  publishLocked(
      cur->policies_, cur->namespaces_,
      std::make_shared<const NameMap<NodeEntry>>(cur->nodes_->with(name, std::move(entry))));
}

}  // namespace quellbar
