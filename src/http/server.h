#pragma once
// A small HTTP/1.1 server for /metrics, /debug/vars and the like, on libmicrohttpd: exact-path
// routes, GET and HEAD, keep-alive, no TLS. Built to take no harm from its clients: whoever can
// reach the port (any pod of the node, when it listens on every address) gets a bounded share of
// a bounded number of connections, each with a bounded memory budget and time-outs, all served
// by one thread.
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <stop_token>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/error.h"
#include "base/mutex.h"
#include "http/address.h"

namespace quellbar {

struct HttpRequest {
  std::string method;
  std::string path;                                          // percent-decoded, without the query
  std::vector<std::pair<std::string, std::string>> headers;  // in order, names as sent
  // The value of the first header named `name` (any case), or "".
  std::string_view header(std::string_view name) const;
};

struct HttpResponse {
  int status = 200;
  std::string contentType = "text/plain; charset=utf-8";
  std::string body;
  std::vector<std::pair<std::string, std::string>> headers;  // extra ones
};

// Answers one request. Called on the server's one thread, so it must not block for long: every
// other connection waits meanwhile.
using HttpHandler = std::function<HttpResponse(const HttpRequest&)>;

// Routes a request by its exact path to the handler registered for it. Thread-safe:
// handlers may be added while the server runs.
class HttpRouter {
 public:
  void handle(std::string path, HttpHandler handler);
  // The handler's answer, or 404 for an unknown path.
  HttpResponse serve(const HttpRequest& req) const;

 private:
  mutable SharedMutex mu_;
  std::map<std::string, std::shared_ptr<const HttpHandler>, std::less<>> routes_ GUARDED_BY(mu_);
};

// The process-wide router that the metrics server serves.
HttpRouter& defaultRouter();

// What one server lets its clients have. The defaults keep a flood of connections from one
// address (a pod) from taking the slots, the descriptors or the memory of the process: at most
// `connections` descriptors and `connections` × `connectionMemory` bytes of request state.
struct HttpServerLimits {
  // Open connections at once. Beyond it new connections wait in the listen backlog.
  unsigned connections = 128;
  // Open connections from one client address; more are accepted and closed at once.
  unsigned connectionsPerClient = 8;
  // A connection on which nothing is received or sent for this long is closed (whole seconds).
  std::chrono::seconds idleTimeout{5};
  // A request must be received and answered within this time from the connection's start or
  // the previous answer, however steadily its bytes trickle in; else the connection is closed.
  std::chrono::seconds requestTimeout{10};
  // Bytes that one connection may use for its request line, headers and answer headers. A
  // request head that does not fit gets 431 (or 414 for a long target) and the connection
  // closes.
  size_t connectionMemory = 16 * 1024;
  // Bytes of a request body that are read and discarded; a longer body gets 413.
  size_t requestBody = 1024 * 1024;
};

// Thread-safe: serve() runs on one thread; port() may be read from any.
class HttpServer {
 public:
  // Listens on `address` (see Listener::listen for its forms and errors). `router` must
  // outlive the server.
  static Result<std::unique_ptr<HttpServer>> listen(std::string_view address, HttpRouter& router,
                                                    const HttpServerLimits& limits = {});
  // Serves `fd`, a listening stream socket of any family (a Unix socket, say), which the server
  // owns from now on, also when this fails. `name` names it in errors. port() is 0 unless it is
  // a TCP socket. `limits.connectionsPerClient` applies to TCP clients only.
  static Result<std::unique_ptr<HttpServer>> adopt(int fd, std::string_view name,
                                                   HttpRouter& router,
                                                   const HttpServerLimits& limits = {});
  ~HttpServer();
  HttpServer(const HttpServer&) = delete;
  HttpServer& operator=(const HttpServer&) = delete;

  uint16_t port() const { return port_; }

  // Serves connections on the calling thread until `stop` is requested or `keepServing`, when
  // given, answers false (it is asked on this thread after every turn of the loop, so at least
  // four times a second), then closes the listener and every open connection (a request in
  // progress gets no answer). Call once. Returns an error when the server cannot be started on
  // the listener or fails while serving.
  Status serve(std::stop_token stop, const std::function<bool()>& keepServing = nullptr);

 private:
  struct State;
  // Takes over the listening socket `fd`.
  HttpServer(int fd, uint16_t port, HttpRouter& router, const HttpServerLimits& limits);
  static Result<std::unique_ptr<HttpServer>> start(int fd, uint16_t port, std::string_view name,
                                                   HttpRouter& router,
                                                   const HttpServerLimits& limits);

  uint16_t port_;
  std::unique_ptr<State> state_;
};

}  // namespace quellbar
