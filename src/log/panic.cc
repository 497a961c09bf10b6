/*
 * Writes one error record carrying the thread's stack trace, flushes the logger and the process
 * log, and ends the process. panicOnCurrentException rethrows the exception being handled so that
 * its type picks the text passed to panic.
 */
#include "log/panic.h"

#include <execinfo.h>

#include <cstdlib>
#include <exception>
#include <string>

namespace quellbar {
namespace {

std::string stackTrace() {
  void* frames[64];
  const int n = backtrace(frames, 64);
  // backtrace_symbols returns one allocated block, which is freed once below. If it fails, every
  // frame prints as "?".
  char** symbols = backtrace_symbols(frames, n);
  std::string out;
  for (int i = 0; i < n; ++i) {
    out += symbols != nullptr ? symbols[i] : "?";
    out += '\n';
  }
  std::free(symbols);
  return out;
}

}  // namespace

void panic(const Logger& log, std::string_view what) {
  log.error("Observed a panic", "panic", std::string(what), "stacktrace", stackTrace());
  log.flush();
  flushProcessLog();
  std::_Exit(2);
}

void panicOnCurrentException(const Logger& log) {
  try {
    throw;
  } catch (const std::exception& e) {
    panic(log, e.what());
  } catch (...) {
    panic(log, "unknown exception");
  }
}

}  // namespace quellbar
