/*
 * Keeps one shared watch cache per kind and runs a feed for each cache on a jthread of its own.
 * cacheFor() creates caches lazily under mu_, and start() launches one task for each cache not yet
 * started. Each task ends when either the run's stop token or the task's own jthread token fires,
 * and then it stops its cache. waitForCacheSync() polls the started caches every 100 ms.
 * shutdown(), which the destructor also calls, requests stop on every task and joins them outside
 * the lock.
 */
#include "cache/informer_factory.h"

#include <chrono>
#include <cstdlib>
#include <exception>
#include <string_view>

#include "client/api_client.h"
#include "log/panic.h"

namespace quellbar {

SharedInformerFactory::SharedInformerFactory(std::shared_ptr<ApiClient> client, const Logger& log,
                                             Clock& clock)
    : SharedInformerFactory(
          [client = std::move(client), log, &clock](Kind kind, WatchSink& sink,
                                                    std::stop_token stop) {
            // Each task builds its own Reflector, which lives only for the feed call on that task.
            Reflector reflector(client, kind, sink, log, clock);
            reflector.run(stop);
          },
          log) {}

SharedInformerFactory::SharedInformerFactory(Feed feed, Logger log)
    : feed_(std::move(feed)), log_(std::move(log)) {}

SharedInformerFactory::~SharedInformerFactory() { shutdown(); }

std::shared_ptr<WatchCache> SharedInformerFactory::cacheFor(Kind kind) {
  MutexLock lock(mu_);
  // operator[] inserts a null pointer for a new kind, and the next line fills it, so later calls
  // return the same cache.
  auto& cache = caches_[kind];
  if (cache == nullptr) cache = std::make_shared<WatchCache>(kind, log_);
  return cache;
}

void SharedInformerFactory::start(std::stop_token stop) {
  MutexLock lock(mu_);
  if (shutDown_) return;
  for (const auto& [kind, cache] : caches_) {
    // startedKinds_ keeps a repeated start() from launching a second task for a cache that already
    // has one.
    if (startedKinds_[kind]) continue;
    startedKinds_[kind] = true;
    cache->start();
    // The task captures copies of feed_, log_ and the cache's shared_ptr, so it reads no factory
    // member while it runs.
    tasks_.emplace_back(
        [feed = feed_, log = log_, kind = kind, cache = cache, stop](std::stop_token own) {
          // The task ends with the run (stop) or with the factory (own), whichever comes first.
          std::stop_source either;
          // Both callbacks are declared after `either`, so they are unregistered before it is
          // destroyed. If a token has already stopped, its callback runs at once, here.
          std::stop_callback onRun(stop, [&] { either.request_stop(); });
          std::stop_callback onFactory(own, [&] { either.request_stop(); });
          runTask(log.withName(kindName(kind)), [&] { feed(kind, *cache, either.get_token()); });
          // This runs after the feed returns, so the cache stops whether the run ended or the
          // factory shut down.
          cache->stop();
        });
  }
}

std::map<Kind, bool> SharedInformerFactory::waitForCacheSync(std::stop_token stop, Clock& clock) {
  // The started caches are copied out under the lock, so the polling below does not hold mu_
  // against start() or cacheFor().
  std::vector<std::shared_ptr<WatchCache>> started;
  {
    MutexLock lock(mu_);
    for (const auto& [kind, cache] : caches_) {
      if (startedKinds_[kind]) started.push_back(cache);
    }
  }
  auto allSynced = [&] {
    for (const auto& c : started) {
      if (!c->hasSynced()) return false;
    }
    return true;
  };
  // The loop ends once every started cache has synced, or when sleepFor returns false.
  while (!allSynced() && clock.sleepFor(std::chrono::milliseconds(100), stop)) {
  }
  std::map<Kind, bool> out;
  // A cache that had not synced when the wait ended reports false.
  for (const auto& c : started) out[c->kind()] = c->hasSynced();
  return out;
}

void SharedInformerFactory::shutdown() {
  std::vector<std::jthread> tasks;
  {
    MutexLock lock(mu_);
    shutDown_ = true;
    // The threads are moved out so that joining happens without mu_ held, and shutDown_ turns
    // later start() calls into no-ops.
    tasks = std::move(tasks_);
    tasks_.clear();
  }
  for (auto& t : tasks) t.request_stop();
  // Destroying each jthread joins it, so shutdown() returns only after every task, and its
  // cache->stop(), has finished.
  tasks.clear();  // joins
}

}  // namespace quellbar
