#include "http/server.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cctype>
#include <chrono>
#include <memory>
#include <thread>
#include <vector>

#include "http/testing.h"

namespace quellbar {
namespace {

using namespace std::chrono_literals;
using testing::RawConnection;
using testing::RawResponse;
using testing::RunningServer;

// Compares after tolower, so the check holds however the server spells keep-alive; the casts to
// unsigned char keep tolower defined for bytes above 127.
bool equalsIgnoreCaseForTest(std::string_view a, std::string_view b) {
  return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
           return std::tolower(static_cast<unsigned char>(x)) ==
                  std::tolower(static_cast<unsigned char>(y));
         });
}

// Port 0 lets the kernel pick a free port, which is read back through RunningServer::port().
// EXPECT is used instead of ASSERT because ASSERT cannot return a value from a non-void function,
// so callers check for nullptr instead.
std::unique_ptr<RunningServer> startServer(HttpRouter& router, const HttpServerLimits& limits) {
  auto server = HttpServer::listen("127.0.0.1:0", router, limits);
  EXPECT_TRUE(server) << server.error().message();
  if (!server) return nullptr;
  return std::make_unique<RunningServer>(std::move(*server));
}

class ServerTest : public ::testing::Test {
 protected:
  // Routes are added here, before SetUp starts the server, so the very first request already finds
  // /hello.
  ServerTest() {
    router_.handle("/hello", [](const HttpRequest& req) {
      HttpResponse r;
      r.body = "hello " + std::string(req.header("x-name")) + "\n";
      return r;
    });
  }
  void SetUp() override {
    running_ = startServer(router_, limits_);
    // Ends the test when the server could not listen, so port() never dereferences a null
    // running_.
    ASSERT_NE(running_, nullptr);
  }
  uint16_t port() const { return running_->port(); }

  HttpRouter router_;
  HttpServerLimits limits_;
  std::unique_ptr<RunningServer> running_;
};

TEST_F(ServerTest, RoutesByPathAndMethod) {
  RawConnection c(port());
  c.send("GET /hello HTTP/1.1\r\nHost: t\r\nX-Name: x\r\n\r\n");
  RawResponse r = c.read();
  EXPECT_EQ(r.status, 200);
  EXPECT_EQ(r.body, "hello x\n");
  EXPECT_EQ(r.header("Content-Type"), "text/plain; charset=utf-8");
  EXPECT_FALSE(r.header("Date").empty());

  // %65 decodes to 'e', so the path is /hello; ?a=b is dropped and no X-Name is sent, hence the
  // empty name.
  c.send("GET /h%65llo?a=b HTTP/1.1\r\nHost: t\r\n\r\n");
  EXPECT_EQ(c.read().body, "hello \n") << "the path is percent-decoded, the query left out";

  c.send("GET /missing HTTP/1.1\r\nHost: t\r\n\r\n");
  r = c.read();
  EXPECT_EQ(r.status, 404);
  EXPECT_EQ(r.body, "404 page not found\n");

  c.send("HEAD /hello HTTP/1.1\r\nHost: t\r\n\r\n");
  // read(true) keeps RawConnection from waiting for a body that HEAD never gets.
  r = c.read(/*head=*/true);
  EXPECT_EQ(r.status, 200);
  // 7 is the length of "hello \n", the body a GET without X-Name would get, which HEAD reports but
  // does not send.
  EXPECT_EQ(r.header("Content-Length"), "7");
  EXPECT_EQ(r.body, "");
  // Had HEAD sent a body, it would be read here as the next response.
  c.send("GET /hello HTTP/1.1\r\nHost: t\r\n\r\n");
  EXPECT_EQ(c.read().body, "hello \n");

  // Another method is refused before its body is read, so the connection ends after it.
  RawConnection post(port());
  post.send("POST /hello HTTP/1.1\r\nHost: t\r\nContent-Length: 3\r\n\r\nabc");
  r = post.read();
  EXPECT_EQ(r.status, 405);
  // Allow lists the only methods the server answers.
  EXPECT_EQ(r.header("Allow"), "GET, HEAD");
}

