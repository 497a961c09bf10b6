// Restarts and upgrades under load: a new agent after a crash or a SIGTERM holds what the old
// one's table queues until its caches are synced; a standby takes the table over from an agent
// that leaves or dies; a second agent of another queue number never fights over the table; and
// SIGINT hands over, deletes or keeps the table in the right order.
#include <fmt/format.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <time.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <fstream>
#include <optional>
#include <sstream>
#include <string>
#include <thread>

#include "e2e/cases.h"
#include "e2e/load.h"
#include "e2e/testbed.h"
#include "nft/queue_switch.h"

namespace quellbar::testing {
namespace {

using SteadyClock = std::chrono::steady_clock;

// The other agent of the pair serves the same metrics port once the first lets it go.
constexpr uint16_t kSharedMetricsPort = kMetricsPort;

double msSince(SteadyClock::time_point t) {
  return std::chrono::duration<double, std::milli>(SteadyClock::now() - t).count();
}

// The queue the node's table sends to (the test thread is in the node namespace), or nullopt
// without a table.
std::optional<uint16_t> tableQueue() {
  auto conn = NftConn::open();
  if (!conn) return std::nullopt;
  auto t = readTableQueue(*conn, "quellbar");
  if (!t || !t->exists) return std::nullopt;
  return t->queue;
}

// Polls every 2 ms until the table sends to `queue`; the time it took, or nullopt.
std::optional<double> waitTableQueue(uint16_t queue, std::chrono::milliseconds timeout) {
  const auto start = SteadyClock::now();
  while (SteadyClock::now() - start < timeout) {
    if (tableQueue() == queue) return msSince(start);
    std::this_thread::sleep_for(2ms);
  }
  return std::nullopt;
}

std::optional<double> metric(uint16_t port, std::string_view series) {
  auto m = httpGet("127.0.0.1", port, "/metrics");
  if (!m || m->status != 200) return std::nullopt;
  return sampleValue(m->body, series);
}

// Packets waiting for a verdict in queue `num` of the calling thread's network namespace.
int waitingInQueue(uint16_t num) {
  std::ifstream in("/proc/thread-self/net/netfilter/nfnetlink_queue");
  for (std::string line; std::getline(in, line);) {
    std::istringstream fields(line);
    int queue = -1, port = 0, waiting = 0;
    if (fields >> queue >> port >> waiting && queue == num) return waiting;
  }
  return 0;
}

// Seconds since local midnight of `t`, as the agent's text log lines carry it.
double secondsOfDay(std::chrono::system_clock::time_point t) {
  const time_t secs = std::chrono::system_clock::to_time_t(t);
  tm local{};
  localtime_r(&secs, &local);
  const double frac =
      std::chrono::duration<double>(t - std::chrono::system_clock::from_time_t(secs)).count();
  return local.tm_hour * 3600.0 + local.tm_min * 60.0 + local.tm_sec + frac;
}

// The time of day (seconds) of the first text log line holding `text`, or nullopt.
std::optional<double> logSecondsOfDay(const std::string& out, std::string_view text) {
  const size_t at = out.find(text);
  if (at == std::string::npos) return std::nullopt;
  const size_t start = out.rfind('\n', at) + 1;  // npos + 1 == 0
  int h = 0, m = 0;
  double sec = 0;
  // "I1218 04:20:10.954631 ..."
  if (std::sscanf(out.c_str() + start, "%*c%*4d %d:%d:%lf", &h, &m, &sec) != 3) return std::nullopt;
  return h * 3600.0 + m * 60.0 + sec;
}

bool sanitizerQuiet(const AgentProcess& agent) {
  const std::string out = agent.output();
  return out.find("AddressSanitizer") == std::string::npos &&
         out.find("runtime error:") == std::string::npos;
}

// A node whose agent enforces an allow (frontend to web) and a deny (stranger to web).
class HandoverE2E : public ::testing::Test {
 protected:
  void start(std::vector<std::string> args = {}) {
    REQUIRE_ROOT();
    auto created = Testbed::create(kPods);
    ASSERT_TRUE(created) << created.error().message();
    bed_ = std::move(*created);
    auto servers = serve(web());
    ASSERT_TRUE(servers) << servers.error().message();
    servers_ = std::move(*servers);
    ASSERT_TRUE(bed_->server->create("networkpolicies", kAllowFrontend));
    ASSERT_TRUE(bed_->startAgent(std::move(args)));
    ASSERT_TRUE(bed_->waitSynced()) << bed_->agent->output();
    ASSERT_TRUE(
        eventually([&] { return tcp(stranger(), web().ipv4) == ConnectResult::kTimedOut; }));
    ASSERT_TRUE(
        eventually([&] { return tcp(frontend(), web().ipv4) == ConnectResult::kConnected; }));
  }

