#pragma once
// The probe mode of the binary, `quellbar -probe=/readyz -health-socket=PATH`: asks a running
// agent through its health socket (health_socket.h), for exec probes of the cluster.
#include <chrono>
#include <string>
#include <string_view>

namespace quellbar {

// The whole time a probe may take: connect, request and answer.
inline constexpr std::chrono::milliseconds kProbeTimeout{1000};

struct ProbeOutcome {
  // The exit status of the probe: 0 when the agent answered 200 in time, 1 otherwise.
  int status = 1;
  // True when `line` is an answer ("200 ok", "503 waiting for another process to free queue
  // 100": the status code and the first line of the body), false when it says why no answer
  // came ("cannot connect to /run/quellbar/health.sock: No such file or directory").
  bool answered = false;
  std::string line;
};

// GET `path` from the HTTP server listening on the Unix socket `socketPath`, giving up after
// `timeout` in all. Blocks the calling thread for at most about `timeout`.
ProbeOutcome probeHealth(const std::string& socketPath, std::string_view path,
                         std::chrono::milliseconds timeout = kProbeTimeout);

}  // namespace quellbar
