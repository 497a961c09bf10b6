#include "http/server.h"

#include <gtest/gtest.h>

#include "http/testing.h"

namespace quellbar {
namespace {

using testing::RawConnection;
using testing::RawResponse;
using testing::RunningServer;

class ServerTest : public ::testing::Test {
 protected:
  ServerTest() {
    router_.handle("/hello", [](const HttpRequest& req) {
      HttpResponse r;
      r.body = "hello " + req.query + "\n";
      return r;
    });
    auto server = HttpServer::listen("127.0.0.1:0", router_);
    EXPECT_TRUE(server);
    running_ = std::make_unique<RunningServer>(std::move(*server));
  }
  uint16_t port() const { return running_->port(); }

  HttpRouter router_;
  std::unique_ptr<RunningServer> running_;
};

TEST_F(ServerTest, RoutesByPathAndMethod) {
  RawConnection c(port());
  c.send("GET /hello?x=1 HTTP/1.1\r\nHost: t\r\n\r\n");
  RawResponse r = c.read();
  EXPECT_EQ(r.status, 200);
  EXPECT_EQ(r.body, "hello x=1\n");
  EXPECT_EQ(r.header("Content-Type"), "text/plain; charset=utf-8");
  EXPECT_FALSE(r.header("Date").empty());

  c.send("GET /h%65llo HTTP/1.1\r\n\r\n");
  EXPECT_EQ(c.read().body, "hello \n") << "the path is percent-decoded";

  c.send("GET /missing HTTP/1.1\r\n\r\n");
  r = c.read();
  EXPECT_EQ(r.status, 404);
  EXPECT_EQ(r.body, "404 page not found\n");

  c.send("POST /hello HTTP/1.1\r\nContent-Length: 3\r\n\r\nabc");
  r = c.read();
  EXPECT_EQ(r.status, 405);
  EXPECT_EQ(r.header("Allow"), "GET, HEAD");

  c.send("HEAD /hello HTTP/1.1\r\n\r\n");
  r = c.read(/*head=*/true);
  EXPECT_EQ(r.status, 200);
  EXPECT_EQ(r.header("Content-Length"), "7");
  EXPECT_EQ(r.body, "");
  // Had HEAD sent a body, it would be read here as the next response.
  c.send("GET /hello HTTP/1.1\r\n\r\n");
  EXPECT_EQ(c.read().body, "hello \n");
}

TEST_F(ServerTest, KeepsConnectionsOpenUntilAskedToClose) {
  RawConnection c(port());
  // Two pipelined requests, the first with a body that must be skipped.
  c.send(
      "GET /hello?a HTTP/1.1\r\nContent-Length: 5\r\n\r\n12345"
      "\r\nGET /hello?b HTTP/1.1\n\n");
  EXPECT_EQ(c.read().body, "hello a\n");
  EXPECT_EQ(c.read().body, "hello b\n");
  c.send("GET /hello HTTP/1.1\r\nConnection: close\r\n\r\n");
  RawResponse r = c.read();
  EXPECT_EQ(r.status, 200);
  EXPECT_EQ(r.header("Connection"), "close");
  EXPECT_TRUE(c.closedByPeer());

  RawConnection old(port());
  old.send("GET /hello HTTP/1.0\r\n\r\n");
  EXPECT_EQ(old.read().status, 200);
  EXPECT_TRUE(old.closedByPeer()) << "HTTP/1.0 without keep-alive";

  RawConnection oldKeep(port());
  oldKeep.send("GET /hello HTTP/1.0\r\nConnection: keep-alive\r\n\r\n");
  EXPECT_EQ(oldKeep.read().header("Connection"), "keep-alive");
  oldKeep.send("GET /hello HTTP/1.0\r\n\r\n");
  EXPECT_EQ(oldKeep.read().status, 200);
}

TEST_F(ServerTest, AnswersMalformedRequestsWithAnErrorAndCloses) {
  struct Case {
    const char* name;
    std::string request;
    int status;
  };
  const Case cases[] = {
      {"no version", "GET /hello\r\n\r\n", 400},
      {"extra space", "GET  /hello HTTP/1.1\r\n\r\n", 400},
      {"not HTTP", "GET /hello FTP/1.1\r\n\r\n", 400},
      {"HTTP/2", "GET /hello HTTP/2.0\r\n\r\n", 505},
      {"relative target", "GET hello HTTP/1.1\r\n\r\n", 400},
      {"bad escape", "GET /h%6 HTTP/1.1\r\n\r\n", 400},
      {"header without colon", "GET /hello HTTP/1.1\r\nHost t\r\n\r\n", 400},
      {"space before colon", "GET /hello HTTP/1.1\r\nHost : t\r\n\r\n", 400},
      {"folded header", "GET /hello HTTP/1.1\r\nA: b\r\n c\r\n\r\n", 400},
      {"bad length", "GET /hello HTTP/1.1\r\nContent-Length: 1x\r\n\r\n", 400},
      {"negative length", "GET /hello HTTP/1.1\r\nContent-Length: -1\r\n\r\n", 400},
      {"two lengths", "GET /hello HTTP/1.1\r\nContent-Length: 1\r\nContent-Length: 2\r\n\r\n", 400},
      {"chunked", "GET /hello HTTP/1.1\r\nTransfer-Encoding: chunked\r\n\r\n", 501},
      {"huge body", "GET /hello HTTP/1.1\r\nContent-Length: 2000000\r\n\r\n", 413},
      {"huge head", "GET /hello HTTP/1.1\r\nX: " + std::string(kMaxRequestHead, 'a') + "\r\n\r\n",
       431},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    RawConnection conn(port());
    conn.send(c.request);
    EXPECT_EQ(conn.read().status, c.status);
    EXPECT_TRUE(conn.closedByPeer());
  }
  EXPECT_EQ(testing::fetch(port(), "/hello").status, 200) << "the server still serves";
}

TEST_F(ServerTest, StopEndsOpenConnections) {
  RawConnection idle(port());
  idle.send("GET /hello HTTP/1.1\r\n\r\n");
  ASSERT_EQ(idle.read().status, 200);
  RawConnection halfway(port());
  halfway.send("GET /hello HTTP/1.1\r\nHost:");
  EXPECT_TRUE(running_->stop());
  EXPECT_TRUE(idle.closedByPeer());
  EXPECT_TRUE(halfway.closedByPeer());
  EXPECT_FALSE(RawConnection(port()).connected()) << "the listener is closed";
}

}  // namespace
}  // namespace quellbar
