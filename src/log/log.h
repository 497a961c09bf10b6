#pragma once
// The structured, levelled logger. A record is a fixed message plus key/value pairs:
//
//   log.info("Syncing nftables rules");
//   log.error(err, "syncing", "key", key);
//   if (auto v = log.v(2)) v.info("Evaluating packet", "packet", p);
//
// The process's records go to one stream, standard output, as text (one line per record,
// multi-line values indented below it) or JSON (one object per line). A logging thread never
// waits for that stream: a complete record is copied into a bounded buffer that a thread of the
// output writes out as soon as it can. A record that finds the buffer full, or that the stream
// refuses (a pipe whose reader went away), is dropped and counted, and once the stream takes
// records again a record "Dropped log records" with the key "count" says how many were lost.
// `v(level)` is a relaxed atomic load when -vmodule is not set, and nothing is formatted or
// allocated for a level that is off. A record is formatted completely before it is written, so
// records of concurrent threads never interleave.
//
// Accepted values: string types, integers, bool, floating point, `Error`, std::chrono
// durations (Go text form, "1.5s"), `std::vector<std::string>`, `ObjectRef`, and any type with
// `std::string String() const` (text form), optionally with `void MarshalLog(JsonWriter&)
// const` for its JSON form. Any other type does not compile: there is no catch-all formatter,
// so a type that holds a secret (and has neither member) cannot end up in a record.
#include <fmt/format.h>

#include <atomic>
#include <chrono>
#include <climits>
#include <concepts>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <type_traits>
#include <vector>

#include "base/clock.h"
#include "base/error.h"
#include "flags/vmodule.h"
#include "log/json_writer.h"

namespace quellbar {

enum class LogFormat { kText, kJson };

// A reference to a cluster object in a record: "namespace/name", or "name" alone for a
// cluster-wide object.
struct ObjectRef {
  std::string namespace_;
  std::string name;
  std::string String() const;
};

// Where in the source a record is logged. SourceLocation is not available to every
// compiler the project builds with (clang 14 with libstdc++ 12), so the compiler's builtins are
// used directly; as a default argument they name the caller's place.
class SourceLocation {
 public:
  static constexpr SourceLocation current(const char* file = __builtin_FILE(),
                                          int line = __builtin_LINE()) {
    return SourceLocation(file, line);
  }
  constexpr const char* file_name() const { return file_; }
  constexpr int line() const { return line_; }

 private:
  constexpr SourceLocation(const char* file, int line) : file_(file), line_(line) {}
  const char* file_;
  int line_;
};

namespace log_internal {
class LogSink;
std::shared_ptr<LogSink> processSink();
}  // namespace log_internal

// A log message with the place in the source that logs it (for the record's header and for
// -vmodule). Converts implicitly from any string type.
struct LogMessage {
  template <class S>
  requires std::convertible_to<const S&, std::string_view> LogMessage(
      const S& s,  // NOLINT: implicit by design
      SourceLocation where = SourceLocation::current())
      : text(s), loc(where) {}
  LogMessage(std::string_view s, SourceLocation where) : text(s), loc(where) {}
  std::string_view text;
  SourceLocation loc;
};

// A printf-style format string (fmt syntax, checked at compile time) with its source place.
template <class... A>
struct LogFormatString {
  template <class S>
  consteval LogFormatString(const S& s,  // NOLINT: implicit by design
                            SourceLocation where = SourceLocation::current())
      : str(s), loc(where) {}
  fmt::format_string<A...> str;
  SourceLocation loc;
};

class VerboseLogger;

// Copyable, cheap to copy (two shared pointers), thread-safe. A default-constructed Logger
// writes to the process output, like processLogger().
class Logger {
 public:
  Logger();

  // Info record at verbosity 0.
  template <class... KV>
  void info(LogMessage msg, const KV&... kv) const;
  // Error record with the error under the key "error".
  template <class... KV>
  void error(const Error& err, LogMessage msg, const KV&... kv) const;
  // Error record without an error value.
  template <class... KV>
  void error(LogMessage msg, const KV&... kv) const;
  // Info record whose message is formatted printf-style (fmt syntax).
  template <class... A>
  void infof(LogFormatString<std::type_identity_t<A>...> f, A&&... a) const;
  // Fatal record: written, the output flushed, then the process exits with status 255.
  template <class... A>
  [[noreturn]] void fatalf(LogFormatString<std::type_identity_t<A>...> f, A&&... a) const;

