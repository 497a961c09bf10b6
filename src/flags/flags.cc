/*
 * Parses command-line flags in the style of Go's flag package. Each flag is a FlagValue that
 * writes through a raw pointer into a caller-owned variable, so the targets must outlive the
 * FlagSet. The addX helpers first store the default in the target, then register it; add captures
 * the value's text at that moment as the default shown by usage(). parse repeatedly calls
 * parseOne, which consumes leading flags until the first non-flag argument or "--", and keeps
 * whatever is left in args_. parseOrExit prints errors or help with the usage text and exits.
 */
#include "flags/flags.h"

#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <limits>

#include "flags/duration.h"
#include "flags/strconv.h"

namespace quellbar {
namespace {

// The causes Go's flag package gives for its own numeric and boolean kinds.
Error parseError() { return Error(Code::kInvalidArgument, "parse error"); }
// Returned for parseInt's range failures, so the message ends "...: value out of range".
Error rangeError() { return Error(Code::kInvalidArgument, "value out of range"); }

// kind() is empty, so usage prints no type after the name. isBool lets "-x" alone mean true and
// keeps the parser from taking the next argument as its value.
class BoolValue : public FlagValue {
 public:
  explicit BoolValue(bool* t) : t_(t) {}
  Status set(std::string_view s) override {
    if (s == "1" || s == "t" || s == "T" || s == "true" || s == "TRUE" || s == "True") {
      *t_ = true;
    } else if (s == "0" || s == "f" || s == "F" || s == "false" || s == "FALSE" || s == "False") {
      *t_ = false;
    } else {
      return parseError();
    }
    return okStatus();
  }
  std::string string() const override { return *t_ ? "true" : "false"; }
  std::string_view kind() const override { return ""; }
  bool isBool() const override { return true; }
  std::string zero() const override { return "false"; }

 private:
  bool* t_;
};

// The text goes to parseInt with base 0 and 64 bits. Syntax and range failures become the two
// fixed causes above.
class IntValue : public FlagValue {
 public:
  explicit IntValue(int64_t* t) : t_(t) {}
  Status set(std::string_view s) override {
    int64_t v = 0;
    NumError e = parseInt(s, 0, 64, v);
    if (e == NumError::kSyntax) return parseError();
    if (e == NumError::kRange) return rangeError();
    *t_ = v;
    return okStatus();
  }
  std::string string() const override { return std::to_string(*t_); }
  std::string_view kind() const override { return "int"; }
  std::string zero() const override { return "0"; }

 private:
  int64_t* t_;
};

// quoteDefault makes usage print the default through goQuote, e.g. (default ":9080").
class StringValue : public FlagValue {
 public:
  explicit StringValue(std::string* t) : t_(t) {}
  Status set(std::string_view s) override {
    *t_ = std::string(s);
    return okStatus();
  }
  std::string string() const override { return *t_; }
  std::string_view kind() const override { return "string"; }
  std::string zero() const override { return ""; }
  bool quoteDefault() const override { return true; }

 private:
  std::string* t_;
};

// Every parseDuration error collapses into "parse error", so a caller sees `invalid value "5x" for
// flag -hold-timeout: parse error`.
class DurationValue : public FlagValue {
 public:
  explicit DurationValue(std::chrono::nanoseconds* t) : t_(t) {}
  Status set(std::string_view s) override {
    auto d = parseDuration(s);
    if (!d) return parseError();
    *t_ = *d;
    return okStatus();
  }
  std::string string() const override { return formatDuration(*t_); }
  std::string_view kind() const override { return "duration"; }
  std::string zero() const override { return "0s"; }

 private:
  std::chrono::nanoseconds* t_;
};

// parseUint with base 10 and a 31-bit size keeps the value within 0 to 2^31−1, so the cast to int
// cannot overflow. Errors are formatted by strconvError naming "ParseUint".
class LevelValue : public FlagValue {
 public:
  explicit LevelValue(int* t) : t_(t) {}
  Status set(std::string_view s) override {
    uint64_t v = 0;
    if (NumError e = parseUint(s, 10, 31, v); e != NumError::kNone) {
      return strconvError("ParseUint", s, e);
    }
    *t_ = static_cast<int>(v);
    return okStatus();
  }
  std::string string() const override { return std::to_string(*t_); }
  std::string_view kind() const override { return "level"; }
  std::string zero() const override { return "0"; }

