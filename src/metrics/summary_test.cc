#include "metrics/summary.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cmath>
#include <future>
#include <latch>
#include <limits>
#include <numeric>
#include <random>
#include <thread>

#include "base/testing.h"

namespace quellbar {
namespace {

using std::chrono::minutes;
using std::chrono::seconds;
using testing::FakeClock;

class SummaryWindow : public ::testing::Test {
 protected:
  FakeClock clock_;  // before the summary, which reads it when it is built
  SummaryVec vec_{{.name = "t",
                   .help = "h",
                   .objectives = {{0.5, 0.05}, {0.9, 0.01}, {0.99, 0.001}},
                   .clock = &clock_}};
  Summary& summary_ = vec_.withLabelValues();

  SeriesSnapshot snap() const {
    SeriesSnapshot s;
    summary_.snapshot(s);
    return s;
  }
  // Observes from..to (inclusive) in a shuffled order.
  void observeRange(int from, int to) {
    std::vector<double> v(static_cast<size_t>(to - from + 1));
    std::iota(v.begin(), v.end(), from);
    std::shuffle(v.begin(), v.end(), std::mt19937(from));
    for (double x : v) summary_.observe(x);
  }
};

TEST_F(SummaryWindow, QuantilesMeetTheirObjectivesAndCountAndSumCoverEverything) {
  constexpr int kN = 20000;
  observeRange(1, kN);
  SeriesSnapshot s = snap();
  EXPECT_EQ(s.count, static_cast<uint64_t>(kN));
  EXPECT_EQ(s.sum, kN * (kN + 1.0) / 2);
  ASSERT_EQ(s.quantiles.size(), 3u);
  const double errors[] = {0.05, 0.01, 0.001};
  for (size_t i = 0; i < 3; ++i) {
    SCOPED_TRACE(s.quantiles[i].quantile);
    EXPECT_LE(std::abs(s.quantiles[i].value - s.quantiles[i].quantile * kN), errors[i] * kN);
  }
}

TEST_F(SummaryWindow, OldObservationsAgeOutBucketByBucket) {
  // The five streams start two minutes apart; the oldest one answers. Values seen at 0:00
  // live until the stream started at 0:00 is reset at 10:00, and values seen at 3:00 are
  // all that remain after it.
  observeRange(1, 3000);
  clock_.advance(minutes(3));
  observeRange(100001, 101000);
  clock_.advance(minutes(6));  // 9:00
  SeriesSnapshot s = snap();
  EXPECT_LE(std::abs(s.quantiles[0].value - 2000), 0.05 * 4000) << "both sets in the window";
  clock_.advance(minutes(2));  // 11:00
  s = snap();
  EXPECT_GE(s.quantiles[0].value, 100001);
  EXPECT_LE(std::abs(s.quantiles[0].value - 100500), 0.05 * 1000);
  EXPECT_EQ(s.count, 4000u) << "count and sum are not windowed";

  clock_.advance(minutes(10));  // 21:00: nothing observed for a whole window
  s = snap();
  for (const QuantileSnapshot& q : s.quantiles) EXPECT_TRUE(std::isnan(q.value));
  EXPECT_EQ(s.count, 4000u);
}

TEST_F(SummaryWindow, ObservationsAfterALongQuietSpellStandAlone) {
  observeRange(1, 5000);
  clock_.advance(std::chrono::hours(5) + seconds(7));
  observeRange(7001, 7100);
  SeriesSnapshot s = snap();
  EXPECT_GE(s.quantiles[0].value, 7001);
  EXPECT_LE(s.quantiles[2].value, 7100);
  // And the staggering goes on from there: these values survive the next eight minutes.
  clock_.advance(minutes(8));
  EXPECT_GE(snap().quantiles[0].value, 7001);
}

TEST_F(SummaryWindow, NaNCountsButDoesNotDisturbTheQuantiles) {
  observeRange(1, 99);
  summary_.observe(std::numeric_limits<double>::quiet_NaN());
  SeriesSnapshot s = snap();
  EXPECT_EQ(s.count, 100u);
  EXPECT_TRUE(std::isnan(s.sum));
  EXPECT_LE(std::abs(s.quantiles[0].value - 50), 0.05 * 99);
}

TEST(Summary, WithoutAnInjectedClockKeepsWhatWasJustObserved) {
  SummaryVec vec({.name = "t", .help = "h", .objectives = {{0.5, 0.05}}});
  for (int i = 1; i <= 1000; ++i) vec.withLabelValues().observe(i);
  SeriesSnapshot s;
  vec.withLabelValues().snapshot(s);
  EXPECT_LE(std::abs(s.quantiles[0].value - 500), 50);
}

// A fake clock that, once armed, holds the next thread that reads it until released.
class HoldingClock : public FakeClock {
 public:
  TimePoint now() const override {
    if (armed_.exchange(false)) {
      inside_.count_down();
      release_.wait();
    }
    return FakeClock::now();
  }
  void arm() { armed_ = true; }
  void waitInside() { inside_.wait(); }
  void release() { release_.count_down(); }

