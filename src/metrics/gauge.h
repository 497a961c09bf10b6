#pragma once
// Gauges: values that are set, or go up and down, such as a queue's current length.
#include <atomic>
#include <memory>
#include <string>
#include <vector>

#include "metrics/metric.h"
#include "metrics/vec.h"

namespace quellbar {

// One gauge series. Lock-free; safe from any thread.
class Gauge {
 public:
  void set(double v) { value_.store(v, std::memory_order_relaxed); }
  void add(double v) { value_.fetch_add(v, std::memory_order_relaxed); }
  void sub(double v) { value_.fetch_sub(v, std::memory_order_relaxed); }
  void inc() { add(1); }
  void dec() { add(-1); }
  double value() const { return value_.load(std::memory_order_relaxed); }
  void snapshot(SeriesSnapshot& out) const { out.value = value(); }

 private:
  std::atomic<double> value_{0};
};

struct GaugeOpts {
  std::string namespace_;
  std::string subsystem;
  std::string name;
  std::string help;
};

// A gauge family. Without label names it has exactly one series, exposed from the start.
class GaugeVec : public MetricVec<Gauge> {
 public:
  GaugeVec(GaugeOpts opts, std::vector<std::string> labelNames = {});

 protected:
  std::unique_ptr<Gauge> newChild() const override { return std::make_unique<Gauge>(); }
};

}  // namespace quellbar
