/*
 * Builds the test objects (selectors, peers, ports, pods, policies, packets) and the cluster they
 * live in. ClusterCaches holds one WatchCache per kind; after every add, update, remove or replace
 * it adds and removes a sentinel object and blocks until a Marker, registered as that cache's last
 * handler, has seen the sentinel's delete. EngineFixture builds a PolicyEngine over those caches
 * first and only then calls finishCaches, so the engine is already wired to the caches when the
 * markers are added. plainEvaluatePacket is the reference walk that expectSameAsPlainWalk compares
 * evaluatePacket against.
 */
#include "policy/testing.h"

#include <fmt/format.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <set>
#include <utility>
#include <variant>

#include "base/ip.h"
#include "policy/evaluate.h"

namespace quellbar::testing {
namespace {

// Sentinels live here; no policy or pod of a test uses this namespace.
constexpr std::string_view kSentinelNamespace = "quellbar-test-sentinel";

// Prints the reason and aborts the process; set-up that cannot go on stops here instead of letting
// a test run on a half-built cluster. Being noreturn, it also lets makeSentinel end without a
// return.
[[noreturn]] void die(std::string_view why) {
  std::fprintf(stderr, "policy/testing: %.*s\n", static_cast<int>(why.size()), why.data());
  std::abort();
}

// A bare object carrying only a name, plus the sentinel namespace for namespaced kinds; no labels,
// so it has nothing a selector could match on.
template <class T>
std::shared_ptr<T> sentinelOf(const std::string& name, bool namespaced) {
  auto obj = std::make_shared<T>();
  obj->metadata.name = name;
  if (namespaced) obj->metadata.namespace_ = kSentinelNamespace;
  return obj;
}

// Covers all seven kinds that ClusterCaches creates caches for; the trailing die is reached only
// for a value outside the enum.
ObjectPtr makeSentinel(Kind kind, const std::string& name) {
  switch (kind) {
    case Kind::kPod: {
      auto pod = sentinelOf<Pod>(name, true);
      pod->spec.nodeName = "quellbar-test-no-node";
      return pod;
    }
    case Kind::kNamespace:
      return sentinelOf<Namespace>(name, false);
    case Kind::kNode:
      return sentinelOf<Node>(name, false);
    case Kind::kNetworkPolicy:
      return sentinelOf<NetworkPolicy>(name, true);
    case Kind::kAdminNetworkPolicy:
      return sentinelOf<AdminNetworkPolicy>(name, false);
    case Kind::kBaselineAdminNetworkPolicy:
      return sentinelOf<BaselineAdminNetworkPolicy>(name, false);
    case Kind::kClusterNetworkPolicy:
      return sentinelOf<ClusterNetworkPolicy>(name, false);
  }
  die("unknown kind");
}

}  // namespace

// Sees the deletes of one cache's sentinels, after every handler registered before it.
struct ClusterCaches::Marker {
  Mutex mu;
  std::condition_variable_any cv;
  std::set<std::string> deleted GUARDED_BY(mu);

