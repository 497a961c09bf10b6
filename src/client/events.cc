/*
 * Events flow from EventRecorder::event into a bounded deque in a shared State. One sender thread,
 * started by EventBroadcaster's constructor, drains that deque in runLoop. Each popped event is
 * logged if startLogging set a logger, and posted if startRecordingToSink set a client. The logger
 * and client are copied under the mutex, so logging and posting run without the lock. Recorders
 * hold only a weak_ptr to State, so once the broadcaster is destroyed their events go nowhere.
 * When the loop ends it marks State closed, so later events are counted as dropped instead of
 * queued.
 */
#include "client/events.h"

#include <condition_variable>
#include <ctime>
#include <deque>

#include "base/mutex.h"
#include "client/api_client.h"
#include "client/backoff.h"
#include "log/panic.h"

namespace quellbar {
namespace events_internal {

// Shared by the broadcaster and the sender thread's lambda, and weakly by recorders. clock is a
// reference, so the Clock must outlive the broadcaster. cv is condition_variable_any so it can
// wait on this Mutex with a stop_token.
struct State {
  explicit State(Clock& c) : clock(c) {}
  Clock& clock;
  Mutex mu;
  std::condition_variable_any cv;
  std::deque<RecordedEvent> queue GUARDED_BY(mu);
  std::optional<Logger> eventLog GUARDED_BY(mu);
  std::shared_ptr<ApiClient> client GUARDED_BY(mu);
  Logger sinkLog GUARDED_BY(mu);
  bool closed GUARDED_BY(mu) = false;
  size_t sent GUARDED_BY(mu) = 0;
  size_t dropped GUARDED_BY(mu) = 0;
};

}  // namespace events_internal

namespace {

using events_internal::State;

// Counts the first attempt: an event is posted at most three times, with two back-off sleeps in
// between.
constexpr int kPostAttempts = 3;

// Gives the apiVersion written into involvedObject. The return after the switch covers a value
// outside the listed enumerators.
std::string_view apiVersionOf(Kind kind) {
  switch (kind) {
    case Kind::kPod:
    case Kind::kNamespace:
    case Kind::kNode:
      return "v1";
    case Kind::kNetworkPolicy:
      return "networking.corvane.io/v1";
    case Kind::kAdminNetworkPolicy:
    case Kind::kBaselineAdminNetworkPolicy:
      return "policy.networking.corvane.io/v1alpha1";
    case Kind::kClusterNetworkPolicy:
      return "policy.networking.corvane.io/v1alpha2";
  }
  return "v1";
}

// Formats in UTC to whole seconds; gmtime_r keeps no shared static buffer. Example: 90061 s after
// the epoch gives "1970-01-02T01:01:01Z".
std::string rfc3339(std::chrono::system_clock::time_point t) {
  std::time_t secs = std::chrono::system_clock::to_time_t(t);
  std::tm tm{};
  gmtime_r(&secs, &tm);
  return fmt::format("{:04}-{:02}-{:02}T{:02}:{:02}:{:02}Z", tm.tm_year + 1900, tm.tm_mon + 1,
                     tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_sec);
}

// Cluster-wide objects' events are posted to "default", but eventJson still leaves their
// involvedObject without a namespace.
std::string_view eventNamespace(const RecordedEvent& e) {
  return e.namespace_.empty() ? std::string_view("default") : std::string_view(e.namespace_);
}

// The event's own name: the object's name and the time in nanoseconds, as hex.
std::string eventName(const RecordedEvent& e) {
  // Example: an object "web-1" recorded 1 s after the epoch is 1000000000 ns, which gives
  // "web-1.3b9aca00".
  auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(e.time.time_since_epoch());
  return fmt::format("{}.{:x}", e.name, static_cast<uint64_t>(ns.count()));
}

// Posts one event; false once the attempts are used up or stop is requested.
bool post(ApiClient& client, const Logger& log, Clock& clock, const RecordedEvent& e,
          std::stop_token stop) {
  const std::string path = fmt::format("/api/v1/namespaces/{}/events", eventNamespace(e));
  const std::string body = eventJson(e, eventName(e));
  // Built anew for each event, so one event's failures do not lengthen the waits of the next
  // event.
  Backoff backoff(std::chrono::seconds(1), std::chrono::seconds(10));
  for (int attempt = 1;; ++attempt) {
    // The body is JSON, whatever content type the configuration prefers for requests.
    auto r = client.request("POST", path, body, "application/json", stop);
    if (r) return true;
    // A failure caused by stop is not logged. runLoop still counts it as dropped because false is
    // returned.
    if (stop.stop_requested()) return false;
    if (attempt == kPostAttempts) {
      log.error(r.error(), "Failed to send event, dropping it", "object",
                ObjectRef{e.namespace_, e.name}, "reason", e.reason);
      return false;
    }
    // A sleep that returns false ends the attempts, just as a stop does.
    if (!clock.sleepFor(backoff.next(), stop)) return false;
  }
}

// The analysis cannot follow std::unique_lock over our Mutex; the lock is held where marked.
void runLoop(State& s, std::stop_token stop) NO_THREAD_SAFETY_ANALYSIS {
  while (true) {
    RecordedEvent e;
    std::optional<Logger> eventLog;
    std::shared_ptr<ApiClient> client;
    Logger sinkLog;
    {
      std::unique_lock lock(s.mu);
      // The wait returns the predicate's value, so it keeps returning true while events remain,
      // even after stop. Only an empty queue together with a stop request ends the loop.
      if (!s.cv.wait(lock, stop, [&]() NO_THREAD_SAFETY_ANALYSIS { return !s.queue.empty(); })) {
        break;
      }
      e = std::move(s.queue.front());
      s.queue.pop_front();
      // Copies are taken under the lock so that startLogging and startRecordingToSink may change
      // these fields at any time. The shared_ptr copy keeps the client alive for the whole post.
      eventLog = s.eventLog;
      client = s.client;
      sinkLog = s.sinkLog;
    }
    if (eventLog) {
      eventLog->info("Event occurred", "object", ObjectRef{e.namespace_, e.name}, "kind",
                     kindName(e.kind), "type", e.type, "reason", e.reason, "message", e.message);
    }
    // Without a sink an event is neither sent nor dropped, so neither counter moves.
    if (client) {
      bool ok = post(*client, sinkLog, s.clock, e, stop);
      MutexLock lock(s.mu);
      ++(ok ? s.sent : s.dropped);
    }
  }
  // The queue was empty at the break, but recorders could push between that unlock and this lock.
  // Those events are counted as dropped here, and closed refuses any later ones.
  MutexLock lock(s.mu);
  s.closed = true;
  s.dropped += s.queue.size();
  s.queue.clear();
}

}  // namespace

// Each recorded event becomes its own Event, with equal first and last timestamps and a count of
// 1. Namespace, resourceVersion and source host are omitted when empty, but reportingInstance is
// always written, even if empty.
std::string eventJson(const RecordedEvent& e, std::string_view name) {
  std::string out;
  JsonWriter w(out);
  const std::string time = rfc3339(e.time);
  w.beginObject();
  w.field("kind", "Event");
  w.field("apiVersion", "v1");
  w.key("metadata");
  w.beginObject();
  w.field("name", name);
  w.field("namespace", eventNamespace(e));
  w.endObject();
  w.key("involvedObject");
  w.beginObject();
  w.field("kind", kindName(e.kind));
  w.field("apiVersion", apiVersionOf(e.kind));
  if (!e.namespace_.empty()) w.field("namespace", e.namespace_);
  w.field("name", e.name);
  if (!e.resourceVersion.empty()) w.field("resourceVersion", e.resourceVersion);
  w.endObject();
  w.field("reason", e.reason);
  w.field("message", e.message);
  w.key("source");
  w.beginObject();
  w.field("component", e.source.component);
  if (!e.source.host.empty()) w.field("host", e.source.host);
  w.endObject();
  w.field("firstTimestamp", time);
  w.field("lastTimestamp", time);
  w.field("count", 1);
  w.field("type", e.type);
  w.field("reportingComponent", e.source.component);
  w.field("reportingInstance", e.source.host);
  w.endObject();
  return out;
}

void EventRecorder::event(const Object& object, std::string_view type, std::string_view reason,
                          std::string_view message) const {
  // Fails once the broadcaster and its thread are gone. The event is then discarded without being
  // counted, since the counters went with State.
  std::shared_ptr<State> s = state_.lock();
  if (!s) return;
  // The time is taken at record time, so every retry posts the same timestamp and the same event
  // name.
  RecordedEvent e{object.kind,          object.metadata.namespace_,
                  object.metadata.name, object.metadata.resourceVersion,
                  std::string(type),    std::string(reason),
                  std::string(message), source_,
                  s->clock.wallNow()};
  {
    MutexLock lock(s->mu);
    // With 1000 events waiting, the 1001st is dropped: the oldest ones are kept and newer ones
    // refused.
    if (s->closed || s->queue.size() >= EventBroadcaster::kMaxQueued) {
      ++s->dropped;
      return;
    }
    s->queue.push_back(std::move(e));
  }
  // Notifying after the unlock lets the woken sender take the mutex at once.
  s->cv.notify_one();
}

EventBroadcaster::EventBroadcaster(Clock& clock, std::stop_token stop)
    : state_(std::make_shared<State>(clock)) {
  // The lambda holds its own shared_ptr to State, and runLoop watches the jthread's own token, not
  // the caller's token.
  thread_ = std::jthread(
      [s = state_](std::stop_token own) { runTask(Logger(), [&] { runLoop(*s, own); }); });
  // This is registered only after thread_ is assigned, because a token already stopped runs the
  // callback at once, inside this constructor. The callback captures this, which copying being
  // deleted keeps valid.
  externalStop_.emplace(std::move(stop), std::function<void()>([this] { thread_.request_stop(); }));
}

EventBroadcaster::~EventBroadcaster() { shutdown(); }

void EventBroadcaster::shutdown() {
  // Destroying the stop_callback first deregisters it, and waits for it if it is running, so it
  // cannot touch thread_ during or after the join. A second call finds nothing to reset and
  // nothing to join.
  externalStop_.reset();
  thread_.request_stop();
  if (thread_.joinable()) thread_.join();
}

void EventBroadcaster::startLogging(Logger log) {
  MutexLock lock(state_->mu);
  state_->eventLog = std::move(log);
}

void EventBroadcaster::startRecordingToSink(std::shared_ptr<ApiClient> client, Logger log) {
  MutexLock lock(state_->mu);
  state_->client = std::move(client);
  state_->sinkLog = std::move(log);
}

std::shared_ptr<EventRecorder> EventBroadcaster::newRecorder(EventSource source) {
  // EventRecorder's constructor is private, so make_shared cannot reach it. state_ becomes the
  // recorder's weak_ptr here.
  return std::shared_ptr<EventRecorder>(new EventRecorder(state_, std::move(source)));
}

size_t EventBroadcaster::sent() const {
  MutexLock lock(state_->mu);
  return state_->sent;
}

size_t EventBroadcaster::dropped() const {
  MutexLock lock(state_->mu);
  return state_->dropped;
}

}  // namespace quellbar
