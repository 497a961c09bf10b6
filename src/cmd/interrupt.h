#pragma once
// The run context's end: SIGINT or SIGTERM ends it.
#include <atomic>
#include <memory>
#include <stop_token>
#include <thread>

#include "base/error.h"

namespace quellbar {

// Catches SIGINT and SIGTERM for as long as it lives and turns the first one into a stop
// request; later ones change nothing. signal() says which one it was. The handler only writes a
// byte to a pipe; a watcher thread of this object reads it and requests the stop. Other signals
// keep their default actions. At most one may exist at a time. Thread-safe.
class InterruptContext {
 public:
  static Result<std::unique_ptr<InterruptContext>> create();
  // Restores the signals' previous actions and stops the watcher.
  ~InterruptContext();
  InterruptContext(const InterruptContext&) = delete;
  InterruptContext& operator=(const InterruptContext&) = delete;

  std::stop_token token() const { return source_.get_token(); }
  // Blocks until the context has ended.
  void wait() const;
  // The signal that ended the context (SIGINT or SIGTERM), 0 while it has not.
  int signal() const { return signal_.load(); }

 private:
  InterruptContext(int readFd, int writeFd);

  std::stop_source source_;
  std::atomic<int> signal_{0};
  int readFd_;
  int writeFd_;
  std::jthread watcher_;
};

}  // namespace quellbar
