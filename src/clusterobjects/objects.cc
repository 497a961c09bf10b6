#include "clusterobjects/objects.h"

#include <charconv>

namespace quellbar {

std::string_view kindName(Kind kind) {
  switch (kind) {
    case Kind::kPod:
      return "Pod";
    case Kind::kNamespace:
      return "Namespace";
    case Kind::kNode:
      return "Node";
    case Kind::kNetworkPolicy:
      return "NetworkPolicy";
    case Kind::kAdminNetworkPolicy:
      return "AdminNetworkPolicy";
    case Kind::kBaselineAdminNetworkPolicy:
      return "BaselineAdminNetworkPolicy";
  }
  return "Unknown";
}

bool isNamespaced(Kind kind) { return kind == Kind::kPod || kind == Kind::kNetworkPolicy; }

Object::~Object() = default;

std::string objectKey(const Object& obj) {
  if (obj.metadata.namespace_.empty()) return obj.metadata.name;
  std::string key;
  key.reserve(obj.metadata.namespace_.size() + 1 + obj.metadata.name.size());
  key += obj.metadata.namespace_;
  key += '/';
  key += obj.metadata.name;
  return key;
}

std::shared_ptr<const Pod> Pod::withoutManagedFields(std::shared_ptr<const Pod> pod) {
  if (pod == nullptr || pod->metadata.managedFields == 0) return pod;
  auto copy = std::make_shared<Pod>(*pod);
  copy->metadata.managedFields = 0;
  return copy;
}

int32_t IntOrString::intValue() const {
  if (type == Type::kInt) return intVal;
  std::string_view s = strVal;
  bool negative = false;
  if (!s.empty() && (s[0] == '+' || s[0] == '-')) {
    negative = s[0] == '-';
    s.remove_prefix(1);
  }
  if (s.empty() || s[0] < '0' || s[0] > '9') return 0;
  int64_t v = 0;
  auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
  if (ec != std::errc() || end != s.data() + s.size()) return 0;
  if (negative) v = -v;
  if (v < INT32_MIN || v > INT32_MAX) return 0;
  return static_cast<int32_t>(v);
}

}  // namespace quellbar
