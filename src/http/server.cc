#include "http/server.h"

#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <ctime>
#include <thread>

namespace quellbar {
namespace {

bool equalsIgnoreCase(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    char x = a[i], y = b[i];
    if (x >= 'A' && x <= 'Z') x = static_cast<char>(x - 'A' + 'a');
    if (y >= 'A' && y <= 'Z') y = static_cast<char>(y - 'A' + 'a');
    if (x != y) return false;
  }
  return true;
}

// Whether the comma-separated header value holds `token` (any case).
bool hasToken(std::string_view value, std::string_view token) {
  while (!value.empty()) {
    size_t comma = value.find(',');
    std::string_view part = value.substr(0, comma);
    while (!part.empty() && (part.front() == ' ' || part.front() == '\t')) part.remove_prefix(1);
    while (!part.empty() && (part.back() == ' ' || part.back() == '\t')) part.remove_suffix(1);
    if (equalsIgnoreCase(part, token)) return true;
    if (comma == std::string_view::npos) break;
    value.remove_prefix(comma + 1);
  }
  return false;
}

bool isTokenChar(char c) {
  if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9')) return true;
  return std::string_view("!#$%&'*+-.^_`|~").find(c) != std::string_view::npos;
}

bool isToken(std::string_view s) {
  if (s.empty()) return false;
  for (char c : s) {
    if (!isTokenChar(c)) return false;
  }
  return true;
}

int hexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

bool percentDecode(std::string_view in, std::string& out) {
  out.clear();
  for (size_t i = 0; i < in.size(); ++i) {
    if (in[i] != '%') {
      out += in[i];
      continue;
    }
    if (i + 2 >= in.size()) return false;
    int hi = hexValue(in[i + 1]), lo = hexValue(in[i + 2]);
    if (hi < 0 || lo < 0) return false;
    out += static_cast<char>(hi * 16 + lo);
    i += 2;
  }
  return true;
}

std::string_view reasonPhrase(int status) {
  switch (status) {
    case 200:
      return "OK";
    case 400:
      return "Bad Request";
    case 404:
      return "Not Found";
    case 405:
      return "Method Not Allowed";
    case 413:
      return "Request Entity Too Large";
    case 431:
      return "Request Header Fields Too Large";
    case 500:
      return "Internal Server Error";
    case 501:
      return "Not Implemented";
    case 505:
      return "HTTP Version Not Supported";
  }
  return "Unknown";
}

HttpResponse plain(int status, std::string body) {
  HttpResponse r;
  r.status = status;
  r.body = std::move(body);
  return r;
}

struct Head {
  HttpRequest req;
  int minorVersion = 1;
  uint64_t contentLength = 0;
  bool keepAlive = true;
  int errorStatus = 0;  // set when the request cannot be served
  std::string errorText;
};

Head fail(int status, std::string text) {
  Head h;
  h.errorStatus = status;
  h.errorText = std::move(text);
  return h;
}

// Parses a request head: the request line and header lines, each ending in LF or CRLF, up
// to the empty line that ends the head.
Head parseHead(std::string_view text) {
  Head h;
  std::vector<std::string_view> lines;
  while (!text.empty()) {
    size_t nl = text.find('\n');
    std::string_view line = text.substr(0, nl);
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    if (line.empty()) break;  // the end of the head
    lines.push_back(line);
    if (nl == std::string_view::npos) break;
    text.remove_prefix(nl + 1);
  }
  if (lines.empty()) return fail(400, "missing request line");
  std::string_view line = lines[0];
  size_t sp1 = line.find(' ');
  size_t sp2 = sp1 == std::string_view::npos ? sp1 : line.find(' ', sp1 + 1);
  if (sp2 == std::string_view::npos || line.find(' ', sp2 + 1) != std::string_view::npos) {
    return fail(400, "malformed request line");
  }
  std::string_view method = line.substr(0, sp1);
  std::string_view target = line.substr(sp1 + 1, sp2 - sp1 - 1);
  std::string_view version = line.substr(sp2 + 1);
  if (!isToken(method)) return fail(400, "malformed method");
  if (version == "HTTP/1.1") {
    h.minorVersion = 1;
  } else if (version == "HTTP/1.0") {
    h.minorVersion = 0;
    h.keepAlive = false;
  } else if (version.starts_with("HTTP/")) {
    return fail(505, "unsupported HTTP version");
  } else {
    return fail(400, "malformed HTTP version");
  }
  h.req.method = method;
  // Absolute form (http://host/path): only the path matters here.
  if (size_t scheme = target.find("://");
      scheme != std::string_view::npos && target.front() != '/') {
    size_t slash = target.find('/', scheme + 3);
    target = slash == std::string_view::npos ? "/" : target.substr(slash);
  }
  if (target.empty() || (target.front() != '/' && target != "*")) {
    return fail(400, "malformed request target");
  }
  size_t q = target.find('?');
  if (q != std::string_view::npos) h.req.query = target.substr(q + 1);
  if (!percentDecode(target.substr(0, q), h.req.path)) return fail(400, "malformed escape");

  bool sawLength = false;
  for (size_t i = 1; i < lines.size(); ++i) {
    std::string_view l = lines[i];
    size_t colon = l.find(':');
    if (colon == std::string_view::npos || !isToken(l.substr(0, colon))) {
      return fail(400, "malformed header line");
    }
    std::string_view name = l.substr(0, colon);
    std::string_view value = l.substr(colon + 1);
    while (!value.empty() && (value.front() == ' ' || value.front() == '\t')) {
      value.remove_prefix(1);
    }
    while (!value.empty() && (value.back() == ' ' || value.back() == '\t')) value.remove_suffix(1);
    h.req.headers.emplace_back(name, value);
    if (equalsIgnoreCase(name, "Content-Length")) {
      uint64_t n = 0;
      auto r = std::from_chars(value.data(), value.data() + value.size(), n);
      if (value.empty() || r.ec != std::errc() || r.ptr != value.data() + value.size() ||
          (sawLength && n != h.contentLength)) {
        return fail(400, "bad Content-Length");
      }
      sawLength = true;
      h.contentLength = n;
    } else if (equalsIgnoreCase(name, "Transfer-Encoding")) {
      return fail(501, "request bodies with a transfer coding are not supported");
    } else if (equalsIgnoreCase(name, "Connection")) {
      if (hasToken(value, "close")) h.keepAlive = false;
      if (hasToken(value, "keep-alive")) h.keepAlive = h.keepAlive || h.minorVersion == 0;
    }
  }
  return h;
}

void appendDate(std::string& out) {
  std::time_t now = std::time(nullptr);
  std::tm tm{};
  gmtime_r(&now, &tm);
  char buf[64];
  size_t n = std::strftime(buf, sizeof buf, "%a, %d %b %Y %H:%M:%S GMT", &tm);
  out.append(buf, n);
}

std::string serialize(const HttpResponse& r, bool head, bool keepAlive, int minorVersion) {
  std::string out = fmt::format("HTTP/1.1 {} {}\r\nContent-Type: {}\r\nContent-Length: {}\r\n",
                                r.status, reasonPhrase(r.status), r.contentType, r.body.size());
  out += "Date: ";
  appendDate(out);
  out += "\r\n";
  for (const auto& [name, value] : r.headers) out += fmt::format("{}: {}\r\n", name, value);
  if (!keepAlive) {
    out += "Connection: close\r\n";
  } else if (minorVersion == 0) {
    out += "Connection: keep-alive\r\n";
  }
  out += "\r\n";
  if (!head) out += r.body;
  return out;
}

enum class Ready { kYes, kStopped, kFailed };

// Waits until `fd` has `events` or the stop descriptor is readable. No time-out.
Ready waitFor(int fd, short events, int stopFd) {
  pollfd fds[2] = {{fd, events, 0}, {stopFd, POLLIN, 0}};
  while (true) {
    int n = poll(fds, 2, -1);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return Ready::kFailed;
    if (fds[1].revents != 0) return Ready::kStopped;
    if (fds[0].revents != 0) return Ready::kYes;
  }
}

bool sendAll(int fd, std::string_view data, int stopFd) {
  while (!data.empty()) {
    ssize_t n = send(fd, data.data(), data.size(), MSG_NOSIGNAL);
    if (n > 0) {
      data.remove_prefix(static_cast<size_t>(n));
      continue;
    }
    if (n < 0 && errno == EINTR) continue;
    if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
      if (waitFor(fd, POLLOUT, stopFd) != Ready::kYes) return false;
      continue;
    }
    return false;
  }
  return true;
}