 private:
  int* t_;
};

// Errors from parseVModule are returned unchanged. A successful parse replaces the whole list
// rather than adding to it.
class VModuleValue : public FlagValue {
 public:
  explicit VModuleValue(std::vector<VModuleEntry>* t) : t_(t) {}
  Status set(std::string_view s) override {
    auto v = parseVModule(s);
    if (!v) return v.error();
    *t_ = std::move(*v);
    return okStatus();
  }
  std::string string() const override { return formatVModule(*t_); }
  std::string_view kind() const override { return "pattern=N,..."; }
  std::string zero() const override { return ""; }

 private:
  std::vector<VModuleEntry>* t_;
};

// text_ starts as the decimal form of the target's value at construction. After a set it is the
// text exactly as given, so string() may differ from the target's number.
class QuantityValue : public FlagValue {
 public:
  explicit QuantityValue(int64_t* t) : t_(t), text_(std::to_string(*t)) {}
  Status set(std::string_view s) override {
    auto v = parseQuantity(s);
    if (!v) return v.error();
    *t_ = *v;
    text_ = std::string(s);
    return okStatus();
  }
  // The text as given, so that "2Ki" reads back as "2Ki".
  std::string string() const override { return text_; }
  std::string_view kind() const override { return "quantity"; }
  std::string zero() const override { return "0"; }

