#include "clusterobjects/decode.h"

#include <fmt/format.h>
#include <simdjson.h>

#include <cstring>
#include <limits>

namespace quellbar {
namespace {

namespace od = simdjson::ondemand;
using simdjson::error_code;

// A parser and a padded copy of the input per thread: simdjson reads up to SIMDJSON_PADDING
// bytes past the end of its input, which a caller's string_view does not promise.
struct ThreadParser {
  od::parser parser;
  std::unique_ptr<char[]> buf;
  size_t cap = 0;

  // The parser's buffers grow to the largest document seen; beyond this they are given back
  // after each use, so that a thread that once decoded a big list does not keep it forever.
  static constexpr size_t kKeepBytes = size_t{1} << 20;

  simdjson::padded_string_view pad(std::string_view json) {
    const size_t need = json.size() + simdjson::SIMDJSON_PADDING;
    if (cap < need) {
      buf.reset(new char[need]);
      cap = need;
    }
    std::memcpy(buf.get(), json.data(), json.size());
    std::memset(buf.get() + json.size(), 0, simdjson::SIMDJSON_PADDING);
    return simdjson::padded_string_view(buf.get(), json.size(), cap);
  }

  void release() {
    if (cap > kKeepBytes) {
      parser = od::parser();
      buf.reset();
      cap = 0;
    }
  }
};

ThreadParser& threadParser() {
  thread_local ThreadParser tp;
  return tp;
}

struct ReleaseAtEnd {
  ThreadParser& tp;
  ~ReleaseAtEnd() { tp.release(); }
};

// Walks the ondemand document and fills records. On failure it records what went wrong; the
// field path is assembled while the failure travels back up, so success costs nothing.
class Decoder {
 public:
  // ---- failures

  // A value of the wrong type or out of range: the rest of the document is still readable.
  bool failValue(std::string what) {
    what_ = std::move(what);
    return false;
  }
  // The document itself is broken: nothing after this point can be trusted.
  bool failJson(error_code e) {
    what_ = fmt::format("malformed JSON: {}", simdjson::error_message(e));
    fatal_ = true;
    return false;
  }
  // Prepends a field name or index to the path of the failure.
  void at(std::string_view field) { path_.emplace_back(field); }
  void atIndex(size_t i) { path_.push_back(fmt::format("[{}]", i)); }

  bool fatal() const { return fatal_; }
  std::string path() const {
    std::string out;
    for (auto it = path_.rbegin(); it != path_.rend(); ++it) {
      if (!out.empty() && (*it)[0] != '[') out += '.';
      out += *it;
    }
    return out;
  }
  Error error(std::string_view context) const {
    std::string p = path();
    if (p.empty()) return Error::format(Code::kInvalidArgument, "decoding {}: {}", context, what_);
    return Error::format(Code::kInvalidArgument, "decoding {}: {}: {}", context, p, what_);
  }
  void reset() {
    path_.clear();
    what_.clear();
    fatal_ = false;
    objectName_.clear();
  }

  // ---- value shapes

  enum class Shape { kNull, kPresent };

  // The JSON type of `v`. simdjson tells the type by the first character only; a literal
  // that starts like null but is not null is refused here rather than read as an absent field.
  bool typeOf(od::value& v, od::json_type& t) {
    if (error_code e = v.type().get(t)) return failJson(e);
    if (t == od::json_type::null) {
      bool isNull = false;
      if (v.is_null().get(isNull) != simdjson::SUCCESS || !isNull) {
        return failValue("malformed JSON: invalid literal");
      }
    }
    return true;
  }

  // Checks that `v` is of type `want` (described as `desc` in an error) or null.
  bool expect(od::value& v, od::json_type want, const char* desc, Shape& shape) {
    od::json_type t{};
    if (!typeOf(v, t)) return false;
    if (t == od::json_type::null) {
      shape = Shape::kNull;
      return true;
    }
    if (t != want) return failValue(fmt::format("expected {}", desc));
    shape = Shape::kPresent;
    return true;
  }

