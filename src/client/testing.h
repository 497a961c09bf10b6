#pragma once
// Test helpers for code that runs reflectors: a sink that records what it is told, and a fake
// clock that lets back-off pass at once while noting each wait.
#include <chrono>
#include <condition_variable>
#include <functional>
#include <map>
#include <string>
#include <vector>

#include "base/clock.h"
#include "base/mutex.h"
#include "client/reflector.h"

namespace quellbar::testing {

// Records every call and keeps the state the calls describe (key -> object). Thread-safe.
class RecordingSink : public WatchSink {
 public:
  struct Call {
    std::string op;                 // "replace", "add", "update", "remove"
    std::string key;                // objectKey; for replace the resource version
    std::vector<std::string> keys;  // replace only: the keys handed over, in order
  };

  void replace(std::vector<ObjectPtr> objects, const std::string& resourceVersion) override {
    MutexLock lock(mu_);
    Call call{"replace", resourceVersion, {}};
    state_.clear();
    for (const auto& o : objects) {
      call.keys.push_back(objectKey(*o));
      state_[call.keys.back()] = o;
    }
    calls_.push_back(std::move(call));
    cv_.notify_all();
  }
  void add(ObjectPtr obj) override { record("add", std::move(obj)); }
  void update(ObjectPtr obj) override { record("update", std::move(obj)); }
  void remove(ObjectPtr obj) override { record("remove", std::move(obj)); }

  void clear() {
    MutexLock lock(mu_);
    calls_.clear();
    state_.clear();
  }
  std::vector<Call> calls() const {
    MutexLock lock(mu_);
    return calls_;
  }
  std::map<std::string, ObjectPtr> state() const {
    MutexLock lock(mu_);
    return state_;
  }
  // The keys of the state, sorted.
  std::vector<std::string> keys() const {
    MutexLock lock(mu_);
    std::vector<std::string> out;
    for (const auto& [k, _] : state_) out.push_back(k);
    return out;
  }
  size_t count(std::string_view op) const {
    MutexLock lock(mu_);
    size_t n = 0;
    for (const auto& c : calls_) n += c.op == op;
    return n;
  }
  // Waits (real time) until `pred` holds over the calls so far; false after `timeout`.
  bool waitFor(const std::function<bool(const std::vector<Call>&)>& pred,
               std::chrono::milliseconds timeout = std::chrono::seconds(30)) const {
    std::unique_lock lock(mu_);
    return cv_.wait_for(lock, timeout, [&]() NO_THREAD_SAFETY_ANALYSIS { return pred(calls_); });
  }
  // Waits until some call has `op` and `key`.
  bool waitForCall(std::string_view op, std::string_view key,
                   std::chrono::milliseconds timeout = std::chrono::seconds(30)) const {
    return waitFor(
        [&](const std::vector<Call>& calls) {
          for (const auto& c : calls) {
            if (c.op == op && c.key == key) return true;
          }
          return false;
        },
        timeout);
  }

 private:
  void record(const char* op, ObjectPtr obj) {
    MutexLock lock(mu_);
    std::string key = objectKey(*obj);
    if (std::string_view(op) == "remove") {
      state_.erase(key);
    } else {
      state_[key] = std::move(obj);
    }
    calls_.push_back(Call{op, std::move(key), {}});
    cv_.notify_all();
  }

  mutable Mutex mu_;
  mutable std::condition_variable_any cv_;
  std::vector<Call> calls_ GUARDED_BY(mu_);
  std::map<std::string, ObjectPtr> state_ GUARDED_BY(mu_);
};

// A FakeClock whose sleeps end at once: each one moves the time forward by its length and is
// noted. Code under test then retries without real waiting, and tests read the delays it chose.
class AutoClock : public FakeClock {
 public:
  bool sleepUntil(TimePoint t, std::stop_token stop) override {
    Duration d = t - now();
    {
      MutexLock lock(sleepsMu_);
      sleeps_.push_back(d);
    }
    if (stop.stop_requested()) return false;
    if (d > Duration::zero()) advance(d);
    return true;
  }
  std::vector<Duration> sleeps() const {
    MutexLock lock(sleepsMu_);
    return sleeps_;
  }

 private:
  mutable Mutex sleepsMu_;
  std::vector<Duration> sleeps_ GUARDED_BY(sleepsMu_);
};

}  // namespace quellbar::testing
