// The agent binary on a node of its own: real connections between pods in network namespaces,
// policies served by the test API server, the ruleset read back with nft, the agent stopped by
// signals.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/ip.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <cstring>
#include <set>
#include <string>

#include "e2e/cases.h"
#include "e2e/testbed.h"

namespace quellbar::testing {
namespace {

using namespace std::chrono_literals;

// ---- One agent shared by the cases that only change policies.

class AgentE2E : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    if (!haveRoot()) return;
    auto created = Testbed::create(kPods);
    ASSERT_TRUE(created) << created.error().message();
    bed_ = created->release();
    auto servers = serve(bed_->node->pod(0));
    ASSERT_TRUE(servers) << servers.error().message();
    servers_ = new Servers(std::move(*servers));
    ASSERT_TRUE(bed_->startAgent());
    ASSERT_TRUE(bed_->waitSynced()) << bed_->agent->output();
  }
  static void TearDownTestSuite() {
    delete servers_;
    servers_ = nullptr;
    delete bed_;
    bed_ = nullptr;
  }
  void SetUp() override {
    REQUIRE_ROOT();
    ASSERT_NE(bed_, nullptr);
    ASSERT_NE(bed_->agent, nullptr);
  }
  void TearDown() override {
    if (bed_ == nullptr || bed_->server == nullptr) return;
    (void)bed_->server->remove("networkpolicies", "prod/web");
    // The next case starts from "everything allowed".
    EXPECT_TRUE(eventually([&] { return tcp(pod(2), pod(0).ipv4) == ConnectResult::kConnected; }));
  }
  static Pod& pod(size_t i) { return bed_->node->pod(i); }

  static Testbed* bed_;
  static Servers* servers_;
};
Testbed* AgentE2E::bed_ = nullptr;
Servers* AgentE2E::servers_ = nullptr;

