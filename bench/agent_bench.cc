// The agent's packet path end to end: new TCP connections per second from one pod to another
// through a node where the real agent binary decides each connection, with 1,000
// NetworkPolicies and 10,000 pods in its caches (served by the test API server), against a
// minimal queue reader that accepts everything (testing::BaselineReader) on the same node, in
// the same run, with the same traffic generator.
//
// Targets on this machine: BM_AgentNewConnections reaches at least 80 % of
// BM_MinimalReaderNewConnections (counter vs_minimal_reader_pct, same thread count); the agent's
// own summary of the packet callback ("quellbar_packet_process_duration_microseconds", read
// from its /metrics after the run) has a median of at most 5 µs at verbosity 0
// (counter callback_median_us).
//
// The callback's time includes sending the verdict, and the kernel reinjects the packet inside
// that send: on this testbed's veth pairs the rest of the connection's handshake is processed
// before the call returns. The minimal reader's callback_median_us (read to verdict sent) shows
// that share; callback_median_over_minimal_us is what the agent adds to it. The agent's summary
// truncates to whole microseconds, the minimal reader's median does not.
//
// Needs root (network namespaces); the minimal reader's benchmarks must run first (the
// default order), and nothing else should load the machine meanwhile.
#include <benchmark/benchmark.h>
#include <fmt/format.h>

#include <chrono>
#include <cstring>
#include <map>
#include <memory>
#include <optional>
#include <string>

#include "connection_bench.h"
#include "e2e/testbed.h"
#include "nfqueue/testing.h"

namespace quellbar::testing {
namespace {

using namespace std::chrono_literals;

constexpr uint16_t kQueue = 100;  // the agent's default queue
constexpr uint16_t kPort = ConnectionTestbed::kPort;
constexpr int kConnectionsPerThread = 500;
constexpr int kClusterPods = 10000;
constexpr int kClusterNamespaces = 50;
constexpr int kPolicies = 1000;

// A NetworkPolicy of the generated part of the cluster: selects one app of a generated
// namespace, allows ingress from a team within the namespace and from monitoring namespaces
// to two ports, and egress to the app's own tier.
std::string generatedPolicy(int i) {
  return fmt::format(R"({{"metadata":{{"name":"policy-{0}","namespace":"ns-{1}"}},
  "spec":{{"podSelector":{{"matchLabels":{{"app":"app-{2}"}}}},
    "policyTypes":["Ingress","Egress"],
    "ingress":[{{"from":[
        {{"podSelector":{{"matchExpressions":[{{"key":"team","operator":"In","values":["team-{3}","team-{4}"]}}]}}}},
        {{"namespaceSelector":{{"matchLabels":{{"purpose":"monitoring"}}}}}},
        {{"ipBlock":{{"cidr":"10.0.0.0/8","except":["10.{5}.0.0/16"]}}}}],
      "ports":[{{"protocol":"TCP","port":8080}},{{"protocol":"TCP","port":9090}}]}}],
    "egress":[{{"to":[{{"podSelector":{{"matchLabels":{{"tier":"backend"}}}}}}],
      "ports":[{{"protocol":"TCP","port":5432,"endPort":5440}},{{"protocol":"UDP","port":53}}]}}]}}}})",
                     i, i % kClusterNamespaces, i % 997, i % 13, (i + 1) % 13, i % 200);
}

