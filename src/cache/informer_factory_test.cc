/*
 * Tests the factory both with a scripted feed and against the project's test API server. The first
 * test's feed records each kind it runs for, replaces the sink's contents with one namespace
 * object, and blocks until stopped. This lets it check lazy cache creation, sync reporting,
 * repeated start() and caches stopping with the run. The second test shows that shutdown ends a
 * task whose run never stops. The third goes through the Reflector and checks the initial listing,
 * an update, a delete, an index and handler delivery.
 */
#include "cache/informer_factory.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <condition_variable>
#include <mutex>

#include "apiserver/test_apiserver.h"
#include "cache/cache_sync.h"
#include "cache/testing.h"
#include "client/api_client.h"
#include "log/testing.h"

namespace quellbar {
namespace {

using ::testing::ElementsAre;
using testing::HandlerRecorder;
using testing::LogCapture;

// Blocks until `stop` is requested.
void waitForStop(std::stop_token stop) {
  std::mutex mu;
  std::condition_variable_any cv;
  std::unique_lock lock(mu);
  // The predicate is always false, so the stop-token overload of wait returns only once `stop` is
  // requested.
  cv.wait(lock, stop, [] { return false; });
}

TEST(SharedInformerFactory, FeedsOneCachePerKindUntilTheRunEnds) {
  LogCapture log;
  std::mutex mu;
  std::vector<Kind> fed;
  // The feed runs on one task per kind, concurrently, so `fed` is guarded by `mu`.
  SharedInformerFactory factory(
      [&](Kind kind, WatchSink& sink, std::stop_token stop) {
        {
          std::lock_guard lock(mu);
          fed.push_back(kind);
        }
        auto ns = std::make_shared<Namespace>();
        ns->metadata.name = "default";
        ns->metadata.resourceVersion = "1";
        // Each cache gets one object, which the test later reads back under the key "default".
        sink.replace({ns}, "1");
        waitForStop(stop);
      },
      log.logger());

  auto pods = factory.cacheFor(Kind::kPod);
  EXPECT_EQ(factory.cacheFor(Kind::kPod), pods);
  auto policies = factory.cacheFor(Kind::kNetworkPolicy);
  EXPECT_NE(policies, pods);
  EXPECT_EQ(policies->kind(), Kind::kNetworkPolicy);
  // Before start() the transform may be set; after start() the same call fails with
  // kFailedPrecondition, as checked below.
  ASSERT_TRUE(pods->setTransform([](ObjectPtr o) { return o; }));

  std::stop_source run;
  factory.start(run.get_token());
  // The expected order is std::map's order by Kind value, not the order in which the caches were
  // asked for.
  EXPECT_THAT(factory.waitForCacheSync(run.get_token()),
              ElementsAre(std::pair(Kind::kPod, true), std::pair(Kind::kNetworkPolicy, true)));
  EXPECT_EQ(pods->size(), 1u);
  Status late = pods->setTransform([](ObjectPtr o) { return o; });
  ASSERT_FALSE(late);
  EXPECT_EQ(late.error().code(), Code::kFailedPrecondition);

  // Starting again starts only the caches asked for since.
  factory.start(run.get_token());
  // The start() just above found nothing new; kNode, asked for afterwards, starts only on the next
  // call.
  auto nodes = factory.cacheFor(Kind::kNode);
  EXPECT_FALSE(nodes->started());
  factory.start(run.get_token());
  EXPECT_TRUE(nodes->started());

  run.request_stop();
  factory.shutdown();
  // The tasks run concurrently, so `fed` has no fixed order; sorting makes it comparable. It is
  // read without `mu` only after shutdown() joined every task.
  std::sort(fed.begin(), fed.end());
  EXPECT_THAT(fed, ElementsAre(Kind::kPod, Kind::kNode, Kind::kNetworkPolicy));
  // Stopped with the run: still readable, no new indexes.
  EXPECT_TRUE(pods->stopped());
  // A stopped cache keeps its items readable.
  EXPECT_EQ(pods->get("default")->metadata.name, "default");
  Status index = pods->addIndex("x", [](const Object&) { return std::vector<std::string>{}; });
  ASSERT_FALSE(index);
  EXPECT_EQ(index.error().code(), Code::kFailedPrecondition);
}

TEST(SharedInformerFactory, ShutdownEndsTasksWhoseRunGoesOn) {
  std::atomic<int> ended = 0;
  // The factory lives on the heap so that reset() runs its destructor at a chosen point.
  auto factory = std::make_unique<SharedInformerFactory>(
      [&](Kind, WatchSink&, std::stop_token stop) {
        waitForStop(stop);
        ++ended;
      },
      Logger());
  auto pods = factory->cacheFor(Kind::kPod);
  // A default-constructed stop_token can never be stopped, so only the factory's own token can end
  // this task.
  factory->start(std::stop_token());  // a run that never ends
  // The destructor calls shutdown(), which joins the task, so `ended` has already been counted
  // when it is checked.
  factory.reset();
  EXPECT_EQ(ended.load(), 1);
  EXPECT_TRUE(pods->stopped());
}

// Index function used by the test: one key per pod IP, and no keys for objects that are not pods.
std::vector<std::string> podIPKeys(const Object& obj) {
  std::vector<std::string> keys;
  if (auto p = dynamic_cast<const Pod*>(&obj)) {
    for (const PodIP& ip : p->status.podIPs) keys.push_back(ip.ip);
  }
  return keys;
}

// The caches of a factory against the project's test API server: the initial listing, then
// an update and a delete made on the server reach the handlers and the index.
TEST(SharedInformerFactoryWithApiServer, FillsCachesAndDeliversChanges) {
  auto server = testing::TestApiServer::start();
  ASSERT_TRUE(server) << server.error().message();
  auto& api = **server;
  ASSERT_TRUE(api.create("pods", R"({"metadata":{"name":"a","namespace":"ns"},
      "status":{"phase":"Running","podIPs":[{"ip":"10.0.0.1"}]}})"));
  ASSERT_TRUE(api.create("pods", R"({"metadata":{"name":"b","namespace":"ns"}})"));
  ASSERT_TRUE(api.create("networkpolicies", R"({"metadata":{"name":"deny","namespace":"ns"},
      "spec":{"podSelector":{}}})"));

  LogCapture log;
  auto client = ApiClient::create(api.restConfig(), log.logger());
  ASSERT_TRUE(client) << client.error().message();
  // This constructor feeds each cache through a Reflector built on the client.
  SharedInformerFactory factory(*client, log.logger());
  auto pods = factory.cacheFor(Kind::kPod);
  auto policies = factory.cacheFor(Kind::kNetworkPolicy);
  ASSERT_TRUE(pods->addIndex("ips", podIPKeys));
  HandlerRecorder rec;
  // The handlers are added before start(), so they learn of every listed pod as an add.
  pods->addEventHandler(rec.handlers(*pods));

  std::stop_source run;
  factory.start(run.get_token());
  // This uses the free waitForCacheSync with has-synced functions, not the factory's member.
  ASSERT_TRUE(waitForCacheSync("quellbar", run.get_token(),
                               {pods->hasSyncedFunc(), policies->hasSyncedFunc()}, log.logger()));
  EXPECT_EQ(pods->size(), 2u);
  EXPECT_NE(NetworkPolicyLister(policies).get("ns", "deny"), nullptr);
  ASSERT_TRUE(rec.waitForEvent("add", "ns/b"));

  ASSERT_TRUE(api.update("pods", R"({"metadata":{"name":"a","namespace":"ns"},
      "status":{"phase":"Running","podIPs":[{"ip":"10.0.0.2"}]}})"));
  ASSERT_TRUE(rec.waitForEvent("update", "ns/a"));
  EXPECT_THAT(pods->byIndex("ips", "10.0.0.1").value(), ::testing::IsEmpty());
  auto moved = pods->byIndex("ips", "10.0.0.2");
  ASSERT_TRUE(moved);
  ASSERT_EQ(moved->size(), 1u);
  EXPECT_EQ((*moved)[0]->metadata.name, "a");

  ASSERT_TRUE(api.remove("pods", "ns/b"));
  ASSERT_TRUE(rec.waitForEvent("delete", "ns/b"));
  EXPECT_EQ(pods->get("ns/b"), nullptr);
  // waitFor(0) returns at once with every event so far; each handler must have run after the store
  // already showed its change.
  for (const auto& e : rec.waitFor(0)) EXPECT_TRUE(e.storeShowedIt) << HandlerRecorder::describe(e);

  run.request_stop();
  factory.shutdown();
  EXPECT_TRUE(pods->stopped());
}

}  // namespace
}  // namespace quellbar