// Reads more bytes into `buf`. False when the peer closed, the read failed or serving stops.
bool readMore(int fd, std::string& buf, int stopFd) {
  char chunk[16384];
  while (true) {
    ssize_t n = recv(fd, chunk, sizeof chunk, 0);
    if (n > 0) {
      buf.append(chunk, static_cast<size_t>(n));
      return true;
    }
    if (n == 0) return false;
    if (errno == EINTR) continue;
    if (errno != EAGAIN && errno != EWOULDBLOCK) return false;
    if (waitFor(fd, POLLIN, stopFd) != Ready::kYes) return false;
  }
}

// The end of the request head in `buf` (just past the empty line), or npos. `scanned` keeps
// the position up to which complete lines were looked at.
size_t findHeadEnd(const std::string& buf, size_t& scanned) {
  while (true) {
    size_t nl = buf.find('\n', scanned);
    if (nl == std::string::npos) return std::string::npos;
    std::string_view line(buf.data() + scanned, nl - scanned);
    scanned = nl + 1;
    if (line.empty() || line == "\r") return scanned;
  }
}

void serveConnection(int fd, const HttpRouter& router, int stopFd) {
  std::string buf;
  while (true) {
    // Empty lines before a request line are ignored.
    size_t skip = 0;
    while (true) {
      while (skip < buf.size() && (buf[skip] == '\r' || buf[skip] == '\n')) ++skip;
      buf.erase(0, skip);
      skip = 0;
      if (!buf.empty()) break;
      if (!readMore(fd, buf, stopFd)) return;
    }
    size_t scanned = 0;
    size_t end;
    while ((end = findHeadEnd(buf, scanned)) == std::string::npos) {
      if (buf.size() > kMaxRequestHead) {
        sendAll(fd, serialize(plain(431, "request head too large\n"), false, false, 1), stopFd);
        return;
      }
      if (!readMore(fd, buf, stopFd)) return;
    }
    if (end > kMaxRequestHead) {
      sendAll(fd, serialize(plain(431, "request head too large\n"), false, false, 1), stopFd);
      return;
    }
    Head head = parseHead(std::string_view(buf).substr(0, end));
    if (head.errorStatus != 0) {
      sendAll(fd, serialize(plain(head.errorStatus, head.errorText + "\n"), false, false, 1),
              stopFd);
      return;
    }
    if (head.contentLength > kMaxRequestBody) {
      sendAll(fd, serialize(plain(413, "request body too large\n"), false, false, 1), stopFd);
      return;
    }
    // The body is not used by any route; read past it to keep the stream in step.
    const size_t bodyEnd = end + head.contentLength;
    while (buf.size() < bodyEnd) {
      if (!readMore(fd, buf, stopFd)) return;
    }
    buf.erase(0, bodyEnd);

    HttpResponse response = router.serve(head.req);
    bool keepAlive = head.keepAlive;
    if (!sendAll(fd, serialize(response, head.req.method == "HEAD", keepAlive, head.minorVersion),
                 stopFd) ||
        !keepAlive) {
      return;
    }
  }
}

}  // namespace

