/*
 * Exercises ApiClient against a TestApiServer that each test starts on its own, covering paged
 * lists, page hand-over, the path of every kind, skipping of items that do not decode, token
 * re-reading, certificate checks, the JSON fallback, the mapping of error answers to codes,
 * cancellation and the stall time-out. Each test builds a client from the server's RestConfig with
 * a LogCapture logger, runs list, watch or request, and then checks both the result and the
 * server's request log through requestsTo. A FakeClock is passed where the token's age matters, so
 * time moves only when the test advances it. Loops over cases clear server faults with clearFaults
 * between cases.
 */
#include "client/api_client.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <set>
#include <thread>

#include "apiserver/test_apiserver.h"
#include "base/testing.h"
#include "log/testing.h"

namespace quellbar {
namespace {

using testing::ApiRequest;
using testing::FakeClock;
using ::testing::HasSubstr;
using testing::LogCapture;
using ::testing::Not;
using testing::TestApiServer;
using testing::TestApiServerOptions;

// Returns null after recording a failure, so every caller asserts on the result before using it.
std::unique_ptr<TestApiServer> startServer(TestApiServerOptions options = {}) {
  auto server = TestApiServer::start(std::move(options));
  EXPECT_TRUE(server) << server.error().message();
  return server ? std::move(*server) : nullptr;
}

// Uses the real clock unless a test passes a FakeClock to control when the cached token counts as
// a minute old.
std::shared_ptr<ApiClient> makeClient(const RestConfig& config, const LogCapture& log,
                                      Clock& clock = Clock::real()) {
  auto client = ApiClient::create(config, log.logger(), clock);
  EXPECT_TRUE(client) << client.error().message();
  return client ? *client : nullptr;
}

// `extra` is spliced into metadata right after the namespace field, so it must begin with a comma:
// `,"labels":"not a map"` adds a labels field there. The doubled braces are fmt escapes for
// literal braces.
std::string pod(std::string_view ns, std::string_view name, std::string_view extra = "") {
  return fmt::format(R"({{"metadata":{{"name":"{}","namespace":"{}"{}}}}})", name, ns, extra);
}

// Matches the logged path exactly, so the query is not part of the match. When the log cannot be
// fetched, it records a failure and returns an empty vector.
std::vector<ApiRequest> requestsTo(TestApiServer& server, std::string_view path) {
  auto log = server.requestLog();
  EXPECT_TRUE(log) << log.error().message();
  std::vector<ApiRequest> out;
  for (auto& r : log ? *log : std::vector<ApiRequest>{}) {
    if (r.path == path) out.push_back(r);
  }
  return out;
}

TEST(ApiClient, ListsManyPagesCompletelyWithTheRequestHeaders) {
  auto server = startServer();
  ASSERT_TRUE(server);
  // With the default page size of 500, the 1234 pods take three pages of 500, 500 and 234 objects.
  auto rv = server->generatePods(1234, 7, 3);
  ASSERT_TRUE(rv) << rv.error().message();
  LogCapture log;
  RestConfig config = server->restConfig();
  config.acceptContentTypes = "application/vnd.corvane.protobuf,application/json";
  auto client = makeClient(config, log);
  ASSERT_TRUE(client);

  auto list = client->list(Kind::kPod, {});
  ASSERT_TRUE(list) << list.error().message();
  EXPECT_EQ(list->pages, 3u);
  EXPECT_EQ(list->items.size(), 1234u);
  EXPECT_EQ(list->skipped, 0u);
  // The list must report the resourceVersion that generatePods returned, the point a later watch
  // would continue from.
  EXPECT_EQ(list->resourceVersion, std::to_string(*rv));
  std::set<std::string> keys;
  for (const auto& o : list->items) keys.insert(objectKey(*o));
  EXPECT_EQ(keys.size(), 1234u) << "an object came twice or got lost between pages";

  auto requests = requestsTo(*server, "/api/v1/pods");
  ASSERT_EQ(requests.size(), 3u);
  for (size_t i = 0; i < requests.size(); ++i) {
    SCOPED_TRACE(i);
    EXPECT_EQ(requests[i].param("limit"), "500");
    // Only the first request has no continue token; each later page carries the token from the
    // previous answer.
    EXPECT_EQ(requests[i].param("continue").empty(), i == 0);
    EXPECT_TRUE(requests[i].authorized);
    // The configured Accept string is sent as it stands on every page, together with the token and
    // the User-Agent.
    EXPECT_EQ(requests[i].accept, "application/vnd.corvane.protobuf,application/json");
    EXPECT_EQ(requests[i].userAgent, std::string("quellbar/") + QUELLBAR_VERSION);
  }
}

TEST(ApiClient, HandsEachPageOverInOrderAndFailsAListThatBreaksOff) {
  auto server = startServer();
  ASSERT_TRUE(server);
  ASSERT_TRUE(server->generatePods(1234, 7, 3));
  LogCapture log;
  auto client = makeClient(server->restConfig(), log);
  ASSERT_TRUE(client);

  // Pages are decoded on more than one thread; small pages finish out of order more often.
  for (const size_t limit : {500u, 7u}) {
    SCOPED_TRACE(limit);
    std::vector<std::string> keys;
    std::vector<size_t> pageSizes;
    auto list = client->list(Kind::kPod, {}, static_cast<int>(limit),
                             [&](std::vector<ObjectPtr>&& objects) {
                               pageSizes.push_back(objects.size());
                               for (const auto& o : objects) keys.push_back(objectKey(*o));
                             });
    ASSERT_TRUE(list) << list.error().message();
    // The page count is a ceiling division: for limit 7 it is (1234 + 6) / 7 = 177, with 176 full
    // pages and a last page of 1234 - 176 * 7 = 2.
    const size_t pages = (1234 + limit - 1) / limit;
    ASSERT_EQ(pageSizes.size(), pages);
    for (size_t i = 0; i + 1 < pages; ++i) EXPECT_EQ(pageSizes[i], limit) << i;
    EXPECT_EQ(pageSizes.back(), 1234 - (pages - 1) * limit);
    // Objects handed to onPage are not kept in items as well; handedOver counts them instead.
    EXPECT_TRUE(list->items.empty());
    EXPECT_EQ(list->handedOver, 1234u);
    EXPECT_EQ(list->pages, pages);
    // In the server's order (sorted by key), each object once.
    EXPECT_TRUE(std::is_sorted(keys.begin(), keys.end()));
    EXPECT_EQ(std::set<std::string>(keys.begin(), keys.end()).size(), 1234u);
  }

  // Requests fail from the time the first of 25 pages is handed over: the list fails with that
  // error, once the few pages fetched ahead of the fault are handed over.
  std::vector<size_t> pageSizes;
  // The flag makes the fault start only at the first page handed over, not at every page.
  bool failed = false;
  auto list = client->list(Kind::kPod, {}, 50, [&](std::vector<ObjectPtr>&& objects) {
    pageSizes.push_back(objects.size());
    if (!failed) {
      failed = true;
      // From here the server answers 500, which the client maps to kUnavailable.
      ASSERT_TRUE(server->failRequests(500, 100));
    }
  });
  ASSERT_TRUE(server->clearFaults());
  ASSERT_FALSE(list);
  EXPECT_EQ(list.error().code(), Code::kUnavailable) << list.error().message();
  EXPECT_THAT(list.error().message(), HasSubstr("listing Pod"));
  // Pages fetched ahead before the fault still reach onPage, but only a few of the 25 do.
  EXPECT_LT(pageSizes.size(), 10u);
  EXPECT_EQ(pageSizes.front(), 50u);
}

TEST(ApiClient, ListsEveryKindAtItsPath) {
  auto server = startServer();
  ASSERT_TRUE(server);
  struct Case {
    Kind kind;
    const char* resource;
    std::string json;
    const char* key;
  };
  // Namespaced kinds are keyed as namespace/name and cluster-scoped kinds by name alone, as the
  // key column shows.
  const Case cases[] = {
      {Kind::kPod, "pods", pod("a", "p"), "a/p"},
      {Kind::kNamespace, "namespaces", R"({"metadata":{"name":"a"}})", "a"},
      {Kind::kNode, "nodes", R"({"metadata":{"name":"n1"}})", "n1"},
      {Kind::kNetworkPolicy, "networkpolicies",
       R"({"metadata":{"name":"np","namespace":"a"},"spec":{"podSelector":{}}})", "a/np"},
      {Kind::kAdminNetworkPolicy, "adminnetworkpolicies",
       R"({"metadata":{"name":"anp"},"spec":{"priority":5,"subject":{"namespaces":{}}}})", "anp"},
      {Kind::kBaselineAdminNetworkPolicy, "baselineadminnetworkpolicies",
       R"({"metadata":{"name":"default"},"spec":{"subject":{"namespaces":{}}}})", "default"},
  };
  LogCapture log;
  auto client = makeClient(server->restConfig(), log);
  ASSERT_TRUE(client);
  for (const Case& c : cases) {
    SCOPED_TRACE(kindName(c.kind));
    // Objects accumulate on the server across cases, but each list covers one kind only, so
    // exactly one item is expected every time.
    auto created = server->create(c.resource, c.json);
    ASSERT_TRUE(created) << created.error().message();
    auto list = client->list(c.kind, {});
    ASSERT_TRUE(list) << list.error().message();
    ASSERT_EQ(list->items.size(), 1u);
    EXPECT_EQ(list->items[0]->kind, c.kind);
    EXPECT_EQ(objectKey(*list->items[0]), c.key);
    // Each kind is listed in a single request at its own collectionPath.
    EXPECT_EQ(requestsTo(*server, collectionPath(c.kind)).size(), 1u);
  }
}

TEST(ApiClient, SkipsAndReportsAMalformedItem) {
  auto server = startServer();
  ASSERT_TRUE(server);
  ASSERT_TRUE(server->create("pods", pod("a", "good1")));
  // A labels value given as a string rather than a map fails to decode, and it sits between two
  // good pods so the order of the survivors can be checked.
  ASSERT_TRUE(server->create("pods", pod("a", "bad", R"(,"labels":"not a map")")));
  ASSERT_TRUE(server->create("pods", pod("a", "good2")));
  LogCapture log;
  auto client = makeClient(server->restConfig(), log);
  ASSERT_TRUE(client);

  auto list = client->list(Kind::kPod, {});
  ASSERT_TRUE(list) << list.error().message();
  ASSERT_EQ(list->items.size(), 2u);
  EXPECT_EQ(list->items[0]->metadata.name, "good1");
  EXPECT_EQ(list->items[1]->metadata.name, "good2");
  EXPECT_EQ(list->skipped, 1u);
  // The logged line has to name the kind and carry the decode error, which mentions the offending
  // field.
  std::string line = log.find("Skipping an object that does not decode");
  EXPECT_THAT(line, HasSubstr("Pod"));
  EXPECT_THAT(line, HasSubstr("labels"));
}

TEST(ApiClient, ReReadsTheTokenOn401AndNeverShowsIt) {
  auto server = startServer();
  ASSERT_TRUE(server);
  LogCapture log;
  FakeClock clock;
  auto client = makeClient(server->restConfig(), log, clock);
  ASSERT_TRUE(client);
  // The first list succeeds with the token the file held when the client was created.
  ASSERT_TRUE(client->list(Kind::kPod, {}));
  std::string oldToken;
  // The current token is kept so the test can later check that it never appears in an error or in
  // the log.
  std::ifstream(server->tokenFile()) >> oldToken;
  ASSERT_FALSE(oldToken.empty());

  // The server moves to a new token before the file does: 401, the re-read finds the old
  // token, and the error says so without the token.
  const std::string secret = "s3cr3t-rotated-token-value";
  ASSERT_TRUE(server->setServerToken(secret));
  auto refused = client->list(Kind::kPod, {});
  ASSERT_FALSE(refused);
  // The 401 is not repeated, because the re-read found the same token; see the request count
  // below.
  EXPECT_EQ(refused.error().code(), Code::kUnauthorized);

  // Now the file has it too: the next 401 re-reads it and the request goes through at once.
  ASSERT_TRUE(server->writeTokenFile(secret));
  auto list = client->list(Kind::kPod, {});
  ASSERT_TRUE(list) << list.error().message();

  // ok; 401 with the file unchanged; 401 and its retry with the new token.
  auto requests = requestsTo(*server, "/api/v1/pods");
  ASSERT_EQ(requests.size(), 4u);
  EXPECT_EQ(requests[1].status, 401);
  EXPECT_EQ(requests[2].status, 401);
  EXPECT_TRUE(requests[3].authorized);
  for (const std::string& token : {oldToken, secret}) {
    EXPECT_THAT(refused.error().message(), Not(HasSubstr(token)));
    EXPECT_THAT(log.text(), Not(HasSubstr(token)));
  }
}

TEST(ApiClient, ReReadsTheTokenOnceAMinute) {
  auto server = startServer();
  ASSERT_TRUE(server);
  LogCapture log;
  FakeClock clock;
  auto client = makeClient(server->restConfig(), log, clock);
  ASSERT_TRUE(client);

  ASSERT_TRUE(server->writeTokenFile("next-token"));
  ASSERT_TRUE(server->setServerToken("next-token"));
  // Advancing past 60 s makes the token in memory stale, so the first request already reads and
  // uses the new token and no 401 occurs.
  clock.advance(std::chrono::seconds(61));
  ASSERT_TRUE(client->list(Kind::kPod, {}));
  auto requests = requestsTo(*server, "/api/v1/pods");
  ASSERT_EQ(requests.size(), 1u) << "the old token was still used";
  EXPECT_TRUE(requests[0].authorized);
}

TEST(ApiClient, RefusesAServerItCannotVerifyAndWorksOverIPv6) {
  struct Case {
    const char* name;
    std::string listen;
    bool otherCa;
    bool ok;
  };
  // The second case listens on an address that the server certificate does not name, so host
  // verification fails even though the CA is right.
  const Case cases[] = {
      {"CA that did not sign the server", "127.0.0.1:0", true, false},
      {"address not in the certificate", "127.0.0.2:0", false, false},
      {"IPv6 address in brackets", "[::1]:0", false, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto server = startServer({.listen = c.listen});
    ASSERT_TRUE(server);
    RestConfig config = server->restConfig();
    if (c.otherCa) config.caFile = server->otherCaFile();
    LogCapture log;
    auto client = makeClient(config, log);
    ASSERT_TRUE(client);
    auto list = client->list(Kind::kPod, {});
    EXPECT_EQ(list.has_value(), c.ok) << (list ? "" : list.error().message());
    if (!c.ok && !list) {
      EXPECT_EQ(list.error().code(), Code::kUnavailable);
      // A failed TLS handshake ends the attempt before any HTTP request, so the server logs
      // nothing.
      EXPECT_TRUE(requestsTo(*server, "/api/v1/pods").empty()) << "a request got through";
    }
  }
}

TEST(ApiClient, FallsBackToJsonOnceWhenTheAnswerCannotBeDecoded) {
  auto server = startServer();
  ASSERT_TRUE(server);
  ASSERT_TRUE(server->create("pods", pod("a", "p")));
  // From here the server answers in a content type other than JSON, so the first answer cannot be
  // decoded as asked.
  ASSERT_TRUE(server->answerProtobuf(true));
  LogCapture log;
  RestConfig config = server->restConfig();
  config.acceptContentTypes = "application/vnd.corvane.protobuf,application/json";
  auto client = makeClient(config, log);
  ASSERT_TRUE(client);

  // The first list takes two requests (the configured Accept, then JSON only); the second takes
  // one, which gives the three requests checked below.
  for (int i = 0; i < 2; ++i) {
    auto list = client->list(Kind::kPod, {});
    ASSERT_TRUE(list) << list.error().message();
    EXPECT_EQ(list->items.size(), 1u);
  }
  EXPECT_EQ(log.count("falling back to JSON"), 1u);
  auto requests = requestsTo(*server, "/api/v1/pods");
  ASSERT_EQ(requests.size(), 3u);
  EXPECT_EQ(requests[0].accept, config.acceptContentTypes);
  EXPECT_EQ(requests[1].accept, "application/json");
  EXPECT_EQ(requests[2].accept, "application/json");
}

TEST(ApiClient, ErrorAnswersBecomeErrorCodes) {
  auto server = startServer();
  ASSERT_TRUE(server);
  LogCapture log;
  auto client = makeClient(server->restConfig(), log);
  ASSERT_TRUE(client);
  struct Case {
    int status;
    Code code;
  };
  // Both 429 and every 5xx map to kUnavailable, since waiting and retrying can cure them; 410 maps
  // to kGone.
  for (const Case& c :
       {Case{401, Code::kUnauthorized}, Case{429, Code::kUnavailable},
        Case{500, Code::kUnavailable}, Case{503, Code::kUnavailable}, Case{410, Code::kGone}}) {
    SCOPED_TRACE(c.status);
    ASSERT_TRUE(server->failRequests(c.status, 2));
    auto list = client->list(Kind::kPod, {});
    ASSERT_FALSE(list);
    EXPECT_EQ(list.error().code(), c.code);
    // The message quotes the status, for example "HTTP 503".
    EXPECT_THAT(list.error().message(), HasSubstr(fmt::format("HTTP {}", c.status)));
    ASSERT_TRUE(server->clearFaults());
  }
  // A plain GET with no body, the default content type and no stop token; the server does not
  // serve this path, so the answer is 404.
  auto missing = client->request("GET", "/apis/nothing/v1/here", {}, {}, {});
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().code(), Code::kNotFound);
}

TEST(ApiClient, StopEndsAWatchOrAStalledRequestAtOnce) {
  auto server = startServer();
  ASSERT_TRUE(server);
  LogCapture log;
  auto client = makeClient(server->restConfig(), log);
  ASSERT_TRUE(client);
  // The first pass stops a watch on a quiet stream; the second stops a list against a stalled
  // server.
  for (bool stalled : {false, true}) {
    SCOPED_TRACE(stalled ? "stalled list" : "quiet watch");
    if (stalled) {
      // A five-minute stall is far beyond the 2 s bound, so only cancellation can end the list in
      // time.
      ASSERT_TRUE(server->stall(std::chrono::minutes(5)));
    }
    std::stop_source stop;
    Status result;
    // `result` is written on the thread and read only after join, so no further synchronization is
    // needed.
    std::jthread t([&] {
      if (stalled) {
        auto r = client->list(Kind::kPod, stop.get_token());
        result = r ? okStatus() : Status(r.error());
      } else {
        result = client->watch(
            Kind::kPod, "1000", std::chrono::seconds(600), [](WatchEvent&&) {}, stop.get_token());
      }
    });
    if (stalled) {
      // The request has reached the server once it shows in the log.
      for (int i = 0; i < 3000 && requestsTo(*server, "/api/v1/pods").empty(); ++i) {
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
      }
    } else {
      // Waiting for the watcher to register makes sure stop ends a running watch, not one that has
      // not yet connected.
      ASSERT_TRUE(server->waitForWatchers("pods", 1));
    }
    auto before = std::chrono::steady_clock::now();
    stop.request_stop();
    t.join();
    EXPECT_LT(std::chrono::steady_clock::now() - before, std::chrono::seconds(2));
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error().code(), Code::kCanceled);
    ASSERT_TRUE(server->clearFaults());
    // Clearing the log makes the next pass wait for its own list request rather than find one left
    // over from this pass.
    ASSERT_TRUE(server->clearRequests());
  }
}

TEST(ApiClient, GivesUpOnAServerThatStopsAnswering) {
  auto server = startServer();
  ASSERT_TRUE(server);
  LogCapture log;
  RestConfig config = server->restConfig();
  // A 300 ms stall timeout against a 30 s stall makes the client give up long before the server
  // would answer.
  config.stallTimeout = std::chrono::milliseconds(300);
  auto client = makeClient(config, log);
  ASSERT_TRUE(client);
  ASSERT_TRUE(server->stall(std::chrono::seconds(30)));
  auto list = client->list(Kind::kPod, {});
  ASSERT_FALSE(list);
  EXPECT_EQ(list.error().code(), Code::kUnavailable);
  EXPECT_THAT(list.error().message(), HasSubstr("no answer"));
}

}  // namespace
}  // namespace quellbar
