// The agent against traffic and network faults meant to switch enforcement off: IPv6
// extension headers that push the ports deep into the packet, and connections to the API
// server that silently stop carrying packets.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "e2e/cases.h"
#include "e2e/testbed.h"

namespace quellbar::testing {
namespace {

using namespace std::chrono_literals;

// A TCP connection over IPv6 from `from` to `to` port 80 whose every packet carries a
// Destination Options header of `headerBytes` (a multiple of 8, 16 to 2048): one option of
// the experimental type 0x1e (skipped by a receiver that does not know it; Linux refuses
// PadN longer than 7 bytes) filling it.
Result<ConnectResult> connectWithDestOptions(const Pod& from, const std::string& to,
                                             size_t headerBytes) {
  auto entered = ScopedNetNsEnter::enter(from.ns);
  if (!entered) return entered.error();
  const int fd = ::socket(AF_INET6, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
  if (fd < 0) return Error::fromErrno(errno, "socket");
  std::vector<uint8_t> header(headerBytes, 0);
  header[1] = static_cast<uint8_t>(headerBytes / 8 - 1);  // length in 8 bytes, less the first
  header[2] = 0x1e;
  header[3] = static_cast<uint8_t>(headerBytes - 4);
  if (::setsockopt(fd, IPPROTO_IPV6, IPV6_DSTOPTS, header.data(), header.size()) != 0) {
    Error err = Error::fromErrno(errno, "setsockopt IPV6_DSTOPTS");
    ::close(fd);
    return err;
  }
  sockaddr_in6 sa{};
  sa.sin6_family = AF_INET6;
  sa.sin6_port = htons(kTcpPort);
  ::inet_pton(AF_INET6, to.c_str(), &sa.sin6_addr);
  int err = 0;
  if (::connect(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa) != 0) err = errno;
  if (err == EINPROGRESS) {
    pollfd p{fd, POLLOUT, 0};
    if (::poll(&p, 1, static_cast<int>(kProbeTimeout.count())) == 0) {
      ::close(fd);
      return ConnectResult::kTimedOut;
    }
    socklen_t len = sizeof err;
    ::getsockopt(fd, SOL_SOCKET, SO_ERROR, &err, &len);
  }
  ::close(fd);
  if (err == 0) return ConnectResult::kConnected;
  if (err == ECONNREFUSED) return ConnectResult::kRefused;
  return Error::fromErrno(err, "connect with destination options");
}

ConnectResult dstOptsTcp(const Pod& from, const std::string& to, size_t headerBytes) {
  auto r = connectWithDestOptions(from, to, headerBytes);
  EXPECT_TRUE(r) << r.error().message();
  return r ? *r : ConnectResult::kUnreachable;
}

TEST(HostileInputE2E, DestinationOptionsDoNotHideTheTransportHeader) {
  REQUIRE_ROOT();
  for (const bool failOpen : {false, true}) {
    SCOPED_TRACE(failOpen ? "fail open" : "fail closed");
    auto bed = Testbed::create(kPods);
    ASSERT_TRUE(bed) << bed.error().message();
    Pod& web = (*bed)->node->pod(0);
    Pod& frontend = (*bed)->node->pod(1);
    Pod& stranger = (*bed)->node->pod(2);
    auto servers = serve(web);
    ASSERT_TRUE(servers) << servers.error().message();
    ASSERT_TRUE((*bed)->server->create("networkpolicies", kAllowFrontend));
    ASSERT_TRUE((*bed)->startAgent(failOpen ? std::vector<std::string>{"--fail-open"}
                                            : std::vector<std::string>{}));
    ASSERT_TRUE((*bed)->waitSynced()) << (*bed)->agent->output();
    ASSERT_TRUE(eventually([&] { return tcp(stranger, web.ipv6) == ConnectResult::kTimedOut; }))
        << "the policy is not enforced yet";

    // 56 bytes put the TCP ports past byte 128 of the packet, 248 bytes near byte 300.
    for (const size_t bytes : {56, 248}) {
      SCOPED_TRACE(bytes);
      EXPECT_TRUE(eventually([&] {
        return dstOptsTcp(frontend, web.ipv6, bytes) == ConnectResult::kConnected;
      })) << "allowed";
      EXPECT_EQ(connectResultName(dstOptsTcp(stranger, web.ipv6, bytes)),
                connectResultName(ConnectResult::kTimedOut))
          << "denied";
    }
    const std::string out = (*bed)->agent->output();
    EXPECT_EQ(out.find("Can not process packet"), std::string::npos) << out;
  }
}

// The local ports of the node namespace's established TCP connections to `port` on the
// loopback, from /proc/net/tcp of the calling thread's namespace.
std::set<uint16_t> clientPortsTo(uint16_t port) {
  std::set<uint16_t> out;
  std::ifstream in("/proc/thread-self/net/tcp");
  std::string line;
  std::getline(in, line);  // the column heads
  while (std::getline(in, line)) {
    std::istringstream fields(line);
    std::string slot, local, remote, state;
    fields >> slot >> local >> remote >> state;
    if (state != "01") continue;  // ESTABLISHED
    const size_t lc = local.find(':'), rc = remote.find(':');
    if (lc == std::string::npos || rc == std::string::npos) continue;
    if (std::stoul(remote.substr(rc + 1), nullptr, 16) != port) continue;
    out.insert(static_cast<uint16_t>(std::stoul(local.substr(lc + 1), nullptr, 16)));
  }
  return out;
}

// The port of an "https://HOST:PORT" URL.
uint16_t urlPort(const std::string& url) {
  return static_cast<uint16_t>(std::stoul(url.substr(url.rfind(':') + 1)));
}

TEST(HostileInputE2E, BlackHoledApiConnectionsAreReplacedWithinAMinute) {
  REQUIRE_ROOT();
  auto bed = Testbed::create(kPods);
  ASSERT_TRUE(bed) << bed.error().message();
  Pod& web = (*bed)->node->pod(0);
  Pod& frontend = (*bed)->node->pod(1);
  auto servers = serve(web);
  ASSERT_TRUE(servers) << servers.error().message();
  ASSERT_TRUE((*bed)->startAgent());
  ASSERT_TRUE((*bed)->waitSynced()) << (*bed)->agent->output();
  ASSERT_TRUE(eventually([&] { return tcp(frontend, web.ipv4) == ConnectResult::kConnected; }));

  // Every packet of the connections open now is dropped on its way in, both directions (on
  // the loopback both pass the input hook): no reset, no error, silence. Connections opened
  // later use other ports and pass. The table is the test's own, in the node namespace, which
  // the thread is in.
  const uint16_t apiPort = urlPort((*bed)->server->url());
  const std::set<uint16_t> ports = clientPortsTo(apiPort);
  ASSERT_GE(ports.size(), 3u) << "the agent watches pods, namespaces and policies";
  std::string portList;
  for (uint16_t p : ports) portList += (portList.empty() ? "" : ", ") + std::to_string(p);
  const std::string table = "blackhole-test";
  const std::string rules =
      "add table inet " + table + "; add chain inet " + table +
      " in { type filter hook input priority -400; }; add rule inet " + table + " in tcp sport { " +
      portList + " } tcp dport " + std::to_string(apiPort) + " drop; add rule inet " + table +
      " in tcp sport " + std::to_string(apiPort) + " tcp dport { " + portList + " } drop";
  auto added = (*bed)->node->ns().exec({"nft", rules});
  ASSERT_TRUE(added && added->ok()) << (added ? added->err : added.error().message());
  const auto blackHoled = std::chrono::steady_clock::now();

  ASSERT_TRUE((*bed)->server->create("networkpolicies", kDenyAll));
  const bool enforced =
      eventually([&] { return tcp(frontend, web.ipv4) == ConnectResult::kTimedOut; }, 60s);
  const auto took = std::chrono::steady_clock::now() - blackHoled;
  EXPECT_TRUE(enforced) << (*bed)->agent->output();
  std::printf("deny policy enforced %.1f s after the black hole began\n",
              std::chrono::duration<double>(took).count());
  // Every silenced connection was noticed and closed, not only the policies' watch.
  EXPECT_TRUE(eventually(
      [&] {
        for (uint16_t p : clientPortsTo(apiPort)) {
          if (ports.count(p) != 0) return false;
        }
        return true;
      },
      std::chrono::duration_cast<std::chrono::milliseconds>(blackHoled + 60s -
                                                            std::chrono::steady_clock::now())))
      << "a silenced connection is still open a minute later";
  (void)(*bed)->node->ns().exec({"nft", "delete table inet " + table});
}

}  // namespace
}  // namespace quellbar::testing
