// The agent's service rate on its queue against a minimal queue reader, on a saturated queue.
//
// Targets on this machine, the median over the alternating pairs of agent rate / minimal
// reader rate (counter ratio_median, also printed last):
//   NetworkPolicy only                                                at least 1.10
//   both admin tiers on (50 AdminNetworkPolicies, one baseline)       at least 0.90
//   ClusterNetworkPolicies on (50, half of each tier)                  at least 0.90
//
// One node with two pods: the client (namespace "other", app=client) sends raw new-flow UDP
// datagrams open loop (loadgen udp: each datagram has a source and destination port pair of
// its own, so each is the first packet of a new conntrack entry) to the server (namespace
// "prod", app=web), whose input hook counts and drops them. The test API server holds a
// cluster of 10,000 pods and 1,000 NetworkPolicies; the flow walks the server's ingress
// policies and is allowed by the last. With both admin tiers, 50 AdminNetworkPolicies are on
// too, a quarter of them applying to each end, walked to their end without a match, and one
// BaselineAdminNetworkPolicy that the client's egress walks without a match (no
// NetworkPolicy selects the client). With ClusterNetworkPolicies, 50 of the same shapes, the even
// ones of the Admin tier and the odd ones of the Baseline tier, walked to their end likewise
// (the Baseline ones for the client's egress).
//
// Each round runs one reader on queue 100, pinned to CPU 1 with taskset (the load generator
// runs on CPU 0): the agent, started for the round, or the minimal reader (nfq_ref: one
// receive and one verdict send per packet, accepting everything) on a copy of the table the
// agent installed in its last round, so both see the same rules and set contents. A round is
// one burst: the node's conntrack table flushed, then 200,000 new flows offered. The kernel
// queue and the server's IP InReceives counter are sampled every millisecond; the service
// rate is the number of datagrams delivered while the queue held at least 16 waiting packets,
// divided by that time. Rounds alternate agent / minimal reader; each pair gives a ratio.
// The reader's CPU time (all its threads, from schedstat) per delivered flow is reported too.
//
// Needs root (namespaces) and two CPUs, and a quiet machine: other load on either CPU changes
// both rates. Not run by CI. Each burst's figures go to stderr as they come.
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <fmt/format.h>
#include <sched.h>
#include <signal.h>
#include <spawn.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <charconv>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "e2e/testbed.h"
#include "netns/netns.h"
#include "nft/batch.h"
#include "nft/ruleset.h"

extern char** environ;

namespace quellbar::testing {
namespace {

using namespace std::chrono_literals;
using SteadyClock = std::chrono::steady_clock;

constexpr uint16_t kQueue = 100;  // the agent's default queue
constexpr int kClusterPods = 10000;
constexpr int kClusterNamespaces = 50;
constexpr int kPolicies = 1000;
constexpr int kAdminPolicies = 50;
constexpr int kPairs = 6;
constexpr int kFlowsPerBurst = 200000;
// loadgen varies the source port over 64,512 values and then the destination port, from
// 9000 on: four ports give 258,048 distinct flows.
constexpr int kDestinationPorts = 4;
constexpr uint32_t kBacklogged = 16;  // waiting packets from which the queue counts as backlogged
constexpr int kReaderCpu = 1;
constexpr int kLoadCpu = 0;
// The load generator, the reader and the sampling thread run at this nice value, so that
// other work on the machine (builds) takes little of their CPUs.
constexpr int kNice = -20;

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

// The NetworkPolicies that decide the benchmark's flow, client (other, app=client) to server
// (prod, app=web) on UDP 9000 to 9003: a default deny of ingress in "prod", and rules for the
// server that the flow walks through; the last rule of web-3 admits it.
std::vector<std::string> decidingPolicies() {
  std::vector<std::string> out;
  out.push_back(R"({"metadata":{"name":"default-deny","namespace":"prod"},
    "spec":{"podSelector":{},"policyTypes":["Ingress"]}})");
  for (int i = 0; i < 4; ++i) {
    out.push_back(fmt::format(R"({{"metadata":{{"name":"web-{0}","namespace":"prod"}},
      "spec":{{"podSelector":{{"matchLabels":{{"app":"web"}}}},"policyTypes":["Ingress"],
        "ingress":[{{"from":[{{"podSelector":{{"matchLabels":{{"app":"batch-{0}"}}}}}}],
                    "ports":[{{"protocol":"UDP","port":{1}}}]}},
                   {{"from":[{{"namespaceSelector":{{"matchLabels":{{"team":"other"}}}},
                              "podSelector":{{"matchExpressions":[{{"key":"app","operator":"In","values":["{2}","probe-{0}"]}}]}}}}],
                    "ports":[{{"protocol":"UDP","port":{3},"endPort":{4}}}]}}]}}}})",
                              i, 7000 + i, i == 3 ? "client" : "cron", i == 3 ? 9000 : 6000 + i,
                              i == 3 ? 9000 + kDestinationPorts - 1 : 6000 + i));
  }
  return out;
}

