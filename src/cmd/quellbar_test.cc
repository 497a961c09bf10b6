// Runs the built agent as a child process and checks its exit statuses and messages.
#include <fcntl.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <sched.h>
#include <signal.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <thread>

#include "base/root_testing.h"
#include "http/server.h"
#include "http/testing.h"
#include "http/unix_socket.h"

namespace quellbar {
namespace {

using ::testing::HasSubstr;
using ::testing::StartsWith;
using namespace std::chrono_literals;

// placeServiceAccount makes this path under a fresh /run, which /var/run points to.
constexpr const char* kServiceAccountDir = "/var/run/secrets/corvane.io/serviceaccount";

// One run of the agent with its standard output and error collected.
class Agent {
 public:
  // `serviceAccount`: when not empty, the child gets a private mount namespace in which that
  // directory appears at the service-account path.
  Agent(std::vector<std::string> args, std::vector<std::string> env,
        const std::string& serviceAccount = "") {
    // O_CLOEXEC closes the original pipe ends at exec; the copies made by dup2 onto 1 and 2 lose
    // that flag and survive.
    int out[2], err[2];
    EXPECT_EQ(pipe2(out, O_CLOEXEC), 0);
    EXPECT_EQ(pipe2(err, O_CLOEXEC), 0);
    std::vector<std::string> argv = {QUELLBAR_BINARY};
    argv.insert(argv.end(), args.begin(), args.end());
    // The argument and environment arrays are built before fork, so the child makes only system
    // calls between fork and exec.
    std::vector<char*> cargv, cenv;
    for (auto& a : argv) cargv.push_back(a.data());
    cargv.push_back(nullptr);
    for (auto& e : env) cenv.push_back(e.data());
    cenv.push_back(nullptr);
    pid_ = fork();
    if (pid_ == 0) {
      dup2(out[1], 1);
      dup2(err[1], 2);
      // Exit 120 marks a failed namespace set-up and 121 a failed exec, which tests can tell from
      // the agent's own statuses.
      if (!serviceAccount.empty() && !placeServiceAccount(serviceAccount.c_str())) _exit(120);
      execve(cargv[0], cargv.data(), cenv.data());
      _exit(121);
    }
    // The parent closes its copies of the write ends, so the reader sees end of file once the
    // child and its descendants close theirs.
    close(out[1]);
    close(err[1]);
    reader_ = std::thread([this, o = out[0], e = err[0]] { collect(o, e); });
  }

  // A child that was never waited for is killed and reaped, so no test leaves an agent running
  // behind it.
  ~Agent() {
    if (!reaped_) {
      kill(pid_, SIGKILL);
      wait();
    }
    if (reader_.joinable()) reader_.join();
  }

  // Waits up to `timeout` until standard output holds `part`.
  bool waitForOutput(std::string_view part, std::chrono::seconds timeout = 20s) {
    std::unique_lock lock(mu_);
    // The wait also ends when both streams are closed; the second find tells that case from
    // finding the text.
    return cv_.wait_for(lock, timeout, [&] {
      return out_.find(part) != std::string::npos || done_;
    }) && out_.find(part) != std::string::npos;
  }

  void signal(int sig) { kill(pid_, sig); }
  bool running() {
    int status = 0;
    // waitpid with WNOHANG returns 0 while the child still runs.
    return !reaped_ && waitpid(pid_, &status, WNOHANG) == 0;
  }

  // The wait status; the child is killed after 30 seconds.
  int wait() {
    // The status is kept after the first reap, since the child cannot be waited for twice.
    if (reaped_) return status_;
    auto deadline = std::chrono::steady_clock::now() + 30s;
    while (waitpid(pid_, &status_, WNOHANG) == 0) {
      if (std::chrono::steady_clock::now() > deadline) {
        ADD_FAILURE() << "agent still running after 30 s";
        kill(pid_, SIGKILL);
        waitpid(pid_, &status_, 0);
        break;
      }
      std::this_thread::sleep_for(10ms);
    }
    reaped_ = true;
    // Joining the reader after the reap means out() and err() hold everything the child wrote.
    if (reader_.joinable()) reader_.join();
    return status_;
  }
  int exitCode() {
    int s = wait();
    // A death by signal gives its negative number, so SIGKILL gives -9 and never collides with an
    // exit code.
    return WIFEXITED(s) ? WEXITSTATUS(s) : -WTERMSIG(s);
  }
  std::string out() {
    std::lock_guard lock(mu_);
    return out_;
  }
  std::string err() {
    std::lock_guard lock(mu_);
    return err_;
  }

