/*
 * Registers /metrics and /debug/vars on the process-wide router and serves them over HTTP until
 * stopped. runMetricsServer reports a failure instead of returning it.
 */
#include "http/metrics_server.h"

#include "http/debug_vars.h"
#include "log/log.h"
#include "metrics/text_format.h"

namespace quellbar {

HttpHandler metricsHandler(Registry& registry) {
  // The registry is held by reference and rendered afresh on each request.
  return [&registry](const HttpRequest&) {
    HttpResponse r;
    r.contentType = std::string(kTextContentType);
    r.body = registry.exposeText();
    return r;
  };
}

Status startMetricsServer(const std::string& bindAddress, Registry& registry,
                          std::vector<std::string> cmdline, std::stop_token stop,
                          const std::function<void(uint16_t port)>& onListening) {
  HttpRouter& router = defaultRouter();
  router.handle("/metrics", metricsHandler(registry));
  router.handle("/debug/vars", debugVarsHandler(std::move(cmdline)));
  auto server = HttpServer::listen(bindAddress, router);
  if (!server) return server.error();
  // Runs after binding and before serving, so a caller waiting for the port can connect at once.
  if (onListening) onListening((*server)->port());
  return (*server)->serve(stop);
}

void runMetricsServer(const std::string& bindAddress, Registry& registry,
                      std::vector<std::string> cmdline, std::stop_token stop) {
  Status s = startMetricsServer(bindAddress, registry, std::move(cmdline), stop);
  if (!s) handleError(s.error());
}

}  // namespace quellbar