// The policies that decide the benchmark's own connection, client (app=client) to server
// (app=web) on kPort in namespace "prod": a default deny of ingress, egress rules for the
// client and ingress rules for the server that a connection must walk through.
std::vector<std::string> decidingPolicies() {
  std::vector<std::string> out;
  out.push_back(R"({"metadata":{"name":"default-deny","namespace":"prod"},
    "spec":{"podSelector":{},"policyTypes":["Ingress"]}})");
  for (int i = 0; i < 4; ++i) {
    out.push_back(fmt::format(R"({{"metadata":{{"name":"web-{0}","namespace":"prod"}},
      "spec":{{"podSelector":{{"matchLabels":{{"app":"web"}}}},"policyTypes":["Ingress"],
        "ingress":[{{"from":[{{"podSelector":{{"matchLabels":{{"app":"batch-{0}"}}}}}}],
                    "ports":[{{"protocol":"TCP","port":{1}}}]}},
                   {{"from":[{{"namespaceSelector":{{"matchLabels":{{"team":"prod"}}}},
                              "podSelector":{{"matchExpressions":[{{"key":"app","operator":"In","values":["client","probe-{0}"]}}]}}}}],
                    "ports":[{{"protocol":"TCP","port":{2}}}]}}]}}}})",
                              i, 7000 + i, i == 3 ? kPort : 6000 + i));
    out.push_back(fmt::format(R"({{"metadata":{{"name":"client-{0}","namespace":"prod"}},
      "spec":{{"podSelector":{{"matchLabels":{{"app":"client"}}}},"policyTypes":["Egress"],
        "egress":[{{"to":[{{"ipBlock":{{"cidr":"192.0.2.0/24"}}}}]}},
                  {{"to":[{{"podSelector":{{"matchLabels":{{"app":"web"}}}}}}],
                   "ports":[{{"protocol":"TCP","port":{1}}}]}}]}}}})",
                              i, i == 3 ? kPort : 6000 + i));
  }
  return out;
}

// One node for the whole run: pod 0 (prod, app=client) connects to pod 1 (prod, app=web),
// whose server accepts and closes; the test API server holds the cluster; the agent starts
// once, after the minimal reader has had its turn.
struct Bench {
  std::unique_ptr<Testbed> bed;
  std::unique_ptr<AcceptingServer> listener;
  std::map<int64_t, double> minimalRate;        // connections per second by client threads
  std::optional<double> minimalCallbackMedian;  // µs, the last minimal reader's
  bool agentStarted = false;

  static Result<std::unique_ptr<Bench>> create() {
    auto b = std::make_unique<Bench>();
    auto bed = Testbed::create(
        {{.name = "client", .namespace_ = "prod", .labelsJson = R"({"app":"client"})"},
         {.name = "server", .namespace_ = "prod", .labelsJson = R"({"app":"web"})"}});
    if (!bed) return bed.error();
    b->bed = std::move(*bed);
    Node& node = *b->bed->node;
    auto listener = AcceptingServer::start(node.pod(1).ns, node.pod(1).ipv4, kPort);
    if (!listener) return listener.error();
    b->listener = std::move(*listener);

    TestApiServer& server = *b->bed->server;
    if (auto r = server.generatePods(kClusterPods, kClusterNamespaces); !r) return r.error();
    const std::vector<std::string> deciding = decidingPolicies();
    for (const std::string& p : deciding) {
      if (auto r = server.create("networkpolicies", p); !r) return r.error();
    }
    for (int i = 0; i < kPolicies - static_cast<int>(deciding.size()); ++i) {
      if (auto r = server.create("networkpolicies", generatedPolicy(i)); !r) return r.error();
    }
    return b;
  }

  const NetNs& client() const { return bed->node->pod(0).ns; }
  const std::string& serverAddress() const { return bed->node->pod(1).ipv4; }

  // Starts the agent and waits until its table queues the server pod's connections.
  Status startAgent() {
    if (Status s = bed->startAgent(); !s) return s;
    if (!bed->waitSynced(60s)) {
      return Error(Code::kTimeout, "the agent did not sync: " + bed->agent->output());
    }
    const bool installed = eventually(
        [&] {
          auto table = bed->listTable();
          return table && table->find(serverAddress()) != std::string::npos;
        },
        30s);
    if (!installed) return Error(Code::kTimeout, "the agent's table does not hold the server pod");
    agentStarted = true;
    return okStatus();
  }
};

Bench* bench = nullptr;  // built by the first benchmark, destroyed by main on this thread

Result<Bench*> theBench() {
  if (!haveRoot()) return Error(Code::kFailedPrecondition, "needs root for network namespaces");
  if (bench == nullptr) {
    auto b = Bench::create();
    if (!b) return b.error();
    bench = b->release();
  }
  return bench;
}

