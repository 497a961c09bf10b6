/*
 * Serializes NetworkPolicies for log lines, picks the policies and local pods a NetworkPolicy
 * applies to, and decides whether a packet is admitted. networkPoliciesForPacket remembers, per
 * thread and per pod, the selected policies and the pod's Namespace. Each entry is stored under a
 * generation number that networkPoliciesChanged and namespacesChanged replace, so a stale entry
 * simply never matches again. evaluator takes such a list and, for each policy naming the asked
 * direction, walks its rules through evaluatePorts, evaluateIPBlocks and evaluateSelectors; the
 * last reads the Namespace through the same per-thread table. Selectors that do not convert are
 * logged through rate limiters, because these paths run per packet.
 */
#include "policy/networkpolicy.h"

#include <atomic>
#include <memory>
#include <string>

#include "base/ip.h"
#include "policy/engine.h"

namespace quellbar {
namespace {

// Writes a LabelSelector as a JSON object, leaving out matchLabels and matchExpressions when they
// are empty, so an empty selector becomes {}. Each requirement always gets a values array, even an
// empty one.
void writeSelector(JsonWriter& w, const LabelSelector& s) {
  w.beginObject();
  if (!s.matchLabels().empty()) {
    w.key("matchLabels");
    w.beginObject();
    for (auto [k, v] : s.matchLabels()) w.field(k, v);
    w.endObject();
  }
  if (!s.matchExpressions().empty()) {
    w.key("matchExpressions");
    w.beginArray();
    for (const LabelSelectorRequirement& r : s.matchExpressions()) {
      w.beginObject();
      w.field("key", r.key);
      w.field("operator", r.operator_);
      w.key("values");
      w.beginArray();
      for (const std::string& v : r.values) w.string(v);
      w.endArray();
      w.endObject();
    }
    w.endArray();
  }
  w.endObject();
}

// Adds a "ports" key to the caller's open object only when there are ports. A port is written as a
// string when it holds one, otherwise as a number; port and endPort appear only when set.
void writePorts(JsonWriter& w, const std::vector<NetworkPolicyPort>& ports) {
  if (ports.empty()) return;
  w.key("ports");
  w.beginArray();
  for (const NetworkPolicyPort& p : ports) {
    w.beginObject();
    w.field("protocol", p.protocol);
    if (p.port) {
      w.key("port");
      if (p.port->isString()) {
        w.string(p.port->strVal);
      } else {
        w.number(static_cast<int64_t>(p.port->intVal));
      }
    }
    if (p.endPort) w.field("endPort", *p.endPort);
    w.endObject();
  }
  w.endArray();
}

// Peers follow the same omission rule under `key` ("from" or "to"). Each peer object carries only
// the selectors and ipBlock it has, so a peer with none of them becomes {}.
void writePeers(JsonWriter& w, std::string_view key, const std::vector<NetworkPolicyPeer>& peers) {
  if (peers.empty()) return;
  w.key(key);
  w.beginArray();
  for (const NetworkPolicyPeer& p : peers) {
    w.beginObject();
    if (p.podSelector) {
      w.key("podSelector");
      writeSelector(w, *p.podSelector);
    }
    if (p.namespaceSelector) {
      w.key("namespaceSelector");
      writeSelector(w, *p.namespaceSelector);
    }
    if (p.ipBlock) {
      w.key("ipBlock");
      w.beginObject();
      w.field("cidr", p.ipBlock->cidr);
      if (!p.ipBlock->except.empty()) {
        w.key("except");
        w.beginArray();
        for (const std::string& e : p.ipBlock->except) w.string(e);
        w.endArray();
      }
      w.endObject();
    }
    w.endObject();
  }
  w.endArray();
}

// `peers` points to the member that holds a rule's peers, so one template serves
// NetworkPolicyIngressRule::from and NetworkPolicyEgressRule::to. Nothing is written for an empty
// rule list.
template <class Rule>
void writeRules(JsonWriter& w, std::string_view key, const std::vector<Rule>& rules,
                std::string_view peersKey, std::vector<NetworkPolicyPeer> Rule::*peers) {
  if (rules.empty()) return;
  w.key(key);
  w.beginArray();
  for (const Rule& r : rules) {
    w.beginObject();
    writePorts(w, r.ports);
    writePeers(w, peersKey, r.*peers);
    w.endObject();
  }
  w.endArray();
}

// True when `peer` is a selector entry (no ipBlock, at least one selector) that selects
// `peerPod`; an address without a pod is selected by no such entry.
bool selectorPeerMatches(const PolicyEngine& c, const Context& ctx, const NetworkPolicyPeer& peer,
                         const Pod* peerPod, std::string_view policyNamespace) {
  // Without a pod there are no labels to test, and a peer with neither selector selects nothing.
  // Both cases return false before any selector conversion is tried, so they never log.
  if (peerPod == nullptr || (!peer.podSelector && !peer.namespaceSelector)) return false;
  // Absent optionals become nullptr; evaluateSelectors tells pod-only, namespace-only and combined
  // peers apart by which pointers are null.
  return c.evaluateSelectors(ctx, peer.podSelector ? &*peer.podSelector : nullptr,
                             peer.namespaceSelector ? &*peer.namespaceSelector : nullptr, *peerPod,
                             policyNamespace);
}

constexpr std::string_view kInvalidPeerSelector = "Invalid peer selector, the peer matches no pod";
constexpr std::string_view kParsingPodSelector = "parsing PodSelector";

// The selector a LabelSelector was converted to, or nullptr after logging why it could not be
// (at most as often as `limiter` lets: this runs for every packet).
const Selector* peerSelector(const Context& ctx, LogRateLimiter& limiter, const LabelSelector& s,
                             std::string_view field, std::string_view policyNamespace) {
  const Result<Selector>& sel = s.selector();
  if (sel) return &*sel;
  // When the limiter grants a line, the permit first reports how many lines it suppressed. The
  // error is then logged with the failing selector field and the policy's namespace, at error
  // level and so at every verbosity.
  if (LogPermit permit = limiter.allow()) {
    permit.reportSuppressed(ctx.log, kInvalidPeerSelector);
    ctx.log.error(sel.error(), kInvalidPeerSelector, "selector", field, "namespace",
                  policyNamespace);
  }
  return nullptr;
}

}  // namespace

std::string NetworkPolicyLogValue::String() const {
  std::string out;
  JsonWriter w(out);
  MarshalLog(w);
  return out;
}

// Layout:
// {"metadata":{name,namespace[,resourceVersion][,labels]},"spec":{podSelector,policyTypes[,ingress][,egress]}}.
// name, namespace, podSelector and policyTypes are always written, even when empty; the other keys
// only when present.
void NetworkPolicyLogValue::MarshalLog(JsonWriter& w) const {
  const NetworkPolicy& p = policy;
  w.beginObject();
  w.key("metadata");
  w.beginObject();
  w.field("name", p.metadata.name);
  w.field("namespace", p.metadata.namespace_);
  if (!p.metadata.resourceVersion.empty()) {
    w.field("resourceVersion", p.metadata.resourceVersion);
  }
  if (!p.metadata.labels.empty()) {
    w.key("labels");
    w.beginObject();
    for (auto [k, v] : p.metadata.labels) w.field(k, v);
    w.endObject();
  }
  w.endObject();
  w.key("spec");
  w.beginObject();
  w.key("podSelector");
  writeSelector(w, p.spec.podSelector);
  w.key("policyTypes");
  w.beginArray();
  for (const std::string& t : p.spec.policyTypes) w.string(t);
  w.endArray();
  writeRules(w, "ingress", p.spec.ingress, "from", &NetworkPolicyIngressRule::from);
  writeRules(w, "egress", p.spec.egress, "to", &NetworkPolicyEgressRule::to);
  w.endObject();
  w.endObject();
}

ObjectRef objectRef(const Object* obj) {
  if (obj == nullptr) return ObjectRef{};
  return ObjectRef{obj->metadata.namespace_, obj->metadata.name};
}

// ---- selection

bool PolicyEngine::collectNetworkPolicies(const Pod& pod, NetworkPolicyList& policies) const {
  // Policies whose podSelector did not convert are logged once the cache is released.
  NetworkPolicyList invalid;
  // Only policies of the pod's own namespace are visited, so a policy never selects a pod of
  // another namespace.
  const Labels& labels = pod.metadata.labels;
  networkpolicyLister.cache().forEachInNamespace(
      pod.metadata.namespace_, [&](const ObjectPtr& obj) {
        // Anything that is not a NetworkPolicy is skipped here, and the static_cast below depends
        // on this check.
        if (obj->kind != Kind::kNetworkPolicy) return;
        const auto& policy = static_cast<const NetworkPolicy&>(*obj);
        const Result<Selector>& sel = policy.spec.podSelector.selector();
        // A policy whose podSelector does not convert selects no pod. It is set aside for the log
        // instead of being tested against the labels.
        if (!sel) {
          invalid.push_back(std::static_pointer_cast<const NetworkPolicy>(obj));
        } else if (sel->matches(labels)) {
          policies.push_back(std::static_pointer_cast<const NetworkPolicy>(obj));
        }
      });
  // Held to a few lines a second: the packet path asks for every packet.
  for (const auto& policy : invalid) {
    // The limiter is asked once per invalid policy, so two invalid policies can use two lines of
    // the budget in one call. The suppressed-count report is marked as not an error, in step with
    // the info line that follows.
    if (LogPermit permit = podSelectorLog_.allow()) {
      permit.reportSuppressed(log_, kParsingPodSelector, /*error=*/false);
      log_.info(kParsingPodSelector, "error", policy->spec.podSelector.selector().error());
    }
  }
  // True when the namespace held any policy whose podSelector did not convert.
  // networkPoliciesForPacket uses this to keep such a result out of its per-thread table.
  return !invalid.empty();
}

NetworkPolicyList PolicyEngine::getNetworkPoliciesForPod(const Pod* pod) const {
  NetworkPolicyList policies;
  // A null pod gives an empty list; the invalid-policy flag is discarded.
  if (pod != nullptr) (void)collectNetworkPolicies(*pod, policies);
  return policies;
}

namespace {

// Process-wide, so that no two states of any two caches of any two engines share a
// generation: a thread's table may hold entries of an engine that is gone while another one
// asks.
std::atomic<uint64_t> nextGeneration{1};

// What the packet path looked up for recently seen pods, per thread: their NetworkPolicies and
// their Namespace object, each under the generation of its cache. A direct-mapped table keyed
// by the pod object: a pod object never changes, and a slot holds its pod, so its address
// cannot be taken by another pod while the slot lives.
struct PodLookups {
  // Two pods whose addresses land on the same one of the 512 direct-mapped slots keep evicting
  // each other; each eviction only costs a fresh lookup.
  static constexpr size_t kSlots = 512;
  static constexpr size_t kMaxPolicies = 8;  // longer lists are not remembered
  struct Slot {
    std::shared_ptr<const Pod> pod;
    uint64_t policiesGeneration = 0;  // 0: no list remembered
    // Count of live entries in policies. Entries at index n and beyond are always null, which is
    // why claim and networkPoliciesForPacket reset only the first n.
    size_t n = 0;
    std::shared_ptr<const NetworkPolicy> policies[kMaxPolicies];
    uint8_t dryRun = 0;  // bit i: policies[i] is in dry-run
    static_assert(kMaxPolicies <= 8, "a bit of dryRun per policy");
    uint64_t namespaceGeneration = 0;     // 0: no Namespace remembered
    std::shared_ptr<const Namespace> ns;  // null: not in the cache
  };
  Slot slots[kSlots];