  // Calls f(key, value) for each field of the object `v`; null is an object without fields.
  template <class F>
  bool fields(od::value v, F&& f) {
    Shape shape = Shape::kNull;
    if (!expect(v, od::json_type::object, "an object", shape)) return false;
    if (shape == Shape::kNull) return true;
    od::object obj;
    if (error_code e = v.get_object().get(obj)) return failJson(e);
    for (auto item : obj) {
      od::field field;
      if (error_code e = std::move(item).get(field)) return failJson(e);
      std::string_view key;
      if (error_code e = field.unescaped_key().get(key)) return failJson(e);
      if (!f(key, field.value())) {
        at(key);
        return false;
      }
    }
    return true;
  }

  // Calls f(element) for each element of the array `v`; null is an empty array.
  template <class F>
  bool elements(od::value v, F&& f) {
    Shape shape = Shape::kNull;
    if (!expect(v, od::json_type::array, "an array", shape)) return false;
    if (shape == Shape::kNull) return true;
    od::array arr;
    if (error_code e = v.get_array().get(arr)) return failJson(e);
    size_t i = 0;
    for (auto item : arr) {
      od::value elem;
      // simdjson's get() takes the result as an rvalue only.
      // NOLINTNEXTLINE(performance-move-const-arg)
      if (error_code e = std::move(item).get(elem)) return failJson(e);
      if (!f(elem)) {
        atIndex(i);
        return false;
      }
      ++i;
    }
    return true;
  }

  // Appends one element per array entry, decoded by f(value, T&).
  template <class T, class F>
  bool list(od::value v, std::vector<T>& out, F&& f) {
    out.clear();
    bool ok = elements(v, [&](od::value e) {
      out.emplace_back();
      return f(e, out.back());
    });
    if (ok && out.capacity() != out.size()) out.shrink_to_fit();
    return ok;
  }

  // A string, or nullopt for null.
  bool stringView(od::value v, std::optional<std::string_view>& out) {
    Shape shape = Shape::kNull;
    if (!expect(v, od::json_type::string, "a string", shape)) return false;
    out.reset();
    if (shape == Shape::kNull) return true;
    std::string_view s;
    if (error_code e = v.get_string().get(s))
      return failValue(fmt::format("malformed JSON: {}", simdjson::error_message(e)));
    out = s;
    return true;
  }

  bool string(od::value v, std::string& out) {
    std::optional<std::string_view> s;
    if (!stringView(v, s)) return false;
    // A new string of exactly the needed capacity (assign would round it up).
    out = std::string(s.value_or(std::string_view()));
    return true;
  }

  bool optionalString(od::value v, std::optional<std::string>& out) {
    std::optional<std::string_view> s;
    if (!stringView(v, s)) return false;
    if (s) {
      out.emplace(*s);
    } else {
      out.reset();
    }
    return true;
  }

  bool int32(od::value v, std::optional<int32_t>& out) {
    Shape shape = Shape::kNull;
    if (!expect(v, od::json_type::number, "a 32-bit integer", shape)) return false;
    out.reset();
    if (shape == Shape::kNull) return true;
    int64_t x;
    if (v.get_int64().get(x) != simdjson::SUCCESS || x < std::numeric_limits<int32_t>::min() ||
        x > std::numeric_limits<int32_t>::max()) {
      return failValue("expected a 32-bit integer");
    }
    out = static_cast<int32_t>(x);
    return true;
  }

  bool int32(od::value v, int32_t& out) {
    std::optional<int32_t> x;
    if (!int32(v, x)) return false;
    out = x.value_or(0);
    return true;
  }

  bool boolean(od::value v, bool& out) {
    Shape shape = Shape::kNull;
    if (!expect(v, od::json_type::boolean, "a boolean", shape)) return false;
    out = false;
    if (shape == Shape::kNull) return true;
    if (error_code e = v.get_bool().get(out))
      return failValue(fmt::format("malformed JSON: {}", simdjson::error_message(e)));
    return true;
  }

  bool stringList(od::value v, std::vector<std::string>& out) {
    return list(v, out, [&](od::value e, std::string& s) { return string(e, s); });
  }