 private:
  int64_t* t_;
  std::string text_;
};

// Bad definitions are programming errors, so the process aborts instead of returning an error.
[[noreturn]] void definitionError(const std::string& what) {
  std::fprintf(stderr, "%s\n", what.c_str());
  std::abort();
}

// Resumes after short writes and stops on the first error or zero-byte write.
void writeAll(int fd, std::string_view s) {
  while (!s.empty()) {
    ssize_t n = ::write(fd, s.data(), s.size());
    if (n <= 0) return;
    s.remove_prefix(static_cast<size_t>(n));
  }
}

}  // namespace

std::unique_ptr<FlagValue> boolValue(bool* t) { return std::make_unique<BoolValue>(t); }
std::unique_ptr<FlagValue> intValue(int64_t* t) { return std::make_unique<IntValue>(t); }
std::unique_ptr<FlagValue> stringValue(std::string* t) { return std::make_unique<StringValue>(t); }
std::unique_ptr<FlagValue> durationValue(std::chrono::nanoseconds* t) {
  return std::make_unique<DurationValue>(t);
}
std::unique_ptr<FlagValue> levelValue(int* t) { return std::make_unique<LevelValue>(t); }
std::unique_ptr<FlagValue> vmoduleValue(std::vector<VModuleEntry>* t) {
  return std::make_unique<VModuleValue>(t);
}
std::unique_ptr<FlagValue> quantityValue(int64_t* t) { return std::make_unique<QuantityValue>(t); }

// Example "1.5Ki": whole "1", frac "5", suffix "Ki" gives power 1 with base 1024, so scale is
// 1024. Then num is 15 and den is 10, so bytes = 15360 / 10 = 1536.
Result<int64_t> parseQuantity(std::string_view text) {
  auto bad = [&] {
    return Error::format(Code::kInvalidArgument,
                         "quantity {} must be a number with an optional "
                         "suffix k, K, M, G, T, P, E, Ki, Mi, Gi, Ti, Pi or Ei",
                         goQuote(text));
  };
  std::string_view s = text;
  bool neg = false;
  if (!s.empty() && (s[0] == '+' || s[0] == '-')) {
    neg = s[0] == '-';
    s.remove_prefix(1);
  }
  size_t i = 0;
  while (i < s.size() && ((s[i] >= '0' && s[i] <= '9') || s[i] == '.')) ++i;
  std::string_view number = s.substr(0, i);
  std::string_view suffix = s.substr(i);
  size_t dot = number.find('.');
  std::string_view whole = number.substr(0, dot);
  std::string_view frac = dot == std::string_view::npos ? "" : number.substr(dot + 1);
  // Rejects "", "." and a bare sign. "1.2.3" splits at the first dot and fails because its
  // fraction still holds a dot.
  if ((whole.empty() && frac.empty()) || frac.find('.') != std::string_view::npos) return bad();
  static constexpr std::pair<std::string_view, int> kSuffixes[] = {
      {"", 0},  {"k", 1},  {"K", 1},  {"M", 2},  {"G", 3},  {"T", 4},  {"P", 5},
      {"E", 6}, {"Ki", 1}, {"Mi", 2}, {"Gi", 3}, {"Ti", 4}, {"Pi", 5}, {"Ei", 6}};
  int power = -1;
  unsigned __int128 base = 1000;
  // Every entry is compared, including "" for no suffix. The two-letter suffixes switch the base
  // to 1024.
  for (const auto& [name, p] : kSuffixes) {
    if (name == suffix) {
      power = p;
      if (name.size() == 2) base = 1024;
    }
  }
  if (power < 0) return bad();
  // value = (whole.frac) * base^power, computed exactly over 128 bits.
  unsigned __int128 scale = 1;
  // The largest scale is 1024^6 = 2^60.
  for (int k = 0; k < power; ++k) scale *= base;
  constexpr unsigned __int128 kLimit = static_cast<unsigned __int128>(1) << 64;
  unsigned __int128 num = 0;
  unsigned __int128 den = 1;
  for (char c : whole) {
    num = num * 10 + static_cast<unsigned>(c - '0');
    // The whole part must stay below 2^64 after each digit.
    if (num >= kLimit)
      return Error::format(Code::kInvalidArgument, "quantity {} is too large", goQuote(text));
  }
  for (char c : frac) {
    // Stops after at most 20 fraction digits, since 10^20 is the first power of ten at or above
    // 2^64.
    if (den >= kLimit) break;  // digits beyond this precision cannot change a whole result
    num = num * 10 + static_cast<unsigned>(c - '0');
    den *= 10;
  }
  // Checked before the multiplication, so num * scale cannot wrap 128 bits.
  if (num > (~static_cast<unsigned __int128>(0)) / scale) {
    return Error::format(Code::kInvalidArgument, "quantity {} is too large", goQuote(text));
  }
  unsigned __int128 bytes = num * scale;
  // Example "0.5": num 5, den 10, scale 1, and 5 % 10 ≠ 0, so half a byte is rejected.
  if (bytes % den != 0) {
    return Error::format(Code::kInvalidArgument, "quantity {} is not a whole number of bytes",
                         goQuote(text));
  }
  bytes /= den;
  // The magnitude is limited to the int64 maximum, so a negative result stops at −(2^63−1).
  if (bytes > static_cast<unsigned __int128>(std::numeric_limits<int64_t>::max())) {
    return Error::format(Code::kInvalidArgument, "quantity {} is too large", goQuote(text));
  }
  auto v = static_cast<int64_t>(bytes);
  return neg ? -v : v;
}

FlagSet::FlagSet(std::string usageHeader) : usageHeader_(std::move(usageHeader)) {}

// Empty names, a leading '-', an '=' or a duplicate abort the process. def is the value's text
// now, which is the default because the addX helpers assign it first.
void FlagSet::add(std::string name, std::unique_ptr<FlagValue> value, std::string usage) {
  if (name.empty() || name[0] == '-' || name.find('=') != std::string::npos) {
    definitionError("flag " + goQuote(name) + " begins with - or contains =");
  }
  if (flags_.contains(name)) definitionError("flag redefined: " + name);
  std::string def = value->string();
  flags_.emplace(std::move(name), Flag{std::move(value), std::move(usage), std::move(def)});
}

void FlagSet::addBool(std::string name, bool* target, bool def, std::string usage) {
  *target = def;
  add(std::move(name), boolValue(target), std::move(usage));
}

void FlagSet::addInt(std::string name, int64_t* target, int64_t def, std::string usage) {
  *target = def;
  add(std::move(name), intValue(target), std::move(usage));
}

void FlagSet::addString(std::string name, std::string* target, std::string def, std::string usage) {
  *target = std::move(def);
  add(std::move(name), stringValue(target), std::move(usage));
}

void FlagSet::addDuration(std::string name, std::chrono::nanoseconds* target,
                          std::chrono::nanoseconds def, std::string usage) {
  *target = def;
  add(std::move(name), durationValue(target), std::move(usage));
}

// Sets done to true and leaves rest unchanged when the next argument is not a flag: none left, "-"
// alone, or no leading '-'. "--" is consumed and also ends parsing.
Status FlagSet::parseOne(std::span<const std::string>& rest, bool& done) {
  done = true;
  if (rest.empty()) return okStatus();
  std::string_view s = rest[0];
  if (s.size() < 2 || s[0] != '-') return okStatus();
  size_t minuses = 1;
  if (s[1] == '-') {
    minuses = 2;
    if (s.size() == 2) {  // "--" ends the flags
      rest = rest.subspan(1);
      return okStatus();
    }
  }
  std::string_view name = s.substr(minuses);
  // Rejects names such as "---x" and "-=x".
  if (name.empty() || name[0] == '-' || name[0] == '=') {
    return Error(Code::kInvalidArgument, fmt::format("bad flag syntax: {}", s));
  }
  rest = rest.subspan(1);
  bool hasValue = false;
  std::string_view value;
  if (size_t eq = name.find('=', 1); eq != std::string_view::npos) {
    value = name.substr(eq + 1);
    name = name.substr(0, eq);
    hasValue = true;
  }
  auto it = flags_.find(name);
  if (it == flags_.end()) {
    // help and h are only special when not defined. They set helpRequested_ so that parseOrExit
    // can tell them from real errors.
    if (name == "help" || name == "h") {
      helpRequested_ = true;
      return Error(Code::kCanceled, "flag: help requested");
    }
    return Error(Code::kInvalidArgument, fmt::format("flag provided but not defined: -{}", name));
  }
  FlagValue& v = *it->second.value;
  // Boolean flags never take the next argument. "-dry-run false" sets true and leaves "false" as
  // the first positional argument.
  if (v.isBool()) {
    if (hasValue) {
      if (Status st = v.set(value); !st) {
        return Error(Code::kInvalidArgument,
                     fmt::format("invalid boolean value {} for -{}: {}", goQuote(value), name,
                                 st.error().message()));
      }
    } else if (Status st = v.set("true"); !st) {
      return Error(Code::kInvalidArgument,
                   fmt::format("invalid boolean flag {}: {}", name, st.error().message()));
    }
  } else {
    // A non-boolean flag without "=" takes the next argument as its value, even if that argument
    // starts with '-'.
    if (!hasValue && !rest.empty()) {
      value = rest[0];
      rest = rest.subspan(1);
      hasValue = true;
    }
    if (!hasValue) {
      return Error(Code::kInvalidArgument, fmt::format("flag needs an argument: -{}", name));
    }
    if (Status st = v.set(value); !st) {
      return Error(Code::kInvalidArgument, fmt::format("invalid value {} for flag -{}: {}",
                                                       goQuote(value), name, st.error().message()));
    }
  }
  // A flag was consumed, so the caller loops again.
  done = false;
  return okStatus();
}

// args_ is set on failure too, holding the arguments not yet consumed.
Status FlagSet::parse(std::span<const std::string> args) {
  helpRequested_ = false;
  std::span<const std::string> rest = args;
  bool done = false;
  while (!done) {
    if (Status st = parseOne(rest, done); !st) {
      args_.assign(rest.begin(), rest.end());
      return st;
    }
  }
  args_.assign(rest.begin(), rest.end());
  return okStatus();
}

// Help prints usage and exits with 0; any other error prints the message, then usage, and exits
// with 2.
void FlagSet::parseOrExit(std::span<const std::string> args) {
  Status st = parse(args);
  if (st) return;
  if (helpRequested_) {
    writeAll(STDERR_FILENO, usage());
    std::exit(0);  // NOLINT(concurrency-mt-unsafe): flags are parsed before any thread starts
  }
  writeAll(STDERR_FILENO, st.error().message() + "\n" + usage());
  std::exit(2);  // NOLINT(concurrency-mt-unsafe): flags are parsed before any thread starts
}

// Example: "  -nfqueue-id int", then "\n    \t", then "Number of the nfqueue used (default 100)".
// The default is shown only when it differs from zero(), so "-fail-open" shows none.
std::string FlagSet::usage() const {
  std::string out = usageHeader_;
  for (const auto& [name, f] : flags_) {
    std::string line = "  -" + name;
    std::string_view kind = f.value->kind();
    if (!kind.empty()) {
      line += ' ';
      line += kind;
    }
    // A one-letter boolean keeps its help on the same line, as Go prints it.
    line += line.size() <= 4 ? "\t" : "\n    \t";
    // Newlines inside the help text are indented the same way as the first line.
    for (char c : f.usage) line += c == '\n' ? std::string("\n    \t") : std::string(1, c);
    if (f.def != f.value->zero()) {
      line += " (default " + (f.value->quoteDefault() ? goQuote(f.def) : f.def) + ")";
    }
    out += line;
    out += '\n';
  }
  return out;
}

// Lists each flag's current value as a string, in the map's order.
std::vector<FlagSet::Entry> FlagSet::all() const {
  std::vector<Entry> out;
  out.reserve(flags_.size());
  for (const auto& [name, f] : flags_) out.push_back({name, f.value->string()});
  return out;
}

}  // namespace quellbar
