#pragma once
// Test helpers for code that logs: a Logger whose records stay in memory.
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "log/log.h"

namespace quellbar::testing {

// A logger at a chosen verbosity (and format, -vmodule) whose records tests read back.
// Thread-safe: records may arrive from any thread while the test reads.
class LogCapture {
 public:
  explicit LogCapture(int verbosity = 0, LogFormat format = LogFormat::kText,
                      std::vector<VModuleEntry> vmodule = {});
  ~LogCapture();
  LogCapture(const LogCapture&) = delete;
  LogCapture& operator=(const LogCapture&) = delete;

  Logger logger() const { return logger_; }
  // Every record so far, in order, each without its final newline (a record with a
  // multi-line value spans several lines).
  std::vector<std::string> records() const;
  // All records as one text.
  std::string text() const;
  // Whether some record contains `part`, and how many do.
  bool contains(std::string_view part) const;
  size_t count(std::string_view part) const;
  // The first record that contains `part`, or "" when none does.
  std::string find(std::string_view part) const;
  void clear();

 private:
  class Memory;
  std::shared_ptr<Memory> memory_;
  Logger logger_;
};

}  // namespace quellbar::testing