// AdminNetworkPolicy i: i % 4 == 0 applies to the server's namespace (even i: by namespace,
// otherwise by pod), i % 4 == 1 to the client's, the rest to a team that does not exist. Its
// rules concern TCP and foreign addresses, so the flow walks each one to its end.
std::string adminPolicy(int i) {
  const char* team = i % 4 == 0 ? "prod" : i % 4 == 1 ? "other" : "nobody";
  const std::string subject =
      i % 2 == 0 ? fmt::format(R"({{"namespaces":{{"matchLabels":{{"team":"{}"}}}}}})", team)
                 : fmt::format(R"({{"pods":{{"namespaceSelector":{{"matchLabels":{{"team":"{}"}}}},
                            "podSelector":{{"matchExpressions":[{{"key":"app","operator":"Exists"}}]}}}}}})",
                               team);
  return fmt::format(R"({{"metadata":{{"name":"admin-{0:02d}"}},"spec":{{"priority":{1},
    "subject":{2},
    "ingress":[
      {{"name":"deny-ssh","action":"Deny","from":[{{"namespaces":{{"matchLabels":{{"team":"blocked"}}}}}}],
        "ports":[{{"portNumber":{{"protocol":"TCP","port":22}}}},{{"portRange":{{"protocol":"TCP","start":6000,"end":6999}}}}]}},
      {{"name":"allow-web","action":"Allow","from":[{{"pods":{{"namespaceSelector":{{"matchLabels":{{"team":"other"}}}},
                                                             "podSelector":{{"matchLabels":{{"app":"client"}}}}}}}}],
        "ports":[{{"portNumber":{{"protocol":"TCP","port":80}}}}]}}],
    "egress":[
      {{"name":"deny-foreign","action":"Deny","to":[{{"networks":["203.0.113.0/24","198.51.100.0/24"]}},
                                                    {{"nodes":{{"matchLabels":{{"zone":"zone-9"}}}}}}]}},
      {{"name":"allow-web","action":"Allow","to":[{{"pods":{{"namespaceSelector":{{"matchLabels":{{"team":"prod"}}}},
                                                             "podSelector":{{"matchLabels":{{"app":"web"}}}}}}}}],
        "ports":[{{"portRange":{{"protocol":"TCP","start":80,"end":80}}}}]}}]}}}})",
                     i, i * 10, subject);
}