TEST_F(ServerTest, KeepsConnectionsOpenUntilAskedToClose) {
  RawConnection c(port());
  // Two pipelined requests, the first with a body that must be skipped.
  c.send(
      "GET /hello HTTP/1.1\r\nHost: t\r\nX-Name: a\r\nContent-Length: 5\r\n\r\n12345"
      "GET /hello HTTP/1.1\r\nHost: t\r\nX-Name: b\r\n\r\n");
  // The 5-byte body 12345 must be skipped exactly; were it parsed as the start of the next
  // request, the second answer would not be "hello b".
  EXPECT_EQ(c.read().body, "hello a\n");
  EXPECT_EQ(c.read().body, "hello b\n");
  c.send("GET /hello HTTP/1.1\r\nHost: t\r\nConnection: close\r\n\r\n");
  RawResponse r = c.read();
  EXPECT_EQ(r.status, 200);
  EXPECT_EQ(r.header("Connection"), "close");
  // closedByPeer sees either a read of 0 bytes or a reset.
  EXPECT_TRUE(c.closedByPeer());

  RawConnection old(port());
  old.send("GET /hello HTTP/1.0\r\n\r\n");
  EXPECT_EQ(old.read().status, 200);
  EXPECT_TRUE(old.closedByPeer()) << "HTTP/1.0 without keep-alive";

  RawConnection oldKeep(port());
  oldKeep.send("GET /hello HTTP/1.0\r\nConnection: keep-alive\r\n\r\n");
  // Asking for keep-alive keeps the connection open, so the second request on it is answered.
  EXPECT_TRUE(equalsIgnoreCaseForTest(oldKeep.read().header("Connection"), "keep-alive"));
  oldKeep.send("GET /hello HTTP/1.0\r\n\r\n");
  EXPECT_EQ(oldKeep.read().status, 200);
}

TEST_F(ServerTest, AnswersMalformedRequestsWithAnErrorAndCloses) {
  struct Case {
    const char* name;
    std::string request;
    int status;
  };
  // Each case uses a fresh connection because the server closes after every error. 2,000,000 bytes
  // exceeds the default requestBody of 1,048,576. The 64 KiB header value and target exceed the
  // default connectionMemory of 16 KiB; the long target gets 414 rather than 431.
  const Case cases[] = {
      {"no version", "GET /hello\r\n\r\n", 400},
      {"not HTTP", "GET /hello FTP/1.1\r\n\r\n", 400},
      {"HTTP/2", "GET /hello HTTP/2.0\r\n\r\n", 505},
      {"header without colon", "GET /hello HTTP/1.1\r\nHost t\r\n\r\n", 400},
      {"huge body", "GET /hello HTTP/1.1\r\nContent-Length: 2000000\r\n\r\n", 413},
      {"huge head", "GET /hello HTTP/1.1\r\nX: " + std::string(64 * 1024, 'a') + "\r\n\r\n", 431},
      {"huge target", "GET /" + std::string(64 * 1024, 'a') + " HTTP/1.1\r\n\r\n", 414},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    RawConnection conn(port());
    conn.send(c.request);
    EXPECT_EQ(conn.read().status, c.status);
    EXPECT_TRUE(conn.closedByPeer());
  }
  // A fresh connection shows that the errors above did not take the server down.
  EXPECT_EQ(testing::fetch(port(), "/hello").status, 200) << "the server still serves";
}

TEST_F(ServerTest, StopEndsOpenConnections) {
  RawConnection idle(port());
  idle.send("GET /hello HTTP/1.1\r\nHost: t\r\n\r\n");
  ASSERT_EQ(idle.read().status, 200);
  RawConnection halfway(port());
  halfway.send("GET /hello HTTP/1.1\r\nHost:");
  // stop() requests the stop token, joins the serving thread and returns serve()'s Status, which
  // must be ok.
  EXPECT_TRUE(running_->stop());
  EXPECT_TRUE(idle.closedByPeer());
  EXPECT_TRUE(halfway.closedByPeer());
  EXPECT_FALSE(RawConnection(port()).connected()) << "the listener is closed";
}

