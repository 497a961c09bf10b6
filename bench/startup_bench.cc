// Start to enforcing at cluster scale: the agent's own share of a start with 100,000 pods.
//
// Target on this machine: at most 1 s from the agent's start to enforcing (median of the
// rounds, counter enforcing_ms_median, also printed last).
//
// "Enforcing" is the moment the agent's log says "Replaced the nftables table": it holds its
// queue (bound before the first sync) and its table is installed, so the next new connection
// of a selected pod is queued and judged; each round then sends a datagram between two
// selected pods and checks that the agent judged it (quellbar_packet_count). "Start" is the
// spawn of the agent's process (`ip netns exec`, `unshare`, the bind mount of the service
// account, then the exec of the binary: a few milliseconds that are counted too).
//
// The cluster: 100,000 pods (50 namespaces, 1,000 nodes; 100 pods on the agent's node, all of
// them selected by some policy), 52 Namespaces and 1,000 NetworkPolicies. The test API server
// renders every list page before the first round (the pages the agent asks for, of
// kListPageSize objects), so that a list costs it no work but sending bytes it holds: what is
// measured is the agent's part (TLS and transfer on its side, decoding, the caches and their
// indexes, the change handlers, the table) plus the server's sending.
//
// Each round starts the agent against a node without its table, at -v=2 with JSON logs, and
// reads the times of its lifecycle lines: process start to the first line; the lists of the
// three kinds (each "Listed objects" line); "Caches are synced"; "Holding the nfqueue";
// "Replaced the nftables table". Each round's figures go to stderr as they come, with the
// agent's CPU time up to enforcing (all threads, from /proc) and the server's during the
// round. With QUELLBAR_STARTUP_GZIP=1 the pages are gzipped too and the agent gets them so;
// QUELLBAR_STARTUP_ROUNDS sets the number of rounds (default 5), QUELLBAR_STARTUP_AGENT another
// agent binary to start (an earlier build, to compare).
//
// Needs root (namespaces). Not run by CI. Other load on the machine (builds) slows both the
// agent and the server: give the load average with the figures.
#include <benchmark/benchmark.h>
#include <simdjson.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <optional>
#include <sstream>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "client/api_client.h"
#include "e2e/testbed.h"
#include "netns/netns.h"
#include "scale_cluster.h"

namespace quellbar::testing {
namespace {

using namespace std::chrono_literals;

constexpr int kPods = 100000;
constexpr int kLocalPods = 100;  // on the agent's node, the two test pods among them
constexpr int kNamespaces = 50;
constexpr int kNodes = 1000;
constexpr int kPolicies = 1000;
constexpr int kRounds = 5;
constexpr uint16_t kProbePort = 9000;

// A NetworkPolicy of the generated part of the cluster (as in agent_bench): selects one app of
// a generated namespace, allows ingress from a team and from monitoring namespaces, egress to
// the backend tier.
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
                     i, i % kNamespaces, i % 997, i % 13, (i + 1) % 13, i % 200);
}

// What process `pid` has used so far (all threads).
struct Usage {
  double cpuMs = 0;     // CPU time, threads that have ended included (10 ms ticks)
  double systemMs = 0;  // of which in the kernel
  uint64_t minorFaults = 0;
  uint64_t readCalls = 0;  // read-like system calls (recv, read, ...)
};
Usage usage(pid_t pid) {
  Usage u;
  std::ifstream in(fmt::format("/proc/{}/stat", pid));
  std::string stat((std::istreambuf_iterator<char>(in)), {});
  const size_t close = stat.rfind(')');
  if (close == std::string::npos) return u;
  // After the name: state (field 3) ... minflt (10) ... stime (15).
  std::istringstream fields(stat.substr(close + 2));
  std::string skip;
  for (int field = 3; field < 10; ++field) fields >> skip;
  double utime = 0, stime = 0;
  fields >> u.minorFaults >> skip >> skip >> skip >> utime >> stime;
  const double msPerTick = 1000.0 / static_cast<double>(sysconf(_SC_CLK_TCK));
  u.cpuMs = (utime + stime) * msPerTick;
  u.systemMs = stime * msPerTick;
  std::ifstream io(fmt::format("/proc/{}/io", pid));
  std::string key;
  uint64_t value = 0;
  while (io >> key >> value) {
    if (key == "syscr:") u.readCalls = value;
  }
  return u;
}

