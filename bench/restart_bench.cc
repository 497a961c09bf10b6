// Restarts and hand-overs of the agent under load, at cluster scale (10,000 and 100,000 pods).
//
// Targets (what the operator of a busy node needs):
// - crash (SIGKILL, a new agent started at once) and SIGTERM (the same): no TCP connect fails,
//   no UDP query is lost (beyond those that sat in the killed agent's queue), the denied pair
//   is never reached, and no connect takes longer than the new agent's time to enforcing plus
//   0.2 s (plus one SYN resend for a connection whose SYN sat in that queue);
// - surge (a second agent started while the first runs, then SIGTERM to the first): the second
//   becomes ready while the first runs; no TCP connect fails, no UDP query is lost, no connect
//   takes 0.9 s or more, the denied pair is never reached.
//
// The node: a client pod and a server pod in namespace "prod", whose policy admits ingress from
// "prod" only, and a pod in "other" (the denied pair: it to the server). The cluster around it:
// generated pods (100 on the agent's node), 52 Namespaces, 1,000 NetworkPolicies; the test API
// server renders every list page before the first case, so that a list costs it no work but
// sending. The load (restart_load.h): 4 threads opening fresh TCP connections back to back from
// the client to the server, a UDP query every 100 ms from a fresh socket, and a connect of the
// denied pair every 100 ms. It runs from 2 s before the event to 5 s after the new agent
// enforces.
//
// Per case it reports: the gap (the event to the new agent's enforcing, from its log: the later
// of "Caches are synced for quellbar" and "Holding the nfqueue" or "Took over the nftables
// table"), whether the new agent replaced the table it found (which drops what waits in the queue),
// the longest stretch without a completed connect, the longest connect, connects that failed or
// took 0.2 s or more, UDP queries lost, and how often the denied pair was reached. A surge whose
// second agent is not ready (its /readyz) within kReadyTimeout is reported as stalled, and the
// first agent gets SIGTERM then all the same.
//
// Needs root (namespaces). Not run by CI. QUELLBAR_RESTART_RUNS sets the runs of each case
// (default 1); --benchmark_filter=/10000/ or /100000/ picks one cluster size;
// QUELLBAR_RESTART_PRERENDER=0 lets the server render each list as it is asked (as slow as the
// server is: seconds at 100,000 pods); QUELLBAR_RESTART_AGENT another agent binary to start
// (an earlier build, to compare).
#include <benchmark/benchmark.h>
#include <fmt/format.h>
#include <signal.h>
#include <simdjson.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "client/api_client.h"
#include "e2e/testbed.h"
#include "netns/netns.h"
#include "restart_load.h"
#include "scale_cluster.h"

namespace quellbar::testing {
namespace {

using namespace std::chrono_literals;

constexpr int kLocalPods = 100;  // on the agent's node, the three test pods among them
constexpr int kNamespaces = 50;
constexpr int kNodes = 1000;
constexpr int kPolicies = 1000;
constexpr uint16_t kTcpPort = 8080;
constexpr uint16_t kUdpPort = 5353;
constexpr auto kBefore = 2s;  // load before the event
constexpr auto kAfter = 5s;   // load after the new agent enforces
constexpr auto kEnforceTimeout = 120s;
constexpr auto kReadyTimeout = 15s;  // for the surge's second agent

std::string generatedPolicy(int i) {
  return fmt::format(R"({{"metadata":{{"name":"policy-{0}","namespace":"ns-{1}"}},
  "spec":{{"podSelector":{{"matchLabels":{{"app":"app-{2}"}}}},
    "policyTypes":["Ingress","Egress"],
    "ingress":[{{"from":[
        {{"podSelector":{{"matchExpressions":[{{"key":"team","operator":"In","values":["team-{3}","team-{4}"]}}]}}}},
        {{"namespaceSelector":{{"matchLabels":{{"purpose":"monitoring"}}}}}}],
      "ports":[{{"protocol":"TCP","port":8080}}]}}],
    "egress":[{{"to":[{{"podSelector":{{"matchLabels":{{"tier":"backend"}}}}}}],
      "ports":[{{"protocol":"TCP","port":5432}},{{"protocol":"UDP","port":53}}]}}]}}}})",
                     i, i % kNamespaces, i % 997, i % 13, (i + 1) % 13);
}

