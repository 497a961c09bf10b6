#pragma once
// Start-up of the agent: the command line, logging, the node name, the cluster configuration,
// then the agent's tasks (agent.h), and the end of the process on SIGINT.
#include <chrono>
#include <cstdint>
#include <functional>
#include <span>
#include <string>
#include <string_view>

#include "base/error.h"
#include "base/hostname.h"
#include "client/config.h"
#include "flags/flags.h"

namespace quellbar {

// The program's own flags, with their defaults.
struct ProgramFlags {
  bool failOpen = false;
  bool adminNetworkPolicy = false;
  bool baselineAdminNetworkPolicy = false;
  bool clusterNetworkPolicy = false;
  int64_t nfqueueID = 100;
  std::string metricsBindAddress = ":9080";
  std::string hostnameOverride;
  bool netfilterBug1766Fix = true;
  bool logDenied = false;
  bool dryRun = false;
  // The Unix socket of /healthz and /readyz for probes; empty for none.
  std::string healthSocket = "/run/quellbar/health.sock";
  // When set, the process is a probe of a running agent (probe.h), not an agent.
  std::string probe;
  // The start-up hold's bounds (controller.h).
  int64_t holdPackets = 16384;
  std::chrono::nanoseconds holdTimeout = std::chrono::seconds(20);
};

inline constexpr std::string_view kUsageHeader = "Usage: quellbar [options]\n\n";

// Adds the program's flags, in their registration order, writing into `f`.
void addProgramFlags(ProgramFlags& f, FlagSet& flags);

// The node name: `hostnameOverride` when not empty, else `hostname()`; blanks around it
// removed, then lower-cased. Fails with "couldn't determine hostname: <cause>" when the host
// name cannot be obtained and with "empty hostname is invalid" when nothing is left.
Result<std::string> deriveNodeName(
    std::string_view hostnameOverride,
    const std::function<Result<std::string>()>& hostname = osHostname);

// The in-cluster client configuration with the content types every client of the agent uses:
// protobuf first, JSON as the fallback. Errors are those of the configuration loader.
Result<RestConfig> loadAgentRestConfig();

// Runs the agent with the arguments after the program name and ends the process: 0 after
// SIGINT and its 5-second grace or for -h, 1 for an invalid logging configuration or metrics
// address, 2 for a command line that does not parse or no cluster configuration, 255 after a
// fatal log line. With -probe it only asks the agent on -health-socket and exits with the
// probe's status (probe.h), or 2 for a -probe other than /healthz and /readyz or no socket.
[[noreturn]] void runAgent(std::span<const std::string> args);

}  // namespace quellbar
