#pragma once
// Records of the seven kinds of cluster objects that the agent reads, holding only the fields it
// uses. Field names mirror the wire (JSON) paths: pod.spec.nodeName, policy.spec.podSelector;
// `namespace_` stands for the C++ keyword.
//
// Objects are immutable once built and shared by reference (ObjectPtr): the watch caches hand
// the same object to every reader and nobody changes it. Reading a shared object from any
// number of threads is safe.
#include <cstdint>
#include <iterator>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/ip.h"
#include "clusterobjects/index_iterator.h"
#include "clusterobjects/labels.h"

namespace quellbar {

enum class Kind {
  kPod,
  kNamespace,
  kNode,
  kNetworkPolicy,
  kAdminNetworkPolicy,
  kBaselineAdminNetworkPolicy,
  kClusterNetworkPolicy
};

// "Pod", "Namespace", "Node", "NetworkPolicy", "AdminNetworkPolicy", "BaselineAdminNetworkPolicy",
// "ClusterNetworkPolicy".
std::string_view kindName(Kind kind);
// True for the kinds whose objects live in a namespace (Pod, NetworkPolicy).
bool isNamespaced(Kind kind);

// The annotation that puts a policy in dry-run when its value is "true": judged, never enforced.
inline constexpr std::string_view kDryRunAnnotation = "quellbar.io/dry-run";

struct ObjectMeta {
  std::string name;
  std::string namespace_;       // empty for cluster-wide kinds
  std::string resourceVersion;  // decimal text; grows with each change in the cluster
  Labels labels;                // absent on the wire means no labels
  // How many metadata.managedFields entries the object arrived with. Their content is never
  // kept; the pod cache's transform sets this to 0 (see Pod::withoutManagedFields).
  uint32_t managedFields = 0;
  // metadata.annotations holds kDryRunAnnotation with the value "true" (any other value, or none,
  // leaves it false). The only annotation kept; it means something for the policy kinds only.
  bool dryRun = false;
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

// The transport protocol of a container port. The cluster accepts "TCP", "UDP" and "SCTP";
// any other text is held as unsupported, which equals no text at all. A packet's protocol is
// one of the three or none, so such a port matches no packet, exactly as its text would not
// have. One byte; a plain value.
class Protocol {
 public:
  enum class Value : uint8_t { kTCP, kUDP, kSCTP, kUnsupported };

  constexpr Protocol() = default;  // TCP, the cluster's default
  constexpr explicit Protocol(Value v) : value_(v) {}
  // "TCP", "UDP" or "SCTP"; any other text (the empty one too) gives kUnsupported.
  static Protocol fromName(std::string_view name);

  Value value() const { return value_; }
  bool supported() const { return value_ != Value::kUnsupported; }
  // "TCP", "UDP" or "SCTP"; "unsupported" for kUnsupported, which still equals no text.
  std::string_view name() const;

  // True when `text` is the name of this (supported) protocol.
  friend bool operator==(Protocol p, std::string_view text) {
    return p.supported() && p.name() == text;
  }
  friend bool operator==(Protocol a, Protocol b) = default;

 private:
  Value value_ = Value::kTCP;
};

// A port of a container. `name` views characters held by the pod's containers (see
// PodContainers): it is valid as long as the pod, or any copy of its containers, is.
struct ContainerPort {
  std::string_view name;  // may be empty
  int32_t containerPort = 0;
  Protocol protocol;  // TCP when left out
};

// One container of a pod: a view of its ports inside the pod's PodContainers.
struct Container {
  std::span<const ContainerPort> ports;
};

// The containers of a pod with their ports, in the order the pod lists them. All ports and
// their names are held in one immutable block that copies share (the type is one pointer
// wide), so a copy of a pod costs no copy of its ports. Safe to read and copy from any thread.
class PodContainers {
 public:
  PodContainers() = default;  // no containers

  size_t size() const;
  bool empty() const { return size() == 0; }
  // The i-th container, i < size().
  Container operator[](size_t i) const;
  // The ports of all containers, container by container.
  std::span<const ContainerPort> ports() const;
  // Bytes held by the block (shared with copies), its reference count included.
  size_t heapBytes() const;

  using iterator = IndexIterator < PodContainers, Container, &PodContainers::operator[]>;
  iterator begin() const { return iterator(this, 0); }
  iterator end() const { return iterator(this, size()); }

