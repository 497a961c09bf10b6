#include "log/log.h"

#include <poll.h>
#include <pthread.h>
#include <signal.h>
#include <time.h>
#include <unistd.h>

#include <cerrno>
#include <condition_variable>
#include <cstdlib>
#include <mutex>
#include <thread>

#include "base/clock.h"
#include "base/mutex.h"
#include "flags/duration.h"
#include "flags/strconv.h"
#include "log/panic.h"

namespace quellbar {
namespace log_internal {
namespace {

// Writes `data` to `fd`, blocking. Nothing useful can be done when the log stream itself
// fails: the rest is dropped.
void writeFully(int fd, std::string_view data) {
  while (!data.empty()) {
    ssize_t n = ::write(fd, data.data(), data.size());
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return;
    data.remove_prefix(static_cast<size_t>(n));
  }
}

// Bytes of records that the process output holds while its stream is slow: some thousand lines.
constexpr size_t kProcessLogBuffer = 1 << 20;

// Writes records to a file descriptor. With bufferSize 0 every record is written at once
// (one write call, so lines of different threads never mix); otherwise records collect until
// the buffer is full, an urgent (error) record arrives or flush() is called.
class FdOutput : public LogSink::Output {
 public:
  FdOutput(int fd, size_t bufferSize) : fd_(fd), bufferSize_(bufferSize) {}

  void write(std::string_view record, bool urgent) override {
    MutexLock lock(mu_);
    if (bufferSize_ == 0 && pending_.empty()) {
      writeAll(record);
      return;
    }
    pending_.append(record);
    if (urgent || pending_.size() >= bufferSize_) flushLocked();
  }

  void flush() override {
    MutexLock lock(mu_);
    flushLocked();
  }

 private:
  void flushLocked() REQUIRES(mu_) {
    writeAll(pending_);
    pending_.clear();
  }
  void writeAll(std::string_view data) { writeFully(fd_, data); }

  const int fd_;
  const size_t bufferSize_;
  Mutex mu_;
  std::string pending_ GUARDED_BY(mu_);
};

// Set in a child made by fork(), where the writer threads of queued outputs do not exist.
std::atomic<bool> gForkedChild{false};

// See queuedFdOutput in log.h.
class QueuedFdOutput : public LogSink::Output {
 public:
  QueuedFdOutput(int fd, size_t capacity, std::chrono::milliseconds flushWait,
                 std::function<std::string(uint64_t)> notice)
      : fd_(fd), capacity_(capacity), flushWait_(flushWait), notice_(std::move(notice)) {
    static std::once_flag atFork;
    std::call_once(atFork, [] {
      pthread_atfork(nullptr, nullptr, [] { gForkedChild.store(true, std::memory_order_relaxed); });
    });
    {
      MutexLock lock(mu_);
      pending_.reserve(capacity_);  // appends within the capacity never allocate
    }
    writer_ = std::jthread([this](std::stop_token stop) { run(stop); });
  }

  ~QueuedFdOutput() override {
    flush();
    writer_.request_stop();
    writer_.join();
  }

  void write(std::string_view record, bool) override {
    if (gForkedChild.load(std::memory_order_relaxed)) {
      MutexLock lock(mu_);
      writeDirect(record);
      return;
    }
    {
      MutexLock lock(mu_);
      if (pending_.size() + record.size() > capacity_) {
        countDropped(1);
        return;
      }
      pending_.append(record);
      ++pendingRecords_;
      ++accepted_;
    }
    dataCv_.notify_one();
  }

  void flush() override {
    MutexLock lock(mu_);
    if (gForkedChild.load(std::memory_order_relaxed)) {
      writeDirect(pending_);
      pending_.clear();
      return;
    }
    const uint64_t target = accepted_;
    doneCv_.wait_for(mu_, flushWait_, [&]() NO_THREAD_SAFETY_ANALYSIS { return done_ >= target; });
  }

  uint64_t dropped() const override { return dropped_.load(std::memory_order_relaxed); }

 private:
  void countDropped(uint64_t n) {
    dropped_.fetch_add(n, std::memory_order_relaxed);
    unreported_.fetch_add(n, std::memory_order_relaxed);
  }

