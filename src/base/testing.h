#pragma once
// Test helpers of the base layer: a clock that tests move by hand.
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <stop_token>

#include "base/clock.h"
#include "base/mutex.h"

namespace quellbar::testing {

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

}  // namespace quellbar::testing