  // The logger for verbosity `level` at the calling place: true when -v is at least `level`
  // or a -vmodule pattern for this file is. When off, nothing is copied.
  VerboseLogger v(int level, SourceLocation where = SourceLocation::current()) const;
  bool enabled(int level, SourceLocation where = SourceLocation::current()) const;

  // A logger whose records carry `name` ("logger" key); names nest as "outer.inner".
  Logger withName(std::string_view name) const;
  const std::string& name() const;

  // Writes out what the output holds in its buffer.
  void flush() const;

  explicit Logger(std::shared_ptr<log_internal::LogSink> sink,
                  std::shared_ptr<const std::string> name = nullptr)
      : sink_(std::move(sink)), name_(std::move(name)) {}

 private:
  friend class VerboseLogger;
  template <class... KV>
  void write(char severity, int level, const Error* err, LogMessage msg, const KV&... kv) const;
  bool enabledAt(int level, const char* file) const;

  std::shared_ptr<log_internal::LogSink> sink_;
  std::shared_ptr<const std::string> name_;
};

// What Logger::v returns: `if (auto v = log.v(2)) v.info(...)`. Holds the logger only when
// the level is on. Thread-safe.
class VerboseLogger {
 public:
  VerboseLogger() = default;
  explicit operator bool() const { return on_; }
  template <class... KV>
  void info(LogMessage msg, const KV&... kv) const {
    if (on_) log_.write('I', level_, nullptr, msg, kv...);
  }

 private:
  friend class Logger;
  struct Off {};
  explicit VerboseLogger(Off) : log_(nullptr), level_(0), on_(false) {}
  VerboseLogger(const Logger& log, int level) : log_(log), level_(level), on_(true) {}
  Logger log_{nullptr};
  int level_ = 0;
  bool on_ = false;
};

// The process-wide logger configured by start-up.
Logger processLogger();

// The unhandled-error report: logs `err` at error level with "Unhandled Error" through the
// logger named "UnhandledError", then holds the calling thread for 1 ms.
void handleError(const Error& err, SourceLocation where = SourceLocation::current());

// Settings of the process output. Call configureProcessLogging before other threads log.
struct LogSettings {
  LogFormat format = LogFormat::kText;
  int verbosity = 0;
  std::vector<VModuleEntry> vmodule;  // text format only
};
void configureProcessLogging(const LogSettings& settings);

// Flushes the process output: waits, at most kLogFlushWait, until every record logged so far is
// written or dropped. Used before the process exits.
void flushProcessLog();
inline constexpr std::chrono::seconds kLogFlushWait{2};

// Records of the process output dropped so far because the output could not take them in time.
uint64_t droppedProcessLogRecords();

// Holds a kind of log line to `perSecond` lines a second, for lines that outside input can cause
// at any rate (one per packet): past the limit a line is counted instead of formatted. The first
// line let through after some were held back carries their count, which its caller writes as one
// line of its own (see LogPermit::reportSuppressed). Thread-safe and lock-free; allow() neither
// allocates nor formats. Under concurrent callers the limit holds approximately.
class LogPermit;
class LogRateLimiter {
 public:
  explicit LogRateLimiter(uint32_t perSecond, Clock& clock = Clock::real())
      : perSecond_(perSecond), clock_(clock) {}
  LogRateLimiter(const LogRateLimiter&) = delete;
  LogRateLimiter& operator=(const LogRateLimiter&) = delete;

  // Whether a line may be written now.
  LogPermit allow();

 private:
  const uint32_t perSecond_;
  Clock& clock_;
  static constexpr int64_t kNoWindow = INT64_MIN;
  std::atomic<int64_t> windowStart_{kNoWindow};  // nanoseconds of the clock
  std::atomic<uint64_t> used_{0};                // lines let through in the window
  std::atomic<uint64_t> suppressed_{0};          // lines held back since the last one let through
};

class LogPermit {
 public:
  explicit operator bool() const { return allowed_; }
  // Lines held back before this one was let through.
  uint64_t suppressed() const { return suppressed_; }
  // When lines were held back: writes "Suppressed log lines" with the keys "message" (the held
  // back line's message) and "count" at the severity of the line (error or info).
  void reportSuppressed(const Logger& log, std::string_view message, bool error = true) const;

