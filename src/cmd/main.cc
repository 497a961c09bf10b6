/*
 * Entry point: passes the arguments after the program name to runAgent and turns any exception
 * that escapes it into a panic report on the process logger.
 */
#include <exception>
#include <string>
#include <vector>

#include "cmd/startup.h"
#include "log/log.h"
#include "log/panic.h"

int main(int argc, char** argv) {
  // With argc 0 both ends are argv itself, giving an empty argument list.
  std::vector<std::string> args(argv + (argc > 0 ? 1 : 0), argv + argc);
  try {
    quellbar::runAgent(args);
  } catch (...) {
    quellbar::panicOnCurrentException(quellbar::processLogger());
  }
}
