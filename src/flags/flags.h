#pragma once
// A command-line flag set with the syntax and messages of Go's flag package:
//
//   -name=value, --name=value, -name value, --name value; a boolean flag given bare means
//   true and takes a value only after '='. Parsing stops at the first argument that is not a
//   flag, at "-" alone, or after "--"; what is left is available from args().
//
// Errors read "flag provided but not defined: -x", "invalid value \"v\" for flag -x: cause",
// "invalid boolean value \"v\" for -x: cause", "flag needs an argument: -x" and
// "bad flag syntax: ---x". "-h" and "-help", unless defined, ask for the usage text.
#include <chrono>
#include <cstdint>
#include <map>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "flags/vmodule.h"

namespace quellbar {

// The value behind one flag. Implementations parse outside input and never throw.
class FlagValue {
 public:
  virtual ~FlagValue() = default;
  // Parses and stores `text`. The error's message becomes the cause in the parser's message.
  virtual Status set(std::string_view text) = 0;
  // The current value in the form set() accepts.
  virtual std::string string() const = 0;
  // The value kind shown in the usage text ("int", "string", "duration", ...); empty for a
  // boolean, which is listed without one.
  virtual std::string_view kind() const = 0;
  virtual bool isBool() const { return false; }
  // string() of the kind's zero value; a default equal to it is not shown in the usage text.
  virtual std::string zero() const = 0;
  // Whether the usage text shows the default in double quotes.
  virtual bool quoteDefault() const { return false; }
};

// Values of Go's kinds, writing into storage the caller owns and keeps alive.
std::unique_ptr<FlagValue> boolValue(bool* target);
std::unique_ptr<FlagValue> intValue(int64_t* target);
std::unique_ptr<FlagValue> stringValue(std::string* target);
std::unique_ptr<FlagValue> durationValue(std::chrono::nanoseconds* target);
// A verbosity level: decimal 0 to 2147483647 (kind "level").
std::unique_ptr<FlagValue> levelValue(int* target);
// A -vmodule list, "pattern=N,..." (kind "pattern=N,...").
std::unique_ptr<FlagValue> vmoduleValue(std::vector<VModuleEntry>* target);
// A byte quantity: 512, 1K or 1k (x1000), 2Ki (x1024), 3M, 4G, 5Mi, 6Gi, ... up to E and Ei;
// a decimal fraction is allowed when the result is whole (1.5Ki). Kind "quantity".
std::unique_ptr<FlagValue> quantityValue(int64_t* target);

// Parses a quantity as quantityValue does.
Result<int64_t> parseQuantity(std::string_view text);

// Not thread-safe: flags are defined and parsed by start-up before other threads run, and only
// read afterwards.
class FlagSet {
 public:
  // `usageHeader` starts the usage text, e.g. "Usage: quellbar [options]\n\n".
  explicit FlagSet(std::string usageHeader);

  // Defines a flag. The target's value at this moment becomes the shown default, so set it
  // first. Defining a name twice, or one that starts with '-' or holds '=', is a programming
  // error and aborts.
  void add(std::string name, std::unique_ptr<FlagValue> value, std::string usage);
  void addBool(std::string name, bool* target, bool def, std::string usage);
  void addInt(std::string name, int64_t* target, int64_t def, std::string usage);
  void addString(std::string name, std::string* target, std::string def, std::string usage);
  void addDuration(std::string name, std::chrono::nanoseconds* target, std::chrono::nanoseconds def,
                   std::string usage);

  // Parses `args` (without the program name). An error has code kInvalidArgument and the
  // parser's message; a help request has code kCanceled and sets helpRequested().
  Status parse(std::span<const std::string> args);
  // As parse, but on an error writes the message and the usage text to standard error and
  // exits with status 2; on a help request writes the usage text and exits with status 0.
  void parseOrExit(std::span<const std::string> args);

  // The arguments left after the flags.
  const std::vector<std::string>& args() const { return args_; }
  bool helpRequested() const { return helpRequested_; }

  // The usage header followed by every flag, sorted by name, in Go's layout:
  // "  -name kind\n    \thelp (default X)\n".
  std::string usage() const;

  struct Entry {
    std::string name;
    std::string value;  // current value
  };
  // Every flag with its current value, sorted by name.
  std::vector<Entry> all() const;

 private:
  struct Flag {
    std::unique_ptr<FlagValue> value;
    std::string usage;
    std::string def;
  };
  Status parseOne(std::span<const std::string>& rest, bool& done);

  std::string usageHeader_;
  std::map<std::string, Flag, std::less<>> flags_;
  std::vector<std::string> args_;
  bool helpRequested_ = false;
};

}  // namespace quellbar
