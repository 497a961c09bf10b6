// The manifests in deploy/ against the real agent: the cluster role grants exactly what the
// agent asks of the API server, every flag the DaemonSet passes exists, and its probes, run
// where the container's would run, find the agent's socket, and a surge update of a node hands
// the table over within the grace period.
#include <gtest/gtest.h>
#include <signal.h>

#include <chrono>
#include <cstdio>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "e2e/cases.h"
#include "e2e/testbed.h"

namespace quellbar::testing {
namespace {

const std::string kDeployDir = std::string(QUELLBAR_SOURCE_DIR) + "/deploy";
const std::string kManifests = std::string(QUELLBAR_SOURCE_DIR) + "/tests/deploy/manifests.py";

std::vector<std::string> lines(const std::string& text) {
  std::vector<std::string> out;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) {
    if (!line.empty()) out.push_back(line);
  }
  return out;
}

std::vector<std::string> words(const std::string& line) {
  std::vector<std::string> out;
  std::istringstream in(line);
  for (std::string word; in >> word;) out.push_back(word);
  return out;
}

// "GROUP RESOURCE VERB" of one API request, as a cluster role names it; "" for a path that is
// not a resource of the API.
std::string permissionOf(const ApiRequest& r) {
  std::vector<std::string> parts;
  std::istringstream in(r.path);
  for (std::string part; std::getline(in, part, '/');) {
    if (!part.empty()) parts.push_back(part);
  }
  std::string group;
  size_t rest = 0;
  if (parts.size() >= 3 && parts[0] == "api") {
    group = "core";
    rest = 2;
  } else if (parts.size() >= 4 && parts[0] == "apis") {
    group = parts[1];
    rest = 3;
  } else {
    return "";
  }
  // /namespaces/NS/RESOURCE[/NAME] or RESOURCE[/NAME]
  size_t resourceAt = rest;
  if (parts.size() >= rest + 3 && parts[rest] == "namespaces") resourceAt = rest + 2;
  const bool named = parts.size() > resourceAt + 1;
  std::string verb;
  if (r.method == "GET") {
    verb = r.param("watch") == "true" ? "watch" : named ? "get" : "list";
  } else if (r.method == "POST") {
    verb = "create";
  } else if (r.method == "PUT") {
    verb = "update";
  } else if (r.method == "PATCH") {
    verb = "patch";
  } else if (r.method == "DELETE") {
    verb = named ? "delete" : "deletecollection";
  } else {
    verb = r.method;
  }
  return group + " " + parts[resourceAt] + " " + verb;
}

std::string joined(const std::set<std::string>& s) {
  std::string out;
  for (const std::string& x : s) out += "  " + x + "\n";
  return out;
}

TEST(DeployE2E, EveryDaemonSetFlagExistsInTheAgent) {
  auto args = runOutput({"python3", kManifests, "args", kDeployDir});
  ASSERT_TRUE(args) << args.error().message();
  std::vector<std::string> argv = {agentBinary()};
  for (const std::string& a : lines(*args)) argv.push_back(a);
  ASSERT_GT(argv.size(), 1u) << "the DaemonSet passes no flag";
  // The flag set parses every argument before it meets -h; an unknown flag or a value that
  // does not parse ends with status 2 instead.
  argv.push_back("-h");
  auto run = runCommand(argv);
  ASSERT_TRUE(run) << run.error().message();
  EXPECT_EQ(run->exitCode, 0) << run->err;
  EXPECT_EQ(run->err.find("flag provided but not defined"), std::string::npos) << run->err;

  auto probes = runOutput({"python3", kManifests, "probes", kDeployDir});
  ASSERT_TRUE(probes) << probes.error().message();
  for (const std::string& probe : lines(*probes)) {
    SCOPED_TRACE(probe);
    std::vector<std::string> probeArgv = words(probe);
    probeArgv[0] = agentBinary();
    probeArgv.push_back("-h");
    auto parsed = runCommand(probeArgv);
    ASSERT_TRUE(parsed) << parsed.error().message();
    EXPECT_EQ(parsed->exitCode, 0) << parsed->err;
  }
}

TEST(DeployE2E, TheDaemonSetsProbesAskTheAgentOnItsOwnSocket) {
  REQUIRE_ROOT();
  auto args = runOutput({"python3", kManifests, "args", kDeployDir});
  ASSERT_TRUE(args) << args.error().message();
  auto probes = runOutput({"python3", kManifests, "probes", kDeployDir});
  ASSERT_TRUE(probes) << probes.error().message();
  std::string socket;
  std::vector<std::vector<std::string>> commands;  // the probes' arguments after the binary
  for (const std::string& probe : lines(*probes)) {
    std::vector<std::string> w = words(probe);
    w.erase(w.begin());
    for (const std::string& a : w) {
      if (a.starts_with("-health-socket=")) socket = a.substr(15);
    }
    commands.push_back(std::move(w));
  }
  ASSERT_EQ(commands.size(), 2u) << *probes;
  ASSERT_FALSE(socket.empty()) << *probes;

  // The agent as the DaemonSet runs it, with /run of its own as the container has (the socket's
  // folder is a volume of the pod's own).
  auto created = Testbed::create(kPods);
  ASSERT_TRUE(created) << created.error().message();
  Testbed& bed = **created;
  ASSERT_TRUE(bed.startAgent(lines(*args), {.healthSocket = socket, .privateRun = true}));
  ASSERT_TRUE(bed.waitSynced()) << bed.agent->output();
  for (const std::vector<std::string>& command : commands) {
    std::vector<std::string> argv = {agentBinary()};
    argv.insert(argv.end(), command.begin(), command.end());
    CommandResult last;
    EXPECT_TRUE(eventually([&] {
      auto run = runInMountNamespace(bed.agent->pid(), argv);
      if (run) last = *run;
      return run && run->exitCode == 0;
    })) << last.out
        << last.err << bed.agent->output();
    EXPECT_EQ(last.out, "200 ok\n");
  }
  auto status = bed.agent->interrupt(15s);
  ASSERT_TRUE(status.has_value());
  EXPECT_EQ(*status, (ExitStatus{true, 0})) << bed.agent->output();
}

// A surge update of one node as the DaemonSet runs it: the new pod (same arguments, a socket
// folder of its own) becomes ready while the old one runs, and SIGTERM to the old one hands the
// table over; the old one exits within the grace period and the new one enforces.
TEST(DeployE2E, ASurgeUpdateHandsOverWithinTheGracePeriod) {
  REQUIRE_ROOT();
  auto rollout = runOutput({"python3", kManifests, "rollout", kDeployDir});
  ASSERT_TRUE(rollout) << rollout.error().message();
  EXPECT_EQ(*rollout, "maxSurge 1\nmaxUnavailable 0\ngrace 15\n");
  int grace = 0;
  for (const std::string& line : lines(*rollout)) {
    if (line.starts_with("grace ")) grace = std::stoi(line.substr(6));
  }
  ASSERT_GT(grace, 0);
  auto args = runOutput({"python3", kManifests, "args", kDeployDir});
  ASSERT_TRUE(args) << args.error().message();
  auto probes = runOutput({"python3", kManifests, "probes", kDeployDir});
  ASSERT_TRUE(probes) << probes.error().message();
  std::vector<std::string> readiness = {agentBinary()};
  std::string socket;
  for (const std::string& probe : lines(*probes)) {
    std::vector<std::string> w = words(probe);
    if (w[0] != "readiness") continue;
    readiness.insert(readiness.end(), w.begin() + 1, w.end());
    for (const std::string& a : w) {
      if (a.starts_with("-health-socket=")) socket = a.substr(15);
    }
  }
  ASSERT_FALSE(socket.empty()) << *probes;
  auto ready = [&](const AgentProcess& agent) {
    auto run = runInMountNamespace(agent.pid(), readiness);
    return run && run->exitCode == 0 ? run->out : std::string();
  };

  auto created = Testbed::create(kPods);
  ASSERT_TRUE(created) << created.error().message();
  Testbed& bed = **created;
  Pod& web = bed.node->pod(0);
  Pod& stranger = bed.node->pod(2);
  auto servers = serve(web);
  ASSERT_TRUE(servers) << servers.error().message();
  ASSERT_TRUE(bed.server->create("networkpolicies", kAllowFrontend));
  ASSERT_TRUE(bed.startAgent(lines(*args), {.healthSocket = socket, .privateRun = true}));
  ASSERT_TRUE(eventually([&] { return ready(*bed.agent) == "200 ok\n"; })) << bed.agent->output();

  auto surge =
      bed.startOtherAgent(kMetricsPort, lines(*args), {.healthSocket = socket, .privateRun = true});
  ASSERT_TRUE(surge) << surge.error().message();
  AgentProcess& next = **surge;
  EXPECT_TRUE(eventually([&] { return ready(next) == "200 standing by\n"; })) << next.output();
  EXPECT_EQ(ready(*bed.agent), "200 ok\n");

  const auto stopped = std::chrono::steady_clock::now();
  ASSERT_TRUE(bed.agent->signal(SIGTERM));
  auto status = bed.agent->wait(std::chrono::seconds(grace));
  ASSERT_TRUE(status) << "the old agent outlived its grace period\n" << bed.agent->output();
  EXPECT_EQ(*status, (ExitStatus{true, 0}));
  const double took =
      std::chrono::duration<double>(std::chrono::steady_clock::now() - stopped).count();
  std::printf("the old agent exited %.2f s after SIGTERM (grace %d s)\n", took, grace);
  EXPECT_EQ(bed.agent->countLog("Handed over the nftables table"), 1) << bed.agent->output();
  EXPECT_TRUE(eventually([&] { return ready(next) == "200 ok\n"; })) << next.output();
  EXPECT_EQ(tcp(stranger, web.ipv4), ConnectResult::kTimedOut);
  // The metrics port has come to the agent that enforces.
  EXPECT_TRUE(eventually([&] {
    auto m = httpGet("127.0.0.1", kMetricsPort, "/metrics");
    return m && m->status == 200 &&
           sampleValue(m->body, R"(quellbar_handovers_total{direction="taken"})") == 1.0;
  })) << next.output();
  auto s2 = next.interrupt(15s);
  ASSERT_TRUE(s2);
  EXPECT_EQ(*s2, (ExitStatus{true, 0}));
}

TEST(DeployE2E, ClusterRoleGrantsExactlyWhatTheAgentRequests) {
  REQUIRE_ROOT();
  auto granted = runOutput({"python3", kManifests, "rules", kDeployDir});
  ASSERT_TRUE(granted) << granted.error().message();
  const std::vector<std::string> grantedLines = lines(*granted);
  const std::set<std::string> grants(grantedLines.begin(), grantedLines.end());

  auto created = Testbed::create(kPods);
  ASSERT_TRUE(created) << created.error().message();
  Testbed& bed = **created;
  // The policy kinds the DaemonSet switches on, so that the role is checked against what the
  // deployed agent asks for.
  auto args = runOutput({"python3", kManifests, "args", kDeployDir});
  ASSERT_TRUE(args) << args.error().message();
  std::vector<std::string> kinds;
  for (const std::string& a : lines(*args)) {
    if (a.ends_with("network-policy")) kinds.push_back(a);
  }
  ASSERT_EQ(kinds.size(), 3u) << *args;
  ASSERT_TRUE(bed.startAgent(kinds));
  ASSERT_TRUE(bed.waitSynced()) << bed.agent->output();
  // A change of every watched kind, so that each watch delivers an event.
  ASSERT_TRUE(bed.server->apply("networkpolicies", kDenyAll));
  ASSERT_TRUE(bed.server->apply("adminnetworkpolicies", R"({"metadata":{"name":"a"},
    "spec":{"priority":5,"subject":{"namespaces":{}},"ingress":[]}})"));
  ASSERT_TRUE(bed.server->apply("baselineadminnetworkpolicies", R"({"metadata":{"name":"default"},
    "spec":{"subject":{"namespaces":{}},"ingress":[]}})"));
  ASSERT_TRUE(bed.server->apply("clusternetworkpolicies", R"({"metadata":{"name":"c"},
    "spec":{"tier":"Admin","priority":5,"subject":{"namespaces":{}},"ingress":[]}})"));
  ASSERT_TRUE(bed.server->apply("namespaces", R"({"metadata":{"name":"prod",
    "labels":{"team":"prod","changed":"yes"}}})"));
  ASSERT_TRUE(bed.server->apply("nodes", R"({"metadata":{"name":"node-e2e","labels":{"a":"b"}}})"));
  ASSERT_TRUE(bed.agent->waitForLog("Syncing nftables rules", 10s, 2)) << bed.agent->output();
  auto status = bed.agent->interrupt(15s);
  ASSERT_TRUE(status.has_value());
  EXPECT_EQ(*status, (ExitStatus{true, 0})) << bed.agent->output();

  auto log = bed.server->requestLog();
  ASSERT_TRUE(log) << log.error().message();
  std::set<std::string> requested;
  for (const ApiRequest& r : *log) {
    const std::string p = permissionOf(r);
    ASSERT_FALSE(p.empty()) << "a request outside the API: " << r.method << " " << r.path;
    requested.insert(p);
  }
  EXPECT_EQ(requested, grants) << "requested:\n"
                               << joined(requested) << "granted:\n"
                               << joined(grants);
}

}  // namespace
}  // namespace quellbar::testing