  std::unique_ptr<Load> startLoad() {
    return Load::start(frontend(), web().ipv4, stranger(), web().ipv4, kTcpPort, kUdpPort);
  }

  // A second agent that stands by, ready.
  std::unique_ptr<AgentProcess> standby(std::vector<std::string> args = {}) {
    auto second = bed_->startOtherAgent(kSharedMetricsPort, "", std::move(args));
    EXPECT_TRUE(second) << second.error().message();
    if (!second) return nullptr;
    const std::string socket = (*second)->healthSocket();
    EXPECT_TRUE(eventually([&] {
      auto run = runProbe(agentBinary(), socket, "/readyz");
      return run && run->exitCode == 0 && run->out == "200 standing by\n";
    })) << (*second)->output();
    return std::move(*second);
  }

  void report(const char* what, const LoadReport& r) {
    std::printf("%s: %s\n", what, r.String().c_str());
    RecordProperty(std::string(what) + "_load", r.String());
  }

  Pod& web() { return bed_->node->pod(0); }
  Pod& frontend() { return bed_->node->pod(1); }
  Pod& stranger() { return bed_->node->pod(2); }

  std::unique_ptr<Testbed> bed_;
  Servers servers_;
};

// The old agent crashes (SIGKILL) or is stopped (SIGTERM) and a new one is started at once,
// whose listing takes a second (the API server stalls), as a large cluster's does.
TEST_F(HandoverE2E, RestartLosesNoConnection) {
  struct Case {
    const char* name;
    int signal;
  };
  for (const Case& c : {Case{"crash", SIGKILL}, Case{"sigterm", SIGTERM}}) {
    SCOPED_TRACE(c.name);
    start();
    if (HasFatalFailure()) return;
    auto load = startLoad();
    std::this_thread::sleep_for(1s);
    ASSERT_TRUE(bed_->server->stall(1000ms));
    const auto event = SteadyClock::now();
    // What sits in the queue at the kill dies with the agent's socket.
    const int waiting = waitingInQueue(100);
    const double signalled = secondsOfDay(std::chrono::system_clock::now());
    ASSERT_TRUE(bed_->agent->signal(c.signal));
    auto next = bed_->startOtherAgent(kSharedMetricsPort);
    ASSERT_TRUE(next) << next.error().message();
    AgentProcess& agent = **next;
    // While its listing stalls, the new agent says that it holds packets.
    EXPECT_TRUE(eventually(
        [&] {
          auto run = runProbe(agentBinary(), agent.healthSocket(), "/readyz");
          return run && run->out == "503 holding packets while the caches sync\n";
        },
        900ms))
        << agent.output();
    ASSERT_TRUE(agent.waitForLog("Caches are synced for quellbar", 30s)) << agent.output();
    const double enforcing = msSince(event);
    std::this_thread::sleep_for(5s);
    const LoadReport r = load->stop();
    report(c.name, r);
    std::printf("%s: new agent enforcing %.0f ms after the signal\n", c.name, enforcing);
    RecordProperty(std::string(c.name) + "_enforcing_ms", std::to_string(enforcing));

    EXPECT_EQ(r.connectFailures, 0);
    EXPECT_EQ(r.deniedReached, 0);
    EXPECT_GT(agent.countLog("Judged the packets held while the caches synced"), 0)
        << agent.output();
    std::optional<double> held;
    EXPECT_TRUE(eventually([&] {
      held = metric(kSharedMetricsPort, "quellbar_start_held_packets_total");
      return held.has_value();
    }));
    std::printf("%s: %.0f packets held\n", c.name, held.value_or(-1));
    RecordProperty(std::string(c.name) + "_held", std::to_string(held.value_or(-1)));
    if (c.signal == SIGKILL) {
      // A SYN or a query that sat in the killed agent's queue dies with its socket: the SYN is
      // sent again a second later.
      // So does what arrives before the new process has bound the queue: nobody reads it.
      const std::optional<double> bound = logSecondsOfDay(agent.output(), "Holding the nfqueue");
      ASSERT_TRUE(bound) << agent.output();
      const double unread = std::max(0.0, *bound - signalled);
      const int allowed = waiting + static_cast<int>(unread / 0.050) + 1;
      std::printf("crash: %d queued at the kill, queue unread for %.0f ms: at most %d lost\n",
                  waiting, unread * 1000, allowed);
      EXPECT_LE(r.udpLost, allowed);
      EXPECT_LE(r.longestConnect.count(), enforcing + 200 + 1000);
    } else {
      EXPECT_EQ(r.udpLost, 0);
      EXPECT_LE(r.longestConnect.count(), enforcing + 200);
      auto status = bed_->agent->wait(10s);
      ASSERT_TRUE(status);
      EXPECT_EQ(*status, (ExitStatus{true, 0}));
      EXPECT_EQ(bed_->agent->countLog("Handed over the nftables table"), 1)
          << bed_->agent->output();
    }
    EXPECT_EQ(tcp(stranger(), web().ipv4), ConnectResult::kTimedOut);
    next->reset();
    bed_.reset();
  }
}

// Surge: the new agent stands by, ready, while the old one enforces (and so does a third one,
// disturbing nobody); SIGTERM to the old one hands the table over with no packet lost.
TEST_F(HandoverE2E, SurgeHandsOverWithoutLossOrDelay) {
  start();
  if (HasFatalFailure()) return;
  std::unique_ptr<AgentProcess> second = standby();
  ASSERT_TRUE(second);
  EXPECT_EQ(tableQueue(), std::optional<uint16_t>(100)) << "the standby touched the table";
  // A third agent finds both queues of the pair bound: it stands by too.
  std::unique_ptr<AgentProcess> third = standby();
  ASSERT_TRUE(third);
  auto load = startLoad();
  std::this_thread::sleep_for(1s);
  ASSERT_TRUE(bed_->agent->signal(SIGTERM));
  const std::optional<double> switched = waitTableQueue(101, 5s);
  ASSERT_TRUE(switched) << bed_->agent->output();
  std::this_thread::sleep_for(5s);
  const LoadReport r = load->stop();
  report("surge", r);
  std::printf("surge: the table sends to the standby %.1f ms after SIGTERM\n", *switched);
  RecordProperty("surge_switch_ms", std::to_string(*switched));

  EXPECT_LE(*switched, 100.0);
  EXPECT_EQ(r.connectFailures, 0);
  EXPECT_EQ(r.udpLost, 0);
  EXPECT_LT(r.longestConnect.count(), 900);
  EXPECT_EQ(r.deniedReached, 0);
  auto status = bed_->agent->wait(10s);
  ASSERT_TRUE(status);
  EXPECT_EQ(*status, (ExitStatus{true, 0}));
  EXPECT_EQ(bed_->agent->countLog("Handed over the nftables table"), 1) << bed_->agent->output();
  EXPECT_EQ(second->countLog("Took over the nftables table"), 1) << second->output();
  // The third binds the queue the first let go and stands by for the second, touching nothing.
  EXPECT_TRUE(third->waitForLog("Standing by on the nfqueue\" queue=100 holderQueue=101", 10s))
      << third->output();
  for (const char* line : {"Took over", "Replaced the nftables table", "Repaired", "Syncing"}) {
    EXPECT_EQ(third->countLog(line), 0) << line << "\n" << third->output();
  }
  third.reset();  // killed: its end is not what this test is about
  // The metrics port is the standby's now, and says so.
  EXPECT_TRUE(eventually([&] {
    return metric(kSharedMetricsPort, R"(quellbar_handovers_total{direction="taken"})") == 1.0;
  })) << second->output();
  EXPECT_EQ(tcp(stranger(), web().ipv4), ConnectResult::kTimedOut);
  auto s2 = second->interrupt(15s);
  ASSERT_TRUE(s2);
  EXPECT_EQ(*s2, (ExitStatus{true, 0}));
  EXPECT_FALSE(tableQueue()) << "with no standby left, SIGINT deletes the table";
}

// The holder dies while a standby runs: the standby finds the table sending to a queue nobody
// reads and takes it over within its check period; nothing passes unjudged meanwhile.
TEST_F(HandoverE2E, StandbyTakesOverFromAHolderThatDied) {
  start();
  if (HasFatalFailure()) return;
  std::unique_ptr<AgentProcess> second = standby();
  ASSERT_TRUE(second);
  auto load = startLoad();
  std::this_thread::sleep_for(1s);
  const auto killed = SteadyClock::now();
  ASSERT_TRUE(bed_->agent->kill());
  const double dead = msSince(killed);
  const std::optional<double> switched = waitTableQueue(101, 5s);
  ASSERT_TRUE(switched) << second->output();
  const double took = dead + *switched;
  std::this_thread::sleep_for(5s);
  const LoadReport r = load->stop();
  report("holder killed", r);
  std::printf("holder killed: the standby enforces %.1f ms after the kill\n", took);
  RecordProperty("takeover_ms", std::to_string(took));

  EXPECT_LE(took, 100.0 + 50.0 + 50.0) << "100 ms and the 50 ms check period, with some slack";
  EXPECT_EQ(r.deniedReached, 0);
  EXPECT_EQ(second->countLog("Took over the nftables table"), 1) << second->output();
  EXPECT_EQ(tcp(stranger(), web().ipv4), ConnectResult::kTimedOut);
  EXPECT_TRUE(eventually([&] { return tcp(frontend(), web().ipv4) == ConnectResult::kConnected; }));
}

// SIGTERM with no standby and none coming: the agent waits for one, then leaves its table in
// place for the next agent, answering its queue to the end.
TEST_F(HandoverE2E, SigtermWithoutAStandbyLeavesTheTable) {
  start();
  if (HasFatalFailure()) return;
  auto load = startLoad();
  std::this_thread::sleep_for(500ms);
  const auto stopped = SteadyClock::now();
  ASSERT_TRUE(bed_->agent->signal(SIGTERM));
  // The load ends while the agent waits: what it queued until then is answered.
  std::this_thread::sleep_for(1500ms);
  const LoadReport r = load->stop();
  report("sigterm alone", r);
  ASSERT_TRUE(bed_->agent->waitForLog("Leaving the nftables table in place", 10s))
      << bed_->agent->output();
  const double waited = msSince(stopped);
  EXPECT_GE(waited, 2000.0) << "it waits 2 s for a standby";
  EXPECT_EQ(r.connectFailures, 0) << "the queue is answered while the agent waits";
  EXPECT_EQ(r.deniedReached, 0);
  auto status = bed_->agent->wait(10s);
  ASSERT_TRUE(status);
  EXPECT_EQ(*status, (ExitStatus{true, 0}));
  EXPECT_EQ(tableQueue(), std::optional<uint16_t>(100)) << "the table stays for the next agent";
  EXPECT_EQ(tcp(stranger(), web().ipv4), ConnectResult::kTimedOut) << "fail-closed meanwhile";
}

// A tiny hold: what goes beyond it gets the default verdict (drop) and is counted, and the
// line about it is written once.
TEST_F(HandoverE2E, PacketsBeyondAHoldBoundGetTheDefaultVerdict) {
  struct Case {
    const char* name;
    std::string flag;
    const char* line;
  };
  const Case cases[] = {
      {"packets", "-hold-packets=2", "The start-up hold is full"},
      {"time", "-hold-timeout=300ms", "The start-up hold lasted its time"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    start();
    if (HasFatalFailure()) return;
    auto load = startLoad();
    std::this_thread::sleep_for(500ms);
    ASSERT_TRUE(bed_->server->stall(1500ms));
    ASSERT_TRUE(bed_->agent->kill());
    auto next = bed_->startOtherAgent(kSharedMetricsPort, "", {c.flag});
    ASSERT_TRUE(next) << next.error().message();
    AgentProcess& agent = **next;
    ASSERT_TRUE(agent.waitForLog("Caches are synced for quellbar", 30s)) << agent.output();
    std::this_thread::sleep_for(1s);
    const LoadReport r = load->stop();
    report(c.name, r);
    const auto beyond =
        metric(kSharedMetricsPort,
               fmt::format(R"(quellbar_start_hold_default_verdicts_total{{bound="{}"}})", c.name));
    const auto held = metric(kSharedMetricsPort, "quellbar_start_held_packets_total");
    ASSERT_TRUE(beyond) << agent.output();
    ASSERT_TRUE(held);
    std::printf("%s bound: %.0f held, %.0f given the default verdict\n", c.name, *held, *beyond);
    RecordProperty(std::string(c.name) + "_beyond", std::to_string(*beyond));
    EXPECT_GT(*beyond, 0);
    if (std::string_view(c.name) == "packets") {
      EXPECT_EQ(*held, 2);
    }
    EXPECT_EQ(agent.countLog(c.line), 1) << agent.output();
    EXPECT_EQ(r.deniedReached, 0);
    next->reset();
    bed_.reset();
  }
}

// A second agent with another queue number: it stands by instead of fighting over the one
// table; the table is never replaced or repaired, and the first agent's verdicts hold.
TEST_F(HandoverE2E, AgentOfAnotherQueueNumberDoesNotFight) {
  start();
  if (HasFatalFailure()) return;
  auto handle = [&] {
    auto t = bed_->listTable();
    if (!t) return std::string();
    const size_t at = t->find("\"handle\"");
    return at == std::string::npos ? std::string() : t->substr(at, 16);
  };
  const std::string before = handle();
  const int replacedBefore = bed_->agent->countLog("Replaced the nftables table");
  std::unique_ptr<AgentProcess> second = standby({"-nfqueue-id=200"});
  ASSERT_TRUE(second);
  auto load = startLoad();
  std::this_thread::sleep_for(10s);
  const LoadReport r = load->stop();
  report("another queue number", r);
  EXPECT_EQ(handle(), before) << "the table was replaced";
  EXPECT_EQ(bed_->agent->countLog("Replaced the nftables table"), replacedBefore);
  EXPECT_EQ(bed_->agent->countLog("Repaired nftables table"), 0) << bed_->agent->output();
  EXPECT_EQ(second->countLog("Replaced the nftables table"), 0) << second->output();
  EXPECT_EQ(second->countLog("Repaired nftables table"), 0) << second->output();
  EXPECT_EQ(tableQueue(), std::optional<uint16_t>(100));
  EXPECT_EQ(r.connectFailures, 0);
  EXPECT_EQ(r.udpLost, 0);
  EXPECT_EQ(r.deniedReached, 0);
}

// SIGINT under a steady stream: the table is deleted only after the tasks have stopped and
// while the queue is still read, and nothing reads freed memory (the sanitizer build says so).
// With a successor starting meanwhile, the successor's table is never deleted.
TEST_F(HandoverE2E, SigintStopsInOrder) {
  start();
  if (HasFatalFailure()) return;
  {
    auto load = startLoad();
    std::this_thread::sleep_for(1s);
    auto status = bed_->agent->interrupt(15s);
    ASSERT_TRUE(status);
    EXPECT_EQ(*status, (ExitStatus{true, 0})) << bed_->agent->output();
    // (Once the table is gone nothing is enforced: the denied pair is reached then.)
    report("sigint", load->stop());
    EXPECT_TRUE(sanitizerQuiet(*bed_->agent)) << bed_->agent->output();
    EXPECT_FALSE(tableQueue()) << "no standby: the table goes";
  }

  ASSERT_TRUE(bed_->startAgent());
  ASSERT_TRUE(bed_->waitSynced()) << bed_->agent->output();
  ASSERT_TRUE(eventually([&] { return tableQueue() == std::optional<uint16_t>(100); }));
  auto load = startLoad();
  std::this_thread::sleep_for(500ms);
  ASSERT_TRUE(bed_->agent->signal(SIGINT));
  auto next = bed_->startOtherAgent(kSharedMetricsPort);
  ASSERT_TRUE(next) << next.error().message();
  AgentProcess& successor = **next;
  auto status = bed_->agent->wait(15s);
  ASSERT_TRUE(status);
  EXPECT_EQ(*status, (ExitStatus{true, 0}));
  EXPECT_TRUE(sanitizerQuiet(*bed_->agent)) << bed_->agent->output();
  ASSERT_TRUE(successor.waitForLog("Caches are synced for quellbar", 30s)) << successor.output();
  // Whichever way the race went (handed over, or deleted before the successor stood by and
  // installed anew), the successor's table stays.
  ASSERT_TRUE(eventually([&] { return tableQueue().has_value(); }, 5s)) << successor.output();
  const std::optional<uint16_t> queue = tableQueue();
  int missing = 0;
  for (int i = 0; i < 100; ++i) {
    if (tableQueue() != queue) ++missing;
    std::this_thread::sleep_for(20ms);
  }
  EXPECT_EQ(missing, 0) << successor.output();
  const LoadReport r = load->stop();
  report("sigint with a successor", r);
  const bool handedOver = bed_->agent->countLog("Handed over the nftables table") == 1;
  std::printf("sigint with a successor: %s\n",
              handedOver ? "handed over" : "deleted before the successor stood by");
  // Deleted first, nothing enforces until the successor has installed its table.
  if (handedOver) {
    EXPECT_EQ(r.deniedReached, 0);
  }
  EXPECT_EQ(tcp(stranger(), web().ipv4), ConnectResult::kTimedOut);
  EXPECT_TRUE(eventually([&] { return tcp(frontend(), web().ipv4) == ConnectResult::kConnected; }));
  EXPECT_TRUE(successor.interrupt(15s));
  EXPECT_TRUE(sanitizerQuiet(successor)) << successor.output();
}

}  // namespace
}  // namespace quellbar::testing
