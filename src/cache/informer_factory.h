#pragma once
// Shared factories of watch caches: one cache per kind over all namespaces, each fed by a
// reflector on a task of its own, with no periodic resynchronisation.
#include <functional>
#include <map>
#include <memory>
#include <stop_token>
#include <thread>
#include <vector>

#include "base/clock.h"
#include "base/mutex.h"
#include "cache/watch_cache.h"
#include "client/reflector.h"
#include "clusterobjects/objects.h"
#include "log/log.h"

namespace quellbar {

class ApiClient;

// Thread-safe. Typical use: take the caches (cacheFor), configure them (indexes, transform,
// handlers), start(stop) with the run context's stop token, waitForCacheSync, read.
class SharedInformerFactory {
 public:
  // Fills one kind's cache until `stop` is requested, then returns.
  using Feed = std::function<void(Kind kind, WatchSink& sink, std::stop_token stop)>;

  // Caches fed by a Reflector listing and watching through `client`; `clock` must outlive the
  // factory.
  SharedInformerFactory(std::shared_ptr<ApiClient> client, const Logger& log,
                        Clock& clock = Clock::real());
  // Caches fed by `feed`, called once per cache on the cache's task.
  SharedInformerFactory(Feed feed, Logger log);
  // shutdown().
  ~SharedInformerFactory();
  SharedInformerFactory(const SharedInformerFactory&) = delete;
  SharedInformerFactory& operator=(const SharedInformerFactory&) = delete;

  // The cache of `kind`, created on the first request; the same cache afterwards.
  std::shared_ptr<WatchCache> cacheFor(Kind kind);

  // Starts every cache not yet started, each with a task running its feed, and returns. The
  // tasks end, and their caches stop, once `stop` is requested. May be called again for caches
  // asked for later; does nothing after shutdown().
  void start(std::stop_token stop);

  // Waits until the caches started so far have synced, or `stop` is requested. Returns each
  // started cache's has-synced state at the end.
  std::map<Kind, bool> waitForCacheSync(std::stop_token stop, Clock& clock = Clock::real());

  // Ends every task (whatever the stop token given to start) and waits for them. Idempotent.
  void shutdown();

 private:
  const Feed feed_;
  const Logger log_;
  Mutex mu_;
  std::map<Kind, std::shared_ptr<WatchCache>> caches_ GUARDED_BY(mu_);
  std::map<Kind, bool> startedKinds_ GUARDED_BY(mu_);
  std::vector<std::jthread> tasks_ GUARDED_BY(mu_);
  bool shutDown_ GUARDED_BY(mu_) = false;
};

}  // namespace quellbar