double wallMs() {
  return std::chrono::duration<double, std::milli>(
             std::chrono::system_clock::now().time_since_epoch())
      .count();
}

double ms(std::chrono::nanoseconds d) {
  return std::chrono::duration<double, std::milli>(d).count();
}

// The wall-clock time (ms) at which `agent` logged `msg` first, or 0.
double loggedAt(const AgentProcess& agent, std::string_view msg) {
  const std::string out = agent.output();
  simdjson::dom::parser parser;
  size_t pos = 0;
  while (pos < out.size()) {
    size_t eol = out.find('\n', pos);
    if (eol == std::string::npos) eol = out.size();
    std::string_view line(out.data() + pos, eol - pos);
    pos = eol + 1;
    if (line.find(msg) == std::string_view::npos) continue;
    simdjson::dom::element e;
    double ts = 0;
    std::string_view m;
    if (parser.parse(line).get(e) == simdjson::SUCCESS && e["ts"].get(ts) == simdjson::SUCCESS &&
        e["msg"].get(m) == simdjson::SUCCESS && m == msg) {
      return ts;
    }
  }
  return 0;
}

// When `agent` began to judge packets (wall-clock ms), waiting for it up to `timeout`; 0 when
// it did not. An agent judges once its caches are synced and it holds the queue the table sends
// to: bound at once ("Holding the nfqueue"), or taken over from the agent before it as a standby
// ("Took over the nftables table").
double waitEnforcing(AgentProcess& agent, std::chrono::milliseconds timeout) {
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  const auto left = [&] {
    return std::chrono::duration_cast<std::chrono::milliseconds>(deadline -
                                                                 std::chrono::steady_clock::now());
  };
  if (!agent.waitForLog("Caches are synced for quellbar", left())) return 0;
  for (;;) {
    const double held = std::max(loggedAt(agent, "Holding the nfqueue"),
                                 loggedAt(agent, "Took over the nftables table"));
    if (held > 0) return std::max(loggedAt(agent, "Caches are synced for quellbar"), held);
    if (left() <= 0ms) return 0;
    std::this_thread::sleep_for(5ms);
  }
}

enum class Event { kCrash, kTerm, kSurge };

struct Case {
  const char* name;
  Event event;
  bool failOpen;
};

const Case kCases[] = {
    {"crash", Event::kCrash, false},
    {"crash -fail-open", Event::kCrash, true},
    {"SIGTERM", Event::kTerm, false},
    {"surge", Event::kSurge, false},
};

struct Outcome {
  std::string caseName;
  double gapMs = 0;           // the event to the new agent's enforcing
  double secondReadyMs = -1;  // surge: the second's start to its /readyz 200; -1: stalled
  bool stalled = false;
  bool replacedTable = false;  // the new agent replaced the table it found
  LoadReport load;
  std::string note;
};

class Cluster {
 public:
  static Result<std::unique_ptr<Cluster>> create(int pods) {
    std::unique_ptr<Cluster> c(new Cluster);
    c->pods_ = pods;
    auto bed = Testbed::create(
        {{.name = "client", .namespace_ = "prod", .labelsJson = R"({"app":"client"})"},
         {.name = "server", .namespace_ = "prod", .labelsJson = R"({"app":"web"})"},
         {.name = "intruder", .namespace_ = "other", .labelsJson = R"({"app":"client"})"}});
    if (!bed) return bed.error();
    c->bed_ = std::move(*bed);
    TestApiServer& server = *c->bed_->server;
    if (Status st = fillScaleCluster(server, {.pods = pods,
                                              .testbedPods = 3,
                                              .localPods = kLocalPods,
                                              .namespaces = kNamespaces,
                                              .nodes = kNodes,
                                              .policies = kPolicies,
                                              .nodeName = std::string(kNodeName),
                                              .policy = generatedPolicy});
        !st) {
      return st.error();
    }
    int rendered = 0;
    if (const char* p = std::getenv("QUELLBAR_RESTART_PRERENDER"); p == nullptr || *p != '0') {
      auto pages = server.prerenderLists(kListPageSize);
      if (!pages) return pages.error();
      rendered = *pages;
    }
    Node& node = *c->bed_->node;
    auto tcp = TcpListener::start(node.pod(1).ns, node.pod(1).ipv4, kTcpPort);
    if (!tcp) return tcp.error();
    c->tcp_ = std::move(*tcp);
    auto udp = UdpEchoServer::start(node.pod(1).ns, node.pod(1).ipv4, kUdpPort);
    if (!udp) return udp.error();
    c->udp_ = std::move(*udp);
    fmt::print(stderr, "cluster ready: {} pods, {} policies, {} list pages rendered\n", pods,
               kPolicies, rendered);
    return c;
  }

