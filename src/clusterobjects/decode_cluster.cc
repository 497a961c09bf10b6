/*
 * Decodes ClusterNetworkPolicy JSON, whose subject, peers, protocol entries and ports are one-of
 * objects: known members are decoded and any other member is recorded, not just skipped. oneOf is
 * the shared decoder for them. It passes every member to a per-type callback, which clears `known`
 * for a key it does not handle, and then sets the object's unknownMember flag for each unhandled
 * member that is not null. The tests read these flags through evaluable(). Unnamed members at rule
 * and spec level are skipped without a trace.
 */
#include <utility>

#include "clusterobjects/object_decoder.h"

namespace quellbar::decode_internal {

// Sets `unknown` for any value except null, so an unknown member written as null counts as absent.
// It never clears the flag, so one non-null unknown member is enough to set it for good. It fails
// only when the value's type cannot be read.
bool ObjectDecoder::unknownMember(od::value v, bool& unknown) {
  od::json_type t{};
  if (!typeOf(v, t)) return false;
  if (t != od::json_type::null) unknown = true;
  return true;
}

// Keeps absent and empty apart: null leaves nullopt, while [] gives an empty vector. The tests
// rely on this: networks:[] is evaluable, networks:null is not.
bool ObjectDecoder::optionalStringList(od::value v, std::optional<std::vector<std::string>>& out) {
  Shape shape = Shape::kNull;
  if (!expect(v, od::json_type::array, "an array", shape)) return false;
  out.reset();
  if (shape == Shape::kNull) return true;
  std::vector<std::string> list;
  if (!stringList(v, list)) return false;
  out = std::move(list);
  return true;
}

// T must be default-constructible and carry a bool unknownMember. Null leaves `out` empty. An
// object is decoded into a local T and moved into `out` only after every member has succeeded, so
// a failure leaves `out` reset. `member` returns false on a decoding error.
template <class T, class F>
bool ObjectDecoder::oneOf(od::value v, std::optional<T>& out, F&& member) {
  Shape shape = Shape::kNull;
  if (!expect(v, od::json_type::object, "an object", shape)) return false;
  out.reset();
  if (shape == Shape::kNull) return true;
  T obj;
  if (!fields(v, [&](std::string_view key, od::value val) {
        bool known = true;
        if (!member(key, val, obj, known)) return false;
        return known ? true : unknownMember(val, obj.unknownMember);
      })) {
    return false;
  }
  out = std::move(obj);
  return true;
}

// number and range are both kept when both are given. An empty range object {} still sets `range`,
// with start and end left at their defaults.
bool ObjectDecoder::clusterPort(od::value v, std::optional<ClusterNetworkPolicyPort>& out) {
  return oneOf(v, out,
               [&](std::string_view key, od::value val, ClusterNetworkPolicyPort& p, bool& known) {
                 if (key == "number") return int32(val, p.number);
                 if (key == "range") {
                   Shape shape = Shape::kNull;
                   if (!expect(val, od::json_type::object, "an object", shape)) return false;
                   p.range.reset();
                   if (shape == Shape::kNull) return true;
                   ClusterNetworkPolicyPortRange r;
                   if (!fields(val, [&](std::string_view k, od::value x) {
                         if (k == "start") return int32(x, r.start);
                         if (k == "end") return int32(x, r.end);
                         return true;
                       })) {
                     return false;
                   }
                   p.range = r;
                   return true;
                 }
                 known = false;
                 return true;
               });
}

// Only destinationPort is known. For example, {"destinationPort":{"number":81},"flags":["SYN"]}
// decodes the port but marks the entry unknown.
bool ObjectDecoder::clusterProtocolPorts(od::value v,
                                         std::optional<ClusterNetworkPolicyProtocolPorts>& out) {
  return oneOf(
      v, out,
      [&](std::string_view key, od::value val, ClusterNetworkPolicyProtocolPorts& p, bool& known) {
        if (key == "destinationPort") return clusterPort(val, p.destinationPort);
        known = false;
        return true;
      });
}

bool ObjectDecoder::clusterProtocols(od::value v, std::vector<ClusterNetworkPolicyProtocol>& out) {
  return list(v, out, [&](od::value e, ClusterNetworkPolicyProtocol& proto) {
    std::optional<ClusterNetworkPolicyProtocol> decoded;
    if (!oneOf(
            e, decoded,
            [&](std::string_view key, od::value val, ClusterNetworkPolicyProtocol& p, bool& known) {
              if (key == "tcp") return clusterProtocolPorts(val, p.tcp);
              if (key == "udp") return clusterProtocolPorts(val, p.udp);
              if (key == "sctp") return clusterProtocolPorts(val, p.sctp);
              if (key == "destinationNamedPort") {
                if (!optionalString(val, p.destinationNamedPort)) return false;
                // An empty name is treated as absent. {"destinationNamedPort":""} therefore leaves
                // the entry with no known member set.
                if (p.destinationNamedPort && p.destinationNamedPort->empty()) {
                  p.destinationNamedPort.reset();
                }
                return true;
              }
              known = false;
              return true;
            })) {
      return false;
    }
    // A null entry is an entry without members.
    if (decoded) proto = std::move(*decoded);
    return true;
  });
}

bool ObjectDecoder::clusterIngressRule(od::value v, ClusterNetworkPolicyIngressRule& r) {
  return fields(v, [&](std::string_view key, od::value val) {
    if (key == "name") return string(val, r.name);
    if (key == "action") return string(val, r.action);
    if (key == "protocols") return clusterProtocols(val, r.protocols);
    if (key == "from") {
      return list(val, r.from, [&](od::value e, ClusterNetworkPolicyIngressPeer& peer) {
        std::optional<ClusterNetworkPolicyIngressPeer> decoded;
        if (!oneOf(e, decoded,
                   [&](std::string_view k, od::value x, ClusterNetworkPolicyIngressPeer& p,
                       bool& known) {
                     if (k == "namespaces") return selector(x, p.namespaces);
                     if (k == "pods") return namespacedPod(x, p.pods);
                     known = false;
                     return true;
                   })) {
          return false;
        }
        // A null element decodes to nullopt, which keeps the default-constructed peer.
        if (decoded) peer = std::move(*decoded);
        return true;
      });
    }
    return true;
  });
}

bool ObjectDecoder::clusterEgressRule(od::value v, ClusterNetworkPolicyEgressRule& r) {
  return fields(v, [&](std::string_view key, od::value val) {
    if (key == "name") return string(val, r.name);
    if (key == "action") return string(val, r.action);
    if (key == "protocols") return clusterProtocols(val, r.protocols);
    if (key == "to") {
      return list(val, r.to, [&](od::value e, ClusterNetworkPolicyEgressPeer& peer) {
        std::optional<ClusterNetworkPolicyEgressPeer> decoded;
        if (!oneOf(e, decoded,
                   [&](std::string_view k, od::value x, ClusterNetworkPolicyEgressPeer& p,
                       bool& known) {
                     if (k == "namespaces") return selector(x, p.namespaces);
                     if (k == "pods") return namespacedPod(x, p.pods);
                     if (k == "nodes") return selector(x, p.nodes);
                     if (k == "networks") return optionalStringList(x, p.networks);
                     if (k == "domainNames") return optionalStringList(x, p.domainNames);
                     known = false;
                     return true;
                   })) {
          return false;
        }
        if (decoded) peer = std::move(*decoded);
        // Runs after decoding, even for a null peer or one without networks, so the parsed ranges
        // always come from the final networks list.
        peer.parseRanges();
        return true;
      });
    }
    return true;
  });
}

bool ObjectDecoder::clusterNetworkPolicy(od::value v, ClusterNetworkPolicy& cnp) {
  return fields(v, [&](std::string_view key, od::value val) {
    if (key == "metadata") return meta(val, cnp.metadata);
    // Top-level members other than metadata and spec are skipped.
    if (key != "spec") return true;
    ClusterNetworkPolicySpec& spec = cnp.spec;
    return fields(val, [&](std::string_view k, od::value x) {
      // Spec members are written straight into cnp.spec, one at a time, as they are read.
      if (k == "tier") return string(x, spec.tier);
      if (k == "priority") return int32(x, spec.priority);
      if (k == "subject") {
        std::optional<ClusterNetworkPolicySubject> decoded;
        if (!oneOf(
                x, decoded,
                [&](std::string_view m, od::value y, ClusterNetworkPolicySubject& s, bool& known) {
                  if (m == "namespaces") return selector(y, s.namespaces);
                  if (m == "pods") return namespacedPod(y, s.pods);
                  known = false;
                  return true;
                })) {
          return false;
        }
        // A null subject replaces any earlier one with a default subject. Because both branches
        // assign, a repeated subject member keeps only the last one.
        spec.subject = decoded ? std::move(*decoded) : ClusterNetworkPolicySubject();
        return true;
      }
      if (k == "ingress") {
        return list(x, spec.ingress, [&](od::value e, ClusterNetworkPolicyIngressRule& r) {
          return clusterIngressRule(e, r);
        });
      }
      if (k == "egress") {
        return list(x, spec.egress, [&](od::value e, ClusterNetworkPolicyEgressRule& r) {
          return clusterEgressRule(e, r);
        });
      }
      return true;
    });
  });
}

}  // namespace quellbar::decode_internal
