/*
 * Decodes a NetworkPolicy from parsed JSON. networkPolicy walks metadata and spec. It hands each
 * ingress or egress rule to the networkPolicyRule template, which passes ports to
 * networkPolicyPort and peers to networkPolicyPeer. intOrString reads a port given as a number or
 * a name. Every callback returns false to stop the walk, so the first bad field ends the whole
 * decode. Defaults are filled in only after a successful walk: a missing port protocol becomes
 * TCP, and an empty policyTypes is derived from the rules present.
 */
#include <fmt/format.h>

#include "clusterobjects/object_decoder.h"

namespace quellbar::decode_internal {

// Resets out first, so null leaves the port absent. A string is kept as text and a number must fit
// int32. For example, 80 gives fromInt(80), "dns" gives fromString("dns"), and true fails with
// "expected an integer or a string".
bool ObjectDecoder::intOrString(od::value v, std::optional<IntOrString>& out) {
  od::json_type t{};
  if (!typeOf(v, t)) return false;
  out.reset();
  switch (t) {
    case od::json_type::null:
      return true;
    case od::json_type::string: {
      std::string_view s;
      // A string whose contents cannot be read reports the parser's own message after "malformed
      // JSON".
      if (error_code e = v.get_string().get(s))
        return failValue(fmt::format("malformed JSON: {}", simdjson::error_message(e)));
      out = IntOrString::fromString(std::string(s));
      return true;
    }
    case od::json_type::number: {
      std::optional<int32_t> x;
      // int32 rejects fractions and values outside int32, such as 70000000000.
      if (!int32(v, x)) return false;
      out = IntOrString::fromInt(*x);
      return true;
    }
    default:
      return failValue("expected an integer or a string");
  }
}

bool ObjectDecoder::networkPolicyPort(od::value v, NetworkPolicyPort& p) {
  std::optional<std::string> protocol;
  bool ok = fields(v, [&](std::string_view key, od::value val) {
    if (key == "protocol") return optionalString(val, protocol);
    if (key == "port") return intOrString(val, p.port);
    if (key == "endPort") return int32(val, p.endPort);
    return true;
  });
  if (!ok) return false;
  // A protocol left out becomes TCP, so {"port": 80} decodes as TCP port 80.
  p.protocol = protocol ? std::move(*protocol) : "TCP";
  return true;
}

// Each selector is read into its own optional, so `{}` (present and empty) stays apart from an
// absent key. A null ipBlock clears the block.
bool ObjectDecoder::networkPolicyPeer(od::value v, NetworkPolicyPeer& p) {
  return fields(v, [&](std::string_view key, od::value val) {
    if (key == "podSelector") return selector(val, p.podSelector);
    if (key == "namespaceSelector") return selector(val, p.namespaceSelector);
    if (key == "ipBlock") {
      Shape shape = Shape::kNull;
      if (!expect(val, od::json_type::object, "an object", shape)) return false;
      if (shape == Shape::kNull) {
        p.ipBlock.reset();
        return true;
      }
      // Filled locally and stored only after every field has been read.
      IPBlock block;
      if (!fields(val, [&](std::string_view k, od::value x) {
            if (k == "cidr") return string(x, block.cidr);
            if (k == "except") return stringList(x, block.except);
            return true;
          })) {
        return false;
      }
      // Runs after the walk so that it sees both cidr and except, whichever key comes first.
      block.parseRanges();
      p.ipBlock = std::move(block);
      return true;
    }
    return true;
  });
}

// Shared by ingress and egress rules, which differ only in the key of the peer list ("from" or
// "to") and in the field that receives it.
template <class Rule>
bool ObjectDecoder::networkPolicyRule(od::value v, Rule& r, std::string_view peersKey,
                                      std::vector<NetworkPolicyPeer>& peers) {
  return fields(v, [&](std::string_view key, od::value val) {
    if (key == "ports") {
      return list(val, r.ports,
                  [&](od::value e, NetworkPolicyPort& p) { return networkPolicyPort(e, p); });
    }
    if (key == peersKey) {
      return list(val, peers,
                  [&](od::value e, NetworkPolicyPeer& p) { return networkPolicyPeer(e, p); });
    }
    return true;
  });
}

bool ObjectDecoder::networkPolicy(od::value v, NetworkPolicy& np) {
  bool ok = fields(v, [&](std::string_view key, od::value val) {
    if (key == "metadata") return meta(val, np.metadata);
    if (key == "spec") {
      return fields(val, [&](std::string_view k, od::value x) {
        if (k == "podSelector") return selectorOrEmpty(x, np.spec.podSelector);
        if (k == "policyTypes") return stringList(x, np.spec.policyTypes);
        if (k == "ingress") {
          return list(x, np.spec.ingress, [&](od::value e, NetworkPolicyIngressRule& r) {
            return networkPolicyRule(e, r, "from", r.from);
          });
        }
        if (k == "egress") {
          return list(x, np.spec.egress, [&](od::value e, NetworkPolicyEgressRule& r) {
            return networkPolicyRule(e, r, "to", r.to);
          });
        }
        return true;
      });
    }
    return true;
  });
  // policyTypes is derived only when it is absent or empty: Ingress always, plus Egress when at
  // least one egress rule exists. So {"egress":[{}]} gives [Ingress, Egress] and {"egress":[]}
  // gives [Ingress].
  if (ok && np.spec.policyTypes.empty()) {
    np.spec.policyTypes.push_back("Ingress");
    if (!np.spec.egress.empty()) np.spec.policyTypes.push_back("Egress");
  }
  return ok;
}

}  // namespace quellbar::decode_internal
