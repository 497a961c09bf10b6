#include "cmd/agent.h"

#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <thread>

#include "cache/informer_factory.h"
#include "client/api_client.h"
#include "cmd/health_socket.h"
#include "cmd/metrics_task.h"
#include "log/panic.h"
#include "networkpolicy/controller.h"

namespace quellbar {
namespace {

void writeStderrLine(std::string s) {
  s += '\n';
  std::string_view rest = s;
  while (!rest.empty()) {
    ssize_t n = ::write(STDERR_FILENO, rest.data(), rest.size());
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return;
    rest.remove_prefix(static_cast<size_t>(n));
  }
}

// Owns a task for the rest of the process (the process ends without joining it).
std::shared_ptr<void> keepTask(std::jthread task) {
  return std::make_shared<std::jthread>(std::move(task));
}

}  // namespace

std::optional<int> startAgent(AgentStartup& startup) {
  const ProgramFlags& flags = startup.flags;
  const Context ctx = startup.ctx;
  const Logger& log = ctx.log;
  const bool admin =
      flags.adminNetworkPolicy || flags.baselineAdminNetworkPolicy || flags.clusterNetworkPolicy;

  // 11: the core client and its factory.
  auto client = ApiClient::create(startup.restConfig, log);
  if (!client) {
    writeStderrLine(client.error().message());
    return 2;
  }
  auto factory = std::make_shared<SharedInformerFactory>(*client, log);
  startup.keepAlive.push_back(*client);
  startup.keepAlive.push_back(factory);

  // 12: the admin-policy client, its factory and caches.
  std::shared_ptr<WatchCache> nodes, adminPolicies, baselineAdminPolicies, clusterPolicies;
  std::shared_ptr<ApiClient> npaClient;
  std::shared_ptr<SharedInformerFactory> npaFactory;
  if (admin) {
    nodes = factory->cacheFor(Kind::kNode);
    auto created = ApiClient::create(startup.restConfig, log);
    if (!created) log.fatalf("Failed to create Network client: {}", created.error());
    npaClient = *created;
    npaFactory = std::make_shared<SharedInformerFactory>(npaClient, log);
    startup.keepAlive.push_back(npaClient);
    startup.keepAlive.push_back(npaFactory);
    if (flags.adminNetworkPolicy) adminPolicies = npaFactory->cacheFor(Kind::kAdminNetworkPolicy);
    if (flags.baselineAdminNetworkPolicy) {
      baselineAdminPolicies = npaFactory->cacheFor(Kind::kBaselineAdminNetworkPolicy);
    }
    if (flags.clusterNetworkPolicy) {
      clusterPolicies = npaFactory->cacheFor(Kind::kClusterNetworkPolicy);
    }
  }

  // 13: /metrics and the metrics server; a failure is reported and the agent carries on.
  startup.keepAlive.push_back(keepTask(startMetricsTask(flags.metricsBindAddress, ctx.stop)));

  // 14
  auto networkPolicies = factory->cacheFor(Kind::kNetworkPolicy);
  auto namespaces = factory->cacheFor(Kind::kNamespace);
  auto pods = factory->cacheFor(Kind::kPod);

  // 15
  Config config;
  config.FailOpen = flags.failOpen;
  config.AdminNetworkPolicy = flags.adminNetworkPolicy;
  config.BaselineAdminNetworkPolicy = flags.baselineAdminNetworkPolicy;
  config.ClusterNetworkPolicy = flags.clusterNetworkPolicy;
  config.QueueID = flags.nfqueueID;
  config.NodeName = startup.nodeName;
  config.NetfilterBug1766Fix = flags.netfilterBug1766Fix;
  config.LogDenied = flags.logDenied;
  config.DryRun = flags.dryRun;
  config.HoldPackets = static_cast<uint32_t>(flags.holdPackets);
  config.HoldTimeout = std::chrono::duration_cast<std::chrono::milliseconds>(flags.holdTimeout);
  auto controller =
      NewController(*client, networkPolicies, namespaces, pods, nodes, npaClient, adminPolicies,
                    baselineAdminPolicies, clusterPolicies, config, log);
  if (!controller) {
    log.error(controller.error(), "Can not start network policy controller");
    return 1;
  }
  startup.keepAlive.push_back(*controller);
  // SIGTERM leaves the table for the next agent when no standby takes it; SIGINT deletes it.
  if (startup.stopSignal) {
    (*controller)->keepTableOnStop = [signal = startup.stopSignal] { return signal() == SIGTERM; };
  }
  serveHealth([c = *controller] { return c->healthState(); });
  // The probes' own channel, which nothing on the metrics port can hold up.
  if (!flags.healthSocket.empty()) {
    startup.keepAlive.push_back(keepTask(startHealthSocketTask(
        flags.healthSocket, [c = *controller] { return c->healthState(); }, ctx)));
  }

  // 16: an error of the run is reported; the process goes on until SIGINT.
  startup.keepAlive.push_back(keepTask(std::jthread([c = *controller, ctx] {
    runTask(ctx.log, [&] {
      if (Status st = c->Run(ctx); !st) handleError(st.error());
    });
  })));

  // 17: the caches start only now, so that the controller's index, transform and handlers see
  // the first object.
  factory->start(ctx.stop);
  if (npaFactory) npaFactory->start(ctx.stop);
  return std::nullopt;
}

}  // namespace quellbar
