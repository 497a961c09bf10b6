#pragma once
// The decoders of the cluster objects of each kind, over the JSON reading layer. Internal to
// clusterobjects: the public entry points are in decode.h.
#include <string>

#include "clusterobjects/decode.h"
#include "clusterobjects/json_reader.h"
#include "clusterobjects/objects.h"

namespace quellbar::decode_internal {

// Reads cluster objects into records. Not thread-safe: one decoder per document, on one thread.
class ObjectDecoder : public JsonReader {
 public:
  void reset() {
    JsonReader::reset();
    objectName_.clear();
  }

  // Shared by every kind, and the object of a kind (decode.cc).

  // A map of string to string.
  bool labels(od::value v, Labels& out);
  // A label selector; nullopt for null.
  bool selector(od::value v, std::optional<LabelSelector>& out);
  // A label selector that counts as `{}` when left out.
  bool selectorOrEmpty(od::value v, LabelSelector& out);
  // metadata.annotations, read for kDryRunAnnotation only.
  bool dryRunAnnotation(od::value v, bool& out);
  bool meta(od::value v, ObjectMeta& m);
  template <class T, class F>
  ObjectPtr build(od::value v, F decode);
  // "namespace/name" of the last object whose name was read, for error messages.
  const std::string& objectName() const { return objectName_; }
  // One object of `kind`, or nullptr after a failure.
  ObjectPtr object(Kind kind, od::value v);
  bool status(od::value v, ApiStatus& s);

  // Pod, Namespace and Node (decode_pod.cc).

  // A container port; its name views the parser's buffer until the containers are built.
  bool containerPort(od::value v, ContainerPort& p);
  bool containers(od::value v, PodContainers& out);
  bool pod(od::value v, Pod& pod);
  // Namespace: metadata only. Node: metadata and status.addresses.
  bool metaOnly(od::value v, Object& obj);
  bool metaOnlyNamespace(od::value v, Namespace& ns);
  bool node(od::value v, Node& node);

  // NetworkPolicy (decode_networkpolicy.cc).

  bool intOrString(od::value v, std::optional<IntOrString>& out);
  bool networkPolicyPort(od::value v, NetworkPolicyPort& p);
  bool networkPolicyPeer(od::value v, NetworkPolicyPeer& p);
  template <class Rule>
  bool networkPolicyRule(od::value v, Rule& r, std::string_view peersKey,
                         std::vector<NetworkPolicyPeer>& peers);
  bool networkPolicy(od::value v, NetworkPolicy& np);

  // AdminNetworkPolicy and BaselineAdminNetworkPolicy (decode_admin.cc).

  bool namespacedPod(od::value v, std::optional<NamespacedPod>& out);
  bool adminPort(od::value v, AdminNetworkPolicyPort& p);
  bool adminPorts(od::value v, std::vector<AdminNetworkPolicyPort>& out);
  bool adminIngressRule(od::value v, AdminNetworkPolicyIngressRule& r);
  bool adminEgressRule(od::value v, AdminNetworkPolicyEgressRule& r);
  // The spec of both admin kinds; `priority` is null for the baseline kind, which has none.
  template <class Spec>
  bool adminSpec(od::value v, Spec& spec, int32_t* priority);
  bool adminNetworkPolicy(od::value v, AdminNetworkPolicy& anp);
  bool baselineAdminNetworkPolicy(od::value v, BaselineAdminNetworkPolicy& banp);

  // ClusterNetworkPolicy (decode_cluster.cc).

  // Sets `unknown` when `v`, the value of a member the decoder does not know, is not null.
  bool unknownMember(od::value v, bool& unknown);
  // A list of strings; nullopt for null.
  bool optionalStringList(od::value v, std::optional<std::vector<std::string>>& out);
  // An object of which one member is expected (T has `unknownMember`); nullopt for null.
  // member(key, value, obj, known) reads a member it knows and clears `known` for any other.
  template <class T, class F>
  bool oneOf(od::value v, std::optional<T>& out, F&& member);
  bool clusterPort(od::value v, std::optional<ClusterNetworkPolicyPort>& out);
  bool clusterProtocolPorts(od::value v, std::optional<ClusterNetworkPolicyProtocolPorts>& out);
  bool clusterProtocols(od::value v, std::vector<ClusterNetworkPolicyProtocol>& out);
  bool clusterIngressRule(od::value v, ClusterNetworkPolicyIngressRule& r);
  bool clusterEgressRule(od::value v, ClusterNetworkPolicyEgressRule& r);
  bool clusterNetworkPolicy(od::value v, ClusterNetworkPolicy& cnp);

 private:
  std::string objectName_;
};

}  // namespace quellbar::decode_internal