// ClusterNetworkPolicy i: the subject and rules of adminPolicy(i) as v1alpha2 writes them, in the
// Admin tier for even i and the Baseline tier for odd i.
std::string clusterPolicy(int i) {
  const char* team = i % 4 == 0 ? "prod" : i % 4 == 1 ? "other" : "nobody";
  const std::string subject =
      i % 2 == 0 ? fmt::format(R"({{"namespaces":{{"matchLabels":{{"team":"{}"}}}}}})", team)
                 : fmt::format(R"({{"pods":{{"namespaceSelector":{{"matchLabels":{{"team":"{}"}}}},
                            "podSelector":{{"matchExpressions":[{{"key":"app","operator":"Exists"}}]}}}}}})",
                               team);
  return fmt::format(R"({{"metadata":{{"name":"cluster-{0:02d}"}},"spec":{{"tier":"{3}",
    "priority":{1},"subject":{2},
    "ingress":[
      {{"name":"deny-ssh","action":"Deny","from":[{{"namespaces":{{"matchLabels":{{"team":"blocked"}}}}}}],
        "protocols":[{{"tcp":{{"destinationPort":{{"number":22}}}}}},
                     {{"tcp":{{"destinationPort":{{"range":{{"start":6000,"end":6999}}}}}}}}]}},
      {{"name":"accept-web","action":"Accept","from":[{{"pods":{{"namespaceSelector":{{"matchLabels":{{"team":"other"}}}},
                                                             "podSelector":{{"matchLabels":{{"app":"client"}}}}}}}}],
        "protocols":[{{"tcp":{{"destinationPort":{{"number":80}}}}}}]}}],
    "egress":[
      {{"name":"deny-foreign","action":"Deny","to":[{{"networks":["203.0.113.0/24","198.51.100.0/24"]}},
                                                    {{"nodes":{{"matchLabels":{{"zone":"zone-9"}}}}}}]}},
      {{"name":"accept-web","action":"Accept","to":[{{"pods":{{"namespaceSelector":{{"matchLabels":{{"team":"prod"}}}},
                                                             "podSelector":{{"matchLabels":{{"app":"web"}}}}}}}}],
        "protocols":[{{"tcp":{{"destinationPort":{{"range":{{"start":80,"end":80}}}}}}}}]}}]}}}})",
                     i, i * 10, subject, i % 2 == 0 ? "Admin" : "Baseline");
}

// The BaselineAdminNetworkPolicy: every namespace, rules that the flow does not match.
constexpr std::string_view kBaselinePolicy = R"({"metadata":{"name":"default"},"spec":{
    "subject":{"namespaces":{}},
    "ingress":[{"name":"deny-telnet","action":"Deny","from":[{"namespaces":{}}],
                "ports":[{"portNumber":{"protocol":"TCP","port":23}}]}],
    "egress":[{"name":"deny-smtp","action":"Deny","to":[{"networks":["0.0.0.0/0"]}],
               "ports":[{"portNumber":{"protocol":"TCP","port":25}}]}]}})";

// A child process with its output (standard output and error) in a file; killed by the
// destructor if it still runs.
class Child {
 public:
  static Result<std::unique_ptr<Child>> spawn(const std::vector<std::string>& argv) {
    auto child = std::unique_ptr<Child>(new Child);
    child->outPath_ = fmt::format("/tmp/agent_bench-{}-{}.out", getpid(), counter_++);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 1, child->outPath_.c_str(),
                                     O_WRONLY | O_CREAT | O_TRUNC, 0600);
    posix_spawn_file_actions_adddup2(&actions, 1, 2);
    std::vector<char*> cargv;
    for (const std::string& a : argv) cargv.push_back(const_cast<char*>(a.c_str()));
    cargv.push_back(nullptr);
    const int err = posix_spawnp(&child->pid_, cargv[0], &actions, nullptr, cargv.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    if (err != 0) return Error::fromErrno(err, "could not start " + argv[0]);
    return child;
  }
  ~Child() {
    if (pid_ > 0 && !exited_) {
      ::kill(pid_, SIGKILL);
      (void)wait(true);
    }
    std::filesystem::remove(outPath_);
  }
  pid_t pid() const { return pid_; }
  // Waits for the end (or only checks, unless `block`); true once it has ended.
  bool wait(bool block) {
    if (exited_) return true;
    int status = 0;
    if (waitpid(pid_, &status, block ? 0 : WNOHANG) == pid_) exited_ = true;
    return exited_;
  }
  void terminate() {
    if (!exited_) ::kill(pid_, SIGTERM);
    (void)wait(true);
  }
  std::string output() const {
    std::ifstream in(outPath_);
    return std::string(std::istreambuf_iterator<char>(in), {});
  }

 private:
  Child() = default;
  static inline int counter_ = 0;
  pid_t pid_ = -1;
  bool exited_ = false;
  std::string outPath_;
};