  // A map of string to string.
  bool labels(od::value v, Labels& out) {
    // Scratch kept by the thread between calls; labels never nest, so one suffices.
    thread_local std::vector<Labels::Entry> entries_;
    entries_.clear();
    bool ok = fields(v, [&](std::string_view key, od::value val) {
      std::optional<std::string_view> s;
      if (!stringView(val, s)) return false;
      entries_.emplace_back(key, s.value_or(std::string_view()));
      return true;
    });
    if (!ok) return false;
    out = Labels::fromEntries(entries_);
    return true;
  }

  // A label selector; nullopt for null.
  bool selector(od::value v, std::optional<LabelSelector>& out) {
    Shape shape = Shape::kNull;
    if (!expect(v, od::json_type::object, "an object", shape)) return false;
    out.reset();
    if (shape == Shape::kNull) return true;
    Labels matchLabels;
    std::vector<LabelSelectorRequirement> exprs;
    bool ok = fields(v, [&](std::string_view key, od::value val) {
      if (key == "matchLabels") return labels(val, matchLabels);
      if (key == "matchExpressions") {
        return list(val, exprs, [&](od::value e, LabelSelectorRequirement& r) {
          return fields(e, [&](std::string_view k, od::value x) {
            if (k == "key") return string(x, r.key);
            if (k == "operator") return string(x, r.operator_);
            if (k == "values") return stringList(x, r.values);
            return true;
          });
        });
      }
      return true;
    });
    if (!ok) return false;
    out.emplace(std::move(matchLabels), std::move(exprs));
    return true;
  }

  // A label selector that counts as `{}` when left out.
  bool selectorOrEmpty(od::value v, LabelSelector& out) {
    std::optional<LabelSelector> s;
    if (!selector(v, s)) return false;
    out = s ? std::move(*s) : LabelSelector();
    return true;
  }

  // ---- records

  bool meta(od::value v, ObjectMeta& m) {
    return fields(v, [&](std::string_view key, od::value val) {
      if (key == "name") return string(val, m.name);
      if (key == "namespace") return string(val, m.namespace_);
      if (key == "resourceVersion") return string(val, m.resourceVersion);
      if (key == "labels") return labels(val, m.labels);
      if (key == "managedFields") {
        uint32_t n = 0;
        if (!elements(val, [&](od::value) {
              ++n;
              return true;
            })) {
          return false;
        }
        m.managedFields = n;
        return true;
      }
      return true;
    });
  }

