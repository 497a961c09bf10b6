#pragma once
// Records of the six kinds of cluster objects that the agent reads, holding only the fields it
// uses. Field names mirror the wire (JSON) paths: pod.spec.nodeName, policy.spec.podSelector;
// `namespace_` stands for the C++ keyword.
//
// Objects are immutable once built and shared by reference (ObjectPtr): the watch caches hand
// the same object to every reader and nobody changes it. Reading a shared object from any
// number of threads is safe.
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "clusterobjects/labels.h"

namespace quellbar {

enum class Kind {
  kPod,
  kNamespace,
  kNode,
  kNetworkPolicy,
  kAdminNetworkPolicy,
  kBaselineAdminNetworkPolicy
};

// "Pod", "Namespace", "Node", "NetworkPolicy", "AdminNetworkPolicy", "BaselineAdminNetworkPolicy".
std::string_view kindName(Kind kind);
// True for the kinds whose objects live in a namespace (Pod, NetworkPolicy).
bool isNamespaced(Kind kind);

struct ObjectMeta {
  std::string name;
  std::string namespace_;       // empty for cluster-wide kinds
  std::string resourceVersion;  // decimal text; grows with each change in the cluster
  Labels labels;                // absent on the wire means no labels
  // How many metadata.managedFields entries the object arrived with. Their content is never
  // kept; the pod cache's transform sets this to 0 (see Pod::withoutManagedFields).
  uint32_t managedFields = 0;
};

struct Object {
  const Kind kind;
  ObjectMeta metadata;

  virtual ~Object();

 protected:
  explicit Object(Kind k) : kind(k) {}
  Object(const Object&) = default;
  Object& operator=(const Object&) = delete;
};

using ObjectPtr = std::shared_ptr<const Object>;

// "namespace/name" for namespaced objects, "name" for cluster-wide ones (and for a namespaced
// object with an empty namespace).
std::string objectKey(const Object& obj);

// ---- Pod

struct ContainerPort {
  std::string name;  // may be empty
  int32_t containerPort = 0;
  std::string protocol = "TCP";  // "TCP", "UDP", "SCTP"; "TCP" when left out
};

struct Container {
  std::vector<ContainerPort> ports;
};

struct PodSpec {
  std::string nodeName;  // empty while the pod is not scheduled
  bool hostNetwork = false;
  std::vector<Container> containers;  // init and ephemeral containers are not kept
};

struct PodIP {
  std::string ip;  // text form exactly as the pod reports it
};

struct PodStatus {
  std::string phase;  // "Running", "Pending", ...
  std::vector<PodIP> podIPs;
};

struct Pod : Object {
  static constexpr Kind kKind = Kind::kPod;
  Pod() : Object(kKind) {}
  Pod(const Pod&) = default;

  PodSpec spec;
  PodStatus status;

  // The pod as the pod cache keeps it: without managed fields. Returns `pod` itself when it
  // carries none, otherwise a copy (labels are shared with the original, not copied).
  static std::shared_ptr<const Pod> withoutManagedFields(std::shared_ptr<const Pod> pod);
};

// ---- Namespace and Node: name and labels only

struct Namespace : Object {
  static constexpr Kind kKind = Kind::kNamespace;
  Namespace() : Object(kKind) {}
  Namespace(const Namespace&) = default;
};

struct Node : Object {
  static constexpr Kind kKind = Kind::kNode;
  Node() : Object(kKind) {}
  Node(const Node&) = default;
};

// ---- NetworkPolicy

// A value that is an integer or a string, as a port field may be.
struct IntOrString {
  enum class Type { kInt, kString };
  Type type = Type::kInt;
  int32_t intVal = 0;
  std::string strVal;

  static IntOrString fromInt(int32_t v) { return IntOrString{Type::kInt, v, {}}; }
  static IntOrString fromString(std::string s) {
    return IntOrString{Type::kString, 0, std::move(s)};
  }
  bool isString() const { return type == Type::kString; }
  // The number it holds; for a string, the decimal number the string spells (an optional sign
  // and digits, within 32 bits), or 0 when it spells none ("web" gives 0, "8080" gives 8080).
  int32_t intValue() const;

