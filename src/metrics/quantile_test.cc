/*
 * Checks QuantileStream on streams whose true ranks are known: the values are 1..N, so each value
 * equals its rank and an answer's rank error is its distance from q·N. Input goes in as sorted
 * batches through insertSorted. The tests check the target error bounds, exact minimum and
 * maximum, compression, exact answers while every value is held, and the empty state before any
 * insert and after reset.
 */
#include "metrics/quantile.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <numeric>
#include <random>

namespace quellbar {
namespace {

// Each target's edge (q - e) is above zero: 0.45, 0.89 and 0.989, so all three limit merging.
constexpr QuantileTarget kTargets[] = {{0.5, 0.05}, {0.9, 0.01}, {0.99, 0.001}};

// Feeds `values` in batches of 500, as the summary's buffer does.
QuantileStream feed(const std::vector<double>& values) {
  QuantileStream s(kTargets);
  for (size_t i = 0; i < values.size(); i += 500) {
    std::vector<double> batch(
        values.begin() + static_cast<std::ptrdiff_t>(i),
        values.begin() + static_cast<std::ptrdiff_t>(std::min(values.size(), i + 500)));
    // insertSorted requires ascending input, so each batch is sorted. The batches themselves may
    // arrive in any order.
    std::sort(batch.begin(), batch.end());
    s.insertSorted(batch);
  }
  return s;
}

TEST(QuantileStream, AnswersWithinTheAllowedRankErrorWhileKeepingFewValues) {
  constexpr int kN = 50000;
  std::vector<double> ascending(kN);
  std::iota(ascending.begin(), ascending.end(), 1.0);  // value == rank
  std::vector<double> descending(ascending.rbegin(), ascending.rend());
  std::vector<double> shuffled = ascending;
  std::shuffle(shuffled.begin(), shuffled.end(), std::mt19937(42));
  // Block b gives b+1, b+11, b+21, …, so each batch of 500 spans a range 5000 wide, and later
  // blocks fill the gaps left by earlier ones. Together the blocks hold every value 1..50000
  // exactly once.
  std::vector<double> sawtooth;
  for (int block = 0; block < 10; ++block) {
    for (int i = 0; i < kN / 10; ++i) sawtooth.push_back(i * 10 + block + 1);
  }
  struct Case {
    const char* name;
    const std::vector<double>& values;
  };
  const Case cases[] = {{"ascending", ascending},
                        {"descending", descending},
                        {"shuffled", shuffled},
                        {"sawtooth", sawtooth}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    QuantileStream s = feed(c.values);
    EXPECT_EQ(s.count(), static_cast<uint64_t>(kN));
    for (const QuantileTarget& t : kTargets) {
      SCOPED_TRACE(t.quantile);
      double v = s.query(t.quantile);
      // Because value equals rank, this distance is the rank error. For q = 0.99 the bound is
      // 0.001 × 50000 = 50 ranks.
      EXPECT_LE(std::abs(v - t.quantile * kN), t.error * kN);
    }
    EXPECT_EQ(s.query(0), 1);
    EXPECT_EQ(s.query(1), kN);
    // The summary must keep fewer than 2500 tuples for 50000 values.
    EXPECT_LT(s.size(), static_cast<size_t>(kN / 20)) << "the stream does not compress";
  }
}

TEST(QuantileStream, IsExactWhileItHoldsEveryValueAndEmptyAfterReset) {
  QuantileStream s(kTargets);
  EXPECT_TRUE(std::isnan(s.query(0.5)));
  std::vector<double> values(10);
  std::iota(values.begin(), values.end(), 1.0);
  s.insertSorted(values);
  // With every g = 1, a merge needs a bound of at least 2. The 0.99 target allows at most about
  // 0.18 × (10 − r) ≤ 1.82 here, so all ten values stay.
  EXPECT_EQ(s.size(), 10u);
  // Value k has rank k and delta 0, so query(0.5) targets rank 5 and finds it with zero error.
  EXPECT_EQ(s.query(0.5), 5);
  EXPECT_EQ(s.query(0.9), 9);
  EXPECT_EQ(s.query(0.99), 10) << "rank 9.9: the nearest is 10";
  s.reset();
  EXPECT_EQ(s.count(), 0u);
  EXPECT_TRUE(std::isnan(s.query(0.5)));
}

}  // namespace
}  // namespace quellbar
