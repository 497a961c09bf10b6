/*
 * Tests that wrapping keeps code, errno and cause, that Result and Status hold either a value or
 * an error, and that FakeClock wakes sleepers. A sleeper wakes once fake time reaches its
 * deadline, or when a stop is requested. Before moving time, the clock test waits until the
 * sleeper has registered.
 */
#include "base/error.h"

#include <gtest/gtest.h>

#include <thread>

#include "base/clock.h"
#include "base/testing.h"

namespace quellbar {
namespace {

using testing::FakeClock;

TEST(Error, WrapKeepsCodeErrnoAndCause) {
  Error base = Error::fromErrno(ENOENT, "open /proc/x");
  // The last field takes base's whole message, which is "open /proc/x" and the strerror text.
  Error wrapped = base.wrap("failed to add Set {} : {}", "podips-v4");
  EXPECT_EQ(wrapped.message(),
            "failed to add Set podips-v4 : open /proc/x: No such file or directory");
  EXPECT_EQ(wrapped.errnum(), ENOENT);
  EXPECT_TRUE(wrapped.is(Code::kNotFound));
  ASSERT_NE(wrapped.cause(), nullptr);
  EXPECT_EQ(wrapped.cause()->message(), base.message());
  Error rewrapped = wrapped.wrapAs(Code::kUnavailable, "can not start nftables:{}");
  EXPECT_EQ(rewrapped.code(), Code::kUnavailable);
  // rewrapped carries a new code, yet is() still finds kNotFound two links down the chain.
  EXPECT_TRUE(rewrapped.is(Code::kNotFound));
}

Result<int> half(int v) {
  if (v % 2) return Error::format(Code::kInvalidArgument, "odd value {}", v);
  return v / 2;
}

TEST(Result, HoldsValueOrError) {
  auto ok = half(4);
  ASSERT_TRUE(ok);
  EXPECT_EQ(*ok, 2);
  auto bad = half(3);
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().code(), Code::kInvalidArgument);
  EXPECT_EQ(bad.error().message(), "odd value 3");
  Status st = Error(Code::kInternal, "x");
  EXPECT_FALSE(st.ok());
  Status copy = st;  // NOLINT(performance-unnecessary-copy-initialization): the copy is tested
  EXPECT_EQ(copy.error().message(), "x");
  EXPECT_TRUE(okStatus().ok());
}

TEST(FakeClock, SleepersWakeWhenTimeIsReached) {
  FakeClock clock;
  std::stop_source stop;
  bool woke = false;
  std::jthread t([&] { woke = clock.sleepFor(std::chrono::seconds(5), stop.get_token()); });
  // Without this wait, the advance could happen before sleepFor computes now() + 5 s, and the
  // thread would sleep past both advances.
  clock.waitForSleepers(1);
  clock.advance(std::chrono::seconds(4));
  EXPECT_EQ(clock.sleepers(), 1u);
  clock.advance(std::chrono::seconds(1));
  t.join();
  EXPECT_TRUE(woke);

  bool stopped = true;
  // The fake clock never reaches an hour here, so only request_stop can end this sleep.
  std::jthread t2([&] { stopped = clock.sleepFor(std::chrono::hours(1), stop.get_token()); });
  clock.waitForSleepers(1);
  stop.request_stop();
  t2.join();
  EXPECT_FALSE(stopped);
}

}  // namespace
}  // namespace quellbar
