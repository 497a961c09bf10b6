#pragma once
// The cluster around a test node at scale, as the start-up and restart benchmarks fill the test
// API server with it: Namespaces "ns-0".. labelled by team, generated pods spread over Nodes with
// some of them on the agent's node, the policy "web" of namespace "prod" (ingress to app=web from
// its own namespace only), and generated NetworkPolicies.
#include <fmt/format.h>

#include <functional>
#include <string>

#include "apiserver/test_apiserver.h"
#include "base/error.h"

namespace quellbar::testing {

struct ScaleCluster {
  int pods = 0;         // in the whole cluster, the testbed's own pods among them
  int testbedPods = 0;  // the pods the testbed made on the agent's node
  int localPods = 0;    // on the agent's node, the testbed's pods among them
  int namespaces = 0;
  int nodes = 0;
  int policies = 0;                        // NetworkPolicies, "web" among them
  std::string nodeName;                    // the agent's node
  std::function<std::string(int)> policy;  // the JSON of generated policy i
};

inline Status fillScaleCluster(TestApiServer& server, const ScaleCluster& c) {
  for (int i = 0; i < c.namespaces; ++i) {
    if (auto r = server.create(
            "namespaces",
            fmt::format(R"({{"metadata":{{"name":"ns-{}","labels":{{"team":"team-{}"}}}}}})", i,
                        i % 13));
        !r) {
      return r.error();
    }
  }
  const int localGenerated = c.localPods - c.testbedPods;
  const int elsewhere = c.pods - c.testbedPods - localGenerated;
  if (auto r =
          server.generatePods({.count = elsewhere, .namespaces = c.namespaces, .nodes = c.nodes});
      !r) {
    return r.error();
  }
  if (auto r = server.generatePods({.count = localGenerated,
                                    .namespaces = c.namespaces,
                                    .first = elsewhere,
                                    .nodeName = c.nodeName});
      !r) {
    return r.error();
  }
  // The server's ingress is closed but for its own namespace.
  if (auto r = server.create("networkpolicies", R"({"metadata":{"name":"web","namespace":"prod"},
        "spec":{"podSelector":{"matchLabels":{"app":"web"}},"policyTypes":["Ingress"],
                "ingress":[{"from":[{"podSelector":{}}]}]}})");
      !r) {
    return r.error();
  }
  for (int i = 0; i < c.policies - 1; ++i) {
    if (auto r = server.create("networkpolicies", c.policy(i)); !r) return r.error();
  }
  return okStatus();
}

}  // namespace quellbar::testing
