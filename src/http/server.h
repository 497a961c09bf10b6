#pragma once
// A small HTTP/1.1 server: exact-path routes, GET and HEAD, keep-alive and pipelining, one
// thread per connection, no time-outs and no TLS. Enough for /metrics and /debug/vars.
#include <atomic>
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
  std::string query;                                         // after '?', as sent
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

// Answers one request. Called on the connection's thread; handlers of different connections
// run at the same time.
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

// Thread-safe: serve() runs on one thread; port() may be read from any.
class HttpServer {
 public:
  // Listens on `address` (see Listener::listen for its forms and errors). `router` must
  // outlive the server.
  static Result<std::unique_ptr<HttpServer>> listen(std::string_view address, HttpRouter& router);
  ~HttpServer();

  uint16_t port() const { return listener_.port(); }

  // Accepts and serves connections until `stop` is requested, then closes the listener,
  // ends every open connection (a request in progress gets no answer) and returns once
  // their threads have ended. Call once. Returns an error when accepting fails for a reason
  // other than a lack of resources or a peer that went away.
  Status serve(std::stop_token stop);

 private:
  struct Connection;
  HttpServer(Listener listener, HttpRouter& router, int stopFd);
  void reapFinished();

  Listener listener_;
  HttpRouter& router_;
  int stopFd_;  // an eventfd that becomes readable when serving must end
  std::vector<std::unique_ptr<Connection>> connections_;  // serve()'s thread only
};

// Bytes of a request head (request line and headers) that a connection accepts.
inline constexpr size_t kMaxRequestHead = 64 * 1024;
// Bytes of a request body that a connection reads and discards.
inline constexpr size_t kMaxRequestBody = 1024 * 1024;

}  // namespace quellbar
