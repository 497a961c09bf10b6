#pragma once
// The `-vmodule` setting: a comma-separated list of pattern=N entries that raise the
// verbosity for the source files whose names match a pattern.
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"

namespace quellbar {

struct VModuleEntry {
  // A glob ('*' any run of characters, '?' one character) matched against the source file's
  // name without its directory and extension, or against the whole path (without extension)
  // when the pattern holds a '/'.
  std::string pattern;
  int level = 0;

  bool operator==(const VModuleEntry&) const = default;
};

// Parses "pattern=N[,pattern=N...]"; empty entries (a trailing comma, an empty value) are
// ignored. Errors (kInvalidArgument):
// `"x" does not have the pattern=N format` and `parsing verbosity in "a=x": <cause>`.
Result<std::vector<VModuleEntry>> parseVModule(std::string_view text);

// The entries in their "pattern=N,..." form.
std::string formatVModule(const std::vector<VModuleEntry>& entries);

}  // namespace quellbar
