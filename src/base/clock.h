#pragma once
// Time as the program sees it. Everything that waits or measures age (back-off, rate limiters,
// summary windows, pollers) takes a Clock, so that tests drive time with FakeClock and never
// sleep.
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <stop_token>

#include "base/mutex.h"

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

// A clock that moves only when a test advances it. Sleepers wake when their time is reached.
// Thread-safe.
class FakeClock : public Clock {
 public:
  FakeClock();
  TimePoint now() const override;
  std::chrono::system_clock::time_point wallNow() const override;
  bool sleepUntil(TimePoint t, std::stop_token stop) override;

  void advance(Duration d);
  // How many threads are inside sleepUntil now; lets a test wait until a task is parked.
  size_t sleepers() const;
  // Blocks until at least n threads sleep (polls the real clock; for tests only).
  void waitForSleepers(size_t n) const;

 private:
  mutable Mutex mu_;
  std::condition_variable_any cv_;
  TimePoint now_ GUARDED_BY(mu_);
  std::chrono::system_clock::time_point wall_ GUARDED_BY(mu_);
  size_t sleepers_ GUARDED_BY(mu_) = 0;
};

}  // namespace quellbar