// Lifecycle lines of one start, in milliseconds since the spawn.
struct Round {
  double firstLine = 0;                  // "called"
  double waitCaches = 0;                 // "Waiting for informer caches to sync": Run has begun
  std::map<std::string, double> listed;  // "Listed objects", by kind
  double synced = 0;                     // "Caches are synced for quellbar"
  double holding = 0;                    // "Holding the nfqueue"
  double syncing = 0;                    // "Syncing nftables rules"
  double enforcing = 0;                  // "Replaced the nftables table"
  pid_t agentPid = 0;
  double agentCpuMs = 0;   // all threads, up to about enforcing
  Usage agentUsage;        // up to about enforcing
  double serverCpuMs = 0;  // the API server's, during the round
};

double median(std::vector<double> v) {
  if (v.empty()) return 0;
  std::sort(v.begin(), v.end());
  const size_t n = v.size();
  return n % 2 == 1 ? v[n / 2] : (v[n / 2 - 1] + v[n / 2]) / 2;
}

// The test API server's process: the python3 child of this process.
std::optional<pid_t> apiServerPid() {
  std::error_code ec;
  for (const auto& entry : std::filesystem::directory_iterator("/proc", ec)) {
    const std::string name = entry.path().filename().string();
    if (name.empty() || !std::isdigit(static_cast<unsigned char>(name[0]))) continue;
    std::ifstream in(entry.path() / "stat");
    std::string stat((std::istreambuf_iterator<char>(in)), {});
    const size_t close = stat.rfind(')');
    if (close == std::string::npos) continue;
    int ppid = 0;
    char state = 0;
    if (std::sscanf(stat.c_str() + close + 1, " %c %d", &state, &ppid) != 2) continue;
    if (ppid == getpid() && stat.find("(python3)") != std::string::npos) return std::stoi(name);
  }
  return std::nullopt;
}

class Bench {
 public:
  static Result<std::unique_ptr<Bench>> create(bool gzip) {
    auto b = std::unique_ptr<Bench>(new Bench);
    auto bed = Testbed::create(
        {{.name = "client", .namespace_ = "other", .labelsJson = R"({"app":"client"})"},
         {.name = "server", .namespace_ = "prod", .labelsJson = R"({"app":"web"})"}});
    if (!bed) return bed.error();
    b->bed_ = std::move(*bed);
    TestApiServer& server = *b->bed_->server;
    if (Status st = fillScaleCluster(server, {.pods = kPods,
                                              .testbedPods = 2,
                                              .localPods = kLocalPods,
                                              .namespaces = kNamespaces,
                                              .nodes = kNodes,
                                              .policies = kPolicies,
                                              .nodeName = std::string(kNodeName),
                                              .policy = generatedPolicy});
        !st) {
      return st.error();
    }
    auto pages = server.prerenderLists(kListPageSize, gzip);
    if (!pages) return pages.error();
    fmt::print(stderr, "cluster ready: {} pods, {} policies, {} list pages rendered{}\n", kPods,
               kPolicies, *pages, gzip ? " (gzipped too)" : "");
    b->serverPid_ = apiServerPid();
    return b;
  }

