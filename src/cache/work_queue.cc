/*
 * Implements WorkQueue: add(), get() and done() move keys between queue_, dirty_ and processing_
 * under mu_, so a held key is never handed out twice. addAfter() records keys in delayed_ and
 * dueAt_, and the thread started by the constructor runs delayLoop(). That loop sleeps on the
 * clock until the earliest due moment, then moves due keys in through addLocked(). shutDown()
 * clears every waiting structure and wakes both get() and the delay thread.
 */
#include "cache/work_queue.h"

namespace quellbar {

WorkQueue::WorkQueue(std::string name, std::unique_ptr<RateLimiter> limiter, Clock& clock)
    : name_(std::move(name)),
      limiter_(std::move(limiter)),
      clock_(clock),
      delayThread_([this](std::stop_token stop) { delayLoop(stop); }) {}

// shutDown() runs before join() so that delayLoop() sees shuttingDown_ and returns instead of
// parking again.
WorkQueue::~WorkQueue() {
  shutDown();
  delayThread_.request_stop();
  waitingCv_.notify_all();
  delayThread_.join();
}

void WorkQueue::add(std::string_view key) {
  {
    MutexLock lock(mu_);
    if (shuttingDown_) return;
    addLocked(key);
  }
}

void WorkQueue::addLocked(std::string_view key) {
  // dirty_ holds every waiting key and every key re-added while held, so either case makes a
  // repeat add a no-op.
  if (dirty_.contains(key)) return;
  dirty_.emplace(key);
  // A key held by a worker goes back into the queue from done().
  if (processing_.contains(key)) return;
  queue_.emplace_back(key);
  itemsCv_.notify_one();
}

std::optional<std::string> WorkQueue::get() {
  MutexLock lock(mu_);
  itemsCv_.wait(mu_, [this]() REQUIRES(mu_) { return shuttingDown_ || !queue_.empty(); });
  if (shuttingDown_) return std::nullopt;
  std::string key = std::move(queue_.front());
  queue_.pop_front();
  processing_.insert(key);
  // A key in queue_ is always in dirty_. Clearing the mark here lets a re-add during processing
  // set it again for done().
  dirty_.erase(dirty_.find(key));
  return key;
}

void WorkQueue::done(std::string_view key) {
  MutexLock lock(mu_);
  auto it = processing_.find(key);
  if (it == processing_.end()) return;
  processing_.erase(it);
  // The key stays in dirty_ because it is waiting once more. After shutDown() the mark was
  // cleared, so nothing returns.
  if (dirty_.contains(key) && !shuttingDown_) {
    queue_.emplace_back(key);
    itemsCv_.notify_one();
  }
}

void WorkQueue::addAfter(std::string_view key, Clock::Duration delay) {
  if (delay <= Clock::Duration(0)) {
    add(key);
    return;
  }
  const Clock::TimePoint due = clock_.now() + delay;
  MutexLock lock(mu_);
  if (shuttingDown_) return;
  auto it = dueAt_.find(key);
  if (it != dueAt_.end()) {
    // The earlier moment wins: if the key is due at now+2s, a new request for now+5s returns here.
    if (it->second <= due) return;
    // Due earlier now: take the old entry out of the schedule.
    auto [first, last] = delayed_.equal_range(it->second);
    for (auto d = first; d != last; ++d) {
      if (d->second == key) {
        delayed_.erase(d);
        break;
      }
    }
    it->second = due;
  } else {
    dueAt_.emplace(std::string(key), due);
  }
  // Tested before the insert. Only a new earliest entry must wake the delay thread. For example,
  // if the thread sleeps until 10s and a key is due at 2s, it re-reads its target.
  const bool first = delayed_.empty() || due < delayed_.begin()->first;
  delayed_.emplace(due, std::string(key));
  if (first) {
    wake_.request_stop();
    waitingCv_.notify_one();
  }
}

void WorkQueue::addRateLimited(std::string_view key) { addAfter(key, limiter_->when(key)); }

void WorkQueue::forget(std::string_view key) { limiter_->forget(key); }

int WorkQueue::numRequeues(std::string_view key) { return limiter_->numRequeues(key); }

void WorkQueue::shutDown() {
  MutexLock lock(mu_);
  shuttingDown_ = true;
  queue_.clear();
  delayed_.clear();
  dueAt_.clear();
  // Keys being processed stay marked so that done() still finds them; dirty ones are dropped.
  dirty_.clear();
  wake_.request_stop();
  itemsCv_.notify_all();
  waitingCv_.notify_all();
}

bool WorkQueue::shuttingDown() const {
  MutexLock lock(mu_);
  return shuttingDown_;
}

size_t WorkQueue::len() const {
  MutexLock lock(mu_);
  return queue_.size();
}

size_t WorkQueue::numDelayed() const {
  MutexLock lock(mu_);
  return delayed_.size();
}

void WorkQueue::delayLoop(std::stop_token stop) {
  while (true) {
    Clock::TimePoint next;
    std::stop_token wakeToken;
    {
      MutexLock lock(mu_);
      // Park until there is something to wait for.
      waitingCv_.wait(mu_, [&]() REQUIRES(mu_) {
        return shuttingDown_ || stop.stop_requested() || !delayed_.empty();
      });
      if (shuttingDown_ || stop.stop_requested()) return;
      const Clock::TimePoint now = clock_.now();
      while (!delayed_.empty() && delayed_.begin()->first <= now) {
        auto node = delayed_.extract(delayed_.begin());
        // Each dueAt_ entry has exactly one delayed_ entry, so both are removed together.
        dueAt_.erase(dueAt_.find(node.mapped()));
        addLocked(node.mapped());
      }
      // Back to parking on waitingCv_ until addAfter() supplies a delayed key.
      if (delayed_.empty()) continue;
      next = delayed_.begin()->first;
      // A new source per sleep: an earlier key or shut-down stops it, and a stop requested
      // between here and the sleep below is not lost.
      wake_ = std::stop_source();
      wakeToken = wake_.get_token();
    }
    // The sleep happens without mu_ held, so adds and gets keep running while the thread waits.
    clock_.sleepUntil(next, wakeToken);
  }
}

std::unique_ptr<WorkQueue> newControllerWorkQueue(Clock& clock, Clock::Duration maxDelay) {
  return std::make_unique<WorkQueue>("quellbar", defaultControllerRateLimiter(clock, maxDelay),
                                     clock);
}

}  // namespace quellbar
