#pragma once
// The end of a task that met an exception. The top of every thread of the process runs its
// body through runTask: an exception that escapes it is logged at error level as "Observed a
// panic" with its text and the stack trace, and the process ends. Nothing else is safe: the
// task's work (answering packets, keeping the ruleset, watching the cluster) would silently
// stop while the process looked alive, and std::terminate would leave no report.
#include <fmt/format.h>

#include <string_view>
#include <system_error>
#include <thread>
#include <utility>

#include "base/error.h"
#include "log/log.h"

namespace quellbar {

// Logs "Observed a panic" on `log` with keys "panic" (`what`) and "stacktrace" (the calling
// thread's stack, one frame a line), flushes the process output and ends the process with
// status 2 without running destructors: other tasks may still use what they would destroy,
// and joining them could wait forever. Safe from any thread.
[[noreturn]] void panic(const Logger& log, std::string_view what);

// panic() with the text of the exception being handled ("unknown exception" for one that is
// not a std::exception). Call it only inside a catch block.
[[noreturn]] void panicOnCurrentException(const Logger& log);

// Runs `body` as the top of a task: an exception escaping it goes to panicOnCurrentException.
template <class F>
void runTask(const Logger& log, F&& body) noexcept {
  try {
    std::forward<F>(body)();
  } catch (...) {
    panicOnCurrentException(log);
  }
}

// Starts a std::jthread running `f` with `args`. A thread the system cannot create (the
// std::system_error of the constructor: EAGAIN when the process or the system has no threads
// left) becomes an error of Code::kSystem with that errno: "could not start <what>: <cause>".
template <class F, class... A>
Result<std::jthread> startThread(std::string_view what, F&& f, A&&... args) {
  try {
    return std::jthread(std::forward<F>(f), std::forward<A>(args)...);
  } catch (const std::system_error& e) {
    return Error(Code::kSystem, fmt::format("could not start {}: {}", what, e.code().message()),
                 e.code().value());
  }
}

}  // namespace quellbar
