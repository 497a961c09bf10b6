/*
 * Tests for a pod Reflector that runs on its own jthread against a TestApiServer, with a
 * RecordingSink that notes each replace, add, update and remove call. The fixture starts the
 * server and then the reflector, keeps the clocks alive past the test body, and reads the server's
 * request log to get the resourceVersion of each watch. An AutoClock lets back-off pass at once
 * and records its delays. A FakeClock, driven with waitForSleepers and advance, holds the
 * reflector at a wait while the server changes. Tests that loop call TearDown themselves and clear
 * the sink and log before they reuse the fixture.
 */
#include "client/reflector.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <thread>

#include "apiserver/test_apiserver.h"
#include "base/testing.h"
#include "client/api_client.h"
#include "client/testing.h"
#include "log/testing.h"

namespace quellbar {
namespace {

using testing::AutoClock;
using ::testing::ElementsAre;
using testing::FakeClock;
using ::testing::HasSubstr;
using testing::LogCapture;
using testing::RecordingSink;
using testing::TestApiServer;
using testing::TestApiServerOptions;
using Calls = std::vector<RecordingSink::Call>;

// The fmt double braces are literal braces, and `extra` is spliced in after the namespace. For
// example, pod("a", R"(,"labels":{"x":"y"})") gives
// {"metadata":{"name":"a","namespace":"ns","labels":{"x":"y"}}}.
std::string pod(std::string_view name, std::string_view extra = "") {
  return fmt::format(R"({{"metadata":{{"name":"{}","namespace":"ns"{}}}}})", name, extra);
}

// A server, a client and a reflector of pods running on a thread of its own.
class ReflectorTest : public ::testing::Test {
 protected:
  void startServer(TestApiServerOptions options = {}) {
    auto server = TestApiServer::start(std::move(options));
    ASSERT_TRUE(server) << server.error().message();
    server_ = std::move(*server);
  }
  void startReflector(Clock& clock, const RestConfig& config) {
    auto client = ApiClient::create(config, log_.logger(), clock);
    ASSERT_TRUE(client) << client.error().message();
    reflector_ = std::make_unique<Reflector>(*client, Kind::kPod, sink_, log_.logger(), clock);
    // The jthread passes its stop_token to run, so request_stop ends the reflector. Move-assigning
    // over a thread that is still running makes std::jthread request stop on the old thread and
    // join it.
    thread_ = std::jthread([this](std::stop_token stop) { reflector_->run(stop); });
  }
  void startReflector(Clock& clock) { startReflector(clock, server_->restConfig()); }
  // Clocks live in the fixture: the reflector thread is joined in TearDown, after the test
  // body's locals are gone.
  template <class C>
  C& newClock() {
    auto clock = std::make_unique<C>();
    C& ref = *clock;
    clocks_.push_back(std::move(clock));
    return ref;
  }
  // The joinable check lets a second call do nothing. That second call comes from gtest after a
  // loop that already called TearDown itself.
  void TearDown() override {
    thread_.request_stop();
    if (thread_.joinable()) thread_.join();
  }
  // A replace is a full list handed to the sink, so this is true once n lists have arrived. It is
  // false after the sink's default timeout of 30 seconds in real time.
  bool waitForReplaces(size_t n) {
    return sink_.waitFor([n](const Calls& calls) {
      return static_cast<size_t>(std::count_if(
                 calls.begin(), calls.end(), [](const auto& c) { return c.op == "replace"; })) >= n;
    });
  }
  // The resourceVersion parameter of each watch request so far.
  std::vector<std::string> watchVersions() {
    std::vector<std::string> out;
    // If the log cannot be read, the EXPECT records a failure and the result is empty. List
    // requests carry no watch=true and are left out.
    auto log = server_->requestLog();
    EXPECT_TRUE(log);
    for (const auto& r : log ? *log : std::vector<testing::ApiRequest>{}) {
      if (r.path == "/api/v1/pods" && r.param("watch") == "true") {
        out.push_back(r.param("resourceVersion"));
      }
    }
    return out;
  }