 private:
  // In the child, before exec: only system calls.
  static bool placeServiceAccount(const char* dir) {
    // A mount namespace of the child's own, made private recursively so that the mounts below do
    // not reach the host's namespace.
    if (unshare(CLONE_NEWNS) != 0) return false;
    if (mount("none", "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0) return false;
    // A fresh /run (the target of /var/run) for this namespace only, so that the host's
    // file system is not touched.
    if (mount("tmpfs", "/run", "tmpfs", 0, "mode=0755") != 0) return false;
    // Each level is created in turn, since mkdir makes only the last component.
    for (const char* d :
         {"/run/secrets", "/run/secrets/corvane.io", "/run/secrets/corvane.io/serviceaccount"}) {
      if (mkdir(d, 0755) != 0) return false;
    }
    // The bind mount puts the test's directory at the path the agent reads.
    return mount(dir, kServiceAccountDir, nullptr, MS_BIND, nullptr) == 0;
  }

  void collect(int outFd, int errFd) {
    pollfd fds[2] = {{outFd, POLLIN, 0}, {errFd, POLLIN, 0}};
    // Counts the streams still open; each reaches zero only by end of file or a read error.
    int open = 2;
    while (open > 0) {
      if (poll(fds, 2, -1) < 0) {
        if (errno == EINTR) continue;
        break;
      }
      for (int i = 0; i < 2; ++i) {
        // A closed stream is marked with -1, which poll ignores, and skipped here as well.
        if (fds[i].fd < 0 || fds[i].revents == 0) continue;
        char buf[4096];
        // A hang-up also sets revents, and the read then returns 0, which closes that stream.
        ssize_t n = read(fds[i].fd, buf, sizeof buf);
        std::lock_guard lock(mu_);
        if (n <= 0) {
          close(fds[i].fd);
          fds[i].fd = -1;
          --open;
        } else {
          (i == 0 ? out_ : err_).append(buf, static_cast<size_t>(n));
        }
        // Waiters are woken after each read so waitForOutput sees new text at once.
        cv_.notify_all();
      }
    }
    std::lock_guard lock(mu_);
    done_ = true;
    cv_.notify_all();
  }

  pid_t pid_ = -1;
  int status_ = 0;
  bool reaped_ = false;
  std::thread reader_;
  std::mutex mu_;
  std::condition_variable cv_;
  std::string out_, err_;
  bool done_ = false;
};

// Only PATH is set, so the service variables are absent and the agent counts as outside a cluster.
std::vector<std::string> baseEnv() { return {"PATH=/usr/bin:/bin"}; }

// A service-account directory with a token and a CA file, removed at the end.
class ServiceAccount {
 public:
  // cmdInClusterConfig checks only that the token and CA file can be read, so their contents need
  // not be valid.
  ServiceAccount() {
    char tmpl[] = "/tmp/quellbar-sa-XXXXXX";
    dir_ = mkdtemp(tmpl);
    std::ofstream(dir_ + "/token") << "test-token";
    std::ofstream(dir_ + "/ca.crt") << "-----BEGIN CERTIFICATE-----\n";
    std::ofstream(dir_ + "/namespace") << "kube-system";
  }
  ~ServiceAccount() { std::filesystem::remove_all(dir_); }
  const std::string& dir() const { return dir_; }

 private:
  std::string dir_;
};

// Flag errors exit 2 with usage text on standard error, while failures after start-up exit 1 or
// 255 and land in the log on standard output.
TEST(Agent, ExitStatusesAndMessages) {
  struct Case {
    const char* name;
    std::vector<std::string> args;
    int code;
    std::string errPart;      // in standard error
    std::string outPart;      // in standard output
    bool errIsWhole = false;  // standard error holds errPart and nothing else
  };
  // An empty outPart matches any output; errIsWhole cases must print exactly their message and
  // nothing else on standard error.
  const Case cases[] = {
      {"outside a cluster", {}, 2, "unable to load in-cluster configuration", "\"called\""},
      {"help", {"-h"}, 0, "Usage: quellbar [options]\n\n  -admin-network-policy\n", ""},
      {"help with two dashes", {"--help"}, 0, "Usage: quellbar [options]\n\n", ""},
      {"unknown flag", {"-nope"}, 2, "flag provided but not defined: -nope\nUsage: quellbar", ""},
      {"bad integer",
       {"-nfqueue-id=x"},
       2,
       "invalid value \"x\" for flag -nfqueue-id: parse error\nUsage: quellbar [options]",
       ""},
      {"missing value",
       {"-metrics-bind-address"},
       2,
       "flag needs an argument: -metrics-bind-address\n",
       ""},
      {"bad boolean",
       {"-fail-open=yes"},
       2,
       "invalid boolean value \"yes\" for -fail-open: parse error\n",
       ""},
      {"malformed vmodule",
       {"-vmodule=packet"},
       2,
       "invalid value \"packet\" for flag -vmodule: \"packet\" does not have the pattern=N "
       "format\n",
       ""},
      {"metrics address without port",
       {"-metrics-bind-address=9080"},
       1,
       "",
       "\"parsing metrics bind address\" error=\"address 9080: missing port in address\" "
       "address=\"9080\""},
      {"blank hostname override",
       {"-hostname-override=   "},
       255,
       "",
       "\"can not obtain the node name, use the hostname-override flag if you want to set it "
       "to a specific value: empty hostname is invalid\""},
      {"unsupported format",
       {"-logging-format=xml"},
       1,
       "format: Invalid value: \"xml\": Unsupported log format\n",
       "",
       true},
      {"vmodule with json",
       {"-logging-format=json", "-vmodule=packet=2"},
       1,
       "vmodule: Forbidden: Only supported for text log format\n",
       "",
       true},
      {"split stream",
       {"-log-text-split-stream"},
       1,
       "options.text.splitStream: Forbidden: Feature LoggingAlphaOptions is disabled\n",
       "",
       true},
      {"probe of a path the agent does not serve",
       {"-probe=/metrics"},
       2,
       "invalid value \"/metrics\" for flag -probe: want /healthz or /readyz\n",
       "",
       true},
      {"probe without a socket",
       {"-probe=/healthz", "-health-socket="},
       2,
       "-probe needs a -health-socket to ask\n",
       "",
       true},
      {"probe of no agent, without the agent's start-up",
       {"-probe=/readyz", "-health-socket=/nonexistent/health.sock", "-logging-format=xml"},
       1,
       "probe /readyz: cannot connect to /nonexistent/health.sock: No such file or directory\n",
       "",
       true},
      {"json output",
       {"-logging-format=json", "-v=2"},
       2,
       "unable to load in-cluster",
       R"("msg":"flag","v":0,"name":"logging-format","value":"json")"},
  };
  // Each case runs a fresh agent outside a cluster, so a case that passes its flags still ends
  // with exit 2 at the configuration load.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Agent agent(c.args, baseEnv());
    EXPECT_EQ(agent.exitCode(), c.code) << agent.err() << agent.out();
    if (c.errIsWhole) {
      EXPECT_EQ(agent.err(), c.errPart);
    } else {
      EXPECT_THAT(agent.err(), HasSubstr(c.errPart));
    }
    EXPECT_THAT(agent.out(), HasSubstr(c.outPart));
  }
}

// The test's own server plays the agent, so the probe mode is checked without a running agent.
TEST(Agent, ProbePrintsTheAnswersFirstLineAndExitsZeroOnlyFor200) {
  char tmpl[] = "/tmp/quellbar-probe-XXXXXX";
  const std::string dir = mkdtemp(tmpl);
  const std::string socket = dir + "/health.sock";
  {
    auto listener = UnixListener::listen(socket);
    ASSERT_TRUE(listener) << listener.error().message();
    HttpRouter router;
    auto answer = [](int status, const std::string& body) {
      return [status, body](const HttpRequest&) {
        HttpResponse r;
        r.status = status;
        r.body = body;
        return r;
      };
    };
    router.handle("/healthz", answer(200, "ok\n"));
    router.handle("/readyz", answer(503, "holding\nsecond line\n"));
    auto server = HttpServer::adopt(dup(listener->fd()), "test", router);
    ASSERT_TRUE(server) << server.error().message();
    testing::RunningServer running(std::move(*server));

    // The probe prints its line with a newline on standard output and nothing on standard error.
    Agent healthz({"-probe=/healthz", "-health-socket=" + socket}, baseEnv());
    EXPECT_EQ(healthz.exitCode(), 0) << healthz.err();
    EXPECT_EQ(healthz.out(), "200 ok\n");
    EXPECT_EQ(healthz.err(), "");
    // Two dashes and a value in the next argument are accepted as well, and a 503 gives exit 1
    // with only the body's first line.
    Agent readyz({"--health-socket", socket, "--probe", "/readyz"}, baseEnv());
    EXPECT_EQ(readyz.exitCode(), 1) << readyz.err();
    EXPECT_EQ(readyz.out(), "503 holding\n");
  }
  std::filesystem::remove_all(dir);
}

// "extra" is the first argument that is not a flag, so "-v=3" after it is an argument and v stays
// 0, as the expected lines show.
TEST(Agent, LogsArgumentsAndEveryFlagInNameOrder) {
  Agent agent({"-fail-open", "-nfqueue-id", "7", "extra", "-v=3"}, baseEnv());
  EXPECT_EQ(agent.exitCode(), 2);
  std::string out = agent.out();
  EXPECT_THAT(out, HasSubstr(R"("called" args=["extra" "-v=3"])"));
  size_t last = 0;
  for (const char* line :
       {R"("flag" name="admin-network-policy" value="false")",
        R"("flag" name="dry-run" value="false")", R"("flag" name="fail-open" value="true")",
        R"("flag" name="health-socket" value="/run/quellbar/health.sock")",
        R"("flag" name="log-denied" value="false")", R"("flag" name="logging-format" value="text")",
        R"("flag" name="metrics-bind-address" value=":9080")",
        R"("flag" name="netfilter-bug-1766-fix" value="true")",
        R"("flag" name="nfqueue-id" value="7")", R"("flag" name="v" value="0")",
        R"("flag" name="vmodule" value="")"}) {
    size_t at = out.find(line);
    ASSERT_NE(at, std::string::npos) << line << "\n" << out;
    // Each line must appear after the one before, which checks the order by name.
    EXPECT_GT(at, last) << line;
    last = at;
  }
}

// An empty host with a port and a mounted service account still counts as outside a cluster.
TEST(Agent, EmptyServiceVariablesMeanOutsideACluster) {
  // Root is needed for the private mount namespace.
  REQUIRE_ROOT();
  ServiceAccount sa;
  Agent agent({}, {"PATH=/usr/bin:/bin", "CORVANE_SERVICE_HOST=", "CORVANE_SERVICE_PORT=443"},
              sa.dir());
  EXPECT_EQ(agent.exitCode(), 2);
  EXPECT_THAT(agent.err(), HasSubstr("unable to load in-cluster configuration"));
}

std::vector<std::string> clusterEnv() {
  return {"PATH=/usr/bin:/bin", "CORVANE_SERVICE_HOST=127.0.0.1", "CORVANE_SERVICE_PORT=6443"};
}

TEST(Agent, MissingTokenMeansOutsideACluster) {
  REQUIRE_ROOT();
  ServiceAccount sa;
  std::filesystem::remove(sa.dir() + "/token");
  Agent agent({}, clusterEnv(), sa.dir());
  // An exit of 120 means the namespace could not be built, not that the agent failed.
  ASSERT_NE(agent.exitCode(), 120) << "cannot build a private mount namespace";
  EXPECT_EQ(agent.exitCode(), 2);
  EXPECT_THAT(agent.err(), HasSubstr("token"));
}

TEST(Agent, SigintEndsTheRunWithStatusZeroAfterTheGracePeriod) {
  REQUIRE_ROOT();
  ServiceAccount sa;
  Agent agent({"-metrics-bind-address=127.0.0.1:0", "-hostname-override=Node-A"}, clusterEnv(),
              sa.dir());
  // "called" is logged once SIGINT is being watched.
  ASSERT_TRUE(agent.waitForOutput("\"called\"")) << agent.err() << agent.out();
  auto start = std::chrono::steady_clock::now();
  agent.signal(SIGINT);
  // After 1 s the agent must still run, since the stop waits out a grace period.
  std::this_thread::sleep_for(1s);
  EXPECT_TRUE(agent.running()) << "the grace period was cut short";
  // A second SIGINT must not cut the grace period short; the whole run after the first one must
  // last at least 5 s.
  agent.signal(SIGINT);  // changes nothing
  EXPECT_EQ(agent.exitCode(), 0) << agent.err() << agent.out();
  EXPECT_GE(std::chrono::steady_clock::now() - start, 5s);
  EXPECT_EQ(agent.err(), "");
}

TEST(Agent, SigtermEndsTheRunAsSigintDoesAndSaysSo) {
  REQUIRE_ROOT();
  ServiceAccount sa;
  Agent agent({"-metrics-bind-address=127.0.0.1:0"}, clusterEnv(), sa.dir());
  ASSERT_TRUE(agent.waitForOutput("\"called\"")) << agent.err() << agent.out();
  agent.signal(SIGTERM);
  EXPECT_EQ(agent.exitCode(), 0) << agent.err() << agent.out();
  // SIGTERM stops the run like SIGINT, and the log names the signal.
  EXPECT_THAT(agent.out(), HasSubstr("\"Stopping\" signal=\"SIGTERM\"")) << agent.out();
}

TEST(Agent, HoldBoundsOutOfRangeAreRefused) {
  for (const char* flag : {"-hold-packets=-1", "-hold-packets=1048577", "-hold-timeout=-1s"}) {
    // Flag checks fail before any environment is read, so an empty environment is enough here.
    Agent agent({flag}, {}, "");
    EXPECT_EQ(agent.exitCode(), 2) << flag;
    // substr(1, 12) drops the dash and keeps the flag name, "hold-packets" or "hold-timeout", both
    // 12 characters long.
    EXPECT_THAT(agent.err(), HasSubstr(std::string(flag).substr(1, 12))) << agent.err();
  }
}

}  // namespace
}  // namespace quellbar