 private:
  friend class LogRateLimiter;
  LogPermit(bool allowed, uint64_t suppressed) : allowed_(allowed), suppressed_(suppressed) {}
  bool allowed_;
  uint64_t suppressed_;
};

// Flushes the output of `log` every `period` (5 s when not positive) on a thread of its own
// until destroyed; the destructor stops the thread and flushes once more. Construct and destroy
// it on one thread; the flushing itself is safe alongside any logging.
class LogFlusher {
 public:
  LogFlusher(Logger log, std::chrono::nanoseconds period, Clock& clock = Clock::real());
  ~LogFlusher();
  LogFlusher(const LogFlusher&) = delete;
  LogFlusher& operator=(const LogFlusher&) = delete;

 private:
  struct State;
  std::unique_ptr<State> state_;
};

// ---- implementation details ----------------------------------------------------------------

namespace log_internal {

template <class T>
concept Stringer = requires(const T& t) {
  { t.String() } -> std::convertible_to<std::string>;
};
template <class T>
concept JsonMarshaler = requires(const T& t, JsonWriter& w) {
  t.MarshalLog(w);
};
template <class T>
struct IsDuration : std::false_type {};
template <class R, class P>
struct IsDuration<std::chrono::duration<R, P>> : std::true_type {};
template <class>
inline constexpr bool kAlwaysFalse = false;

// The thread-safe destination of records: format, verbosity, -vmodule and the output.
class LogSink {
 public:
  class Output {
   public:
    virtual ~Output() = default;
    virtual void write(std::string_view record, bool urgent) = 0;
    virtual void flush() = 0;
    // Records dropped so far because they could not be written in time.
    virtual uint64_t dropped() const { return 0; }
  };
  explicit LogSink(std::unique_ptr<Output> out) : out_(std::move(out)) {}

  int verbosity() const { return verbosity_.load(std::memory_order_relaxed); }
  bool hasVModule() const { return hasVModule_.load(std::memory_order_relaxed); }
  LogFormat format() const { return format_.load(std::memory_order_relaxed); }
  // The -vmodule level for `file`, or -1 when no pattern matches.
  int vmoduleLevel(const char* file) const;

  void configure(const LogSettings& s);
  void write(std::string_view record, bool urgent) { out_->write(record, urgent); }
  void flush() { out_->flush(); }
  uint64_t dropped() const { return out_->dropped(); }
  // Sets the output once; for a sink whose output needs the sink (to format records).
  void setOutput(std::unique_ptr<Output> out) { out_ = std::move(out); }
  // The record that says `count` records were dropped, in this sink's format.
  std::string droppedNotice(uint64_t count);

 private:
  std::atomic<int> verbosity_{0};
  std::atomic<bool> hasVModule_{false};
  std::atomic<LogFormat> format_{LogFormat::kText};
  // Written only by configure, before other threads log.
  std::vector<VModuleEntry> vmodule_;
  std::unique_ptr<Output> out_;
};

// Builds one record in the sink's format. Not thread-safe: one per record, on the logging
// thread.
class Record {
 public:
  Record(LogSink& sink, char severity, int level, const std::string* name,
         const SourceLocation& loc, std::string_view msg);
  bool json() const { return json_; }
  JsonWriter& jsonWriter() { return writer_; }
  void key(std::string_view k);
  void value(std::string_view v);
  void value(int64_t v);
  void value(uint64_t v);
  void value(double v);
  void value(bool v);
  void value(const Error& e);
  void value(std::chrono::nanoseconds d);
  void value(const std::vector<std::string>& v);
  void value(const ObjectRef& r);
  // Writes the record to the sink.
  void finish();
  // The finished record's text, instead of writing it.
  std::string take();