  // A container port; its name views the parser's buffer until the containers are built.
  bool containerPort(od::value v, ContainerPort& p) {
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

  bool containers(od::value v, PodContainers& out) {
    // Scratch kept by the thread between calls; containers never nest, so one suffices.
    thread_local PodContainers::Builder builder;
    builder.clear();
    size_t added = 0;
    bool ok = elements(v, [&](od::value c) {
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
    if (ok) out = builder.build();
    builder.clear();
    // A pod of very many containers or ports does not leave its scratch with the thread for good.
    if (added > 4096) builder = PodContainers::Builder();
    return ok;
  }

  bool pod(od::value v, Pod& pod) {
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

  // Namespace and Node: metadata only.
  bool metaOnly(od::value v, Object& obj) {
    return fields(v, [&](std::string_view key, od::value val) {
      return key == "metadata" ? meta(val, obj.metadata) : true;
    });
  }

  bool intOrString(od::value v, std::optional<IntOrString>& out) {
    od::json_type t{};
    if (!typeOf(v, t)) return false;
    out.reset();
    switch (t) {
      case od::json_type::null:
        return true;
      case od::json_type::string: {
        std::string_view s;
        if (error_code e = v.get_string().get(s))
          return failValue(fmt::format("malformed JSON: {}", simdjson::error_message(e)));
        out = IntOrString::fromString(std::string(s));
        return true;
      }
      case od::json_type::number: {
        std::optional<int32_t> x;
        if (!int32(v, x)) return false;
        out = IntOrString::fromInt(*x);
        return true;
      }
      default:
        return failValue("expected an integer or a string");
    }
  }

  bool networkPolicyPort(od::value v, NetworkPolicyPort& p) {
    std::optional<std::string> protocol;
    bool ok = fields(v, [&](std::string_view key, od::value val) {
      if (key == "protocol") return optionalString(val, protocol);
      if (key == "port") return intOrString(val, p.port);
      if (key == "endPort") return int32(val, p.endPort);
      return true;
    });
    if (!ok) return false;
    p.protocol = protocol ? std::move(*protocol) : "TCP";
    return true;
  }

  bool networkPolicyPeer(od::value v, NetworkPolicyPeer& p) {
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
        IPBlock block;
        if (!fields(val, [&](std::string_view k, od::value x) {
              if (k == "cidr") return string(x, block.cidr);
              if (k == "except") return stringList(x, block.except);
              return true;
            })) {
          return false;
        }
        block.parseRanges();
        p.ipBlock = std::move(block);
        return true;
      }
      return true;
    });
  }

  template <class Rule>
  bool networkPolicyRule(od::value v, Rule& r, std::string_view peersKey,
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

  bool networkPolicy(od::value v, NetworkPolicy& np) {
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
    if (ok && np.spec.policyTypes.empty()) {
      np.spec.policyTypes.push_back("Ingress");
      if (!np.spec.egress.empty()) np.spec.policyTypes.push_back("Egress");
    }
    return ok;
  }

  bool namespacedPod(od::value v, std::optional<NamespacedPod>& out) {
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

  bool adminPort(od::value v, AdminNetworkPolicyPort& p) {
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

  bool adminPorts(od::value v, std::vector<AdminNetworkPolicyPort>& out) {
    return list(v, out, [&](od::value e, AdminNetworkPolicyPort& p) { return adminPort(e, p); });
  }

  bool adminIngressRule(od::value v, AdminNetworkPolicyIngressRule& r) {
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

  bool adminEgressRule(od::value v, AdminNetworkPolicyEgressRule& r) {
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
          p.parseRanges();
          return true;
        });
      }
      return true;
    });
  }

