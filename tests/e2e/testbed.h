#pragma once
// A node of its own for an end-to-end test: the node namespace with pods, the test API server
// started inside the node namespace (the agent reaches it on the node's loopback), the pods
// registered as cluster objects, and the agent binary run against it.
#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "apiserver/test_apiserver.h"
#include "base/error.h"
#include "e2e/agent_process.h"
#include "netns/netns.h"

namespace quellbar::testing {

inline constexpr std::string_view kNodeName = "node-e2e";
inline constexpr uint16_t kMetricsPort = 9080;

// The namespace, labels and node of one test pod as the API server knows it.
struct PodSpec {
  std::string name;
  std::string namespace_;
  std::string labelsJson;  // {"app":"web"}
  std::string nodeName = std::string(kNodeName);
};

// Owns everything of one test node; destroyed in the reverse order of construction. The
// creating thread stays in the node namespace while it lives (so the API server, the control
// calls and httpGet reach the node's loopback) and must destroy it.
struct Testbed {
  std::unique_ptr<Node> node;
  std::optional<ScopedNetNsEnter> inNode;
  std::unique_ptr<TestApiServer> server;
  std::unique_ptr<AgentProcess> agent;

  // A node with one pod per spec (pod i gets 10.200.0.(10+i)), the namespaces "prod" (labels
  // team=prod) and "other" (team=other), the pods created in the API server.
  static Result<std::unique_ptr<Testbed>> create(const std::vector<PodSpec>& pods);

  // Starts the agent with --hostname-override=node-e2e, metrics on 127.0.0.1:9080 and `args`
  // (a later flag wins), and the limits and output of `base` (its other fields are set here).
  Status startAgent(std::vector<std::string> args = {}, AgentOptions base = {});
  // Starts another agent on this node (the same node name, queue and table) with its metrics on
  // 127.0.0.1:`metricsPort`, its health on `healthSocket` (empty: a socket of its own) and
  // `args`; the caller owns it.
  Result<std::unique_ptr<AgentProcess>> startOtherAgent(uint16_t metricsPort,
                                                        std::string healthSocket = "",
                                                        std::vector<std::string> args = {}) const;
  // The same with the limits and output of `base` (its other fields are set here).
  Result<std::unique_ptr<AgentProcess>> startOtherAgent(uint16_t metricsPort,
                                                        std::vector<std::string> args,
                                                        AgentOptions base) const;
  // Waits for "Caches are synced for quellbar".
  bool waitSynced(std::chrono::milliseconds timeout = std::chrono::seconds(30));

  // The inet table `name` as `nft -j list table` prints it, or an error when it is absent.
  Result<std::string> listTable(std::string_view name = "quellbar") const;

  // /metrics of the agent.
  Result<std::string> metrics() const;

 private:
  // `base` run on this node against this API server with the node name, metrics on
  // 127.0.0.1:`metricsPort`, then `args`.
  AgentOptions agentOptions(uint16_t metricsPort, std::vector<std::string> args,
                            AgentOptions base) const;
};

// The pod object the test API server stores for `spec` at the given addresses.
std::string podJson(const PodSpec& spec, std::string_view ipv4, std::string_view ipv6);

// Calls `check` every 100 ms until it returns true or `timeout` has passed; its last result.
bool eventually(const std::function<bool()>& check,
                std::chrono::milliseconds timeout = std::chrono::seconds(15));

// The value of the sample `series` (name with labels, exactly as exposed) in a text
// exposition, or nullopt when absent.
std::optional<double> sampleValue(std::string_view exposition, std::string_view series);

// The path of the agent binary under test: $QUELLBAR_AGENT_BINARY when set, else the one built
// beside the tests.
std::string agentBinary();

}  // namespace quellbar::testing
