/*
 * Splits counter additions between an exact integer and a double. Also builds the counter family
 * with its unlabelled series.
 */
#include "metrics/counter.h"

#include <cmath>

namespace quellbar {

void Counter::add(double v) {
  // Every comparison with NaN fails, so !(v >= 0) drops NaN along with negatives.
  if (!(v >= 0)) return;
  // add(3.0) adds 3 to the integer exactly, while 2.5 or 1e19 go to the double.
  if (v == std::floor(v) && v < 0x1p63) {
    whole_.fetch_add(static_cast<uint64_t>(v), std::memory_order_relaxed);
    return;
  }
  fraction_.fetch_add(v, std::memory_order_relaxed);
}

double Counter::value() const {
  return static_cast<double>(whole_.load(std::memory_order_relaxed)) +
         fraction_.load(std::memory_order_relaxed);
}

CounterVec::CounterVec(CounterOpts opts, std::vector<std::string> labelNames)
    : MetricVec(Desc{buildFQName(opts.namespace_, opts.subsystem, opts.name), std::move(opts.help),
                     MetricType::kCounter, std::move(labelNames)},
                okStatus()) {
  createUnlabelledChild();
}

}  // namespace quellbar