 private:
  mutable std::atomic<bool> armed_{false};
  mutable std::latch inside_{1};
  mutable std::latch release_{1};
};

TEST(Summary, ObservationsGoOnWhileAScrapeIsHeldUp) {
  HoldingClock clock;
  SummaryVec vec({.name = "t", .help = "h", .objectives = {{0.5, 0.05}}, .clock = &clock});
  Summary& summary = vec.withLabelValues();
  for (int i = 0; i < 1000; ++i) summary.observe(1);

  // A scrape stops where it reads the time, holding what it holds to merge and query.
  clock.arm();
  SeriesSnapshot held;
  std::jthread scrape([&] { summary.snapshot(held); });
  clock.waitInside();
  auto observed = std::async(std::launch::async, [&] {
    // Enough to stage and merge several times over, then past the end of the oldest stream
    // (2:00): the values before it must leave the window with it, those after must not.
    for (int i = 0; i < 20000; ++i) summary.observe(1);
    clock.advance(minutes(2));
    for (int i = 0; i < 5000; ++i) summary.observe(1000);
  });
  const bool returned = observed.wait_for(seconds(30)) == std::future_status::ready;
  clock.release();
  scrape.join();
  ASSERT_TRUE(returned) << "observe() waited for the scrape";
  EXPECT_EQ(held.count, 26000u) << "the scrape reads what was observed until it took the values";

  auto median = [&] {
    SeriesSnapshot s;
    summary.snapshot(s);
    EXPECT_EQ(s.count, 26000u);
    return s.quantiles.at(0).value;
  };
  clock.advance(minutes(7) + seconds(59));  // 9:59
  EXPECT_EQ(median(), 1);
  clock.advance(seconds(1));  // 10:00: what came before 2:00 has aged out, the rest has not
  EXPECT_EQ(median(), 1000);
}

TEST(RadixSort, SortsLikeStdSort) {
  std::mt19937_64 rng(7);
  std::vector<double> values = {-0.0,
                                0.0,
                                -1.5,
                                1.5,
                                std::numeric_limits<double>::infinity(),
                                -std::numeric_limits<double>::infinity(),
                                1e-310,
                                -1e-310,
                                std::numeric_limits<double>::max(),
                                3,
                                3,
                                3};
  std::uniform_real_distribution<double> real(-1e6, 1e6);
  for (int i = 0; i < 500; ++i) values.push_back(i % 2 ? real(rng) : std::floor(real(rng)));
  std::vector<double> expected = values;
  std::sort(expected.begin(), expected.end());
  std::vector<double> scratch;
  radixSort(values, scratch);
  ASSERT_EQ(values, expected);
  EXPECT_TRUE(std::signbit(values[std::find(values.begin(), values.end(), 0.0) - values.begin()]))
      << "-0 sorts before +0";
}

}  // namespace
}  // namespace quellbar
