/*
 * Validates bucket bounds, keeps per-bucket atomic counts and turns them into cumulative buckets
 * at scrape time. HistogramVec strips a trailing +Inf, checks what remains and shares one bounds
 * vector with every child.
 */
#include "metrics/histogram.h"

#include <algorithm>
#include <cmath>
#include <limits>

namespace quellbar {
namespace {

Status checkHistogram(const std::vector<double>& bounds, const std::vector<std::string>& labels) {
  for (size_t i = 0; i < bounds.size(); ++i) {
    // Rejects NaN and any bound not strictly above the previous one, so {1, 1} and {2, 1} both
    // fail.
    if (std::isnan(bounds[i]) || (i > 0 && !(bounds[i] > bounds[i - 1]))) {
      return Error(Code::kInvalidArgument, "histogram buckets must be in increasing order");
    }
  }
  if (std::find(labels.begin(), labels.end(), "le") != labels.end()) {
    return Error(Code::kInvalidArgument, "\"le\" is not allowed as label name in histograms");
  }
  return okStatus();
}

}  // namespace

std::vector<double> defaultBuckets() { return {.005, .01, .025, .05, .1, .25, .5, 1, 2.5, 5, 10}; }

Histogram::Histogram(std::shared_ptr<const std::vector<double>> bounds)
    : bounds_(std::move(bounds)), counts_(new std::atomic<uint64_t>[bounds_->size() + 1]) {
  for (size_t i = 0; i <= bounds_->size(); ++i) counts_[i].store(0, std::memory_order_relaxed);
}

size_t Histogram::bucketIndexSearch(double v) const {
  const std::vector<double>& b = *bounds_;
  if (std::isnan(v)) return b.size();
  // lower_bound finds the first bound >= v, matching the linear scan in bucketIndex. With bounds
  // {1, 2}, v = 2 lands at index 1 and v = 3 at index 2, the +Inf bucket.
  return std::lower_bound(b.begin(), b.end(), v) - b.begin();
}

void Histogram::snapshot(SeriesSnapshot& out) const {
  const std::vector<double>& b = *bounds_;
  out.buckets.reserve(b.size() + 1);
  uint64_t cumulative = 0;
  for (size_t i = 0; i <= b.size(); ++i) {
    // Counts are stored per bucket; summing them in order yields each cumulative value, and the
    // last sum is the total count.
    cumulative += counts_[i].load(std::memory_order_relaxed);
    double bound = i < b.size() ? b[i] : std::numeric_limits<double>::infinity();
    out.buckets.push_back({bound, cumulative});
  }
  out.count = cumulative;
  out.sum = sum_.load(std::memory_order_relaxed);
}

HistogramVec::HistogramVec(HistogramOpts opts, std::vector<std::string> labelNames)
    : MetricVec(Desc{buildFQName(opts.namespace_, opts.subsystem, opts.name), std::move(opts.help),
                     MetricType::kHistogram, labelNames},
                [&] {
                  // Runs before bounds_ is built. A positive infinite last bound is popped, so {1,
                  // +Inf} becomes {1} and the implied +Inf bucket is not doubled.
                  if (!opts.buckets.empty() && std::isinf(opts.buckets.back()) &&
                      opts.buckets.back() > 0) {
                    opts.buckets.pop_back();
                  }
                  return checkHistogram(opts.buckets, labelNames);
                }()),
      bounds_(std::make_shared<const std::vector<double>>(std::move(opts.buckets))) {
  createUnlabelledChild();
}

}  // namespace quellbar