  Result<Round> round() {
    const NetNs& nodeNs = bed_->node->ns();
    (void)nodeNs.exec({"nft", "delete", "table", "inet", "quellbar"});
    const double serverBefore = serverPid_ ? usage(*serverPid_).cpuMs : 0;
    const auto spawned = std::chrono::system_clock::now();
    const std::vector<std::string> args = {"--logging-format=json", "-v=2"};
    if (const char* binary = std::getenv("QUELLBAR_STARTUP_AGENT")) {
      // Another build of the agent (an earlier one, to compare), started as the testbed
      // starts its own.
      std::vector<std::string> all = {
          "--hostname-override=" + std::string(kNodeName),
          fmt::format("--metrics-bind-address=127.0.0.1:{}", kMetricsPort)};
      all.insert(all.end(), args.begin(), args.end());
      auto agent = AgentProcess::start({.binary = binary,
                                        .nodeNs = nodeNs.name(),
                                        .server = bed_->server.get(),
                                        .args = std::move(all)});
      if (!agent) return agent.error();
      bed_->agent = std::move(*agent);
    } else if (Status s = bed_->startAgent(args); !s) {
      return s.error();
    }
    const auto stop = [&] {
      (void)bed_->agent->interrupt(15s);
      bed_->agent.reset();
    };
    if (!bed_->agent->waitForLog("Replaced the nftables table", 300s)) {
      const std::string out = bed_->agent->output();
      stop();
      return Error(Code::kTimeout, "the agent did not install its table: " +
                                       out.substr(out.size() > 4000 ? out.size() - 4000 : 0));
    }
    Round r;
    r.agentPid = bed_->agent->pid();
    r.agentUsage = usage(bed_->agent->pid());
    r.agentCpuMs = r.agentUsage.cpuMs;
    r.serverCpuMs = serverPid_ ? usage(*serverPid_).cpuMs - serverBefore : 0;
    const double spawnMs =
        std::chrono::duration<double, std::milli>(spawned.time_since_epoch()).count();
    Status parsed = parseLog(bed_->agent->output(), spawnMs, r);
    if (parsed) parsed = checkJudged();
    stop();
    if (!parsed) return parsed.error();
    return r;
  }

  ~Bench() {
    if (bed_ && bed_->agent) (void)bed_->agent->interrupt(15s);
  }

 private:
  Bench() = default;

  // The times of the lifecycle lines, relative to `spawnMs` (both wall clock).
  static Status parseLog(const std::string& out, double spawnMs, Round& r) {
    simdjson::dom::parser parser;
    size_t pos = 0;
    while (pos < out.size()) {
      size_t eol = out.find('\n', pos);
      if (eol == std::string::npos) eol = out.size();
      std::string_view line(out.data() + pos, eol - pos);
      pos = eol + 1;
      simdjson::dom::element e;
      if (line.empty() || line[0] != '{' || parser.parse(line).get(e) != simdjson::SUCCESS) {
        continue;
      }
      double ts = 0;
      std::string_view msg;
      if (e["ts"].get(ts) != simdjson::SUCCESS || e["msg"].get(msg) != simdjson::SUCCESS) continue;
      const double at = ts - spawnMs;
      if (msg == "called") r.firstLine = at;
      if (msg == "Waiting for informer caches to sync") r.waitCaches = at;
      if (msg == "Caches are synced for quellbar") r.synced = at;
      if (msg == "Holding the nfqueue") r.holding = at;
      if (msg == "Syncing nftables rules" && r.syncing == 0) r.syncing = at;
      if (msg == "Replaced the nftables table" && r.enforcing == 0) r.enforcing = at;
      std::string_view kind;
      if (msg == "Listed objects" && e["kind"].get(kind) == simdjson::SUCCESS) {
        r.listed[std::string(kind)] = at;
      }
    }
    if (r.enforcing <= 0 || r.synced <= 0) {
      return Error(Code::kInternal, "lifecycle lines missing from the agent's log");
    }
    return okStatus();
  }

  // A datagram from the client pod to the server pod, a selected one, is queued and judged.
  Status checkJudged() {
    Node& node = *bed_->node;
    const auto judged = [&]() -> double {
      auto metrics = bed_->metrics();
      if (!metrics) return 0;
      double n = 0;
      for (std::string_view verdict : {"accept", "drop"}) {
        n += sampleValue(*metrics, fmt::format(R"(quellbar_packet_count{{protocol="UDP",)"
                                               R"(family="IPv4",verdict="{}"}})",
                                               verdict))
                 .value_or(0);
      }
      return n;
    };
    const double before = judged();
    if (!eventually(
            [&] {
              (void)udpQuery(node.pod(0).ns, node.pod(1).ipv4, kProbePort, "probe", 50ms);
              return judged() > before;
            },
            10s)) {
      return Error(Code::kInternal, "no packet was judged after the table was installed");
    }
    return okStatus();
  }

