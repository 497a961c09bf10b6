/*
 * Checks FlagSet and the duration, quantity and quoting helpers against the syntax and exact
 * message texts of Go's flag, time and strconv packages. Each table-driven test builds a fresh
 * Fixture per case. The Fixture's FlagSet writes into the Fixture's own fields, so a case reads
 * parsed results from those fields and the leftover arguments from args().
 */
#include "flags/flags.h"

#include <gtest/gtest.h>

#include "flags/duration.h"
#include "flags/strconv.h"

namespace quellbar {
namespace {

using namespace std::chrono_literals;

// A flag set with one flag of each kind.
struct Fixture {
  // Storage the flags write into. FlagSet keeps pointers to these fields, so they are declared
  // before set and outlive it, since members are destroyed in reverse order.
  bool fail = false;
  bool fix = false;
  int64_t id = 0;
  std::string addr;
  std::chrono::nanoseconds every{};
  int v = 0;
  std::vector<VModuleEntry> vmodule;
  int64_t size = 0;
  FlagSet set{"Usage: prog [options]\n\n"};
  // v, vmodule and size are defined through add, so their shown defaults are the field values at
  // this point (0, empty, 0). These equal each kind's zero and are left out of the usage text.
  Fixture() {
    set.addBool("fail-open", &fail, false, "fail open");
    set.addBool("fix", &fix, true, "fix it");
    set.addInt("nfqueue-id", &id, 100, "queue");
    set.addString("addr", &addr, ":9080", "address");
    set.addDuration("every", &every, 5s, "period");
    set.add("v", levelValue(&v), "verbosity");
    set.add("vmodule", vmoduleValue(&vmodule), "per file");
    set.add("size", quantityValue(&size), "bytes");
  }
  Status parse(std::vector<std::string> args) { return set.parse(args); }
};

TEST(FlagSet, ParsesGoSyntax) {
  struct Case {
    const char* name;
    std::vector<std::string> args;
    std::function<void(const Fixture&)> check;
    std::vector<std::string> rest;
  };
  // A bare boolean does not consume the "false" after it, which is left over. Parsing stops at
  // "run" and leaves the later flag unparsed. "--" is dropped while "-" is kept as a leftover.
  // "0x10" reads as hexadecimal 16.
  const Case cases[] = {
      {"no args",
       {},
       [](const Fixture& f) {
         EXPECT_FALSE(f.fail);
         EXPECT_TRUE(f.fix);
         EXPECT_EQ(f.id, 100);
         EXPECT_EQ(f.addr, ":9080");
         EXPECT_EQ(f.every, 5s);
       },
       {}},
      {"one and two dashes, = and next argument",
       {"-nfqueue-id=7", "--addr", "1.2.3.4:1", "--every=1m30s", "-v", "3"},
       [](const Fixture& f) {
         EXPECT_EQ(f.id, 7);
         EXPECT_EQ(f.addr, "1.2.3.4:1");
         EXPECT_EQ(f.every, 90s);
         // "-v" is not a boolean flag, so it takes the next argument "3" as its value.
         EXPECT_EQ(f.v, 3);
       },
       {}},
      {"bare boolean is true and does not take the next argument",
       {"-fail-open", "false"},
       [](const Fixture& f) { EXPECT_TRUE(f.fail); },
       {"false"}},
      {"boolean false only after =",
       {"-fix=false", "--fail-open=1"},
       [](const Fixture& f) {
         // "=" is the only way to give a boolean an explicit value, and "1" is accepted as true.
         EXPECT_FALSE(f.fix);
         EXPECT_TRUE(f.fail);
       },
       {}},
      {"stops at the first non-flag",
       {"-fail-open", "run", "-fix=false"},
       [](const Fixture& f) { EXPECT_TRUE(f.fix); },
       {"run", "-fix=false"}},
      {"stops after --",
       {"--", "-fail-open"},
       [](const Fixture& f) { EXPECT_FALSE(f.fail); },
       {"-fail-open"}},
      {"a lone dash is not a flag",
       {"-", "-fail-open"},
       [](const Fixture& f) { EXPECT_FALSE(f.fail); },
       {"-", "-fail-open"}},
      {"value may start with a dash or hold =",
       {"-addr", "-x=y", "-nfqueue-id", "-3"},
       [](const Fixture& f) {
         // A non-boolean flag takes the next argument whole, so "-x=y" and "-3" become values, not
         // flags.
         EXPECT_EQ(f.addr, "-x=y");
         EXPECT_EQ(f.id, -3);
       },
       {}},
      {"empty string value", {"-addr="}, [](const Fixture& f) { EXPECT_EQ(f.addr, ""); }, {}},
      {"string value taken as given",
       {"-addr=\"\n"},
       [](const Fixture& f) { EXPECT_EQ(f.addr, "\"\n"); },
       {}},
      {"integer prefixes", {"-nfqueue-id=0x10"}, [](const Fixture& f) { EXPECT_EQ(f.id, 16); }, {}},
      {"vmodule and quantity",
       {"-vmodule=packet=4,nft*=2", "-size=2Ki"},
       [](const Fixture& f) {
         EXPECT_EQ(f.vmodule, (std::vector<VModuleEntry>{{"packet", 4}, {"nft*", 2}}));
         EXPECT_EQ(f.size, 2048);
       },
       {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // A fresh Fixture per case keeps values set by an earlier case from leaking into the next one.
    Fixture f;
    Status st = f.parse(c.args);
    ASSERT_TRUE(st) << st.error().message();
    c.check(f);
    EXPECT_EQ(f.set.args(), c.rest);
  }
}

TEST(FlagSet, ErrorsReadLikeGo) {
  struct Case {
    std::vector<std::string> args;
    std::string want;
  };
  // An unknown name is reported with one dash and without its value. 9223372036854775808 is 2^63,
  // one above the int64 maximum. Levels parse as unsigned, so "-1" is a syntax error and 2^31 is
  // out of range. "---x" and "-=x" are bad syntax, not unknown flags.
  const Case cases[] = {
      {{"-nope"}, "flag provided but not defined: -nope"},
      {{"--nope=1"}, "flag provided but not defined: -nope"},
      {{"-nfqueue-id=x"}, R"(invalid value "x" for flag -nfqueue-id: parse error)"},
      {{"-nfqueue-id=9223372036854775808"},
       R"(invalid value "9223372036854775808" for flag -nfqueue-id: value out of range)"},
      {{"-nfqueue-id"}, "flag needs an argument: -nfqueue-id"},
      {{"-fail-open=maybe"}, R"(invalid boolean value "maybe" for -fail-open: parse error)"},
      {{"-every=5"}, R"(invalid value "5" for flag -every: parse error)"},
      {{"-v=-1"},
       R"(invalid value "-1" for flag -v: strconv.ParseUint: parsing "-1": invalid syntax)"},
      {{"-v=2147483648"},
       R"(invalid value "2147483648" for flag -v: strconv.ParseUint: parsing "2147483648": value out of range)"},
      {{"-vmodule=packet"},
       R"(invalid value "packet" for flag -vmodule: "packet" does not have the pattern=N format)"},
      {{"-vmodule=a=1,=2"},
       R"(invalid value "a=1,=2" for flag -vmodule: "=2" does not have the pattern=N format)"},
      {{"-vmodule=a=x"},
       R"(invalid value "a=x" for flag -vmodule: parsing verbosity in "a=x": strconv.ParseUint: parsing "x": invalid syntax)"},
      {{"-size=1X"},
       R"(invalid value "1X" for flag -size: quantity "1X" must be a number with an optional suffix k, K, M, G, T, P, E, Ki, Mi, Gi, Ti, Pi or Ei)"},
      {{"---x"}, "bad flag syntax: ---x"},
      {{"-=x"}, "bad flag syntax: -=x"},
      {{"-nfqueue-id=\"\n"}, R"(invalid value "\"\n" for flag -nfqueue-id: parse error)"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.args[0]);
    Fixture f;
    Status st = f.parse(c.args);
    ASSERT_FALSE(st);
    EXPECT_EQ(st.error().code(), Code::kInvalidArgument);
    EXPECT_EQ(st.error().message(), c.want);
    // helpRequested stays false, so an error can be told apart from a help request.
    EXPECT_FALSE(f.set.helpRequested());
  }
}

TEST(FlagSet, HelpIsRequestedUnlessDefined) {
  // "-h", "-help" and the two-dash "--help" each count as a help request when no such flag is
  // defined.
  for (const char* arg : {"-h", "--help", "-help"}) {
    SCOPED_TRACE(arg);
    Fixture f;
    Status st = f.parse({arg});
    ASSERT_FALSE(st);
    // kCanceled, not kInvalidArgument, marks the help case, which parseOrExit exits from with
    // status 0.
    EXPECT_EQ(st.error().code(), Code::kCanceled);
    EXPECT_TRUE(f.set.helpRequested());
  }
  // Once "h" is defined, "-h" is an ordinary boolean flag: parse succeeds and sets the target.
  Fixture f;
  bool h = false;
  f.set.addBool("h", &h, false, "own h");
  ASSERT_TRUE(f.parse({"-h"}));
  EXPECT_TRUE(h);
}

TEST(FlagSet, UsageListsFlagsSortedWithKindsAndNonZeroDefaults) {
  Fixture f;
  bool x = false;
  // A one-letter name puts its help on the same line after a tab, and a newline in the help is
  // followed by the four-space, tab indent. A default shows only when it differs from the kind's
  // zero, and only the string default is quoted.
  f.set.addBool("x", &x, false, "one letter\nsecond line");
  EXPECT_EQ(f.set.usage(),
            "Usage: prog [options]\n\n"
            "  -addr string\n    \taddress (default \":9080\")\n"
            "  -every duration\n    \tperiod (default 5s)\n"
            "  -fail-open\n    \tfail open\n"
            "  -fix\n    \tfix it (default true)\n"
            "  -nfqueue-id int\n    \tqueue (default 100)\n"
            "  -size quantity\n    \tbytes\n"
            "  -v level\n    \tverbosity\n"
            "  -vmodule pattern=N,...\n    \tper file\n"
            "  -x\tone letter\n    \tsecond line\n");
}

TEST(FlagSet, AllReportsCurrentValuesByName) {
  Fixture f;
  ASSERT_TRUE(f.parse({"-vmodule=a=1,b=2", "-size=3M", "-every=250ms"}));
  std::vector<std::string> got;
  for (const auto& e : f.set.all()) got.push_back(e.name + "=" + e.value);
  // The values come from each FlagValue's string(): the parsed 250ms, 3M and the vmodule list,
  // with untouched defaults for the other flags.
  EXPECT_EQ(got,
            (std::vector<std::string>{"addr=:9080", "every=250ms", "fail-open=false", "fix=true",
                                      "nfqueue-id=100", "size=3M", "v=0", "vmodule=a=1,b=2"}));
}

TEST(Duration, ParsesGoForms) {
  struct Case {
    const char* in;
    std::chrono::nanoseconds want;
  };
  // The accepted forms include a sign, a fraction missing the digits on one side (".5s", "1.s"), a
  // unitless "0" and INT64_MAX nanoseconds. For example, 1.5h is 90 minutes.
  const Case cases[] = {{"0", 0s},
                        {"5s", 5s},
                        {"1m30s", 90s},
                        {"250ms", 250ms},
                        {"1h", 1h},
                        {"1.5h", 90min},
                        {"-2s", -2s},
                        {"+3s", 3s},
                        {".5s", 500ms},
                        {"1.s", 1s},
                        {"10us", 10us},
                        {"10\xc2\xb5s", 10us},
                        {"7ns", 7ns},
                        {"1h2m3.004s", 1h + 2min + 3004ms},
                        {"2562047h47m16.854775807s", std::chrono::nanoseconds(INT64_MAX)}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.in);
    auto d = parseDuration(c.in);
    ASSERT_TRUE(d) << d.error().message();
    EXPECT_EQ(*d, c.want);
  }
}

TEST(Duration, RejectsWithGoMessages) {
  struct Case {
    const char* in;
    const char* want;
  };
  // A number needs a unit unless it is "0". "3000000h" is 3e6 x 3.6e12 ns = 1.08e19 ns, which is
  // beyond the int64 maximum of about 9.22e18 and is reported as an invalid duration.
  const Case cases[] = {
      {"", R"(time: invalid duration "")"},
      {"5", R"(time: missing unit in duration "5")"},
      {"1d", R"(time: unknown unit "d" in duration "1d")"},
      {"s", R"(time: invalid duration "s")"},
      {".s", R"(time: invalid duration ".s")"},
      {"-", R"(time: invalid duration "-")"},
      {"3000000h", R"(time: invalid duration "3000000h")"},
      {"99999999999999999999ns", R"(time: invalid duration "99999999999999999999ns")"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.in);
    auto d = parseDuration(c.in);
    ASSERT_FALSE(d);
    EXPECT_EQ(d.error().message(), c.want);
  }
}

TEST(Duration, FormatsLikeGo) {
  struct Case {
    std::chrono::nanoseconds d;
    const char* want;
  };
  // An hour is written with its zero minutes and seconds. INT64_MIN has a magnitude one larger
  // than INT64_MAX, so its fraction ends in 808.
  const Case cases[] = {{0s, "0s"},
                        {12ns, "12ns"},
                        {1500ns, "1.5\xc2\xb5s"},
                        {250ms, "250ms"},
                        {5s, "5s"},
                        {90s, "1m30s"},
                        {1h, "1h0m0s"},
                        {-2500ms, "-2.5s"},
                        {std::chrono::nanoseconds(INT64_MIN), "-2562047h47m16.854775808s"}};
  for (const Case& c : cases) {
    EXPECT_EQ(formatDuration(c.d), c.want);
  }
}

TEST(Quantity, ParsesSuffixes) {
  struct Case {
    const char* in;
    int64_t want;
  };
  // K and k multiply by 1000 and the i suffixes by 1024. For example, "1.5Ki" is 1.5 x 1024 =
  // 1536.
  const Case cases[] = {{"0", 0},
                        {"512", 512},
                        {"1K", 1000},
                        {"1k", 1000},
                        {"2Ki", 2048},
                        {"3M", 3'000'000},
                        {"4G", 4'000'000'000},
                        {"5Mi", 5 * 1024 * 1024},
                        {"6Gi", int64_t{6} << 30},
                        {"1.5Ki", 1536},
                        {"-2k", -2000}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.in);
    auto q = parseQuantity(c.in);
    ASSERT_TRUE(q) << q.error().message();
    EXPECT_EQ(*q, c.want);
  }
  struct Bad {
    const char* in;
    const char* want;
  };
  // "8Ei" is 8 x 2^60 = 2^63, one more than the int64 maximum. "0.5" is not a whole number of
  // bytes. The last four inputs share the same format message.
  const Bad bad[] = {
      {"8Ei", R"(quantity "8Ei" is too large)"},
      {"0.5", R"(quantity "0.5" is not a whole number of bytes)"},
      {"",
       R"(quantity "" must be a number with an optional suffix k, K, M, G, T, P, E, Ki, Mi, Gi, Ti, Pi or Ei)"},
      {"K",
       R"(quantity "K" must be a number with an optional suffix k, K, M, G, T, P, E, Ki, Mi, Gi, Ti, Pi or Ei)"},
      {"1.2.3",
       R"(quantity "1.2.3" must be a number with an optional suffix k, K, M, G, T, P, E, Ki, Mi, Gi, Ti, Pi or Ei)"},
      {"1Kb",
       R"(quantity "1Kb" must be a number with an optional suffix k, K, M, G, T, P, E, Ki, Mi, Gi, Ti, Pi or Ei)"},
  };
  for (const Bad& b : bad) {
    SCOPED_TRACE(b.in);
    auto q = parseQuantity(b.in);
    ASSERT_FALSE(q);
    EXPECT_EQ(q.error().message(), b.want);
  }
}

TEST(GoQuote, EscapesLikePercentQ) {
  // Covers the named escapes, \x escapes for a control byte, for DEL and for a lone byte that is
  // not UTF-8, and a valid two-byte UTF-8 sequence copied unchanged.
  EXPECT_EQ(goQuote("a\"b\\c\n\t\x01\x7f\xff \xc3\xa9"), R"("a\"b\\c\n\t\x01\x7f\xff é")");
}

}  // namespace
}  // namespace quellbar