  ~Cluster() {
    for (auto& a : agents_) {
      if (a) (void)a->interrupt(15s);
    }
  }

  Result<Outcome> run(const Case& c) {
    Outcome o;
    o.caseName = c.name;
    clearTable();
    auto first = startAgent(c.failOpen);
    if (!first) return first.error();
    // A first start: the agent judges once it holds the queue and has installed its table.
    if (waitEnforcing(**first, kEnforceTimeout) == 0 ||
        !(*first)->waitForLog("Replaced the nftables table", kEnforceTimeout)) {
      return Error(Code::kTimeout, "the first agent did not enforce: " + tail(**first));
    }
    Node& node = *bed_->node;
    auto load = ConnectionLoad::start({.client = &node.pod(0).ns,
                                       .denied = &node.pod(2).ns,
                                       .server = node.pod(1).ipv4,
                                       .tcpPort = kTcpPort,
                                       .udpPort = kUdpPort});
    if (!load) return load.error();
    std::this_thread::sleep_for(kBefore);

    AgentProcess* second = nullptr;
    double eventAt = 0;  // wall clock, as the agents' log lines
    LoadClock::time_point eventSteady;
    if (c.event == Event::kSurge) {
      auto started = startAgent(c.failOpen);
      if (!started) return started.error();
      second = *started;
      const auto t0 = std::chrono::steady_clock::now();
      if (waitReady(*second, kReadyTimeout)) {
        o.secondReadyMs = ms(std::chrono::steady_clock::now() - t0);
      } else {
        o.stalled = true;
        o.note = fmt::format("second agent not ready after {} s ({}); SIGTERM sent anyway",
                             kReadyTimeout.count(), readyz(*second));
      }
      eventAt = wallMs();
      eventSteady = LoadClock::now();
      if (Status s = (*first)->signal(SIGTERM); !s) return s.error();
    } else {
      eventAt = wallMs();
      eventSteady = LoadClock::now();
      if (Status s = (*first)->signal(c.event == Event::kCrash ? SIGKILL : SIGTERM); !s) {
        return s.error();
      }
      auto started = startAgent(c.failOpen);
      if (!started) return started.error();
      second = *started;
    }
    const double enforcing = waitEnforcing(*second, kEnforceTimeout);
    if (enforcing == 0) {
      o.note += " the new agent did not enforce within the time-out";
    } else {
      // For a standby that bound its queue before the event, enforcing begins with the event.
      o.gapMs = std::max(0.0, enforcing - eventAt);
    }
    std::this_thread::sleep_for(kAfter);
    o.load = (*load)->stop();
    o.replacedTable = second->countLog("Replaced the nftables table") > 0;
    if (!o.load.error.empty()) return Error(Code::kInternal, o.load.error);
    if (!o.load.reachedAt.empty()) {
      // When the denied pair got through, relative to the event (ms).
      std::string at;
      for (LoadClock::time_point t : o.load.reachedAt)
        at += fmt::format(" {:.0f}", ms(t - eventSteady));
      o.note += " denied pair reached at (ms from the event):" + at;
    }
    (void)(*first)->wait(5s);
    (void)second->interrupt(15s);
    return o;
  }

 private:
  Cluster() = default;

  void clearTable() { (void)bed_->node->ns().exec({"nft", "delete", "table", "inet", "quellbar"}); }

  Result<AgentProcess*> startAgent(bool failOpen) {
    std::vector<std::string> args = {
        "--hostname-override=" + std::string(kNodeName),
        fmt::format("--metrics-bind-address=127.0.0.1:{}", 9100 + agents_.size()),
        "--logging-format=json"};
    if (failOpen) args.push_back("-fail-open");
    auto agent = AgentProcess::start({.binary = binary(),
                                      .nodeNs = bed_->node->ns().name(),
                                      .server = bed_->server.get(),
                                      .args = std::move(args)});
    if (!agent) return agent.error();
    agents_.push_back(std::move(*agent));
    return agents_.back().get();
  }