  std::unique_ptr<Testbed> bed_;
  std::optional<pid_t> serverPid_;
};

Bench* bench = nullptr;  // built by the benchmark, destroyed by main on this thread
std::vector<double> enforcingMs;

void BM_StartToEnforcing(benchmark::State& state) {
  if (!haveRoot()) {
    state.SkipWithError("needs root for network namespaces");
    return;
  }
  const char* gzipEnv = std::getenv("QUELLBAR_STARTUP_GZIP");
  const bool gzip = gzipEnv != nullptr && std::string_view(gzipEnv) == "1";
  if (bench == nullptr) {
    auto b = Bench::create(gzip);
    if (!b) {
      state.SkipWithError(b.error().message().c_str());
      return;
    }
    bench = b->release();
  }
  const char* roundsEnv = std::getenv("QUELLBAR_STARTUP_ROUNDS");
  const int roundCount = roundsEnv != nullptr ? std::max(1, std::atoi(roundsEnv)) : kRounds;
  std::vector<Round> rounds;
  for (auto _ : state) {
    for (int i = 0; i < roundCount; ++i) {
      double load[3] = {};
      (void)getloadavg(load, 3);
      Result<Round> r = bench->round();
      if (!r) {
        state.SkipWithError(r.error().message().c_str());
        return;
      }
      std::string lists;
      for (const auto& [kind, at] : r->listed) lists += fmt::format(" {} {:.0f}", kind, at);
      fmt::print(stderr,
                 "round {}: enforcing at {:.0f} ms (first line {:.0f}, Run {:.0f}, listed{}, "
                 "synced {:.0f}, holding {:.0f}, syncing {:.0f}); agent CPU {:.0f} ms ({:.0f} "
                 "in the kernel, {} page faults, {} read calls), server CPU {:.0f} ms; "
                 "load {:.2f}; agent pid {}\n",
                 i, r->enforcing, r->firstLine, r->waitCaches, lists, r->synced, r->holding,
                 r->syncing, r->agentCpuMs, r->agentUsage.systemMs, r->agentUsage.minorFaults,
                 r->agentUsage.readCalls, r->serverCpuMs, load[0], r->agentPid);
      rounds.push_back(*r);
    }
  }
  std::vector<double> enforcing, synced, cpu, server;
  for (const Round& r : rounds) {
    enforcing.push_back(r.enforcing);
    synced.push_back(r.synced);
    cpu.push_back(r.agentCpuMs);
    server.push_back(r.serverCpuMs);
  }
  enforcingMs = enforcing;
  state.counters["enforcing_ms_median"] = median(enforcing);
  state.counters["enforcing_ms_max"] = *std::max_element(enforcing.begin(), enforcing.end());
  state.counters["synced_ms_median"] = median(synced);
  state.counters["agent_cpu_ms_median"] = median(cpu);
  state.counters["server_cpu_ms_median"] = median(server);
}

BENCHMARK(BM_StartToEnforcing)->Iterations(1)->UseRealTime()->Unit(benchmark::kMillisecond);

}  // namespace
}  // namespace quellbar::testing

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  // The testbed removes its namespaces; it is owned by this thread, which stays in the node's
  // namespace while it lives.
  delete quellbar::testing::bench;
  std::string all;
  for (double ms : quellbar::testing::enforcingMs) all += fmt::format(" {:.0f}", ms);
  fmt::print(
      "start to enforcing at {} pods, ms per round:{}; median {:.0f} (target at most 1000)\n",
      quellbar::testing::kPods, all, quellbar::testing::median(quellbar::testing::enforcingMs));
  return 0;
}
