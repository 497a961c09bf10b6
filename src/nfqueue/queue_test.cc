// The queue against the real kernel, each test in a network namespace of its own.
#include "nfqueue/queue.h"

#include <fcntl.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <future>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "base/root_testing.h"
#include "nfqueue/testing.h"

namespace quellbar {
namespace {

using namespace std::chrono_literals;
using testing::NetNs;
using testing::QueueStats;
using testing::ScopedNetNsEnter;

constexpr uint16_t kPort = 9999;

// Waits (polling) until `done` holds or 5 s have passed; returns whether it held.
bool eventually(const std::function<bool()>& done) {
  const auto deadline = std::chrono::steady_clock::now() + 5s;
  while (!done()) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::sleep_for(5ms);
  }
  return true;
}

// What the callbacks of one queue saw. Thread-safe.
class Recorder {
 public:
  struct Packet {
    uint32_t id;
    std::vector<uint8_t> bytes;
  };
  void packet(uint32_t id, std::span<const uint8_t> bytes) {
    std::lock_guard lock(mu_);
    packets_.push_back({id, {bytes.begin(), bytes.end()}});
  }
  void error(const Error& err) {
    std::lock_guard lock(mu_);
    errnums_.push_back(err.errnum());
  }
  std::vector<Packet> packets() const {
    std::lock_guard lock(mu_);
    return packets_;
  }
  std::vector<int> errnums() const {
    std::lock_guard lock(mu_);
    return errnums_;
  }

 private:
  mutable std::mutex mu_;
  std::vector<Packet> packets_;
  std::vector<int> errnums_;
};

class QueueTest : public ::testing::Test {
 protected:
  void SetUp() override {
    REQUIRE_ROOT();
    newNamespace();
  }

  // Replaces the namespace of the test with a fresh one.
  void newNamespace() {
    ns_.reset();
    auto ns = NetNs::create("nfq");
    ASSERT_TRUE(ns) << ns.error().message();
    ns_ = std::make_unique<NetNs>(std::move(*ns));
  }

  Result<std::unique_ptr<Queue>> openQueue(const QueueSettings& settings) {
    auto entered = ScopedNetNsEnter::enter(*ns_);
    if (!entered) return entered.error();
    return Queue::open(settings);
  }

  std::vector<QueueStats> stats() {
    auto s = testing::readQueueStats(*ns_);
    EXPECT_TRUE(s) << s.error().message();
    return s ? *s : std::vector<QueueStats>{};
  }

  // A rule queueing UDP to kPort on its way out of the namespace's own sockets.
  void queueUdpTo(uint16_t queueNum) {
    testing::QueueRule rule;
    rule.hook = NF_INET_LOCAL_OUT;
    rule.l4proto = IPPROTO_UDP;
    rule.dport = kPort;
    rule.queueNum = queueNum;
    Status s = testing::addQueueRule(*ns_, rule);
    ASSERT_TRUE(s) << s.error().message();
  }

  std::unique_ptr<NetNs> ns_;
};

TEST_F(QueueTest, BindsTheQueueAndRefusesASecondHolderAndUnbindsWhenStopped) {
  // A queue id of 70000 reaches the queue as 70000 modulo 65536.
  auto q = openQueue({static_cast<uint16_t>(70000), false});
  ASSERT_TRUE(q) << q.error().message();
  std::stop_source stop;
  Recorder rec;
  Status started = (*q)->start(
      stop.get_token(), [&](uint32_t id, auto bytes) { rec.packet(id, bytes); },
      [&](const Error& e) { rec.error(e); });
  ASSERT_TRUE(started) << started.error().message();

  std::vector<QueueStats> bound = stats();
  ASSERT_EQ(bound.size(), 1u);
  EXPECT_EQ(bound[0].queueNum, 4464u);
  EXPECT_EQ(bound[0].portId, (*q)->portId());
  EXPECT_EQ(bound[0].copyMode, 2u);
  EXPECT_EQ(bound[0].copyRange, 65531u);  // the kernel's cap for a whole-packet copy

  // A second agent on the same queue number.
  auto second = openQueue({4464, true});
  ASSERT_TRUE(second) << second.error().message();
  std::stop_source stop2;
  Status refused = (*second)->start(
      stop2.get_token(), [](uint32_t, auto) {}, [](const Error&) {});
  ASSERT_FALSE(refused);
  EXPECT_THAT(refused.error().message(),
              ::testing::StartsWith("could not bind to requested queue 4464: "));
  EXPECT_EQ(refused.error().errnum(), EPERM);  // the kernel: owned by another port
  (*second)->close();
  ASSERT_EQ(stats().size(), 1u);
  EXPECT_EQ(stats()[0].portId, (*q)->portId()) << "the first holder keeps the queue";

  // Stopping ends the receive task, which unbinds while the socket is still open.
  stop.request_stop();
  EXPECT_TRUE(eventually([&] { return stats().empty(); }));
  (*q)->close();
  EXPECT_TRUE(rec.packets().empty());
  EXPECT_TRUE(rec.errnums().empty());
}

TEST_F(QueueTest, QueuedPacketsReachTheCallbackAndVerdictsDecideThem) {
  constexpr uint16_t kQueue = 7;
  queueUdpTo(kQueue);
  auto echo = testing::UdpEchoServer::start(*ns_, "127.0.0.1", kPort);
  ASSERT_TRUE(echo) << echo.error().message();

  auto q = openQueue({kQueue, false});
  ASSERT_TRUE(q) << q.error().message();
  Queue& queue = **q;
  Recorder rec;
  std::stop_source stop;
  // Datagrams whose payload starts with "pass" are accepted, all others dropped.
  Status started = queue.start(
      stop.get_token(),
      [&](uint32_t id, std::span<const uint8_t> bytes) {
        rec.packet(id, bytes);
        const bool pass = bytes.size() >= 32 && std::memcmp(bytes.data() + 28, "pass", 4) == 0;
        Status s = queue.setVerdict(id, pass ? Verdict::kAccept : Verdict::kDrop);
        EXPECT_TRUE(s) << s.error().message();
      },
      [&](const Error& e) { rec.error(e); });
  ASSERT_TRUE(started) << started.error().message();

  // Copied whole, far beyond the headers.
  const std::string large = "pass" + std::string(1800, 'x');
  struct Case {
    std::string payload;
    bool answered;
  };
  const Case cases[] = {{"pass one", true}, {"drop one", false}, {large, true}, {"pass two", true}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.payload.substr(0, 8));
    auto answer = testing::udpQuery(*ns_, "127.0.0.1", kPort, c.payload, 300ms);
    ASSERT_TRUE(answer) << answer.error().message();
    EXPECT_EQ(answer->has_value(), c.answered);
    if (c.answered) {
      EXPECT_EQ(**answer, c.payload);
    }
  }