std::string_view HttpRequest::header(std::string_view name) const {
  for (const auto& [n, v] : headers) {
    if (equalsIgnoreCase(n, name)) return v;
  }
  return {};
}

void HttpRouter::handle(std::string path, HttpHandler handler) {
  auto h = std::make_shared<const HttpHandler>(std::move(handler));
  WriterLock lock(mu_);
  routes_[std::move(path)] = std::move(h);
}

HttpResponse HttpRouter::serve(const HttpRequest& req) const {
  std::shared_ptr<const HttpHandler> handler;
  {
    ReaderLock lock(mu_);
    auto it = routes_.find(req.path);
    if (it != routes_.end()) handler = it->second;
  }
  if (!handler) return plain(404, "404 page not found\n");
  if (req.method != "GET" && req.method != "HEAD") {
    HttpResponse r = plain(405, "Method Not Allowed\n");
    r.headers.emplace_back("Allow", "GET, HEAD");
    return r;
  }
  return (*handler)(req);
}

HttpRouter& defaultRouter() {
  static HttpRouter* router = new HttpRouter();  // never destroyed: servers may outlive main
  return *router;
}

struct HttpServer::Connection {
  int fd;
  std::atomic<bool> done{false};
  std::jthread thread;
};

Result<std::unique_ptr<HttpServer>> HttpServer::listen(std::string_view address,
                                                       HttpRouter& router) {
  auto listener = Listener::listen(address);
  if (!listener) return listener.error();
  int stopFd = eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
  if (stopFd < 0) return Error::fromErrno(errno, "eventfd");
  return std::unique_ptr<HttpServer>(new HttpServer(std::move(*listener), router, stopFd));
}

