#pragma once
// A de-duplicating queue of string keys with delayed and rate-limited re-adding, feeding
// workers that process one key at a time.
#include <condition_variable>
#include <cstddef>
#include <deque>
#include <map>
#include <memory>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>
#include <thread>
#include <unordered_map>
#include <unordered_set>
#include <utility>

#include "base/clock.h"
#include "base/mutex.h"
#include "cache/rate_limiter.h"

namespace quellbar {

// Thread-safe: every member may be called from any thread, by any number of workers.
//
// A key is in at most one of three places: waiting in the queue, handed out to a worker (being
// processed until done()), or both "being processed" and "dirty" when it was added again while
// a worker held it. A key that is already waiting is not queued twice; a key added while it is
// processed is handed out again once done() is called for it, never to two workers at once.
//
// Delayed adds wait on `clock` on the queue's own thread, and join the queue when the clock
// reaches them.
class WorkQueue {
 public:
  // `limiter` gives the delays of addRateLimited(); `clock` must outlive the queue.
  WorkQueue(std::string name, std::unique_ptr<RateLimiter> limiter, Clock& clock = Clock::real());
  // Shuts the queue down and ends its thread.
  ~WorkQueue();
  WorkQueue(const WorkQueue&) = delete;
  WorkQueue& operator=(const WorkQueue&) = delete;

  const std::string& name() const { return name_; }

  // Queues `key` unless it is already waiting. Ignored after shutDown().
  void add(std::string_view key);
  // Blocks until a key can be handed out and returns it; the caller must call done() for it.
  // Returns nullopt once the queue is shut down, at once, even when keys are still waiting:
  // nothing is handed out after shutDown().
  std::optional<std::string> get();
  // Ends the processing of `key`. If it was added meanwhile, it is queued again now.
  void done(std::string_view key);

  // Adds `key` once `delay` has passed on the clock (at once when it is not positive). When the
  // key is already waiting for a delay, the earlier moment is kept. Ignored after shutDown().
  void addAfter(std::string_view key, Clock::Duration delay);
  // addAfter() with the delay the rate limiter gives for `key`.
  void addRateLimited(std::string_view key);
  // Resets the rate limiter's memory of `key` (call after it was processed successfully).
  void forget(std::string_view key);
  // How many times `key` was rate-limited re-added since it was last forgotten.
  int numRequeues(std::string_view key);

  // Wakes every blocked get(), which then reports the shut-down; drops waiting and delayed
  // keys. Later adds are ignored. Safe to call more than once.
  void shutDown();
  bool shuttingDown() const;
  // Keys waiting to be handed out now (not counting delayed ones or those being processed).
  size_t len() const;
  // Keys waiting for their delay to pass.
  size_t numDelayed() const;

 private:
  using Set = std::unordered_set<std::string, StringHash, std::equal_to<>>;

  void addLocked(std::string_view key) REQUIRES(mu_);
  void delayLoop(std::stop_token stop);

  const std::string name_;
  const std::unique_ptr<RateLimiter> limiter_;
  Clock& clock_;

  mutable Mutex mu_;
  std::condition_variable_any itemsCv_;    // a key was queued, or shut-down
  std::condition_variable_any waitingCv_;  // a delayed key arrived, or shut-down
  std::deque<std::string> queue_ GUARDED_BY(mu_);
  Set dirty_ GUARDED_BY(mu_);       // needs processing: waiting in queue_, or re-added while held
  Set processing_ GUARDED_BY(mu_);  // handed out, done() not yet called
  bool shuttingDown_ GUARDED_BY(mu_) = false;

  // Delayed keys by the moment they are due, and the moment of each key.
  std::multimap<Clock::TimePoint, std::string> delayed_ GUARDED_BY(mu_);
  std::unordered_map<std::string, Clock::TimePoint, StringHash, std::equal_to<>> dueAt_
      GUARDED_BY(mu_);
  // Ends the delay thread's current sleep; replaced for every sleep.
  std::stop_source wake_ GUARDED_BY(mu_);

  std::jthread delayThread_;  // last: starts after everything above exists
};

// The controller's queue: named "quellbar", with defaultControllerRateLimiter(clock, maxDelay).
std::unique_ptr<WorkQueue> newControllerWorkQueue(
    Clock& clock = Clock::real(), Clock::Duration maxDelay = std::chrono::seconds(1000));

}  // namespace quellbar
