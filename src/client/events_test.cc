/*
 * Runs EventBroadcaster against a TestApiServer. The first test sets protobuf as the request
 * content type. It then checks that both events are still posted as JSON with the expected
 * namespace, names, involvedObject fields and text, that both count as sent, and that the log
 * lines appear. The second test makes the server fail requests while a FakeClock drives the
 * sleeps. It checks that stopping during a retry ends the thread quickly with both events counted
 * as dropped. It also checks that a recorder which outlives its broadcaster posts nothing.
 */
#include "client/events.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <simdjson.h>

#include <thread>

#include "apiserver/test_apiserver.h"
#include "base/testing.h"
#include "client/api_client.h"
#include "clusterobjects/decode.h"
#include "log/testing.h"

namespace quellbar {
namespace {

using testing::FakeClock;
using ::testing::HasSubstr;
using testing::LogCapture;
using testing::PostedEvent;
using testing::TestApiServer;

// On a decode failure this records a non-fatal failure and returns nullptr, so callers check the
// pointer.
ObjectPtr decoded(Kind kind, std::string_view json) {
  auto obj = decodeObject(kind, json);
  EXPECT_TRUE(obj) << obj.error().message();
  return obj ? *obj : nullptr;
}

// Polls every 2 ms up to 5000 times, about 10 s, because the sender thread posts asynchronously.
// On time-out it records a failure and returns an empty list, which the size assertion then
// reports.
std::vector<PostedEvent> waitForEvents(TestApiServer& server, size_t n) {
  for (int i = 0; i < 5000; ++i) {
    auto events = server.postedEvents();
    if (events && events->size() >= n) return *events;
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
  ADD_FAILURE() << "fewer than " << n << " events arrived";
  return {};
}

// A missing key or a non-string value along the path yields "<absent>". This is how the test
// checks that a cluster-wide object's event has no involvedObject.namespace.
std::string field(simdjson::dom::element e, std::initializer_list<const char*> path) {
  simdjson::simdjson_result<simdjson::dom::element> at(simdjson::dom::element{e});
  for (const char* key : path) at = at[key];
  std::string_view v;
  return at.get(v) == simdjson::SUCCESS ? std::string(v) : "<absent>";
}

TEST(EventBroadcaster, LogsAndPostsEachEventAsJson) {
  auto server = TestApiServer::start();
  ASSERT_TRUE(server) << server.error().message();
  LogCapture log;
  RestConfig config = (*server)->restConfig();
  // Preferring protobuf for request bodies shows that post still sends the event as
  // application/json, which is checked below.
  config.contentType = "application/vnd.corvane.protobuf";
  auto client = ApiClient::create(config, log.logger());
  ASSERT_TRUE(client);

  EventBroadcaster broadcaster;
  broadcaster.startLogging(log.logger());
  broadcaster.startRecordingToSink(*client, log.logger());
  auto recorder = broadcaster.newRecorder({"quellbar", ""});
  auto pod = decoded(Kind::kPod,
                     R"({"metadata":{"name":"web-1","namespace":"shop","resourceVersion":"42"}})");
  auto node = decoded(Kind::kNode, R"({"metadata":{"name":"node-a","resourceVersion":"7"}})");
  ASSERT_TRUE(pod && node);
  // The embedded quotes check that the message survives JSON escaping and parsing unchanged.
  recorder->event(*pod, kEventTypeWarning, "PolicyRejected", "a \"quoted\" message");
  recorder->event(*node, kEventTypeNormal, "Started", "node event");

  auto events = waitForEvents(**server, 2);
  ASSERT_EQ(events.size(), 2u);
  struct Want {
    const char *namespace_, *kind, *name, *involvedNamespace, *type, *reason, *message;
  };
  const Want want[] = {
      {"shop", "Pod", "web-1", "shop", "Warning", "PolicyRejected", "a \"quoted\" message"},
      {"default", "Node", "node-a", "<absent>", "Normal", "Started", "node event"},
  };
  simdjson::dom::parser parser;
  for (size_t i = 0; i < 2; ++i) {
    SCOPED_TRACE(want[i].name);
    EXPECT_EQ(events[i].namespace_, want[i].namespace_);
    EXPECT_EQ(events[i].contentType, "application/json");
    simdjson::dom::element e;
    ASSERT_EQ(parser.parse(events[i].json).get(e), simdjson::SUCCESS);
    EXPECT_EQ(field(e, {"metadata", "namespace"}), want[i].namespace_);
    // The name is the object's name, a dot and the time in hex, so only the prefix is fixed.
    EXPECT_THAT(field(e, {"metadata", "name"}), HasSubstr(std::string(want[i].name) + "."));
    EXPECT_EQ(field(e, {"involvedObject", "kind"}), want[i].kind);
    EXPECT_EQ(field(e, {"involvedObject", "name"}), want[i].name);
    EXPECT_EQ(field(e, {"involvedObject", "namespace"}), want[i].involvedNamespace);
    EXPECT_EQ(field(e, {"type"}), want[i].type);
    EXPECT_EQ(field(e, {"reason"}), want[i].reason);
    EXPECT_EQ(field(e, {"message"}), want[i].message);
    EXPECT_EQ(field(e, {"source", "component"}), "quellbar");
  }
  // sent is incremented only after post returns, which can come after the server has recorded the
  // event, so this polls for it.
  for (int i = 0; i < 5000 && broadcaster.sent() < 2; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  EXPECT_EQ(broadcaster.sent(), 2u);
  std::string line = log.find("Event occurred");
  EXPECT_THAT(line, HasSubstr("shop/web-1"));
  EXPECT_THAT(line, HasSubstr("PolicyRejected"));
  EXPECT_TRUE(log.contains("node event"));
}

TEST(EventBroadcaster, StopsWhileAPostIsBeingRetried) {
  auto server = TestApiServer::start();
  ASSERT_TRUE(server) << server.error().message();
  ASSERT_TRUE((*server)->failRequestsFor(500, std::chrono::minutes(5)));
  LogCapture log;
  FakeClock clock;
  auto client = ApiClient::create((*server)->restConfig(), log.logger(), clock);
  ASSERT_TRUE(client);
  auto pod = decoded(Kind::kPod, R"({"metadata":{"name":"p","namespace":"ns"}})");
  ASSERT_TRUE(pod);

  std::stop_source stop;
  auto broadcaster = std::make_unique<EventBroadcaster>(clock, stop.get_token());
  broadcaster->startRecordingToSink(*client, log.logger());
  auto recorder = broadcaster->newRecorder({"quellbar", ""});
  recorder->event(*pod, kEventTypeNormal, "First", "m");
  clock.waitForSleepers(1);  // the failed post waits to be tried again
  // Queued while the first event is stuck in its retry sleep, so it can never be posted.
  recorder->event(*pod, kEventTypeNormal, "Second", "m");

  auto before = std::chrono::steady_clock::now();
  stop.request_stop();
  broadcaster->shutdown();
  // Finishing well within 2 s shows that the stop request woke the retry sleep instead of letting
  // it run out.
  EXPECT_LT(std::chrono::steady_clock::now() - before, std::chrono::seconds(2));
  EXPECT_EQ(broadcaster->sent(), 0u);
  // The first event is dropped by its failed post. The second is dropped either by its own post
  // ending on stop or by still being queued when the loop ended.
  EXPECT_EQ(broadcaster->dropped(), 2u);

  // A recorder that outlives its broadcaster drops what it records.
  broadcaster.reset();
  // The recorder's weak_ptr has expired, so nothing is queued. Every earlier post failed, so the
  // server has recorded no event.
  recorder->event(*pod, kEventTypeNormal, "Late", "m");
  auto events = (*server)->postedEvents();
  ASSERT_TRUE(events);
  EXPECT_TRUE(events->empty());
}

}  // namespace
}  // namespace quellbar
