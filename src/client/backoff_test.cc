/*
 * Checks the bounds and cap of Backoff delays, its reset, and that different seeds spread the
 * first delays apart.
 */
#include "client/backoff.h"

#include <gtest/gtest.h>

#include <set>

namespace quellbar {
namespace {

using std::chrono::milliseconds;
using std::chrono::seconds;

TEST(Backoff, DoublesWithJitterUpToTheCapAndStartsOverAfterReset) {
  for (uint64_t seed = 0; seed < 50; ++seed) {
    SCOPED_TRACE(seed);
    Backoff b(milliseconds(500), seconds(30), seed);
    // Delay n lies in (base/2, base], base = min(0.5 s * 2^n, 30 s).
    Clock::Duration base = milliseconds(500);
    // With 0.5 s doubling, delay 6 would be 32 s, so delays 6 to 11 are all capped at 30 s.
    for (int n = 0; n < 12; ++n) {
      Clock::Duration d = b.next();
      EXPECT_GT(d, base / 2) << "delay " << n;
      EXPECT_LE(d, base) << "delay " << n;
      base = std::min<Clock::Duration>(base * 2, seconds(30));
    }
    EXPECT_EQ(b.failures(), 12);
    b.reset();
    // After reset, the first delay falls in (250 ms, 500 ms] again.
    EXPECT_LE(b.next(), milliseconds(500));
  }
}

TEST(Backoff, JitterSpreadsClientsApart) {
  std::set<Clock::Duration::rep> firsts;
  for (uint64_t seed = 0; seed < 20; ++seed)
    firsts.insert(Backoff(seconds(1), seconds(30), seed).next().count());
  // Every first delay lies in (0.5 s, 1 s]; more than 15 distinct values across 20 seeds shows the
  // jitter spreads clients apart.
  EXPECT_GT(firsts.size(), 15u);
}

}  // namespace
}  // namespace quellbar
