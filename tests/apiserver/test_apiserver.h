#pragma once
// The project's test API server (apiserver.py beside this file) run as a child process, with
// what tests do to it: create, update and remove objects while an agent watches, and inject
// faults (dropped watches, expired history, error answers, stalls, a content type the client
// cannot decode, raw watch lines).
//
//   auto server = TestApiServer::start();
//   ASSERT_TRUE(server) << server.error().message();
//   auto client = ApiClient::create((*server)->restConfig(), log);
//   (*server)->create("pods", R"({"metadata":{"name":"a","namespace":"ns"}})");
//
// Kinds are named by resource ("pods", "networkpolicies", ...) or by kind ("Pod").
#include <chrono>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "client/config.h"

namespace quellbar::testing {

// One API request as the server saw it.
struct ApiRequest {
  std::string method;
  std::string path;
  std::string query;  // undecoded, without "?"
  std::string accept;
  std::string userAgent;
  std::string contentType;
  bool authorized = false;  // carried the token the server accepted then
  int status = 0;           // the answer's status (200 for a watch that started)
  // The decoded value of query parameter `name`, or "" when absent.
  std::string param(std::string_view name) const;
};

// One event posted to the events API.
struct PostedEvent {
  std::string namespace_;  // from the path
  std::string contentType;
  std::string json;  // the event object as stored (the server adds metadata.resourceVersion)
};

// What generatePods creates.
struct GeneratedPods {
  int count = 0;
  int namespaces = 50;  // ns-0 ... ns-(namespaces-1), by pod number
  int nodes = 100;      // node-0 ... node-(nodes-1), by pod number
  std::string prefix = "pod";
  // The number of the first pod: names and addresses derive from it, so batches that start
  // apart do not collide.
  int first = 0;
  // When set, every pod runs on this node instead.
  std::string nodeName;
};

struct TestApiServerOptions {
  // HOST:PORT of the HTTPS API; "[::1]:0" for IPv6, port 0 picks a free one.
  std::string listen = "127.0.0.1:0";
  // Extra host names or addresses for the server certificate.
  std::vector<std::string> extraSans;
  // Changes kept for watches; a watch from an older version gets 410.
  int history = 1000;
  // Seconds between bookmarks on watches that ask for them.
  double bookmarkInterval = 1.0;
  // Every request logged to standard error.
  bool verbose = false;
};

// One running server; the destructor ends it and removes its directory. Thread-safe: the
// control calls may come from any thread.
class TestApiServer {
 public:
  // Starts the server and waits for its ready line (certificates are generated first, which
  // takes a fraction of a second).
  static Result<std::unique_ptr<TestApiServer>> start(TestApiServerOptions options = {});
  ~TestApiServer();
  TestApiServer(const TestApiServer&) = delete;
  TestApiServer& operator=(const TestApiServer&) = delete;

  // "https://127.0.0.1:PORT" (or "https://[::1]:PORT").
  const std::string& url() const { return url_; }
  const std::string& controlUrl() const { return controlUrl_; }
  // The directory holding ca.crt, token, other-ca.crt (a CA that did not sign the server).
  const std::string& dir() const { return dir_; }
  std::string caFile() const { return dir_ + "/ca.crt"; }
  std::string otherCaFile() const { return dir_ + "/other-ca.crt"; }
  std::string tokenFile() const { return dir_ + "/token"; }
  // A configuration for this server: its URL, CA and token files, JSON content types, and
  // time-outs short enough for tests (connect 5 s, stall 10 s).
  RestConfig restConfig() const;

  // ---- objects: JSON text in, the stored object (with its resourceVersion) out ----
  Result<std::string> create(std::string_view kind, std::string_view json);
  Result<std::string> update(std::string_view kind, std::string_view json);
  // Creates or updates.
  Result<std::string> apply(std::string_view kind, std::string_view json);
  // `key` is "namespace/name", or "name" for a cluster-wide kind.
  Status remove(std::string_view kind, std::string_view key);
  // The stored objects of a kind as a JSON array.
  Result<std::string> objects(std::string_view kind);
  // Creates `count` realistic pods (labels, owner, managed fields, two containers, status
  // with IPv4 and IPv6 addresses) spread over `namespaces` namespaces and `nodes` nodes.
  // Returns the resource version after the last one.
  Result<int64_t> generatePods(int count, int namespaces = 50, int nodes = 100,
                               std::string_view prefix = "pod");
  Result<int64_t> generatePods(const GeneratedPods& spec);
  // Renders every list page of every kind for lists with `limit` now (and gzipped, with
  // `gzip`), so that such lists are answered from memory with no work per request, until an
  // object of the kind changes. Returns the number of pages.
  Result<int> prerenderLists(int limit, bool gzip = false);
  // The server's current resource version.
  Result<int64_t> resourceVersion();

  // ---- faults ----
  // Closes every open watch without its closing chunk.
  Status dropWatches();
  // Forgets every change so far: a watch from an older version gets an ERROR event with code
  // 410, or, with `asStatus`, a 410 answer; open continue tokens expire too. Watches already
  // open go on.
  Status expireHistory(bool asStatus = false);
  // The next `count` API requests are answered with `code` (401, 429, 500, ...).
  Status failRequests(int code, int count);
  // Every API request is answered with `code` for `duration`.
  Status failRequestsFor(int code, std::chrono::milliseconds duration);
  // API requests, and open watches, get no answer for `duration`.
  Status stall(std::chrono::milliseconds duration);
  // Answers that may be protobuf (Accept not led by JSON) come as
  // application/vnd.corvane.protobuf.
  Status answerProtobuf(bool enabled);
  // Ends error answers, stalls and protobuf answers.
  Status clearFaults();
  // Sends `line` (a newline is added) to the watchers of `kind` as it stands, under a
  // resource version of its own.
  Status injectWatchLine(std::string_view kind, std::string_view line);
  // Every watch that asked for bookmarks gets one now.
  Status sendBookmark();

  // ---- token ----
  // The token the server accepts from now on (the file is left as it is).
  Status setServerToken(std::string_view token);
  // Replaces the token file atomically (the server is left as it is).
  Status writeTokenFile(std::string_view token);

  // ---- what the server saw ----
  // Open watches of `kind`.
  Result<int> watchers(std::string_view kind);
  // Waits until at least `n` watches of `kind` are open.
  Status waitForWatchers(std::string_view kind, int n,
                         std::chrono::milliseconds timeout = std::chrono::seconds(30));
  // Events posted to the events API, as a JSON array of
  // {"namespace":..,"contentType":..,"event":{...}}.
  Result<std::string> events();
  // The API requests so far (the last 20000), as a JSON array of {"method","path","query",
  // "accept","userAgent","contentType","authorized","status"}.
  Result<std::string> requests();
  Status clearRequests();
  // The same, decoded.
  Result<std::vector<PostedEvent>> postedEvents();
  Result<std::vector<ApiRequest>> requestLog();

  // A request to the control API: METHOD /control/PATH with a JSON body; the answer's body.
  Result<std::string> control(std::string_view method, std::string_view path,
                              std::string_view body = {});

 private:
  TestApiServer() = default;
  int pid_ = -1;
  int stdinFd_ = -1;
  std::string dir_;
  std::string url_;
  std::string controlUrl_;
};

}  // namespace quellbar::testing
