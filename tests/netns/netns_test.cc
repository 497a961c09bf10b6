/*
 * Runs as root against real namespaces. The first test checks that a namespace is created with a
 * unique name, can be entered and left by the calling thread, runs commands, and disappears once
 * destroyed. The second builds a node with two pods and probes TCP accept and refuse and UDP echo
 * and silence over IPv4 and IPv6. It then reads the node's veth counters to show that the traffic
 * crossed the node.
 */
#include "netns/netns.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>

#include "base/root_testing.h"

namespace quellbar::testing {
namespace {

// The inode of /proc/thread-self/ns/net identifies this thread's namespace, not the process's,
// which is what ScopedNetNsEnter moves. If stat fails, the expectation records the failure and 0
// is returned.
ino_t currentNetNsInode() {
  struct stat st {};
  EXPECT_EQ(::stat("/proc/thread-self/ns/net", &st), 0);
  return st.st_ino;
}

TEST(NetNsHelpers, IsRemovedOnDestructionAndEnteredFromThisThread) {
  REQUIRE_ROOT();
  std::string name;
  const ino_t own = currentNetNsInode();
  {
    auto ns = NetNs::create();
    ASSERT_TRUE(ns) << ns.error().message();
    name = ns->name();
    EXPECT_TRUE(std::filesystem::exists("/run/netns/" + name));
    // The second namespace is a temporary and is deleted at the end of this statement.
    EXPECT_NE(name, NetNs::create()->name()) << "names must be unique";
    {
      auto entered = ScopedNetNsEnter::enter(*ns);
      ASSERT_TRUE(entered) << entered.error().message();
      EXPECT_NE(currentNetNsInode(), own);
    }
    EXPECT_EQ(currentNetNsInode(), own);
    auto out = ns->execOutput({"ip", "-o", "link", "show"});
    ASSERT_TRUE(out) << out.error().message();
    EXPECT_NE(out->find("lo:"), std::string::npos);
    EXPECT_EQ(out->find("eth0"), std::string::npos) << "a fresh namespace has only loopback";
    // `false` exits with 1, so execOutput must turn it into an error.
    auto failing = ns->execOutput({"false"});
    EXPECT_FALSE(failing);
  }
  EXPECT_FALSE(std::filesystem::exists("/run/netns/" + name));
  // Once its /run/netns entry is gone, entering by name fails.
  EXPECT_FALSE(ScopedNetNsEnter::enter(name));
}

TEST(NetNsNode, PodsReachEachOtherThroughTheNodeOverBothFamilies) {
  REQUIRE_ROOT();
  auto node = Node::create();
  ASSERT_TRUE(node) << node.error().message();
  auto a = (*node)->addPod();
  ASSERT_TRUE(a) << a.error().message();
  auto b = (*node)->addPod();
  ASSERT_TRUE(b) << b.error().message();
  EXPECT_NE((*a)->ipv4, (*b)->ipv4);

  for (const std::string& dst : {(*b)->ipv4, (*b)->ipv6}) {
    SCOPED_TRACE(dst);
    auto listener = TcpListener::start((*b)->ns, dst, 8080);
    ASSERT_TRUE(listener) << listener.error().message();
    auto c = tcpConnect((*a)->ns, dst, 8080, std::chrono::seconds(3));
    ASSERT_TRUE(c) << c.error().message();
    EXPECT_EQ(*c, ConnectResult::kConnected) << connectResultName(*c);
    auto refused = tcpConnect((*a)->ns, dst, 8081, std::chrono::seconds(3));
    ASSERT_TRUE(refused);
    EXPECT_EQ(*refused, ConnectResult::kRefused) << connectResultName(*refused);

    auto echo = UdpEchoServer::start((*b)->ns, dst, 5353);
    ASSERT_TRUE(echo) << echo.error().message();
    auto answer = udpQuery((*a)->ns, dst, 5353, "ping", std::chrono::seconds(3));
    ASSERT_TRUE(answer) << answer.error().message();
    EXPECT_EQ(answer->value_or("<none>"), "ping");
    // No server listens on 5354, so the probe yields nullopt after 200 ms, not an error.
    auto silent = udpQuery((*a)->ns, dst, 5354, "ping", std::chrono::milliseconds(200));
    ASSERT_TRUE(silent);
    EXPECT_FALSE(silent->has_value());
  }
  // The traffic really crossed the node: its veth towards pod a forwarded packets.
  auto forwarded = (*node)->ns().execOutput(
      {"cat", "/sys/class/net/" + (*a)->nodeIf + "/statistics/tx_packets"});
  ASSERT_TRUE(forwarded) << forwarded.error().message();
  // Replies towards pod a (SYN-ACKs, resets and echoed datagrams) leave through this veth, so two
  // passes should give more than four. atoi stops at the trailing newline.
  EXPECT_GT(std::atoi(forwarded->c_str()), 4);
}

}  // namespace
}  // namespace quellbar::testing
