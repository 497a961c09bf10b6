#include "log/panic.h"

#include <gtest/gtest.h>
#include <sys/resource.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <stdexcept>
#include <thread>

#include "base/root_testing.h"

namespace quellbar {
namespace {

// The process output is standard output; the death tests read standard error.
TEST(PanicDeathTest, AnExceptionEscapingATaskIsReportedWithItsStackAndEndsTheProcess) {
  struct Case {
    const char* name;
    void (*raise)();
    const char* text;
  };
  const Case cases[] = {
      {"std::exception", [] { throw std::runtime_error("index out of range"); },
       "index out of range"},
      {"anything else", [] { throw 42; }, "unknown exception"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // On a thread of its own, as the tasks run; the thread is never joined, as the process
    // ends first.
    EXPECT_EXIT(
        {
          dup2(2, 1);
          std::jthread task([&] { runTask(processLogger(), c.raise); });
          task.join();
          std::exit(0);  // NOLINT(concurrency-mt-unsafe): the child of the death test
        },
        ::testing::ExitedWithCode(2),
        std::string(R"(E[0-9]{4} .*"Observed a panic" panic=")") + c.text +
            R"(" stacktrace=<.*\[0x[0-9a-f]+\])");
  }
}

TEST(StartThreadDeathTest, AThreadTheSystemCannotCreateIsAnError) {
  REQUIRE_ROOT();
  // A user without threads left: no process limit for it, and no capability to pass over it.
  EXPECT_EXIT(
      {
        dup2(2, 1);
        rlimit none = {};
        if (setrlimit(RLIMIT_NPROC, &none) != 0 || setresuid(65534, 65534, 65534) != 0) {
          std::_Exit(1);
        }
        Result<std::jthread> t = startThread("the test task", [] {});
        // _Exit: LeakSanitizer's check at exit needs a thread of its own.
        if (t) std::_Exit(4);
        std::fprintf(stderr, "%s errno=%d\n", t.error().message().c_str(), t.error().errnum());
        std::_Exit(3);
      },
      ::testing::ExitedWithCode(3),
      "could not start the test task: Resource temporarily unavailable errno=11");

  std::atomic<bool> ran = false;
  Result<std::jthread> started = startThread("a test task", [&] { ran = true; });
  ASSERT_TRUE(started) << started.error().message();
  started->join();
  EXPECT_TRUE(ran);
}

}  // namespace
}  // namespace quellbar
