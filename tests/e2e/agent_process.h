#pragma once
// The real agent binary as a long-lived child process: started inside a network namespace with
// `ip netns exec`, with the service-account files of a test API server bind-mounted in a
// private mount namespace, its output collected in a file, and stopped by a signal.
//
//   auto agent = AgentProcess::start({.nodeNs = node.ns().name(), .server = *server,
//                                     .args = {"--hostname-override=node-a"}});
//   ASSERT_TRUE((*agent)->waitForLog("Caches are synced for quellbar", 20s));
//   ...
//   auto status = (*agent)->interrupt(10s);   // SIGINT, then the exit status
#include <sys/types.h>

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "apiserver/test_apiserver.h"
#include "base/error.h"
#include "netns/netns.h"

namespace quellbar::testing {

// Where the in-cluster configuration looks for the token and the CA.
inline constexpr std::string_view kServiceAccountDir = "/var/run/secrets/corvane.io/serviceaccount";

struct AgentOptions {
  std::string binary;  // the quellbar executable
  std::string nodeNs;  // network namespace the agent runs in
  // The server whose token and CA the agent uses. Its address must be reachable from nodeNs
  // (start it from a thread entered into nodeNs).
  const TestApiServer* server = nullptr;
  std::vector<std::string> args;  // flags after the program name
  // When set, the agent's limit of open descriptors (RLIMIT_NOFILE, soft and hard).
  std::optional<uint64_t> maxOpenFiles;
  // When true, the agent's standard output is a pipe that the test reads into output() until
  // closeOutputPipe(); standard error still goes straight to the log.
  bool outputPipe = false;
  // The agent's -health-socket (unless `args` give another). Empty: health.sock in a fresh
  // folder under /tmp, removed with the AgentProcess.
  std::string healthSocket;
  // When true, the agent's mount namespace gets a fresh tmpfs on /run, as a container has its
  // own: a socket under /run is then the agent's alone, and nothing is left on the machine.
  // Reach such a socket through runInMountNamespace.
  bool privateRun = false;
};

// What the agent process holds, read from /proc.
struct ProcessUsage {
  int openFiles = 0;
  int threads = 0;
  uint64_t residentBytes = 0;
};

// How a process ended.
struct ExitStatus {
  bool exited = false;  // false: ended by a signal
  int code = -1;        // exit code, or the signal number
  bool operator==(const ExitStatus&) const = default;
};

// One agent process. The destructor kills it (SIGKILL) if it still runs and removes its log.
// Thread-compatible.
class AgentProcess {
 public:
  static Result<std::unique_ptr<AgentProcess>> start(const AgentOptions& options);
  ~AgentProcess();
  AgentProcess(const AgentProcess&) = delete;
  AgentProcess& operator=(const AgentProcess&) = delete;

  pid_t pid() const { return pid_; }
  // The -health-socket the agent was given.
  const std::string& healthSocket() const { return healthSocket_; }
  // Everything the agent wrote so far (standard output and error together).
  std::string output() const;
  // Waits until the output holds `text` at least `count` times. False on time-out or when the
  // process has ended without writing it.
  bool waitForLog(std::string_view text, std::chrono::milliseconds timeout, int count = 1);
  // How often `text` occurs in the output so far.
  int countLog(std::string_view text) const;

  // Sends `sig`.
  Status signal(int sig);
  // Waits for the process to end; nullopt on time-out.
  std::optional<ExitStatus> wait(std::chrono::milliseconds timeout);
  // SIGINT, then wait.
  std::optional<ExitStatus> interrupt(std::chrono::milliseconds timeout);
  // SIGKILL, then wait.
  std::optional<ExitStatus> kill();

  // Stops reading the output pipe and closes its read end, as a log reader that exits: the
  // agent's next writes to its standard output fail with EPIPE. Only with outputPipe.
  void closeOutputPipe();
  // The agent's descriptors, threads and resident memory now.
  Result<ProcessUsage> usage() const;

 private:
  AgentProcess(pid_t pid, std::string logPath) : pid_(pid), logPath_(std::move(logPath)) {}
  pid_t pid_;
  std::string logPath_;
  std::string healthSocket_;
  std::string healthDir_;  // made for the agent's socket; removed with the AgentProcess
  std::optional<ExitStatus> status_;
  std::jthread pipeReader_;  // copies the output pipe into the log until closeOutputPipe()
};

// One run of `binary -probe=PATH -health-socket=SOCKET`: its exit code, what it printed and
// how long it took from the start of the process to its end.
struct ProbeRun {
  int exitCode = -1;
  std::string out;
  std::string err;
  std::chrono::milliseconds took{0};
};
Result<ProbeRun> runProbe(const std::string& binary, const std::string& socket,
                          std::string_view path);

// Runs argv in the mount namespace of process `pid` (as an exec probe runs in its container).
Result<CommandResult> runInMountNamespace(pid_t pid, const std::vector<std::string>& argv);

// GET http://host:port/path from the calling thread's network namespace, HTTP/1.1 with
// "Connection: close". The status code and the body.
struct HttpAnswer {
  int status = 0;
  std::string body;
};
Result<HttpAnswer> httpGet(std::string_view host, uint16_t port, std::string_view path,
                           std::chrono::milliseconds timeout = std::chrono::seconds(5));

}  // namespace quellbar::testing
