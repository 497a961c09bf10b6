/*
 * Test helpers for running commands, owning Linux network namespaces and probing traffic inside
 * them. runCommand and runOutput spawn tools such as ip, sysctl and nft and capture their output.
 * NetNs owns a named namespace for its lifetime, and ScopedNetNsEnter moves the calling thread
 * into one and back again with setns. Node is a namespace with forwarding enabled, joined to each
 * pod namespace by a veth pair. The probe functions open sockets inside a namespace from the
 * calling thread, and SocketLoop gives each test server a background thread that is woken through
 * an eventfd when it must stop.
 */
#include "netns/netns.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sched.h>
#include <spawn.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

// Passed to posix_spawnp so children inherit the test process's environment, PATH included.
extern char** environ;

namespace quellbar::testing {
namespace {

// Combined with the pid, this keeps names distinct within one process and across test processes
// running at once.
std::atomic<unsigned> gCounter{0};

std::string joinArgs(const std::vector<std::string>& argv) {
  std::string s;
  for (const auto& a : argv) {
    if (!s.empty()) s += ' ';
    s += a;
  }
  return s;
}

// A socket address from an IPv4 or IPv6 text.
struct SockAddr {
  sockaddr_storage storage{};
  socklen_t len = 0;
  int family = 0;
};

// IPv4 text is tried first, then IPv6, so "::1" fails the first check and parses as IPv6.
// Hostnames are rejected. The storage starts zeroed, so fields not set here stay zero.
Result<SockAddr> makeAddr(std::string_view text, uint16_t port) {
  SockAddr a;
  std::string s(text);
  auto* v4 = reinterpret_cast<sockaddr_in*>(&a.storage);
  auto* v6 = reinterpret_cast<sockaddr_in6*>(&a.storage);
  if (inet_pton(AF_INET, s.c_str(), &v4->sin_addr) == 1) {
    v4->sin_family = AF_INET;
    v4->sin_port = htons(port);
    a.len = sizeof(sockaddr_in);
    a.family = AF_INET;
    return a;
  }
  if (inet_pton(AF_INET6, s.c_str(), &v6->sin6_addr) == 1) {
    v6->sin6_family = AF_INET6;
    v6->sin6_port = htons(port);
    a.len = sizeof(sockaddr_in6);
    a.family = AF_INET6;
    return a;
  }
  return Error::format(Code::kInvalidArgument, "not an IP address: {}", text);
}

// Opens a socket inside `ns` from the calling thread, which returns to its namespace afterwards.
Result<int> socketIn(const NetNs& ns, int family, int type) {
  auto entered = ScopedNetNsEnter::enter(ns);
  if (!entered) return entered.error();
  // The socket stays in the namespace it was created in after `entered` moves the thread back when
  // this function returns.
  int fd = ::socket(family, type | SOCK_CLOEXEC, 0);
  if (fd < 0) return Error::fromErrno(errno, "socket");
  return fd;
}

Result<int> boundSocketIn(const NetNs& ns, std::string_view addr, uint16_t port, int type) {
  auto sa = makeAddr(addr, port);
  if (!sa) return sa.error();
  auto fd = socketIn(ns, sa->family, type);
  if (!fd) return fd.error();
  int one = 1;
  // Lets a test bind again to a port still in TIME_WAIT from an earlier run; a failure here is
  // ignored.
  setsockopt(*fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  if (::bind(*fd, reinterpret_cast<sockaddr*>(&sa->storage), sa->len) != 0) {
    // The error is built before close, which could overwrite errno.
    Error e = Error::fromErrno(errno, fmt::format("bind {} port {}", addr, port));
    ::close(*fd);
    return e;
  }
  return *fd;
}

// Waits until `fd` is readable or `wakeFd` fires; false on wake.
bool waitReadable(int fd, int wakeFd) {
  pollfd fds[2] = {{fd, POLLIN, 0}, {wakeFd, POLLIN, 0}};
  while (true) {
    // Waits with no timeout. The wake descriptor is checked before the data descriptor, so a stop
    // request wins even when data is pending. A poll error other than EINTR also ends the loop.
    int n = ::poll(fds, 2, -1);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return false;
    if (fds[1].revents != 0) return false;
    if (fds[0].revents != 0) return true;
  }
}

void wake(int wakeFd) {
  uint64_t one = 1;
  // The eventfd counter stays nonzero after this write, so every later poll sees it readable.
  [[maybe_unused]] ssize_t n = ::write(wakeFd, &one, sizeof one);
}

}  // namespace

std::string uniqueName(std::string_view prefix) {
  // For example, prefix "qt-pod" in process 4242 on the third call gives "qt-pod-4242-2".
  return fmt::format("{}-{}-{}", prefix, ::getpid(), gCounter.fetch_add(1));
}

bool haveRoot() { return ::geteuid() == 0; }

Result<CommandResult> runCommand(const std::vector<std::string>& argv) {
  // Rejected because args[0] below is the program to run.
  if (argv.empty()) return Error(Code::kInvalidArgument, "empty command");
  int outPipe[2], errPipe[2];
  if (::pipe2(outPipe, O_CLOEXEC) != 0) return Error::fromErrno(errno, "pipe");
  if (::pipe2(errPipe, O_CLOEXEC) != 0) {
    int e = errno;
    ::close(outPipe[0]);
    ::close(outPipe[1]);
    return Error::fromErrno(e, "pipe");
  }
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, outPipe[1], 1);
  posix_spawn_file_actions_adddup2(&actions, errPipe[1], 2);
  // The child reads stdin from /dev/null, so it never waits on the test's input.
  posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
  std::vector<char*> args;
  for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);
  pid_t pid = 0;
  // The program is found through PATH. posix_spawnp returns an error code instead of setting
  // errno, so rc is what gets reported.
  int rc = posix_spawnp(&pid, args[0], &actions, nullptr, args.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  ::close(outPipe[1]);
  ::close(errPipe[1]);
  // The parent's write ends are closed above, so the reads below see end of file once the child
  // and its descendants close theirs; otherwise the loop would never end.
  if (rc != 0) {
    ::close(outPipe[0]);
    ::close(errPipe[0]);
    return Error::fromErrno(rc, fmt::format("starting {}", argv[0]));
  }
  CommandResult result;
  // Both pipes are drained together, so a child blocked writing one of them cannot stall while the
  // parent reads the other.
  pollfd fds[2] = {{outPipe[0], POLLIN, 0}, {errPipe[0], POLLIN, 0}};
  std::string* sinks[2] = {&result.out, &result.err};
  int open = 2;
  char buf[4096];
  while (open > 0) {
    if (::poll(fds, 2, -1) < 0) {
      if (errno == EINTR) continue;
      break;
    }
    for (int i = 0; i < 2; ++i) {
      if (fds[i].fd < 0 || fds[i].revents == 0) continue;
      ssize_t n = ::read(fds[i].fd, buf, sizeof buf);
      if (n > 0) {
        sinks[i]->append(buf, static_cast<size_t>(n));
      } else if (n == 0 || errno != EINTR) {
        ::close(fds[i].fd);
        // poll ignores negative descriptors, so a closed pipe is no longer watched.
        fds[i].fd = -1;
        --open;
      }
    }
  }
  // Closes whatever is still open when poll failed with something other than EINTR.
  for (auto& f : fds) {
    if (f.fd >= 0) ::close(f.fd);
  }
  int status = 0;
  while (::waitpid(pid, &status, 0) < 0) {
    if (errno != EINTR) return Error::fromErrno(errno, "waitpid");
  }
  // A child killed by a signal reports -1.
  result.exitCode = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  return result;
}

Result<std::string> runOutput(const std::vector<std::string>& argv) {
  auto r = runCommand(argv);
  if (!r) return r.error();
  // The error carries the whole command line, the exit code and stderr, e.g. "ip netns add x
  // exited with 1: <stderr>".
  if (!r->ok()) {
    return Error::format(Code::kFailedPrecondition, "{} exited with {}: {}", joinArgs(argv),
                         r->exitCode, r->err);
  }
  return std::move(r->out);
}

// --- NetNs

Result<NetNs> NetNs::create(std::string_view prefix) {
  std::string name = uniqueName(prefix);
  auto added = runOutput({"ip", "netns", "add", name});
  if (!added) return added.error();
  NetNs ns(name);  // deleted again from here on, whatever fails below
  auto lo = runOutput({"ip", "-n", name, "link", "set", "lo", "up"});
  if (!lo) return lo.error();
  return ns;
}

// Clearing the source's name leaves it owning nothing, so only one object ever deletes the
// namespace.
NetNs::NetNs(NetNs&& other) noexcept : name_(std::move(other.name_)) { other.name_.clear(); }

NetNs& NetNs::operator=(NetNs&& other) noexcept {
  if (this != &other) {
    // Deletes the namespace this object holds now; the destructor also clears name_, so the object
    // is ready to take the other's name.
    this->~NetNs();
    name_ = std::move(other.name_);
    other.name_.clear();
  }
  return *this;
}

NetNs::~NetNs() {
  if (name_.empty()) return;
  auto r = runCommand({"ip", "netns", "del", name_});
  // A destructor cannot return an error, so a failed delete is only reported on stderr.
  if (!r || !r->ok()) {
    fmt::print(stderr, "could not delete network namespace {}: {}\n", name_,
               r ? r->err : r.error().message());
  }
  name_.clear();
}

Result<CommandResult> NetNs::exec(const std::vector<std::string>& argv) const {
  // ip netns exec runs argv in a child process inside the namespace; the calling thread's
  // namespace does not change.
  std::vector<std::string> full = {"ip", "netns", "exec", name_};
  full.insert(full.end(), argv.begin(), argv.end());
  return runCommand(full);
}

Result<std::string> NetNs::execOutput(const std::vector<std::string>& argv) const {
  std::vector<std::string> full = {"ip", "netns", "exec", name_};
  full.insert(full.end(), argv.begin(), argv.end());
  return runOutput(full);
}

Status NetNs::sysctl(std::string_view key, std::string_view value) const {
  // For example, key "net.ipv4.ip_forward" and value "1" become "net.ipv4.ip_forward=1". A nonzero
  // exit becomes an error through runOutput.
  auto r = execOutput({"sysctl", "-q", "-w", fmt::format("{}={}", key, value)});
  if (!r) return r.error();
  return okStatus();
}

// --- ScopedNetNsEnter

Result<ScopedNetNsEnter> ScopedNetNsEnter::enter(const NetNs& ns) { return enter(ns.name()); }

Result<ScopedNetNsEnter> ScopedNetNsEnter::enter(std::string_view nsName) {
  // Uses thread-self because setns moves only the calling thread. The descriptor is kept so
  // exactly this namespace can be restored later.
  int previous = ::open("/proc/thread-self/ns/net", O_RDONLY | O_CLOEXEC);
  if (previous < 0) return Error::fromErrno(errno, "open own network namespace");
  // ip netns add creates a file with the namespace's name under /run/netns, which is what gets
  // opened here.
  std::string path = fmt::format("/run/netns/{}", nsName);
  int target = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (target < 0) {
    Error e = Error::fromErrno(errno, fmt::format("open {}", path));
    ::close(previous);
    return e;
  }
  int rc = ::setns(target, CLONE_NEWNET);
  // errno is saved before close can change it. target is no longer needed after setns, whether or
  // not it succeeded.
  int err = errno;
  ::close(target);
  if (rc != 0) {
    ::close(previous);
    return Error::fromErrno(err, fmt::format("setns {}", nsName));
  }
  return ScopedNetNsEnter(previous);
}

ScopedNetNsEnter::~ScopedNetNsEnter() {
  // -1 means there is no namespace to return to.
  if (previousFd_ < 0) return;
  if (::setns(previousFd_, CLONE_NEWNET) != 0) {
    // A thread left in a test namespace would make later tests act on the wrong namespace.
    fmt::print(stderr, "could not return to the previous network namespace: {}\n",
               std::strerror(errno));
    std::abort();
  }
  ::close(previousFd_);
}

// --- Node

Result<std::unique_ptr<Node>> Node::create() {
  auto ns = NetNs::create("qt-node");
  if (!ns) return ns.error();
  std::unique_ptr<Node> node(new Node(std::move(*ns)));
  // Forwarding in both families lets the node route between pods. accept_dad=0 on default makes
  // interfaces created later use their IPv6 addresses at once, without duplicate address
  // detection.
  for (auto [key, value] :
       {std::pair{"net.ipv4.ip_forward", "1"}, std::pair{"net.ipv6.conf.all.forwarding", "1"},
        std::pair{"net.ipv6.conf.default.accept_dad", "0"}}) {
    if (auto s = node->ns_.sysctl(key, value); !s) return s.error();
  }
  return node;
}

// Pods are destroyed explicitly before any member destructor runs, so pod namespaces are deleted
// before the node namespace whatever the member order.
Node::~Node() { pods_.clear(); }

Result<Pod*> Node::addPod() {
  const size_t n = pods_.size();
  if (n >= 240) return Error(Code::kInvalidArgument, "too many pods on one test node");
  auto ns = NetNs::create("qt-pod");
  if (!ns) return ns.error();
  auto pod =
      std::make_unique<Pod>(Pod{std::move(*ns), fmt::format("10.200.0.{}", 10 + n),
                                fmt::format("fd00:200::{:x}", 10 + n), fmt::format("veth{}", n)});
  const std::string& node = ns_.name();
  const std::string& p = pod->ns.name();
  // Set before eth0 exists, so the new interface takes this default.
  if (auto s = pod->ns.sysctl("net.ipv6.conf.default.accept_dad", "0"); !s) return s.error();
  const std::vector<std::vector<std::string>> steps = {
      {"ip", "-n", node, "link", "add", pod->nodeIf, "type", "veth", "peer", "name", "eth0",
       "netns", p},
      {"ip", "-n", node, "addr", "add", "169.254.1.1/32", "dev", pod->nodeIf},
      {"ip", "-n", node, "-6", "addr", "add", "fe80::1/64", "dev", pod->nodeIf, "nodad"},
      {"ip", "-n", node, "link", "set", pod->nodeIf, "up"},
      {"ip", "-n", node, "route", "add", pod->ipv4 + "/32", "dev", pod->nodeIf},
      {"ip", "-n", node, "-6", "route", "add", pod->ipv6 + "/128", "dev", pod->nodeIf},
      {"ip", "-n", p, "addr", "add", pod->ipv4 + "/32", "dev", "eth0"},
      {"ip", "-n", p, "-6", "addr", "add", pod->ipv6 + "/128", "dev", "eth0", "nodad"},
      {"ip", "-n", p, "link", "set", "eth0", "up"},
      {"ip", "-n", p, "route", "add", "169.254.1.1/32", "dev", "eth0", "scope", "link"},
      {"ip", "-n", p, "route", "add", "default", "via", "169.254.1.1", "dev", "eth0"},
      {"ip", "-n", p, "-6", "route", "add", "default", "via", "fe80::1", "dev", "eth0"},
  };
  for (const auto& step : steps) {
    // On failure the pod, and its namespace with it, is destroyed as this returns.
    if (auto r = runOutput(step); !r) return r.error();
  }
  pods_.push_back(std::move(pod));
  // Pods are held by unique_ptr, so this pointer survives later growth of pods_.
  return pods_.back().get();
}

// --- Probes

std::string_view connectResultName(ConnectResult r) {
  switch (r) {
    case ConnectResult::kConnected:
      return "connected";
    case ConnectResult::kRefused:
      return "refused";
    case ConnectResult::kTimedOut:
      return "timed out";
    case ConnectResult::kUnreachable:
      return "unreachable";
  }
  // Reached only for a value outside the listed enumerators.
  return "?";
}

Result<ConnectResult> tcpConnect(const NetNs& ns, std::string_view addr, uint16_t port,
                                 std::chrono::milliseconds timeout) {
  auto sa = makeAddr(addr, port);
  if (!sa) return sa.error();
  // Non-blocking, so connect returns at once and poll enforces the timeout.
  auto fd = socketIn(ns, sa->family, SOCK_STREAM | SOCK_NONBLOCK);
  if (!fd) return fd.error();
  int s = *fd;
  ConnectResult result = ConnectResult::kConnected;
  int rc = ::connect(s, reinterpret_cast<sockaddr*>(&sa->storage), sa->len);
  // Success right away, as can happen on loopback, skips the poll.
  int err = rc == 0 ? 0 : errno;
  if (err == EINPROGRESS) {
    pollfd p{s, POLLOUT, 0};
    // 0 means the timeout passed. Otherwise SO_ERROR below gives the outcome of the connect.
    int n = ::poll(&p, 1, static_cast<int>(timeout.count()));
    if (n == 0) {
      ::close(s);
      return ConnectResult::kTimedOut;
    }
    socklen_t len = sizeof err;
    getsockopt(s, SOL_SOCKET, SO_ERROR, &err, &len);
  }
  ::close(s);
  switch (err) {
    case 0:
      result = ConnectResult::kConnected;
      break;
    case ECONNREFUSED:
      result = ConnectResult::kRefused;
      break;
    case ETIMEDOUT:
      result = ConnectResult::kTimedOut;
      break;
    case ENETUNREACH:
    case EHOSTUNREACH:
      result = ConnectResult::kUnreachable;
      break;
    default:
      // Any other errno, e.g. EACCES, is returned as an error instead of a ConnectResult.
      return Error::fromErrno(err, fmt::format("connect {} port {}", addr, port));
  }
  return result;
}

Result<std::optional<std::string>> udpQuery(const NetNs& ns, std::string_view addr, uint16_t port,
                                            std::string_view payload,
                                            std::chrono::milliseconds timeout, uint16_t srcPort) {
  auto sa = makeAddr(addr, port);
  if (!sa) return sa.error();
  auto fd = socketIn(ns, sa->family, SOCK_DGRAM);
  if (!fd) return fd.error();
  int s = *fd;
  // 0 lets the kernel choose the source port. Otherwise the wildcard address of the destination's
  // family is bound, and those literals always parse.
  if (srcPort != 0) {
    auto local = makeAddr(sa->family == AF_INET ? "0.0.0.0" : "::", srcPort);
    if (::bind(s, reinterpret_cast<sockaddr*>(&local->storage), local->len) != 0) {
      Error e = Error::fromErrno(errno, "bind source port");
      ::close(s);
      return e;
    }
  }
  // Connecting fixes the peer, so the socket only receives datagrams from that address.
  if (::connect(s, reinterpret_cast<sockaddr*>(&sa->storage), sa->len) != 0 ||
      ::send(s, payload.data(), payload.size(), 0) < 0) {
    Error e = Error::fromErrno(errno, fmt::format("send to {} port {}", addr, port));
    ::close(s);
    return e;
  }
  pollfd p{s, POLLIN, 0};
  std::optional<std::string> answer;
  // A timeout, poll error or recv error leaves answer empty, meaning no reply. An empty datagram
  // gives an empty string, not nullopt.
  if (::poll(&p, 1, static_cast<int>(timeout.count())) > 0) {
    char buf[2048];
    ssize_t n = ::recv(s, buf, sizeof buf, MSG_DONTWAIT);
    if (n >= 0) answer.emplace(buf, static_cast<size_t>(n));
  }
  ::close(s);
  return answer;
}

// Takes ownership of fd: it is closed on this failure path too, and by the destructor otherwise.
Result<std::unique_ptr<SocketLoop>> SocketLoop::start(int fd, std::function<void(int)> onReadable) {
  int wakeFd = ::eventfd(0, EFD_CLOEXEC);
  if (wakeFd < 0) {
    Error e = Error::fromErrno(errno, "eventfd");
    ::close(fd);
    return e;
  }
  return std::unique_ptr<SocketLoop>(new SocketLoop(fd, wakeFd, std::move(onReadable)));
}

SocketLoop::SocketLoop(int fd, int wakeFd, std::function<void(int)> onReadable)
    : fd_(fd), wakeFd_(wakeFd), onReadable_(std::move(onReadable)), thread_([this] {
        while (waitReadable(fd_, wakeFd_)) onReadable_(fd_);
      }) {}

// Wakes the thread and joins it before closing the descriptors, so onReadable_ never runs on a
// closed fd.
SocketLoop::~SocketLoop() {
  wake(wakeFd_);
  thread_.join();
  ::close(fd_);
  ::close(wakeFd_);
}

Result<std::unique_ptr<TcpListener>> TcpListener::start(const NetNs& ns, std::string_view addr,
                                                        uint16_t port) {
  auto fd = boundSocketIn(ns, addr, port, SOCK_STREAM | SOCK_NONBLOCK);
  if (!fd) return fd.error();
  // Room for the connections of a client that connects back to back while this loop waits
  // for a busy machine to run it: a full accept queue drops SYNs, which stall a second.
  if (::listen(*fd, 4096) != 0) {
    Error e = Error::fromErrno(errno, "listen");
    ::close(*fd);
    return e;
  }
  // The listener exists before its loop, so the callback can hold its pointer. loop_ is a member,
  // so the thread is stopped when the listener is destroyed.
  std::unique_ptr<TcpListener> listener(new TcpListener());
  auto loop = SocketLoop::start(*fd, [l = listener.get()](int fd) {
    int c;
    // Accepts until the non-blocking accept4 fails, e.g. with EAGAIN, so one wake drains every
    // pending connection. Each connection is counted and closed at once.
    while ((c = ::accept4(fd, nullptr, nullptr, SOCK_CLOEXEC | SOCK_NONBLOCK)) >= 0) {
      l->accepted_.fetch_add(1);
      ::close(c);
    }
  });
  if (!loop) return loop.error();
  listener->loop_ = std::move(*loop);
  return listener;
}

Result<std::unique_ptr<UdpEchoServer>> UdpEchoServer::start(const NetNs& ns, std::string_view addr,
                                                            uint16_t port) {
  auto fd = boundSocketIn(ns, addr, port, SOCK_DGRAM);
  if (!fd) return fd.error();
  std::unique_ptr<UdpEchoServer> server(new UdpEchoServer());
  auto loop = SocketLoop::start(*fd, [s = server.get()](int fd) {
    char buf[2048];
    sockaddr_storage from{};
    socklen_t len = sizeof from;
    // Handles one datagram per wake. MSG_DONTWAIT keeps a wake with no datagram from blocking the
    // thread.
    ssize_t n =
        ::recvfrom(fd, buf, sizeof buf, MSG_DONTWAIT, reinterpret_cast<sockaddr*>(&from), &len);
    // A failed receive is neither counted nor echoed. A received datagram is sent back to its
    // sender, and a failed send is ignored.
    if (n < 0) return;
    s->received_.fetch_add(1);
    ::sendto(fd, buf, static_cast<size_t>(n), 0, reinterpret_cast<sockaddr*>(&from), len);
  });
  if (!loop) return loop.error();
  server->loop_ = std::move(*loop);
  return server;
}

}  // namespace quellbar::testing
