#pragma once
// The logging configuration of the process: its eight command-line flags, its validation
// (field errors with exact texts) and applying it to the process output.
#include <chrono>
#include <cstdint>
#include <string>
#include <vector>

#include "base/error.h"
#include "flags/flags.h"
#include "flags/vmodule.h"

namespace quellbar {

// The recommended defaults are the member initialisers: format "text", flushes every 5 s.
struct LoggingConfig {
  std::string format = "text";
  std::chrono::nanoseconds flushFrequency = std::chrono::seconds(5);
  int verbosity = 0;
  std::vector<VModuleEntry> vmodule;
  // Options of one format. Both are gated by LoggingAlphaOptions, which this process cannot
  // turn on, so anything but the zero values is rejected.
  struct FormatOptions {
    bool splitStream = false;
    int64_t infoBufferSize = 0;
  };
  FormatOptions text;
  FormatOptions json;
};

// The registered formats for the help text: each name quoted, with " (gated by FEATURE)" when
// it needs a feature other than LoggingStableOptions, sorted and joined with ", ".
std::string permittedLogFormats();

// Adds logging-format, log-flush-frequency, v, vmodule, log-text-split-stream,
// log-text-info-buffer-size, log-json-split-stream and log-json-info-buffer-size, in that
// order, writing into `config`, which must outlive the flag set's parsing.
void addLoggingFlags(LoggingConfig& config, FlagSet& flags);

// The field errors of `config`, as one error (code kInvalidArgument) whose message is a single
// field error ("format: Invalid value: \"xml\": Unsupported log format") or several distinct
// ones joined with ", " between "[" and "]".
Status validateLoggingConfig(const LoggingConfig& config);

// Validates, then sets the process output's format, verbosity and -vmodule.
Status validateAndApplyLoggingConfig(const LoggingConfig& config);

}  // namespace quellbar
