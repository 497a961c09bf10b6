/*
 * Checks splitHostPort on accepted and rejected inputs, and Listener on each host form and on
 * failures. The Listener tests bind real sockets on port 0 and probe them with
 * testing::RawConnection, so they need loopback addresses for both families.
 */
#include "http/address.h"

#include <gtest/gtest.h>

#include "http/testing.h"

namespace quellbar {
namespace {

TEST(SplitHostPort, SplitsTheAcceptedForms) {
  struct Case {
    const char* in;
    const char* host;
    const char* port;
  };
  // Brackets are stripped but a zone suffix like "%eth0" is kept, a service name stays text, and
  // "host:" gives an empty port.
  const Case cases[] = {{":9080", "", "9080"},
                        {"127.0.0.1:9080", "127.0.0.1", "9080"},
                        {"[::1]:9080", "::1", "9080"},
                        {"[fe80::1%eth0]:80", "fe80::1%eth0", "80"},
                        {"localhost:http", "localhost", "http"},
                        {"host:", "host", ""},
                        {":0", "", "0"}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.in);
    auto hp = splitHostPort(c.in);
    ASSERT_TRUE(hp) << hp.error().message();
    EXPECT_EQ(hp->host, c.host);
    EXPECT_EQ(hp->port, c.port);
  }
}

TEST(SplitHostPort, RejectsWhatIsNotHostPort) {
  struct Case {
    const char* in;
    const char* message;
  };
  // No colon at all, even in an empty input, means a missing port.
  const Case cases[] = {{"9080", "address 9080: missing port in address"},
                        {"", "address : missing port in address"},
                        {"::1:9080", "address ::1:9080: too many colons in address"},
                        {"[::1]", "address [::1]: missing port in address"},
                        {"[::1]9080:", "address [::1]9080:: missing port in address"},
                        {"[::1]::9080", "address [::1]::9080: too many colons in address"},
                        {"[::1:9080", "address [::1:9080: missing ']' in address"},
                        {"a[b:9080", "address a[b:9080: unexpected '[' in address"},
                        {"[a]:9]0", "address [a]:9]0: unexpected ']' in address"}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.in);
    auto hp = splitHostPort(c.in);
    ASSERT_FALSE(hp);
    EXPECT_EQ(hp.error().code(), Code::kInvalidArgument);
    EXPECT_EQ(hp.error().message(), c.message);
  }
}

TEST(Listener, BindsEachHostForm) {
  auto any = Listener::listen(":0");
  ASSERT_TRUE(any) << any.error().message();
  ASSERT_NE(any->port(), 0);
  // The wildcard takes IPv4 and IPv6 on one socket.
  EXPECT_TRUE(testing::RawConnection(any->port(), "127.0.0.1").connected());
  EXPECT_TRUE(testing::RawConnection(any->port(), "::1").connected());

  auto v4 = Listener::listen("127.0.0.1:0");
  ASSERT_TRUE(v4) << v4.error().message();
  EXPECT_TRUE(testing::RawConnection(v4->port(), "127.0.0.1").connected());
  EXPECT_FALSE(testing::RawConnection(v4->port(), "::1").connected());

  auto v6 = Listener::listen("[::1]:0");
  ASSERT_TRUE(v6) << v6.error().message();
  EXPECT_TRUE(testing::RawConnection(v6->port(), "::1").connected());
  EXPECT_FALSE(testing::RawConnection(v6->port(), "127.0.0.1").connected());

  auto named = Listener::listen("localhost:0");
  ASSERT_TRUE(named) << named.error().message();
  // localhost may resolve to either family, so only a bound port is checked.
  EXPECT_NE(named->port(), 0);
}

TEST(Listener, ReportsWhyItCannotListen) {
  auto taken = Listener::listen("127.0.0.1:0");
  ASSERT_TRUE(taken);
  const std::string address = "127.0.0.1:" + std::to_string(taken->port());
  // SO_REUSEADDR does not let a second socket listen on a port that is already listening, so bind
  // fails with EADDRINUSE and the message names that step.
  auto again = Listener::listen(address);
  ASSERT_FALSE(again);
  EXPECT_EQ(again.error().errnum(), EADDRINUSE);
  EXPECT_TRUE(again.error().message().starts_with("listen tcp " + address + ": bind: "))
      << again.error().message();

  // Each input fails as an argument error for a different reason: no colon, a name under the
  // reserved .invalid domain, a service unknown to the resolver, and a port past 65535.
  for (const char* bad :
       {"9080", "no-such-host.invalid:0", "127.0.0.1:notaport", "127.0.0.1:70000"}) {
    SCOPED_TRACE(bad);
    auto l = Listener::listen(bad);
    ASSERT_FALSE(l);
    EXPECT_EQ(l.error().code(), Code::kInvalidArgument) << l.error().message();
  }
}

}  // namespace
}  // namespace quellbar