  const auto packets = rec.packets();
  ASSERT_EQ(packets.size(), 4u);
  for (size_t i = 0; i < packets.size(); ++i) {
    SCOPED_TRACE(i);
    const auto& b = packets[i].bytes;
    ASSERT_GE(b.size(), 28u);
    EXPECT_EQ(b[0], 0x45) << "the copy starts at the IPv4 header";
    EXPECT_EQ(b[9], IPPROTO_UDP);
    EXPECT_EQ(b[22] << 8 | b[23], kPort);
    EXPECT_EQ(b.size(), 28 + cases[i].payload.size());
    if (i > 0) {
      EXPECT_GT(packets[i].id, packets[i - 1].id);
    }
  }

  // A verdict for a packet the kernel does not hold comes back as an error.
  ASSERT_TRUE(queue.setVerdict(packets.back().id + 1000, Verdict::kAccept));
  EXPECT_TRUE(eventually([&] { return !rec.errnums().empty(); }));
  EXPECT_THAT(rec.errnums(), ::testing::ElementsAre(ENOENT));
}

// Packets that wait together are taken together and answered in one datagram of verdicts
// once their callbacks have run; each keeps its own verdict. Packet 0 holds the receive task
// until packets 1 to 40 wait in the socket, so those form one batch.
TEST_F(QueueTest, BatchedVerdictsKeepEachPacketsOwnVerdict) {
  constexpr uint16_t kQueue = 9;
  constexpr int kPackets = 41;
  // Runs of three accepts and of two drops: 2 and 3, 7 and 8, ... are dropped.
  const auto passes = [](int i) { return i % 5 != 2 && i % 5 != 3; };
  queueUdpTo(kQueue);
  auto echo = testing::UdpEchoServer::start(*ns_, "127.0.0.1", kPort);
  ASSERT_TRUE(echo) << echo.error().message();

  int client = -1;
  int queueFile = -1;
  {
    auto entered = ScopedNetNsEnter::enter(*ns_);
    ASSERT_TRUE(entered);
    client = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    queueFile = ::open("/proc/thread-self/net/netfilter/nfnetlink_queue", O_RDONLY | O_CLOEXEC);
  }
  ASSERT_GE(client, 0);
  ASSERT_GE(queueFile, 0);
  const auto closeBoth = [&] {
    ::close(client);
    ::close(queueFile);
  };
  // Packets waiting in the queue for a verdict, as the kernel counts them.
  const auto waiting = [&] {
    char buf[512];
    const ssize_t n = pread(queueFile, buf, sizeof buf - 1, 0);
    unsigned num = 0, port = 0, total = 0;
    if (n <= 0) return -1;
    buf[n] = 0;
    return std::sscanf(buf, "%u %u %u", &num, &port, &total) == 3 ? static_cast<int>(total) : -1;
  };

  auto q = openQueue({kQueue, false});
  ASSERT_TRUE(q) << q.error().message();
  Queue& queue = **q;
  Recorder rec;
  std::promise<void> firstEntered, release;
  std::shared_future<void> released = release.get_future().share();
  std::atomic<int> waitingAtLast{-1};
  std::stop_source stop;
  Status started = queue.start(
      stop.get_token(),
      [&](uint32_t id, std::span<const uint8_t> bytes) {
        rec.packet(id, bytes);
        const std::string payload(bytes.begin() + std::min<std::ptrdiff_t>(28, std::ssize(bytes)),
                                  bytes.end());
        const int i = std::atoi(payload.c_str());
        if (i == 0) {
          firstEntered.set_value();
          released.wait();
        }
        if (i == kPackets - 1) waitingAtLast = waiting();
        EXPECT_TRUE(queue.setVerdict(id, passes(i) ? Verdict::kAccept : Verdict::kDrop));
      },
      [&](const Error& e) { rec.error(e); });
  ASSERT_TRUE(started) << started.error().message();

  sockaddr_in to{};
  to.sin_family = AF_INET;
  to.sin_port = htons(kPort);
  to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  const auto send = [&](int i) {
    const std::string payload = std::to_string(i);
    ASSERT_EQ(sendto(client, payload.data(), payload.size(), 0, reinterpret_cast<sockaddr*>(&to),
                     sizeof to),
              static_cast<ssize_t>(payload.size()));
  };
  send(0);
  if (firstEntered.get_future().wait_for(5s) != std::future_status::ready) {
    release.set_value();
    closeBoth();
    FAIL() << "packet 0 did not reach the callback";
  }
  for (int i = 1; i < kPackets; ++i) send(i);
  EXPECT_TRUE(eventually([&] { return waiting() == kPackets; }));
  release.set_value();

  // The echoes of the accepted packets come back, each once; the dropped ones never.
  std::vector<int> expected, echoed;
  for (int i = 0; i < kPackets; ++i) {
    if (passes(i)) expected.push_back(i);
  }
  const timeval wait = {0, 300 * 1000};
  ASSERT_EQ(setsockopt(client, SOL_SOCKET, SO_RCVTIMEO, &wait, sizeof wait), 0);
  char buf[64];
  for (ssize_t n; (n = recv(client, buf, sizeof buf - 1, 0)) > 0;) {
    buf[n] = 0;
    echoed.push_back(std::atoi(buf));
  }
  std::sort(echoed.begin(), echoed.end());
  EXPECT_EQ(echoed, expected);
  EXPECT_LT(expected.size(), static_cast<size_t>(kPackets));

  EXPECT_EQ(rec.packets().size(), static_cast<size_t>(kPackets));
  // While the last callback ran, the kernel still held every packet of its batch.
  EXPECT_EQ(waitingAtLast.load(), kPackets - 1);
  EXPECT_EQ(waiting(), 0) << "every packet answered, the drops too";
  EXPECT_TRUE(rec.errnums().empty());
  queue.close();
  closeBoth();
}

