#pragma once
// The reflector keeps a local copy of one kind of cluster object in step with the API server:
// it lists the kind, hands the complete state to a sink, then watches from the list's resource
// version and hands over every change as it arrives.
#include <chrono>
#include <memory>
#include <stop_token>
#include <string>
#include <vector>

#include "base/clock.h"
#include "clusterobjects/objects.h"
#include "log/log.h"

namespace quellbar {

class ApiClient;

// Receives what a reflector learns, in order, from the reflector's one thread.
class WatchSink {
 public:
  virtual ~WatchSink() = default;
  // The complete state after a (re-)list. The sink works out the difference and notifies it,
  // objects that vanished as deletes with tombstones; the first replace marks it synced.
  virtual void replace(std::vector<ObjectPtr> objects, const std::string& resourceVersion) = 0;
  // The first listing comes in pages, each as soon as it is decoded, so that the sink's work
  // overlaps the fetching of the rest: addListed() for each page (`first` for the first page
  // of a listing: a listing that failed part way is started anew), then finishListing() once
  // the listing is complete, which stands for replace() of everything listed since the first
  // page. By default the pages are collected and handed to replace().
  virtual void addListed(std::vector<ObjectPtr> objects, bool first);
  virtual void finishListing(const std::string& resourceVersion);
  virtual void add(ObjectPtr obj) = 0;     // ADDED
  virtual void update(ObjectPtr obj) = 0;  // MODIFIED
  virtual void remove(ObjectPtr obj) = 0;  // DELETED (the object's last state)

 private:
  std::vector<ObjectPtr> listed_;  // the default addListed()'s pages
};

struct ReflectorOptions {
  // Each watch asks the server to end it after a random time between this and twice this.
  std::chrono::seconds minWatchTimeout{300};
  // Back-off after a failure: starts here, doubles per failure in a row, jitter added, capped.
  Clock::Duration initialBackoff = std::chrono::milliseconds(500);
  Clock::Duration maxBackoff = std::chrono::seconds(30);
};

// Lists and watches one kind over all namespaces into a sink until stopped; never gives up.
//
// The first list hands each page to the sink (addListed) as soon as it is decoded and ends
// with finishListing(); a later list (after a 410) hands the whole listing to replace(). After
// a list it re-watches from the last resource version it saw (bookmarks included) each
// time a watch ends. An expired resource version (410) leads to a new list and replace(). Any
// other failure (refused connection, TLS error, 401, 429, 5xx, undecodable answer) is logged and
// retried after an exponential back-off with jitter, at most `maxBackoff`. An object that does
// not decode is logged with the kind and the error and skipped; the rest goes on.
//
// Not thread-safe: run() is called once, from one thread; the sink is called on that thread.
class Reflector {
 public:
  Reflector(std::shared_ptr<ApiClient> client, Kind kind, WatchSink& sink, Logger log,
            Clock& clock = Clock::real());
  Reflector(std::shared_ptr<ApiClient> client, Kind kind, WatchSink& sink, Logger log, Clock& clock,
            ReflectorOptions options);

  // Returns once stop is requested; a list or watch in flight is abandoned at once.
  void run(std::stop_token stop);

  // The last resource version delivered to the sink ("" before the first list). For tests and
  // diagnostics; call only from the thread that runs run(), or after it has returned.
  const std::string& lastResourceVersion() const { return lastResourceVersion_; }

 private:
  std::shared_ptr<ApiClient> client_;
  Kind kind_;
  WatchSink& sink_;
  Logger log_;
  Clock& clock_;
  ReflectorOptions options_;
  std::string lastResourceVersion_;
};

}  // namespace quellbar