// A /proc file opened once (in the namespace current then) and read from the start each time.
class ProcFile {
 public:
  static Result<ProcFile> open(const std::string& path) {
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return Error::fromErrno(errno, "could not open " + path);
    return ProcFile(fd);
  }
  ProcFile(ProcFile&& o) noexcept : fd_(std::exchange(o.fd_, -1)) {}
  ~ProcFile() {
    if (fd_ >= 0) ::close(fd_);
  }
  std::string_view read() {
    const ssize_t n = pread(fd_, buf_, sizeof buf_ - 1, 0);
    return {buf_, n > 0 ? static_cast<size_t>(n) : 0};
  }

 private:
  explicit ProcFile(int fd) : fd_(fd) {}
  int fd_;
  char buf_[8192];
};

// Whitespace-separated numbers from `text`, at most `n`.
int parseNumbers(std::string_view text, uint64_t* out, int n) {
  const char* p = text.data();
  const char* end = p + text.size();
  int i = 0;
  while (i < n && p < end) {
    while (p < end && (*p == ' ' || *p == '\t')) ++p;
    auto r = std::from_chars(p, end, out[i]);
    if (r.ec != std::errc()) break;
    p = r.ptr;
    ++i;
  }
  return i;
}

// Packets waiting in queue kQueue (nullopt when it is not bound), from nfnetlink_queue.
std::optional<uint64_t> queueTotal(std::string_view text) {
  while (!text.empty()) {
    const size_t eol = std::min(text.find('\n'), text.size());
    uint64_t v[3];
    if (parseNumbers(text.substr(0, eol), v, 3) == 3 && v[0] == kQueue) return v[2];
    text.remove_prefix(std::min(eol + 1, text.size()));
  }
  return std::nullopt;
}

// IP InReceives from /proc/net/snmp: the third value of the second "Ip:" line.
uint64_t inReceives(std::string_view snmp) {
  const size_t values = snmp.find("\nIp: ");
  if (values == std::string_view::npos) return 0;
  uint64_t v[3] = {};
  parseNumbers(snmp.substr(values + 5), v, 3);
  return v[2];
}

// CPU time of every thread of `pid` so far.
std::chrono::nanoseconds cpuTime(pid_t pid) {
  uint64_t total = 0;
  std::error_code ec;
  for (const auto& task :
       std::filesystem::directory_iterator(fmt::format("/proc/{}/task", pid), ec)) {
    std::ifstream in(task.path() / "schedstat");
    uint64_t ns = 0;
    if (in >> ns) total += ns;
  }
  return std::chrono::nanoseconds(total);
}

void pinThisThread(std::optional<int> cpu) {
  cpu_set_t set;
  CPU_ZERO(&set);
  if (cpu) {
    CPU_SET(*cpu, &set);
  } else {
    for (int c = 0; c < CPU_SETSIZE; ++c) CPU_SET(c, &set);
  }
  (void)sched_setaffinity(0, sizeof set, &set);
}

// The nice value of the calling process's scheduling group (its session's autogroup, which
// the readers and the load generator share). With autogroups on, the CPU is shared between
// the groups first, so a nice value within the group alone does not set the readers before
// other sessions' work.
void setGroupNice(int nice) {
  std::ofstream out("/proc/self/autogroup");
  out << nice;
}

// Every thread of `pid` at nice kNice (0 for pid 0: the calling thread).
void raisePriority(pid_t pid) {
  if (pid == 0) {
    (void)setpriority(PRIO_PROCESS, 0, kNice);
    return;
  }
  std::error_code ec;
  for (const auto& task :
       std::filesystem::directory_iterator(fmt::format("/proc/{}/task", pid), ec)) {
    int tid = 0;
    const std::string name = task.path().filename().string();
    std::from_chars(name.data(), name.data() + name.size(), tid);
    if (tid > 0) (void)setpriority(PRIO_PROCESS, static_cast<id_t>(tid), kNice);
  }
}

