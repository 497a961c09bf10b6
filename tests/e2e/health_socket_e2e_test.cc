// The agent's health socket with the real binary on both ends (`quellbar -probe`): a flood of
// the metrics port delays no probe of the socket, and a second agent given the same socket
// leaves the first one's alone until the first has gone.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "e2e/cases.h"
#include "e2e/testbed.h"

namespace quellbar::testing {
namespace {

using namespace std::chrono_literals;
using SteadyClock = std::chrono::steady_clock;

constexpr uint16_t kSecondMetricsPort = 9081;

// From the calling thread's network namespace, `addresses` client addresses (127.0.1.1 on, all
// on the loopback) each keep `perAddress` connections to 127.0.0.1:`port` open until destroyed:
// each held connection trickles a header byte a second, so that only the server's request
// time-out frees its slot, and whatever the server closes is opened again within 50 ms.
class ConnectionFlood {
 public:
  ConnectionFlood(int addresses, int perAddress, uint16_t port)
      : thread_([this, addresses, perAddress, port](std::stop_token stop) {
          run(addresses, perAddress, port, stop);
        }) {}
  ~ConnectionFlood() { stop(); }

  // Ends the flood and closes every connection; the connections it opened in all.
  int stop() {
    if (thread_.joinable()) {
      thread_.request_stop();
      thread_.join();
    }
    return opened_;
  }

 private:
  struct Conn {
    int fd = -1;
    sockaddr_in from{};
    size_t sent = 0;
  };

  void run(int addresses, int perAddress, uint16_t port, std::stop_token stop) {
    std::vector<Conn> conns;
    for (int a = 0; a < addresses; ++a) {
      for (int i = 0; i < perAddress; ++i) {
        Conn c;
        c.from.sin_family = AF_INET;
        c.from.sin_addr.s_addr = htonl((127u << 24) | (1u << 8) | static_cast<uint32_t>(a + 1));
        conns.push_back(c);
      }
    }
    sockaddr_in to{};
    to.sin_family = AF_INET;
    to.sin_port = htons(port);
    to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    const std::string head = "GET /metrics HTTP/1.1\r\nHost: node\r\nX-Slow: ";
    auto lastTrickle = SteadyClock::now();
    while (!stop.stop_requested()) {
      const bool trickle = SteadyClock::now() - lastTrickle >= 1s;
      if (trickle) lastTrickle = SteadyClock::now();
      for (Conn& c : conns) {
        if (c.fd >= 0) {
          char byte;
          const ssize_t n = recv(c.fd, &byte, 1, MSG_DONTWAIT | MSG_PEEK);
          if (n == 0 || (n < 0 && errno != EAGAIN && errno != EWOULDBLOCK)) {
            close(c.fd);
            c.fd = -1;
          }
        }
        if (c.fd < 0) {
          c.fd = socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
          if (c.fd < 0) continue;
          int one = 1;
          setsockopt(c.fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
          (void)bind(c.fd, reinterpret_cast<sockaddr*>(&c.from), sizeof c.from);
          (void)connect(c.fd, reinterpret_cast<sockaddr*>(&to), sizeof to);  // in progress
          c.sent = 0;
          ++opened_;
          continue;
        }
        if (trickle) {
          const char byte = c.sent < head.size() ? head[c.sent] : 'a';
          if (send(c.fd, &byte, 1, MSG_DONTWAIT | MSG_NOSIGNAL) == 1) ++c.sent;
        }
      }
      std::this_thread::sleep_for(50ms);
    }
    for (Conn& c : conns) {
      if (c.fd >= 0) close(c.fd);
    }
  }

  int opened_ = 0;  // the flood's thread only, until stop() has joined it
  std::jthread thread_;
};

// What the probe of one agent's socket answered over a run of probes.
struct ProbeTally {
  int runs = 0;
  int failed = 0;
  int64_t slowestMillis = 0;
  std::string lastFailure;

