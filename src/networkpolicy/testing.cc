/*
 * Builds the controller fixture: the cluster caches, a Controller made by NewController over them
 * with the given config and logger, and the caches stopped again on destruction.
 */
#include "networkpolicy/testing.h"

#include <fmt/format.h>

#include <cstdio>
#include <cstdlib>
#include <utility>

namespace quellbar::testing {

Config ClusterFixture::defaultConfig() {
  Config c;
  c.NodeName = kLocalNode;
  return c;
}

ClusterFixture::ClusterFixture(Config config, const Logger& log, bool start) : ClusterCaches(log) {
  const bool admin = config.AdminNetworkPolicy;
  const bool baseline = config.BaselineAdminNetworkPolicy;
  const bool cluster = config.ClusterNetworkPolicy;
  // Only the admin policy kinds switched on in the config get a cache. The others are passed as
  // null, as are the first and sixth arguments.
  Result<std::shared_ptr<Controller>> c = NewController(
      nullptr, cachePtr(Kind::kNetworkPolicy), cachePtr(Kind::kNamespace), cachePtr(Kind::kPod),
      cachePtr(Kind::kNode), nullptr, admin ? cachePtr(Kind::kAdminNetworkPolicy) : nullptr,
      baseline ? cachePtr(Kind::kBaselineAdminNetworkPolicy) : nullptr,
      cluster ? cachePtr(Kind::kClusterNetworkPolicy) : nullptr, std::move(config), log);
  // With no controller there is nothing for controller() to return, so the reason goes to stderr
  // and the process aborts.
  if (!c) {
    const std::string why = fmt::format("NewController: {}", c.error().message());
    std::fprintf(stderr, "networkpolicy/testing: %s\n", why.c_str());
    std::abort();
  }
  controller_ = std::move(*c);
  // Runs only after controller_ is set, and passes `start` on.
  finishCaches(start);
}

ClusterFixture::~ClusterFixture() { stopCaches(); }

}  // namespace quellbar::testing
