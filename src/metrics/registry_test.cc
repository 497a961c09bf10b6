/*
 * Exercises Registry and the labelled metric vectors: refusal of duplicate and malformed families,
 * stable child lookup by label values, exact counts under concurrent updates with scrapes in
 * between, and series creation and deletion while a collect is paused. The last test uses two
 * latches and a hook that blocks only once. It holds one scrape still and checks two things:
 * changes made meanwhile do not wait for the scrape, and they do not alter what the scrape already
 * took.
 */
#include "metrics/registry.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <future>
#include <latch>
#include <map>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "metrics/counter.h"
#include "metrics/gauge.h"
#include "metrics/histogram.h"
#include "metrics/summary.h"

namespace quellbar {
namespace {

TEST(Registry, RefusesDuplicatesAndMalformedFamilies) {
  Registry registry;
  // namespace_ and name together give quellbar_packet_count, the name sameName spells out
  // directly. The clash is by full name, even across metric kinds.
  CounterVec first({.namespace_ = "quellbar", .name = "packet_count", .help = "h"});
  ASSERT_TRUE(registry.registerCollector(first));

  GaugeVec sameName({.name = "quellbar_packet_count", .help = "other kind, same name"});
  Status dup = registry.registerCollector(sameName);
  ASSERT_FALSE(dup);
  EXPECT_EQ(dup.error().code(), Code::kAlreadyExists);
  // The same object is refused by the identity check, before any name is compared.
  Status again = registry.registerCollector(first);
  ASSERT_FALSE(again);
  EXPECT_EQ(again.error().code(), Code::kAlreadyExists);

  // Each collector below has one fault: a name starting with a digit, a '-' in a label, a '__'
  // label, a repeated label, 'le' on a histogram, buckets that are not strictly increasing,
  // 'quantile' on a summary, a quantile above 1, and help that is not UTF-8. The two summary
  // faults are caught by checkSummary and reach registerCollector as describe()'s error.
  CounterVec badName({.name = "1abc", .help = "h"});
  CounterVec badLabel({.name = "ok1", .help = "h"}, {"bad-label"});
  CounterVec reservedLabel({.name = "ok2", .help = "h"}, {"__name"});
  CounterVec repeatedLabel({.name = "ok3", .help = "h"}, {"a", "a"});
  HistogramVec leLabel({.name = "ok4", .help = "h"}, {"le"});
  HistogramVec unordered({.name = "ok5", .help = "h", .buckets = {1, 5, 5}});
  SummaryVec quantileLabel({.name = "ok6", .help = "h"}, {"quantile"});
  SummaryVec badObjective({.name = "ok7", .help = "h", .objectives = {{1.5, 0.01}}});
  CounterVec badHelp({.name = "ok8", .help = "\xff"});
  struct Case {
    const char* name;
    Collector& c;
  };
  const Case cases[] = {{"metric name", badName},
                        {"label name", badLabel},
                        {"reserved label", reservedLabel},
                        {"repeated label", repeatedLabel},
                        {"le", leLabel},
                        {"buckets", unordered},
                        {"quantile", quantileLabel},
                        {"objective", badObjective},
                        {"help", badHelp}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Status s = registry.registerCollector(c.c);
    ASSERT_FALSE(s);
    EXPECT_EQ(s.error().code(), Code::kInvalidArgument);
  }
  // Nothing refused got in.
  ASSERT_EQ(registry.gather().size(), 1u);

  // Once first is unregistered its name is free, so sameName, refused earlier, now registers. A
  // second unregister finds nothing and returns false.
  EXPECT_TRUE(registry.unregister(first));
  EXPECT_FALSE(registry.unregister(first));
  EXPECT_TRUE(registry.registerCollector(sameName));
}

TEST(MetricVec, ChildrenAreStableAndLabelValuesAreChecked) {
  CounterVec vec({.name = "c", .help = "h"}, {"protocol", "family"});
  Counter& tcp = vec.withLabelValues("TCP", "IPv4");
  std::string protocol = "TCP";  // a different buffer with the same text
  const std::string_view values[] = {protocol, "IPv4"};
  // Lookup goes by the label text, not by where it is stored, so a separate std::string with the
  // same text reaches the same child.
  auto again = vec.getMetricWithLabelValues(values);
  ASSERT_TRUE(again);
  EXPECT_EQ(*again, &tcp);
  EXPECT_NE(&vec.withLabelValues("TCP", "IPv6"), &tcp);
  EXPECT_EQ(&vec.withLabelValues("TCP", "IPv4"), &tcp) << "a new series moved the old one";

  // The checked lookup returns kInvalidArgument for a wrong number of values or for values that
  // are not UTF-8. withLabelValues with a wrong number of values ends the process with the message
  // checked below.
  const std::string_view tooFew[] = {"TCP"};
  const std::string_view notUtf8[] = {"TCP", "\xc3\x28"};
  for (auto values :
       {std::span<const std::string_view>(tooFew), std::span<const std::string_view>(notUtf8)}) {
    auto r = vec.getMetricWithLabelValues(values);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().code(), Code::kInvalidArgument);
  }
  EXPECT_DEATH(vec.withLabelValues("TCP"), "inconsistent label cardinality");
}

TEST(MetricVec, ConcurrentUpdatesAreAllCounted) {
  CounterVec counter({.name = "c", .help = "h"}, {"t"});
  HistogramVec hist({.name = "h", .help = "h", .buckets = {1, 2}});
  SummaryVec summary({.name = "s", .help = "h", .objectives = {{0.5, 0.05}}});
  GaugeVec gauge({.name = "g", .help = "h"});
  Registry registry;
  for (Collector* c : std::initializer_list<Collector*>{&counter, &hist, &summary, &gauge}) {
    ASSERT_TRUE(registry.registerCollector(*c));
  }
  constexpr int kThreads = 4, kEach = 20000;
  {
    std::vector<std::jthread> threads;
    threads.reserve(kThreads);
    for (int t = 0; t < kThreads; ++t) {
      threads.emplace_back([&, t] {
        // Threads 0 and 2 share "even" and threads 1 and 3 share "odd", so two threads update each
        // child at once.
        Counter& mine = counter.withLabelValues(t % 2 ? "odd" : "even");
        for (int i = 0; i < kEach; ++i) {
          mine.inc();
          hist.withLabelValues().observe(i % 3);
          summary.withLabelValues().observe(i);
          gauge.withLabelValues().add(1);
          // Each thread scrapes at i = 0, 5000, 10000 and 15000, so gathering runs alongside the
          // updates.
          if (i % 5000 == 0) (void)registry.exposeText();  // scrapes meanwhile
        }
      });
    }
  }
  // Families come back sorted by name, so indices 0 to 3 are c, g, h, s. The counter's two series
  // are summed because only their total is fixed.
  auto families = registry.gather();  // c, g, h, s
  ASSERT_EQ(families.size(), 4u);
  EXPECT_EQ(families[0].series[0].value + families[0].series[1].value, kThreads * kEach);
  EXPECT_EQ(families[1].series[0].value, kThreads * kEach);
  EXPECT_EQ(families[2].series[0].count, static_cast<uint64_t>(kThreads * kEach));
  // For i in 0..19999, i % 3 is 0 for 6667 values, (20000+2)/3, and 1 for 6667 values,
  // (20000+1)/3. That gives 13334 observations per thread at or below bucket 1.
  EXPECT_EQ(families[2].series[0].buckets[0].cumulativeCount,
            static_cast<uint64_t>(kThreads * ((kEach + 2) / 3 + (kEach + 1) / 3)));
  EXPECT_EQ(families[3].series[0].count, static_cast<uint64_t>(kThreads * kEach));
}

// Long enough that only a thread stuck behind a lock misses it.
constexpr auto kHang = std::chrono::seconds(30);

TEST(MetricVec, SeriesAreCreatedAndDeletedWhileAScrapeIsHeldUp) {
  CounterVec vec({.name = "c", .help = "h"}, {"k"});
  vec.withLabelValues("old").inc();
  vec.withLabelValues("gone").add(2);
  // armed makes the hook block only the first collect. The later collect passes straight through.
  std::atomic<bool> armed{true};
  std::latch inside(1), release(1);
  // inside signals that the scrape has reached the hook. release lets it continue.
  vec.setCollectHookForTesting([&] {
    if (!armed.exchange(false)) return;
    inside.count_down();
    release.wait();
  });
  std::vector<FamilySnapshot> held;
  std::jthread scrape([&] { vec.collect(held); });
  inside.wait();

  // The changes run on another thread, so a block shows up as a timeout instead of hanging the
  // test.
  auto changes = std::async(std::launch::async, [&] {
    vec.withLabelValues("new").inc();
    const std::string_view gone[] = {"gone"};
    return vec.deleteLabelValues(gone);
  });
  const bool returned = changes.wait_for(kHang) == std::future_status::ready;
  // release is counted down whether the changes finished or not, so the scrape always ends and
  // join cannot hang, even when the assertion below fails.
  release.count_down();
  scrape.join();
  ASSERT_TRUE(returned) << "creating or deleting a series waited for the scrape";
  EXPECT_TRUE(changes.get());

  auto values = [](const std::vector<FamilySnapshot>& families) {
    std::map<std::string, double> out;
    for (const SeriesSnapshot& s : families.at(0).series) out[s.labelValues.at(0)] = s.value;
    return out;
  };
  // The held scrape still reads the series it had taken, the deleted one included.
  EXPECT_EQ(values(held), (std::map<std::string, double>{{"gone", 2}, {"old", 1}}));
  std::vector<FamilySnapshot> after;
  vec.collect(after);
  // A fresh collect sees the new series and no longer the deleted one.
  EXPECT_EQ(values(after), (std::map<std::string, double>{{"new", 1}, {"old", 1}}));
}

}  // namespace
}  // namespace quellbar