  LogCapture log_;
  std::vector<std::unique_ptr<Clock>> clocks_;
  std::unique_ptr<TestApiServer> server_;
  RecordingSink sink_;
  std::unique_ptr<Reflector> reflector_;
  // Declared last so it is destroyed first: the jthread destructor requests stop and joins before
  // reflector_, sink_, server_ and the clocks it uses are destroyed.
  std::jthread thread_;
};

TEST_F(ReflectorTest, DeliversTheListThenEachChangeInOrder) {
  startServer();
  ASSERT_TRUE(server_->create("pods", pod("a")));
  ASSERT_TRUE(server_->create("pods", pod("b")));
  auto& clock = newClock<AutoClock>();
  startReflector(clock);
  // The first call is the initial list, and its keys come in the order the server lists them.
  ASSERT_TRUE(waitForReplaces(1));
  EXPECT_THAT(sink_.calls()[0].keys, ElementsAre("ns/a", "ns/b"));

  ASSERT_TRUE(server_->create("pods", pod("c")));
  ASSERT_TRUE(server_->update("pods", pod("a", R"(,"labels":{"x":"y"})")));
  ASSERT_TRUE(server_->remove("pods", "ns/b"));
  // The remove is the last of the three changes, so the test waits for it. The assertion below
  // then expects all four calls to be present, in order.
  ASSERT_TRUE(sink_.waitForCall("remove", "ns/b"));
  auto calls = sink_.calls();
  ASSERT_EQ(calls.size(), 4u);
  EXPECT_EQ(calls[1].op + " " + calls[1].key, "add ns/c");
  EXPECT_EQ(calls[2].op + " " + calls[2].key, "update ns/a");
  EXPECT_EQ(calls[3].op + " " + calls[3].key, "remove ns/b");
  auto state = sink_.state();
  ASSERT_EQ(state.count("ns/a"), 1u);
  EXPECT_EQ(state["ns/a"]->metadata.labels.get("x"), "y");
  EXPECT_THAT(sink_.keys(), ElementsAre("ns/a", "ns/c"));
}

TEST_F(ReflectorTest, ResumesADroppedWatchFromTheLastVersionWithoutLosingAChange) {
  startServer();
  ASSERT_TRUE(server_->create("pods", pod("a")));
  auto& clock = newClock<AutoClock>();
  startReflector(clock);
  ASSERT_TRUE(waitForReplaces(1));
  ASSERT_TRUE(server_->waitForWatchers("pods", 1));
  // No change happens between the list and this read, so this is the version the first watch
  // starts from.
  auto seen = server_->resourceVersion();
  ASSERT_TRUE(seen);

  ASSERT_TRUE(server_->dropWatches());
  ASSERT_TRUE(server_->create("pods", pod("made-while-down")));
  ASSERT_TRUE(sink_.waitForCall("add", "ns/made-while-down"));
  EXPECT_EQ(sink_.count("replace"), 1u) << "a dropped watch must not lead to a new list";
  auto versions = watchVersions();
  ASSERT_GE(versions.size(), 2u);
  // Both the first watch and the one after the drop ask for the same version. The pod created
  // while the watch was down still arrives as an add.
  EXPECT_EQ(versions[0], std::to_string(*seen));
  EXPECT_EQ(versions[1], std::to_string(*seen));
}

TEST_F(ReflectorTest, ListsAgainWhenItsVersionExpired) {
  // The loop covers both ways the server reports an expired version: a 410 answer to the watch
  // request, or an ERROR event carrying code 410.
  for (bool asStatus : {false, true}) {
    SCOPED_TRACE(asStatus ? "410 answer" : "ERROR event with code 410");
    // No bookmarks: the dropped watch must end empty, so that the reflector waits.
    startServer({.bookmarkInterval = 3600});
    ASSERT_TRUE(server_->create("pods", pod("kept")));
    ASSERT_TRUE(server_->create("pods", pod("deleted")));
    auto& clock = newClock<FakeClock>();
    startReflector(clock);
    ASSERT_TRUE(waitForReplaces(1));
    ASSERT_TRUE(server_->waitForWatchers("pods", 1));

    // While the reflector waits to watch again, one pod goes, another comes, and the server
    // forgets those changes.
    ASSERT_TRUE(server_->dropWatches());
    // This blocks until the reflector sleeps on the fake clock before watching again, so the
    // changes below fall inside that wait.
    clock.waitForSleepers(1);
    ASSERT_TRUE(server_->remove("pods", "ns/deleted"));
    ASSERT_TRUE(server_->create("pods", pod("new")));
    ASSERT_TRUE(server_->expireHistory(asStatus));
    // A minute ends the wait. The next watch asks for a forgotten version, hits the expiry, and
    // the reflector lists again.
    clock.advance(std::chrono::minutes(1));

    ASSERT_TRUE(waitForReplaces(2));
    auto calls = sink_.calls();
    // The second list holds kept and new but not deleted. The sink learns of the deletion only by
    // the key missing from the replace.
    EXPECT_THAT(calls.back().keys, ElementsAre("ns/kept", "ns/new"));
    EXPECT_EQ(sink_.count("remove"), 0u) << "the deletion is the sink's to work out";
    EXPECT_TRUE(log_.contains("Watch expired, listing again"));

    // Stops and joins the thread. The next round's startServer and startReflector replace server_,
    // reflector_ and thread_, while the old clock stays in clocks_.
    TearDown();
    sink_.clear();
    log_.clear();
  }
}

TEST_F(ReflectorTest, RetriesErrorAnswersWithGrowingBackoff) {
  for (int code : {500, 429, 503}) {
    SCOPED_TRACE(code);
    startServer();
    ASSERT_TRUE(server_->create("pods", pod("a")));
    // The first three requests fail, so the fourth attempt at the list succeeds, after three
    // logged failures and three back-off sleeps.
    ASSERT_TRUE(server_->failRequests(code, 3));
    auto& clock = newClock<AutoClock>();
    startReflector(clock);
    ASSERT_TRUE(waitForReplaces(1));
    EXPECT_THAT(sink_.calls()[0].keys, ElementsAre("ns/a"));
    EXPECT_EQ(log_.count("Failed to list objects"), 3u);

    auto sleeps = clock.sleeps();
    ASSERT_GE(sleeps.size(), 3u);
    using std::chrono::milliseconds;
    // Each recorded delay falls in a range twice as wide and twice as high as the one before:
    // (250, 500], then (500, 1000], then (1000, 2000] milliseconds.
    EXPECT_GT(sleeps[0], milliseconds(250));
    EXPECT_LE(sleeps[0], milliseconds(500));
    EXPECT_GT(sleeps[1], milliseconds(500));
    EXPECT_LE(sleeps[1], milliseconds(1000));
    EXPECT_GT(sleeps[2], milliseconds(1000));
    EXPECT_LE(sleeps[2], milliseconds(2000));

    TearDown();
    sink_.clear();
    log_.clear();
  }
}

TEST_F(ReflectorTest, ReReadsTheTokenAfterA401) {
  startServer({.bookmarkInterval = 3600});
  auto& clock = newClock<FakeClock>();
  startReflector(clock);
  ASSERT_TRUE(waitForReplaces(1));
  ASSERT_TRUE(server_->waitForWatchers("pods", 1));

  // The cluster rotates the token: the server first, the file a little later.
  ASSERT_TRUE(server_->setServerToken("rotated"));
  ASSERT_TRUE(server_->dropWatches());
  clock.waitForSleepers(1);  // after the empty watch
  clock.advance(std::chrono::seconds(1));
  // The 401 is logged on the reflector thread, so the test polls the log every real millisecond,
  // for about ten seconds at most.
  for (int i = 0; i < 10000 && !log_.contains("HTTP 401"); ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  ASSERT_TRUE(log_.contains("HTTP 401"));
  clock.waitForSleepers(1);  // after the 401
  ASSERT_TRUE(server_->writeTokenFile("rotated"));
  clock.advance(std::chrono::seconds(2));  // well short of the minute

  // A new watch and an add delivered through it show that the retry used the token re-read from
  // the file.
  ASSERT_TRUE(server_->waitForWatchers("pods", 1));
  ASSERT_TRUE(server_->create("pods", pod("after-rotation")));
  ASSERT_TRUE(sink_.waitForCall("add", "ns/after-rotation"));
}

TEST_F(ReflectorTest, KeepsTryingAServerItCannotVerify) {
  startServer();
  ASSERT_TRUE(server_->create("pods", pod("a")));
  // The CA file is replaced while the reflector runs: first the wrong CA, then the right one.
  std::string ca = server_->dir() + "/mounted-ca.crt";
  // The mounted file first holds a CA that did not sign the server, so TLS verification of the
  // first list fails.
  std::filesystem::copy_file(server_->otherCaFile(), ca);
  RestConfig config = server_->restConfig();
  config.caFile = ca;
  auto& clock = newClock<FakeClock>();
  startReflector(clock, config);
  // Reaching a sleep means the first list has already failed and the reflector is backing off.
  clock.waitForSleepers(1);
  EXPECT_THAT(log_.find("Failed to list objects"), HasSubstr("certificate"));
  EXPECT_EQ(sink_.calls().size(), 0u);

  std::filesystem::copy_file(server_->caFile(), ca,
                             std::filesystem::copy_options::overwrite_existing);
  // The next attempt after one second verifies against the overwritten file and lists.
  clock.advance(std::chrono::seconds(1));
  ASSERT_TRUE(waitForReplaces(1));
  EXPECT_THAT(sink_.calls()[0].keys, ElementsAre("ns/a"));
}

TEST_F(ReflectorTest, SkipsAMalformedWatchEventAndGoesOn) {
  startServer();
  auto& clock = newClock<AutoClock>();
  startReflector(clock);
  ASSERT_TRUE(waitForReplaces(1));
  ASSERT_TRUE(server_->waitForWatchers("pods", 1));

  // The first line is well-formed JSON with a number where the name string belongs. The second
  // line is cut off mid-object. Both are logged and skipped without ending the watch or causing a
  // new list.
  ASSERT_TRUE(server_->injectWatchLine(
      "pods", R"({"type":"ADDED","object":{"metadata":{"name":7,"namespace":"ns"}}})"));
  ASSERT_TRUE(server_->injectWatchLine("pods", R"({"type":"ADDED","object":{"metadata")"));
  ASSERT_TRUE(server_->create("pods", pod("good")));
  ASSERT_TRUE(sink_.waitForCall("add", "ns/good"));
  EXPECT_EQ(log_.count("Skipping a watch event that does not decode"), 2u);
  // The log names the kind, as decodeWatchEvent's error context does.
  EXPECT_THAT(log_.find("Skipping a watch event"), HasSubstr("Pod"));
  EXPECT_EQ(sink_.calls().size(), 2u);  // the list and the good pod
  EXPECT_EQ(sink_.count("replace"), 1u);
}

TEST_F(ReflectorTest, BookmarksMoveTheVersionItResumesFrom) {
  startServer({.bookmarkInterval = 3600});
  auto& clock = newClock<AutoClock>();
  startReflector(clock);
  ASSERT_TRUE(waitForReplaces(1));
  ASSERT_TRUE(server_->waitForWatchers("pods", 1));
  // A change of another kind moves the cluster's version; only a bookmark tells the pod watch.
  ASSERT_TRUE(server_->create("namespaces", R"({"metadata":{"name":"other"}})"));
  auto rv = server_->resourceVersion();
  ASSERT_TRUE(rv);
  // The bookmark and the drop race on the server: bookmark, drop and wait for the next watch
  // until one resumes from the bookmark's version.
  bool resumed = false;
  // Each try notes how many watches have started, sends a bookmark, gives it 20 ms to arrive,
  // drops the watches, and waits up to about ten seconds for the next one. It then checks that
  // watch's version; there are at most 100 tries.
  for (int i = 0; i < 100 && !resumed; ++i) {
    size_t watches = watchVersions().size();
    ASSERT_TRUE(server_->sendBookmark());
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    ASSERT_TRUE(server_->dropWatches());
    for (int j = 0; j < 5000 && watchVersions().size() == watches; ++j) {
      std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    resumed = watchVersions().back() == std::to_string(*rv);
  }
  EXPECT_TRUE(resumed);
  EXPECT_EQ(sink_.count("replace"), 1u);
}

TEST_F(ReflectorTest, StopsPromptlyWhileWaitingOrWatching) {
  startServer();
  auto& clock = newClock<FakeClock>();  // never advanced: a back-off would wait for ever
  startReflector(clock);
  ASSERT_TRUE(waitForReplaces(1));
  ASSERT_TRUE(server_->waitForWatchers("pods", 1));
  // This first part stops the reflector while it holds a watch open. It must finish within two
  // seconds of real time.
  auto before = std::chrono::steady_clock::now();
  thread_.request_stop();
  thread_.join();
  EXPECT_LT(std::chrono::steady_clock::now() - before, std::chrono::seconds(2));

  // Every request now fails for five minutes. The restarted reflector therefore sleeps in back-off
  // on a clock that never moves, and stopping must cut that sleep short.
  ASSERT_TRUE(server_->failRequestsFor(500, std::chrono::minutes(5)));
  sink_.clear();
  startReflector(clock);
  clock.waitForSleepers(1);
  before = std::chrono::steady_clock::now();
  thread_.request_stop();
  thread_.join();
  EXPECT_LT(std::chrono::steady_clock::now() - before, std::chrono::seconds(2));
}

}  // namespace
}  // namespace quellbar
