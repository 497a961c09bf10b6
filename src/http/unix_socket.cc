#include "http/unix_socket.h"

#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

namespace quellbar {
namespace {

Error systemError(int err, const std::string& path, std::string_view step) {
  return Error::fromErrno(err, fmt::format("listen unix {}: {}", path, step));
}

// Creates every missing folder on the way to `path`'s file, each with mode 0755.
Status makeParents(const std::string& path) {
  for (size_t slash = path.find('/', 1); slash != std::string::npos;
       slash = path.find('/', slash + 1)) {
    const std::string dir = path.substr(0, slash);
    if (::mkdir(dir.c_str(), 0755) != 0 && errno != EEXIST) {
      return systemError(errno, path, "mkdir " + dir);
    }
  }
  return okStatus();
}

// What a connect to the socket file at `to` says about it.
enum class Peer { kListening, kStale, kGone };

Result<Peer> probePeer(const sockaddr_un& to, const std::string& path) {
  const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
  if (fd < 0) return systemError(errno, path, "socket");
  const int rc = ::connect(fd, reinterpret_cast<const sockaddr*>(&to), sizeof to);
  const int err = rc == 0 ? 0 : errno;
  ::close(fd);
  // EAGAIN: the listener's backlog is full, so it lives.
  if (rc == 0 || err == EAGAIN) return Peer::kListening;
  if (err == ECONNREFUSED) return Peer::kStale;
  if (err == ENOENT) return Peer::kGone;
  return systemError(err, path, "connect");
}

}  // namespace

Result<UnixListener> UnixListener::listen(const std::string& path, int backlog) {
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  if (path.empty() || path.size() >= sizeof addr.sun_path) {
    return Error::format(Code::kInvalidArgument, "listen unix {}: path empty or too long", path);
  }
  std::memcpy(addr.sun_path, path.data(), path.size());
  if (Status st = makeParents(path); !st) return st.error();

  struct stat st {};
  if (::lstat(path.c_str(), &st) == 0) {
    // A connect to a file that is not a socket is refused too: look at the type first, and
    // never remove anything but a socket.
    if (!S_ISSOCK(st.st_mode)) {
      return Error::format(Code::kFailedPrecondition, "listen unix {}: not a socket", path);
    }
    auto peer = probePeer(addr, path);
    if (!peer) return peer.error();
    if (*peer == Peer::kListening) {
      return Error::format(Code::kUnavailable, "listen unix {}: another process listens there",
                           path);
    }
    if (*peer == Peer::kStale && ::unlink(path.c_str()) != 0 && errno != ENOENT) {
      return systemError(errno, path, "unlink");
    }
  } else if (errno != ENOENT) {
    return systemError(errno, path, "lstat");
  }

  const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
  if (fd < 0) return systemError(errno, path, "socket");
  if (::bind(fd, reinterpret_cast<const sockaddr*>(&addr), sizeof addr) != 0) {
    const int err = errno;
    ::close(fd);
    // Another process bound the path since it was looked at.
    if (err == EADDRINUSE) {
      return Error::format(Code::kUnavailable, "listen unix {}: another process took it", path);
    }
    return systemError(err, path, "bind");
  }
  // The file is ours from here on: on a failure below it goes again. Nobody can connect before
  // listen(), so the mode is set before anyone could use the socket.
  struct stat bound {};
  const char* step = nullptr;
  if (::chmod(path.c_str(), 0600) != 0) {
    step = "chmod";
  } else if (::lstat(path.c_str(), &bound) != 0) {
    step = "lstat";
  } else if (::listen(fd, backlog) != 0) {
    step = "listen";
  }
  if (step != nullptr) {
    const int err = errno;
    ::unlink(path.c_str());
    ::close(fd);
    return systemError(err, path, step);
  }
  return UnixListener(fd, path, bound.st_dev, bound.st_ino);
}

UnixListener::UnixListener(UnixListener&& o) noexcept
    : fd_(o.fd_), path_(std::move(o.path_)), dev_(o.dev_), ino_(o.ino_) {
  o.fd_ = -1;
}

UnixListener& UnixListener::operator=(UnixListener&& o) noexcept {
  if (this != &o) {
    close();
    fd_ = o.fd_;
    path_ = std::move(o.path_);
    dev_ = o.dev_;
    ino_ = o.ino_;
    o.fd_ = -1;
  }
  return *this;
}

UnixListener::~UnixListener() { close(); }

bool UnixListener::ownsPath() const {
  if (fd_ < 0) return false;
  struct stat st {};
  return ::lstat(path_.c_str(), &st) == 0 && st.st_dev == dev_ && st.st_ino == ino_;
}

void UnixListener::close() {
  if (fd_ < 0) return;
  if (ownsPath()) ::unlink(path_.c_str());
  ::close(fd_);
  fd_ = -1;
}

}  // namespace quellbar
