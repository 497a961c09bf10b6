#pragma once
// Exponential back-off with jitter, for retrying requests to the API server.
#include <cstdint>
#include <random>

#include "base/clock.h"

namespace quellbar {

// The n-th delay in a row (n from 0) is drawn from (b/2, b] with b = min(initial * 2^n, max),
// so delays double per failure, spread over half their width so that many clients do not
// retry in step, and never exceed `max`. Not thread-safe.
class Backoff {
 public:
  Backoff(Clock::Duration initial, Clock::Duration max, uint64_t seed = std::random_device{}());

  // The delay before the next attempt; counts one more failure.
  Clock::Duration next();
  // After a success: the next delay starts from `initial` again.
  void reset() { failures_ = 0; }
  int failures() const { return failures_; }

 private:
  Clock::Duration initial_;
  Clock::Duration max_;
  int failures_ = 0;
  std::mt19937_64 rng_;
};

}  // namespace quellbar
