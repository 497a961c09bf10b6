#pragma once
// The run context's end: SIGINT, and no other signal, ends it.
#include <memory>
#include <stop_token>
#include <thread>

#include "base/error.h"

namespace quellbar {

// Catches SIGINT for as long as it lives and turns the first one into a stop request; later
// ones change nothing. The handler only writes a byte to a pipe; a watcher thread of this
// object reads it and requests the stop. Other signals keep their default actions. At most
// one may exist at a time. Thread-safe.
class InterruptContext {
 public:
  static Result<std::unique_ptr<InterruptContext>> create();
  // Restores SIGINT's previous action and stops the watcher.
  ~InterruptContext();
  InterruptContext(const InterruptContext&) = delete;
  InterruptContext& operator=(const InterruptContext&) = delete;

  std::stop_token token() const { return source_.get_token(); }
  // Blocks until the context has ended.
  void wait() const;

 private:
  InterruptContext(int readFd, int writeFd);

  std::stop_source source_;
  int readFd_;
  int writeFd_;
  std::jthread watcher_;
};

}  // namespace quellbar
