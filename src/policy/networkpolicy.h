#pragma once
// NetworkPolicy selection and evaluation: the values they compare and the forms in which
// policies and pods appear in log lines. The operations themselves are members of PolicyEngine
// (engine.h) and are defined in networkpolicy.cc.
#include <string>
#include <string_view>

#include "clusterobjects/objects.h"
#include "log/log.h"

namespace quellbar {

inline constexpr std::string_view kPolicyTypeIngress = "Ingress";
inline constexpr std::string_view kPolicyTypeEgress = "Egress";
inline constexpr std::string_view kPodPhaseRunning = "Running";

// A whole NetworkPolicy as a log value (metadata and spec), the same JSON in both log formats.
// Views `policy`: use it only within the log call.
struct NetworkPolicyLogValue {
  const NetworkPolicy& policy;
  std::string String() const;
  void MarshalLog(JsonWriter& w) const;
};

// "namespace/name" of an object for a log line; empty for none.
ObjectRef objectRef(const Object* obj);

}  // namespace quellbar
