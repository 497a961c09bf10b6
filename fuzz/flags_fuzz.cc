// Command lines of arbitrary bytes: the flag set and every value kind either accept them or
// give an error; whatever is accepted reads back through string() and parses again to the same
// value. Input: arguments separated by NUL bytes.
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "flags/flags.h"
#include "log/config.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace quellbar;
  std::vector<std::string> args(1);
  for (size_t i = 0; i < size; ++i) {
    if (data[i] == 0) {
      args.emplace_back();
    } else {
      args.back() += static_cast<char>(data[i]);
    }
  }
  bool b = false;
  int64_t n = 0;
  std::string s;
  std::chrono::nanoseconds d{};
  LoggingConfig logging;
  FlagSet flags("Usage: fuzz [options]\n\n");
  flags.addBool("b", &b, true, "bool");
  flags.addInt("n", &n, 100, "int");
  flags.addString("s", &s, "x", "string");
  flags.addDuration("d", &d, std::chrono::seconds(1), "duration");
  addLoggingFlags(logging, flags);
  if (!flags.parse(args)) return 0;
  (void)validateLoggingConfig(logging);

  // Every accepted value must survive its own text form.
  auto all = flags.all();
  FlagSet again("");
  bool b2 = false;
  int64_t n2 = 0;
  std::string s2;
  std::chrono::nanoseconds d2{};
  LoggingConfig logging2;
  again.addBool("b", &b2, false, "");
  again.addInt("n", &n2, 0, "");
  again.addString("s", &s2, "", "");
  again.addDuration("d", &d2, {}, "");
  addLoggingFlags(logging2, again);
  std::vector<std::string> replay;
  for (const auto& e : all) replay.push_back("-" + e.name + "=" + e.value);
  if (Status st = again.parse(replay); !st) {
    fprintf(stderr, "%s\n", st.error().message().c_str());
    std::abort();
  }
  if (b2 != b || n2 != n || s2 != s || d2 != d || logging2.verbosity != logging.verbosity ||
      logging2.vmodule != logging.vmodule || logging2.format != logging.format ||
      logging2.flushFrequency != logging.flushFrequency ||
      logging2.text.infoBufferSize != logging.text.infoBufferSize) {
    std::abort();
  }
  return 0;
}
