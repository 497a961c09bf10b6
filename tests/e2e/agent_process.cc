/*
 * Runs the agent binary as a child process for end-to-end tests and watches it from the parent.
 * start() builds an `ip netns exec … unshare -m sh -c` command that bind-mounts the test API
 * server's folder onto the service-account path, forks, and execs that command with a fixed
 * environment. Standard output and error go to a file under /tmp, or standard output goes through
 * a pipe that a jthread copies into that file. That file is what output(), countLog() and
 * waitForLog() read back. wait() reaps the child once and caches the ExitStatus in status_, which
 * signal(), interrupt(), kill() and the destructor check before acting on the pid.
 */
#include "e2e/agent_process.h"

#include <arpa/inet.h>
#include <dirent.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <thread>

#include "netns/netns.h"

namespace quellbar::testing {
namespace {

using Clock = std::chrono::steady_clock;
// Sleep between polls in waitForLog() and wait(); it bounds how late either one notices a change.
constexpr auto kPollStep = std::chrono::milliseconds(20);

// "https://HOST:PORT" -> PORT.
Result<std::string> urlPort(std::string_view url) {
  const size_t colon = url.rfind(':');
  if (colon == std::string_view::npos || colon + 1 >= url.size()) {
    return Error(Code::kInvalidArgument, "no port in " + std::string(url));
  }
  return std::string(url.substr(colon + 1));
}

}  // namespace

Result<std::unique_ptr<AgentProcess>> AgentProcess::start(const AgentOptions& options) {
  if (options.server == nullptr) return Error(Code::kInvalidArgument, "no API server given");
  // The port goes into CORVANE_SERVICE_PORT below; the host given to the agent is always
  // 127.0.0.1.
  auto port = urlPort(options.server->url());
  if (!port) return port.error();

  // uniqueName keeps agents from sharing a log. O_TRUNC empties a leftover file. O_CLOEXEC keeps
  // this descriptor out of the exec'd program except through the dup2 copies made in the child.
  const std::string logPath = "/tmp/" + uniqueName("quellbar-agent") + ".log";
  const int logFd = ::open(logPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  if (logFd < 0) return Error::fromErrno(errno, "open " + logPath);

  // ip netns exec NS unshare -m sh -c 'mkdir -p SA && mount --bind DIR SA && exec "$0" "$@"'
  //   BINARY ARGS...
  // The bind mount (and the tmpfs on /run, when asked for) lives in the agent's own mount
  // namespace only.
  const std::string script =
      std::string(options.privateRun ? "mount -t tmpfs -o mode=0755 tmpfs /run && " : "") +
      "mkdir -p " + std::string(kServiceAccountDir) + " && mount --bind '" + options.server->dir() +
      "' " + std::string(kServiceAccountDir) + " && exec \"$0\" \"$@\"";
  std::string healthSocket = options.healthSocket;
  std::string healthDir;
  // An empty healthSocket gets a fresh mkdtemp folder that this object owns and the destructor
  // removes; a path the caller gives is left alone.
  if (healthSocket.empty()) {
    // mkdtemp rewrites the XXXXXX in place, so the template must be a writable array.
    char tmpl[] = "/tmp/quellbar-health-XXXXXX";
    if (::mkdtemp(tmpl) == nullptr) {
      const int e = errno;
      ::close(logFd);
      return Error::fromErrno(e, "mkdtemp");
    }
    healthDir = tmpl;
    healthSocket = healthDir + "/health.sock";
  }
  // sh -c puts the word after the script into $0 and the rest into $@, so `exec "$0" "$@"` runs
  // options.binary with --health-socket and the caller's arguments after the mounts are done.
  std::vector<std::string> argv = {"ip",
                                   "netns",
                                   "exec",
                                   options.nodeNs,
                                   "unshare",
                                   "-m",
                                   "--propagation",
                                   "private",
                                   "sh",
                                   "-c",
                                   script,
                                   options.binary,
                                   "--health-socket=" + healthSocket};
  // Caller arguments come after --health-socket.
  argv.insert(argv.end(), options.args.begin(), options.args.end());
  // The environment is replaced, not extended: only these three variables reach ip, unshare, sh
  // and the agent, and PATH is what lets execvpe find "ip".
  std::vector<std::string> env = {"CORVANE_SERVICE_HOST=127.0.0.1", "CORVANE_SERVICE_PORT=" + *port,
                                  "PATH=/usr/sbin:/usr/bin:/sbin:/bin"};
  // These char* arrays point into argv and env, which stay alive until execvpe. Building them
  // before fork means the child does no allocation.
  std::vector<char*> cargv, cenv;
  for (std::string& s : argv) cargv.push_back(s.data());
  cargv.push_back(nullptr);
  for (std::string& s : env) cenv.push_back(s.data());
  cenv.push_back(nullptr);

  int pipeFds[2] = {-1, -1};
  // With O_CLOEXEC neither end leaks into the agent. The write end reaches it only as standard
  // output, through dup2.
  if (options.outputPipe && ::pipe2(pipeFds, O_CLOEXEC) != 0) {
    const int e = errno;
    ::close(logFd);
    if (!healthDir.empty()) std::filesystem::remove_all(healthDir);
    return Error::fromErrno(e, "pipe");
  }
  // This is taken before fork so the child can tell whether its parent died before
  // PR_SET_PDEATHSIG was set.
  const pid_t parent = ::getpid();
  const pid_t pid = ::fork();
  if (pid < 0) {
    const int e = errno;
    ::close(logFd);
    if (options.outputPipe) ::close(pipeFds[0]), ::close(pipeFds[1]);
    if (!healthDir.empty()) std::filesystem::remove_all(healthDir);
    return Error::fromErrno(e, "fork");
  }
  if (pid == 0) {
    // The agent must not outlive a test that crashed.
    ::prctl(PR_SET_PDEATHSIG, SIGKILL);
    // If the parent died between fork and prctl, the death signal would never come, so the child
    // exits at once instead.
    if (::getppid() != parent) ::_exit(127);
    // Standard input comes from /dev/null, so the agent never reads the test's input.
    const int devNull = ::open("/dev/null", O_RDONLY);
    if (devNull >= 0) ::dup2(devNull, STDIN_FILENO);
    ::dup2(options.outputPipe ? pipeFds[1] : logFd, STDOUT_FILENO);
    ::dup2(logFd, STDERR_FILENO);
    // The soft and hard limits are both set. A failure exits with 126, which wait() then reports
    // as an ordinary exit code.
    if (options.maxOpenFiles) {
      const rlimit limit{*options.maxOpenFiles, *options.maxOpenFiles};
      if (::setrlimit(RLIMIT_NOFILE, &limit) != 0) ::_exit(126);
    }
    // The signal mask and an ignored SIGINT both survive exec. Resetting them lets interrupt()'s
    // SIGINT reach the agent even when the test process blocks or ignores it.
    sigset_t none;
    sigemptyset(&none);
    ::sigprocmask(SIG_SETMASK, &none, nullptr);
    ::signal(SIGINT, SIG_DFL);
    ::execvpe(cargv[0], cargv.data(), cenv.data());
    ::_exit(127);
  }
  ::close(logFd);
  // The constructor is private, so make_unique cannot be used here.
  std::unique_ptr<AgentProcess> agent(new AgentProcess(pid, logPath));
  agent->healthSocket_ = std::move(healthSocket);
  agent->healthDir_ = std::move(healthDir);
  // The parent closes its write end, so read() returns 0 once every process holding the agent's
  // side has closed it.
  if (options.outputPipe) {
    ::close(pipeFds[1]);
    // The thread appends to the log, and polls in 50 ms steps so that a stop request is seen
    // within about 50 ms. It ends on a stop request, end of file or a read error. Writes to the
    // log are best effort.
    agent->pipeReader_ = std::jthread([readFd = pipeFds[0], logPath](std::stop_token stop) {
      const int out = ::open(logPath.c_str(), O_WRONLY | O_APPEND | O_CLOEXEC);
      char buf[65536];
      while (!stop.stop_requested()) {
        pollfd p{readFd, POLLIN, 0};
        // Time-outs and poll errors loop back to the stop check.
        if (::poll(&p, 1, 50) <= 0) continue;
        const ssize_t n = ::read(readFd, buf, sizeof buf);
        if (n <= 0) break;
        if (out >= 0) (void)!::write(out, buf, static_cast<size_t>(n));
      }
      // The read end closes with the reader, as when a log shim exits.
      ::close(readFd);
      if (out >= 0) ::close(out);
    });
  }
  return agent;
}

// Stops and joins the reader, whose exit closes the read end. A second call, or a call without
// outputPipe, finds nothing joinable and does nothing.
void AgentProcess::closeOutputPipe() {
  if (pipeReader_.joinable()) {
    pipeReader_.request_stop();
    pipeReader_.join();
  }
}

// Counts the entries in /proc/PID/fd and takes Threads and VmRSS from /proc/PID/status. If the
// status file cannot be read, threads and residentBytes stay 0.
Result<ProcessUsage> AgentProcess::usage() const {
  ProcessUsage u;
  const std::string dir = "/proc/" + std::to_string(pid_);
  DIR* fds = ::opendir((dir + "/fd").c_str());
  if (fds == nullptr) return Error::fromErrno(errno, "opendir " + dir + "/fd");
  while (const dirent* e = ::readdir(fds)) {
    // This skips "." and "..".
    if (e->d_name[0] != '.') ++u.openFiles;
  }
  ::closedir(fds);
  std::ifstream status(dir + "/status");
  std::string line;
  while (std::getline(status, line)) {
    // Parses the first run of digits at or after `from`. For example, "VmRSS:\t  5120 kB" gives
    // 5120, which becomes 5242880 bytes below. A line with no digits gives 0.
    auto number = [&](size_t from) {
      uint64_t v = 0;
      const size_t at = line.find_first_of("0123456789", from);
      if (at != std::string::npos) std::from_chars(line.data() + at, line.data() + line.size(), v);
      return v;
    };
    if (line.starts_with("Threads:")) u.threads = static_cast<int>(number(8));
    if (line.starts_with("VmRSS:")) u.residentBytes = number(6) * 1024;
  }
  return u;
}

// Kills and reaps an agent that still runs (kill() waits up to 10 s), stops the pipe reader, and
// only then unlinks the log and removes the health folder.
AgentProcess::~AgentProcess() {
  if (!status_) kill();
  closeOutputPipe();
  ::unlink(logPath_.c_str());
  if (!healthDir_.empty()) std::filesystem::remove_all(healthDir_);
}

// Reads the whole log again on each call. With outputPipe, text from standard output shows up only
// after the reader thread has copied it.
std::string AgentProcess::output() const {
  std::ifstream in(logPath_, std::ios::binary);
  return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

int AgentProcess::countLog(std::string_view text) const {
  const std::string out = output();
  int n = 0;
  // Searching again from at + 1 counts overlapping matches: "aa" occurs twice in "aaa". An empty
  // text counts out.size() + 1.
  for (size_t at = out.find(text); at != std::string::npos; at = out.find(text, at + 1)) ++n;
  return n;
}

// The order is: count, deadline, then a zero-wait exit check. When the process has ended, one last
// count catches output written just before it exited.
bool AgentProcess::waitForLog(std::string_view text, std::chrono::milliseconds timeout, int count) {
  const auto deadline = Clock::now() + timeout;
  while (true) {
    if (countLog(text) >= count) return true;
    if (Clock::now() >= deadline) return false;
    if (wait(std::chrono::milliseconds(0))) return countLog(text) >= count;
    std::this_thread::sleep_for(kPollStep);
  }
}

// Once the child has been reaped its pid may belong to another process, so no signal is sent.
Status AgentProcess::signal(int sig) {
  if (status_) return Error(Code::kFailedPrecondition, "the agent has ended");
  if (::kill(pid_, sig) != 0) return Error::fromErrno(errno, "kill");
  return okStatus();
}

// Polls waitpid with WNOHANG. A cached status returns at once, and a zero timeout makes exactly
// one waitpid call.
std::optional<ExitStatus> AgentProcess::wait(std::chrono::milliseconds timeout) {
  if (status_) return status_;
  const auto deadline = Clock::now() + timeout;
  while (true) {
    int raw = 0;
    const pid_t r = ::waitpid(pid_, &raw, WNOHANG);
    if (r == pid_) {
      // A normal exit records its code. Death by a signal records the signal number. Anything else
      // records -1.
      status_ = WIFEXITED(raw) ? ExitStatus{true, WEXITSTATUS(raw)}
                               : ExitStatus{false, WIFSIGNALED(raw) ? WTERMSIG(raw) : -1};
      return status_;
    }
    // EINTR retries. Any other error, such as ECHILD when the child was reaped elsewhere, is
    // recorded as {false, -1}, so later calls do not wait again.
    if (r < 0 && errno != EINTR) {
      status_ = ExitStatus{false, -1};
      return status_;
    }
    if (Clock::now() >= deadline) return std::nullopt;
    std::this_thread::sleep_for(kPollStep);
  }
}

std::optional<ExitStatus> AgentProcess::interrupt(std::chrono::milliseconds timeout) {
  // A failed signal is ignored, and the wait still runs.
  if (!status_) (void)signal(SIGINT);
  return wait(timeout);
}

std::optional<ExitStatus> AgentProcess::kill() {
  if (!status_) (void)signal(SIGKILL);
  return wait(std::chrono::seconds(10));
}

// Time is measured around the whole runCommand call, so `took` includes process start-up and exit.
Result<ProbeRun> runProbe(const std::string& binary, const std::string& socket,
                          std::string_view path) {
  const auto start = Clock::now();
  auto run = runCommand({binary, "-probe=" + std::string(path), "-health-socket=" + socket});
  if (!run) return run.error();
  return ProbeRun{run->exitCode, std::move(run->out), std::move(run->err),
                  std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - start)};
}

Result<CommandResult> runInMountNamespace(pid_t pid, const std::vector<std::string>& argv) {
  // "--" ends nsenter's own options, so the first word of argv is never read as one.
  std::vector<std::string> all = {"nsenter", "-t", std::to_string(pid), "-m", "--"};
  all.insert(all.end(), argv.begin(), argv.end());
  return runCommand(all);
}

Result<HttpAnswer> httpGet(std::string_view host, uint16_t port, std::string_view path,
                           std::chrono::milliseconds timeout) {
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(port);
  // Only a numeric IPv4 address is accepted; names are not resolved.
  if (::inet_pton(AF_INET, std::string(host).c_str(), &addr.sin_addr) != 1) {
    return Error(Code::kInvalidArgument, "not an IPv4 address: " + std::string(host));
  }
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return Error::fromErrno(errno, "socket");
  // Closer closes the socket on every return path below.
  struct Closer {
    int fd;
    ~Closer() { ::close(fd); }
  } closer{fd};
  // The timeout is split into seconds and microseconds: 1500 ms gives {1, 500000}. It applies to
  // each send and recv call, not to the whole exchange.
  timeval tv{static_cast<time_t>(timeout.count() / 1000),
             static_cast<suseconds_t>((timeout.count() % 1000) * 1000)};
  ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  ::setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
    return Error::fromErrno(errno, "connect");
  }
  const std::string request = "GET " + std::string(path) +
                              " HTTP/1.1\r\nHost: " + std::string(host) +
                              "\r\nConnection: close\r\n\r\n";
  // MSG_NOSIGNAL turns a closed peer into EPIPE instead of a SIGPIPE that would end the test. A
  // short send counts as a failure.
  if (::send(fd, request.data(), request.size(), MSG_NOSIGNAL) !=
      static_cast<ssize_t>(request.size())) {
    return Error::fromErrno(errno, "send");
  }
  std::string raw;
  char buf[16384];
  // Reads until the peer closes, as Connection: close asks. A receive time-out surfaces as a recv
  // error.
  while (true) {
    const ssize_t n = ::recv(fd, buf, sizeof buf, 0);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return Error::fromErrno(errno, "recv");
    if (n == 0) break;
    raw.append(buf, static_cast<size_t>(n));
  }
  // "HTTP/1.1 200 OK\r\n...\r\n\r\nbody"
  const size_t sp = raw.find(' ');
  const size_t headerEnd = raw.find("\r\n\r\n");
  // The status is the three characters after the first space: in "HTTP/1.1 200 OK", sp is 8 and
  // chars 9 to 11 give 200.
  if (sp == std::string::npos || headerEnd == std::string::npos || sp + 4 > raw.size()) {
    return Error(Code::kInvalidArgument, "malformed HTTP answer");
  }
  HttpAnswer answer;
  std::from_chars(raw.data() + sp + 1, raw.data() + sp + 4, answer.status);
  // The body is everything after the blank line; it is not parsed further.
  answer.body = raw.substr(headerEnd + 4);
  // A chunked answer is decoded here; the metrics server answers with Content-Length.
  return answer;
}

}  // namespace quellbar::testing
