/*
 * Polls every sync function, with a sleep of kCacheSyncPollPeriod on the given clock between
 * rounds, until all of them report true or a stop ends the wait.
 */
#include "cache/cache_sync.h"

#include <chrono>

#include "base/error.h"

namespace quellbar {

bool waitForCacheSync(std::string_view name, std::stop_token stop,
                      const std::vector<std::function<bool()>>& synced, const Logger& log,
                      Clock& clock) {
  log.infof("Waiting for caches to sync for {}", name);
  while (true) {
    bool all = true;
    // && short-circuits, so after the first false the remaining functions are not called in this
    // round.
    for (const auto& s : synced) all = all && s();
    if (all) {
      log.infof("Caches are synced for {}", name);
      return true;
    }
    if (stop.stop_requested() || !clock.sleepFor(kCacheSyncPollPeriod, stop)) break;
  }
  handleError(Error::format(Code::kCanceled, "unable to sync caches for {}", name));
  return false;
}

}  // namespace quellbar
