/*
 * Decodes pods, namespaces, nodes and metadata-only objects from parsed JSON, reading only the
 * fields they keep and skipping all others. pod walks metadata, spec and status. containers
 * gathers every container and its ports into one thread-local builder and builds a PodContainers
 * from it, with containerPort reading each port. node parses its addresses once the walk has
 * collected all of them.
 */
#include "clusterobjects/object_decoder.h"

namespace quellbar::decode_internal {

// A null name gives an empty name. A protocol the cluster does not accept, such as ICMP, still
// decodes; Protocol::fromName keeps it as unsupported.
bool ObjectDecoder::containerPort(od::value v, ContainerPort& p) {
  std::optional<std::string_view> protocol;
  bool ok = fields(v, [&](std::string_view key, od::value val) {
    if (key == "name") {
      std::optional<std::string_view> name;
      if (!stringView(val, name)) return false;
      p.name = name.value_or(std::string_view());
      return true;
    }
    if (key == "containerPort") return int32(val, p.containerPort);
    if (key == "protocol") return stringView(val, protocol);
    return true;
  });
  if (!ok) return false;
  // The cluster's default for a protocol left out or empty is TCP.
  p.protocol = protocol && !protocol->empty() ? Protocol::fromName(*protocol) : Protocol();
  return true;
}

bool ObjectDecoder::containers(od::value v, PodContainers& out) {
  // Scratch kept by the thread between calls; containers never nest, so one suffices.
  thread_local PodContainers::Builder builder;
  builder.clear();
  size_t added = 0;
  // added counts containers plus ports; the count decides at the end whether the builder's storage
  // is dropped.
  bool ok = elements(v, [&](od::value c) {
    // The container is added before its fields are read, so {"name":"c2"} still appears, with no
    // ports.
    builder.addContainer();
    ++added;
    return fields(c, [&](std::string_view key, od::value val) {
      if (key != "ports") return true;
      builder.clearLastContainer();  // a repeated field counts once, as its last value
      return elements(val, [&](od::value pv) {
        ContainerPort p;
        if (!containerPort(pv, p)) return false;
        builder.addPort(p);
        ++added;
        return true;
      });
    });
  });
  // out changes only on success. A repeated "containers" key calls this again, and the last list
  // replaces the earlier one.
  if (ok) out = builder.build();
  builder.clear();
  // A pod of very many containers or ports does not leave its scratch with the thread for good.
  if (added > 4096) builder = PodContainers::Builder();
  return ok;
}

bool ObjectDecoder::pod(od::value v, Pod& pod) {
  return fields(v, [&](std::string_view key, od::value val) {
    if (key == "metadata") return meta(val, pod.metadata);
    if (key == "spec") {
      return fields(val, [&](std::string_view k, od::value x) {
        if (k == "nodeName") return string(x, pod.spec.nodeName);
        if (k == "hostNetwork") return boolean(x, pod.spec.hostNetwork);
        if (k == "containers") return containers(x, pod.spec.containers);
        return true;
      });
    }
    if (key == "status") {
      return fields(val, [&](std::string_view k, od::value x) {
        if (k == "phase") return string(x, pod.status.phase);
        if (k == "podIPs") {
          return list(x, pod.status.podIPs, [&](od::value e, PodIP& ip) {
            return fields(e, [&](std::string_view ik, od::value iv) {
              return ik == "ip" ? string(iv, ip.ip) : true;
            });
          });
        }
        return true;
      });
    }
    return true;
  });
}

bool ObjectDecoder::metaOnly(od::value v, Object& obj) {
  return fields(v, [&](std::string_view key, od::value val) {
    return key == "metadata" ? meta(val, obj.metadata) : true;
  });
}

// A Namespace keeps only its metadata, so metaOnly decodes it as a whole.
bool ObjectDecoder::metaOnlyNamespace(od::value v, Namespace& ns) { return metaOnly(v, ns); }

bool ObjectDecoder::node(od::value v, Node& node) {
  if (!fields(v, [&](std::string_view key, od::value val) {
        if (key == "metadata") return meta(val, node.metadata);
        if (key != "status") return true;
        return fields(val, [&](std::string_view k, od::value x) {
          if (k != "addresses") return true;
          return list(x, node.status.addresses, [&](od::value e, NodeAddress& a) {
            return fields(e, [&](std::string_view ak, od::value av) {
              if (ak == "type") return string(av, a.type);
              if (ak == "address") return string(av, a.address);
              return true;
            });
          });
        });
      })) {
    return false;
  }
  // Skipped when the walk fails. Running it after the walk means every address is present whatever
  // the key order.
  node.status.parseAddresses();
  return true;
}

}  // namespace quellbar::decode_internal