HttpServer::HttpServer(Listener listener, HttpRouter& router, int stopFd)
    : listener_(std::move(listener)), router_(router), stopFd_(stopFd) {}

HttpServer::~HttpServer() {
  uint64_t one = 1;
  (void)!write(stopFd_, &one, sizeof one);
  connections_.clear();  // joins
  close(stopFd_);
}

void HttpServer::reapFinished() {
  std::erase_if(connections_, [](const std::unique_ptr<Connection>& c) {
    return c->done.load(std::memory_order_acquire);  // the jthread joins as it goes
  });
}

Status HttpServer::serve(std::stop_token stop) {
  std::stop_callback onStop(stop, [this] {
    uint64_t one = 1;
    (void)!write(stopFd_, &one, sizeof one);
  });
  Status result;
  while (true) {
    Ready r = waitFor(listener_.fd(), POLLIN, stopFd_);
    if (r == Ready::kStopped) break;
    if (r == Ready::kFailed) {
      result = Error::fromErrno(errno, "poll");
      break;
    }
    int fd = accept4(listener_.fd(), nullptr, nullptr, SOCK_CLOEXEC | SOCK_NONBLOCK);
    if (fd < 0) {
      int err = errno;
      // Transient: a peer that left before it was accepted, or no descriptors or memory
      // right now (the next connection may find them again).
      if (err == EAGAIN || err == EWOULDBLOCK || err == EINTR || err == ECONNABORTED ||
          err == EPROTO || err == EMFILE || err == ENFILE || err == ENOBUFS || err == ENOMEM) {
        if (err == EMFILE || err == ENFILE || err == ENOBUFS || err == ENOMEM) {
          reapFinished();
          std::this_thread::sleep_for(std::chrono::milliseconds(5));
        }
        continue;
      }
      result = Error::fromErrno(err, "accept");
      break;
    }
    reapFinished();
    auto conn = std::make_unique<Connection>();
    conn->fd = fd;
    Connection* c = conn.get();
    c->thread = std::jthread([this, c] {
      serveConnection(c->fd, router_, stopFd_);
      close(c->fd);
      c->done.store(true, std::memory_order_release);
    });
    connections_.push_back(std::move(conn));
  }
  listener_.close();
  uint64_t one = 1;
  (void)!write(stopFd_, &one, sizeof one);  // ends the connections too
  connections_.clear();                     // joins them
  return result;
}

}  // namespace quellbar
