/*
 * Checks the text exposition end to end through a Registry. One test compares a golden exposition
 * of all four metric kinds, one checks that a labelled family without series disappears, and one
 * runs a table of float texts. The golden text shows families ordered by name rather than by
 * registration, and series ordered by label values.
 */
#include "metrics/text_format.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include "base/clock.h"
#include "base/testing.h"
#include "metrics/counter.h"
#include "metrics/gauge.h"
#include "metrics/histogram.h"
#include "metrics/registry.h"
#include "metrics/summary.h"

namespace quellbar {
namespace {

using testing::FakeClock;

TEST(TextFormat, GoldenExpositionOfEveryKind) {
  FakeClock clock;
  // Namespace, subsystem and name are joined with underscores, giving "ns_packet_count" and
  // "ns_queue_depth".
  CounterVec counter({.namespace_ = "ns", .name = "packet_count", .help = "Number of packets"},
                     {"protocol", "verdict"});
  GaugeVec gauge({.namespace_ = "ns",
                  .subsystem = "queue",
                  .name = "depth",
                  .help = "back\\slash, new\nline and\ttab"});
  HistogramVec hist(
      {.namespace_ = "ns", .name = "latency", .help = "Latency.", .buckets = {1, 10, 100000}},
      {"family"});
  // Objectives are given 0.9 first, yet 0.5 is exposed first, since the config keeps them sorted
  // by quantile. Over values 1..10 the median is 5 and the 0.9 quantile is 9.
  SummaryVec summary({.namespace_ = "ns",
                      .name = "duration",
                      .help = "Durations.",
                      .objectives = {{0.9, 0.01}, {0.5, 0.05}},
                      .clock = &clock});
  Registry registry;
  for (Collector* c : std::initializer_list<Collector*>{&counter, &gauge, &hist, &summary}) {
    ASSERT_TRUE(registry.registerCollector(*c));
  }

  counter.withLabelValues("UDP", "drop").inc();
  // A quote, a backslash and a newline in one label value exercise label escaping; 2.5 checks a
  // non-integer counter.
  counter.withLabelValues("TCP", "a\"b\\c\nd").add(2.5);
  // 1234567 is at least 1e6, so it is written in exponent form.
  counter.withLabelValues("TCP", "accept").add(1234567);
  gauge.withLabelValues().set(-0.25);
  Histogram& v6 = hist.withLabelValues("IPv6");
  // 0 falls in the le="1" bucket, so every cumulative count of IPv4 is 1.
  hist.withLabelValues("IPv4").observe(0);
  // 200000 exceeds the top bound and counts only under +Inf; the sum is 1 + 1.5 + 10 + 99999 +
  // 200000 = 300011.5.
  for (double v : {1.0, 1.5, 10.0, 99999.0, 200000.0}) v6.observe(v);
  for (int i = 1; i <= 10; ++i) summary.withLabelValues().observe(i);

  EXPECT_EQ(registry.exposeText(),
            R"(# HELP ns_duration Durations.
# TYPE ns_duration summary
ns_duration{quantile="0.5"} 5
ns_duration{quantile="0.9"} 9
ns_duration_sum 55
ns_duration_count 10
# HELP ns_latency Latency.
# TYPE ns_latency histogram
ns_latency_bucket{family="IPv4",le="1"} 1
ns_latency_bucket{family="IPv4",le="10"} 1
ns_latency_bucket{family="IPv4",le="100000"} 1
ns_latency_bucket{family="IPv4",le="+Inf"} 1
ns_latency_sum{family="IPv4"} 0
ns_latency_count{family="IPv4"} 1
ns_latency_bucket{family="IPv6",le="1"} 1
ns_latency_bucket{family="IPv6",le="10"} 3
ns_latency_bucket{family="IPv6",le="100000"} 4
ns_latency_bucket{family="IPv6",le="+Inf"} 5
ns_latency_sum{family="IPv6"} 300011.5
ns_latency_count{family="IPv6"} 5
# HELP ns_packet_count Number of packets
# TYPE ns_packet_count counter
ns_packet_count{protocol="TCP",verdict="a\"b\\c\nd"} 2.5
ns_packet_count{protocol="TCP",verdict="accept"} 1.234567e+06
ns_packet_count{protocol="UDP",verdict="drop"} 1
# HELP ns_queue_depth back\\slash, new\nline and	tab
# TYPE ns_queue_depth gauge
ns_queue_depth -0.25
)");
}

TEST(TextFormat, LabelledFamiliesWithoutSeriesAreLeftOut) {
  CounterVec labelled({.name = "labelled", .help = "h"}, {"l"});
  // Without objectives this summary exposes only _sum 0 and _count 0, present before any
  // observation because an unlabelled family has its series from the start.
  SummaryVec unlabelled({.name = "unlabelled", .help = "h"});
  Registry registry;
  ASSERT_TRUE(registry.registerCollector(labelled));
  ASSERT_TRUE(registry.registerCollector(unlabelled));
  EXPECT_EQ(registry.exposeText(),
            "# HELP unlabelled h\n# TYPE unlabelled summary\nunlabelled_sum 0\n"
            "unlabelled_count 0\n");
}

TEST(TextFormat, FloatsUseTheShortestRoundTripText) {
  const double inf = std::numeric_limits<double>::infinity();
  struct Case {
    double v;
    const char* text;
  };
  const Case cases[] = {{0, "0"},
                        {1, "1"},
                        {-1.5, "-1.5"},
                        {0.1, "0.1"},
                        {1.0 / 3, "0.3333333333333333"},
                        {0.0001, "0.0001"},
                        {0.00001234, "1.234e-05"},
                        {100000, "100000"},
                        {123456.7, "123456.7"},
                        {1e6, "1e+06"},
                        {9007199254740993.0, "9.007199254740992e+15"},
                        {1e100, "1e+100"},
                        {5e-324, "5e-324"},
                        {inf, "+Inf"},
                        {-inf, "-Inf"},
                        {std::nan(""), "NaN"}};
  for (const Case& c : cases) EXPECT_EQ(formatFloat(c.v), c.text) << c.text;
}

}  // namespace
}  // namespace quellbar
