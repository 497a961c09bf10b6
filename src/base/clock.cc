/*
 * Provides the process's real Clock, which reads the steady and system clocks and sleeps on a
 * private condition variable that nothing notifies.
 */
#include "base/clock.h"

#include <condition_variable>
#include <mutex>

namespace quellbar {
namespace {

class RealClock : public Clock {
 public:
  TimePoint now() const override { return std::chrono::steady_clock::now(); }
  std::chrono::system_clock::time_point wallNow() const override {
    return std::chrono::system_clock::now();
  }
  bool sleepUntil(TimePoint t, std::stop_token stop) override {
    std::mutex mu;
    std::condition_variable_any cv;
    std::unique_lock lock(mu);
    // wait_until returns the predicate, which is always false, so stop_requested() alone tells a
    // stop from a reached deadline.
    return !cv.wait_until(lock, stop, t, [] { return false; }) && !stop.stop_requested();
  }
};

}  // namespace

Clock& Clock::real() {
  static RealClock* clock = new RealClock();  // never destroyed: tasks may outlive main
  return *clock;
}

}  // namespace quellbar