// Installs, in the calling thread's namespace, the table that the agent listed in `listing`
// (as `nft list table` prints it), built by the agent's own ruleset code: the same chains,
// rules and set elements, queueing to kQueue. (nft cannot write the table back from the
// listing: it prints the xtables queue target that this kernel needs as nothing.)
Status installAgentTable(std::string_view listing) {
  RulesetConfig rc;
  rc.queueNum = kQueue;
  rc.queueAll = listing.find("set podips-v4") == std::string_view::npos;
  rc.dnsWorkaround = listing.find("chain prerouting") != std::string_view::npos;
  PodAddressCollector addresses;
  for (size_t at = listing.find("elements = {"); at != std::string_view::npos;
       at = listing.find("elements = {", at)) {
    at += std::strlen("elements = {");
    const size_t end = listing.find('}', at);
    std::string_view elements = listing.substr(at, end - at);
    while (!elements.empty()) {
      const size_t first = elements.find_first_not_of(" ,\t\n");
      if (first == std::string_view::npos) break;
      elements.remove_prefix(first);
      const size_t len = std::min(elements.find_first_of(" ,\t\n"), elements.size());
      addresses.add(elements.substr(0, len));
      elements.remove_prefix(len);
    }
  }
  auto batch = RulesetBatch::build(rc, addresses.take());
  if (!batch) return batch.error();
  auto conn = NftConn::open();
  if (!conn) return conn.error();
  if (auto r = replaceRuleset(*conn, *batch); !r) return r.error();
  return okStatus();
}

struct Burst {
  double rate = 0;  // flows delivered per second while the queue was backlogged
  std::chrono::duration<double> backlogged{0};
  uint64_t delivered = 0;       // during the whole burst
  double cpuMicrosPerFlow = 0;  // the reader's, over the whole burst
};

struct Round {
  std::string reader;
  Burst burst;
};

// One mode's pairs.
struct ModeResult {
  std::string name;
  double target = 0;
  std::vector<double> agent, minimal, ratios, agentCpu, minimalCpu;
};

double median(std::vector<double> v) {
  if (v.empty()) return 0;
  std::sort(v.begin(), v.end());
  const size_t n = v.size();
  return n % 2 == 1 ? v[n / 2] : (v[n / 2 - 1] + v[n / 2]) / 2;
}

std::vector<ModeResult> results;  // printed by main after the benchmarks

class Bench {
 public:
  static Result<std::unique_ptr<Bench>> create() {
    auto b = std::unique_ptr<Bench>(new Bench);
    auto bed = Testbed::create(
        {{.name = "client", .namespace_ = "other", .labelsJson = R"({"app":"client"})"},
         {.name = "server", .namespace_ = "prod", .labelsJson = R"({"app":"web"})"}});
    if (!bed) return bed.error();
    b->bed_ = std::move(*bed);
    Node& node = *b->bed_->node;

    // The server counts and drops the datagrams, so that no port-unreachable answers flow back.
    if (auto r = node.pod(1).ns.execOutput(
            {"nft",
             "add table inet sink; add chain inet sink in { type filter hook input "
             "priority 0; }; add rule inet sink in udp dport 9000-9099 counter drop"});
        !r) {
      return r.error();
    }
    {
      auto entered = ScopedNetNsEnter::enter(node.pod(1).ns);
      if (!entered) return entered.error();
      auto snmp = ProcFile::open("/proc/thread-self/net/snmp");
      if (!snmp) return snmp.error();
      b->snmp_.emplace(std::move(*snmp));
    }
    // This thread stays in the node's namespace while the testbed lives.
    auto queues = ProcFile::open("/proc/thread-self/net/netfilter/nfnetlink_queue");
    if (!queues) return queues.error();
    b->queues_.emplace(std::move(*queues));

    TestApiServer& server = *b->bed_->server;
    if (auto r = server.generatePods(kClusterPods, kClusterNamespaces); !r) return r.error();
    const std::vector<std::string> deciding = decidingPolicies();
    for (const std::string& p : deciding) {
      if (auto r = server.create("networkpolicies", p); !r) return r.error();
    }
    for (int i = 0; i < kPolicies - static_cast<int>(deciding.size()); ++i) {
      if (auto r = server.create("networkpolicies", generatedPolicy(i)); !r) return r.error();
    }
    // Read only by an agent with the admin tiers switched on.
    for (int i = 0; i < kAdminPolicies; ++i) {
      if (auto r = server.create("adminnetworkpolicies", adminPolicy(i)); !r) return r.error();
    }
    if (auto r = server.create("baselineadminnetworkpolicies", kBaselinePolicy); !r) {
      return r.error();
    }
    // Read only by an agent with -cluster-network-policy.
    for (int i = 0; i < kAdminPolicies; ++i) {
      if (auto r = server.create("clusternetworkpolicies", clusterPolicy(i)); !r) return r.error();
    }
    return b;
  }

