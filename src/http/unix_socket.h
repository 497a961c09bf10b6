#pragma once
// A listening Unix stream socket at a path of the file system, taken so that the socket of a
// live server is never removed: a path that a process listens on is left alone, a socket file
// that nobody listens on any more is replaced.
#include <sys/types.h>

#include <string>

#include "base/error.h"

namespace quellbar {

// Owns the descriptor and, for as long as it still names this socket, the path. Thread-
// compatible; ownsPath() may be called from any thread while no other member runs.
class UnixListener {
 public:
  // Creates the missing folders of `path` (mode 0755, less what the umask takes), binds a
  // socket there with the file mode 0600 and listens with room for `backlog` connections.
  // A file already at `path` is replaced only when it is a socket that no process listens on
  // (a connect to it is refused). Errors: kUnavailable when a process listens on `path` (worth
  // trying again later: it may go away); kFailedPrecondition when `path` holds something other
  // than a socket; kInvalidArgument for an empty path or one too long for a socket address;
  // otherwise the failing system call's error (kSystem with errno), "listen unix <path>: bind:
  // ..." and the like.
  static Result<UnixListener> listen(const std::string& path, int backlog = 16);

  UnixListener(UnixListener&& o) noexcept;
  UnixListener& operator=(UnixListener&& o) noexcept;
  UnixListener(const UnixListener&) = delete;
  UnixListener& operator=(const UnixListener&) = delete;
  // close().
  ~UnixListener();

  int fd() const { return fd_; }  // -1 once closed
  const std::string& path() const { return path_; }
  // True while the path still names this socket (the same file as when it was bound): false
  // once the file has been removed or replaced by another process.
  bool ownsPath() const;
  // Removes the path when it still names this socket, then closes the descriptor. The file
  // goes while the socket still listens, so no other process finds it refused and replaces it
  // between the check and the removal.
  void close();

 private:
  UnixListener(int fd, std::string path, dev_t dev, ino_t ino)
      : fd_(fd), path_(std::move(path)), dev_(dev), ino_(ino) {}
  int fd_;
  std::string path_;
  dev_t dev_;
  ino_t ino_;
};

}  // namespace quellbar