TEST_F(AgentE2E, PolicyAllowsAndDeniesTcpAndUdpOverBothFamilies) {
  ASSERT_TRUE(bed_->server->apply("networkpolicies", kAllowFrontend));
  ASSERT_TRUE(eventually([&] { return tcp(pod(2), pod(0).ipv4) == ConnectResult::kTimedOut; }))
      << bed_->agent->output();

  struct Case {
    const char* name;
    size_t from;
    bool ipv6;
    bool allowed;
  };
  const Case cases[] = {
      {"frontend of the namespace, IPv4", 1, false, true},
      {"frontend of the namespace, IPv6", 1, true, true},
      {"frontend of another namespace, IPv4", 2, false, false},
      {"frontend of another namespace, IPv6", 2, true, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string& to = c.ipv6 ? pod(0).ipv6 : pod(0).ipv4;
    if (c.allowed) {
      // Retried: a first packet that waits in the queue while the table is replaced is lost.
      EXPECT_TRUE(eventually([&] { return tcp(pod(c.from), to) == ConnectResult::kConnected; }));
      EXPECT_TRUE(eventually([&] { return udpAnswered(pod(c.from), to); }));
    } else {
      EXPECT_EQ(connectResultName(tcp(pod(c.from), to)),
                connectResultName(ConnectResult::kTimedOut));
      EXPECT_FALSE(udpAnswered(pod(c.from), to));
    }
  }
  // The selected pod's addresses are in the sets, the others are not.
  auto table = bed_->listTable();
  ASSERT_TRUE(table) << table.error().message();
  EXPECT_NE(table->find(R"("10.200.0.10")"), std::string::npos) << *table;
  EXPECT_NE(table->find(R"("fd00:200::a")"), std::string::npos) << *table;
  EXPECT_EQ(table->find(R"("10.200.0.11")"), std::string::npos) << *table;
}

TEST_F(AgentE2E, PolicyCreatedChangedAndDeletedDecidesTheNextConnection) {
  ASSERT_EQ(tcp(pod(1), pod(0).ipv4), ConnectResult::kConnected);

  ASSERT_TRUE(bed_->server->apply("networkpolicies", kDenyAll));
  EXPECT_TRUE(eventually([&] { return tcp(pod(1), pod(0).ipv4) == ConnectResult::kTimedOut; }))
      << "deny-all created";

  ASSERT_TRUE(bed_->server->apply("networkpolicies", kAllowFrontend));
  EXPECT_TRUE(eventually([&] { return tcp(pod(1), pod(0).ipv6) == ConnectResult::kConnected; }))
      << "changed to allow the frontend";
  EXPECT_EQ(tcp(pod(2), pod(0).ipv6), ConnectResult::kTimedOut);

  ASSERT_TRUE(bed_->server->remove("networkpolicies", "prod/web"));
  EXPECT_TRUE(eventually([&] { return tcp(pod(2), pod(0).ipv6) == ConnectResult::kConnected; }))
      << "deleted";
}

// A queued packet that does not parse: an IPv4 header that announces TCP but carries only
// four bytes of it, sent with a raw socket from pod 1 to the selected pod 0.
void sendTruncatedTcp(const Pod& from, const Pod& to) {
  auto entered = ScopedNetNsEnter::enter(from.ns);
  ASSERT_TRUE(entered) << entered.error().message();
  const int fd = ::socket(AF_INET, SOCK_RAW, IPPROTO_RAW);
  ASSERT_GE(fd, 0) << std::strerror(errno);
  uint8_t bytes[24] = {};
  auto* ip = reinterpret_cast<iphdr*>(bytes);
  ip->version = 4;
  ip->ihl = 5;
  ip->ttl = 64;
  ip->protocol = IPPROTO_TCP;
  ip->tot_len = htons(sizeof bytes);
  ASSERT_EQ(::inet_pton(AF_INET, from.ipv4.c_str(), &ip->saddr), 1);
  ASSERT_EQ(::inet_pton(AF_INET, to.ipv4.c_str(), &ip->daddr), 1);
  bytes[20] = 0x30;  // source port 12345, then the first half of the destination port
  bytes[21] = 0x39;
  sockaddr_in dst{};
  dst.sin_family = AF_INET;
  dst.sin_addr.s_addr = ip->daddr;
  const ssize_t sent =
      ::sendto(fd, bytes, sizeof bytes, 0, reinterpret_cast<sockaddr*>(&dst), sizeof dst);
  const int err = errno;
  ::close(fd);
  ASSERT_EQ(sent, static_cast<ssize_t>(sizeof bytes)) << std::strerror(err);
}

// Whether the packet of sendTruncatedTcp(from, to) reaches `to` within a second: a raw TCP
// socket of `to` sees every TCP packet delivered to it, whole or not.
bool truncatedTcpArrives(const Pod& from, const Pod& to) {
  int fd = -1;
  {
    auto entered = ScopedNetNsEnter::enter(to.ns);
    EXPECT_TRUE(entered) << entered.error().message();
    if (!entered) return false;
    fd = ::socket(AF_INET, SOCK_RAW | SOCK_CLOEXEC, IPPROTO_TCP);
  }
  EXPECT_GE(fd, 0) << std::strerror(errno);
  if (fd < 0) return false;
  sendTruncatedTcp(from, to);
  in_addr source{};
  ::inet_pton(AF_INET, from.ipv4.c_str(), &source);
  bool seen = false;
  const auto deadline = std::chrono::steady_clock::now() + 1s;
  while (!seen && std::chrono::steady_clock::now() < deadline) {
    pollfd p = {fd, POLLIN, 0};
    if (::poll(&p, 1, 100) <= 0) continue;
    uint8_t buf[256];
    const ssize_t n = ::recv(fd, buf, sizeof buf, 0);
    const auto* ip = reinterpret_cast<const iphdr*>(buf);
    seen = n == 24 && ip->saddr == source.s_addr && buf[20] == 0x30 && buf[21] == 0x39;
  }
  ::close(fd);
  return seen;
}

TEST_F(AgentE2E, UnparsablePacketGetsTheDefaultVerdictWithoutBeingCounted) {
  // While no policy selects pod 0 its packets are not queued: the capture sees them.
  ASSERT_TRUE(truncatedTcpArrives(pod(1), pod(0)));
  ASSERT_TRUE(bed_->server->apply("networkpolicies", kAllowFrontend));
  ASSERT_TRUE(eventually([&] { return tcp(pod(2), pod(0).ipv4) == ConnectResult::kTimedOut; }));
  auto before = bed_->metrics();
  ASSERT_TRUE(before) << before.error().message();

  // The agent runs without fail-open: the default verdict drops it.
  EXPECT_FALSE(truncatedTcpArrives(pod(1), pod(0)));
  ASSERT_TRUE(bed_->agent->waitForLog("Can not process packet, applying default policy", 5s))
      << bed_->agent->output();
  const std::string out = bed_->agent->output();
  const size_t line = out.find("Can not process packet, applying default policy");
  const std::string_view rest(out.data() + line, out.find('\n', line) - line);
  EXPECT_NE(rest.find("failOpen=false"), std::string_view::npos) << rest;
  EXPECT_NE(rest.find("id="), std::string_view::npos) << rest;

  auto after = bed_->metrics();
  ASSERT_TRUE(after) << after.error().message();
  for (std::string_view verdict : {"accept", "drop"}) {
    EXPECT_EQ(packetCount(*after, verdict), packetCount(*before, verdict)) << verdict;
  }
  EXPECT_EQ(sampleValue(*after, "quellbar_packet_process_duration_microseconds_count"),
            sampleValue(*before, "quellbar_packet_process_duration_microseconds_count"));
}

TEST_F(AgentE2E, MetricsCountVerdictsShowTheQueueAndPassPromtool) {
  auto before = bed_->metrics();
  ASSERT_TRUE(before) << before.error().message();
  ASSERT_TRUE(bed_->server->apply("networkpolicies", kAllowFrontend));
  ASSERT_TRUE(eventually([&] { return tcp(pod(2), pod(0).ipv4) == ConnectResult::kTimedOut; }));
  ASSERT_EQ(tcp(pod(1), pod(0).ipv4), ConnectResult::kConnected);

  // The queue gauges come from the poller, which reads the kernel's file every 30 s: its first
  // run may come before any packet was queued.
  std::string text;
  ASSERT_TRUE(eventually(
      [&] {
        auto m = bed_->metrics();
        if (m) text = *m;
        return m && sampleValue(*m, R"(quellbar_nfqueue_packet_id{queue="100"})").value_or(0) > 0 &&
               packetCount(*m, "accept") >= packetCount(*before, "accept") + 1;
      },
      40s))
      << text;
  EXPECT_GE(packetCount(text, "accept"), packetCount(*before, "accept") + 1);
  EXPECT_GE(packetCount(text, "drop"), packetCount(*before, "drop") + 1);
  for (std::string_view name :
       {"quellbar_packet_process_time", "quellbar_packet_process_duration_microseconds",
        "quellbar_packet_count", "quellbar_nfqueue_queue_total", "quellbar_nfqueue_queue_dropped",
        "quellbar_nfqueue_user_dropped", "quellbar_nfqueue_packet_id"}) {
    EXPECT_NE(text.find("# TYPE " + std::string(name) + " "), std::string::npos) << name;
  }
  EXPECT_GT(sampleValue(text, R"(quellbar_nfqueue_packet_id{queue="100"})").value_or(0), 0);

  const std::string path = "/tmp/" + uniqueName("quellbar-metrics") + ".txt";
  {
    FILE* f = std::fopen(path.c_str(), "w");
    ASSERT_NE(f, nullptr);
    std::fwrite(text.data(), 1, text.size(), f);
    std::fclose(f);
  }
  auto check = runCommand({"sh", "-c", "promtool check metrics < " + path});
  ::unlink(path.c_str());
  ASSERT_TRUE(check);
  // promtool parses the exposition (status 1 when it cannot) and then lints the names (status
  // 3). The agent's metric names are given, so the lint findings about them are expected;
  // any other finding fails.
  const std::set<std::string, std::less<>> expectedLint = {
      R"(quellbar_nfqueue_queue_total non-counter metrics should not have "_total" suffix)",
      R"(quellbar_packet_count counter metrics should have "_total" suffix)",
      R"(quellbar_packet_count non-histogram and non-summary metrics should not have "_count" suffix)",
      R"(quellbar_packet_process_duration_microseconds use base unit "seconds" instead of "microseconds")",
  };
  ASSERT_TRUE(check->exitCode == 0 || check->exitCode == 3) << check->out << check->err;
  std::string_view findings = check->err.empty() ? check->out : check->err;
  while (!findings.empty()) {
    const size_t end = std::min(findings.find('\n'), findings.size());
    const std::string_view line = findings.substr(0, end);
    findings.remove_prefix(std::min(end + 1, findings.size()));
    if (!line.empty()) {
      EXPECT_TRUE(expectedLint.contains(line)) << line;
    }
  }
}

// ---- Agents of their own.

TEST(AgentLifecycleE2E, StartsInAClusterSyncsAndExitsZeroFiveSecondsAfterSigint) {
  REQUIRE_ROOT();
  auto bed = Testbed::create({kPods[0]});
  ASSERT_TRUE(bed) << bed.error().message();
  // The API server holds back its answers: the caches cannot sync yet.
  ASSERT_TRUE((*bed)->server->stall(4s));
  ASSERT_TRUE((*bed)->startAgent());
  std::string early;
  ASSERT_TRUE(eventually([&] {
    auto m = (*bed)->metrics();
    if (m) early = *m;
    return m.has_value();
  }));
  EXPECT_NE(early.find("process_"), std::string::npos) << early;
  EXPECT_EQ(early.find("quellbar_"), std::string::npos) << early;

  ASSERT_TRUE((*bed)->waitSynced()) << (*bed)->agent->output();
  ASSERT_TRUE(eventually([&] { return (*bed)->listTable().has_value(); }));
  ASSERT_TRUE(eventually([&] {
    auto m = (*bed)->metrics();
    return m && m->find("# TYPE quellbar_packet_process_duration_microseconds summary") !=
                    std::string::npos;
  }));

  const auto start = std::chrono::steady_clock::now();
  auto status = (*bed)->agent->interrupt(15s);
  const auto took = std::chrono::steady_clock::now() - start;
  ASSERT_TRUE(status) << "still running after SIGINT";
  EXPECT_EQ(*status, (ExitStatus{true, 0}));
  EXPECT_GE(took, 5s);
  EXPECT_LT(took, 8s);
  const std::string out = (*bed)->agent->output();
  EXPECT_NE(out.find("Shutting down controller"), std::string::npos) << out;
  EXPECT_FALSE((*bed)->listTable()) << "table left behind";
}

TEST(AgentLifecycleE2E, AfterSigkillTheTableStaysAndFollowsFailOpen) {
  REQUIRE_ROOT();
  struct Case {
    const char* name;
    std::vector<std::string> args;
    ConnectResult expected;
  };
  const Case cases[] = {{"fail closed", {}, ConnectResult::kTimedOut},
                        {"fail open", {"--fail-open"}, ConnectResult::kConnected}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto bed = Testbed::create({kPods[0], kPods[1]});
    ASSERT_TRUE(bed) << bed.error().message();
    Pod& web = (*bed)->node->pod(0);
    Pod& frontend = (*bed)->node->pod(1);
    auto servers = serve(web);
    ASSERT_TRUE(servers) << servers.error().message();
    ASSERT_TRUE((*bed)->server->create("networkpolicies", kAllowFrontend));
    ASSERT_TRUE((*bed)->startAgent(c.args));
    ASSERT_TRUE((*bed)->waitSynced()) << (*bed)->agent->output();
    ASSERT_TRUE(eventually([&] {
      auto t = (*bed)->listTable();
      return t && t->find(R"("10.200.0.10")") != std::string::npos;
    }));
    ASSERT_TRUE(eventually([&] { return tcp(frontend, web.ipv4) == ConnectResult::kConnected; }));

    auto status = (*bed)->agent->kill();
    ASSERT_TRUE(status);
    EXPECT_EQ(*status, (ExitStatus{false, SIGKILL}));
    EXPECT_TRUE((*bed)->listTable()) << "the table went with the agent";
    EXPECT_EQ(connectResultName(tcp(frontend, web.ipv4)), connectResultName(c.expected));
  }
}

TEST(AgentLifecycleE2E, SecondAgentStandsByAndKeepsRunning) {
  REQUIRE_ROOT();
  auto bed = Testbed::create({kPods[0], kPods[1]});
  ASSERT_TRUE(bed) << bed.error().message();
  Pod& web = (*bed)->node->pod(0);
  Pod& frontend = (*bed)->node->pod(1);
  auto servers = serve(web);
  ASSERT_TRUE(servers) << servers.error().message();
  ASSERT_TRUE((*bed)->server->create("networkpolicies", kDenyAll));
  ASSERT_TRUE((*bed)->startAgent());
  ASSERT_TRUE((*bed)->waitSynced()) << (*bed)->agent->output();
  ASSERT_TRUE(eventually([&] { return tcp(frontend, web.ipv4) == ConnectResult::kTimedOut; }));

  // The same node, queue and table name; metrics on another port.
  auto second = (*bed)->startOtherAgent(9081);
  ASSERT_TRUE(second) << second.error().message();
  ASSERT_TRUE((*second)->waitForLog("Standing by on the nfqueue", 30s)) << (*second)->output();
  // The second agent stands by on the other queue of the pair and touches no table: the first
  // agent's table and its deny stay.
  EXPECT_FALSE((*second)->wait(1s)) << "the second agent ended";
  EXPECT_TRUE((*bed)->listTable()) << "the first agent's table is gone";
  EXPECT_EQ(tcp(frontend, web.ipv4), ConnectResult::kTimedOut);
  // The metrics server of the second agent still answers.
  auto m = httpGet("127.0.0.1", 9081, "/metrics");
  ASSERT_TRUE(m) << m.error().message();
  EXPECT_EQ(m->status, 200);

  // A standby that leaves leaves the table alone.
  auto s2 = (*second)->interrupt(15s);
  ASSERT_TRUE(s2);
  EXPECT_EQ(*s2, (ExitStatus{true, 0}));
  EXPECT_TRUE((*bed)->listTable()) << "the standby deleted the first agent's table";
  auto s1 = (*bed)->agent->interrupt(15s);
  ASSERT_TRUE(s1);
  EXPECT_EQ(*s1, (ExitStatus{true, 0}));
}

// The admin tiers in front of and behind NetworkPolicy, for connections from the stranger of
// namespace "other" to web: an admin Deny where no NetworkPolicy denies, an earlier admin Pass
// that hands the decision to a NetworkPolicy, and a baseline Deny that holds only while no
// NetworkPolicy selects web.
TEST(AdminPolicyE2E, AdminDenyAndPassAndBaselineDeny) {
  REQUIRE_ROOT();
  auto created = Testbed::create(kPods);
  ASSERT_TRUE(created) << created.error().message();
  Testbed& bed = **created;
  Pod& web = bed.node->pod(0);
  Pod& frontend = bed.node->pod(1);
  Pod& stranger = bed.node->pod(2);
  auto servers = serve(web);
  ASSERT_TRUE(servers) << servers.error().message();
  ASSERT_TRUE(bed.startAgent({"--admin-network-policy", "--baseline-admin-network-policy"}));
  ASSERT_TRUE(bed.waitSynced()) << bed.agent->output();
  ASSERT_EQ(tcp(stranger, web.ipv4), ConnectResult::kConnected) << bed.agent->output();

  auto becomes = [&](ConnectResult want) {
    return eventually([&] { return tcp(stranger, web.ipv4) == want; });
  };
  // A connection that must pass is retried for a while: one probe can time out on a loaded
  // machine. One that must not pass is probed once (a retry could only hide a pass).
  auto connects = [&](const Pod& from) {
    return eventually([&] { return tcp(from, web.ipv4) == ConnectResult::kConnected; });
  };
  constexpr std::string_view kWebSubject =
      R"("subject":{"pods":{"namespaceSelector":{},"podSelector":{"matchLabels":{"app":"web"}}}})";
  const std::string denyOther = R"({"metadata":{"name":"deny-other"},"spec":{"priority":20,)" +
                                std::string(kWebSubject) +
                                R"(,"ingress":[{"name":"deny","action":"Deny",
      "from":[{"namespaces":{"matchLabels":{"team":"other"}}}],
      "ports":[{"portNumber":{"protocol":"TCP","port":80}}]}]}})";
  const std::string passOther = R"({"metadata":{"name":"pass-other"},"spec":{"priority":10,)" +
                                std::string(kWebSubject) +
                                R"(,"ingress":[{"name":"pass","action":"Pass",
      "from":[{"namespaces":{"matchLabels":{"team":"other"}}}]}]}})";
  const std::string baselineDeny = R"({"metadata":{"name":"default"},"spec":{)" +
                                   std::string(kWebSubject) +
                                   R"(,"ingress":[{"name":"deny","action":"Deny",
      "from":[{"pods":{"namespaceSelector":{},"podSelector":{}}}]}]}})";
  constexpr std::string_view kAllowAll = R"({"metadata":{"name":"web","namespace":"prod"},
    "spec":{"podSelector":{"matchLabels":{"app":"web"}},"ingress":[{}]}})";

  // The admin Deny blocks the stranger, whom no NetworkPolicy restricts; the frontend of web's
  // own namespace is not concerned.
  ASSERT_TRUE(bed.server->create("adminnetworkpolicies", denyOther));
  EXPECT_TRUE(becomes(ConnectResult::kTimedOut)) << "admin Deny\n" << bed.agent->output();
  EXPECT_TRUE(connects(frontend));

  // A Pass of higher precedence hands the connection to the NetworkPolicy tier: open while no
  // NetworkPolicy selects web, closed by a deny-all one.
  ASSERT_TRUE(bed.server->create("adminnetworkpolicies", passOther));
  EXPECT_TRUE(becomes(ConnectResult::kConnected)) << "admin Pass\n" << bed.agent->output();
  ASSERT_TRUE(bed.server->create("networkpolicies", kDenyAll));
  EXPECT_TRUE(becomes(ConnectResult::kTimedOut)) << "Pass to a denying NetworkPolicy";
  EXPECT_EQ(tcp(frontend, web.ipv4), ConnectResult::kTimedOut);

  // Without a NetworkPolicy for web, the baseline Deny decides; with one, it has no say.
  ASSERT_TRUE(bed.server->remove("networkpolicies", "prod/web"));
  ASSERT_TRUE(bed.server->create("baselineadminnetworkpolicies", baselineDeny));
  EXPECT_TRUE(eventually([&] { return tcp(frontend, web.ipv4) == ConnectResult::kTimedOut; }))
      << "baseline Deny\n"
      << bed.agent->output();
  EXPECT_EQ(tcp(stranger, web.ipv4), ConnectResult::kTimedOut);
  ASSERT_TRUE(bed.server->create("networkpolicies", kAllowAll));
  EXPECT_TRUE(becomes(ConnectResult::kConnected)) << "NetworkPolicy over the baseline";
  EXPECT_TRUE(connects(frontend)) << bed.agent->output();
}

}  // namespace
}  // namespace quellbar::testing
