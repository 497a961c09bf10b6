// The agent against what its surroundings can do to it: a pod that floods the metrics port with
// idle and slow connections while the agent has the usual 1,024 descriptors, and a log reader
// that goes away. Either way the agent must stay up and keep giving verdicts.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "e2e/cases.h"
#include "e2e/testbed.h"

namespace quellbar::testing {
namespace {

using namespace std::chrono_literals;
using SteadyClock = std::chrono::steady_clock;

// The node's address on every pod's veth: where a pod reaches the metrics port.
constexpr const char* kNodeAddress = "169.254.1.1";

int64_t millisSince(SteadyClock::time_point start) {
  return std::chrono::duration_cast<std::chrono::milliseconds>(SteadyClock::now() - start).count();
}

// Holds `idle` connections that send nothing and `slow` ones that send one header byte a second,
// from inside `ns` to the metrics port of the node, until destroyed. Each round (a second) it
// re-opens the connections that the server has closed, so the pressure stays for the whole flood.
class MetricsFlood {
 public:
  struct Stats {
    int opened = 0;
    int closedByServer = 0;
    int slowBytes = 0;
  };

  MetricsFlood(const NetNs& ns, int idle, int slow)
      : thread_([this, &ns, idle, slow](std::stop_token stop) { run(ns, idle, slow, stop); }) {}
  ~MetricsFlood() { stop(); }

  // Ends the flood and closes every connection; what it did.
  Stats stop() {
    if (thread_.joinable()) {
      thread_.request_stop();
      thread_.join();
    }
    return stats_;
  }
  int held() const { return held_.load(); }
  bool failed() const { return failed_.load(); }

 private:
  struct Conn {
    int fd = -1;
    bool slow = false;
    size_t sent = 0;
  };

  void run(const NetNs& ns, int idle, int slow, std::stop_token stop) {
    auto entered = ScopedNetNsEnter::enter(ns);
    if (!entered) {
      failed_ = true;
      return;
    }
    // The slow ones connect first, so that they take the slots a client address gets and the
    // request time-out, not only the idle one, has to free them.
    std::vector<Conn> conns(static_cast<size_t>(idle + slow));
    for (int i = 0; i < slow; ++i) conns[static_cast<size_t>(i)].slow = true;
    sockaddr_in to{};
    to.sin_family = AF_INET;
    to.sin_port = htons(kMetricsPort);
    inet_pton(AF_INET, kNodeAddress, &to.sin_addr);
    const std::string head = "GET /metrics HTTP/1.1\r\nHost: node\r\nX-Slow: ";
    while (!stop.stop_requested()) {
      const auto round = SteadyClock::now();
      int held = 0;
      for (Conn& c : conns) {
        if (c.fd >= 0) {
          char byte;
          const ssize_t n = recv(c.fd, &byte, 1, MSG_DONTWAIT | MSG_PEEK);
          if (n == 0 || (n < 0 && errno != EAGAIN && errno != EWOULDBLOCK)) {
            close(c.fd);
            c.fd = -1;
            ++stats_.closedByServer;
          }
        }
        if (c.fd < 0) {
          c.fd = socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
          if (c.fd < 0) continue;
          (void)connect(c.fd, reinterpret_cast<sockaddr*>(&to), sizeof to);  // in progress
          c.sent = 0;
          ++stats_.opened;
          continue;
        }
        ++held;
        if (c.slow) {
          const char byte = c.sent < head.size() ? head[c.sent] : 'a';
          if (send(c.fd, &byte, 1, MSG_DONTWAIT | MSG_NOSIGNAL) == 1) {
            ++c.sent;
            ++stats_.slowBytes;
          }
        }
      }
      held_ = held;
      while (!stop.stop_requested() && SteadyClock::now() - round < 1s) {
        std::this_thread::sleep_for(20ms);
      }
    }
    for (Conn& c : conns) {
      if (c.fd >= 0) close(c.fd);
    }
  }