  Slot& slotFor(const Pod* pod) {
    const auto h = reinterpret_cast<uintptr_t>(pod);
    // Drops the low 4 address bits and folds in the bits from 13 up. Example: address 0x2010 gives
    // (0x201 ^ 0x1) % 512 = 0x200 % 512 = 0.
    return slots[((h >> 4) ^ (h >> 13)) % kSlots];
  }
  // The slot of `pod`, taken over from the pod it held before.
  Slot& claim(const std::shared_ptr<const Pod>& pod) {
    Slot& slot = slotFor(pod.get());
    // shared_ptr comparison is by object address, so the same pod keeps its remembered lists and
    // only a different pod clears the slot.
    if (slot.pod != pod) {
      slot.pod = pod;
      slot.policiesGeneration = 0;
      // Releasing the old policies and Namespace drops this thread's references to them, so a pod
      // that left the slot no longer keeps them alive.
      for (size_t i = 0; i < slot.n; ++i) slot.policies[i].reset();
      slot.n = 0;
      slot.dryRun = 0;
      slot.namespaceGeneration = 0;
      slot.ns.reset();
    }
    return slot;
  }
  // The slot holding `pod`, or nullptr. Comparing addresses is enough: the slot's pod and
  // `pod` are both alive, so equal addresses are one object.
  Slot* find(const Pod* pod) {
    // Unlike claim, a miss neither takes nor clears the slot, so podNamespace only adds to a slot
    // that networkPoliciesForPacket claimed.
    Slot& slot = slotFor(pod);
    return slot.pod.get() == pod ? &slot : nullptr;
  }
};

PodLookups& podLookups() {
  // One table per thread, so slots are read and written without locks. It is allocated on the heap
  // at the thread's first call and freed when the thread exits.
  thread_local std::unique_ptr<PodLookups> table = std::make_unique<PodLookups>();
  return *table;
}

}  // namespace

void PolicyEngine::networkPoliciesChanged() {
  // Takes a fresh, never reused value from the process-wide counter, so every slot stored under
  // the previous generation stops matching. Slots are not touched here; each refills on its pod's
  // next packet.
  networkPolicyGeneration_.store(nextGeneration.fetch_add(1));
}

// Same scheme for Namespace objects, which podNamespace reads.
void PolicyEngine::namespacesChanged() { namespaceGeneration_.store(nextGeneration.fetch_add(1)); }

NetworkPolicyList PolicyEngine::networkPoliciesForPacket(const std::shared_ptr<const Pod>& pod,
                                                         bool withDryRun,
                                                         bool* dryRunSelects) const {
  NetworkPolicyList policies;
  // Cleared first, so every return, including the one for a null pod, leaves a defined answer.
  if (dryRunSelects != nullptr) *dryRunSelects = false;
  if (pod == nullptr) return policies;
  // Read before the listing: a change during it leaves an entry under the old generation.
  const uint64_t generation = networkPolicyGeneration_.load();
  // The slot is claimed even when nothing will be stored (an invalid or over-long list), so this
  // pod takes it over from whichever pod held it.
  PodLookups::Slot& slot = podLookups().claim(pod);
  // A hit serves the list stored under the current generation without reading the cache. Example:
  // a stored [p0, p1 dry-run, p2] has dryRun = 0b010; without dry-run the loop below yields p0 and
  // p2, and dryRunSelects becomes true.
  if (slot.policiesGeneration == generation) {
    if (slot.dryRun == 0 || withDryRun) {
      for (size_t i = 0; i < slot.n; ++i) policies.push_back(slot.policies[i]);
    } else {
      for (size_t i = 0; i < slot.n; ++i) {
        if ((slot.dryRun >> i & 1) == 0) policies.push_back(slot.policies[i]);
      }
    }
    // Reports whether any selecting policy is in dry-run, whether or not those policies were
    // returned.
    if (dryRunSelects != nullptr) *dryRunSelects = slot.dryRun != 0;
    return policies;
  }
  const bool invalid = collectNetworkPolicies(*pod, policies);
  bool dryRun = false;
  for (const auto& policy : policies) dryRun = dryRun || policy->metadata.dryRun;
  if (dryRunSelects != nullptr) *dryRunSelects = dryRun;
  // Stored only when every policy of the namespace converted and at most kMaxPolicies selected the
  // pod. A list with an unconvertible selector is collected again on every packet, so the
  // rate-limited log in collectNetworkPolicies keeps reporting it.
  if (!invalid && policies.size() <= PodLookups::kMaxPolicies) {
    for (size_t i = 0; i < slot.n; ++i) slot.policies[i].reset();
    slot.n = policies.size();
    slot.dryRun = 0;
    for (size_t i = 0; i < slot.n; ++i) {
      slot.policies[i] = policies[i];
      if (policies[i]->metadata.dryRun) slot.dryRun |= static_cast<uint8_t>(1u << i);
    }
    // Stored under the generation read before the listing. If a change landed meanwhile, the
    // generation has already moved on, and this entry is never served.
    slot.policiesGeneration = generation;
  }
  // The stored list keeps its dry-run policies, flagged in dryRun; only the returned copy drops
  // them.
  if (dryRun && !withDryRun) {
    std::erase_if(policies.items(), [](const auto& policy) { return policy->metadata.dryRun; });
  }
  return policies;
}

const Namespace* PolicyEngine::podNamespace(const Pod& pod,
                                            std::shared_ptr<const Namespace>& keep) const {
  // Read before the lookup, like the policies generation, so a change during the lookup leaves the
  // entry stale rather than current.
  const uint64_t generation = namespaceGeneration_.load();
  PodLookups::Slot* slot = podLookups().find(&pod);
  // A stored null ns is a valid answer too: the namespace was absent from the cache under this
  // generation. On a hit `keep` is left unchanged and the slot holds the Namespace.
  if (slot != nullptr && slot->namespaceGeneration == generation) return slot->ns.get();
  // On a miss the lister is asked by the pod's namespace name; `keep` owns the result so that the
  // returned pointer stays valid for the caller.
  keep = namespaceLister.get(pod.metadata.namespace_);
  // Stored only if the pod already holds a slot; a pod that networkPoliciesForPacket has not
  // claimed on this thread is answered without caching.
  if (slot != nullptr) {
    slot->ns = keep;
    slot->namespaceGeneration = generation;
  }
  return keep.get();
}

std::vector<std::shared_ptr<const Pod>> PolicyEngine::getLocalPodsForNetworkPolicy(
    const NetworkPolicy* policy) const {
  std::vector<std::shared_ptr<const Pod>> pods;
  if (policy == nullptr) return pods;
  // A podSelector that does not convert selects no pod: it is logged at info level and an empty
  // list is returned.
  const Result<Selector>& sel = policy->spec.podSelector.selector();
  if (!sel) {
    log_.info("parsing PodSelector", "error", sel.error());
    return pods;
  }
  // Only this node's pods of the namespace: the index holds nothing else.
  Status listed = podLister.cache().forEachByIndex(
      kLocalPodNamespaceIndex, policy->metadata.namespace_, [&](const ObjectPtr& obj) {
        // Non-pods are skipped before the cast; a pod is kept when its labels match the policy's
        // podSelector.
        if (obj->kind != Kind::kPod) return;
        if (sel->matches(obj->metadata.labels)) {
          pods.push_back(std::static_pointer_cast<const Pod>(obj));
        }
      });
  // A failed index listing yields no pods at all rather than a partial list.
  if (!listed) pods.clear();
  return pods;
}

// ---- evaluation

namespace {

// Notes the rule that admitted a packet; true.
bool admitted(int* matched, int rule) {
  if (matched != nullptr) *matched = rule;
  return true;
}

// Makes `policy`'s rule the decision; true.
bool admittedBy(Decision* decision, const std::shared_ptr<const NetworkPolicy>& policy, int rule) {
  // Recording the admitting policy and rule also resets isolating to 0, so an admitted decision
  // shows no isolating count.
  if (decision != nullptr) {
    decision->policy = policy;
    decision->rule = rule;
    decision->isolating = 0;
  }
  return true;
}

}  // namespace

bool PolicyEngine::evaluator(const Context& ctx,
                             std::span<const std::shared_ptr<const NetworkPolicy>> policies,
                             std::string_view policyType, const Pod* pod, int podPort,
                             const Pod* peerPod, const IPAddr& peerIP, int peerPort,
                             std::string_view protocol, Decision* decision) const {
  // With no policies nothing isolates the pod, so traffic is admitted and `decision` is left
  // untouched.
  if (policies.empty()) return true;
  // Stays true only while no policy names policyType. The first such policy that does not admit
  // turns it false, and any later policy that admits returns true at once, so the policies combine
  // as a union.
  bool verdict = true;
  int rule = -1;
  for (const auto& policy : policies) {
    const NetworkPolicySpec& spec = policy->spec;
    const std::string_view ns = policy->metadata.namespace_;
    bool isolating = false;
    // Only policyTypes decides whether a policy restricts this direction; rules of the other
    // direction are ignored. Example: a policy with types {Ingress} and egress rules leaves egress
    // open.
    for (const std::string& type : spec.policyTypes) {
      if (type != policyType) continue;
      // isolating counts each policy once even if it names the type twice. The first isolating
      // policy is recorded, and it stays the decision's policy if nothing admits.
      if (decision != nullptr && !isolating) {
        isolating = true;
        if (decision->isolating++ == 0) decision->policy = policy;
      }
      // Both directions branch the same way: an empty rule list is a deny-all for this policy;
      // otherwise the rules are tried, and the matching rule's index becomes the decision.
      if (type == kPolicyTypeEgress) {
        if (spec.egress.empty()) {
          if (auto v = ctx.log.v(2)) {
            // Egress logs the whole policy as JSON; the ingress branch below logs only its
            // namespace/name.
            v.info("Pod has limited all egress traffic", "pod", objectRef(pod), "policy",
                   NetworkPolicyLogValue{*policy});
          }
          verdict = false;
          // Moves on to the next policy type of this same policy; another policy may still admit.
          continue;
        }
        // For egress the peer is the destination, so peerPort is checked against the rules and
        // peerPod supplies named ports.
        if (evaluateEgress(ctx, ns, spec.egress, pod, peerPod, peerIP, peerPort, protocol, &rule)) {
          return admittedBy(decision, policy, rule);
        }
        verdict = false;
      } else if (type == kPolicyTypeIngress) {
        if (spec.ingress.empty()) {
          if (auto v = ctx.log.v(2)) {
            v.info("Pod has limited all ingress traffic", "pod", objectRef(pod), "policy",
                   objectRef(policy.get()));
          }
          verdict = false;
          continue;
        }
        // For ingress the pod itself is the destination, so podPort is checked and named ports
        // resolve on pod.
        if (evaluateIngress(ctx, ns, spec.ingress, pod, podPort, peerPod, peerIP, protocol,
                            &rule)) {
          return admittedBy(decision, policy, rule);
        }
        verdict = false;
      }
    }
  }
  return verdict;
}

bool PolicyEngine::evaluateEgress(const Context& ctx, std::string_view policyNamespace,
                                  std::span<const NetworkPolicyEgressRule> rules, const Pod* pod,
                                  const Pod* peerPod, const IPAddr& peerIP, int peerPort,
                                  std::string_view protocol, int* matched) const {
  // i tracks the rule index for `matched`. It starts at -1 and is incremented first, so each
  // continue keeps it in step.
  int i = -1;
  for (const NetworkPolicyEgressRule& rule : rules) {
    ++i;
    // Ports are checked before peers; a rule whose ports refuse is skipped entirely.
    if (!evaluatePorts(rule.ports, peerPod, peerPort, protocol)) {
      if (auto v = ctx.log.v(2)) {
        v.info("Pod is not allowed to connect to port", "pod", objectRef(pod), "port", peerPort);
      }
      continue;
    }
    // A rule with no peers admits any destination on its ports.
    if (rule.to.empty()) {
      if (auto v = ctx.log.v(2)) {
        v.info("Pod is allowed to connect to any destination", "pod", objectRef(pod));
      }
      return admitted(matched, i);
    }
    for (const NetworkPolicyPeer& peer : rule.to) {
      // An ipBlock peer is judged by address alone, even when the destination is a pod; its
      // selectors, if any, are not consulted. A miss moves on to the next peer.
      if (peer.ipBlock) {
        if (evaluateIPBlocks(*peer.ipBlock, peerIP)) {
          if (auto v = ctx.log.v(2)) {
            // kMaxIPTextLen bytes on the stack hold the address text only while the log call runs.
            char buf[kMaxIPTextLen];
            v.info("Pod is allowed to connect to dst", "pod", objectRef(pod), "dst",
                   formatIP(peerIP, buf));
          }
          return admitted(matched, i);
        }
        continue;
      }
      // Selector peers need peerPod, so an address without a pod fails here.
      if (selectorPeerMatches(*this, ctx, peer, peerPod, policyNamespace)) {
        if (auto v = ctx.log.v(2)) {
          v.info("Pod is allowed to connect because of Pod and Namespace selectors", "pod",
                 objectRef(pod));
        }
        return admitted(matched, i);
      }
    }
  }
  return false;
}

bool PolicyEngine::evaluateIngress(const Context& ctx, std::string_view policyNamespace,
                                   std::span<const NetworkPolicyIngressRule> rules, const Pod* pod,
                                   int podPort, const Pod* peerPod, const IPAddr& peerIP,
                                   std::string_view protocol, int* matched) const {
  int i = -1;
  for (const NetworkPolicyIngressRule& rule : rules) {
    ++i;
    // Named ports resolve on the pod itself, since it is the destination.
    if (!evaluatePorts(rule.ports, pod, podPort, protocol)) {
      if (auto v = ctx.log.v(2)) {
        v.info("Pod is not allowed to be connected on port", "pod", objectRef(pod), "src-port",
               podPort);
      }
      continue;
    }
    if (rule.from.empty()) {
      if (auto v = ctx.log.v(2)) {
        v.info("Pod is allowed to connect from any destination", "pod", objectRef(pod));
      }
      return admitted(matched, i);
    }
    for (const NetworkPolicyPeer& peer : rule.from) {
      if (peer.ipBlock) {
        // An address match admits without a log line.
        if (evaluateIPBlocks(*peer.ipBlock, peerIP)) return admitted(matched, i);
        continue;
      }
      if (selectorPeerMatches(*this, ctx, peer, peerPod, policyNamespace)) {
        if (auto v = ctx.log.v(2)) {
          v.info("Pod is accessible from Pod because match selectors", "pod", objectRef(pod),
                 "dstPod", objectRef(peerPod));
        }
        return admitted(matched, i);
      }
    }
  }
  return false;
}

bool PolicyEngine::evaluateSelectors(const Context& ctx, const LabelSelector* podSelector,
                                     const LabelSelector* namespaceSelector, const Pod& peerPod,
                                     std::string_view policyNamespace) const {
  // The pod selector is checked first: the peer's labels must match. With no namespace selector,
  // the peer must also be in the policy's own namespace. Example: a policy in a with podSelector
  // app=db admits a/db but not b/db.
  if (podSelector != nullptr) {
    const Selector* sel =
        peerSelector(ctx, peerSelectorLog_, *podSelector, "podSelector", policyNamespace);
    if (sel == nullptr || !sel->matches(peerPod.metadata.labels)) return false;
    if (namespaceSelector == nullptr) return peerPod.metadata.namespace_ == policyNamespace;
  }
  // Neither selector: nothing is selected.
  if (namespaceSelector == nullptr) return false;
  // An empty namespace selector selects every namespace, including one with no Namespace object in
  // the cache, so the lookup is skipped.
  if (namespaceSelector->empty()) return true;
  // A non-empty selector needs the pod's Namespace in the cache with matching labels; a namespace
  // missing from the cache fails.
  const Selector* sel =
      peerSelector(ctx, peerSelectorLog_, *namespaceSelector, "namespaceSelector", policyNamespace);
  if (sel == nullptr) return false;
  // Of the namespaces the selector selects, only the pod's own can contain it.
  std::shared_ptr<const Namespace> keep;
  const Namespace* ns = podNamespace(peerPod, keep);
  return ns != nullptr && sel->matches(ns->metadata.labels);
}

bool PolicyEngine::evaluateIPBlocks(const IPBlock& ipBlock, const IPAddr& ip) const {
  // A block built by hand rather than decoded has its texts only.
  const bool parsed = ipBlock.rangesParsed && ipBlock.exceptRanges.size() == ipBlock.except.size();
  // Pre-parsed ranges are used only when the flag is set and there is one parsed exception per
  // text; otherwise each text is parsed here on every call.
  const std::optional<CIDR> range = parsed ? ipBlock.cidrRange : parseCIDR(ipBlock.cidr);
  if (!range || !range->contains(ip)) return false;
  for (size_t i = 0; i < ipBlock.except.size(); ++i) {
    const std::optional<CIDR> cut = parsed ? ipBlock.exceptRanges[i] : parseCIDR(ipBlock.except[i]);
    // An exception that does not parse makes the whole block match nothing, whatever the address.
    if (!cut || cut->contains(ip)) return false;
  }
  return true;
}

bool PolicyEngine::evaluatePorts(std::span<const NetworkPolicyPort> ports, const Pod* pod, int port,
                                 std::string_view protocol) const {
  // No port entries means every port and every protocol, including an empty protocol.
  if (ports.empty()) return true;
  for (const NetworkPolicyPort& entry : ports) {
    // Protocols compare as exact strings, so a TCP entry refuses UDP, SCTP and "".
    if (entry.protocol != protocol) continue;
    // A protocol-only entry admits every port of that protocol.
    if (!entry.port) return true;
    const int32_t first = entry.port->intValue();
    if (first == port) return true;
    // A named port matches when `pod` declares a container port of that name with the same number
    // and protocol. `pod` is the destination pod, so an address without a pod never matches by
    // name.
    if (pod != nullptr && entry.port->isString() && !entry.port->strVal.empty()) {
      for (const Container& container : pod->spec.containers) {
        for (const ContainerPort& cp : container.ports) {
          if (cp.name == entry.port->strVal && cp.containerPort == port &&
              cp.protocol == protocol) {
            return true;
          }
        }
      }
    }
    // Range check first < port <= endPort; port == first was handled above. Example: 8000..8080
    // admits 8000, 8042 and 8080, but not 7999 or 8081.
    if (entry.endPort && first < port && *entry.endPort >= port) return true;
  }
  return false;
}

}  // namespace quellbar
