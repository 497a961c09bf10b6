#pragma once
// Network namespaces for tests that need real packets or a ruleset of their own: a uniquely
// named namespace removed on every way out, commands run inside it, the calling thread entered
// into it, a node with pods joined by veth pairs, and small TCP and UDP probes.
//
// Everything here runs as root and never touches the root namespace: interfaces are created
// inside the namespaces, sysctls are set inside them, and each name carries the process id and
// a counter, so that tests run side by side without meeting.
#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "base/error.h"

namespace quellbar::testing {

// "<prefix>-<pid>-<counter>": unique within the machine while this process lives.
std::string uniqueName(std::string_view prefix);

// True when the process may create namespaces (effective uid 0). Tests skip without it.
bool haveRoot();

struct CommandResult {
  int exitCode = -1;  // -1 when ended by a signal
  std::string out;
  std::string err;
  bool ok() const { return exitCode == 0; }
};

// Runs argv[0] (looked up in PATH) with the given arguments, no shell, and waits for it.
// An error only when it cannot be started; a failing command is a result with exitCode != 0.
Result<CommandResult> runCommand(const std::vector<std::string>& argv);
// As runCommand, but a non-zero exit is an error holding the command line and its stderr.
Result<std::string> runOutput(const std::vector<std::string>& argv);

// A named network namespace ("ip netns add"), deleted by the destructor. Movable, not copyable.
// Thread-compatible: one owner; exec and the probes may be used from several threads.
class NetNs {
 public:
  // Creates "<prefix>-<pid>-<n>" with its loopback up.
  static Result<NetNs> create(std::string_view prefix = "qt");
  NetNs(NetNs&& other) noexcept;
  NetNs& operator=(NetNs&& other) noexcept;
  NetNs(const NetNs&) = delete;
  NetNs& operator=(const NetNs&) = delete;
  ~NetNs();

  const std::string& name() const { return name_; }
  // "ip netns exec NAME argv...".
  Result<CommandResult> exec(const std::vector<std::string>& argv) const;
  // As exec; a non-zero exit is an error with the command's stderr.
  Result<std::string> execOutput(const std::vector<std::string>& argv) const;
  // Writes `value` to /proc/sys/<key with dots as slashes> inside the namespace.
  Status sysctl(std::string_view key, std::string_view value) const;

 private:
  explicit NetNs(std::string name) : name_(std::move(name)) {}
  std::string name_;
};

// Moves the calling thread into a namespace and back again on destruction. Sockets (netlink
// ones included) opened by this thread meanwhile belong to that namespace and stay there after
// the thread leaves. Must be destroyed on the thread that created it. Movable.
class ScopedNetNsEnter {
 public:
  static Result<ScopedNetNsEnter> enter(const NetNs& ns);
  static Result<ScopedNetNsEnter> enter(std::string_view nsName);
  ScopedNetNsEnter(ScopedNetNsEnter&& other) noexcept : previousFd_(other.previousFd_) {
    other.previousFd_ = -1;
  }
  ScopedNetNsEnter& operator=(ScopedNetNsEnter&&) = delete;
  ScopedNetNsEnter(const ScopedNetNsEnter&) = delete;
  ~ScopedNetNsEnter();

 private:
  explicit ScopedNetNsEnter(int previousFd) : previousFd_(previousFd) {}
  int previousFd_;
};

// A pod: its own namespace joined to the node by a veth pair ("eth0" in the pod, nodeIf on the
// node), a /32 and a /128 address and default routes through the node.
struct Pod {
  NetNs ns;
  std::string ipv4;    // "10.200.0.10"
  std::string ipv6;    // "fd00:200::a"
  std::string nodeIf;  // the node's end of the veth pair
};

// A node namespace with forwarding on and any number of pods. Traffic from pod to pod crosses
// the node's forward and postrouting hooks; traffic to a pod is routed by a host route. The node
// itself has the link address 169.254.1.1 and fe80::1 on every veth (the pods' gateway).
// Destroying the node removes its pods first. Not thread-safe while pods are added.
class Node {
 public:
  static Result<std::unique_ptr<Node>> create();
  // Adds the next pod: pod n (from 0) gets 10.200.0.(10+n) and fd00:200::(10+n).
  Result<Pod*> addPod();

  const NetNs& ns() const { return ns_; }
  Pod& pod(size_t i) { return *pods_.at(i); }
  size_t podCount() const { return pods_.size(); }
  ~Node();

 private:
  explicit Node(NetNs ns) : ns_(std::move(ns)) {}
  NetNs ns_;
  std::vector<std::unique_ptr<Pod>> pods_;
};

// --- Probes. Each opens its socket inside the given namespace (on the calling thread) and
// uses it from there; the calling thread's own namespace is unchanged afterwards.

enum class ConnectResult { kConnected, kRefused, kTimedOut, kUnreachable };
std::string_view connectResultName(ConnectResult r);

// A TCP connect from inside `ns` to addr:port (IPv4 or IPv6 text), closed again at once.
Result<ConnectResult> tcpConnect(const NetNs& ns, std::string_view addr, uint16_t port,
                                 std::chrono::milliseconds timeout);

// Sends `payload` over UDP from inside `ns` (optionally from a fixed source port) and waits up
// to `timeout` for one answer: the answer, or nullopt when none came.
Result<std::optional<std::string>> udpQuery(const NetNs& ns, std::string_view addr, uint16_t port,
                                            std::string_view payload,
                                            std::chrono::milliseconds timeout,
                                            uint16_t srcPort = 0);

// Calls `onReadable(fd)` on a thread of its own each time `fd` is readable, until destroyed;
// owns `fd` and closes it.
class SocketLoop {
 public:
  static Result<std::unique_ptr<SocketLoop>> start(int fd, std::function<void(int)> onReadable);
  ~SocketLoop();

 private:
  SocketLoop(int fd, int wakeFd, std::function<void(int)> onReadable);
  int fd_;
  int wakeFd_;
  std::function<void(int)> onReadable_;
  std::jthread thread_;
};

// A TCP listener inside a namespace that accepts every connection and closes it; counts them.
class TcpListener {
 public:
  static Result<std::unique_ptr<TcpListener>> start(const NetNs& ns, std::string_view addr,
                                                    uint16_t port);
  int accepted() const { return accepted_.load(); }

 private:
  TcpListener() = default;
  std::atomic<int> accepted_{0};
  std::unique_ptr<SocketLoop> loop_;  // last: stopped before the counter goes
};

// A UDP server inside a namespace that sends every datagram back to its sender; counts them.
class UdpEchoServer {
 public:
  static Result<std::unique_ptr<UdpEchoServer>> start(const NetNs& ns, std::string_view addr,
                                                      uint16_t port);
  int received() const { return received_.load(); }

 private:
  UdpEchoServer() = default;
  std::atomic<int> received_{0};
  std::unique_ptr<SocketLoop> loop_;
};

}  // namespace quellbar::testing