  // A delete arrives either as the object or as a Tombstone wrapping it; a tombstone with no
  // object is ignored. The name is kept in `deleted` until waitFor takes it, so a delete seen
  // before anyone waits is not lost.
  void onDelete(const DeletedObject& d) {
    const ObjectPtr& obj =
        std::holds_alternative<ObjectPtr>(d) ? std::get<ObjectPtr>(d) : std::get<Tombstone>(d).obj;
    if (obj == nullptr) return;
    MutexLock lock(mu);
    deleted.insert(obj->metadata.name);
    cv.notify_all();
  }
  void waitFor(const std::string& name) {
    MutexLock lock(mu);
    // The predicate is checked before the first wait and on every wake-up, so spurious wake-ups
    // and notifications meant for other names are harmless. The annotation is there because the
    // lambda reads `deleted` under the lock that wait_for holds, which the analysis cannot see.
    const bool seen = cv.wait_for(mu, std::chrono::seconds(30), [&]() NO_THREAD_SAFETY_ANALYSIS {
      return deleted.contains(name);
    });
    if (!seen) die("a watch cache did not deliver its notifications within 30 s");
    // Erased so that the set does not grow with every settle; sentinel names never repeat, since
    // they come from a counter.
    deleted.erase(name);
  }
};

// ---- selectors, peers, ports

LabelSelector selectorOf(Labels matchLabels, std::vector<LabelSelectorRequirement> exprs) {
  return LabelSelector(std::move(matchLabels), std::move(exprs));
}

NetworkPolicyPeer podPeer(LabelSelector podSelector) {
  NetworkPolicyPeer p;
  p.podSelector = std::move(podSelector);
  return p;
}

NetworkPolicyPeer namespacePeer(LabelSelector namespaceSelector) {
  NetworkPolicyPeer p;
  p.namespaceSelector = std::move(namespaceSelector);
  return p;
}

NetworkPolicyPeer podInNamespacePeer(LabelSelector namespaceSelector, LabelSelector podSelector) {
  NetworkPolicyPeer p;
  p.namespaceSelector = std::move(namespaceSelector);
  p.podSelector = std::move(podSelector);
  return p;
}

NetworkPolicyPeer ipBlockPeer(std::string cidr, std::vector<std::string> except) {
  NetworkPolicyPeer p;
  IPBlock block;
  block.cidr = std::move(cidr);
  block.except = std::move(except);
  // Ranges are parsed after cidr and except are set; parsing any earlier would see empty fields.
  block.parseRanges();
  p.ipBlock = std::move(block);
  return p;
}

// With endPort left unset the entry is a single port; the port is stored as the integer form of
// IntOrString.
NetworkPolicyPort portOf(std::string protocol, int32_t port, std::optional<int32_t> endPort) {
  NetworkPolicyPort p;
  p.protocol = std::move(protocol);
  p.port = IntOrString::fromInt(port);
  p.endPort = endPort;
  return p;
}

NetworkPolicyPort namedPortOf(std::string protocol, std::string name) {
  NetworkPolicyPort p;
  p.protocol = std::move(protocol);
  p.port = IntOrString::fromString(std::move(name));
  return p;
}

// No port is set, so in Kubernetes NetworkPolicy terms the entry covers every port of the
// protocol.
NetworkPolicyPort protocolOnly(std::string protocol) {
  NetworkPolicyPort p;
  p.protocol = std::move(protocol);
  return p;
}

AdminNetworkPolicyEgressPeer toNamespaces(LabelSelector namespaces) {
  AdminNetworkPolicyEgressPeer p;
  p.namespaces = std::move(namespaces);
  return p;
}

AdminNetworkPolicyEgressPeer toPods(LabelSelector namespaceSelector, LabelSelector podSelector) {
  AdminNetworkPolicyEgressPeer p;
  p.pods = NamespacedPod{std::move(namespaceSelector), std::move(podSelector)};
  return p;
}

AdminNetworkPolicyEgressPeer toNodes(LabelSelector nodes) {
  AdminNetworkPolicyEgressPeer p;
  p.nodes = std::move(nodes);
  return p;
}

AdminNetworkPolicyEgressPeer toNetworks(std::vector<std::string> networks) {
  AdminNetworkPolicyEgressPeer p;
  p.networks = std::move(networks);
  // As in ipBlockPeer, parsing follows the assignment so it sees the given networks; an entry such
  // as "bogus" is still kept in the text.
  p.parseRanges();
  return p;
}

AdminNetworkPolicyIngressPeer fromNamespaces(LabelSelector namespaces) {
  AdminNetworkPolicyIngressPeer p;
  p.namespaces = std::move(namespaces);
  return p;
}

AdminNetworkPolicyIngressPeer fromPods(LabelSelector namespaceSelector, LabelSelector podSelector) {
  AdminNetworkPolicyIngressPeer p;
  p.pods = NamespacedPod{std::move(namespaceSelector), std::move(podSelector)};
  return p;
}

AdminNetworkPolicyPort portNumber(std::string protocol, int32_t port) {
  AdminNetworkPolicyPort p;
  p.portNumber = PortNumber{std::move(protocol), port};
  return p;
}

AdminNetworkPolicyPort namedPort(std::string name) {
  AdminNetworkPolicyPort p;
  p.namedPort = std::move(name);
  return p;
}

AdminNetworkPolicyPort portRange(std::string protocol, int32_t start, int32_t end) {
  AdminNetworkPolicyPort p;
  p.portRange = PortRange{std::move(protocol), start, end};
  return p;
}

// ---- objects

std::shared_ptr<const Namespace> makeNamespace(std::string name, Labels labels) {
  auto ns = std::make_shared<Namespace>();
  ns->metadata.name = std::move(name);
  ns->metadata.labels = std::move(labels);
  ns->metadata.resourceVersion = "1";
  return ns;
}

std::shared_ptr<const Node> makeNode(std::string name, Labels labels) {
  auto node = std::make_shared<Node>();
  node->metadata.name = std::move(name);
  node->metadata.labels = std::move(labels);
  node->metadata.resourceVersion = "1";
  return node;
}

// Defaults: the pod runs on kLocalNode (the node defaultConfig gives the engine) and is in phase
// Running; node() and phase() override them.
PodBuilder::PodBuilder(std::string ns, std::string name) {
  pod_.metadata.namespace_ = std::move(ns);
  pod_.metadata.name = std::move(name);
  pod_.metadata.resourceVersion = "1";
  pod_.spec.nodeName = kLocalNode;
  pod_.status.phase = "Running";
}

PodBuilder& PodBuilder::labels(Labels l) {
  pod_.metadata.labels = std::move(l);
  return *this;
}

PodBuilder& PodBuilder::ip(std::string ip) {
  // Appends, so calling ip twice gives a pod with two addresses.
  pod_.status.podIPs.push_back(PodIP{std::move(ip)});
  return *this;
}

PodBuilder& PodBuilder::node(std::string nodeName) {
  pod_.spec.nodeName = std::move(nodeName);
  return *this;
}

PodBuilder& PodBuilder::phase(std::string phase) {
  pod_.status.phase = std::move(phase);
  return *this;
}

PodBuilder& PodBuilder::hostNetwork(bool on) {
  pod_.spec.hostNetwork = on;
  return *this;
}

PodBuilder& PodBuilder::port(const std::string& name, int32_t containerPort,
                             const std::string& protocol) {
  // Each call rebuilds the containers from the current ones and adds a new container holding just
  // this port; two calls give two containers with one port each.
  PodContainers::Builder containers(pod_.spec.containers);
  containers.addContainer();
  containers.addPort(ContainerPort{name, containerPort, Protocol::fromName(protocol)});
  pod_.spec.containers = containers.build();
  return *this;
}

PodBuilder& PodBuilder::managedFields(uint32_t n) {
  pod_.metadata.managedFields = n;
  return *this;
}

PodBuilder& PodBuilder::resourceVersion(std::string rv) {
  pod_.metadata.resourceVersion = std::move(rv);
  return *this;
}

// Copies pod_, so a builder can be built from again (as RandomCluster does for deletes) and each
// call gives a separate object.
std::shared_ptr<const Pod> PodBuilder::build() const { return std::make_shared<Pod>(pod_); }

PolicyBuilder::PolicyBuilder(std::string ns, std::string name) {
  policy_.metadata.namespace_ = std::move(ns);
  policy_.metadata.name = std::move(name);
  policy_.metadata.resourceVersion = "1";
}

PolicyBuilder& PolicyBuilder::podSelector(LabelSelector s) {
  policy_.spec.podSelector = std::move(s);
  return *this;
}

PolicyBuilder& PolicyBuilder::types(std::vector<std::string> policyTypes) {
  policy_.spec.policyTypes = std::move(policyTypes);
  return *this;
}

PolicyBuilder& PolicyBuilder::ingress(std::vector<NetworkPolicyPort> ports,
                                      std::vector<NetworkPolicyPeer> from) {
  policy_.spec.ingress.push_back(NetworkPolicyIngressRule{std::move(ports), std::move(from)});
  return *this;
}

PolicyBuilder& PolicyBuilder::egress(std::vector<NetworkPolicyPort> ports,
                                     std::vector<NetworkPolicyPeer> to) {
  policy_.spec.egress.push_back(NetworkPolicyEgressRule{std::move(ports), std::move(to)});
  return *this;
}

PolicyBuilder& PolicyBuilder::resourceVersion(std::string rv) {
  policy_.metadata.resourceVersion = std::move(rv);
  return *this;
}

PolicyBuilder& PolicyBuilder::dryRun(bool on) {
  policy_.metadata.dryRun = on;
  return *this;
}

std::shared_ptr<const NetworkPolicy> PolicyBuilder::build() const {
  return std::make_shared<NetworkPolicy>(policy_);
}

AdminPolicyBuilder::AdminPolicyBuilder(std::string name, int32_t priority) {
  policy_.metadata.name = std::move(name);
  policy_.metadata.resourceVersion = "1";
  policy_.spec.priority = priority;
}

AdminPolicyBuilder& AdminPolicyBuilder::subjectNamespaces(LabelSelector namespaces) {
  policy_.spec.subject.namespaces = std::move(namespaces);
  return *this;
}

AdminPolicyBuilder& AdminPolicyBuilder::subjectPods(LabelSelector namespaceSelector,
                                                    LabelSelector podSelector) {
  policy_.spec.subject.pods = NamespacedPod{std::move(namespaceSelector), std::move(podSelector)};
  return *this;
}

AdminPolicyBuilder& AdminPolicyBuilder::ingress(std::string action,
                                                std::vector<AdminNetworkPolicyPort> ports,
                                                std::vector<AdminNetworkPolicyIngressPeer> from,
                                                std::string name) {
  policy_.spec.ingress.push_back(AdminNetworkPolicyIngressRule{std::move(action), std::move(from),
                                                               std::move(ports), std::move(name)});
  return *this;
}

AdminPolicyBuilder& AdminPolicyBuilder::egress(std::string action,
                                               std::vector<AdminNetworkPolicyPort> ports,
                                               std::vector<AdminNetworkPolicyEgressPeer> to,
                                               std::string name) {
  policy_.spec.egress.push_back(AdminNetworkPolicyEgressRule{std::move(action), std::move(to),
                                                             std::move(ports), std::move(name)});
  return *this;
}

AdminPolicyBuilder& AdminPolicyBuilder::dryRun(bool on) {
  policy_.metadata.dryRun = on;
  return *this;
}

std::shared_ptr<const AdminNetworkPolicy> AdminPolicyBuilder::build() const {
  return std::make_shared<AdminNetworkPolicy>(policy_);
}

std::shared_ptr<const BaselineAdminNetworkPolicy> AdminPolicyBuilder::buildBaseline() const {
  // Copies metadata, subject and rules; the priority given to the constructor is not carried over.
  auto b = std::make_shared<BaselineAdminNetworkPolicy>();
  b->metadata = policy_.metadata;
  b->spec.subject = policy_.spec.subject;
  b->spec.ingress = policy_.spec.ingress;
  b->spec.egress = policy_.spec.egress;
  return b;
}

packet makePacket(std::string_view src, std::string_view dst, std::string_view proto, int srcPort,
                  int dstPort, uint32_t id) {
  // An address that does not parse aborts the test. The family comes from the source address
  // alone; callers pair addresses of one family, as packets() does.
  std::optional<IPAddr> s = parseIP(src);
  std::optional<IPAddr> d = parseIP(dst);
  if (!s || !d) die(fmt::format("makePacket: bad address {} or {}", src, dst));
  packet p;
  p.id = id;
  p.family = isIPv4(*s) ? kFamilyIPv4 : kFamilyIPv6;
  p.srcIP = *s;
  p.dstIP = *d;
  if (proto == kProtoTCP) {
    p.proto = kProtoTCP;
  } else if (proto == kProtoUDP) {
    p.proto = kProtoUDP;
  } else if (proto == kProtoSCTP) {
    p.proto = kProtoSCTP;
  } else if (!proto.empty()) {
    die(fmt::format("makePacket: unknown protocol {}", proto));
  }
  if (!p.proto.empty()) {
    p.srcPort = srcPort;
    p.dstPort = dstPort;
  }
  return p;
}

// ---- the cluster

ClusterCaches::ClusterCaches(const Logger& log) : ctx_{{}, log} {
  // All seven caches are made up front, so the engine can be handed any of them whichever features
  // its config enables.
  for (Kind kind :
       {Kind::kPod, Kind::kNamespace, Kind::kNode, Kind::kNetworkPolicy, Kind::kAdminNetworkPolicy,
        Kind::kBaselineAdminNetworkPolicy, Kind::kClusterNetworkPolicy}) {
    caches_[kind] = std::make_shared<WatchCache>(kind, log);
  }
}

void ClusterCaches::finishCaches(bool start) {
  for (auto& [kind, cache] : caches_) {
    auto marker = std::make_shared<Marker>();
    markers_[kind] = marker;
    // The marker's handler goes on after whatever the engine registered, so seeing a sentinel's
    // delete means the earlier handlers have had it first.
    cache->addEventHandler(EventHandlers{
        .onDelete = [marker](const DeletedObject& d) { marker->onDelete(d); },
    });
    // Gives each cache an empty initial list at version "1" before anything is added.
    cache->replace({}, "1");
  }
  if (start) startCaches();
}

void ClusterCaches::startCaches() {
  // Repeat calls do nothing. All caches are started before any is settled; the settles then make
  // sure the objects stored before the start have been passed to the handlers.
  if (started_) return;
  started_ = true;
  for (auto& [kind, cache] : caches_) cache->start();
  for (auto& [kind, cache] : caches_) settle(kind);
}

void ClusterCaches::stopCaches() {
  for (auto& [kind, cache] : caches_) cache->stop();
}

ClusterCaches::~ClusterCaches() { stopCaches(); }

void ClusterCaches::add(ObjectPtr obj) {
  const Kind kind = obj->kind;
  // Before the caches start, settle returns at once and the object is only stored; after the start
  // this call returns only once the handlers have seen the change.
  cache(kind).add(std::move(obj));
  settle(kind);
}

void ClusterCaches::add(std::initializer_list<ObjectPtr> objs) {
  for (const ObjectPtr& obj : objs) add(obj);
}

void ClusterCaches::update(ObjectPtr obj) {
  const Kind kind = obj->kind;
  cache(kind).update(std::move(obj));
  settle(kind);
}

void ClusterCaches::remove(ObjectPtr obj) {
  const Kind kind = obj->kind;
  cache(kind).remove(std::move(obj));
  settle(kind);
}

void ClusterCaches::replace(Kind kind, std::vector<ObjectPtr> objs) {
  // The version "r<n>" takes its number from the counter that also names sentinels, so no two
  // replaces share a version.
  cache(kind).replace(std::move(objs), fmt::format("r{}", ++sentinels_));
  settle(kind);
}

void ClusterCaches::settle(Kind kind) {
  if (!started_) return;
  // The name is unique for the fixture's lifetime, so waitFor cannot be satisfied by the delete of
  // an earlier sentinel.
  const std::string name = fmt::format("sentinel-{}", ++sentinels_);
  ObjectPtr sentinel = makeSentinel(kind, name);
  WatchCache& c = cache(kind);
  c.add(sentinel);
  c.remove(sentinel);
  // Blocks for up to 30 s; a cache that never delivers aborts the test instead of letting it hang.
  markers_.at(kind)->waitFor(name);
}

PolicyConfig EngineFixture::defaultConfig() {
  PolicyConfig c;
  c.NodeName = kLocalNode;
  return c;
}

EngineFixture::EngineFixture(PolicyConfig config, const Logger& log, bool start)
    : ClusterCaches(log) {
  // Read before config is moved into NewPolicyEngine. A disabled feature gets a null cache, so the
  // engine is given no cache for that tier.
  const bool admin = config.AdminNetworkPolicy;
  const bool baseline = config.BaselineAdminNetworkPolicy;
  const bool cluster = config.ClusterNetworkPolicy;
  Result<std::shared_ptr<PolicyEngine>> e =
      NewPolicyEngine(std::move(config), cachePtr(Kind::kNetworkPolicy), cachePtr(Kind::kNamespace),
                      cachePtr(Kind::kPod), cachePtr(Kind::kNode),
                      admin ? cachePtr(Kind::kAdminNetworkPolicy) : nullptr,
                      baseline ? cachePtr(Kind::kBaselineAdminNetworkPolicy) : nullptr,
                      cluster ? cachePtr(Kind::kClusterNetworkPolicy) : nullptr, log);
  if (!e) die(fmt::format("NewPolicyEngine: {}", e.error().message()));
  engine_ = std::move(*e);
  // Runs only once engine_ is set, so the markers come after the engine's handlers and settle
  // waits for the engine too.
  finishCaches(start);
}

// Stops the caches while engine_ still exists; the ClusterCaches destructor runs only after
// engine_ has been destroyed.
EngineFixture::~EngineFixture() { stopCaches(); }

bool plainEvaluatePacket(const PolicyEngine& e, const Context& ctx, const packet& p) {
  // Evaluates through evaluatePacketWith rather than evaluatePacket, giving the other result that
  // expectSameAsPlainWalk compares for each packet.
  return evaluatePacketWith(e, ctx, p);
}

}  // namespace quellbar::testing
