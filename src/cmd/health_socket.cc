#include "cmd/health_socket.h"

#include <fcntl.h>

#include <cerrno>
#include <memory>

#include "http/unix_socket.h"
#include "log/panic.h"

namespace quellbar {
namespace {

// Only probes of this node's root come here: a few connections, short time-outs, so that a
// client that hangs cannot hold the probes up for long either.
HttpServerLimits healthServerLimits() {
  HttpServerLimits limits;
  limits.connections = 16;
  limits.connectionsPerClient = 0;  // Unix clients have no address to count by
  limits.idleTimeout = std::chrono::seconds(1);
  limits.requestTimeout = std::chrono::seconds(2);
  limits.connectionMemory = 8 * 1024;
  limits.requestBody = 0;
  return limits;
}

HttpResponse plainAnswer(const HealthAnswer& answer) {
  HttpResponse r;
  r.status = answer.status;
  r.body = answer.body;
  r.headers.emplace_back("Cache-Control", "no-store");
  return r;
}

// Takes `path` and serves on it until the stop or until the file is no longer this socket's
// (ok), or fails. The file goes with the listener, if it is still ours.
Status serveOnce(const std::string& path, HttpRouter& router, const Context& ctx) {
  auto listener = UnixListener::listen(path);
  if (!listener) return listener.error();
  // The server owns a copy of the descriptor, so that the file can be removed while the
  // socket still listens (UnixListener::close) after the server has let its copy go.
  const int fd = ::fcntl(listener->fd(), F_DUPFD_CLOEXEC, 0);
  if (fd < 0) return Error::fromErrno(errno, fmt::format("serve unix {}: dup", path));
  auto server =
      HttpServer::adopt(fd, fmt::format("serve unix {}", path), router, healthServerLimits());
  if (!server) return server.error();
  ctx.log.info("Serving health", "path", path);
  Status served = (*server)->serve(ctx.stop, [&] { return listener->ownsPath(); });
  if (!served) return served;
  if (!ctx.stop.stop_requested()) {
    ctx.log.error("Health socket file was removed or replaced", "path", path);
  }
  return okStatus();
}

void serveHealthSocket(const std::string& path, HttpRouter& router, const Context& ctx,
                       Clock& clock, Clock::Duration retry) {
  std::string lastFailure;  // logged already: a lasting failure is logged once
  while (!ctx.stop.stop_requested()) {
    Status st = serveOnce(path, router, ctx);
    if (st) {
      lastFailure.clear();
      continue;
    }
    if (st.error().message() != lastFailure) {
      lastFailure = st.error().message();
      if (st.error().code() == Code::kUnavailable) {
        ctx.log.error(st.error(), "Health socket is served by another process", "path", path);
      } else {
        ctx.log.error(st.error(), "Could not serve the health socket", "path", path);
      }
    }
    clock.sleepFor(retry, ctx.stop);
  }
}

}  // namespace

void addHealthRoutes(HttpRouter& router, std::function<HealthState()> state) {
  auto shared = std::make_shared<const std::function<HealthState()>>(std::move(state));
  router.handle("/healthz",
                [shared](const HttpRequest&) { return plainAnswer(healthzAnswer((*shared)())); });
  router.handle("/readyz",
                [shared](const HttpRequest&) { return plainAnswer(readyzAnswer((*shared)())); });
}

std::jthread startHealthSocketTask(std::string path, std::function<HealthState()> state,
                                   Context ctx, Clock& clock, Clock::Duration retry) {
  auto router = std::make_shared<HttpRouter>();
  addHealthRoutes(*router, std::move(state));
  return std::jthread([path = std::move(path), router, ctx, &clock, retry] {
    runTask(ctx.log, [&] { serveHealthSocket(path, *router, ctx, clock, retry); });
  });
}

}  // namespace quellbar
