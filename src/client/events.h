#pragma once
// Events about cluster objects: a recorder that components call, and a broadcaster that writes
// every recorded event to the log and sends it to the cluster's events API.
#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>
#include <thread>

#include "base/clock.h"
#include "clusterobjects/objects.h"
#include "log/log.h"

namespace quellbar {

class ApiClient;

// Who reports an event.
struct EventSource {
  std::string component;
  std::string host;
};

inline constexpr std::string_view kEventTypeNormal = "Normal";
inline constexpr std::string_view kEventTypeWarning = "Warning";

// One recorded event, as queued for the broadcaster.
struct RecordedEvent {
  Kind kind;
  std::string namespace_;  // empty for a cluster-wide object
  std::string name;
  std::string resourceVersion;
  std::string type;  // kEventTypeNormal or kEventTypeWarning
  std::string reason;
  std::string message;
  EventSource source;
  std::chrono::system_clock::time_point time;
};

namespace events_internal {
struct State;
}

// Records events about objects. Cheap: the event is copied into the broadcaster's queue and
// the call returns. A recorder may outlive its broadcaster; its events are then dropped.
// Thread-safe.
class EventRecorder {
 public:
  // `type` is kEventTypeNormal or kEventTypeWarning; `reason` a short CamelCase word.
  void event(const Object& object, std::string_view type, std::string_view reason,
             std::string_view message) const;

 private:
  friend class EventBroadcaster;
  EventRecorder(std::weak_ptr<events_internal::State> state, EventSource source)
      : state_(std::move(state)), source_(std::move(source)) {}
  std::weak_ptr<events_internal::State> state_;
  EventSource source_;
};

// A queue of recorded events and one sender thread. Each event is written to the log at
// verbosity 0 once startLogging was called, and posted as JSON to
// /api/v1/namespaces/NAMESPACE/events (the object's namespace, "default" for a cluster-wide
// object) once startRecordingToSink was called; a failed post is retried a few times with
// back-off and then dropped with an error line. While `kMaxQueued` events wait, newer ones are
// dropped. The thread ends on shutdown(), on destruction, or when the stop token given to the
// constructor is requested; events still queued then are dropped. Thread-safe.
class EventBroadcaster {
 public:
  static constexpr size_t kMaxQueued = 1000;

  explicit EventBroadcaster(Clock& clock = Clock::real(), std::stop_token stop = {});
  ~EventBroadcaster();
  EventBroadcaster(const EventBroadcaster&) = delete;
  EventBroadcaster& operator=(const EventBroadcaster&) = delete;

  void startLogging(Logger log);
  // Posts through `client`; `log` receives the lines about failed posts.
  void startRecordingToSink(std::shared_ptr<ApiClient> client, Logger log);
  std::shared_ptr<EventRecorder> newRecorder(EventSource source);
  // Stops the sender thread and waits for it. Idempotent.
  void shutdown();

  // How many events were posted, and how many were dropped (queue full, posts that kept
  // failing, or still queued at shut-down).
  size_t sent() const;
  size_t dropped() const;

 private:
  std::shared_ptr<events_internal::State> state_;
  std::jthread thread_;
  std::optional<std::stop_callback<std::function<void()>>> externalStop_;
};

// The JSON body of the events POST for `event`; `name` is the event's own name.
std::string eventJson(const RecordedEvent& event, std::string_view name);

}  // namespace quellbar