  Stats stats_;  // the flood's thread only, until stop() has joined it
  std::atomic<int> held_{0};
  std::atomic<bool> failed_{false};
  std::jthread thread_;
};

// Sends a request with a header line of `bytes` bytes from inside `ns`; the status of the
// answer, or 0 when the server closed or reset the connection without one.
int sendHugeHeader(const NetNs& ns, size_t bytes) {
  auto entered = ScopedNetNsEnter::enter(ns);
  if (!entered) return -1;
  const int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in to{};
  to.sin_family = AF_INET;
  to.sin_port = htons(kMetricsPort);
  inet_pton(AF_INET, kNodeAddress, &to.sin_addr);
  timeval tv{5, 0};
  setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv);
  int status = 0;
  if (connect(fd, reinterpret_cast<sockaddr*>(&to), sizeof to) == 0) {
    const std::string request =
        "GET /metrics HTTP/1.1\r\nHost: node\r\nX-Huge: " + std::string(bytes, 'a') + "\r\n\r\n";
    std::string_view rest = request;
    while (!rest.empty()) {
      const ssize_t n = send(fd, rest.data(), rest.size(), MSG_NOSIGNAL);
      if (n <= 0) break;  // refused midway: the server closed the connection
      rest.remove_prefix(static_cast<size_t>(n));
    }
    char answer[64] = {};
    if (recv(fd, answer, sizeof answer - 1, 0) >= 12 &&
        std::string_view(answer).starts_with("HTTP/")) {
      status = std::atoi(answer + 9);
    }
  }
  close(fd);
  return status;
}

// GET /metrics from inside `ns` (another pod than the flood's); the time it took, or -1.
int64_t timedMetricsGet(const NetNs& ns, std::string* body = nullptr) {
  auto entered = ScopedNetNsEnter::enter(ns);
  if (!entered) return -1;
  const auto start = SteadyClock::now();
  auto answer = httpGet(kNodeAddress, kMetricsPort, "/metrics", 5s);
  if (!answer || answer->status != 200) return -1;
  if (body != nullptr) *body = answer->body;
  return millisSince(start);
}

class HostileE2E : public ::testing::Test {
 protected:
  void SetUp() override {
    REQUIRE_ROOT();
    auto created = Testbed::create(kPods);
    ASSERT_TRUE(created) << created.error().message();
    bed_ = std::move(*created);
    auto servers = serve(pod(0));
    ASSERT_TRUE(servers) << servers.error().message();
    servers_ = std::make_unique<Servers>(std::move(*servers));
  }
  void TearDown() override {
    if (bed_ != nullptr && bed_->agent != nullptr) {
      auto status = bed_->agent->interrupt(15s);
      EXPECT_EQ(status, (ExitStatus{true, 0})) << bed_->agent->output();
      EXPECT_FALSE(bed_->listTable()) << "SIGINT removes the table";
    }
    servers_.reset();
    bed_.reset();
  }
  Pod& pod(size_t i) { return bed_->node->pod(i); }
  // The frontend of the namespace reaches the web pod; the stranger does not.
  void expectVerdicts(const char* when) {
    SCOPED_TRACE(when);
    EXPECT_TRUE(
        eventually([&] { return tcp(pod(1), pod(0).ipv4) == ConnectResult::kConnected; }, 5s));
    EXPECT_EQ(tcp(pod(2), pod(0).ipv4), ConnectResult::kTimedOut);
  }
  bool agentRunning() { return !bed_->agent->wait(0ms).has_value(); }