  // The agent under test: QUELLBAR_RESTART_AGENT (another build, to compare) or this build's.
  static std::string binary() {
    const char* other = std::getenv("QUELLBAR_RESTART_AGENT");
    return other != nullptr ? std::string(other) : agentBinary();
  }

  static std::string readyz(const AgentProcess& agent) {
    auto r = runProbe(binary(), agent.healthSocket(), "/readyz");
    if (!r) return r.error().message();
    std::string out = r->out + r->err;
    while (!out.empty() && (out.back() == '\n' || out.back() == ' ')) out.pop_back();
    return fmt::format("/readyz exit {}: {}", r->exitCode, out);
  }

  static bool waitReady(const AgentProcess& agent, std::chrono::milliseconds timeout) {
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    while (std::chrono::steady_clock::now() < deadline) {
      auto r = runProbe(binary(), agent.healthSocket(), "/readyz");
      if (r && r->exitCode == 0) return true;
      std::this_thread::sleep_for(100ms);
    }
    return false;
  }

  static std::string tail(const AgentProcess& agent) {
    const std::string out = agent.output();
    return out.substr(out.size() > 3000 ? out.size() - 3000 : 0);
  }

  int pods_ = 0;
  std::unique_ptr<Testbed> bed_;
  std::unique_ptr<TcpListener> tcp_;
  std::unique_ptr<UdpEchoServer> udp_;
  std::vector<std::unique_ptr<AgentProcess>> agents_;
};

std::vector<std::string> table;  // printed by main after the benchmarks

void BM_RestartUnderLoad(benchmark::State& state) {
  if (!haveRoot()) {
    state.SkipWithError("needs root for network namespaces");
    return;
  }
  const int pods = static_cast<int>(state.range(0));
  const char* runsEnv = std::getenv("QUELLBAR_RESTART_RUNS");
  const int runs = runsEnv != nullptr ? std::max(1, std::atoi(runsEnv)) : 1;
  for (auto _ : state) {
    // The testbed is made and destroyed on this thread, which stays in the node's namespace
    // meanwhile.
    auto cluster = Cluster::create(pods);
    if (!cluster) {
      state.SkipWithError(cluster.error().message().c_str());
      return;
    }
    for (const Case& c : kCases) {
      for (int run = 0; run < runs; ++run) {
        double load[3] = {};
        (void)getloadavg(load, 3);
        Result<Outcome> o = (*cluster)->run(c);
        if (!o) {
          state.SkipWithError(o.error().message().c_str());
          return;
        }
        const LoadReport& r = o->load;
        const std::string ready = c.event != Event::kSurge
                                      ? std::string("-")
                                      : (o->stalled ? std::string("stalled")
                                                    : fmt::format("{:.0f} ms", o->secondReadyMs));
        std::string line = fmt::format(
            "| {} | {} | {} | {:.0f} | {} | {:.0f} | {:.0f} | {} of {} ({} >= 0.2 s) | {} of {} | "
            "{} "
            "of {} | {:.2f} |{}",
            pods, c.name, ready, o->gapMs, o->replacedTable ? "yes" : "no", ms(r.longestQuiet),
            ms(r.longestConnect), r.connectsFailed, r.connects + r.connectsFailed,
            r.connectsOver200ms, r.udpLost, r.udpSent, r.deniedReached, r.probes, load[0],
            o->note.empty() ? "" : " " + o->note);
        fmt::print(stderr, "{}\n", line);
        table.push_back(std::move(line));
      }
    }
  }
}

BENCHMARK(BM_RestartUnderLoad)
    ->Arg(10000)
    ->Arg(100000)
    ->Iterations(1)
    ->UseRealTime()
    ->Unit(benchmark::kSecond);

}  // namespace
}  // namespace quellbar::testing

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  fmt::print(
      "| pods | case | surge: second ready | gap ms | new agent replaced the table | longest "
      "without a connect ms | longest connect ms | TCP connects failed | UDP queries lost | denied "
      "pair reached | load |\n"
      "|---|---|---|---|---|---|---|---|---|---|---|\n");
  for (const std::string& line : quellbar::testing::table) fmt::print("{}\n", line);
  return 0;
}