  // Collects containers and ports, then builds the block in one allocation. The names given
  // are views: their characters must stay valid until build(), which copies them. Not
  // thread-safe; reusable after clear().
  class Builder {
   public:
    Builder() = default;
    // Starts with the containers of `from` (which must outlive build()).
    explicit Builder(const PodContainers& from);
    // Starts a container; the ports added after it belong to it.
    void addContainer();
    // Adds a port to the last container started (starting one when there is none).
    void addPort(const ContainerPort& port);
    // Removes the ports of the last container started.
    void clearLastContainer();
    void clear();
    // The containers collected so far; no block (and no allocation) for no containers. When
    // one of the last few blocks built on this thread holds the same containers, that block is
    // shared instead: the pods of one workload carry equal containers and are decoded one after
    // another, so a cache of many pods holds their ports once.
    PodContainers build() const;

   private:
    // True when `c` holds exactly the containers collected (names compared by text).
    bool sameAs(const PodContainers& c) const;
    PodContainers buildNew() const;

    std::vector<ContainerPort> ports_;
    std::vector<uint32_t> ends_;  // per container, the index after its last port
  };

 private:
  // The block: the container count n, n port end indexes (padded to 8 bytes), the ports, then
  // the characters of their names.
  const uint32_t* header() const { return reinterpret_cast<const uint32_t*>(block_.data()); }
  const ContainerPort* portArray() const;

  SharedBlock block_;
};

struct PodSpec {
  std::string nodeName;  // empty while the pod is not scheduled
  bool hostNetwork = false;
  PodContainers containers;  // init and ephemeral containers are not kept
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
  // carries none, otherwise a copy (its labels and containers are shared with the original,
  // not copied).
  static std::shared_ptr<const Pod> withoutManagedFields(std::shared_ptr<const Pod> pod);
};

// ---- Namespace and Node

// A Namespace: name and labels only.
struct Namespace : Object {
  static constexpr Kind kKind = Kind::kNamespace;
  Namespace() : Object(kKind) {}
  Namespace(const Namespace&) = default;
};

// One entry of a Node's status.addresses: an IP address or a host name, as `type` says.
struct NodeAddress {
  std::string type;  // "InternalIP", "ExternalIP", "Hostname", ...; not used
  std::string address;
};

struct NodeStatus {
  std::vector<NodeAddress> addresses;
  // The addresses that are bare IPv4 or IPv6 addresses, parsed by parseAddresses() (which the
  // decoder calls), in order and without repeats; host names and other text are left out.
  std::vector<IPAddr> ips;
  void parseAddresses();
};

// A Node: name, labels and addresses.
struct Node : Object {
  static constexpr Kind kKind = Kind::kNode;
  Node() : Object(kKind) {}
  Node(const Node&) = default;

  NodeStatus status;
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

  // cidr and except parsed (strictly, as parseCIDR does) by parseRanges(), which the decoder
  // calls, so that the packet path reads no text; an entry that does not parse has no range.
  // A block built by hand has rangesParsed false until parseRanges() is called, and its
  // readers then parse the texts themselves.
  bool rangesParsed = false;
  std::optional<CIDR> cidrRange;
  std::vector<std::optional<CIDR>> exceptRanges;
  void parseRanges();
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

