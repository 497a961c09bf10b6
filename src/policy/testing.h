#pragma once
// Test helpers for the policy engine: builders of cluster objects and packets, and a cluster in
// real watch caches (fed directly through their WatchSink side, no API server) with a
// PolicyEngine built on top of them by NewPolicyEngine.
//
//   EngineFixture fx;                        // NodeName "node-a"
//   fx.add(makeNamespace("a", {{"team", "x"}}));
//   fx.add(PodBuilder("a", "web").labels({{"app", "web"}}).ip("10.0.0.1").build());
//   fx.add(PolicyBuilder("a", "deny").types({"Ingress"}).build());
//   fx.engine().evaluatePacket(fx.ctx(), makePacket("10.0.0.2", "10.0.0.1", "TCP", 1, 80));
#include <condition_variable>
#include <cstdint>
#include <initializer_list>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/mutex.h"
#include "cache/watch_cache.h"
#include "clusterobjects/labels.h"
#include "clusterobjects/objects.h"
#include "log/context.h"
#include "policy/engine.h"
#include "policy/packet.h"

namespace quellbar::testing {

inline constexpr std::string_view kLocalNode = "node-a";
inline constexpr std::string_view kRemoteNode = "node-b";

// ---- selectors, peers, ports

// A selector of matchLabels and matchExpressions; selectorOf({}) is `{}` (everything).
LabelSelector selectorOf(Labels matchLabels,
                         std::vector<LabelSelectorRequirement> matchExpressions = {});

NetworkPolicyPeer podPeer(LabelSelector podSelector);
NetworkPolicyPeer namespacePeer(LabelSelector namespaceSelector);
NetworkPolicyPeer podInNamespacePeer(LabelSelector namespaceSelector, LabelSelector podSelector);
NetworkPolicyPeer ipBlockPeer(std::string cidr, std::vector<std::string> except = {});

// A port entry of `protocol` for one number, or from `port` to `endPort`.
NetworkPolicyPort portOf(std::string protocol, int32_t port,
                         std::optional<int32_t> endPort = std::nullopt);
// A port entry of `protocol` whose port is a string (a container port name or digits).
NetworkPolicyPort namedPortOf(std::string protocol, std::string name);
// A port entry of `protocol` without a port: every port of that protocol.
NetworkPolicyPort protocolOnly(std::string protocol);

// Admin rule peers: egress `to` entries by namespaces, pods (namespace and pod selectors), nodes
// or networks; ingress `from` entries by namespaces or pods.
AdminNetworkPolicyEgressPeer toNamespaces(LabelSelector namespaces);
AdminNetworkPolicyEgressPeer toPods(LabelSelector namespaceSelector, LabelSelector podSelector);
AdminNetworkPolicyEgressPeer toNodes(LabelSelector nodes);
AdminNetworkPolicyEgressPeer toNetworks(std::vector<std::string> networks);
AdminNetworkPolicyIngressPeer fromNamespaces(LabelSelector namespaces);
AdminNetworkPolicyIngressPeer fromPods(LabelSelector namespaceSelector, LabelSelector podSelector);

// Admin port entries: one port, a container port name, a range (both ends included).
AdminNetworkPolicyPort portNumber(std::string protocol, int32_t port);
AdminNetworkPolicyPort namedPort(std::string name);
AdminNetworkPolicyPort portRange(std::string protocol, int32_t start, int32_t end);

// ---- objects

std::shared_ptr<const Namespace> makeNamespace(std::string name, Labels labels = {});
std::shared_ptr<const Node> makeNode(std::string name, Labels labels = {});

// A pod, by default on kLocalNode, "Running", with no labels, addresses or ports.
class PodBuilder {
 public:
  PodBuilder(std::string ns, std::string name);
  PodBuilder& labels(Labels l);
  PodBuilder& ip(std::string ip);  // appended to status.podIPs
  PodBuilder& node(std::string nodeName);
  PodBuilder& phase(std::string phase);
  PodBuilder& hostNetwork(bool on = true);
  // A container port, in a container of its own.
  PodBuilder& port(const std::string& name, int32_t containerPort,
                   const std::string& protocol = "TCP");
  PodBuilder& managedFields(uint32_t n);
  PodBuilder& resourceVersion(std::string rv);
  std::shared_ptr<const ::quellbar::Pod> build() const;

 private:
  ::quellbar::Pod pod_;
};

// A NetworkPolicy with podSelector `{}` and no policy types or rules unless given.
class PolicyBuilder {
 public:
  PolicyBuilder(std::string ns, std::string name);
  PolicyBuilder& podSelector(LabelSelector s);
  PolicyBuilder& types(std::vector<std::string> policyTypes);
  PolicyBuilder& ingress(std::vector<NetworkPolicyPort> ports, std::vector<NetworkPolicyPeer> from);
  PolicyBuilder& egress(std::vector<NetworkPolicyPort> ports, std::vector<NetworkPolicyPeer> to);
  PolicyBuilder& resourceVersion(std::string rv);
  // As if annotated quellbar.io/dry-run: "true".
  PolicyBuilder& dryRun(bool on = true);
  std::shared_ptr<const NetworkPolicy> build() const;

