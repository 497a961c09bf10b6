/*
 * Tests probeHealth and the health-socket task together: probeHealth is first checked against a
 * plain HttpServer on a Unix socket, for answers, missing or refusing sockets and a listener that
 * never answers, then against tasks started by startHealthSocketTask. HealthTask owns one task
 * with a stop_source of its own and joins it on stop, so a test can end one task while another
 * keeps running. All tasks of a test share one FakeClock, so a retry happens only when the test
 * advances it, and waitForSleepers tells the test that a task is parked in its retry sleep before
 * the log is checked.
 */
#include "cmd/health_socket.h"

#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstring>
#include <filesystem>
#include <functional>
#include <stop_token>

#include "base/testing.h"
#include "cmd/probe.h"
#include "http/testing.h"
#include "http/unix_socket.h"
#include "log/testing.h"

namespace quellbar {
namespace {

using namespace std::chrono_literals;

class TempDir {
 public:
  TempDir() {
    // mkdtemp fills in the six X's in place, so the template has to be a writable array and not a
    // string literal.
    char tmpl[] = "/tmp/quellbar-health-XXXXXX";
    path_ = ::mkdtemp(tmpl);
  }
  // remove_all also takes the socket files that the tests create inside the directory.
  ~TempDir() { std::filesystem::remove_all(path_); }
  const std::string& path() const { return path_; }

