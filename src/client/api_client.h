#pragma once
// An HTTPS client of the Corvane API on libcurl: paged lists, watch streams decoded line by
// line as they arrive, and plain requests (the events POST).
//
// Every request carries the bearer token, the configured Accept types and the User-Agent. The
// server certificate is verified against the configured CA bundle, host name or IP included.
// The token is read from its file, again after a 401 (the request is then repeated once with
// the new token) and whenever the copy in memory is a minute old. An answer in a content type
// other than JSON is logged once and asked for again with "Accept: application/json" alone;
// from then on every request of this client asks for JSON only.
#include <atomic>
#include <chrono>
#include <functional>
#include <memory>
#include <stop_token>
#include <string>
#include <string_view>
#include <vector>

#include "base/clock.h"
#include "base/error.h"
#include "base/mutex.h"
#include "client/config.h"
#include "clusterobjects/decode.h"
#include "clusterobjects/objects.h"
#include "log/log.h"

namespace quellbar {

// Objects per page of a list (its `limit`).
inline constexpr int kListPageSize = 500;

// The collection path of `kind` over all namespaces, e.g. "/api/v1/pods".
std::string_view collectionPath(Kind kind);

// A 2xx answer of the API server to request(). (The HTTP server's own answers are
// http/server.h's HttpResponse, a different thing: what a handler sends.)
struct ApiResponse {
  long status = 0;
  std::string contentType;
  std::string body;
};

// Everything a list returned.
struct ObjectList {
  // Where a watch continues from.
  std::string resourceVersion;
  std::vector<ObjectPtr> items;
  // Objects handed to the list's page handler instead (see ListPageHandler).
  size_t handedOver = 0;
  size_t pages = 0;
  // Items that did not decode; each was logged and left out.
  size_t skipped = 0;
};

// Takes the objects of each page of a list as soon as the page is decoded, in order, on the
// thread that called list(). They are then not in the list's result.
using ListPageHandler = std::function<void(std::vector<ObjectPtr>&& objects)>;

// Receives ADDED, MODIFIED, DELETED and BOOKMARK events of a watch, in order, on the thread
// that called watch(). ERROR events end the watch instead (see watch()).
using WatchHandler = std::function<void(WatchEvent&& event)>;

// Thread-safe: any number of threads may run requests at the same time.
class ApiClient {
 public:
  // Fails with kInvalidArgument when the host is not an https URL, and with the error of
  // reading the token file when there is no token.
  static Result<std::shared_ptr<ApiClient>> create(const RestConfig& config, Logger log,
                                                   Clock& clock = Clock::real());
  ~ApiClient();
  ApiClient(const ApiClient&) = delete;
  ApiClient& operator=(const ApiClient&) = delete;

  // Lists every object of `kind` in pages of `pageSize` (limit/continue). Items that do not
  // decode are logged at error level with the kind and the error, counted and skipped.
  // `onPage`, when given, takes each page's objects as soon as they are decoded (a failure
  // later in the list still fails the list). The next page is fetched, on a thread of the
  // list's own, while the calling thread decodes one and runs onPage.
  // Errors: kGone (the continue token expired: list again from the start), kUnauthorized,
  // kUnavailable (connection, TLS, 429, 5xx, time-out), kNotFound (no such resource),
  // kInvalidArgument (an answer that does not decode as a list), kCanceled (stop requested).
  Result<ObjectList> list(Kind kind, std::stop_token stop, int pageSize = kListPageSize,
                          const ListPageHandler& onPage = {});

  // Watches `kind` from `resourceVersion`, asking the server to end the watch after
  // `timeout`, and hands each event to `handler` as soon as its line has arrived. A line that
  // does not decode is logged at error level with the kind and skipped.
  // Returns OK when the stream ended (the server's time-out or a closed connection); kGone for
  // an ERROR event with code 410 or a 410 answer; for another ERROR event or answer the error
  // of its code as for list(); kCanceled once stop is requested, without waiting for the
  // server. A connection that silently stops carrying packets fails about 30 s after the peer
  // last answered (TCP keep-alive probes and user time-out on every connection of the client)
  // and the watch returns kUnavailable; a quiet watch on a live connection is never cut.
  Status watch(Kind kind, std::string_view resourceVersion, std::chrono::seconds timeout,
               const WatchHandler& handler, std::stop_token stop);

  // A request of `method` to `path` (starting with "/", query included) with `body` sent as
  // `contentType` (the configured one when empty). A 2xx answer is returned; any other is an error
  // as for list(), its message taken from the Status the server sent.
  Result<ApiResponse> request(std::string_view method, std::string_view path, std::string_view body,
                              std::string_view contentType, std::stop_token stop);

  const RestConfig& config() const { return config_; }
  const Logger& logger() const { return log_; }

  class Connection;  // a curl handle with its connection cache; internal
  struct Transfer;   // one request's state; internal

 private:
  class TokenSource;
  ApiClient(const RestConfig& config, Logger log, Clock& clock,
            std::unique_ptr<TokenSource> tokens);

  Status perform(std::string_view method, std::string_view path, std::string_view body,
                 std::string_view contentType, Transfer& t, std::stop_token stop);
  std::unique_ptr<Connection> takeConnection();
  void returnConnection(std::unique_ptr<Connection> conn);

  RestConfig config_;
  Logger log_;
  [[maybe_unused]] Clock& clock_;
  std::unique_ptr<TokenSource> tokens_;
  std::atomic<bool> jsonOnly_{false};
  Mutex mu_;
  std::vector<std::unique_ptr<Connection>> idle_ GUARDED_BY(mu_);
};

}  // namespace quellbar