 private:
  NetworkPolicy policy_;
};

// An AdminNetworkPolicy, or with buildBaseline() a BaselineAdminNetworkPolicy (which has no
// priority), with no subject and no rules unless given. Rules keep the order they are added in.
class AdminPolicyBuilder {
 public:
  explicit AdminPolicyBuilder(std::string name, int32_t priority = 0);
  AdminPolicyBuilder& subjectNamespaces(LabelSelector namespaces);
  AdminPolicyBuilder& subjectPods(LabelSelector namespaceSelector, LabelSelector podSelector);
  // Adds a rule; `name` is the rule's name.
  AdminPolicyBuilder& ingress(std::string action, std::vector<AdminNetworkPolicyPort> ports,
                              std::vector<AdminNetworkPolicyIngressPeer> from,
                              std::string name = "");
  AdminPolicyBuilder& egress(std::string action, std::vector<AdminNetworkPolicyPort> ports,
                             std::vector<AdminNetworkPolicyEgressPeer> to, std::string name = "");
  // As if annotated quellbar.io/dry-run: "true".
  AdminPolicyBuilder& dryRun(bool on = true);
  std::shared_ptr<const AdminNetworkPolicy> build() const;
  std::shared_ptr<const BaselineAdminNetworkPolicy> buildBaseline() const;

 private:
  AdminNetworkPolicy policy_;
};

// A parsed packet between two addresses given in text form. `proto` is "TCP", "UDP", "SCTP"
// or "" (any other transport). Aborts on an address that does not parse.
packet makePacket(std::string_view src, std::string_view dst, std::string_view proto, int srcPort,
                  int dstPort, uint32_t id = 1);

// The verdict of the plain walk: the pipeline over the engine's own tier operations, which
// list the watch caches and walk every policy for this one packet, without the admin index
// that PolicyEngine::evaluatePacket answers from. The reference the index is checked against.
bool plainEvaluatePacket(const PolicyEngine& e, const Context& ctx, const packet& p);

// ---- the cluster

// One watch cache per kind, marked synced (empty), with what reads them built on top (by the
// fixture that derives from this one) and the caches started. The mutators feed a cache and
// return once its handlers (those of what was built on top among them) have seen the change.
// Not thread-safe: one test thread drives it.
//
// With `start` false the caches stay unstarted until startCaches(): the mutators store each
// change at once, and its notification waits, so that no handler has run yet.
class ClusterCaches {
 public:
  ClusterCaches(const ClusterCaches&) = delete;
  ClusterCaches& operator=(const ClusterCaches&) = delete;

  WatchCache& cache(Kind kind) { return *caches_.at(kind); }
  std::shared_ptr<WatchCache> cachePtr(Kind kind) { return caches_.at(kind); }
  // A context whose logger is the one given to the fixture.
  const Context& ctx() const { return ctx_; }

  // Each object goes to the cache of its kind.
  void add(ObjectPtr obj);
  void add(std::initializer_list<ObjectPtr> objs);
  void update(ObjectPtr obj);
  void remove(ObjectPtr obj);
  // A relisting of `kind`: the cache is made to hold exactly `objs`.
  void replace(Kind kind, std::vector<ObjectPtr> objs);
  // Waits until the handlers of `kind`'s cache have seen every change made so far; nothing
  // while the caches are not started.
  void settle(Kind kind);
  // Starts the caches (when the fixture was made without) and waits until their handlers have
  // seen every change made so far.
  void startCaches();

 protected:
  // Makes the caches, unstarted.
  explicit ClusterCaches(const Logger& log);
  ~ClusterCaches();
  // Once what reads the caches has registered its handlers: registers the fixture's own after
  // them, marks every cache synced (empty) and, with `start`, starts them.
  void finishCaches(bool start);
  // Stops the caches; the derived fixture calls it before it lets go of what it built.
  void stopCaches();

 private:
  struct Marker;
  std::map<Kind, std::shared_ptr<WatchCache>> caches_;
  std::map<Kind, std::shared_ptr<Marker>> markers_;
  Context ctx_;
  int sentinels_ = 0;
  bool started_ = false;
};

// The caches and a PolicyEngine built by NewPolicyEngine over them with `config` (admin caches
// handed over only when their switch is on).
class EngineFixture : public ClusterCaches {
 public:
  explicit EngineFixture(PolicyConfig config = defaultConfig(), const Logger& log = Logger(),
                         bool start = true);
  ~EngineFixture();

  // NodeName kLocalNode, no admin tier.
  static PolicyConfig defaultConfig();

  const PolicyEngine& engine() const { return *engine_; }
  const std::shared_ptr<PolicyEngine>& enginePtr() const { return engine_; }

 private:
  std::shared_ptr<PolicyEngine> engine_;
};

}  // namespace quellbar::testing