  std::unique_ptr<Testbed> bed_;
  std::unique_ptr<Servers> servers_;
};

TEST_F(HostileE2E, AFloodOfIdleAndSlowMetricsClientsTakesNothingFromTheAgent) {
  // The flood needs more descriptors on this side than the agent has.
  const rlimit mine{8192, 8192};
  ASSERT_EQ(setrlimit(RLIMIT_NOFILE, &mine), 0);
  ASSERT_TRUE(bed_->startAgent({"--metrics-bind-address=:9080"}, {.maxOpenFiles = 1024}));
  ASSERT_TRUE(bed_->waitSynced()) << bed_->agent->output();
  ASSERT_TRUE(bed_->server->apply("networkpolicies", kAllowFrontend));
  ASSERT_TRUE(eventually([&] { return tcp(pod(2), pod(0).ipv4) == ConnectResult::kTimedOut; }));
  expectVerdicts("before the flood");
  ASSERT_GT(timedMetricsGet(pod(1).ns), -1) << "a pod reaches the metrics port";
  auto before = bed_->agent->usage();
  ASSERT_TRUE(before) << before.error().message();

  // 15 s of flood from the stranger pod: 2,000 idle and 100 slow connections.
  const auto floodStart = SteadyClock::now();
  MetricsFlood flood(pod(2).ns, 2000, 100);
  ProcessUsage peak;
  int64_t slowestGet = 0;
  int gets = 0;
  int failedGets = 0;
  auto sample = [&] {
    if (auto u = bed_->agent->usage()) {
      peak.openFiles = std::max(peak.openFiles, u->openFiles);
      peak.threads = std::max(peak.threads, u->threads);
      peak.residentBytes = std::max(peak.residentBytes, u->residentBytes);
    }
  };
  std::this_thread::sleep_for(3s);  // the connections are open and the slots taken
  sample();

  // A fresh client from another pod is answered in time, again and again.
  for (int i = 0; i < 3; ++i) {
    const int64_t took = timedMetricsGet(pod(1).ns);
    EXPECT_GE(took, 0) << "GET /metrics " << i << " failed during the flood";
    EXPECT_LT(took, 2000) << "GET /metrics " << i;
    if (took < 0) ++failedGets;
    slowestGet = std::max(slowestGet, took);
    ++gets;
    sample();
  }

  // A policy created now is enforced within 5 s: the frontend loses its access.
  const auto applied = SteadyClock::now();
  ASSERT_TRUE(bed_->server->apply("networkpolicies", kDenyAll));
  EXPECT_TRUE(eventually([&] { return tcp(pod(1), pod(0).ipv4) == ConnectResult::kTimedOut; }, 5s))
      << bed_->agent->output().substr(0, 4000);
  const int64_t enforcedAfter = millisSince(applied);
  EXPECT_EQ(tcp(pod(2), pod(0).ipv4), ConnectResult::kTimedOut);
  sample();

  // A 2 MiB header line is refused, and costs no memory worth the name.
  const int hugeStatus = sendHugeHeader(pod(1).ns, 2 << 20);
  EXPECT_NE(hugeStatus, 200);
  auto afterHuge = bed_->agent->usage();
  ASSERT_TRUE(afterHuge);
  EXPECT_LT(afterHuge->residentBytes, before->residentBytes + (64u << 20));
  sample();

  while (SteadyClock::now() - floodStart < 15s) {
    std::this_thread::sleep_for(500ms);
    sample();
  }
  const int heldAtEnd = flood.held();
  const MetricsFlood::Stats stats = flood.stop();
  ASSERT_FALSE(flood.failed());
  EXPECT_TRUE(agentRunning()) << bed_->agent->output();
  EXPECT_LT(peak.openFiles, 1024);

  // The flood is over: the descriptors come back within 10 s.
  const auto floodEnd = SteadyClock::now();
  ProcessUsage last;
  EXPECT_TRUE(eventually(
      [&] {
        auto u = bed_->agent->usage();
        if (u) last = *u;
        return u && u->openFiles <= before->openFiles + 50;
      },
      10s))
      << "descriptors " << last.openFiles << " before " << before->openFiles;
  const int64_t recoveredAfter = millisSince(floodEnd);

  // The verdicts of the new policy hold, the process answers as before.
  EXPECT_EQ(tcp(pod(1), pod(0).ipv4), ConnectResult::kTimedOut);
  EXPECT_GT(timedMetricsGet(pod(1).ns), -1);
  std::printf(
      "[ figures ] before: fds %d threads %d rss %.1f MiB; flood peak: fds %d threads %d rss %.1f "
      "MiB; flood opened %d connections, %d closed by the agent, %d held at the end, %d slow "
      "bytes; %d GETs, %d failed, the slowest %lld ms; policy enforced after %lld ms; 2 MiB header "
      "answered "
      "%d, rss after it %.1f MiB; fds %d after %lld ms\n",
      before->openFiles, before->threads, before->residentBytes / 1048576.0, peak.openFiles,
      peak.threads, peak.residentBytes / 1048576.0, stats.opened, stats.closedByServer, heldAtEnd,
      stats.slowBytes, gets, failedGets, static_cast<long long>(slowestGet),
      static_cast<long long>(enforcedAfter), hugeStatus, afterHuge->residentBytes / 1048576.0,
      last.openFiles, static_cast<long long>(recoveredAfter));
}

TEST_F(HostileE2E, ALogReaderThatGoesAwayLeavesTheAgentRunning) {
  ASSERT_TRUE(bed_->startAgent({"-v=2"}, {.outputPipe = true}));
  ASSERT_TRUE(bed_->waitSynced()) << bed_->agent->output();
  ASSERT_TRUE(bed_->server->apply("networkpolicies", kAllowFrontend));
  ASSERT_TRUE(eventually([&] { return tcp(pod(2), pod(0).ipv4) == ConnectResult::kTimedOut; }));
  expectVerdicts("while the log is read");
  auto before = bed_->metrics();
  ASSERT_TRUE(before) << before.error().message();

  // The reader exits; every packet logs at -v=2, so the next lines meet a broken pipe.
  bed_->agent->closeOutputPipe();
  for (int i = 0; i < 5; ++i) {
    expectVerdicts("after the log reader went away");
    std::this_thread::sleep_for(200ms);
  }
  ASSERT_TRUE(agentRunning()) << "the agent died: " << bed_->agent->output();

  auto after = bed_->metrics();
  ASSERT_TRUE(after) << after.error().message();
  EXPECT_GE(packetCount(*after, "accept"), packetCount(*before, "accept") + 5);
  EXPECT_GE(packetCount(*after, "drop"), packetCount(*before, "drop") + 5);
  const auto dropped = sampleValue(*after, "quellbar_log_lines_dropped_total");
  ASSERT_TRUE(dropped.has_value()) << *after;
  EXPECT_GT(*dropped, 0) << "the lines that met the broken pipe are counted";
  std::printf("[ figures ] log lines dropped after the reader left: %.0f\n", *dropped);
}

}  // namespace
}  // namespace quellbar::testing