  // The spec of both admin kinds; `priority` is null for the baseline kind, which has none.
  template <class Spec>
  bool adminSpec(od::value v, Spec& spec, int32_t* priority) {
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

  bool adminNetworkPolicy(od::value v, AdminNetworkPolicy& anp) {
    return fields(v, [&](std::string_view key, od::value val) {
      if (key == "metadata") return meta(val, anp.metadata);
      if (key == "spec") return adminSpec(val, anp.spec, &anp.spec.priority);
      return true;
    });
  }

  bool baselineAdminNetworkPolicy(od::value v, BaselineAdminNetworkPolicy& banp) {
    return fields(v, [&](std::string_view key, od::value val) {
      if (key == "metadata") return meta(val, banp.metadata);
      if (key == "spec") return adminSpec(val, banp.spec, nullptr);
      return true;
    });
  }

  template <class T, class F>
  ObjectPtr build(od::value v, F decode) {
    auto obj = std::make_shared<T>();
    const bool ok = (this->*decode)(v, *obj);
    if (!obj->metadata.name.empty()) objectName_ = objectKey(*obj);
    if (!ok) return nullptr;
    if (obj->metadata.name.empty()) {
      at("metadata.name");
      failValue("missing");
      return nullptr;
    }
    return obj;
  }

  // "namespace/name" of the last object whose name was read, for error messages.
  const std::string& objectName() const { return objectName_; }

  // One object of `kind`, or nullptr after a failure.
  ObjectPtr object(Kind kind, od::value v) {
    switch (kind) {
      case Kind::kPod:
        return build<Pod>(v, &Decoder::pod);
      case Kind::kNamespace:
        return build<Namespace>(v, &Decoder::metaOnlyNamespace);
      case Kind::kNode:
        return build<Node>(v, &Decoder::metaOnlyNode);
      case Kind::kNetworkPolicy:
        return build<NetworkPolicy>(v, &Decoder::networkPolicy);
      case Kind::kAdminNetworkPolicy:
        return build<AdminNetworkPolicy>(v, &Decoder::adminNetworkPolicy);
      case Kind::kBaselineAdminNetworkPolicy:
        return build<BaselineAdminNetworkPolicy>(v, &Decoder::baselineAdminNetworkPolicy);
    }
    failValue("unknown kind");
    return nullptr;
  }

  bool metaOnlyNamespace(od::value v, Namespace& ns) { return metaOnly(v, ns); }
  bool metaOnlyNode(od::value v, Node& node) { return metaOnly(v, node); }

  bool status(od::value v, ApiStatus& s) {
    return fields(v, [&](std::string_view key, od::value val) {
      if (key == "code") return int32(val, s.code);
      if (key == "reason") return string(val, s.reason);
      if (key == "message") return string(val, s.message);
      return true;
    });
  }

 private:
  std::vector<std::string> path_;  // innermost first
  std::string what_;
  bool fatal_ = false;
  std::string objectName_;
};

// Starts a document over the thread's padded copy of `json`; its root must be an object.
bool startDocument(Decoder& d, ThreadParser& tp, std::string_view json, od::document& doc,
                   od::value& root) {
  if (error_code e = tp.parser.iterate(tp.pad(json)).get(doc)) return d.failJson(e);
  od::json_type t;
  if (error_code e = doc.type().get(t)) return d.failJson(e);
  if (t != od::json_type::object) return d.failValue("expected a JSON object");
  if (error_code e = doc.get_value().get(root)) return d.failJson(e);
  return true;
}

// After the root value has been read: nothing but white space may follow it.
bool finishDocument(Decoder& d, od::document& doc) {
  const char* next;
  if (doc.current_location().get(next) == simdjson::OUT_OF_BOUNDS) return true;
  return d.failJson(simdjson::TRAILING_CONTENT);
}

// "Pod", or "Pod default/web" once the object's name is known.
std::string objectContext(Kind kind, const Decoder& d) {
  if (d.objectName().empty()) return std::string(kindName(kind));
  return fmt::format("{} {}", kindName(kind), d.objectName());
}

}  // namespace

Result<ObjectPtr> decodeObject(Kind kind, std::string_view json) {
  ThreadParser& tp = threadParser();
  ReleaseAtEnd release{tp};
  Decoder d;
  od::document doc;
  od::value root;
  if (!startDocument(d, tp, json, doc, root)) return d.error(kindName(kind));
  ObjectPtr obj = d.object(kind, root);
  if (obj == nullptr || !finishDocument(d, doc)) return d.error(objectContext(kind, d));
  return obj;
}

Result<DecodedList> decodeList(Kind kind, std::string_view json) {
  ThreadParser& tp = threadParser();
  ReleaseAtEnd release{tp};
  Decoder d;
  const std::string context = fmt::format("{} list", kindName(kind));
  od::document doc;
  od::value root;
  if (!startDocument(d, tp, json, doc, root)) return d.error(context);
  DecodedList out;
  bool ok = d.fields(root, [&](std::string_view key, od::value val) {
    if (key == "metadata") {
      return d.fields(val, [&](std::string_view k, od::value x) {
        if (k == "resourceVersion") return d.string(x, out.resourceVersion);
        if (k == "continue") return d.string(x, out.continueToken);
        return true;
      });
    }
    if (key != "items") return true;
    size_t index = 0;
    Decoder item;
    return d.elements(val, [&](od::value v) {
      item.reset();
      ObjectPtr obj = item.object(kind, v);
      if (obj != nullptr) {
        out.items.push_back(std::move(obj));
      } else if (item.fatal()) {
        d = std::move(item);
        return false;
      } else {
        out.itemErrors.push_back(
            item.error(fmt::format("{} list: items[{}]{}{}", kindName(kind), index,
                                   item.objectName().empty() ? "" : " ", item.objectName())));
      }
      ++index;
      return true;
    });
  });
  if (!ok || !finishDocument(d, doc)) return d.error(context);
  return out;
}

Result<ApiStatus> decodeStatus(std::string_view json) {
  ThreadParser& tp = threadParser();
  ReleaseAtEnd release{tp};
  Decoder d;
  od::document doc;
  od::value root;
  ApiStatus s;
  if (!startDocument(d, tp, json, doc, root) || !d.status(root, s) || !finishDocument(d, doc)) {
    return d.error("Status");
  }
  return s;
}

std::string_view watchEventTypeName(WatchEventType type) {
  switch (type) {
    case WatchEventType::kAdded:
      return "ADDED";
    case WatchEventType::kModified:
      return "MODIFIED";
    case WatchEventType::kDeleted:
      return "DELETED";
    case WatchEventType::kBookmark:
      return "BOOKMARK";
    case WatchEventType::kError:
      return "ERROR";
  }
  return "?";
}

Result<WatchEvent> decodeWatchEvent(Kind kind, std::string_view line) {
  ThreadParser& tp = threadParser();
  ReleaseAtEnd release{tp};
  Decoder d;
  od::document doc;
  od::value root;
  if (!startDocument(d, tp, line, doc, root)) {
    return d.error(fmt::format("{} watch event", kindName(kind)));
  }

  WatchEvent ev;
  std::optional<std::string> type;
  bool sawObject = false;
  bool objectDone = false;

  auto decodeEventObject = [&](od::value val) -> bool {
    sawObject = true;
    od::json_type t;
    if (!d.typeOf(val, t)) return false;
    if (t == od::json_type::null) return true;  // reported below as a missing object
    switch (ev.type) {
      case WatchEventType::kAdded:
      case WatchEventType::kModified:
      case WatchEventType::kDeleted:
        ev.object = d.object(kind, val);
        if (ev.object == nullptr) return false;
        ev.resourceVersion = ev.object->metadata.resourceVersion;
        break;
      case WatchEventType::kBookmark: {
        ObjectMeta m;
        if (!d.fields(val, [&](std::string_view k, od::value x) {
              return k == "metadata" ? d.meta(x, m) : true;
            })) {
          return false;
        }
        if (m.resourceVersion.empty()) {
          d.at("metadata.resourceVersion");
          return d.failValue("missing");
        }
        ev.resourceVersion = std::move(m.resourceVersion);
        break;
      }
      case WatchEventType::kError:
        if (!d.status(val, ev.status)) return false;
        break;
    }
    objectDone = true;
    return true;
  };
  auto setType = [&](od::value val) -> bool {
    if (!d.optionalString(val, type)) return false;
    if (!type) return true;
    if (*type == "ADDED") {
      ev.type = WatchEventType::kAdded;
    } else if (*type == "MODIFIED") {
      ev.type = WatchEventType::kModified;
    } else if (*type == "DELETED") {
      ev.type = WatchEventType::kDeleted;
    } else if (*type == "BOOKMARK") {
      ev.type = WatchEventType::kBookmark;
    } else if (*type == "ERROR") {
      ev.type = WatchEventType::kError;
    } else {
      return d.failValue(fmt::format("unknown event type \"{}\"", *type));
    }
    return true;
  };

  // The object can only be decoded once the type is known; when "object" comes before "type"
  // it is skipped on the first pass and read on a second one.
  bool ok = d.fields(root, [&](std::string_view key, od::value val) {
    if (key == "type") return setType(val);
    if (key == "object") {
      if (!type) {
        sawObject = true;
        return true;
      }
      return decodeEventObject(val);
    }
    return true;
  });
  if (ok && !finishDocument(d, doc)) ok = false;
  if (ok && !type) {
    d.at("type");
    ok = d.failValue("missing");
  }
  if (ok && sawObject && !objectDone) {
    doc.rewind();
    if (error_code e = doc.get_value().get(root)) {
      ok = d.failJson(e);
    } else {
      ok = d.fields(root, [&](std::string_view key, od::value val) {
        return key == "object" ? decodeEventObject(val) : true;
      });
    }
  }
  if (ok && !objectDone) {
    d.at("object");
    ok = d.failValue("missing");
  }
  if (!ok) {
    return d.error(fmt::format("{} watch event{}{}", kindName(kind),
                               d.objectName().empty() ? "" : " for ", d.objectName()));
  }
  return ev;
}

}  // namespace quellbar