  // The writer thread: takes what is pending and writes it, never holding the lock meanwhile.
  void run(std::stop_token stop) {
    sigset_t pipe;
    sigemptyset(&pipe);
    sigaddset(&pipe, SIGPIPE);
    pthread_sigmask(SIG_BLOCK, &pipe, nullptr);  // a reader that went away is EPIPE, not death
    std::string batch;
    batch.reserve(capacity_);
    while (true) {
      uint64_t records = 0;
      {
        MutexLock lock(mu_);
        dataCv_.wait(mu_, stop, [&]() NO_THREAD_SAFETY_ANALYSIS { return !pending_.empty(); });
        if (pending_.empty()) return;  // stopped
        batch.swap(pending_);          // both keep their reserved capacity
        records = pendingRecords_;
        pendingRecords_ = 0;
      }
      // Drops are reported where they happened: before the records that follow them.
      if (const uint64_t n = unreported_.load(std::memory_order_relaxed); n > 0) {
        if (writeAll(notice_(n), stop)) unreported_.fetch_sub(n, std::memory_order_relaxed);
      }
      if (!writeAll(batch, stop)) countDropped(records);
      batch.clear();
      {
        MutexLock lock(mu_);
        done_ += records;
      }
      doneCv_.notify_all();
    }
  }

  // False when the descriptor refuses the bytes (EPIPE, EBADF, ...) or the output stops while
  // it cannot take them.
  bool writeAll(std::string_view data, std::stop_token stop) {
    while (!data.empty()) {
      ssize_t n = ::write(fd_, data.data(), data.size());
      if (n > 0) {
        data.remove_prefix(static_cast<size_t>(n));
        continue;
      }
      if (n < 0 && errno == EINTR) continue;
      if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK) && !stop.stop_requested()) {
        pollfd p{fd_, POLLOUT, 0};
        ::poll(&p, 1, 100);
        continue;
      }
      return false;
    }
    return true;
  }

  void writeDirect(std::string_view data) REQUIRES(mu_) { writeFully(fd_, data); }

  const int fd_;
  const size_t capacity_;
  const std::chrono::milliseconds flushWait_;
  const std::function<std::string(uint64_t)> notice_;
  Mutex mu_;
  std::condition_variable_any dataCv_;  // the writer waits for records
  std::condition_variable_any doneCv_;  // flush() waits for the writer
  std::string pending_ GUARDED_BY(mu_);
  uint64_t pendingRecords_ GUARDED_BY(mu_) = 0;
  uint64_t accepted_ GUARDED_BY(mu_) = 0;  // records taken into the buffer
  uint64_t done_ GUARDED_BY(mu_) = 0;      // of those, written or dropped by the writer
  std::atomic<uint64_t> dropped_{0};
  std::atomic<uint64_t> unreported_{0};  // dropped since the last notice
  std::jthread writer_;                  // last: started once the rest exists
};

// '*' matches a run of characters other than '/', '?' one such character.
bool globMatch(std::string_view pat, std::string_view s) {
  size_t p = 0, i = 0;
  size_t starP = std::string_view::npos, starI = 0;
  while (i < s.size()) {
    if (p < pat.size() && pat[p] == '*') {
      starP = p++;
      starI = i;
    } else if (p < pat.size() && (pat[p] == s[i] || (pat[p] == '?' && s[i] != '/'))) {
      ++p;
      ++i;
    } else if (starP != std::string_view::npos && s[starI] != '/') {
      p = starP + 1;
      i = ++starI;
    } else {
      return false;
    }
  }
  while (p < pat.size() && pat[p] == '*') ++p;
  return p == pat.size();
}

std::string_view stripExtension(std::string_view path) {
  size_t slash = path.rfind('/');
  size_t dot = path.rfind('.');
  if (dot != std::string_view::npos && (slash == std::string_view::npos || dot > slash)) {
    path = path.substr(0, dot);
  }
  return path;
}

std::string_view baseName(std::string_view path) {
  size_t slash = path.rfind('/');
  return slash == std::string_view::npos ? path : path.substr(slash + 1);
}

// A text value: quoted, or, when it spans lines, each line indented by a tab between "<" and
// " >" so that a hex dump stays readable.
void appendTextValue(std::string& out, std::string_view s) {
  if (s.find('\n') == std::string_view::npos) {
    appendGoQuoted(out, s);
    return;
  }
  out += "<\n";
  size_t start = 0;
  while (start < s.size()) {
    size_t nl = s.find('\n', start);
    std::string_view line = s.substr(start, nl == std::string_view::npos ? nl : nl - start);
    out += '\t';
    // Each line keeps its text, only control characters other than tabs are escaped.
    for (char ch : line) {
      auto c = static_cast<unsigned char>(ch);
      if ((c < 0x20 && c != '\t') || c == 0x7f) {
        out += fmt::format("\\x{:02x}", c);
      } else {
        out += ch;
      }
    }
    out += '\n';
    if (nl == std::string_view::npos) break;
    start = nl + 1;
  }
  out += " >";
}

}  // namespace

