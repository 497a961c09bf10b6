/*
 * Turns SIGINT and SIGTERM into a stop request through a pipe: the handler writes one byte per
 * signal into the non-blocking write end, and a watcher thread reads the bytes, records the first
 * signal and requests the stop. gWriteFd is the only state the handler reads, and create claims it
 * by compare-exchange, so a second context fails instead of taking over the pipe. The destructor
 * undoes this in order: previous actions back, descriptor withdrawn, a quit byte written to end
 * the watcher, then join and close.
 */
#include "cmd/interrupt.h"

#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <condition_variable>
#include <mutex>

#include "log/panic.h"

namespace quellbar {
namespace {

constexpr char kSignal = 's';
constexpr char kTerm = 't';
constexpr char kQuit = 'q';

// The pipe's write end for the handler; -1 when no context exists.
std::atomic<int> gWriteFd{-1};
struct sigaction gOldAction;
struct sigaction gOldTermAction;

// The handler does only an atomic load and a write, and restores errno because the write may
// change it under the code it interrupted.
void onInterrupt(int signo) {
  int saved = errno;
  int fd = gWriteFd.load();
  if (fd >= 0) {
    // Non-blocking: should the pipe be full, a stop is already pending.
    [[maybe_unused]] ssize_t n = ::write(fd, signo == SIGTERM ? &kTerm : &kSignal, 1);
  }
  errno = saved;
}

}  // namespace

Result<std::unique_ptr<InterruptContext>> InterruptContext::create() {
  int fds[2];
  // O_CLOEXEC keeps both ends out of any program the process executes.
  if (pipe2(fds, O_CLOEXEC) != 0) return Error::fromErrno(errno, "creating the signal pipe");
  // Only the write end is made non-blocking; the watcher blocks on the read end.
  if (fcntl(fds[1], F_SETFL, O_NONBLOCK) != 0) {
    Error err = Error::fromErrno(errno, "setting up the signal pipe");
    close(fds[0]);
    close(fds[1]);
    return err;
  }
  int expected = -1;
  // Claims the handler's descriptor only if no other context holds it.
  if (!gWriteFd.compare_exchange_strong(expected, fds[1])) {
    close(fds[0]);
    close(fds[1]);
    return Error(Code::kAlreadyExists, "SIGINT is already being watched");
  }
  // The context is built before the handlers are installed, so on any later failure its destructor
  // closes the pipe and ends the watcher.
  std::unique_ptr<InterruptContext> ctx(new InterruptContext(fds[0], fds[1]));
  struct sigaction sa {};
  sa.sa_handler = onInterrupt;
  sigemptyset(&sa.sa_mask);
  sa.sa_flags = SA_RESTART;
  if (sigaction(SIGINT, &sa, &gOldAction) != 0) {
    Error err = Error::fromErrno(errno, "installing the SIGINT handler");
    // The failed sigaction leaves gOldAction unset, so both saved actions are made the default for
    // the destructor to install.
    gOldAction.sa_handler = SIG_DFL;
    gOldTermAction.sa_handler = SIG_DFL;
    return err;  // the destructor closes the pipe
  }
  if (sigaction(SIGTERM, &sa, &gOldTermAction) != 0) {
    Error err = Error::fromErrno(errno, "installing the SIGTERM handler");
    // SIGINT's handler is already installed here and its previous action saved, so only the
    // SIGTERM one is reset before the destructor runs.
    gOldTermAction.sa_handler = SIG_DFL;
    return err;
  }
  return ctx;
}

InterruptContext::InterruptContext(int readFd, int writeFd) : readFd_(readFd), writeFd_(writeFd) {
  watcher_ = std::jthread([this] {
    runTask(Logger(), [this] {
      char c = 0;
      while (true) {
        ssize_t n = ::read(readFd_, &c, 1);
        // n == 0 means the write end was closed; together with the quit byte these are the only
        // ways out of the loop.
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0 || c == kQuit) return;
        int expected = 0;
        // The compare-exchange from 0 keeps the first signal; later bytes still request the stop,
        // which changes nothing once requested.
        signal_.compare_exchange_strong(expected, c == kTerm ? SIGTERM : SIGINT);
        source_.request_stop();
      }
    });
  });
}

// The actions are restored and gWriteFd cleared first, so the handler writes no more bytes once
// the quit byte goes in.
InterruptContext::~InterruptContext() {
  sigaction(SIGINT, &gOldAction, nullptr);
  sigaction(SIGTERM, &gOldTermAction, nullptr);
  gWriteFd.store(-1);
  // A blocking write: the quit byte must reach the watcher even behind pending signal bytes.
  int flags = fcntl(writeFd_, F_GETFL);
  fcntl(writeFd_, F_SETFL, flags & ~O_NONBLOCK);
  while (::write(writeFd_, &kQuit, 1) < 0 && errno == EINTR) {
  }
  // The watcher is joined before the descriptors are closed, so it never reads a closed
  // descriptor.
  watcher_.join();
  close(readFd_);
  close(writeFd_);
}

void InterruptContext::wait() const {
  std::mutex mu;
  std::condition_variable_any cv;
  std::unique_lock lock(mu);
  // The predicate is always false, so the wait ends only by the stop request, at once if it was
  // already made; the local mutex and condition variable exist only to give the wait something to
  // block on.
  cv.wait(lock, source_.get_token(), [] { return false; });
}

}  // namespace quellbar
