#include "cache/work_queue.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <future>
#include <string>
#include <thread>
#include <vector>

#include "base/testing.h"
#include "cache/rate_limiter.h"

namespace quellbar {
namespace {

using std::chrono::milliseconds;
using std::chrono::seconds;
using testing::FakeClock;

TEST(ExponentialFailureRateLimiter, DoublesPerFailureUpToTheCapAndForgets) {
  ExponentialFailureRateLimiter limiter(milliseconds(5), seconds(1000));
  const milliseconds expected[] = {milliseconds(5), milliseconds(10), milliseconds(20),
                                   milliseconds(40), milliseconds(80)};
  for (size_t i = 0; i < std::size(expected); ++i) {
    SCOPED_TRACE(i);
    EXPECT_EQ(limiter.when("a"), expected[i]);
    EXPECT_EQ(limiter.numRequeues("a"), int(i) + 1);
  }
  // Other keys keep their own count.
  EXPECT_EQ(limiter.when("b"), milliseconds(5));
  EXPECT_EQ(limiter.numRequeues("b"), 1);

  // 5 ms * 2^17 = 655 s, 2^18 would pass 1000 s; far beyond, the shift must not overflow.
  for (int i = 5; i < 17; ++i) (void)limiter.when("a");
  EXPECT_EQ(limiter.when("a"), milliseconds(5) * (1 << 17));
  EXPECT_EQ(limiter.when("a"), seconds(1000));
  for (int i = 0; i < 200; ++i) EXPECT_EQ(limiter.when("a"), seconds(1000));

  limiter.forget("a");
  EXPECT_EQ(limiter.numRequeues("a"), 0);
  EXPECT_EQ(limiter.when("a"), milliseconds(5));
  EXPECT_EQ(limiter.numRequeues("b"), 1);
}

TEST(BucketRateLimiter, BurstThenOneTokenPerIntervalRefilledByTheClock) {
  FakeClock clock;
  BucketRateLimiter limiter(10, 100, clock);
  for (int i = 0; i < 100; ++i) ASSERT_EQ(limiter.when("k" + std::to_string(i)), milliseconds(0));
  // Past the burst each key reserves the next token: 100 ms apart.
  EXPECT_EQ(limiter.when("x"), milliseconds(100));
  EXPECT_EQ(limiter.when("y"), milliseconds(200));
  // 1 s later ten tokens were earned, two of them already promised: eight are free.
  clock.advance(seconds(1));
  for (int i = 0; i < 8; ++i) ASSERT_EQ(limiter.when("z"), milliseconds(0)) << i;
  EXPECT_EQ(limiter.when("z"), milliseconds(100));
  // A long pause refills the bucket to its size, never beyond.
  clock.advance(seconds(3600));
  for (int i = 0; i < 100; ++i) ASSERT_EQ(limiter.when("w"), milliseconds(0));
  EXPECT_EQ(limiter.when("w"), milliseconds(100));
  EXPECT_EQ(limiter.numRequeues("w"), 0);
}

TEST(DefaultControllerRateLimiter, GivesTheLargerOfBackOffAndBucket) {
  FakeClock clock;
  auto limiter = defaultControllerRateLimiter(clock);
  struct Step {
    std::string key;
    Clock::Duration want;
  };
  std::vector<Step> steps = {{"a", milliseconds(5)},
                             {"a", milliseconds(10)},
                             {"a", milliseconds(20)},
                             {"a", milliseconds(40)},
                             {"a", milliseconds(80)}};
  // 95 more keys use up the burst of 100 tokens ...
  for (int i = 0; i < 95; ++i) steps.push_back({"k" + std::to_string(i), milliseconds(5)});
  // ... so a new key now waits for the bucket rather than its own 5 ms.
  steps.push_back({"late", milliseconds(100)});
  steps.push_back({"late2", milliseconds(200)});
  for (size_t i = 0; i < steps.size(); ++i) {
    SCOPED_TRACE(i);
    EXPECT_EQ(limiter->when(steps[i].key), steps[i].want);
  }
  EXPECT_EQ(limiter->numRequeues("a"), 5);
  limiter->forget("a");
  EXPECT_EQ(limiter->numRequeues("a"), 0);
}

// Runs get() on another thread so that a test can check whether it is still blocked.
std::future<std::optional<std::string>> asyncGet(WorkQueue& q) {
  return std::async(std::launch::async, [&q] { return q.get(); });
}

TEST(WorkQueue, DeduplicatesWaitingKeysAndHandsOutInOrder) {
  FakeClock clock;
  WorkQueue q("test", defaultControllerRateLimiter(clock), clock);
  EXPECT_EQ(q.name(), "test");
  for (const char* k : {"a", "b", "a", "c", "b"}) q.add(k);
  EXPECT_EQ(q.len(), 3u);
  for (const char* want : {"a", "b", "c"}) {
    auto got = q.get();
    ASSERT_TRUE(got);
    EXPECT_EQ(*got, want);
    q.done(*got);
  }
  EXPECT_EQ(q.len(), 0u);
}

TEST(WorkQueue, KeyAddedWhileProcessingComesBackAfterDoneOnlyOnce) {
  FakeClock clock;
  WorkQueue q("test", defaultControllerRateLimiter(clock), clock);
  q.add("k");
  auto got = q.get();
  ASSERT_EQ(got, "k");
  q.add("k");
  q.add("k");
  // Not handed to a second worker while the first holds it.
  EXPECT_EQ(q.len(), 0u);
  auto second = asyncGet(q);
  EXPECT_EQ(second.wait_for(milliseconds(20)), std::future_status::timeout);
  q.done("k");
  EXPECT_EQ(second.get(), "k");
  q.done("k");
  EXPECT_EQ(q.len(), 0u);
  // done() without a re-add queues nothing; done() of an unknown key is harmless.
  q.done("never");
  EXPECT_EQ(q.len(), 0u);
}

TEST(WorkQueue, RateLimitedAddsBecomeVisibleWhenTheClockReachesThem) {
  FakeClock clock;
  WorkQueue q("test", defaultControllerRateLimiter(clock), clock);
  const milliseconds delays[] = {milliseconds(5), milliseconds(10), milliseconds(20),
                                 milliseconds(40), milliseconds(80)};
  for (size_t i = 0; i < std::size(delays); ++i) {
    SCOPED_TRACE(i);
    q.addRateLimited("k");
    EXPECT_EQ(q.numRequeues("k"), int(i) + 1);
    clock.waitForSleepers(1);  // the delay thread waits for the key's moment
    clock.advance(delays[i] - milliseconds(1));
    EXPECT_EQ(q.numDelayed(), 1u);
    EXPECT_EQ(q.len(), 0u);
    clock.advance(milliseconds(1));
    auto got = q.get();
    ASSERT_EQ(got, "k");
    q.done("k");
  }
  q.forget("k");
  EXPECT_EQ(q.numRequeues("k"), 0);
  q.addRateLimited("k");
  clock.waitForSleepers(1);
  clock.advance(milliseconds(5));
  EXPECT_EQ(q.get(), "k");
}

TEST(WorkQueue, DelayedKeyKeepsTheEarlierMomentAndJoinsDedupedWithAWaitingKey) {
  FakeClock clock;
  WorkQueue q("test", defaultControllerRateLimiter(clock), clock);
  q.addAfter("late", seconds(10));
  q.addAfter("k", seconds(10));
  q.addAfter("k", seconds(2));  // earlier: replaces the first
  q.addAfter("k", seconds(5));  // later: ignored
  clock.waitForSleepers(1);
  clock.advance(seconds(2));
  EXPECT_EQ(q.get(), "k");
  q.done("k");
  clock.advance(seconds(3));  // the ignored 5 s moment passes: nothing new
  q.add("now");
  EXPECT_EQ(q.get(), "now");
  q.done("now");
  EXPECT_EQ(q.len(), 0u);

  // A delayed key that is already waiting when it falls due is not queued twice.
  q.add("late");
  EXPECT_EQ(q.numDelayed(), 1u);
  clock.advance(seconds(5));
  while (q.numDelayed() > 0) std::this_thread::yield();
  EXPECT_EQ(q.len(), 1u);
  EXPECT_EQ(q.get(), "late");
  EXPECT_EQ(q.len(), 0u);
  // A zero delay adds at once.
  q.addAfter("zero", Clock::Duration(0));
  EXPECT_EQ(q.len(), 1u);
}

TEST(WorkQueue, ShutDownWakesGettersAndIgnoresLaterAdds) {
  FakeClock clock;
  WorkQueue q("test", defaultControllerRateLimiter(clock), clock);
  auto blocked = asyncGet(q);
  EXPECT_EQ(blocked.wait_for(milliseconds(20)), std::future_status::timeout);
  q.add("held");
  EXPECT_EQ(blocked.get(), "held");
  q.add("waiting");
  q.addAfter("delayed", seconds(1));
  auto blocked2 = asyncGet(q);
  // Either the waiting key or the shut-down; then the shut-down for good.
  q.shutDown();
  auto r = blocked2.get();
  if (r) {
    EXPECT_EQ(*r, "waiting");
  }
  EXPECT_TRUE(q.shuttingDown());
  EXPECT_EQ(q.get(), std::nullopt);
  q.add("after");
  q.addRateLimited("after");
  q.done("held");  // re-added meanwhile would not come back either
  clock.advance(seconds(10));
  EXPECT_EQ(q.len(), 0u);
  EXPECT_EQ(q.get(), std::nullopt);
  q.shutDown();
}

TEST(WorkQueue, ConcurrentWorkersNeverHoldTheSameKeyTwice) {
  WorkQueue q("test", defaultControllerRateLimiter(), Clock::real());
  std::atomic<int> inFlight[4] = {};
  std::atomic<int> processed = 0;
  std::atomic<bool> overlap = false;
  std::vector<std::jthread> workers;
  workers.reserve(4);
  for (int w = 0; w < 4; ++w) {
    workers.emplace_back([&] {
      while (auto key = q.get()) {
        int i = (*key)[0] - 'a';
        if (inFlight[i].fetch_add(1) != 0) overlap = true;
        std::this_thread::yield();
        inFlight[i].fetch_sub(1);
        processed.fetch_add(1);
        q.done(*key);
      }
    });
  }
  for (int n = 0; n < 20000; ++n) q.add(std::string(1, char('a' + n % 4)));
  while (q.len() > 0) std::this_thread::yield();
  q.shutDown();
  workers.clear();
  EXPECT_FALSE(overlap);
  EXPECT_GE(processed.load(), 4);
}

}  // namespace
}  // namespace quellbar