void LogSink::configure(const LogSettings& s) {
  format_.store(s.format, std::memory_order_relaxed);
  verbosity_.store(s.verbosity, std::memory_order_relaxed);
  vmodule_ = s.vmodule;
  hasVModule_.store(!vmodule_.empty(), std::memory_order_relaxed);
}

int LogSink::vmoduleLevel(const char* file) const {
  std::string_view path = stripExtension(file);
  std::string_view base = baseName(path);
  for (const VModuleEntry& e : vmodule_) {
    if (e.pattern.find('/') == std::string::npos) {
      if (globMatch(e.pattern, base)) return e.level;
      continue;
    }
    // A pattern with a directory matches the end of the path at a directory boundary.
    for (size_t at = 0; at < path.size(); ++at) {
      if ((at == 0 || path[at - 1] == '/') && globMatch(e.pattern, path.substr(at))) {
        return e.level;
      }
    }
  }
  return -1;
}

Record::Record(LogSink& sink, char severity, int level, const std::string* name,
               const SourceLocation& loc, std::string_view msg)
    : sink_(sink),
      writer_(buf_),
      json_(sink.format() == LogFormat::kJson),
      urgent_(severity != 'I') {
  buf_.reserve(256);
  auto now = std::chrono::system_clock::now();
  auto micros =
      std::chrono::duration_cast<std::chrono::microseconds>(now.time_since_epoch()).count();
  std::string_view file = baseName(loc.file_name());
  if (json_) {
    writer_.beginObject();
    writer_.key("ts");
    writer_.number(static_cast<double>(micros) / 1000.0);
    if (name != nullptr) writer_.field("logger", *name);
    writer_.key("caller");
    writer_.string(fmt::format("{}:{}", file, loc.line()));
    writer_.field("msg", msg);
    if (severity == 'I') writer_.field("v", level);
    return;
  }
  time_t secs = static_cast<time_t>(micros / 1'000'000);
  struct tm tm {};
  localtime_r(&secs, &tm);
  static const int pid = static_cast<int>(getpid());
  fmt::format_to(std::back_inserter(buf_), "{}{:02}{:02} {:02}:{:02}:{:02}.{:06} {:>7} {}:{}] ",
                 severity, tm.tm_mon + 1, tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_sec,
                 micros % 1'000'000, pid, file, loc.line());
  appendGoQuoted(buf_, msg);
  if (name != nullptr) {
    buf_ += " logger=";
    appendGoQuoted(buf_, *name);
  }
}

void Record::key(std::string_view k) {
  if (json_) {
    writer_.key(k);
    return;
  }
  buf_ += ' ';
  buf_ += k;
  buf_ += '=';
}

void Record::value(std::string_view v) {
  if (json_) {
    writer_.string(v);
  } else {
    appendTextValue(buf_, v);
  }
}

void Record::value(int64_t v) {
  if (json_) {
    writer_.number(v);
  } else {
    fmt::format_to(std::back_inserter(buf_), "{}", v);
  }
}

void Record::value(uint64_t v) {
  if (json_) {
    writer_.number(v);
  } else {
    fmt::format_to(std::back_inserter(buf_), "{}", v);
  }
}

void Record::value(double v) {
  if (json_) {
    writer_.number(v);
  } else {
    fmt::format_to(std::back_inserter(buf_), "{}", v);
  }
}

void Record::value(bool v) {
  if (json_) {
    writer_.boolean(v);
  } else {
    buf_ += v ? "true" : "false";
  }
}

void Record::value(const Error& e) { value(std::string_view(e.message())); }

void Record::value(std::chrono::nanoseconds d) {
  char text[40];
  value(std::string_view(text, formatDurationTo(d, text)));
}

void Record::value(const std::vector<std::string>& v) {
  if (json_) {
    writer_.beginArray();
    for (const std::string& s : v) writer_.string(s);
    writer_.endArray();
    return;
  }
  buf_ += '[';
  for (size_t i = 0; i < v.size(); ++i) {
    if (i > 0) buf_ += ' ';
    appendGoQuoted(buf_, v[i]);
  }
  buf_ += ']';
}

void Record::value(const ObjectRef& r) { value(std::string_view(r.String())); }

void Record::finish() { sink_.write(take(), urgent_); }

std::string Record::take() {
  if (json_) writer_.endObject();
  buf_ += '\n';
  return std::move(buf_);
}

