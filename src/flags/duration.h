#pragma once
// Durations in the text form people type on command lines and read in logs: "5s", "1m30s",
// "250ms", "1.5h", "0". Both directions follow Go's time package, so flag values and log
// lines look the same as in the wider cluster tooling.
#include <chrono>
#include <string>
#include <string_view>

#include "base/error.h"

namespace quellbar {

// Parses a sequence of decimal numbers, each with an optional fraction and a unit suffix
// ("ns", "us", "µs", "ms", "s", "m", "h"), with an optional leading sign; "0" alone needs no
// unit. Errors (code kInvalidArgument) read like Go's: `time: invalid duration "x"`,
// `time: missing unit in duration "1"`, `time: unknown unit "d" in duration "1d"`.
Result<std::chrono::nanoseconds> parseDuration(std::string_view text);

// The Go text form: "0s", "12ns", "1.5µs", "250ms", "5s", "1m30s", "1h0m0s", "-2s".
std::string formatDuration(std::chrono::nanoseconds d);

// As formatDuration, into `out` (at least 32 bytes); returns the length. Does not allocate.
size_t formatDurationTo(std::chrono::nanoseconds d, char* out);

}  // namespace quellbar