 private:
  LogSink& sink_;
  std::string buf_;
  JsonWriter writer_;
  bool json_;
  bool urgent_;
};

template <class K>
void appendKey(Record& r, const K& k) {
  static_assert(std::is_convertible_v<const K&, std::string_view>, "log keys are strings");
  r.key(std::string_view(k));
}

// The branches that look alike differ in the type of `v`, which picks the overload of value().
// NOLINTBEGIN(bugprone-branch-clone)
template <class T>
void appendValue(Record& r, const T& v) {
  using D = std::remove_cvref_t<T>;
  if constexpr (std::is_same_v<D, bool>) {
    r.value(v);
  } else if constexpr (std::is_same_v<D, const char*> || std::is_same_v<D, char*>) {
    r.value(v == nullptr ? std::string_view("<nil>") : std::string_view(v));
  } else if constexpr (std::is_convertible_v<const T&, std::string_view>) {
    r.value(std::string_view(v));
  } else if constexpr (std::is_integral_v<D> && std::is_signed_v<D>) {
    r.value(static_cast<int64_t>(v));
  } else if constexpr (std::is_integral_v<D>) {
    r.value(static_cast<uint64_t>(v));
  } else if constexpr (std::is_floating_point_v<D>) {
    r.value(static_cast<double>(v));
  } else if constexpr (std::is_same_v<D, Error>) {
    r.value(v);
  } else if constexpr (IsDuration<D>::value) {
    r.value(std::chrono::duration_cast<std::chrono::nanoseconds>(v));
  } else if constexpr (std::is_same_v<D, std::vector<std::string>>) {
    r.value(v);
  } else if constexpr (std::is_same_v<D, ObjectRef>) {
    r.value(v);
  } else if constexpr (JsonMarshaler<D> && Stringer<D>) {
    if (r.json()) {
      v.MarshalLog(r.jsonWriter());
    } else {
      r.value(std::string_view(v.String()));
    }
  } else if constexpr (Stringer<D>) {
    r.value(std::string_view(v.String()));
  } else {
    static_assert(kAlwaysFalse<T>, "no log formatter for this type: give it String()");
  }
}
// NOLINTEND(bugprone-branch-clone)

inline void appendPairs(Record&) {}
template <class K, class V, class... Rest>
void appendPairs(Record& r, const K& k, const V& v, const Rest&... rest) {
  appendKey(r, k);
  appendValue(r, v);
  appendPairs(r, rest...);
}

[[noreturn]] void exitFatal(LogSink& sink);
// An output to a file descriptor: write-through when bufferSize is 0, else buffered up to it.
std::unique_ptr<LogSink::Output> fdOutput(int fd, size_t bufferSize);
// An output to a file descriptor that never makes the logging thread wait for it: records are
// copied into a buffer of at most `capacity` bytes (a record that does not fit is dropped and
// counted) and written by a thread of the output's own (a record that the descriptor refuses is
// dropped and counted too; SIGPIPE is blocked on that thread). Before the first record written
// after drops, it writes `notice(n)` with the number of records dropped since the last notice.
// flush() waits at most `flushWait` for the records accepted so far. In a child made by fork(),
// where the thread does not exist, records are written directly.
std::unique_ptr<LogSink::Output> queuedFdOutput(int fd, size_t capacity,
                                                std::chrono::milliseconds flushWait,
                                                std::function<std::string(uint64_t)> notice);

}  // namespace log_internal

template <class... KV>
void Logger::write(char severity, int level, const Error* err, LogMessage msg,
                   const KV&... kv) const {
  static_assert(sizeof...(KV) % 2 == 0, "log key/value pairs come in pairs");
  log_internal::Record r(*sink_, severity, level, name_.get(), msg.loc, msg.text);
  if (err != nullptr) {
    r.key("error");
    r.value(*err);
  }
  log_internal::appendPairs(r, kv...);
  r.finish();
}

inline bool Logger::enabledAt(int level, const char* file) const {
  if (level <= sink_->verbosity()) return true;
  return sink_->hasVModule() && level <= sink_->vmoduleLevel(file);
}

inline VerboseLogger Logger::v(int level, SourceLocation where) const {
  if (!enabledAt(level, where.file_name())) return VerboseLogger(VerboseLogger::Off{});
  return VerboseLogger(*this, level);
}

inline bool Logger::enabled(int level, SourceLocation where) const {
  return enabledAt(level, where.file_name());
}

template <class... KV>
void Logger::info(LogMessage msg, const KV&... kv) const {
  write('I', 0, nullptr, msg, kv...);
}

template <class... KV>
void Logger::error(const Error& err, LogMessage msg, const KV&... kv) const {
  write('E', 0, &err, msg, kv...);
}

template <class... KV>
void Logger::error(LogMessage msg, const KV&... kv) const {
  write('E', 0, nullptr, msg, kv...);
}

template <class... A>
void Logger::infof(LogFormatString<std::type_identity_t<A>...> f, A&&... a) const {
  std::string text = fmt::format(f.str, std::forward<A>(a)...);
  write('I', 0, nullptr, LogMessage(std::string_view(text), f.loc));
}

template <class... A>
void Logger::fatalf(LogFormatString<std::type_identity_t<A>...> f, A&&... a) const {
  std::string text = fmt::format(f.str, std::forward<A>(a)...);
  write('F', 0, nullptr, LogMessage(std::string_view(text), f.loc));
  log_internal::exitFatal(*sink_);
}

}  // namespace quellbar
