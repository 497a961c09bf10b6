/*
 * Defines the logging flags, checks a filled-in LoggingConfig and hands a valid one to the process
 * logger. addLoggingFlags binds each flag to a field of the caller's config. After parsing,
 * validateLoggingConfig collects every field error into one kInvalidArgument status.
 * validateAndApplyLoggingConfig runs that check before calling configureProcessLogging. One table,
 * kFormats, lists the formats and their feature gates and serves the help text, validation and the
 * final format lookup. The gates are fixed, and only the alpha gate is off.
 */
#include "log/config.h"

#include <algorithm>

#include "flags/strconv.h"
#include "log/log.h"

namespace quellbar {
namespace {

constexpr std::string_view kStable = "LoggingStableOptions";
constexpr std::string_view kBeta = "LoggingBetaOptions";
constexpr std::string_view kAlpha = "LoggingAlphaOptions";

struct RegisteredFormat {
  std::string_view name;
  std::string_view feature;
  LogFormat format;
};
// Each format names the gate it needs. "json" needs the beta gate, which featureEnabled reports as
// on, so both formats pass validation. An entry added here is listed in the help text and found by
// both validation and apply.
constexpr RegisteredFormat kFormats[] = {{"text", kStable, LogFormat::kText},
                                         {"json", kBeta, LogFormat::kJson}};

// The feature gates at their defaults: the process has no flag to change them.
bool featureEnabled(std::string_view feature) { return feature != kAlpha; }

// Linear search by exact, case-sensitive name, returning nullptr for any name not in kFormats.
const RegisteredFormat* findFormat(std::string_view name) {
  for (const RegisteredFormat& f : kFormats) {
    if (f.name == name) return &f;
  }
  return nullptr;
}

// One field error: "path: Kind: detail", with the offending value after an "Invalid value".
std::string invalid(std::string_view field, std::string_view value, std::string_view detail) {
  // goQuote puts the value in quotes with escapes, so a value holding a quote stays readable:
  // te"xt is shown as "te\"xt".
  return fmt::format("{}: Invalid value: {}: {}", field, goQuote(value), detail);
}
std::string forbidden(std::string_view field, std::string_view detail) {
  return fmt::format("{}: Forbidden: {}", field, detail);
}

constexpr std::string_view kSplitHelp =
    "[Alpha] In {} format, write error messages to stderr and info messages to stdout. The "
    "default is to write a single stream to stdout. Enable the LoggingAlphaOptions feature gate "
    "to use this.";
constexpr std::string_view kBufferHelp =
    "[Alpha] In {} format with split output streams, the info messages can be buffered for a "
    "while to increase performance. The default value of zero bytes disables buffering. The size "
    "can be specified as number of bytes (512), multiples of 1000 (1K), multiples of 1024 (2Ki), "
    "or powers of those (3M, 4G, 5Mi, 6Gi). Enable the LoggingAlphaOptions feature gate to use "
    "this.";

}  // namespace

std::string permittedLogFormats() {
  std::vector<std::string> entries;
  for (const RegisteredFormat& f : kFormats) {
    std::string e = fmt::format("\"{}\"", f.name);
    // Stable formats get no note; every other format names its gate.
    if (f.feature != kStable) e += fmt::format(" (gated by {})", f.feature);
    entries.push_back(std::move(e));
  }
  // Sorting uses the whole entry text, so the order follows the names. "json" (gated by
  // LoggingBetaOptions) comes before "text" even though kFormats lists text first.
  std::sort(entries.begin(), entries.end());
  std::string out;
  for (const std::string& e : entries) {
    if (!out.empty()) out += ", ";
    out += e;
  }
  return out;
}

void addLoggingFlags(LoggingConfig& c, FlagSet& flags) {
  flags.add("logging-format", stringValue(&c.format),
            fmt::format("Sets the log format. Permitted formats: {}.", permittedLogFormats()));
  flags.add("log-flush-frequency", durationValue(&c.flushFrequency),
            "Maximum number of seconds between log flushes");
  flags.add("v", levelValue(&c.verbosity), "number for the log level verbosity");
  flags.add("vmodule", vmoduleValue(&c.vmodule),
            "comma-separated list of pattern=N settings for file-filtered logging (only works "
            "for text log format)");
  flags.add("log-text-split-stream", boolValue(&c.text.splitStream),
            fmt::format(fmt::runtime(kSplitHelp), "text"));
  flags.add("log-text-info-buffer-size", quantityValue(&c.text.infoBufferSize),
            fmt::format(fmt::runtime(kBufferHelp), "text"));
  flags.add("log-json-split-stream", boolValue(&c.json.splitStream),
            fmt::format(fmt::runtime(kSplitHelp), "JSON"));
  flags.add("log-json-info-buffer-size", quantityValue(&c.json.infoBufferSize),
            fmt::format(fmt::runtime(kBufferHelp), "JSON"));
}

Status validateLoggingConfig(const LoggingConfig& c) {
  std::vector<std::string> errs;
  const RegisteredFormat* format = findFormat(c.format);
  if (format == nullptr) {
    errs.push_back(invalid("format", c.format, "Unsupported log format"));
  } else if (!featureEnabled(format->feature)) {
    errs.push_back(forbidden("format", fmt::format("Log format {} is disabled, see {} feature",
                                                   c.format, format->feature)));
  }
  // This compares the raw string, not the lookup result, so an unknown format combined with
  // -vmodule yields both this error and the format error.
  if (!c.vmodule.empty() && c.format != "text") {
    errs.push_back(forbidden("vmodule", "Only supported for text log format"));
  }
  const std::string alphaOff = fmt::format("Feature {} is disabled", kAlpha);
  // Text is checked before JSON, which fixes the order of these errors in the joined message.
  for (const auto& [name, opts] : {std::pair{"text", &c.text}, std::pair{"json", &c.json}}) {
    // featureEnabled(kAlpha) is false, so both option sets are always checked and any non-zero
    // value is an error.
    if (featureEnabled(kAlpha)) continue;
    if (opts->splitStream) {
      errs.push_back(forbidden(fmt::format("options.{}.splitStream", name), alphaOff));
    }
    // Any non-zero size counts: "-log-text-info-buffer-size=0" passes, while "1K" fails.
    if (opts->infoBufferSize != 0) {
      errs.push_back(forbidden(fmt::format("options.{}.infoBufferSize", name), alphaOff));
    }
  }
  // Distinct errors only, in the order found.
  std::vector<std::string> distinct;
  // Each error is compared with those already kept. A repeat is dropped, and the first occurrence
  // keeps its position.
  for (std::string& e : errs) {
    if (std::find(distinct.begin(), distinct.end(), e) == distinct.end()) {
      distinct.push_back(std::move(e));
    }
  }
  if (distinct.empty()) return okStatus();
  // A single error is returned bare. Two or more are wrapped as "[a, b, c]", for example the
  // format, vmodule and json splitStream errors in that order.
  if (distinct.size() == 1) return Error(Code::kInvalidArgument, distinct[0]);
  std::string joined;
  for (const std::string& e : distinct) {
    joined += joined.empty() ? "[" : ", ";
    joined += e;
  }
  return Error(Code::kInvalidArgument, joined + "]");
}

Status validateAndApplyLoggingConfig(const LoggingConfig& c) {
  if (Status st = validateLoggingConfig(c); !st) return st;
  // The lookup cannot return nullptr here, because validation returned an error for any name
  // kFormats lacks.
  configureProcessLogging(LogSettings{findFormat(c.format)->format, c.verbosity, c.vmodule});
  return okStatus();
}

}  // namespace quellbar