  // A round of the agent with `args`; keeps the table it installed for the minimal reader.
  Result<Burst> agentRound(const std::vector<std::string>& args) {
    (void)nodeNs().exec({"nft", "delete", "table", "inet", "quellbar"});
    if (Status s = bed_->startAgent(args); !s) return s.error();
    const auto stop = [&] {
      (void)bed_->agent->interrupt(10s);
      bed_->agent.reset();
    };
    if (!bed_->waitSynced(120s)) {
      const std::string out = bed_->agent->output();
      stop();
      return Error(Code::kTimeout, "the agent did not sync: " + out);
    }
    if (!eventually([&] { return queueTotal(queues_->read()).has_value(); }, 30s)) {
      stop();
      return Error(Code::kTimeout, "the agent did not bind its queue");
    }
    // The agent installs its table just after it binds the queue.
    Result<std::string> table = Error(Code::kNotFound, "no table yet");
    if (!eventually(
            [&] {
              table = nodeNs().execOutput({"nft", "list", "table", "inet", "quellbar"});
              return table.has_value();
            },
            30s)) {
      stop();
      return table.error();
    }
    table_ = std::move(*table);
    if (auto r = runOutput({"taskset", "-a", "-p", "-c", std::to_string(kReaderCpu),
                            std::to_string(bed_->agent->pid())});
        !r) {
      stop();
      return r.error();
    }
    raisePriority(bed_->agent->pid());
    Result<Burst> burst = runBurst(bed_->agent->pid());
    if (burst) {
      if (Status s = checkAgentVerdicts(); !s) burst = s.error();
    }
    stop();
    return burst;
  }

  // A round of the minimal reader on the table of the last agent round.
  Result<Burst> minimalRound() {
    if (table_.empty()) return Error(Code::kFailedPrecondition, "no agent round before");
    if (Status s = installAgentTable(table_); !s) return s.error();
    auto reader = Child::spawn({"ip", "netns", "exec", nodeNs().name(), "nice", "-n",
                                std::to_string(kNice), "taskset", "-c", std::to_string(kReaderCpu),
                                QUELLBAR_NFQ_REF, "-q", std::to_string(kQueue), "-t", "300"});
    if (!reader) return reader.error();
    Result<Burst> burst = Error(Code::kTimeout, "the minimal reader did not bind its queue");
    if (eventually([&] { return queueTotal(queues_->read()).has_value(); }, 10s)) {
      burst = runBurst((*reader)->pid());
    }
    (*reader)->terminate();
    (void)nodeNs().exec({"nft", "delete", "table", "inet", "quellbar"});
    if (burst && (*reader)->output().find("\"send_err\":0,") == std::string::npos) {
      return Error(Code::kInternal, "the minimal reader failed: " + (*reader)->output());
    }
    return burst;
  }

  ~Bench() {
    if (bed_ && bed_->agent) (void)bed_->agent->interrupt(10s);
  }

 private:
  Bench() = default;
  const NetNs& nodeNs() const { return bed_->node->ns(); }

