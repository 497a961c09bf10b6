/*
 * Implements the work queue's back-off policies. ExponentialFailureRateLimiter counts failures per
 * key in a map guarded by its mutex and doubles the delay for each earlier failure, up to a cap.
 * BucketRateLimiter keeps one token bucket for all keys as a single time point. MaxOfRateLimiter
 * asks each of its limiters and keeps the largest answer. defaultControllerRateLimiter combines a
 * 5 ms per-key back-off with a bucket of 10 per second and a burst of 100.
 */
#include "cache/rate_limiter.h"

#include <algorithm>
#include <cassert>

namespace quellbar {

ExponentialFailureRateLimiter::ExponentialFailureRateLimiter(Clock::Duration base,
                                                             Clock::Duration max)
    : base_(base), max_(max) {}

Clock::Duration ExponentialFailureRateLimiter::when(std::string_view key) {
  int earlier;
  {
    MutexLock lock(mu_);
    auto it = failures_.find(key);
    // A key's first failure stores 0, which is read as `earlier` before the increment, so the
    // first delay is base itself.
    if (it == failures_.end()) it = failures_.emplace(std::string(key), 0).first;
    earlier = it->second;
    // The count saturates, so repeated failures cannot overflow it.
    if (it->second < INT32_MAX) ++it->second;
  }
  // base * 2^earlier, computed so that it cannot overflow: once the doubling would pass max_,
  // the answer is max_.
  const int64_t base = base_.count();
  const int64_t max = max_.count();
  // A non-positive base gives no delay at all.
  if (base <= 0) return Clock::Duration(0);
  // Shifting max right by `earlier` tests base*2^earlier > max without multiplying. With base 5 ms
  // and max 1000 s: earlier 17 gives 655.36 s, while earlier 18 returns max_, since 1310.72 s
  // would exceed it.
  if (earlier >= 62 || base > (max >> earlier)) return max_;
  return Clock::Duration(base << earlier);
}

void ExponentialFailureRateLimiter::forget(std::string_view key) {
  MutexLock lock(mu_);
  auto it = failures_.find(key);
  // After erasing, numRequeues returns 0 and the next when() starts again from base.
  if (it != failures_.end()) failures_.erase(it);
}

int ExponentialFailureRateLimiter::numRequeues(std::string_view key) {
  MutexLock lock(mu_);
  auto it = failures_.find(key);
  return it == failures_.end() ? 0 : it->second;
}

// interval_ is one second divided by qps, and capacity_ is burst intervals; with qps 10 and burst
// 100 these are 100 ms and 10 s.
BucketRateLimiter::BucketRateLimiter(int64_t qps, int64_t burst, Clock& clock)
    : interval_(std::chrono::nanoseconds(std::chrono::seconds(1)) / qps),
      capacity_(interval_ * burst),
      clock_(clock),
      fullAt_(clock.now()) {
  assert(qps > 0 && burst > 0);
}

Clock::Duration BucketRateLimiter::when(std::string_view) {
  const Clock::TimePoint now = clock_.now();
  MutexLock lock(mu_);
  // Tokens present at `now` = burst - (fullAt_ - now) / interval. Taking one moves fullAt_ one
  // interval later; when that leaves the count below zero, the caller waits for the deficit.
  fullAt_ = std::max(fullAt_, now) + interval_;
  return std::max(Clock::Duration(0), fullAt_ - now - capacity_);
}

MaxOfRateLimiter::MaxOfRateLimiter(std::vector<std::unique_ptr<RateLimiter>> limiters)
    : limiters_(std::move(limiters)) {}

Clock::Duration MaxOfRateLimiter::when(std::string_view key) {
  Clock::Duration longest(0);
  // Every limiter's when() is called, so each one counts the re-add even when another's delay is
  // larger.
  for (const auto& l : limiters_) longest = std::max(longest, l->when(key));
  return longest;
}

void MaxOfRateLimiter::forget(std::string_view key) {
  for (const auto& l : limiters_) l->forget(key);
}

int MaxOfRateLimiter::numRequeues(std::string_view key) {
  int most = 0;
  for (const auto& l : limiters_) most = std::max(most, l->numRequeues(key));
  return most;
}

std::unique_ptr<RateLimiter> defaultControllerRateLimiter(Clock& clock, Clock::Duration maxDelay) {
  std::vector<std::unique_ptr<RateLimiter>> limiters;
  limiters.push_back(
      std::make_unique<ExponentialFailureRateLimiter>(std::chrono::milliseconds(5), maxDelay));
  limiters.push_back(std::make_unique<BucketRateLimiter>(10, 100, clock));
  return std::make_unique<MaxOfRateLimiter>(std::move(limiters));
}

}  // namespace quellbar
