#pragma once
// Test helpers for the HTTP server: a raw client that sends bytes exactly as given and reads
// the answers, and a server run on a thread of its own.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <chrono>
#include <future>
#include <stop_token>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "http/server.h"

namespace quellbar::testing {

struct RawResponse {
  int status = 0;
  std::vector<std::pair<std::string, std::string>> headers;
  std::string body;
  std::string header(std::string_view name) const {
    for (const auto& [n, v] : headers) {
      if (n == name) return v;
    }
    return "";
  }
};

// A TCP connection to a local port. Reads give up after 10 s, so a server that fails to
// answer fails the test instead of hanging it.
class RawConnection {
 public:
  // `source`, when given, is the IPv4 address to connect from (any of 127.0.0.0/8 works on the
  // loopback), so that tests can act as several clients.
  explicit RawConnection(uint16_t port, const char* ip = "127.0.0.1",
                         const char* source = nullptr) {
    const bool v6 = std::string_view(ip).find(':') != std::string_view::npos;
    fd_ = socket(v6 ? AF_INET6 : AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    setReadTimeout(std::chrono::seconds(10));
    if (source != nullptr && !v6) {
      sockaddr_in from{};
      from.sin_family = AF_INET;
      inet_pton(AF_INET, source, &from.sin_addr);
      if (bind(fd_, reinterpret_cast<sockaddr*>(&from), sizeof from) != 0) return;
    }
    sockaddr_storage ss{};
    socklen_t len;
    if (v6) {
      auto* a = reinterpret_cast<sockaddr_in6*>(&ss);
      a->sin6_family = AF_INET6;
      a->sin6_port = htons(port);
      inet_pton(AF_INET6, ip, &a->sin6_addr);
      len = sizeof *a;
    } else {
      auto* a = reinterpret_cast<sockaddr_in*>(&ss);
      a->sin_family = AF_INET;
      a->sin_port = htons(port);
      inet_pton(AF_INET, ip, &a->sin_addr);
      len = sizeof *a;
    }
    connected_ = connect(fd_, reinterpret_cast<sockaddr*>(&ss), len) == 0;
  }
  ~RawConnection() { close(fd_); }
  RawConnection(const RawConnection&) = delete;
  RawConnection& operator=(const RawConnection&) = delete;

  bool connected() const { return connected_; }
  // How long read() and closedByPeer() wait for bytes.
  void setReadTimeout(std::chrono::milliseconds t) {
    timeval tv{static_cast<time_t>(t.count() / 1000),
               static_cast<suseconds_t>(t.count() % 1000 * 1000)};
    setsockopt(fd_, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  }
  bool send(std::string_view bytes) {
    while (!bytes.empty()) {
      ssize_t n = ::send(fd_, bytes.data(), bytes.size(), MSG_NOSIGNAL);
      if (n <= 0) return false;
      bytes.remove_prefix(static_cast<size_t>(n));
    }
    return true;
  }
  // The next response; status 0 when the connection ended (or timed out) first. `head`:
  // the request was HEAD, so no body follows the headers.
  RawResponse read(bool head = false) {
    RawResponse r;
    size_t end;
    while ((end = buf_.find("\r\n\r\n")) == std::string::npos) {
      if (!fill()) return r;
    }
    std::string_view text(buf_.data(), end);
    size_t nl = text.find("\r\n");
    std::string_view statusLine = text.substr(0, nl);
    if (statusLine.size() >= 12) {
      std::from_chars(statusLine.data() + 9, statusLine.data() + 12, r.status);
    }
    size_t length = 0;
    while (nl != std::string_view::npos) {
      text.remove_prefix(nl + 2);
      nl = text.find("\r\n");
      std::string_view line = text.substr(0, nl);
      size_t colon = line.find(": ");
      if (colon == std::string_view::npos) continue;
      r.headers.emplace_back(line.substr(0, colon), line.substr(colon + 2));
      if (line.substr(0, colon) == "Content-Length") {
        std::from_chars(line.data() + colon + 2, line.data() + line.size(), length);
      }
    }
    buf_.erase(0, end + 4);
    if (head) length = 0;
    while (buf_.size() < length) {
      if (!fill()) {
        r.status = 0;
        return r;
      }
    }
    r.body = buf_.substr(0, length);
    buf_.erase(0, length);
    return r;
  }
  // True when the server closed or reset the connection (and sent nothing more) within the
  // read time-out.
  bool closedByPeer() {
    char c;
    if (!buf_.empty()) return false;
    ssize_t n = recv(fd_, &c, 1, 0);
    return n == 0 || (n < 0 && errno == ECONNRESET);
  }
  // True when nothing arrives and the connection stays open for the read time-out.
  bool silent() {
    char c;
    if (!buf_.empty()) return false;
    ssize_t n = recv(fd_, &c, 1, MSG_PEEK);
    return n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK);
  }

 private:
  bool fill() {
    char chunk[65536];
    ssize_t n = recv(fd_, chunk, sizeof chunk, 0);
    if (n <= 0) return false;
    buf_.append(chunk, static_cast<size_t>(n));
    return true;
  }
  int fd_;
  bool connected_ = false;
  std::string buf_;
};

// Sends one request on a fresh connection and reads one response.
inline RawResponse fetch(uint16_t port, std::string_view path) {
  RawConnection c(port);
  c.send("GET " + std::string(path) + " HTTP/1.1\r\nHost: test\r\nConnection: close\r\n\r\n");
  return c.read();
}

// An HttpServer serving on a thread of its own until destroyed.
class RunningServer {
 public:
  explicit RunningServer(std::unique_ptr<HttpServer> server)
      : server_(std::move(server)),
        thread_([this](std::stop_token stop) { result_.set_value(server_->serve(stop)); }) {}
  ~RunningServer() { (void)stop(); }
  uint16_t port() const { return server_->port(); }
  // Stops serving and returns what serve() returned.
  Status stop() {
    if (!stopped_) {
      thread_.request_stop();
      thread_.join();
      stopped_ = true;
      status_ = future_.get();
    }
    return status_;
  }

 private:
  std::unique_ptr<HttpServer> server_;
  std::promise<Status> result_;
  std::future<Status> future_ = result_.get_future();
  std::jthread thread_;
  bool stopped_ = false;
  Status status_;
};

}  // namespace quellbar::testing