std::string LogSink::droppedNotice(uint64_t count) {
  Record r(*this, 'E', 0, nullptr, SourceLocation::current(), "Dropped log records");
  r.key("count");
  r.value(count);
  return r.take();
}

std::shared_ptr<LogSink> processSink() {
  // Never destroyed, so that threads still logging while the process exits find it.
  static auto* sink = [] {
    auto s = std::make_shared<LogSink>(nullptr);
    LogSink* raw = s.get();
    s->setOutput(queuedFdOutput(STDOUT_FILENO, kProcessLogBuffer, kLogFlushWait,
                                [raw](uint64_t n) { return raw->droppedNotice(n); }));
    // A process that ends through exit() still writes what it logged (in time).
    std::atexit([] { processSink()->flush(); });
    return new std::shared_ptr<LogSink>(std::move(s));
  }();
  return *sink;
}

void exitFatal(LogSink& sink) {
  sink.flush();
  std::_Exit(255);
}

std::unique_ptr<LogSink::Output> fdOutput(int fd, size_t bufferSize) {
  return std::make_unique<FdOutput>(fd, bufferSize);
}

std::unique_ptr<LogSink::Output> queuedFdOutput(int fd, size_t capacity,
                                                std::chrono::milliseconds flushWait,
                                                std::function<std::string(uint64_t)> notice) {
  return std::make_unique<QueuedFdOutput>(fd, capacity, flushWait, std::move(notice));
}

}  // namespace log_internal

std::string ObjectRef::String() const {
  if (namespace_.empty()) return name;
  return namespace_ + "/" + name;
}

Logger::Logger() : sink_(log_internal::processSink()) {}

Logger Logger::withName(std::string_view name) const {
  std::string full = name_ ? *name_ + "." + std::string(name) : std::string(name);
  return Logger(sink_, std::make_shared<const std::string>(std::move(full)));
}

const std::string& Logger::name() const {
  static const std::string kEmpty;
  return name_ ? *name_ : kEmpty;
}

void Logger::flush() const { sink_->flush(); }

Logger processLogger() { return Logger(log_internal::processSink()); }

void handleError(const Error& err, SourceLocation where) {
  static const Logger kLog = processLogger().withName("UnhandledError");
  kLog.error(err, LogMessage(std::string_view("Unhandled Error"), where));
  std::this_thread::sleep_for(std::chrono::milliseconds(1));
}

void configureProcessLogging(const LogSettings& settings) {
  log_internal::processSink()->configure(settings);
}

void flushProcessLog() { log_internal::processSink()->flush(); }

uint64_t droppedProcessLogRecords() { return log_internal::processSink()->dropped(); }

LogPermit LogRateLimiter::allow() {
  constexpr int64_t kWindow = std::chrono::nanoseconds(std::chrono::seconds(1)).count();
  const int64_t now = clock_.now().time_since_epoch().count();
  int64_t start = windowStart_.load(std::memory_order_relaxed);
  if ((start == kNoWindow || now - start >= kWindow) &&
      windowStart_.compare_exchange_strong(start, now, std::memory_order_relaxed)) {
    used_.store(0, std::memory_order_relaxed);
  }
  if (used_.fetch_add(1, std::memory_order_relaxed) < perSecond_) {
    return LogPermit(true, suppressed_.exchange(0, std::memory_order_relaxed));
  }
  suppressed_.fetch_add(1, std::memory_order_relaxed);
  return LogPermit(false, 0);
}

void LogPermit::reportSuppressed(const Logger& log, std::string_view message, bool error) const {
  if (suppressed_ == 0) return;
  if (error) {
    log.error("Suppressed log lines", "message", message, "count", suppressed_);
  } else {
    log.info("Suppressed log lines", "message", message, "count", suppressed_);
  }
}

struct LogFlusher::State {
  Logger log;
  std::jthread thread;
};

LogFlusher::LogFlusher(Logger log, std::chrono::nanoseconds period, Clock& clock)
    : state_(std::make_unique<State>(State{log, {}})) {
  if (period <= std::chrono::nanoseconds(0)) period = std::chrono::seconds(5);
  state_->thread = std::jthread([log, period, &clock](std::stop_token stop) {
    runTask(log, [&] {
      while (clock.sleepFor(period, stop)) log.flush();
    });
  });
}

LogFlusher::~LogFlusher() {
  state_->thread.request_stop();
  state_->thread.join();
  state_->log.flush();
}

}  // namespace quellbar
