#pragma once
// Waiting for watch caches to hold their complete initial listing.
#include <chrono>
#include <functional>
#include <stop_token>
#include <string_view>
#include <vector>

#include "base/clock.h"
#include "log/log.h"

namespace quellbar {

// How often waitForCacheSync tests the caches again: it adds at most this much to the start.
inline constexpr auto kCacheSyncPollPeriod = std::chrono::milliseconds(10);

// Blocks until every function of `synced` returns true: tests them all at once, then again
// every kCacheSyncPollPeriod on `clock`. Logs "Waiting for caches to sync for NAME" first and
// "Caches are synced for NAME" on success. When `stop` is requested first, gives the
// unhandled-error report "unable to sync caches for NAME" (handleError) and returns false; the
// caller then fails with its own error. Any thread may call it.
bool waitForCacheSync(std::string_view name, std::stop_token stop,
                      const std::vector<std::function<bool()>>& synced, const Logger& log,
                      Clock& clock = Clock::real());

}  // namespace quellbar
