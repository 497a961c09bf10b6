/*
 * Keeps log records in memory for tests. LogCapture builds a LogSink whose output is a
 * SharedOutput forwarding to a mutex-guarded Memory that the capture also holds, so records() and
 * the search helpers read exactly what the logger wrote. Because Memory is shared, it lives as
 * long as either the sink or the capture.
 */
#include "log/testing.h"

#include "base/mutex.h"

namespace quellbar::testing {

class LogCapture::Memory : public log_internal::LogSink::Output {
 public:
  void write(std::string_view record, bool) override {
    // A record may arrive with a trailing newline. Dropping it here keeps records() free of it and
    // lets text() add exactly one per record. The urgent flag is ignored.
    if (!record.empty() && record.back() == '\n') record.remove_suffix(1);
    MutexLock lock(mu_);
    records_.emplace_back(record);
  }
  void flush() override {}
  std::vector<std::string> records() {
    MutexLock lock(mu_);
    // Returns a copy, so callers iterate without holding the lock while other threads keep
    // logging.
    return records_;
  }
  void clear() {
    MutexLock lock(mu_);
    records_.clear();
  }

 private:
  Mutex mu_;
  std::vector<std::string> records_ GUARDED_BY(mu_);
};

namespace {

// The sink owns its output; the capture keeps a non-owning view of it through this adapter.
class SharedOutput : public log_internal::LogSink::Output {
 public:
  explicit SharedOutput(std::shared_ptr<log_internal::LogSink::Output> out)
      : out_(std::move(out)) {}
  void write(std::string_view record, bool urgent) override { out_->write(record, urgent); }
  void flush() override { out_->flush(); }

 private:
  std::shared_ptr<log_internal::LogSink::Output> out_;
};

}  // namespace

LogCapture::LogCapture(int verbosity, LogFormat format, std::vector<VModuleEntry> vmodule)
    : memory_(std::make_shared<Memory>()), logger_(nullptr) {
  auto sink = std::make_shared<log_internal::LogSink>(std::make_unique<SharedOutput>(memory_));
  sink->configure(LogSettings{format, verbosity, std::move(vmodule)});
  logger_ = Logger(std::move(sink));
}

LogCapture::~LogCapture() = default;

std::vector<std::string> LogCapture::records() const { return memory_->records(); }

std::string LogCapture::text() const {
  std::string out;
  for (const std::string& r : records()) {
    out += r;
    out += '\n';
  }
  return out;
}

bool LogCapture::contains(std::string_view part) const { return count(part) > 0; }

size_t LogCapture::count(std::string_view part) const {
  size_t n = 0;
  // Counts records, not occurrences: a record holding `part` twice adds one.
  for (const std::string& r : records()) n += r.find(part) != std::string::npos;
  return n;
}

std::string LogCapture::find(std::string_view part) const {
  for (const std::string& r : records()) {
    if (r.find(part) != std::string::npos) return r;
  }
  return "";
}

void LogCapture::clear() { memory_->clear(); }

}  // namespace quellbar::testing
