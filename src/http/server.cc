#include "http/server.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <microhttpd.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <cstdarg>
#include <cstdio>

#include "log/log.h"

namespace quellbar {
namespace {

using SteadyClock = std::chrono::steady_clock;

// How often the loop looks for connections past their request time-out, and the longest that
// MHD_run_wait blocks (so a stop request is seen within it).
constexpr int kLoopStepMillis = 250;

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

HttpResponse plain(int status, std::string body) {
  HttpResponse r;
  r.status = status;
  r.body = std::move(body);
  return r;
}

// The body bytes of the request in progress on a connection; MHD keeps the pointer for us from
// the first call of the access handler to the request's completion.
struct RequestState {
  size_t bodyBytes = 0;
};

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

// Everything the MHD callbacks reach. They all run on the thread in serve() (or in the
// destructor's MHD_stop_daemon), so nothing here needs a lock.
struct HttpServer::State {
  // A connection's socket and the time by which its current request must be answered.
  struct Tracked {
    int fd;
    SteadyClock::time_point deadline;
    bool cut = false;  // shut down already; MHD closes it on its next round
  };

  HttpRouter& router;
  HttpServerLimits limits;
  Logger log = processLogger().withName("http");
  MHD_Daemon* daemon = nullptr;
  std::map<MHD_Connection*, Tracked> tracked;
  std::string lastMessage;  // MHD's last log message, for the error of a failed start
  bool served = false;

  State(HttpRouter& r, const HttpServerLimits& l) : router(r), limits(l) {}

  static MHD_Result onRequest(void* cls, MHD_Connection* c, const char* url, const char* method,
                              const char* /*version*/, const char* /*uploadData*/,
                              size_t* uploadSize, void** requestContext);
  static void onCompleted(void* cls, MHD_Connection* c, void** requestContext,
                          MHD_RequestTerminationCode);
  static void onConnection(void* cls, MHD_Connection* c, void** socketContext,
                           MHD_ConnectionNotificationCode code);
  static void onLog(void* cls, const char* format, va_list args);

