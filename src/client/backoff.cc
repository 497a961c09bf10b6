/*
 * Produces doubling, capped retry delays jittered by a seeded 64-bit Mersenne Twister.
 */
#include "client/backoff.h"

#include <algorithm>

namespace quellbar {

// Clamping initial to at least one tick keeps the doubling from staying at zero; max is raised to
// initial when it is smaller.
Backoff::Backoff(Clock::Duration initial, Clock::Duration max, uint64_t seed)
    : initial_(std::max(initial, Clock::Duration(1))), max_(std::max(max, initial_)), rng_(seed) {}

Clock::Duration Backoff::next() {
  Clock::Duration base = initial_;
  // Doubling stops once base reaches max, which keeps many failures from overflowing.
  for (int i = 0; i < failures_ && base < max_; ++i) base *= 2;
  base = std::min(base, max_);
  ++failures_;
  const auto b = base.count();
  const auto half = b / 2;
  // A base of one tick has half equal to 0, so it is returned without jitter.
  if (half == 0) return base;
  std::uniform_int_distribution<Clock::Duration::rep> jitter(1, half);
  return Clock::Duration(b - half + jitter(rng_));
}

}  // namespace quellbar
