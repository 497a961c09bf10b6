/*
 * Tests how the controller treats a failed sync: handleErr requeues the key after every failure
 * and logs each one without ever dropping the key, a success clears the count, and the default
 * controller rate limiter doubles its per-key delay from 5 ms up to a 30 s ceiling that it then
 * keeps.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "base/clock.h"
#include "base/testing.h"
#include "cache/rate_limiter.h"
#include "log/testing.h"
#include "networkpolicy/controller.h"
#include "networkpolicy/testing.h"

namespace quellbar {
namespace {

using testing::ClusterFixture;
using testing::FakeClock;
using ::testing::HasSubstr;
using testing::LogCapture;

TEST(HandleErr, RetriesAFailedSyncForEverAndLogsEachFailure) {
  LogCapture log;
  ClusterFixture fx(ClusterFixture::defaultConfig(), log.logger());
  Controller& c = fx.controller();
  const Status failed = Error(Code::kInternal, "the kernel refused the batch");

  // Twenty failures in a row: the requeue count rises by one with each, and no count is high
  // enough to make the controller give the key up.
  for (int i = 1; i <= 20; ++i) {
    c.handleErr(fx.ctx(), failed, kDummyKey);
    EXPECT_EQ(c.queue->numRequeues(kDummyKey), i);
  }
  EXPECT_EQ(log.count("syncing"), 20u);
  const std::string line = log.find("syncing");
  EXPECT_THAT(line, HasSubstr("the kernel refused the batch"));
  EXPECT_THAT(line, HasSubstr(R"(key="dummy-key")"));
  EXPECT_FALSE(log.contains("Dropping out of the queue"));
  EXPECT_EQ(c.queue->numDelayed(), 1u) << "the key waits for its next try";

  // A success forgets the failures before it: the next failure starts counting again.
  c.handleErr(fx.ctx(), okStatus(), kDummyKey);
  EXPECT_EQ(c.queue->numRequeues(kDummyKey), 0);
  c.handleErr(fx.ctx(), failed, kDummyKey);
  EXPECT_EQ(c.queue->numRequeues(kDummyKey), 1);
}

TEST(HandleErr, TheBackOffGrowsToThirtySecondsAndStaysThere) {
  FakeClock clock;
  auto limiter = defaultControllerRateLimiter(clock, kMaxSyncRetryDelay);
  std::vector<Clock::Duration> delays;
  delays.reserve(200);
  // Each when() for the same key counts as one more failure, so the delays run 5, 10, 20, 40 ms
  // and so on.
  for (int i = 0; i < 200; ++i) delays.push_back(limiter->when(kDummyKey));
  EXPECT_EQ(delays[0], std::chrono::milliseconds(5));
  EXPECT_EQ(delays[3], std::chrono::milliseconds(40));
  // 5 ms × 2^12 = 20,480 ms is the last delay under the ceiling; doubling once more gives 40,960
  // ms, which is cut to 30 s.
  EXPECT_EQ(delays[12], std::chrono::milliseconds(20480));
  EXPECT_EQ(delays[13], std::chrono::seconds(30));
  EXPECT_EQ(delays[199], std::chrono::seconds(30)) << "never given up, never longer";
}

}  // namespace
}  // namespace quellbar
