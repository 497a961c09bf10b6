#pragma once
// Test helpers for the controller: the cluster of policy/testing.h (real watch caches fed
// directly, no API server) with a Controller built on top of it by NewController. The builders
// of cluster objects and packets come from policy/testing.h.
//
//   ClusterFixture fx;                       // NodeName "node-a"
//   fx.add(PodBuilder("a", "web").labels({{"app", "web"}}).ip("10.0.0.1").build());
//   fx.add(PolicyBuilder("a", "deny").types({"Ingress"}).build());
//   fx.controller().evaluatePacket(fx.ctx(), makePacket("10.0.0.2", "10.0.0.1", "TCP", 1, 80));
#include <memory>

#include "log/log.h"
#include "networkpolicy/controller.h"
#include "policy/testing.h"

namespace quellbar::testing {

// The caches and a Controller built by NewController over them with `config` (admin caches
// handed over only when their switch is on); see ClusterCaches.
class ClusterFixture : public ClusterCaches {
 public:
  explicit ClusterFixture(Config config = defaultConfig(), const Logger& log = Logger(),
                          bool start = true);
  ~ClusterFixture();

  // NodeName kLocalNode, everything else as the defaults leave it.
  static Config defaultConfig();

  Controller& controller() { return *controller_; }
  // The controller's policy engine.
  const PolicyEngine& engine() const { return controller_->policies(); }
  const std::shared_ptr<Controller>& controllerPtr() { return controller_; }

 private:
  std::shared_ptr<Controller> controller_;
};

}  // namespace quellbar::testing
