#pragma once
// Time as the program sees it. Everything that waits or measures age (back-off, rate limiters,
// summary windows, pollers) takes a Clock, so that tests drive time with a fake clock
// (base/testing.h) and never sleep.
#include <chrono>
#include <stop_token>

namespace quellbar {

// Thread-safe: every member may be called from any thread.
class Clock {
 public:
  using Duration = std::chrono::nanoseconds;
  using TimePoint = std::chrono::steady_clock::time_point;

  virtual ~Clock() = default;
  // Monotonic time, for intervals and deadlines.
  virtual TimePoint now() const = 0;
  // Wall-clock time, for timestamps that people read.
  virtual std::chrono::system_clock::time_point wallNow() const = 0;
  // Blocks until now() >= t or `stop` is requested. Returns false when it was stopped.
  virtual bool sleepUntil(TimePoint t, std::stop_token stop) = 0;
  bool sleepFor(Duration d, std::stop_token stop) { return sleepUntil(now() + d, stop); }

  // The process's real clock.
  static Clock& real();
};

}  // namespace quellbar
