#pragma once
// Rate limiters decide how long a key that failed waits before the work queue hands it out
// again. Each limiter is thread-safe by itself: every member may be called from any thread.
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "base/clock.h"
#include "base/mutex.h"

namespace quellbar {

class RateLimiter {
 public:
  virtual ~RateLimiter() = default;
  // The delay before `key` may be handed out again. Each call counts one more re-add of the key
  // (a failure, for limiters that keep track of failures).
  virtual Clock::Duration when(std::string_view key) = 0;
  // Clears what the limiter remembers of `key`: its next delay starts from the beginning.
  virtual void forget(std::string_view key) = 0;
  // How many times when() was called for `key` since it was last forgotten.
  virtual int numRequeues(std::string_view key) = 0;
};

// Hash and equality that let unordered containers keyed by std::string be searched with a
// std::string_view or const char* without building a std::string.
struct StringHash {
  using is_transparent = void;
  size_t operator()(std::string_view s) const noexcept { return std::hash<std::string_view>{}(s); }
};

// Per-key exponential back-off: `base` times 2 to the power of the key's earlier failures,
// never more than `max`.
class ExponentialFailureRateLimiter : public RateLimiter {
 public:
  ExponentialFailureRateLimiter(Clock::Duration base, Clock::Duration max);
  Clock::Duration when(std::string_view key) override;
  void forget(std::string_view key) override;
  int numRequeues(std::string_view key) override;

 private:
  const Clock::Duration base_;
  const Clock::Duration max_;
  Mutex mu_;
  std::unordered_map<std::string, int, StringHash, std::equal_to<>> failures_ GUARDED_BY(mu_);
};

// One token bucket for all keys: `qps` tokens per second, at most `burst` of them, full at
// construction. Each when() takes a token, or reserves the next one and returns the time until
// it is there. Remembers nothing per key.
class BucketRateLimiter : public RateLimiter {
 public:
  // qps and burst must be positive.
  BucketRateLimiter(int64_t qps, int64_t burst, Clock& clock);
  Clock::Duration when(std::string_view key) override;
  void forget(std::string_view) override {}
  int numRequeues(std::string_view) override { return 0; }

 private:
  const Clock::Duration interval_;  // time to earn one token
  const Clock::Duration capacity_;  // time to earn a full bucket
  Clock& clock_;
  Mutex mu_;
  // The moment at which the bucket is full again, counting every token handed out or reserved.
  Clock::TimePoint fullAt_ GUARDED_BY(mu_);
};

// Combines limiters: the delay is the largest of theirs, the re-add count the largest of theirs;
// forget() goes to all of them.
class MaxOfRateLimiter : public RateLimiter {
 public:
  explicit MaxOfRateLimiter(std::vector<std::unique_ptr<RateLimiter>> limiters);
  Clock::Duration when(std::string_view key) override;
  void forget(std::string_view key) override;
  int numRequeues(std::string_view key) override;

 private:
  const std::vector<std::unique_ptr<RateLimiter>> limiters_;
};

// The controller's limiter: the larger of a per-key back-off of 5 ms times 2^failures (at most
// `maxDelay`) and a token bucket of 10 per second with a burst of 100. `clock` must outlive it.
std::unique_ptr<RateLimiter> defaultControllerRateLimiter(
    Clock& clock = Clock::real(), Clock::Duration maxDelay = std::chrono::seconds(1000));

}  // namespace quellbar