  friend bool operator==(const IntOrString&, const IntOrString&) = default;
};

struct NetworkPolicyPort {
  std::string protocol = "TCP";  // "TCP" when left out
  std::optional<IntOrString> port;
  std::optional<int32_t> endPort;
};

struct IPBlock {
  std::string cidr;
  std::vector<std::string> except;
};

// Either ipBlock alone, or one or both selectors.
struct NetworkPolicyPeer {
  std::optional<LabelSelector> podSelector;
  std::optional<LabelSelector> namespaceSelector;
  std::optional<IPBlock> ipBlock;
};

// Empty lists stand for absent ones: the wire makes no difference between them.
struct NetworkPolicyIngressRule {
  std::vector<NetworkPolicyPort> ports;
  std::vector<NetworkPolicyPeer> from;
};

struct NetworkPolicyEgressRule {
  std::vector<NetworkPolicyPort> ports;
  std::vector<NetworkPolicyPeer> to;
};

struct NetworkPolicySpec {
  LabelSelector podSelector;  // always present; `{}` selects every pod of the namespace
  // "Ingress" and/or "Egress". When left out: ["Ingress"], plus "Egress" when spec.egress is
  // given.
  std::vector<std::string> policyTypes;
  std::vector<NetworkPolicyIngressRule> ingress;
  std::vector<NetworkPolicyEgressRule> egress;
};

struct NetworkPolicy : Object {
  static constexpr Kind kKind = Kind::kNetworkPolicy;
  NetworkPolicy() : Object(kKind) {}
  NetworkPolicy(const NetworkPolicy&) = default;

  NetworkPolicySpec spec;
};

// ---- AdminNetworkPolicy and BaselineAdminNetworkPolicy (cluster-wide)

// Pods selected by namespace and by pod labels; a selector left out is the empty one.
struct NamespacedPod {
  LabelSelector namespaceSelector;
  LabelSelector podSelector;
};

struct AdminNetworkPolicySubject {
  std::optional<LabelSelector> namespaces;
  std::optional<NamespacedPod> pods;
};

struct PortNumber {
  std::string protocol;
  int32_t port = 0;
};

struct PortRange {
  std::string protocol;  // empty when left out
  int32_t start = 0;
  int32_t end = 0;
};

struct AdminNetworkPolicyPort {
  std::optional<PortNumber> portNumber;
  std::optional<std::string> namedPort;
  std::optional<PortRange> portRange;
};

struct AdminNetworkPolicyIngressPeer {
  std::optional<LabelSelector> namespaces;
  std::optional<NamespacedPod> pods;
};

struct AdminNetworkPolicyEgressPeer {
  std::optional<LabelSelector> namespaces;
  std::optional<NamespacedPod> pods;
  std::optional<LabelSelector> nodes;
  std::vector<std::string> networks;  // CIDR strings, as written
};

struct AdminNetworkPolicyIngressRule {
  std::string action;  // "Allow", "Deny", "Pass" (baseline: "Allow", "Deny"); kept as written
  std::vector<AdminNetworkPolicyIngressPeer> from;
  std::vector<AdminNetworkPolicyPort> ports;  // empty: every port
};

struct AdminNetworkPolicyEgressRule {
  std::string action;
  std::vector<AdminNetworkPolicyEgressPeer> to;
  std::vector<AdminNetworkPolicyPort> ports;
};

struct AdminNetworkPolicySpec {
  int32_t priority = 0;  // absent counts as 0; lower goes first
  AdminNetworkPolicySubject subject;
  std::vector<AdminNetworkPolicyIngressRule> ingress;
  std::vector<AdminNetworkPolicyEgressRule> egress;
};

struct BaselineAdminNetworkPolicySpec {
  AdminNetworkPolicySubject subject;
  std::vector<AdminNetworkPolicyIngressRule> ingress;
  std::vector<AdminNetworkPolicyEgressRule> egress;
};

struct AdminNetworkPolicy : Object {
  static constexpr Kind kKind = Kind::kAdminNetworkPolicy;
  AdminNetworkPolicy() : Object(kKind) {}
  AdminNetworkPolicy(const AdminNetworkPolicy&) = default;

  AdminNetworkPolicySpec spec;
};

struct BaselineAdminNetworkPolicy : Object {
  static constexpr Kind kKind = Kind::kBaselineAdminNetworkPolicy;
  BaselineAdminNetworkPolicy() : Object(kKind) {}
  BaselineAdminNetworkPolicy(const BaselineAdminNetworkPolicy&) = default;

  BaselineAdminNetworkPolicySpec spec;
};

// The object as a T (Pod, Namespace, ...), sharing ownership; nullptr when `obj` is null or of
// another kind.
template <class T>
std::shared_ptr<const T> objectAs(const ObjectPtr& obj) {
  if (obj == nullptr || obj->kind != T::kKind) return nullptr;
  return std::static_pointer_cast<const T>(obj);
}

}  // namespace quellbar