  // One burst against the reader `readerPid` that holds the queue now.
  Result<Burst> runBurst(pid_t readerPid) {
    if (auto r = nodeNs().execOutput({"conntrack", "-F"}); !r) return r.error();
    pinThisThread(kLoadCpu);
    raisePriority(0);
    setGroupNice(kNice);
    struct Sample {
      SteadyClock::time_point at;
      uint64_t waiting;
      uint64_t received;
    };
    std::vector<Sample> samples;
    samples.reserve(60000);
    const auto sample = [&] {
      samples.push_back(
          {SteadyClock::now(), queueTotal(queues_->read()).value_or(0), inReceives(snmp_->read())});
    };
    const std::chrono::nanoseconds cpuBefore = cpuTime(readerPid);
    sample();
    auto load = Child::spawn({"ip",
                              "netns",
                              "exec",
                              bed_->node->pod(0).ns.name(),
                              "nice",
                              "-n",
                              std::to_string(kNice),
                              "taskset",
                              "-c",
                              std::to_string(kLoadCpu),
                              QUELLBAR_LOADGEN,
                              "udp",
                              "-S",
                              bed_->node->pod(0).ipv4,
                              "-D",
                              bed_->node->pod(1).ipv4,
                              "-n",
                              std::to_string(kFlowsPerBurst),
                              "-P",
                              std::to_string(kDestinationPorts),
                              "-t",
                              "30"});
    if (!load) {
      pinThisThread(std::nullopt);
      (void)setpriority(PRIO_PROCESS, 0, 0);
      setGroupNice(0);
      return load.error();
    }
    // Until the load has ended and the queue has stayed empty for 50 ms.
    const auto deadline = SteadyClock::now() + 60s;
    SteadyClock::time_point emptySince{};
    while (SteadyClock::now() < deadline) {
      std::this_thread::sleep_for(1ms);
      sample();
      if (!(*load)->wait(false) || samples.back().waiting != 0) {
        emptySince = {};
        continue;
      }
      if (emptySince == SteadyClock::time_point{}) emptySince = samples.back().at;
      if (samples.back().at - emptySince >= 50ms) break;
    }
    const std::chrono::nanoseconds cpu = cpuTime(readerPid) - cpuBefore;
    pinThisThread(std::nullopt);
    (void)setpriority(PRIO_PROCESS, 0, 0);
    setGroupNice(0);
    (*load)->terminate();

    Burst b;
    uint64_t flows = 0;
    std::chrono::nanoseconds time{0};
    for (size_t i = 1; i < samples.size(); ++i) {
      if (samples[i - 1].waiting >= kBacklogged && samples[i].waiting >= kBacklogged) {
        flows += samples[i].received - samples[i - 1].received;
        time += samples[i].at - samples[i - 1].at;
      }
    }
    b.delivered = samples.back().received - samples.front().received;
    b.backlogged = time;
    if (time < 20ms || b.delivered == 0) {
      return Error::format(Code::kFailedPrecondition,
                           "the queue was not backlogged: {} flows delivered, {} ms backlogged; "
                           "load: {}",
                           b.delivered, time.count() / 1000000, (*load)->output());
    }
    b.rate = static_cast<double>(flows) / std::chrono::duration<double>(time).count();
    b.cpuMicrosPerFlow = static_cast<double>(cpu.count()) / 1e3 / static_cast<double>(b.delivered);
    return b;
  }

  // The agent accepted the flows and dropped none.
  Status checkAgentVerdicts() {
    auto metrics = bed_->metrics();
    if (!metrics) return metrics.error();
    const auto count = [&](std::string_view verdict) {
      return sampleValue(*metrics, fmt::format(R"(quellbar_packet_count{{protocol="UDP",)"
                                               R"(family="IPv4",verdict="{}"}})",
                                               verdict));
    };
    if (count("accept").value_or(0) == 0 || count("drop").value_or(0) != 0) {
      return Error::format(Code::kInternal, "the agent did not accept every flow: {} / {}",
                           count("accept").value_or(0), count("drop").value_or(0));
    }
    return okStatus();
  }

  std::unique_ptr<Testbed> bed_;
  std::optional<ProcFile> snmp_;    // the server pod's
  std::optional<ProcFile> queues_;  // the node's
  std::string table_;               // the agent's table as `nft list` prints it
};

Bench* bench = nullptr;  // built by the first benchmark, destroyed by main on this thread

