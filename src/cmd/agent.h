#pragma once
// The seam between start-up and the agent's work: what runs once the command line, logging,
// the node name and the cluster configuration are settled.
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "client/config.h"
#include "cmd/startup.h"
#include "log/context.h"

namespace quellbar {

struct AgentStartup {
  ProgramFlags flags;
  // Derived by the node-name rule.
  std::string nodeName;
  // The in-cluster configuration with the agent's content types.
  RestConfig restConfig;
  // Ends on SIGINT or SIGTERM.
  Context ctx;
  // The signal that ended ctx (SIGINT or SIGTERM), 0 before.
  std::function<int()> stopSignal;
  // Whatever must live until the process exits (clients, caches, the controller and their
  // tasks). The process ends without destroying these: after the grace period nothing waits
  // for them.
  std::vector<std::shared_ptr<void>> keepAlive;
};

// Creates the clients and watch caches, starts the metrics server, builds and starts the
// controller and starts the caches. Returns an exit status when start-up must end the process,
// or nothing to go on waiting for the run context to end.
std::optional<int> startAgent(AgentStartup& startup);

}  // namespace quellbar