  // networks parsed by parseRanges(), in the same order, as IPBlock's ranges.
  bool networkRangesParsed = false;
  std::vector<std::optional<CIDR>> networkRanges;
  void parseRanges();
};

// `name` only labels the rule in logs; it takes no part in matching.
struct AdminNetworkPolicyIngressRule {
  std::string action;  // "Allow", "Deny", "Pass" (baseline: "Allow", "Deny"); kept as written
  std::vector<AdminNetworkPolicyIngressPeer> from;
  std::vector<AdminNetworkPolicyPort> ports;  // empty: every port
  std::string name;                           // empty when left out
};

struct AdminNetworkPolicyEgressRule {
  std::string action;
  std::vector<AdminNetworkPolicyEgressPeer> to;
  std::vector<AdminNetworkPolicyPort> ports;
  std::string name;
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

// ---- ClusterNetworkPolicy (cluster-wide)
//
// Several of its objects hold exactly one member out of a list (the subject, a peer, a
// protocol entry, `tcp`/`udp`/`sctp`, `destinationPort`). Each records the members it knows
// (null counts as absent) and whether it held any other member: such an object, or one without
// a known member, cannot be evaluated (evaluable() false), and the rule holding it then fails
// closed. Lists left out, null and empty are the same.

struct ClusterNetworkPolicySubject {
  std::optional<LabelSelector> namespaces;
  std::optional<NamespacedPod> pods;
  bool unknownMember = false;
  bool evaluable() const { return !unknownMember && (namespaces || pods); }
};

// Both ends are included; an end left out matches no port.
struct ClusterNetworkPolicyPortRange {
  std::optional<int32_t> start;
  std::optional<int32_t> end;
};

// `destinationPort`: one port or a range.
struct ClusterNetworkPolicyPort {
  std::optional<int32_t> number;
  std::optional<ClusterNetworkPolicyPortRange> range;
  bool unknownMember = false;
  bool evaluable() const { return !unknownMember && (number || range); }
};

// `tcp`, `udp` or `sctp`.
struct ClusterNetworkPolicyProtocolPorts {
  std::optional<ClusterNetworkPolicyPort> destinationPort;
  bool unknownMember = false;
  bool evaluable() const {
    return !unknownMember && destinationPort && destinationPort->evaluable();
  }
};

// One entry of a rule's `protocols`. An empty destinationNamedPort counts as absent.
struct ClusterNetworkPolicyProtocol {
  std::optional<ClusterNetworkPolicyProtocolPorts> tcp;
  std::optional<ClusterNetworkPolicyProtocolPorts> udp;
  std::optional<ClusterNetworkPolicyProtocolPorts> sctp;
  std::optional<std::string> destinationNamedPort;
  bool unknownMember = false;
  // False also when one of its tcp/udp/sctp members is not evaluable.
  bool evaluable() const;
};

// `nodes`, `networks` and `domainNames` are egress members: an ingress peer holding one of them
// records it as unknown.
struct ClusterNetworkPolicyIngressPeer {
  std::optional<LabelSelector> namespaces;
  std::optional<NamespacedPod> pods;
  bool unknownMember = false;
  bool evaluable() const { return !unknownMember && (namespaces || pods); }
};

struct ClusterNetworkPolicyEgressPeer {
  std::optional<LabelSelector> namespaces;
  std::optional<NamespacedPod> pods;
  std::optional<LabelSelector> nodes;
  std::optional<std::vector<std::string>> networks;     // CIDR strings, as written
  std::optional<std::vector<std::string>> domainNames;  // as written
  bool unknownMember = false;
  bool evaluable() const {
    return !unknownMember && (namespaces || pods || nodes || networks || domainNames);
  }

  // networks parsed by parseRanges() (which the decoder calls), in the same order; an entry
  // that does not parse has no range.
  bool networkRangesParsed = false;
  std::vector<std::optional<CIDR>> networkRanges;
  void parseRanges();
};

// `name` only labels the rule in logs and decisions; `action` is kept as written.
struct ClusterNetworkPolicyIngressRule {
  std::string name;
  std::string action;
  std::vector<ClusterNetworkPolicyIngressPeer> from;
  std::vector<ClusterNetworkPolicyProtocol> protocols;  // empty: every protocol and port
};

struct ClusterNetworkPolicyEgressRule {
  std::string name;
  std::string action;
  std::vector<ClusterNetworkPolicyEgressPeer> to;
  std::vector<ClusterNetworkPolicyProtocol> protocols;
};

struct ClusterNetworkPolicySpec {
  std::string tier;      // "Admin" or "Baseline"; kept as written, empty when left out
  int32_t priority = 0;  // absent counts as 0; lower goes first
  ClusterNetworkPolicySubject subject;
  std::vector<ClusterNetworkPolicyIngressRule> ingress;
  std::vector<ClusterNetworkPolicyEgressRule> egress;
};

struct ClusterNetworkPolicy : Object {
  static constexpr Kind kKind = Kind::kClusterNetworkPolicy;
  ClusterNetworkPolicy() : Object(kKind) {}
  ClusterNetworkPolicy(const ClusterNetworkPolicy&) = default;

  ClusterNetworkPolicySpec spec;
};

// The object as a T (Pod, Namespace, ...), sharing ownership; nullptr when `obj` is null or of
// another kind.
template <class T>
std::shared_ptr<const T> objectAs(const ObjectPtr& obj) {
  if (obj == nullptr || obj->kind != T::kKind) return nullptr;
  return std::static_pointer_cast<const T>(obj);
}

}  // namespace quellbar