 private:
  std::string path_;
};

// Polls `check` every 10 ms for up to `timeout`.
bool eventually(const std::function<bool()>& check, std::chrono::milliseconds timeout = 5s) {
  // The deadline is checked only after a failed check, so the check runs at least once, and a
  // check made just after the deadline still decides the result.
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  while (!check()) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::sleep_for(10ms);
  }
  return true;
}

// The status and body are captured by value, so the handler stays valid after this call returns.
HttpHandler answering(int status, const std::string& body) {
  return [status, body](const HttpRequest&) {
    HttpResponse r;
    r.status = status;
    r.body = body;
    return r;
  };
}

TEST(ProbeHealth, ExitsZeroOnlyFor200InTime) {
  TempDir dir;
  const std::string served = dir.path() + "/served.sock";
  auto listener = UnixListener::listen(served);
  ASSERT_TRUE(listener) << listener.error().message();
  HttpRouter router;
  router.handle("/ok", answering(200, "ok\n"));
  router.handle("/waiting", answering(503, "waiting for another process to free queue 100\nx\n"));
  router.handle("/empty", answering(500, ""));
  // dup gives the server a descriptor of its own, so the listener and the server each close their
  // own when they go.
  auto server = HttpServer::adopt(::dup(listener->fd()), "test", router);
  ASSERT_TRUE(server) << server.error().message();
  testing::RunningServer running(std::move(*server));

  // A socket file whose process has stopped listening, and a listener that never answers.
  const std::string stale = dir.path() + "/stale.sock";
  // Nothing ever accepts on the silent socket, but the kernel still completes connects into its
  // backlog, so a client connects and then waits for an answer until its timeout.
  const std::string silent = dir.path() + "/silent.sock";
  auto staleListener = UnixListener::listen(stale);
  auto silentListener = UnixListener::listen(silent);
  ASSERT_TRUE(staleListener && silentListener);
  ::shutdown(staleListener->fd(), SHUT_RDWR);  // a listening socket shut down refuses connects

  struct Case {
    const char* name;
    std::string socket;
    std::string path;
    int status;
    bool answered;
    std::string line;  // the whole line for an answer, a part of it otherwise
  };
  // The 404 line is the code followed by the router's own body for an unknown path; the three
  // failure cases expect ENOENT, ECONNREFUSED and the timeout text respectively.
  const Case cases[] = {
      {"200", served, "/ok", 0, true, "200 ok"},
      {"503 with its reason", served, "/waiting", 1, true,
       "503 waiting for another process to free queue 100"},
      {"500 without a body", served, "/empty", 1, true, "500"},
      {"unknown path", served, "/nope", 1, true, "404 404 page not found"},
      {"no socket", dir.path() + "/none.sock", "/ok", 1, false,
       "cannot connect to " + dir.path() + "/none.sock: No such file or directory"},
      {"nobody listens", stale, "/ok", 1, false,
       "cannot connect to " + stale + ": Connection refused"},
      {"no answer", silent, "/ok", 1, false, "no answer from " + silent + " within 300 ms"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // With a 300 ms timeout each case must end well under 1 s, which shows that the silent socket
    // is cut off by the timeout and not by something longer.
    const auto start = std::chrono::steady_clock::now();
    ProbeOutcome out = probeHealth(c.socket, c.path, 300ms);
    EXPECT_LT(std::chrono::steady_clock::now() - start, 1s);
    EXPECT_EQ(out.status, c.status);
    EXPECT_EQ(out.answered, c.answered);
    // An answer is compared whole; a failure line only by substring, since only that part of its
    // wording is pinned.
    if (c.answered) {
      EXPECT_EQ(out.line, c.line);
    } else {
      EXPECT_NE(out.line.find(c.line), std::string::npos) << out.line;
    }
  }
}

// A health socket task of its own, stopped by stop().
class HealthTask {
 public:
  // stop_ is declared before task_, so it is constructed first and its token is valid when the
  // task is started in this initializer list; the task watches this token, not the jthread's own.
  HealthTask(const std::string& path, const HealthState& state, const Logger& log, Clock& clock)
      : task_(startHealthSocketTask(
            path, [state] { return state; }, Context{stop_.get_token(), log}, clock)) {}
  ~HealthTask() { stop(); }
  // After the join the thread is no longer joinable, so calling stop again, as the destructor
  // does, only repeats the request.
  void stop() {
    stop_.request_stop();
    if (task_.joinable()) task_.join();
  }

 private:
  std::stop_source stop_;
  std::jthread task_;
};

// All three flags true with queue 100: readyz answers "200 ok", as the second test expects from
// the first task.
HealthState ready() {
  HealthState s;
  s.cachesSynced = s.queueHeld = s.tableInSync = true;
  s.queueNum = 100;
  return s;
}

// A bind error without queueHeld: readyz answers "503 waiting for another process to free queue
// 100" while healthz still answers "200 ok", which the tests use to tell this task from a ready
// one.
HealthState waitingForQueue() {
  HealthState s;
  s.cachesSynced = true;
  s.queueNum = 100;
  s.queueBindErrno = EPERM;
  return s;
}

// The socket goes into a run subdirectory that mkdtemp did not create, so the answers show that
// the task makes the missing directory on its way.
TEST(HealthSocket, AnswersAsTheControllerSaysAndRemovesItsFileAtTheStop) {
  TempDir dir;
  const std::string path = dir.path() + "/run/health.sock";
  testing::LogCapture log;
  testing::FakeClock clock;
  HealthTask task(path, waitingForQueue(), log.logger(), clock);
  // The task binds on its own thread, so the first probes may find no socket yet.
  ASSERT_TRUE(eventually([&] { return probeHealth(path, "/healthz").answered; }));
  EXPECT_EQ(probeHealth(path, "/healthz").line, "200 ok");
  ProbeOutcome readyz = probeHealth(path, "/readyz");
  EXPECT_EQ(readyz.line, "503 waiting for another process to free queue 100");
  EXPECT_EQ(readyz.status, 1);
  EXPECT_TRUE(log.contains("\"Serving health\" path=\"" + path + "\"")) << log.text();

  // The file must be gone once stop returns, since the task removes it before the join completes.
  task.stop();
  EXPECT_FALSE(std::filesystem::exists(path));
}

TEST(HealthSocket, ASecondTaskLeavesTheFirstOnesSocketAndTakesItOnceFree) {
  TempDir dir;
  const std::string path = dir.path() + "/health.sock";
  testing::LogCapture firstLog, secondLog;
  testing::FakeClock clock;
  // The first task is held by a pointer so that it can be stopped while the second keeps running
  // until the end of the test.
  auto first = std::make_unique<HealthTask>(path, ready(), firstLog.logger(), clock);
  ASSERT_TRUE(eventually([&] { return probeHealth(path, "/readyz").answered; }));

  HealthTask second(path, waitingForQueue(), secondLog.logger(), clock);
  // One sleeper means the second task has failed its first try and is parked in its retry sleep,
  // so its busy message is already logged.
  clock.waitForSleepers(1);
  const std::string busy = "\"Health socket is served by another process\"";
  EXPECT_TRUE(secondLog.contains(busy)) << secondLog.text();
  EXPECT_TRUE(secondLog.contains("path=\"" + path + "\"")) << secondLog.text();
  // Each advance of 1 s triggers one more try that fails again, while the first task keeps
  // answering with its ready line.
  for (int i = 0; i < 3; ++i) {
    clock.advance(1s);
    clock.waitForSleepers(1);
    EXPECT_EQ(probeHealth(path, "/readyz").line, "200 ok") << "the first one still answers";
  }
  EXPECT_EQ(secondLog.count(busy), 1u) << "a lasting failure is logged once";

  // The first one goes; the second takes the path at its next try.
  first->stop();
  // With the first task stopped and its file removed, one advance wakes the second task, whose
  // waiting line then shows that it serves the path.
  clock.advance(1s);
  EXPECT_TRUE(eventually([&] {
    return probeHealth(path, "/readyz").line == "503 waiting for another process to free queue 100";
  })) << secondLog.text();
}

TEST(HealthSocket, PutsBackAFileRemovedUnderIt) {
  TempDir dir;
  const std::string path = dir.path() + "/health.sock";
  testing::LogCapture log;
  testing::FakeClock clock;
  HealthTask task(path, ready(), log.logger(), clock);
  ASSERT_TRUE(eventually([&] { return probeHealth(path, "/healthz").answered; }));
  // The task's listening socket stays open after the unlink, but no client can reach it by path
  // any more.
  ASSERT_EQ(::unlink(path.c_str()), 0);
  // The clock is not advanced here, so noticing the removed file and binding again does not wait
  // on the fake clock's sleeps.
  EXPECT_TRUE(eventually([&] { return probeHealth(path, "/healthz").line == "200 ok"; }))
      << log.text();
  EXPECT_TRUE(log.contains("\"Health socket file was removed or replaced\"")) << log.text();
}

}  // namespace
}  // namespace quellbar
