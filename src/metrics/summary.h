#pragma once
// Summaries: quantiles of the observations of a sliding time window, plus the sum and count
// of all observations.
#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "base/clock.h"
#include "base/mutex.h"
#include "metrics/metric.h"
#include "metrics/quantile.h"
#include "metrics/vec.h"

namespace quellbar {

struct SummaryOpts {
  std::string namespace_;
  std::string subsystem;
  std::string name;
  std::string help;
  // Quantiles to expose, each with its allowed absolute error. None: only _sum and _count.
  std::vector<QuantileTarget> objectives;
  // The quantiles cover the last maxAge, kept as ageBuckets streams that start staggered by
  // maxAge / ageBuckets; so a quantile reflects between (ageBuckets-1)/ageBuckets of maxAge
  // and all of it.
  std::chrono::nanoseconds maxAge = std::chrono::minutes(10);
  uint32_t ageBuckets = 5;
  // Observations wait in a buffer of this many values before they enter the streams.
  uint32_t bufCap = 500;
  // Where the window's time comes from. nullptr: the system's monotonic clock read coarsely
  // (to the last scheduler tick, a few milliseconds), which costs a fraction of a precise
  // read and is plenty for a window kept in minutes.
  Clock* clock = nullptr;
};

// The settings that a summary family shares with its children.
struct SummaryConfig {
  std::vector<QuantileTarget> objectives;  // sorted by quantile
  Clock* clock;                            // nullptr: the coarse monotonic clock
  Clock::TimePoint now() const;
  Clock::Duration streamDuration;
  uint32_t ageBuckets;
  uint32_t bufCap;
};

// One summary series. Thread-safe. observe() reads the clock and appends to a buffer under a
// short lock. Each bufCap-th observation sorts the buffer into a staging run that all age
// streams share; when that run is long, or when a stream ages out, the run is merged into every
// stream. So the costly work happens once per several thousand values.
//
// A scrape never makes observe() wait for that work: it holds observe's lock only to swap the
// waiting values out, and merges them and reads the quantiles under a lock of the streams,
// which observe() only ever tries. While a scrape holds the streams, observe() keeps staging;
// a stream that ages out meanwhile is reset by the scrape or the next merge, after the values
// observed before its end.
class Summary {
 public:
  explicit Summary(std::shared_ptr<const SummaryConfig> config);

  void observe(double v);
  void snapshot(SeriesSnapshot& out) const;

 private:
  // Buffer into the staging run.
  void flushLocked() const REQUIRES(mu_);
  // Everything waiting into every stream, ageing streams out on the way (observe, when it got
  // the streams).
  void drainLocked() const REQUIRES(mu_, streamsMu_);
  // `sorted` into every stream.
  void insertLocked(const std::vector<double>& sorted) const REQUIRES(streamsMu_);
  void rotateLocked(Clock::TimePoint now) const REQUIRES(streamsMu_);

  std::shared_ptr<const SummaryConfig> config_;

  // observe's lock.
  mutable Mutex mu_;
  mutable std::vector<double> buffer_ GUARDED_BY(mu_);
  mutable std::vector<double> staged_ GUARDED_BY(mu_);   // sorted
  mutable std::vector<double> scratch_ GUARDED_BY(mu_);  // for merging into staged_
  // When the oldest stream ages out, as the streams last said.
  mutable Clock::TimePoint rotateAt_ GUARDED_BY(mu_);
  // A stream aged out at *dueAt_ while a scrape held the streams; early_ holds, sorted, what
  // was observed before.
  mutable std::optional<Clock::TimePoint> dueAt_ GUARDED_BY(mu_);
  mutable std::vector<double> early_ GUARDED_BY(mu_);
  uint64_t count_ GUARDED_BY(mu_) = 0;
  double sum_ GUARDED_BY(mu_) = 0;

  // The streams' lock: a scrape holds it while it merges and queries; observe() only tries it.
  // Taken before mu_.
  mutable Mutex streamsMu_;
  mutable std::vector<QuantileStream> streams_ GUARDED_BY(streamsMu_);
  mutable size_t head_ GUARDED_BY(streamsMu_) = 0;  // the oldest stream: the one queried
  mutable Clock::TimePoint headExpiry_ GUARDED_BY(streamsMu_);
  // What a scrape swaps out of buffer_, staged_, early_, and its sorting space.
  mutable std::vector<double> takenBuffer_ GUARDED_BY(streamsMu_);
  mutable std::vector<double> takenStaged_ GUARDED_BY(streamsMu_);
  mutable std::vector<double> takenEarly_ GUARDED_BY(streamsMu_);
  mutable std::vector<double> takenScratch_ GUARDED_BY(streamsMu_);
};

// A summary family. Objectives outside [0, 1], a window of zero, or a label named
// "quantile" make it unregistrable. Without label names it has one series from the start.
class SummaryVec : public MetricVec<Summary> {
 public:
  SummaryVec(const SummaryOpts& opts, const std::vector<std::string>& labelNames = {});

 protected:
  std::unique_ptr<Summary> newChild() const override { return std::make_unique<Summary>(config_); }

 private:
  std::shared_ptr<const SummaryConfig> config_;
};

// Sorts values (NaN not allowed) in ascending order, -0 before +0; `scratch` is working space.
void radixSort(std::vector<double>& values, std::vector<double>& scratch);

}  // namespace quellbar
