#pragma once
// Load on a test node while its agent restarts or hands over: what the pods of a busy node do,
// measured from the pods' side.
//
//   auto load = ConnectionLoad::start({.client = &node.pod(0).ns, .denied = &node.pod(2).ns,
//                                      .server = node.pod(1).ipv4});
//   ... the event ...
//   LoadReport r = (*load)->stop();
//
// - TCP: `tcpThreads` threads, each opening fresh connections to server:tcpPort back to back
//   from `client` (closed at once with a reset, so no port is held in TIME_WAIT). A connect
//   that errs or has not completed after `connectTimeout` fails; one whose SYN is lost
//   completes after the kernel's resend (1 s, then 3 s, 7 s, ...), which shows as a slow
//   connect.
// - UDP: every `udpPeriod` one query from a fresh socket (a new flow, so the node queues it
//   like a new connection) from `client` to server:udpPort, where an echo server answers. A
//   query without an answer within `udpAnswerWindow` is lost.
// - The denied pair: every `probePeriod` one connect from `denied` to server:tcpPort, which a
//   policy denies; it is given `probeWindow` (long enough for the first SYN resend) and counts
//   as reached when it completes.
// Every thread enters the pods' namespaces itself; the caller's namespace is unchanged.
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdint>
#include <cstring>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "base/error.h"
#include "base/mutex.h"
#include "netns/netns.h"

namespace quellbar::testing {

struct LoadConfig {
  const NetNs* client = nullptr;  // the allowed client pod
  const NetNs* denied = nullptr;  // the pod whose connects to the server a policy denies
  std::string server;             // the server pod's IPv4 address
  uint16_t tcpPort = 8080;        // a TcpListener of the server pod
  uint16_t udpPort = 5353;        // a UdpEchoServer of the server pod
  int tcpThreads = 4;
  std::chrono::milliseconds connectTimeout{30000};
  std::chrono::milliseconds udpPeriod{100};
  std::chrono::milliseconds udpAnswerWindow{5000};
  std::chrono::milliseconds probePeriod{100};
  std::chrono::milliseconds probeWindow{1500};
};

using LoadClock = std::chrono::steady_clock;

// What the pods saw, from start() to stop().
struct LoadReport {
  uint64_t connects = 0;        // completed
  uint64_t connectsFailed = 0;  // erred or timed out
  std::chrono::nanoseconds longestConnect{0};
  LoadClock::time_point longestConnectStart{};
  uint64_t connectsOver200ms = 0;
  // The longest time in which no TCP connect completed (on any thread), and its start.
  std::chrono::nanoseconds longestQuiet{0};
  LoadClock::time_point longestQuietStart{};
  uint64_t udpSent = 0;
  uint64_t udpAnswered = 0;  // within udpAnswerWindow
  uint64_t udpLost = 0;
  std::chrono::nanoseconds slowestAnswer{0};
  uint64_t probes = 0;
  uint64_t deniedReached = 0;
  std::vector<LoadClock::time_point> reachedAt;  // when each probe that got through connected
  std::string error;  // a socket or namespace failure of the load itself; empty when none
};

// Runs the load on threads of its own from start() until stop() (or destruction).
class ConnectionLoad {
 public:
  static Result<std::unique_ptr<ConnectionLoad>> start(LoadConfig config) {
    sockaddr_in sa{};
    sa.sin_family = AF_INET;
    if (config.client == nullptr || config.denied == nullptr ||
        inet_pton(AF_INET, config.server.c_str(), &sa.sin_addr) != 1) {
      return Error(Code::kInvalidArgument, "ConnectionLoad: pods or server address missing");
    }
    std::unique_ptr<ConnectionLoad> load(new ConnectionLoad(std::move(config)));
    load->serverAddr_ = sa.sin_addr;
    load->started_ = LoadClock::now();
    for (int i = 0; i < load->config_.tcpThreads; ++i) {
      load->threads_.emplace_back([l = load.get()] { l->tcpLoop(); });
    }
    load->threads_.emplace_back([l = load.get()] { l->udpLoop(); });
    load->threads_.emplace_back([l = load.get()] { l->probeLoop(); });
    return load;
  }

  ~ConnectionLoad() { (void)stop(); }
  ConnectionLoad(const ConnectionLoad&) = delete;
  ConnectionLoad& operator=(const ConnectionLoad&) = delete;