TEST_F(QueueTest, AFullQueueFailsOpenOrDrops) {
  constexpr int kSent = 1030;  // six more than the queue holds
  for (bool failOpen : {false, true}) {
    SCOPED_TRACE(failOpen ? "fail-open" : "fail-closed");
    ASSERT_NO_FATAL_FAILURE(newNamespace());
    constexpr uint16_t kQueue = 3;
    queueUdpTo(kQueue);
    auto echo = testing::UdpEchoServer::start(*ns_, "127.0.0.1", kPort);
    ASSERT_TRUE(echo) << echo.error().message();
    auto q = openQueue({kQueue, failOpen});
    ASSERT_TRUE(q) << q.error().message();
    Recorder rec;
    std::stop_source stop;
    // No verdicts: every queued packet stays queued.
    ASSERT_TRUE((*q)->start(
        stop.get_token(), [&](uint32_t id, auto bytes) { rec.packet(id, bytes); },
        [&](const Error& e) { rec.error(e); }));

    {
      auto entered = ScopedNetNsEnter::enter(*ns_);
      ASSERT_TRUE(entered);
      const int fd = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
      ASSERT_GE(fd, 0);
      // Queued datagrams stay charged to the sending socket.
      const int sndbuf = 16 << 20;
      ASSERT_EQ(setsockopt(fd, SOL_SOCKET, SO_SNDBUFFORCE, &sndbuf, sizeof sndbuf), 0);
      sockaddr_in to{};
      to.sin_family = AF_INET;
      to.sin_port = htons(kPort);
      to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
      for (int i = 0; i < kSent; ++i) {
        ASSERT_EQ(sendto(fd, "x", 1, 0, reinterpret_cast<sockaddr*>(&to), sizeof to), 1) << i;
      }
      ::close(fd);
    }

    EXPECT_TRUE(eventually([&] { return rec.packets().size() == 1024; }));
    const std::vector<QueueStats> s = stats();
    ASSERT_EQ(s.size(), 1u);
    EXPECT_EQ(s[0].queueTotal, 1024u);
    EXPECT_EQ(s[0].queueUserDropped, 0u) << "the socket holds every queued packet";
    EXPECT_EQ(s[0].queueDropped, failOpen ? 0u : 6u);
    if (failOpen) {
      EXPECT_TRUE(eventually([&] { return (*echo)->received() == 6; }));
    } else {
      EXPECT_EQ((*echo)->received(), 0);
    }
    EXPECT_TRUE(rec.errnums().empty());
    (*q)->close();
    EXPECT_TRUE(stats().empty());
  }
}

}  // namespace
}  // namespace quellbar
