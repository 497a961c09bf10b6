/*
 * Time changes only in advance(), which moves the monotonic and the wall reading by the same
 * amount under mu_ and then wakes every sleeper to test its deadline again. sleepUntil counts
 * itself in sleepers_ while it waits, so a test can see that a task has parked before it advances
 * the clock.
 */
#include "base/testing.h"

#include <thread>

namespace quellbar::testing {

FakeClock::FakeClock()
    : now_(TimePoint(std::chrono::hours(1000))),
      wall_(std::chrono::system_clock::time_point(std::chrono::seconds(1767225600))) {}

Clock::TimePoint FakeClock::now() const {
  MutexLock lock(mu_);
  return now_;
}

std::chrono::system_clock::time_point FakeClock::wallNow() const {
  MutexLock lock(mu_);
  return wall_;
}

// The analysis cannot follow std::unique_lock over our Mutex; the lock is held throughout.
bool FakeClock::sleepUntil(TimePoint t, std::stop_token stop) NO_THREAD_SAFETY_ANALYSIS {
  std::unique_lock lock(mu_);
  ++sleepers_;
  cv_.notify_all();
  // The predicate is tested before any wait, so a deadline already reached returns true at once. A
  // stop request ends the wait with false unless now_ has reached t.
  bool reached = cv_.wait(lock, stop, [&]() NO_THREAD_SAFETY_ANALYSIS { return now_ >= t; });
  --sleepers_;
  return reached;
}

void FakeClock::advance(Duration d) {
  {
    MutexLock lock(mu_);
    now_ += d;
    wall_ += std::chrono::duration_cast<std::chrono::system_clock::duration>(d);
  }
  cv_.notify_all();
}

size_t FakeClock::sleepers() const {
  MutexLock lock(mu_);
  return sleepers_;
}

void FakeClock::waitForSleepers(size_t n) const {
  while (sleepers() < n) std::this_thread::sleep_for(std::chrono::milliseconds(1));
}

}  // namespace quellbar::testing
