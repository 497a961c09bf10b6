/*
 * Tests that the logging flags fill a LoggingConfig and that validation yields exact error texts.
 * Each case builds a fresh config and flag set, parses its arguments and compares the status
 * message. The texts in the table are therefore the contract that any change to error reporting
 * must keep.
 */
#include "log/config.h"

#include <gtest/gtest.h>

namespace quellbar {
namespace {

TEST(LoggingConfig, FlagsFillTheConfiguration) {
  LoggingConfig c;
  FlagSet flags("");
  addLoggingFlags(c, flags);
  // Covers each flag kind: a duration with a suffix, a level, a vmodule pattern list and a
  // quantity with a binary suffix.
  std::vector<std::string> args = {"-logging-format=json", "-log-flush-frequency=250ms", "-v=4",
                                   "-vmodule=packet=5", "-log-json-info-buffer-size=2Ki"};
  ASSERT_TRUE(flags.parse(args));
  EXPECT_EQ(c.format, "json");
  EXPECT_EQ(c.flushFrequency, std::chrono::milliseconds(250));
  EXPECT_EQ(c.verbosity, 4);
  EXPECT_EQ(c.vmodule, (std::vector<VModuleEntry>{{"packet", 5}}));
  // "2Ki" means two multiples of 1024: 2 × 1024 = 2048.
  EXPECT_EQ(c.json.infoBufferSize, 2048);
  EXPECT_EQ(permittedLogFormats(), R"("json" (gated by LoggingBetaOptions), "text")");
}

TEST(LoggingConfig, Validation) {
  struct Case {
    std::vector<std::string> args;
    std::string want;  // empty: valid
  };
  // The valid cases rely on the defaults: with format "text", -vmodule is allowed, and a zero
  // buffer size equals giving no flag. The combined case checks error order and brackets. The last
  // case checks the quoting of a value that contains a quote.
  const Case cases[] = {
      {{}, ""},
      {{"-logging-format=json"}, ""},
      {{"-v=9", "-vmodule=a=1"}, ""},
      {{"-log-text-info-buffer-size=0"}, ""},
      {{"-logging-format=xml"}, R"(format: Invalid value: "xml": Unsupported log format)"},
      {{"-logging-format=json", "-vmodule=a=1"},
       "vmodule: Forbidden: Only supported for text log format"},
      {{"-log-text-split-stream"},
       "options.text.splitStream: Forbidden: Feature LoggingAlphaOptions is disabled"},
      {{"-log-text-info-buffer-size=1K"},
       "options.text.infoBufferSize: Forbidden: Feature LoggingAlphaOptions is disabled"},
      {{"-log-json-split-stream"},
       "options.json.splitStream: Forbidden: Feature LoggingAlphaOptions is disabled"},
      {{"-log-json-info-buffer-size=512"},
       "options.json.infoBufferSize: Forbidden: Feature LoggingAlphaOptions is disabled"},
      {{"-logging-format=xml", "-vmodule=a=1", "-log-json-split-stream"},
       R"([format: Invalid value: "xml": Unsupported log format, )"
       "vmodule: Forbidden: Only supported for text log format, "
       "options.json.splitStream: Forbidden: Feature LoggingAlphaOptions is disabled]"},
      {{"-logging-format=te\"xt"}, R"(format: Invalid value: "te\"xt": Unsupported log format)"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(::testing::PrintToString(c.args));
    LoggingConfig config;
    // A new flag set is needed per case, since addLoggingFlags binds the flags to this case's
    // config.
    FlagSet flags("");
    addLoggingFlags(config, flags);
    // Parsing must succeed, so that a failure points at validation rather than at the flag syntax.
    ASSERT_TRUE(flags.parse(c.args));
    Status st = validateLoggingConfig(config);
    if (c.want.empty()) {
      // When the check fails, the message of the unexpected error is printed.
      EXPECT_TRUE(st) << st.error().message();
    } else {
      ASSERT_FALSE(st);
      EXPECT_EQ(st.error().message(), c.want);
    }
  }
}

}  // namespace
}  // namespace quellbar
