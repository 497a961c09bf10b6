#include "metrics/summary.h"

#include <time.h>

#include <algorithm>
#include <bit>
#include <cstring>

namespace quellbar {
namespace {

// How many buffers' worth of sorted values wait before they are merged into the streams.
constexpr size_t kStagedBuffers = 8;

// The bits of a double (not NaN) as an integer that sorts the same way: flip every bit of a
// negative number, only the sign bit of a positive one.
uint64_t sortKey(double v) {
  uint64_t bits = std::bit_cast<uint64_t>(v);
  return (bits & (1ULL << 63)) != 0 ? ~bits : bits | (1ULL << 63);
}

}  // namespace

void radixSort(std::vector<double>& values, std::vector<double>& scratch) {
  // Least significant byte first. A byte that every value shares needs no pass, which for
  // processing times (small whole numbers) skips most of them.
  const size_t n = values.size();
  if (n < 2) return;
  uint32_t counts[8][256] = {};
  for (double v : values) {
    uint64_t k = sortKey(v);
    for (int b = 0; b < 8; ++b) ++counts[b][(k >> (8 * b)) & 0xFF];
  }
  scratch.resize(n);
  for (int b = 0; b < 8; ++b) {
    uint32_t* c = counts[b];
    if (c[(sortKey(values[0]) >> (8 * b)) & 0xFF] == n) continue;
    uint32_t offset = 0;
    for (int i = 0; i < 256; ++i) {
      uint32_t count = c[i];
      c[i] = offset;
      offset += count;
    }
    for (double v : values) scratch[c[(sortKey(v) >> (8 * b)) & 0xFF]++] = v;
    values.swap(scratch);
  }
}

namespace {

Status checkSummary(const SummaryOpts& opts, const std::vector<std::string>& labels) {
  for (const QuantileTarget& t : opts.objectives) {
    if (!(t.quantile >= 0 && t.quantile <= 1)) {
      return Error::format(Code::kInvalidArgument, "quantile {} is not between 0 and 1",
                           t.quantile);
    }
    if (!(t.error >= 0 && t.error <= 1)) {
      return Error::format(Code::kInvalidArgument, "allowed error {} is not between 0 and 1",
                           t.error);
    }
  }
  if (opts.maxAge.count() <= 0 || opts.ageBuckets == 0 || opts.bufCap == 0) {
    return Error(Code::kInvalidArgument,
                 "summary window, age buckets and buffer size must be positive");
  }
  if (std::find(labels.begin(), labels.end(), "quantile") != labels.end()) {
    return Error(Code::kInvalidArgument, "\"quantile\" is not allowed as label name in summaries");
  }
  return okStatus();
}

std::shared_ptr<const SummaryConfig> makeConfig(const SummaryOpts& opts) {
  auto config = std::make_shared<SummaryConfig>();
  config->objectives = opts.objectives;
  std::sort(
      config->objectives.begin(), config->objectives.end(),
      [](const QuantileTarget& a, const QuantileTarget& b) { return a.quantile < b.quantile; });
  config->clock = opts.clock;
  config->ageBuckets = std::max<uint32_t>(opts.ageBuckets, 1);
  config->bufCap = std::max<uint32_t>(opts.bufCap, 1);
  config->streamDuration =
      std::max<Clock::Duration>(opts.maxAge / config->ageBuckets, Clock::Duration(1));
  return config;
}

}  // namespace

Clock::TimePoint SummaryConfig::now() const {
  if (clock != nullptr) return clock->now();
  // steady_clock is CLOCK_MONOTONIC here; the coarse variant reads the same time as of the
  // last tick, without touching the hardware counter.
  timespec ts;
  clock_gettime(CLOCK_MONOTONIC_COARSE, &ts);
  return Clock::TimePoint(std::chrono::seconds(ts.tv_sec) + std::chrono::nanoseconds(ts.tv_nsec));
}

Summary::Summary(std::shared_ptr<const SummaryConfig> config) : config_(std::move(config)) {
  MutexLock streams(streamsMu_);
  MutexLock lock(mu_);
  buffer_.reserve(config_->bufCap);
  takenBuffer_.reserve(config_->bufCap);  // each scrape swaps it with buffer_
  streams_.reserve(config_->ageBuckets);
  for (uint32_t i = 0; i < config_->ageBuckets; ++i) streams_.emplace_back(config_->objectives);
  headExpiry_ = config_->now() + config_->streamDuration;
  rotateAt_ = headExpiry_;
}

void Summary::observe(double v) {
  const Clock::TimePoint now = config_->now();
  MutexLock lock(mu_);
  if (now >= rotateAt_ && !dueAt_) {
    // What waits was observed before the oldest stream expired: it goes in first, so it
    // leaves the window with that stream's peers. A scrape that holds the streams does it.
    if (streamsMu_.try_lock()) {
      drainLocked();
      if (now >= headExpiry_) rotateLocked(now);
      rotateAt_ = headExpiry_;
      streamsMu_.unlock();
    } else {
      flushLocked();
      early_.swap(staged_);
      dueAt_ = now;
    }
  }
  ++count_;
  sum_ += v;
  if (config_->objectives.empty() || v != v) return;  // nothing to rank; NaN has no rank
  buffer_.push_back(v);
  if (buffer_.size() >= config_->bufCap) {
    flushLocked();
    if (staged_.size() >= kStagedBuffers * config_->bufCap && streamsMu_.try_lock()) {
      drainLocked();
      streamsMu_.unlock();
    }
  }
}

void Summary::flushLocked() const {
  if (buffer_.empty()) return;
  radixSort(buffer_, scratch_);
  scratch_.resize(staged_.size() + buffer_.size());
  std::merge(staged_.begin(), staged_.end(), buffer_.begin(), buffer_.end(), scratch_.begin());
  staged_.swap(scratch_);
  buffer_.clear();
}

void Summary::insertLocked(const std::vector<double>& sorted) const {
  if (sorted.empty()) return;
  for (QuantileStream& s : streams_) s.insertSorted(sorted);
}

void Summary::drainLocked() const {
  if (dueAt_) {
    insertLocked(early_);
    early_.clear();
    if (*dueAt_ >= headExpiry_) rotateLocked(*dueAt_);
    dueAt_.reset();
  }
  flushLocked();
  insertLocked(staged_);
  staged_.clear();
  rotateAt_ = headExpiry_;
}

void Summary::rotateLocked(Clock::TimePoint now) const {
  const auto buckets = static_cast<int64_t>(streams_.size());
  const Clock::Duration step = config_->streamDuration;
  const int64_t expired = (now - headExpiry_) / step + 1;
  if (expired >= buckets) {
    // A quiet spell of a whole window or more: every stream has aged out.
    for (QuantileStream& s : streams_) s.reset();
    head_ = (head_ + static_cast<size_t>(expired % buckets)) % streams_.size();
    headExpiry_ += step * expired;
    return;
  }
  for (int64_t i = 0; i < expired; ++i) {
    streams_[head_].reset();
    head_ = (head_ + 1) % streams_.size();
    headExpiry_ += step;
  }
}

void Summary::snapshot(SeriesSnapshot& out) const {
  MutexLock streams(streamsMu_);
  const Clock::TimePoint now = config_->now();
  std::optional<Clock::TimePoint> due;
  {
    MutexLock lock(mu_);
    takenBuffer_.swap(buffer_);
    takenStaged_.swap(staged_);
    takenEarly_.swap(early_);
    due = dueAt_;
    dueAt_.reset();
    out.count = count_;
    out.sum = sum_;
  }
  if (due) {
    insertLocked(takenEarly_);
    takenEarly_.clear();
    if (*due >= headExpiry_) rotateLocked(*due);
  }
  radixSort(takenBuffer_, takenScratch_);
  insertLocked(takenStaged_);
  insertLocked(takenBuffer_);
  takenStaged_.clear();
  takenBuffer_.clear();
  if (now >= headExpiry_) rotateLocked(now);
  {
    MutexLock lock(mu_);
    rotateAt_ = headExpiry_;
  }
  out.quantiles.reserve(config_->objectives.size());
  for (const QuantileTarget& t : config_->objectives) {
    out.quantiles.push_back({t.quantile, streams_[head_].query(t.quantile)});
  }
}

SummaryVec::SummaryVec(const SummaryOpts& opts, const std::vector<std::string>& labelNames)
    : MetricVec(Desc{buildFQName(opts.namespace_, opts.subsystem, opts.name), opts.help,
                     MetricType::kSummary, labelNames},
                checkSummary(opts, labelNames)),
      config_(makeConfig(opts)) {
  createUnlabelledChild();
}

}  // namespace quellbar