  // Runs `quellbar -probe=PATH` on `socket` and checks that it exits 0 within 1 s.
  void probe(const std::string& socket, std::string_view path) {
    auto run = runProbe(agentBinary(), socket, path);
    ASSERT_TRUE(run) << run.error().message();
    ++runs;
    slowestMillis = std::max<int64_t>(slowestMillis, run->took.count());
    if (run->exitCode != 0 || run->took >= 1s) {
      ++failed;
      lastFailure = std::string(path) + ": exit " + std::to_string(run->exitCode) + " after " +
                    std::to_string(run->took.count()) + " ms: " + run->out + run->err;
    }
  }
};

TEST(HealthSocketE2E, AFloodOfTheMetricsPortDelaysNoProbeOfTheSocket) {
  REQUIRE_ROOT();
  const rlimit mine{8192, 8192};
  ASSERT_EQ(setrlimit(RLIMIT_NOFILE, &mine), 0);
  auto created = Testbed::create(kPods);
  ASSERT_TRUE(created) << created.error().message();
  Testbed& bed = **created;
  Pod& web = bed.node->pod(0);
  Pod& frontend = bed.node->pod(1);
  Pod& stranger = bed.node->pod(2);
  auto servers = serve(web);
  ASSERT_TRUE(servers) << servers.error().message();
  ASSERT_TRUE(bed.startAgent());
  ASSERT_TRUE(bed.waitSynced()) << bed.agent->output();
  ASSERT_TRUE(bed.server->apply("networkpolicies", kAllowFrontend));
  ASSERT_TRUE(eventually([&] { return tcp(stranger, web.ipv4) == ConnectResult::kTimedOut; }));
  ASSERT_TRUE(eventually([&] { return tcp(frontend, web.ipv4) == ConnectResult::kConnected; }));
  const std::string socket = bed.agent->healthSocket();
  ASSERT_TRUE(eventually([&] {
    auto run = runProbe(agentBinary(), socket, "/readyz");
    return run && run->exitCode == 0 && run->out == "200 ok\n";
  })) << bed.agent->output();

  // The metrics port's own /healthz, asked once a second with a 2 s time-out as a probe of the
  // port would be: the flood must hold the port for this test to mean anything.
  std::atomic<int> portProbes{0}, portTimeouts{0};
  const auto floodStart = SteadyClock::now();
  ConnectionFlood flood(32, 16, kMetricsPort);
  std::jthread portProber([&](std::stop_token stop) {
    while (!stop.stop_requested()) {
      const auto start = SteadyClock::now();
      auto answer = httpGet("127.0.0.1", kMetricsPort, "/healthz", 2s);
      ++portProbes;
      if (!answer &&
          (answer.error().errnum() == EAGAIN || answer.error().errnum() == EINPROGRESS)) {
        ++portTimeouts;
      }
      while (!stop.stop_requested() && SteadyClock::now() - start < 1s) {
        std::this_thread::sleep_for(20ms);
      }
    }
  });

  // Meanwhile the probes of the socket, one after the other, and the verdicts.
  ProbeTally healthz, readyz;
  int verdictRounds = 0;
  auto lastVerdicts = SteadyClock::now() - 1s;
  while (SteadyClock::now() - floodStart < 20s) {
    healthz.probe(socket, "/healthz");
    readyz.probe(socket, "/readyz");
    if (SteadyClock::now() - lastVerdicts >= 1s) {
      lastVerdicts = SteadyClock::now();
      EXPECT_EQ(tcp(frontend, web.ipv4), ConnectResult::kConnected) << "allowed during the flood";
      EXPECT_EQ(tcp(stranger, web.ipv4), ConnectResult::kTimedOut) << "denied during the flood";
      ++verdictRounds;
    }
  }
  portProber.request_stop();
  portProber.join();
  const int opened = flood.stop();

  EXPECT_EQ(healthz.failed, 0) << healthz.lastFailure;
  EXPECT_EQ(readyz.failed, 0) << readyz.lastFailure;
  EXPECT_GT(portTimeouts.load(), 0) << "the flood did not hold the metrics port";
  EXPECT_FALSE(bed.agent->wait(0ms).has_value()) << bed.agent->output();
  std::printf(
      "[ figures ] 20 s flood, 32 addresses x 16 connections (%d opened): socket probes "
      "/healthz %d, %d failed, slowest %lld ms; /readyz %d, %d failed, slowest %lld ms; "
      "/healthz over the metrics port: %d of %d timed out (2 s); %d verdict rounds\n",
      opened, healthz.runs, healthz.failed, static_cast<long long>(healthz.slowestMillis),
      readyz.runs, readyz.failed, static_cast<long long>(readyz.slowestMillis), portTimeouts.load(),
      portProbes.load(), verdictRounds);

  auto status = bed.agent->interrupt(15s);
  EXPECT_EQ(status, (ExitStatus{true, 0})) << bed.agent->output();
  EXPECT_FALSE(std::filesystem::exists(socket)) << "SIGINT removes the agent's own socket";
}

TEST(HealthSocketE2E, ASecondAgentLeavesTheFirstOnesSocketAndTakesItOnceFree) {
  REQUIRE_ROOT();
  auto created = Testbed::create(kPods);
  ASSERT_TRUE(created) << created.error().message();
  Testbed& bed = **created;
  ASSERT_TRUE(bed.startAgent());
  const std::string socket = bed.agent->healthSocket();
  ASSERT_TRUE(eventually([&] {
    auto run = runProbe(agentBinary(), socket, "/readyz");
    return run && run->exitCode == 0;
  })) << bed.agent->output();
  struct stat before {};
  ASSERT_EQ(::lstat(socket.c_str(), &before), 0);

  // The second agent stands by, so it would answer "standing by" where the first says "ok".
  auto second = bed.startOtherAgent(kSecondMetricsPort, socket);
  ASSERT_TRUE(second) << second.error().message();
  AgentProcess& agent2 = **second;
  ASSERT_TRUE(agent2.waitForLog("Health socket is served by another process", 30s))
      << agent2.output();
  EXPECT_NE(agent2.output().find("path=\"" + socket + "\""), std::string::npos) << agent2.output();
  for (int i = 0; i < 5; ++i) {
    auto run = runProbe(agentBinary(), socket, "/readyz");
    ASSERT_TRUE(run) << run.error().message();
    EXPECT_EQ(run->exitCode, 0) << run->out << run->err;
    EXPECT_EQ(run->out, "200 ok\n") << "the first agent answers";
    std::this_thread::sleep_for(1s);
  }
  struct stat after {};
  ASSERT_EQ(::lstat(socket.c_str(), &after), 0);
  EXPECT_EQ(after.st_ino, before.st_ino) << "the first agent's socket file stays";
  EXPECT_EQ(agent2.countLog("Health socket is served by another process"), 1);

  // The first agent goes: the second takes the path within its next tries and, once it holds
  // the table, is ready.
  auto s1 = bed.agent->interrupt(15s);
  ASSERT_TRUE(s1);
  EXPECT_EQ(*s1, (ExitStatus{true, 0})) << bed.agent->output();
  EXPECT_TRUE(eventually([&] {
    auto run = runProbe(agentBinary(), socket, "/readyz");
    return run && run->exitCode == 0;
  })) << agent2.output();
  EXPECT_TRUE(agent2.waitForLog("Serving health", 1s)) << agent2.output();
  auto s2 = agent2.interrupt(15s);
  ASSERT_TRUE(s2);
  EXPECT_EQ(*s2, (ExitStatus{true, 0})) << agent2.output();
  EXPECT_FALSE(std::filesystem::exists(socket)) << "the second agent removes the socket it took";
}

}  // namespace
}  // namespace quellbar::testing
