#pragma once
// Histograms with classic buckets: counts of observations at or below fixed upper bounds,
// plus their sum and count.
#include <atomic>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "metrics/metric.h"
#include "metrics/vec.h"

namespace quellbar {

// The bounds a histogram uses when its options give none: .005 to 10 (seconds).
std::vector<double> defaultBuckets();

// One histogram series. observe() is two relaxed atomic additions: lock-free, safe from any
// thread. A scrape derives the count from the buckets, so _count always equals the +Inf
// bucket; the sum may trail an observation that is in progress.
class Histogram {
 public:
  // `bounds`: strictly increasing upper bounds without +Inf, shared by the family's children.
  explicit Histogram(std::shared_ptr<const std::vector<double>> bounds);

  void observe(double v) {
    counts_[bucketIndex(v)].fetch_add(1, std::memory_order_relaxed);
    sum_.fetch_add(v, std::memory_order_relaxed);
  }
  void snapshot(SeriesSnapshot& out) const;

 private:
  // The first bucket whose bound is >= v; the +Inf bucket (index bounds.size()) otherwise,
  // NaN included.
  size_t bucketIndex(double v) const {
    const std::vector<double>& b = *bounds_;
    if (b.size() <= 32) {
      size_t i = 0;
      while (i < b.size() && !(v <= b[i])) ++i;
      return i;
    }
    return bucketIndexSearch(v);
  }
  size_t bucketIndexSearch(double v) const;

  std::shared_ptr<const std::vector<double>> bounds_;
  std::unique_ptr<std::atomic<uint64_t>[]> counts_;  // bounds.size() + 1, not cumulative
  std::atomic<double> sum_{0};
};

struct HistogramOpts {
  std::string namespace_;
  std::string subsystem;
  std::string name;
  std::string help;
  // Upper bounds, strictly increasing; a trailing +Inf may be given and is implied anyway.
  std::vector<double> buckets = defaultBuckets();
};

// A histogram family. Bounds that do not increase, or a label named "le", make the family
// unregistrable (describe() says why). Without label names it has one series from the start.
class HistogramVec : public MetricVec<Histogram> {
 public:
  HistogramVec(HistogramOpts opts, std::vector<std::string> labelNames = {});

 protected:
  std::unique_ptr<Histogram> newChild() const override {
    return std::make_unique<Histogram>(bounds_);
  }

 private:
  std::shared_ptr<const std::vector<double>> bounds_;
};

}  // namespace quellbar