// One client address gets a few slots; the others still get theirs, and beyond the overall limit
// a connection waits for a slot instead of being refused.
TEST(ServerLimits, ShareTheConnectionsAmongClientAddresses) {
  HttpRouter router;
  router.handle("/", [](const HttpRequest&) { return HttpResponse{.body = "ok\n"}; });
  auto running = startServer(router, {.connections = 3, .connectionsPerClient = 2});
  ASSERT_NE(running, nullptr);
  const uint16_t port = running->port();

  std::vector<std::unique_ptr<RawConnection>> held;
  held.reserve(2);
  for (int i = 0; i < 2; ++i) {
    held.push_back(std::make_unique<RawConnection>(port, "127.0.0.1", "127.0.0.2"));
  }
  RawConnection third(port, "127.0.0.1", "127.0.0.2");
  third.setReadTimeout(2s);
  EXPECT_TRUE(third.closedByPeer()) << "a third connection from one address is closed at once";
  for (auto& h : held) {
    h->setReadTimeout(300ms);
    // silent() peeks for 300 ms: EAGAIN means the connection is still open and nothing was sent on
    // it.
    EXPECT_TRUE(h->silent()) << "the first two stay open";
  }

  RawConnection other(port, "127.0.0.1", "127.0.0.3");
  other.send("GET / HTTP/1.1\r\nHost: t\r\n\r\n");
  EXPECT_EQ(other.read().status, 200) << "another address is served";

  // Three connections are open now: a fourth client waits in the backlog until one closes.
  RawConnection waiting(port, "127.0.0.1", "127.0.0.4");
  // connect succeeds because the kernel completes it into the listen backlog even though the
  // server has not accepted it.
  ASSERT_TRUE(waiting.connected());
  waiting.send("GET / HTTP/1.1\r\nHost: t\r\n\r\n");
  waiting.setReadTimeout(500ms);
  EXPECT_TRUE(waiting.silent());
  // Closing one held connection frees a slot; the server then accepts the waiting one and answers
  // the request already sent on it.
  held.pop_back();
  waiting.setReadTimeout(10s);
  EXPECT_EQ(waiting.read().status, 200);
}

// Idle connections and requests that trickle in are closed after their time-outs, while a
// client that asks promptly is answered meanwhile.
TEST(ServerLimits, CloseIdleAndSlowConnections) {
  HttpRouter router;
  router.handle("/", [](const HttpRequest&) { return HttpResponse{.body = "ok\n"}; });
  // Designated initializers leave every other limit at its default.
  auto running = startServer(router, {.idleTimeout = 1s, .requestTimeout = 2s});
  ASSERT_NE(running, nullptr);
  const uint16_t port = running->port();

  RawConnection idle(port, "127.0.0.1", "127.0.0.2");
  idle.setReadTimeout(5s);
  const auto idleStart = std::chrono::steady_clock::now();
  EXPECT_TRUE(idle.closedByPeer());
  // 900 ms rather than 1 s leaves slack for timing.
  EXPECT_GE(std::chrono::steady_clock::now() - idleStart, 900ms) << "not before its time-out";

  // A header byte every 200 ms is never idle for a second, but its request runs out of time.
  RawConnection slow(port, "127.0.0.1", "127.0.0.3");
  // The head has no closing blank line and is 133 bytes, so it is never complete; the loop stops
  // at the first close, normally about 2 s in.
  const std::string head = "GET / HTTP/1.1\r\nHost: t\r\nX-Slow: " + std::string(100, 'a');
  bool cut = false;
  for (size_t i = 0; i < head.size() && !cut; ++i) {
    slow.send(head.substr(i, 1));
    slow.setReadTimeout(200ms);
    cut = slow.closedByPeer();
  }
  EXPECT_TRUE(cut) << "20 s of trickling was not cut";

  // A kept-alive connection gets a fresh request time-out after each answer.
  RawConnection kept(port, "127.0.0.1", "127.0.0.4");
  // Four requests 700 ms apart span 2.8 s, more than the 2 s request time-out from the
  // connection's start, yet every gap is under the 1 s idle time-out. All four are answered only
  // if the request clock restarts after each answer.
  for (int i = 0; i < 4; ++i) {
    kept.send("GET / HTTP/1.1\r\nHost: t\r\n\r\n");
    EXPECT_EQ(kept.read().status, 200) << "request " << i;
    std::this_thread::sleep_for(700ms);
  }
}

}  // namespace
}  // namespace quellbar