  // When the load began.
  LoadClock::time_point started() const { return started_; }

  // Stops opening connections and sending queries, waits for the ones under way (at most
  // connectTimeout, udpAnswerWindow), and reports.
  LoadReport stop() {
    stopping_.store(true);
    for (std::jthread& t : threads_) {
      if (t.joinable()) t.join();
    }
    MutexLock lock(mu_);
    LoadReport r = report_;
    // Quiet stretches from the merged completion times of all threads.
    std::sort(completions_.begin(), completions_.end());
    LoadClock::time_point last = started_;
    for (LoadClock::time_point t : completions_) {
      if (t - last > r.longestQuiet) {
        r.longestQuiet = t - last;
        r.longestQuietStart = last;
      }
      last = t;
    }
    return r;
  }

 private:
  explicit ConnectionLoad(LoadConfig config) : config_(std::move(config)) {}

  void fail(std::string what) {
    MutexLock lock(mu_);
    if (report_.error.empty()) report_.error = std::move(what);
  }

  // A non-blocking socket of `type` in namespace `ns`, connecting to the server at `port`;
  // -1 when it cannot be made (errno set), with the connect's own errno in `connectErr`.
  int openTo(int type, uint16_t port, int& connectErr) const {
    int fd = socket(AF_INET, type | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
    if (fd < 0) return -1;
    if (type == SOCK_STREAM) {
      linger l{1, 0};  // close with a reset
      setsockopt(fd, SOL_SOCKET, SO_LINGER, &l, sizeof l);
    }
    sockaddr_in sa{};
    sa.sin_family = AF_INET;
    sa.sin_port = htons(port);
    sa.sin_addr = serverAddr_;
    connectErr = connect(fd, reinterpret_cast<const sockaddr*>(&sa), sizeof sa) == 0 ? 0 : errno;
    return fd;
  }

  void tcpLoop() {
    auto entered = ScopedNetNsEnter::enter(*config_.client);
    if (!entered) return fail("entering the client pod: " + entered.error().message());
    std::vector<LoadClock::time_point> done;
    LoadReport mine;
    while (!stopping_.load()) {
      const auto begin = LoadClock::now();
      int err = 0;
      int fd = openTo(SOCK_STREAM, config_.tcpPort, err);
      if (fd < 0) return fail(std::string("TCP socket: ") + std::strerror(errno));
      bool ok = err == 0;
      if (err == EINPROGRESS) {
        pollfd p{fd, POLLOUT, 0};
        const int n = poll(&p, 1, static_cast<int>(config_.connectTimeout.count()));
        socklen_t len = sizeof err;
        ok = n == 1 && getsockopt(fd, SOL_SOCKET, SO_ERROR, &err, &len) == 0 && err == 0;
      }
      const auto end = LoadClock::now();
      close(fd);
      if (!ok) {
        ++mine.connectsFailed;
        continue;
      }
      ++mine.connects;
      done.push_back(end);
      if (end - begin > mine.longestConnect) {
        mine.longestConnect = end - begin;
        mine.longestConnectStart = begin;
      }
      if (end - begin >= std::chrono::milliseconds(200)) ++mine.connectsOver200ms;
    }
    MutexLock lock(mu_);
    report_.connects += mine.connects;
    report_.connectsFailed += mine.connectsFailed;
    report_.connectsOver200ms += mine.connectsOver200ms;
    if (mine.longestConnect > report_.longestConnect) {
      report_.longestConnect = mine.longestConnect;
      report_.longestConnectStart = mine.longestConnectStart;
    }
    completions_.insert(completions_.end(), done.begin(), done.end());
  }

  // Sockets under way, each with the time it was opened.
  struct Pending {
    int fd;
    LoadClock::time_point sent;
  };

  // Every `period` opens one socket with `open` (until the stop) and keeps it in a poll set
  // until `onReady` says it is done or `window` has passed (`onExpired`); after the stop, until
  // none is left.
  template <class Open, class Ready, class Expired>
  void pollLoop(std::chrono::milliseconds period, std::chrono::milliseconds window, short events,
                Open open, Ready onReady, Expired onExpired) {
    std::vector<Pending> pending;
    auto next = LoadClock::now();
    while (!stopping_.load() || !pending.empty()) {
      auto now = LoadClock::now();
      if (!stopping_.load() && now >= next) {
        int fd = open();
        if (fd < 0) return;
        pending.push_back({fd, now});
        next += period;
      }
      std::vector<pollfd> fds;
      fds.reserve(pending.size());
      for (const Pending& p : pending) fds.push_back({p.fd, events, 0});
      const auto wait = std::chrono::duration_cast<std::chrono::milliseconds>(next - now);
      poll(fds.data(), fds.size(), static_cast<int>(std::clamp<int64_t>(wait.count(), 1, 20)));
      now = LoadClock::now();
      std::vector<Pending> left;
      for (size_t i = 0; i < pending.size(); ++i) {
        if (fds[i].revents != 0 && onReady(pending[i], now)) {
          close(pending[i].fd);
        } else if (now - pending[i].sent >= window) {
          onExpired(pending[i]);
          close(pending[i].fd);
        } else {
          left.push_back(pending[i]);
        }
      }
      pending = std::move(left);
    }
  }

  void udpLoop() {
    auto entered = ScopedNetNsEnter::enter(*config_.client);
    if (!entered) return fail("entering the client pod: " + entered.error().message());
    LoadReport mine;
    uint64_t seq = 0;
    pollLoop(
        config_.udpPeriod, config_.udpAnswerWindow, POLLIN,
        [&] {
          int err = 0;
          int fd = openTo(SOCK_DGRAM, config_.udpPort, err);
          if (fd < 0 || err != 0) {
            fail(std::string("UDP socket: ") + std::strerror(fd < 0 ? errno : err));
            if (fd >= 0) close(fd);
            return -1;
          }
          const std::string q = "query " + std::to_string(seq++);
          if (send(fd, q.data(), q.size(), 0) < 0) {
            // A send that the node refuses at once (an ICMP error of an earlier query) is
            // a lost query too; the socket is kept until its window ends.
          }
          ++mine.udpSent;
          return fd;
        },
        [&](const Pending& p, LoadClock::time_point now) {
          char buf[64];
          if (recv(p.fd, buf, sizeof buf, MSG_DONTWAIT) <= 0) {
            if (errno == EAGAIN || errno == EWOULDBLOCK) return false;
            ++mine.udpLost;  // an ICMP error: the query did not get through
            return true;
          }
          ++mine.udpAnswered;
          mine.slowestAnswer = std::max<std::chrono::nanoseconds>(mine.slowestAnswer, now - p.sent);
          return true;
        },
        [&](const Pending&) { ++mine.udpLost; });
    MutexLock lock(mu_);
    report_.udpSent += mine.udpSent;
    report_.udpAnswered += mine.udpAnswered;
    report_.udpLost += mine.udpLost;
    report_.slowestAnswer = std::max(report_.slowestAnswer, mine.slowestAnswer);
  }

  void probeLoop() {
    auto entered = ScopedNetNsEnter::enter(*config_.denied);
    if (!entered) return fail("entering the denied pod: " + entered.error().message());
    LoadReport mine;
    pollLoop(
        config_.probePeriod, config_.probeWindow, POLLOUT,
        [&] {
          int err = 0;
          int fd = openTo(SOCK_STREAM, config_.tcpPort, err);
          if (fd < 0) {
            fail(std::string("TCP socket: ") + std::strerror(errno));
            return -1;
          }
          ++mine.probes;
          return fd;
        },
        [&](const Pending& p, LoadClock::time_point now) {
          int err = 0;
          socklen_t len = sizeof err;
          if (getsockopt(p.fd, SOL_SOCKET, SO_ERROR, &err, &len) == 0 && err == 0) {
            ++mine.deniedReached;
            mine.reachedAt.push_back(now);
          }
          return true;
        },
        [](const Pending&) {});
    MutexLock lock(mu_);
    report_.probes += mine.probes;
    report_.deniedReached += mine.deniedReached;
    report_.reachedAt = std::move(mine.reachedAt);
  }

  const LoadConfig config_;
  in_addr serverAddr_{};
  LoadClock::time_point started_;
  std::atomic<bool> stopping_{false};
  Mutex mu_;
  LoadReport report_ GUARDED_BY(mu_);
  std::vector<LoadClock::time_point> completions_ GUARDED_BY(mu_);
  std::vector<std::jthread> threads_;  // last: joined before the rest goes
};

}  // namespace quellbar::testing