void BM_MinimalReaderNewConnections(benchmark::State& state) {
  auto b = theBench();
  if (!b) {
    state.SkipWithError(b.error().message().c_str());
    return;
  }
  if ((*b)->agentStarted) {
    state.SkipWithError("the minimal reader runs before the agent starts");
    return;
  }
  const NetNs& node = (*b)->bed->node->ns();
  QueueRule rule;
  rule.table = "minimal";
  rule.l4proto = IPPROTO_TCP;
  rule.newOnly = true;
  rule.queueNum = kQueue;
  if (Status s = addQueueRule(node, rule); !s) {
    state.SkipWithError(s.error().message().c_str());
    return;
  }
  {
    auto reader = BaselineReader::start(node, kQueue);
    if (!reader) {
      state.SkipWithError(reader.error().message().c_str());
    } else {
      if (auto rate = runConnectionFlood(state, (*b)->client(), (*b)->serverAddress(), kPort,
                                         kConnectionsPerThread))
        (*b)->minimalRate[state.range(0)] = *rate;
      state.counters["verdicts"] = static_cast<double>((*reader)->accepted());
      (*b)->minimalCallbackMedian = (*reader)->callbackMedianMicros();
      state.counters["callback_median_us"] = (*b)->minimalCallbackMedian.value_or(-1);
    }
  }
  (void)node.execOutput({"nft", "delete", "table", "inet", "minimal"});
}

void BM_AgentNewConnections(benchmark::State& state) {
  auto b = theBench();
  if (!b) {
    state.SkipWithError(b.error().message().c_str());
    return;
  }
  if (!(*b)->agentStarted) {
    if (Status s = (*b)->startAgent(); !s) {
      state.SkipWithError(s.error().message().c_str());
      return;
    }
  }
  auto rate = runConnectionFlood(state, (*b)->client(), (*b)->serverAddress(), kPort,
                                 kConnectionsPerThread);
  if (!rate) return;
  if (auto it = (*b)->minimalRate.find(state.range(0)); it != (*b)->minimalRate.end()) {
    state.counters["vs_minimal_reader_pct"] = 100 * *rate / it->second;
  }

  auto metrics = (*b)->bed->metrics();
  if (!metrics) {
    state.SkipWithError(metrics.error().message().c_str());
    return;
  }
  const auto quantile = [&](std::string_view q) {
    return sampleValue(
        *metrics,
        fmt::format(R"(quellbar_packet_process_duration_microseconds{{quantile="{}"}})", q));
  };
  const auto accepted = sampleValue(
      *metrics, R"(quellbar_packet_count{protocol="TCP",family="IPv4",verdict="accept"})");
  const auto dropped = sampleValue(
      *metrics, R"(quellbar_packet_count{protocol="TCP",family="IPv4",verdict="drop"})");
  if (!accepted || dropped.value_or(0) != 0) {
    std::string counts;
    for (size_t at = metrics->find("\nquellbar_packet_count{"); at != std::string::npos;
         at = metrics->find("\nquellbar_packet_count{", at + 1)) {
      counts += metrics->substr(at + 1, metrics->find('\n', at + 1) - at - 1) + "; ";
    }
    const std::string why = "the agent did not accept every connection: " + counts;
    state.SkipWithError(why.c_str());
    return;
  }
  // Over every run so far: the summary keeps ten minutes.
  const double median = quantile("0.5").value_or(-1);
  state.counters["callback_median_us"] = median;
  if ((*b)->minimalCallbackMedian) {
    // What the agent adds to the minimal reader's callback, verdict send included in both.
    state.counters["callback_median_over_minimal_us"] = median - *(*b)->minimalCallbackMedian;
  }
  state.counters["callback_p90_us"] = quantile("0.9").value_or(-1);
  state.counters["callback_p99_us"] = quantile("0.99").value_or(-1);
  state.counters["agent_verdicts"] = *accepted;
}

BENCHMARK(BM_MinimalReaderNewConnections)
    ->ArgName("threads")
    ->Arg(1)
    ->Arg(4)
    ->UseRealTime()
    ->Unit(benchmark::kMillisecond);
BENCHMARK(BM_AgentNewConnections)
    ->ArgName("threads")
    ->Arg(1)
    ->Arg(4)
    ->UseRealTime()
    ->Unit(benchmark::kMillisecond);

}  // namespace
}  // namespace quellbar::testing

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  // The testbed stops the agent and removes its namespaces; it is owned by this thread, which
  // stays in the node's namespace while it lives.
  if (quellbar::testing::bench != nullptr && quellbar::testing::bench->bed->agent) {
    (void)quellbar::testing::bench->bed->agent->interrupt(std::chrono::seconds(10));
  }
  delete quellbar::testing::bench;
  return 0;
}