Result<Bench*> theBench() {
  if (!haveRoot()) return Error(Code::kFailedPrecondition, "needs root for network namespaces");
  if (std::thread::hardware_concurrency() < 2) {
    return Error(Code::kFailedPrecondition, "needs two CPUs");
  }
  if (bench == nullptr) {
    auto b = Bench::create();
    if (!b) return b.error();
    bench = b->release();
  }
  return bench;
}

void runPairs(benchmark::State& state, ModeResult mode, const std::vector<std::string>& args) {
  auto b = theBench();
  if (!b) {
    state.SkipWithError(b.error().message().c_str());
    return;
  }
  for (auto _ : state) {
    for (int pair = 0; pair < kPairs; ++pair) {
      Result<Burst> agent = (*b)->agentRound(args);
      if (!agent) {
        state.SkipWithError(("agent: " + agent.error().message()).c_str());
        return;
      }
      Result<Burst> minimal = (*b)->minimalRound();
      if (!minimal) {
        state.SkipWithError(("minimal reader: " + minimal.error().message()).c_str());
        return;
      }
      const double ratio = agent->rate / minimal->rate;
      fmt::print(stderr,
                 "{} pair {}: agent {:.0f} flows/s ({:.0f} ms backlogged, {:.2f} us CPU/flow), "
                 "minimal reader {:.0f} flows/s ({:.0f} ms, {:.2f} us CPU/flow), ratio {:.3f}\n",
                 mode.name, pair, agent->rate, agent->backlogged.count() * 1e3,
                 agent->cpuMicrosPerFlow, minimal->rate, minimal->backlogged.count() * 1e3,
                 minimal->cpuMicrosPerFlow, ratio);
      mode.agent.push_back(agent->rate);
      mode.minimal.push_back(minimal->rate);
      mode.ratios.push_back(ratio);
      mode.agentCpu.push_back(agent->cpuMicrosPerFlow);
      mode.minimalCpu.push_back(minimal->cpuMicrosPerFlow);
    }
  }
  state.counters["agent_flows_per_s"] = median(mode.agent);
  state.counters["minimal_flows_per_s"] = median(mode.minimal);
  state.counters["agent_cpu_us_per_flow"] = median(mode.agentCpu);
  state.counters["minimal_cpu_us_per_flow"] = median(mode.minimalCpu);
  state.counters["ratio_median"] = median(mode.ratios);
  results.push_back(std::move(mode));
}

void BM_ServiceRateNetworkPolicyOnly(benchmark::State& state) {
  runPairs(state, {.name = "NetworkPolicy only", .target = 1.10}, {});
}
void BM_ServiceRateAdminTiers(benchmark::State& state) {
  runPairs(state, {.name = "both admin tiers", .target = 0.90},
           {"--admin-network-policy", "--baseline-admin-network-policy"});
}

void BM_ServiceRateClusterPolicies(benchmark::State& state) {
  runPairs(state, {.name = "ClusterNetworkPolicies", .target = 0.90}, {"--cluster-network-policy"});
}

BENCHMARK(BM_ServiceRateNetworkPolicyOnly)->Iterations(1)->UseRealTime()->Unit(benchmark::kSecond);
BENCHMARK(BM_ServiceRateAdminTiers)->Iterations(1)->UseRealTime()->Unit(benchmark::kSecond);
BENCHMARK(BM_ServiceRateClusterPolicies)->Iterations(1)->UseRealTime()->Unit(benchmark::kSecond);

}  // namespace
}  // namespace quellbar::testing

int main(int argc, char** argv) {
  // A session of its own, hence a scheduling group of its own for the readers and the load
  // (fails harmlessly when the process already leads a process group).
  (void)setsid();
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  // The testbed removes its namespaces; it is owned by this thread, which stays in the node's
  // namespace while it lives.
  delete quellbar::testing::bench;
  for (const auto& m : quellbar::testing::results) {
    std::string ratios;
    for (double r : m.ratios) ratios += fmt::format(" {:.3f}", r);
    fmt::print("{}: agent / minimal reader per pair:{}; median {:.3f} (target at least {:.2f})\n",
               m.name, ratios, quellbar::testing::median(m.ratios), m.target);
  }
  return 0;
}
