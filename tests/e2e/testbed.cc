/*
 * Builds one end-to-end test node and runs the agent under test against it. Testbed::create sets
 * up the node namespace and its pods, moves the calling thread into that namespace, starts the
 * test API server and registers namespaces and pods there. It must come before startAgent, and
 * startAgent must come before waitSynced. agentOptions builds the options shared by startAgent and
 * both startOtherAgent overloads. metrics and listTable inspect the running node, while eventually
 * and sampleValue help tests poll for and read those results.
 */
#include "e2e/testbed.h"

#include <fmt/format.h>

#include <charconv>
#include <cstdlib>
#include <thread>

namespace quellbar::testing {

std::string agentBinary() {
  // Another build's agent under the same tests (a sanitizer build, an older version).
  if (const char* other = std::getenv("QUELLBAR_AGENT_BINARY"); other != nullptr && *other != 0) {
    return other;
  }
#ifdef QUELLBAR_BINARY
  return QUELLBAR_BINARY;
#else
  return "quellbar";
#endif
}

std::string podJson(const PodSpec& spec, std::string_view ipv4, std::string_view ipv6) {
  // Doubled braces are fmt escapes for literal JSON braces. labelsJson is pasted in raw, so it
  // must already be a JSON object. ipv4 fills both podIP and the first podIPs entry.
  return fmt::format(
      R"({{"metadata":{{"name":"{}","namespace":"{}","labels":{}}},)"
      R"("spec":{{"nodeName":"{}","containers":[{{"name":"c","ports":[{{"name":"http","containerPort":80}}]}}]}},)"
      R"("status":{{"phase":"Running","podIP":"{}","podIPs":[{{"ip":"{}"}},{{"ip":"{}"}}]}}}})",
      spec.name, spec.namespace_, spec.labelsJson, spec.nodeName, ipv4, ipv4, ipv6);
}

Result<std::unique_ptr<Testbed>> Testbed::create(const std::vector<PodSpec>& pods) {
  auto bed = std::make_unique<Testbed>();
  auto node = Node::create();
  if (!node) return node.error();
  bed->node = std::move(*node);
  // Only the count matters here: addPod numbers pods by position, so node pod i matches pods[i]
  // when the pods are registered below.
  for (size_t i = 0; i < pods.size(); ++i) {
    if (auto pod = bed->node->addPod(); !pod) return pod.error();
  }
  auto entered = ScopedNetNsEnter::enter(bed->node->ns());
  if (!entered) return entered.error();
  // Kept in the Testbed, so the thread stays in the node namespace until the Testbed is destroyed.
  // Members are destroyed in reverse order, so the thread leaves the namespace before the node is
  // deleted.
  bed->inNode.emplace(std::move(*entered));
  // Started only after entering the node namespace, so the server's sockets belong to the node.
  auto server = TestApiServer::start();
  if (!server) return server.error();
  bed->server = std::move(*server);
  for (std::string_view ns : {"prod", "other"}) {
    auto created = bed->server->create(
        "namespaces",
        fmt::format(R"({{"metadata":{{"name":"{}","labels":{{"team":"{}"}}}}}})", ns, ns));
    if (!created) return created.error();
  }
  for (size_t i = 0; i < pods.size(); ++i) {
    const Pod& pod = bed->node->pod(i);
    auto created = bed->server->create("pods", podJson(pods[i], pod.ipv4, pod.ipv6));
    if (!created) return created.error();
  }
  return bed;
}

AgentOptions Testbed::agentOptions(uint16_t metricsPort, std::vector<std::string> args,
                                   AgentOptions base) const {
  // The defaults come first and args after them, so a caller can repeat one of these flags with
  // its own value.
  std::vector<std::string> all = {"--hostname-override=" + std::string(kNodeName),
                                  fmt::format("--metrics-bind-address=127.0.0.1:{}", metricsPort)};
  all.insert(all.end(), args.begin(), args.end());
  base.binary = agentBinary();
  base.nodeNs = node->ns().name();
  // A raw pointer: the agent member is declared after server, so it is destroyed before the server
  // it points to.
  base.server = server.get();
  base.args = std::move(all);
  return base;
}

Status Testbed::startAgent(std::vector<std::string> args, AgentOptions base) {
  auto started = AgentProcess::start(agentOptions(kMetricsPort, std::move(args), std::move(base)));
  if (!started) return started.error();
  // Replaces and destroys any agent object started earlier.
  agent = std::move(*started);
  return okStatus();
}

Result<std::unique_ptr<AgentProcess>> Testbed::startOtherAgent(
    uint16_t metricsPort, std::string healthSocket, std::vector<std::string> args) const {
  // Only healthSocket is set in base; an empty string is passed through unchanged.
  return AgentProcess::start(
      agentOptions(metricsPort, std::move(args), {.healthSocket = std::move(healthSocket)}));
}

Result<std::unique_ptr<AgentProcess>> Testbed::startOtherAgent(uint16_t metricsPort,
                                                               std::vector<std::string> args,
                                                               AgentOptions base) const {
  return AgentProcess::start(agentOptions(metricsPort, std::move(args), std::move(base)));
}

bool Testbed::waitSynced(std::chrono::milliseconds timeout) {
  // Dereferences agent, so startAgent must have succeeded first.
  return agent->waitForLog("Caches are synced for quellbar", timeout);
}

Result<std::string> Testbed::listTable(std::string_view name) const {
  return node->ns().execOutput({"nft", "-j", "list", "table", "inet", std::string(name)});
}

Result<std::string> Testbed::metrics() const {
  // Reaches the agent's metrics because the calling thread is still in the node namespace.
  auto answer = httpGet("127.0.0.1", kMetricsPort, "/metrics");
  if (!answer) return answer.error();
  if (answer->status != 200) {
    return Error(Code::kInternal, fmt::format("/metrics answered {}", answer->status));
  }
  return answer->body;
}

bool eventually(const std::function<bool()>& check, std::chrono::milliseconds timeout) {
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  while (true) {
    // check runs at least once even with a zero timeout. With 250 ms it runs at about 0, 100, 200
    // and 300 ms, and the late result is still used.
    if (check()) return true;
    if (std::chrono::steady_clock::now() >= deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
}

// A line matches only when it starts with series followed by exactly one space. So series "x"
// skips "x_total 1" and "x{a=\"b\"} 1", while series x{a="b"} reads 1.0 from the latter. An
// unparsable value does not end the search; later lines are still tried.
std::optional<double> sampleValue(std::string_view exposition, std::string_view series) {
  size_t at = 0;
  while (at < exposition.size()) {
    size_t end = exposition.find('\n', at);
    if (end == std::string_view::npos) end = exposition.size();
    std::string_view line = exposition.substr(at, end - at);
    // Moves past the newline. On the last line without a newline, at becomes size+1, which ends
    // the loop.
    at = end + 1;
    if (line.size() > series.size() && line.starts_with(series) && line[series.size()] == ' ') {
      std::string_view value = line.substr(series.size() + 1);
      double v = 0;
      auto [ptr, ec] = std::from_chars(value.data(), value.data() + value.size(), v);
      if (ec == std::errc()) return v;
    }
  }
  return std::nullopt;
}

}  // namespace quellbar::testing
