/*
 * Turns "host:port" text into a listening, non-blocking TCP socket. splitHostPort separates host
 * from port and accepts brackets around IPv6 literals. Listener::listen range-checks a numeric
 * port, resolves with getaddrinfo in passive mode, and tries each result through bindAndListen
 * until one binds. It reads the real port back with boundPort, so port 0 reports the kernel's
 * choice. An empty host asks for one dual-stack IPv6 wildcard socket and falls back to IPv4.
 * Listener owns the descriptor, and a move leaves -1 behind.
 */
#include "http/address.h"

#include <netdb.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <cstring>

namespace quellbar {
namespace {

// Every parse error has the form "address <input>: <reason>", which the tests compare word for
// word.
Error addrError(std::string_view addr, std::string_view why) {
  return Error::format(Code::kInvalidArgument, "address {}: {}", addr, why);
}

// A socket bound to `sa` and listening, or the errno of the step that failed with its name.
Result<int> bindAndListen(const sockaddr* sa, socklen_t len, int family, bool dualStack,
                          std::string_view address) {
  int fd = socket(family, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
  if (fd < 0) return Error::fromErrno(errno, fmt::format("listen tcp {}: socket", address));
  int one = 1;
  setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  if (family == AF_INET6) {
    // Only the wildcard passes dualStack, so IPv4 clients reach the same socket as mapped
    // addresses. A literal like [::1] stays IPv6 only.
    int v6only = dualStack ? 0 : 1;
    setsockopt(fd, IPPROTO_IPV6, IPV6_V6ONLY, &v6only, sizeof v6only);
  }
  const char* step = nullptr;
  if (bind(fd, sa, len) != 0) {
    step = "bind";
  } else if (::listen(fd, SOMAXCONN) != 0) {
    step = "listen";
  }
  if (step != nullptr) {
    int err = errno;
    close(fd);
    return Error::fromErrno(err, fmt::format("listen tcp {}: {}", address, step));
  }
  return fd;
}

// Returns zero when getsockname fails, and reads any family other than IPv4 as IPv6.
uint16_t boundPort(int fd) {
  sockaddr_storage ss{};
  socklen_t len = sizeof ss;
  if (getsockname(fd, reinterpret_cast<sockaddr*>(&ss), &len) != 0) return 0;
  if (ss.ss_family == AF_INET) return ntohs(reinterpret_cast<sockaddr_in*>(&ss)->sin_port);
  return ntohs(reinterpret_cast<sockaddr_in6*>(&ss)->sin6_port);
}

}  // namespace

Result<HostPort> splitHostPort(std::string_view hostport) {
  // The port is what follows the last colon. An empty input has no colon and returns here, so
  // front() below never sees an empty view.
  size_t colon = hostport.rfind(':');
  if (colon == std::string_view::npos) return addrError(hostport, "missing port in address");
  HostPort hp;
  size_t noOpen = 0, noClose = 0;  // '[' and ']' may not appear from these positions on
  if (hostport.front() == '[') {
    size_t end = hostport.find(']');
    if (end == std::string_view::npos) return addrError(hostport, "missing ']' in address");
    if (end + 1 == hostport.size()) return addrError(hostport, "missing port in address");
    // The colon must sit right after ']'. "[::1]::9080" has ':' at end+1 and so has too many
    // colons; "[::1]9080:" has '9' there and so has no port.
    if (end + 1 != colon) {
      if (hostport[end + 1] == ':') return addrError(hostport, "too many colons in address");
      return addrError(hostport, "missing port in address");
    }
    hp.host = hostport.substr(1, end - 1);
    // A bracketed form may hold '[' only at 0 and ']' only at end, so the later searches start
    // past them. "[a]:9]0" still fails on its second ']'.
    noOpen = 1, noClose = end + 1;
  } else {
    hp.host = hostport.substr(0, colon);
    if (hp.host.find(':') != std::string::npos) {
      return addrError(hostport, "too many colons in address");
    }
  }
  if (hostport.find('[', noOpen) != std::string_view::npos) {
    return addrError(hostport, "unexpected '[' in address");
  }
  if (hostport.find(']', noClose) != std::string_view::npos) {
    return addrError(hostport, "unexpected ']' in address");
  }
  hp.port = hostport.substr(colon + 1);
  return hp;
}

Result<Listener> Listener::listen(std::string_view address) {
  auto hp = splitHostPort(address);
  if (!hp) return hp.error();
  addrinfo hints{};
  hints.ai_socktype = SOCK_STREAM;
  hints.ai_flags = AI_PASSIVE;
  addrinfo* found = nullptr;
  const std::string port = hp->port.empty() ? "0" : hp->port;
  // Only an all-digit port is range-checked here ("70000" fails). A service name such as "http"
  // goes to getaddrinfo.
  if (port.find_first_not_of("0123456789") == std::string::npos) {
    unsigned long n = 0;  // NOLINT(runtime/int)
    auto r = std::from_chars(port.data(), port.data() + port.size(), n);
    if (r.ec != std::errc() || n > 65535) {
      return Error::format(Code::kInvalidArgument, "listen tcp {}: invalid port", address);
    }
  }
  const char* host = hp->host.empty() ? nullptr : hp->host.c_str();
  // An empty host with AI_PASSIVE resolves to the wildcard; IPv6 is asked for first so that one
  // socket can take both families.
  if (host == nullptr) hints.ai_family = AF_INET6;
  int rc = getaddrinfo(host, port.c_str(), &hints, &found);
  if (rc != 0 && host == nullptr) {
    hints.ai_family = AF_UNSPEC;  // no IPv6 here: the IPv4 wildcard
    rc = getaddrinfo(host, port.c_str(), &hints, &found);
  }
  if (rc != 0) {
    if (rc == EAI_SYSTEM) return Error::fromErrno(errno, fmt::format("listen tcp {}", address));
    return Error::format(Code::kInvalidArgument, "listen tcp {}: {}", address, gai_strerror(rc));
  }
  std::unique_ptr<addrinfo, decltype(&freeaddrinfo)> list(found, freeaddrinfo);
  // This is returned as is only when the list is empty; otherwise the last bind or listen failure
  // replaces it.
  Error last(Code::kInvalidArgument, fmt::format("listen tcp {}: no address", address));
  for (addrinfo* ai = found; ai != nullptr; ai = ai->ai_next) {
    auto fd = bindAndListen(ai->ai_addr, ai->ai_addrlen, ai->ai_family, host == nullptr, address);
    if (fd) return Listener(*fd, boundPort(*fd));
    last = fd.error();
    if (host == nullptr && fd.error().errnum() == EAFNOSUPPORT) {
      // A kernel without IPv6: fall back to the IPv4 wildcard.
      sockaddr_in any{};
      any.sin_family = AF_INET;
      // The port is copied already in network byte order, and the zeroed sin_addr is INADDR_ANY.
      any.sin_port = reinterpret_cast<sockaddr_in6*>(ai->ai_addr)->sin6_port;
      auto v4 =
          bindAndListen(reinterpret_cast<sockaddr*>(&any), sizeof any, AF_INET, false, address);
      if (v4) return Listener(*v4, boundPort(*v4));
      last = v4.error();
    }
  }
  return last;
}

Listener& Listener::operator=(Listener&& o) noexcept {
  if (this != &o) {
    close();
    fd_ = o.fd_;
    port_ = o.port_;
    o.fd_ = -1;
  }
  return *this;
}

void Listener::close() {
  if (fd_ >= 0) ::close(fd_);
  fd_ = -1;
}

Listener::~Listener() { close(); }

}  // namespace quellbar
