#include "cmd/agent.h"

namespace quellbar {

std::optional<int> startAgent(AgentStartup& startup) {
  // TODO(controller wiring): the API clients, watch caches, metrics server and controller are
  // not built yet; until they are, the agent only waits for SIGINT.
  startup.ctx.log.v(2).info("Agent tasks not wired yet; waiting for SIGINT");
  return std::nullopt;
}

}  // namespace quellbar
