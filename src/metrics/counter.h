#pragma once
// Counters: values that only go up, such as the number of packets handled.
#include <atomic>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "metrics/metric.h"
#include "metrics/vec.h"

namespace quellbar {

// One counter series. Lock-free; safe from any thread.
class Counter {
 public:
  void inc() { whole_.fetch_add(1, std::memory_order_relaxed); }
  // Adds `v`. A negative or NaN `v` is ignored: a counter never goes down.
  void add(double v);
  double value() const;
  void snapshot(SeriesSnapshot& out) const { out.value = value(); }

 private:
  // Whole increments stay exact past 2^53 in an integer; fractional additions go to a double.
  std::atomic<uint64_t> whole_{0};
  std::atomic<double> fraction_{0};
};

struct CounterOpts {
  std::string namespace_;
  std::string subsystem;
  std::string name;  // exposed as given: a counter needs no "_total"
  std::string help;
};

// A counter family. Without label names it has exactly one series, exposed from the start.
class CounterVec : public MetricVec<Counter> {
 public:
  CounterVec(CounterOpts opts, std::vector<std::string> labelNames = {});

 protected:
  std::unique_ptr<Counter> newChild() const override { return std::make_unique<Counter>(); }
};

}  // namespace quellbar