  MHD_Result answer(MHD_Connection* c, const HttpResponse& r);
  // Shuts down the sockets of connections whose request has run past its time-out. MHD's own
  // time-out counts from the last byte, so a client that sends a byte a second would keep its
  // connection for ever without this.
  void cutOverdue();
};

MHD_Result HttpServer::State::answer(MHD_Connection* c, const HttpResponse& r) {
  MHD_Response* response = MHD_create_response_from_buffer(
      r.body.size(), const_cast<char*>(r.body.data()), MHD_RESPMEM_MUST_COPY);
  if (response == nullptr) return MHD_NO;  // closes the connection
  MHD_add_response_header(response, MHD_HTTP_HEADER_CONTENT_TYPE, r.contentType.c_str());
  for (const auto& [name, value] : r.headers) {
    MHD_add_response_header(response, name.c_str(), value.c_str());
  }
  MHD_Result queued = MHD_queue_response(c, static_cast<unsigned>(r.status), response);
  MHD_destroy_response(response);
  return queued;
}

MHD_Result HttpServer::State::onRequest(void* cls, MHD_Connection* c, const char* url,
                                        const char* method, const char*, const char*,
                                        size_t* uploadSize, void** requestContext) {
  auto* self = static_cast<State*>(cls);
  HttpRequest req;
  req.method = method;
  req.path = url;
  const bool readBody = req.method == "GET" || req.method == "HEAD";
  if (*requestContext == nullptr) {
    // The head is complete. A body of a GET is read and dropped (so that the next request on
    // the connection is found), up to the limit; other methods are answered at once and MHD
    // closes the connection after the answer when a body was left unread.
    if (readBody) {
      const char* length = MHD_lookup_connection_value(c, MHD_HEADER_KIND, "Content-Length");
      uint64_t n = 0;
      if (length != nullptr) {
        std::string_view text(length);
        std::from_chars(text.data(), text.data() + text.size(), n);
      }
      if (n > self->limits.requestBody) {
        return self->answer(c, plain(413, "request body too large\n"));
      }
      *requestContext = new RequestState;
      return MHD_YES;
    }
  } else if (*uploadSize > 0) {
    auto* state = static_cast<RequestState*>(*requestContext);
    state->bodyBytes += *uploadSize;
    *uploadSize = 0;
    // A chunked body has no length up front: past the limit the connection is closed.
    return state->bodyBytes > self->limits.requestBody ? MHD_NO : MHD_YES;
  }
  MHD_get_connection_values(
      c, MHD_HEADER_KIND,
      [](void* out, MHD_ValueKind, const char* key, const char* value) {
        static_cast<HttpRequest*>(out)->headers.emplace_back(key, value != nullptr ? value : "");
        return MHD_YES;
      },
      &req);
  return self->answer(c, self->router.serve(req));
}

void HttpServer::State::onCompleted(void* cls, MHD_Connection* c, void** requestContext,
                                    MHD_RequestTerminationCode) {
  auto* self = static_cast<State*>(cls);
  delete static_cast<RequestState*>(*requestContext);
  *requestContext = nullptr;
  // The next request on a kept-alive connection has a time-out of its own.
  if (auto it = self->tracked.find(c); it != self->tracked.end()) {
    it->second.deadline = SteadyClock::now() + self->limits.requestTimeout;
  }
}

void HttpServer::State::onConnection(void* cls, MHD_Connection* c, void**,
                                     MHD_ConnectionNotificationCode code) {
  auto* self = static_cast<State*>(cls);
  if (code == MHD_CONNECTION_NOTIFY_CLOSED) {
    // Called before MHD closes the socket, so a descriptor in `tracked` is never a reused one.
    self->tracked.erase(c);
    return;
  }
  const MHD_ConnectionInfo* info = MHD_get_connection_info(c, MHD_CONNECTION_INFO_CONNECTION_FD);
  if (info == nullptr) return;
  self->tracked[c] = Tracked{info->connect_fd, SteadyClock::now() + self->limits.requestTimeout};
}

void HttpServer::State::onLog(void* cls, const char* format, va_list args) {
  auto* self = static_cast<State*>(cls);
  char text[512];
  std::vsnprintf(text, sizeof text, format, args);
  std::string_view message(text);
  while (!message.empty() && message.back() == '\n') message.remove_suffix(1);
  self->lastMessage = message;
  // Refused and timed-out connections are routine under a flood: only at high verbosity.
  if (auto v = self->log.v(4)) v.info("HTTP server", "message", message);
}

void HttpServer::State::cutOverdue() {
  const auto now = SteadyClock::now();
  for (auto& [connection, t] : tracked) {
    if (t.cut || now < t.deadline) continue;
    ::shutdown(t.fd, SHUT_RDWR);
    t.cut = true;
  }
}

Result<std::unique_ptr<HttpServer>> HttpServer::listen(std::string_view address, HttpRouter& router,
                                                       const HttpServerLimits& limits) {
  auto listener = Listener::listen(address);
  if (!listener) return listener.error();
  const uint16_t port = listener->port();
  return start(listener->release(), port, fmt::format("listen tcp {}", address), router, limits);
}

Result<std::unique_ptr<HttpServer>> HttpServer::adopt(int fd, std::string_view name,
                                                      HttpRouter& router,
                                                      const HttpServerLimits& limits) {
  uint16_t port = 0;
  sockaddr_storage ss{};
  socklen_t len = sizeof ss;
  if (::getsockname(fd, reinterpret_cast<sockaddr*>(&ss), &len) == 0) {
    if (ss.ss_family == AF_INET) port = ntohs(reinterpret_cast<sockaddr_in*>(&ss)->sin_port);
    if (ss.ss_family == AF_INET6) port = ntohs(reinterpret_cast<sockaddr_in6*>(&ss)->sin6_port);
  }
  return start(fd, port, name, router, limits);
}

Result<std::unique_ptr<HttpServer>> HttpServer::start(int fd, uint16_t port, std::string_view name,
                                                      HttpRouter& router,
                                                      const HttpServerLimits& limits) {
  const int flags = ::fcntl(fd, F_GETFL);
  if (flags < 0 || ::fcntl(fd, F_SETFL, flags | O_NONBLOCK) != 0) {
    const int err = errno;
    ::close(fd);
    return Error::fromErrno(err, fmt::format("{}: fcntl", name));
  }
  std::unique_ptr<HttpServer> server(new HttpServer(fd, port, router, limits));
  if (server->state_->daemon == nullptr) {
    return Error::format(
        Code::kInternal, "{}: starting the HTTP server: {}", name,
        server->state_->lastMessage.empty() ? std::string("failed") : server->state_->lastMessage);
  }
  return server;
}

HttpServer::HttpServer(int fd, uint16_t port, HttpRouter& router, const HttpServerLimits& limits)
    : port_(port), state_(std::make_unique<State>(router, limits)) {
  State* s = state_.get();
  // No thread of MHD's own: serve() drives it with MHD_run_wait, which polls with epoll. From
  // here on MHD owns the listening socket and closes it in MHD_stop_daemon.
  s->daemon = MHD_start_daemon(
      MHD_USE_EPOLL | MHD_USE_ERROR_LOG, 0, nullptr, nullptr, &State::onRequest, s,
      MHD_OPTION_LISTEN_SOCKET, fd, MHD_OPTION_CONNECTION_LIMIT, limits.connections,
      MHD_OPTION_PER_IP_CONNECTION_LIMIT, limits.connectionsPerClient,
      MHD_OPTION_CONNECTION_TIMEOUT, static_cast<unsigned>(limits.idleTimeout.count()),
      MHD_OPTION_CONNECTION_MEMORY_LIMIT, limits.connectionMemory, MHD_OPTION_NOTIFY_COMPLETED,
      &State::onCompleted, s, MHD_OPTION_NOTIFY_CONNECTION, &State::onConnection, s,
      MHD_OPTION_EXTERNAL_LOGGER, &State::onLog, s, MHD_OPTION_END);
  if (s->daemon == nullptr) ::close(fd);
}

HttpServer::~HttpServer() {
  if (state_->daemon != nullptr) MHD_stop_daemon(state_->daemon);
}

Status HttpServer::serve(std::stop_token stop, const std::function<bool()>& keepServing) {
  State& s = *state_;
  if (s.served) return Error(Code::kFailedPrecondition, "the HTTP server has served already");
  s.served = true;
  Status result;
  while (!stop.stop_requested() && (!keepServing || keepServing())) {
    if (MHD_run_wait(s.daemon, kLoopStepMillis) != MHD_YES) {
      result = Error::format(Code::kInternal, "serving HTTP: {}",
                             s.lastMessage.empty() ? std::string("failed") : s.lastMessage);
      break;
    }
    s.cutOverdue();
  }
  // Closes the listener and every connection.
  MHD_stop_daemon(s.daemon);
  s.daemon = nullptr;
  return result;
}

}  // namespace quellbar
