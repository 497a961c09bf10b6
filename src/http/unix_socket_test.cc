/*
 * Tests UnixListener against real socket files in fresh folders under /tmp. It checks the folders
 * and the 0600 socket it creates, which files already at its path it replaces or leaves alone, and
 * that close() removes only a file that is still its own. It also checks that HttpServer::adopt
 * serves such a socket. ForeignSocket binds a socket outside UnixListener, optionally listening,
 * as another process would. connects() tells whether a live listener answers at a path.
 */
#include "http/unix_socket.h"

#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstring>
#include <filesystem>
#include <fstream>

#include "http/server.h"
#include "http/testing.h"

namespace quellbar {
namespace {

// A fresh folder under /tmp, removed with everything in it.
class TempDir {
 public:
  TempDir() {
    // mkdtemp rewrites the X's in place, so the template must be a writable array rather than a
    // string literal.
    char tmpl[] = "/tmp/quellbar-unix-XXXXXX";
    path_ = ::mkdtemp(tmpl);
  }
  // remove_all also takes the nested folders and socket files the tests create.
  ~TempDir() { std::filesystem::remove_all(path_); }
  const std::string& path() const { return path_; }

 private:
  std::string path_;
};

ino_t inodeOf(const std::string& path) {
  struct stat st {};
  // A missing path gives 0. lstat reports the file at the path itself, which is what UnixListener
  // compares.
  return ::lstat(path.c_str(), &st) == 0 ? st.st_ino : 0;
}

// A socket bound at `path`, listening or not, that is no UnixListener: another process's.
class ForeignSocket {
 public:
  ForeignSocket(const std::string& path, bool listening) {
    fd_ = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    // addr is zeroed, so the copied path stays null-terminated as long as it is shorter than
    // sun_path.
    std::memcpy(addr.sun_path, path.data(), path.size());
    // A socket that is bound but not listening leaves a socket file that refuses connects: the
    // stale case.
    bound_ = ::bind(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0 &&
             (!listening || ::listen(fd_, 4) == 0);
  }
  ~ForeignSocket() { ::close(fd_); }
  bool bound() const { return bound_; }

 private:
  int fd_;
  bool bound_ = false;
};

bool connects(const std::string& path) {
  const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  std::memcpy(addr.sun_path, path.data(), path.size());
  // This succeeds only when something listens at the path; a stale socket file refuses the connect
  // and a missing one is not found.
  const bool ok = ::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0;
  ::close(fd);
  return ok;
}

TEST(UnixListener, CreatesTheFoldersAndASocketOnlyItsOwnerCanUse) {
  TempDir dir;
  const std::string path = dir.path() + "/run/quellbar/health.sock";
  auto l = UnixListener::listen(path);
  ASSERT_TRUE(l) << l.error().message();
  struct stat st {};
  ASSERT_EQ(::stat((dir.path() + "/run/quellbar").c_str(), &st), 0);
  EXPECT_TRUE(S_ISDIR(st.st_mode));
  // 0022 masks the group and other write bits; the folders are made with 0755, and the umask can
  // only take bits away.
  EXPECT_EQ(st.st_mode & 0022, 0u) << "nobody else may write the folder";
  ASSERT_EQ(::lstat(path.c_str(), &st), 0);
  EXPECT_TRUE(S_ISSOCK(st.st_mode));
  // Masking with 0777 keeps only the permission bits, dropping the file-type bits.
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  EXPECT_TRUE(l->ownsPath());
  EXPECT_TRUE(connects(path));
  l->close();
  EXPECT_FALSE(std::filesystem::exists(path)) << "its own file goes with it";
}

TEST(UnixListener, TakesAPathOnlyFromNobody) {
  struct Case {
    const char* name;
    enum { kNothing, kStaleSocket, kLiveSocket, kRegularFile } before;
    bool takes;
    Code code;  // when it does not
  };
  // code is read only when takes is false, so the kUnknown in the succeeding cases goes unread.
  const Case cases[] = {
      {"nothing there", Case::kNothing, true, Code::kUnknown},
      {"a socket nobody listens on", Case::kStaleSocket, true, Code::kUnknown},
      {"a socket another process listens on", Case::kLiveSocket, false, Code::kUnavailable},
      {"a file that is not a socket", Case::kRegularFile, false, Code::kFailedPrecondition},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    const std::string path = dir.path() + "/health.sock";
    std::unique_ptr<ForeignSocket> other;
    if (c.before == Case::kStaleSocket || c.before == Case::kLiveSocket) {
      other = std::make_unique<ForeignSocket>(path, c.before == Case::kLiveSocket);
      ASSERT_TRUE(other->bound());
    }
    // The temporary stream writes and closes at the end of the statement, leaving a regular file.
    if (c.before == Case::kRegularFile) std::ofstream(path) << "keep me";
    const ino_t before = inodeOf(path);

    auto l = UnixListener::listen(path);
    ASSERT_EQ(bool(l), c.takes) << (l ? "" : l.error().message());
    if (c.takes) {
      EXPECT_TRUE(l->ownsPath());
      EXPECT_TRUE(connects(path));
    } else {
      EXPECT_EQ(l.error().code(), c.code) << l.error().message();
      EXPECT_NE(l.error().message().find(path), std::string::npos) << l.error().message();
      // The same inode shows the failed listen neither removed nor replaced the file.
      EXPECT_EQ(inodeOf(path), before) << "the file stays as it was";
      if (c.before == Case::kLiveSocket) {
        EXPECT_TRUE(connects(path));
      }
    }
  }
}

TEST(UnixListener, LeavesAFileThatIsNoLongerItsOwn) {
  TempDir dir;
  const std::string path = dir.path() + "/health.sock";
  auto mine = UnixListener::listen(path);
  ASSERT_TRUE(mine) << mine.error().message();
  // Someone removes the file and another server puts its socket there.
  ASSERT_EQ(::unlink(path.c_str()), 0);
  // ownsPath compares the device and inode recorded at bind with an lstat of the path: here lstat
  // fails, and after the foreign bind the inode differs.
  EXPECT_FALSE(mine->ownsPath());
  ForeignSocket theirs(path, true);
  ASSERT_TRUE(theirs.bound());
  EXPECT_FALSE(mine->ownsPath());
  const ino_t theirInode = inodeOf(path);

  mine->close();
  // close() must not unlink a file that is no longer its own.
  EXPECT_EQ(inodeOf(path), theirInode) << "the other server's file stays";
  EXPECT_TRUE(connects(path));
}

TEST(UnixListener, ASecondListenerWaitsForTheFirstToGo) {
  TempDir dir;
  const std::string path = dir.path() + "/health.sock";
  auto first = UnixListener::listen(path);
  ASSERT_TRUE(first) << first.error().message();
  auto second = UnixListener::listen(path);
  ASSERT_FALSE(second);
  // The probe connect reaches the first listener, so the second is refused with kUnavailable
  // instead of removing the first one's socket.
  EXPECT_EQ(second.error().code(), Code::kUnavailable);
  EXPECT_TRUE(first->ownsPath());

  first->close();
  // The first close unlinked its own file, so this finds nothing at the path and binds.
  second = UnixListener::listen(path);
  ASSERT_TRUE(second) << second.error().message();
  EXPECT_TRUE(second->ownsPath());
}

TEST(UnixListener, RejectsPathsNoSocketAddressHolds) {
  // The empty path and one of 125 bytes, which does not fit sun_path (108 bytes on Linux), are
  // both refused.
  for (const std::string& path : {std::string(), "/tmp/" + std::string(120, 'x')}) {
    auto l = UnixListener::listen(path);
    ASSERT_FALSE(l);
    EXPECT_EQ(l.error().code(), Code::kInvalidArgument);
  }
}

TEST(HttpServer, ServesAnAdoptedUnixSocket) {
  TempDir dir;
  const std::string path = dir.path() + "/http.sock";
  auto l = UnixListener::listen(path);
  ASSERT_TRUE(l) << l.error().message();
  HttpRouter router;
  router.handle("/healthz", [](const HttpRequest&) {
    HttpResponse r;
    r.body = "ok\n";
    return r;
  });
  HttpServerLimits limits;
  // The per-client limit applies to TCP clients only, so a value of 0 still lets Unix clients in.
  limits.connectionsPerClient = 0;
  // adopt owns the descriptor it gets, so it is given a dup; l keeps its own descriptor and still
  // removes the path when destroyed.
  auto server = HttpServer::adopt(::dup(l->fd()), "serve unix " + path, router, limits);
  ASSERT_TRUE(server) << server.error().message();
  EXPECT_EQ((*server)->port(), 0);
  testing::RunningServer running(std::move(*server));

  for (int i = 0; i < 3; ++i) {
    const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    std::memcpy(addr.sun_path, path.data(), path.size());
    ASSERT_EQ(::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
    // Connection: close makes the server end the connection, which ends the recv loop below.
    const std::string request = "GET /healthz HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n";
    ASSERT_EQ(::send(fd, request.data(), request.size(), MSG_NOSIGNAL),
              static_cast<ssize_t>(request.size()));
    std::string answer;
    char buf[4096];
    for (ssize_t n; (n = ::recv(fd, buf, sizeof buf, 0)) > 0;) answer.append(buf, n);
    ::close(fd);
    EXPECT_TRUE(answer.starts_with("HTTP/1.1 200 OK\r\n")) << answer;
    EXPECT_TRUE(answer.ends_with("\r\n\r\nok\n")) << answer;
  }
  EXPECT_TRUE(running.stop());
}

}  // namespace
}  // namespace quellbar
