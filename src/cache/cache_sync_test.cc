/*
 * Runs waitForCacheSync on a thread of its own with a FakeClock, so a new round of tests happens
 * only when the test advances time. Counting the calls of the second sync function shows exactly
 * which rounds ran.
 */
#include "cache/cache_sync.h"

#include <gtest/gtest.h>

#include <atomic>
#include <future>
#include <thread>

#include "base/testing.h"
#include "log/testing.h"

namespace quellbar {
namespace {

using std::chrono::milliseconds;
using testing::FakeClock;
using testing::LogCapture;

TEST(WaitForCacheSync, TestsAtOnceThenEveryPollPeriodUntilAllAreSynced) {
  FakeClock clock;
  LogCapture log;
  std::atomic<bool> second = false;
  std::atomic<int> secondCalls = 0;
  std::vector<std::function<bool()>> synced = {[] { return true; },
                                               [&] {
                                                 ++secondCalls;
                                                 return second.load();
                                               }};
  auto done = std::async(std::launch::async, [&] {
    return waitForCacheSync("quellbar", std::stop_token(), synced, log.logger(), clock);
  });
  // Once the waiter sleeps, its first round has run: one call, and the start message is logged.
  clock.waitForSleepers(1);
  EXPECT_EQ(secondCalls.load(), 1);
  EXPECT_TRUE(log.contains("Waiting for caches to sync for quellbar"));
  // Advancing to 1 ms short of the period must not wake the waiter; the last millisecond does, and
  // the test spins until the second call shows.
  clock.advance(kCacheSyncPollPeriod - milliseconds(1));
  EXPECT_EQ(secondCalls.load(), 1);
  clock.advance(milliseconds(1));
  while (secondCalls.load() < 2) std::this_thread::yield();
  // Waiting for the sleeper again makes sure the second round has ended, so setting second now
  // affects only the third round, which gives exactly three calls.
  clock.waitForSleepers(1);
  EXPECT_FALSE(log.contains("Caches are synced"));
  second = true;
  clock.advance(kCacheSyncPollPeriod);
  EXPECT_TRUE(done.get());
  EXPECT_EQ(secondCalls.load(), 3);
  EXPECT_TRUE(log.contains("Caches are synced for quellbar"));
}

TEST(WaitForCacheSync, GivesUpWhenStoppedFirst) {
  FakeClock clock;
  LogCapture log;
  std::stop_source run;
  std::vector<std::function<bool()>> synced = {[] { return false; }};
  auto done = std::async(std::launch::async, [&] {
    return waitForCacheSync("quellbar", run.get_token(), synced, log.logger(), clock);
  });
  clock.waitForSleepers(1);
  // The unhandled-error report goes to the process output.
  ::testing::internal::CaptureStdout();
  run.request_stop();
  EXPECT_FALSE(done.get());
  flushProcessLog();  // the process output is written by a thread of its own
  std::string out = ::testing::internal::GetCapturedStdout();
  EXPECT_NE(out.find("Unhandled Error"), std::string::npos) << out;
  EXPECT_NE(out.find("unable to sync caches for quellbar"), std::string::npos) << out;
  EXPECT_FALSE(log.contains("Caches are synced"));

  // Already synced counts even when the run has ended: the test comes first.
  std::vector<std::function<bool()>> ready = {[] { return true; }};
  EXPECT_TRUE(waitForCacheSync("quellbar", run.get_token(), ready, log.logger(), clock));
  // No functions at all: nothing to wait for.
  EXPECT_TRUE(waitForCacheSync("quellbar", std::stop_token(), {}, log.logger(), clock));
}

}  // namespace
}  // namespace quellbar
