#pragma once
// Listen addresses in the "host:port" form: ":9080" (every address, IPv4 and IPv6),
// "127.0.0.1:9080", "[::1]:9080", "localhost:9080". Port 0 or an empty port picks a free one.
#include <cstdint>
#include <string>
#include <string_view>

#include "base/error.h"

namespace quellbar {

struct HostPort {
  std::string host;  // without brackets; empty for every address
  std::string port;  // a number or a service name; may be empty
};

// Splits "host:port", "[host]:port" or ":port". kInvalidArgument with the text
// "address <a>: <why>", why being "missing port in address", "too many colons in address",
// "missing ']' in address", "unexpected '[' in address" or "unexpected ']' in address".
Result<HostPort> splitHostPort(std::string_view hostport);

// A listening TCP socket and the port it is bound to. Owns the descriptor.
class Listener {
 public:
  // Binds and listens on `address`. An empty host listens on every address: IPv6 and IPv4
  // on one socket where the host has IPv6, IPv4 only otherwise. A name is resolved and the
  // first of its addresses that can be bound is taken. Errors: kInvalidArgument for an
  // address that is not host:port or does not resolve; the failing system call's error
  // (kSystem, with errno) for "listen tcp <address>: bind: ..." and the like.
  static Result<Listener> listen(std::string_view address);

  Listener(Listener&& o) noexcept : fd_(o.fd_), port_(o.port_) { o.fd_ = -1; }
  Listener& operator=(Listener&& o) noexcept;
  Listener(const Listener&) = delete;
  Listener& operator=(const Listener&) = delete;
  ~Listener();

  int fd() const { return fd_; }  // -1 once closed
  void close();
  // Hands the descriptor to the caller, who closes it from now on; -1 once closed.
  int release() {
    const int fd = fd_;
    fd_ = -1;
    return fd;
  }
  uint16_t port() const { return port_; }

 private:
  Listener(int fd, uint16_t port) : fd_(fd), port_(port) {}
  int fd_;
  uint16_t port_;
};

}  // namespace quellbar
