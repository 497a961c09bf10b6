/*
 * Decodes AdminNetworkPolicy and BaselineAdminNetworkPolicy JSON by nesting ObjectDecoder helpers:
 * each method walks one object's members with fields, hands arrays to list with a per-element
 * decoder, and skips members it does not name. The two policy entry points read metadata and pass
 * spec to adminSpec, which descends through subject, rules, peers and ports. A helper that returns
 * false ends the walk, and the false is returned by every caller above it. Optional sub-objects
 * are built in a local and moved into place only after they decode.
 */
#include "clusterobjects/object_decoder.h"

namespace quellbar::decode_internal {

// A null value leaves `out` empty. An object yields a NamespacedPod whose selectors are those the
// JSON gives. `out` is reset before decoding, so a failed decode also leaves it empty instead of
// holding an earlier value.
bool ObjectDecoder::namespacedPod(od::value v, std::optional<NamespacedPod>& out) {
  Shape shape = Shape::kNull;
  if (!expect(v, od::json_type::object, "an object", shape)) return false;
  out.reset();
  if (shape == Shape::kNull) return true;
  NamespacedPod p;
  if (!fields(v, [&](std::string_view key, od::value val) {
        if (key == "namespaceSelector") return selectorOrEmpty(val, p.namespaceSelector);
        if (key == "podSelector") return selectorOrEmpty(val, p.podSelector);
        return true;
      })) {
    return false;
  }
  out = std::move(p);
  return true;
}

// portNumber and portRange follow the pattern of namespacedPod: null clears the optional, and an
// object is decoded into a local that is assigned only on success. No protocol default is applied
// here; an absent protocol keeps the struct's default.
bool ObjectDecoder::adminPort(od::value v, AdminNetworkPolicyPort& p) {
  return fields(v, [&](std::string_view key, od::value val) {
    if (key == "portNumber") {
      Shape shape = Shape::kNull;
      if (!expect(val, od::json_type::object, "an object", shape)) return false;
      p.portNumber.reset();
      if (shape == Shape::kNull) return true;
      PortNumber n;
      if (!fields(val, [&](std::string_view k, od::value x) {
            if (k == "protocol") return string(x, n.protocol);
            if (k == "port") return int32(x, n.port);
            return true;
          })) {
        return false;
      }
      p.portNumber = std::move(n);
      return true;
    }
    if (key == "namedPort") return optionalString(val, p.namedPort);
    if (key == "portRange") {
      Shape shape = Shape::kNull;
      if (!expect(val, od::json_type::object, "an object", shape)) return false;
      p.portRange.reset();
      if (shape == Shape::kNull) return true;
      PortRange r;
      if (!fields(val, [&](std::string_view k, od::value x) {
            if (k == "protocol") return string(x, r.protocol);
            if (k == "start") return int32(x, r.start);
            if (k == "end") return int32(x, r.end);
            return true;
          })) {
        return false;
      }
      p.portRange = std::move(r);
      return true;
    }
    return true;
  });
}

bool ObjectDecoder::adminPorts(od::value v, std::vector<AdminNetworkPolicyPort>& out) {
  return list(v, out, [&](od::value e, AdminNetworkPolicyPort& p) { return adminPort(e, p); });
}

// Ingress peers read only namespaces and pods; any other peer member, networks among them, is
// skipped.
bool ObjectDecoder::adminIngressRule(od::value v, AdminNetworkPolicyIngressRule& r) {
  return fields(v, [&](std::string_view key, od::value val) {
    if (key == "action") return string(val, r.action);
    if (key == "name") return string(val, r.name);
    if (key == "ports") return adminPorts(val, r.ports);
    if (key == "from") {
      return list(val, r.from, [&](od::value e, AdminNetworkPolicyIngressPeer& p) {
        return fields(e, [&](std::string_view k, od::value x) {
          if (k == "namespaces") return selector(x, p.namespaces);
          if (k == "pods") return namespacedPod(x, p.pods);
          return true;
        });
      });
    }
    return true;
  });
}

bool ObjectDecoder::adminEgressRule(od::value v, AdminNetworkPolicyEgressRule& r) {
  return fields(v, [&](std::string_view key, od::value val) {
    if (key == "action") return string(val, r.action);
    if (key == "name") return string(val, r.name);
    if (key == "ports") return adminPorts(val, r.ports);
    if (key == "to") {
      return list(val, r.to, [&](od::value e, AdminNetworkPolicyEgressPeer& p) {
        if (!fields(e, [&](std::string_view k, od::value x) {
              if (k == "namespaces") return selector(x, p.namespaces);
              if (k == "pods") return namespacedPod(x, p.pods);
              if (k == "nodes") return selector(x, p.nodes);
              if (k == "networks") return stringList(x, p.networks);
              return true;
            })) {
          return false;
        }
        // Called after every member of the peer has been read, so it sees the final networks list
        // whatever order the members come in. It also runs for peers without networks, but never
        // for a peer that failed to decode.
        p.parseRanges();
        return true;
      });
    }
    return true;
  });
}

// Shared by both policy kinds. `priority` is where a priority member is written. When it is
// nullptr, a priority member falls through to the final return and is skipped with no type check.
// Here subject is read as a plain object and not as a one-of, so unknown subject members are
// simply ignored.
template <class Spec>
bool ObjectDecoder::adminSpec(od::value v, Spec& spec, int32_t* priority) {
  return fields(v, [&](std::string_view key, od::value val) {
    if (key == "priority" && priority != nullptr) return int32(val, *priority);
    if (key == "subject") {
      return fields(val, [&](std::string_view k, od::value x) {
        if (k == "namespaces") return selector(x, spec.subject.namespaces);
        if (k == "pods") return namespacedPod(x, spec.subject.pods);
        return true;
      });
    }
    if (key == "ingress") {
      return list(val, spec.ingress, [&](od::value e, AdminNetworkPolicyIngressRule& r) {
        return adminIngressRule(e, r);
      });
    }
    if (key == "egress") {
      return list(val, spec.egress, [&](od::value e, AdminNetworkPolicyEgressRule& r) {
        return adminEgressRule(e, r);
      });
    }
    return true;
  });
}

bool ObjectDecoder::adminNetworkPolicy(od::value v, AdminNetworkPolicy& anp) {
  return fields(v, [&](std::string_view key, od::value val) {
    if (key == "metadata") return meta(val, anp.metadata);
    if (key == "spec") return adminSpec(val, anp.spec, &anp.spec.priority);
    return true;
  });
}

bool ObjectDecoder::baselineAdminNetworkPolicy(od::value v, BaselineAdminNetworkPolicy& banp) {
  return fields(v, [&](std::string_view key, od::value val) {
    if (key == "metadata") return meta(val, banp.metadata);
    // The baseline spec has no priority to fill.
    if (key == "spec") return adminSpec(val, banp.spec, nullptr);
    return true;
  });
}

}  // namespace quellbar::decode_internal
