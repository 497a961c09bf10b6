#pragma once
// Test helpers for code that reacts to watch-cache notifications.
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>
#include <variant>
#include <vector>

#include "cache/watch_cache.h"

namespace quellbar::testing {

// Records notifications and, for each, whether the store showed the change when the handler
// ran (the object stored under its key; nothing stored for a delete). Thread-safe; the
// handlers must not outlive the recorder or the cache.
class HandlerRecorder {
 public:
  struct Event {
    std::string type;  // "add", "update", "delete", "tombstone"
    std::string key;
    std::string rv;
    std::string oldRv;
    bool storeShowedIt = false;
    std::thread::id thread;
  };

  EventHandlers handlers(const WatchCache& cache) {
    return EventHandlers{
        .onAdd =
            [this, &cache](const ObjectPtr& o) {
              record({"add", objectKey(*o), o->metadata.resourceVersion, "",
                      cache.get(objectKey(*o)) == o});
            },
        .onUpdate =
            [this, &cache](const ObjectPtr& old, const ObjectPtr& o) {
              record({"update", objectKey(*o), o->metadata.resourceVersion,
                      old->metadata.resourceVersion, cache.get(objectKey(*o)) == o});
            },
        .onDelete =
            [this, &cache](const DeletedObject& d) {
              if (const auto* t = std::get_if<Tombstone>(&d)) {
                record({"tombstone", t->key, t->obj->metadata.resourceVersion, "",
                        cache.get(t->key) == nullptr});
              } else {
                const ObjectPtr& o = std::get<ObjectPtr>(d);
                record({"delete", objectKey(*o), o->metadata.resourceVersion, "",
                        cache.get(objectKey(*o)) == nullptr});
              }
            }};
  }

  // Waits (for events, not for time) until `n` events arrived; returns them.
  std::vector<Event> waitFor(size_t n) {
    std::unique_lock lock(mu_);
    cv_.wait_for(lock, std::chrono::seconds(30), [&] { return events_.size() >= n; });
    return events_;
  }

  // Waits until an event of `type` for `key` arrived; false after 30 s.
  bool waitForEvent(std::string_view type, std::string_view key) {
    std::unique_lock lock(mu_);
    return cv_.wait_for(lock, std::chrono::seconds(30), [&] {
      for (const Event& e : events_) {
        if (e.type == type && e.key == key) return true;
      }
      return false;
    });
  }

  // "add ns/a 1", "update ns/a 1->2", "delete ns/a 3", "tombstone ns/a 2".
  static std::string describe(const Event& e) {
    return e.type + " " + e.key + " " + (e.oldRv.empty() ? "" : e.oldRv + "->") + e.rv;
  }
  std::vector<std::string> described(size_t n) {
    std::vector<std::string> out;
    for (const Event& e : waitFor(n)) out.push_back(describe(e));
    return out;
  }

 private:
  void record(Event e) {
    e.thread = std::this_thread::get_id();
    std::lock_guard lock(mu_);
    events_.push_back(std::move(e));
    cv_.notify_all();
  }
  std::mutex mu_;
  std::condition_variable cv_;
  std::vector<Event> events_;
};

}  // namespace quellbar::testing
