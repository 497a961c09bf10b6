// The agent keeps its table while it holds the queue: a second agent on the node stands by and
// touches nothing until the first hands the table over, a table removed from outside comes back,
// pod churn loses no connection, and a sync that fails is retried until it succeeds.
#include <fmt/format.h>
#include <gtest/gtest.h>
#include <signal.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <string>
#include <thread>
#include <vector>

#include "e2e/cases.h"
#include "e2e/testbed.h"

namespace quellbar::testing {
namespace {

using namespace std::chrono_literals;
using SteadyClock = std::chrono::steady_clock;

double secondsSince(SteadyClock::time_point start) {
  return std::chrono::duration<double>(SteadyClock::now() - start).count();
}

bool tableHolds(const Testbed& bed, std::string_view element) {
  auto t = bed.listTable();
  return t && t->find(element) != std::string::npos;
}

// A probe that must not connect: a short time-out is enough, since only a connection counts.
ConnectResult deniedProbe(const Pod& from, const std::string& to) {
  auto r = tcpConnect(from.ns, to, kTcpPort, 250ms);
  return r ? *r : ConnectResult::kUnreachable;
}

TEST(TableOwnershipE2E, SecondAgentTouchesNothingUntilTheFirstHandsTheTableOver) {
  REQUIRE_ROOT();
  auto created = Testbed::create(kPods);
  ASSERT_TRUE(created) << created.error().message();
  Testbed& bed = **created;
  Pod& web = bed.node->pod(0);
  Pod& frontend = bed.node->pod(1);
  Pod& stranger = bed.node->pod(2);
  auto servers = serve(web);
  ASSERT_TRUE(servers) << servers.error().message();
  ASSERT_TRUE(bed.server->create("networkpolicies", kAllowFrontend));
  ASSERT_TRUE(bed.startAgent());
  ASSERT_TRUE(bed.waitSynced()) << bed.agent->output();
  ASSERT_TRUE(eventually([&] { return tcp(stranger, web.ipv4) == ConnectResult::kTimedOut; }));
  ASSERT_TRUE(eventually([&] { return tcp(frontend, web.ipv4) == ConnectResult::kConnected; }));

  // The same node, queue and table name; metrics on another port. It stands by on the other
  // queue of the pair and touches nothing.
  auto second = bed.startOtherAgent(9081);
  ASSERT_TRUE(second) << second.error().message();
  AgentProcess& agent2 = **second;
  ASSERT_TRUE(agent2.waitForLog("Standing by on the nfqueue", 30s)) << agent2.output();
  EXPECT_NE(agent2.output().find("queue=101 holderQueue=100"), std::string::npos)
      << agent2.output();

  // Probes every 100 ms for 10 s: the first agent's verdicts, a deny and a queued allow.
  int probes = 0, wrongDeny = 0, wrongAllow = 0;
  const auto until = SteadyClock::now() + 10s;
  while (SteadyClock::now() < until) {
    const auto next = SteadyClock::now() + 100ms;
    ++probes;
    if (deniedProbe(stranger, web.ipv4) == ConnectResult::kConnected) ++wrongDeny;
    if (tcp(frontend, web.ipv4) != ConnectResult::kConnected) ++wrongAllow;
    std::this_thread::sleep_until(next);
  }
  RecordProperty("probes", probes);
  std::printf("%d probe pairs beside a second agent: %d wrong denies, %d wrong allows\n", probes,
              wrongDeny, wrongAllow);
  EXPECT_EQ(wrongDeny, 0) << "of " << probes << " probes";
  EXPECT_EQ(wrongAllow, 0) << "of " << probes << " probes";
  EXPECT_FALSE(bed.agent->wait(0ms)) << "the first agent ended";
  EXPECT_FALSE(agent2.wait(0ms)) << "the second agent ended";
  EXPECT_EQ(agent2.countLog("Syncing nftables rules"), 0) << agent2.output();
  EXPECT_EQ(agent2.countLog("Replaced the nftables table"), 0) << agent2.output();
  auto m = httpGet("127.0.0.1", 9081, "/metrics");
  ASSERT_TRUE(m) << m.error().message();
  EXPECT_EQ(m->status, 200);

  // The first agent hands its table over to the standby instead of deleting it, and lets the
  // queue go; the second takes over.
  const auto stopped = SteadyClock::now();
  ASSERT_TRUE(bed.agent->signal(SIGINT));
  EXPECT_TRUE(eventually(
      [&] {
        return agent2.countLog("Took over the nftables table") == 1 &&
               tableHolds(bed, "10.200.0.10");
      },
      2s))
      << agent2.output();
  const double takeover = secondsSince(stopped);
  RecordProperty("takeover_seconds", std::to_string(takeover));
  std::printf("second agent holding the table %.3f s after SIGINT to the first\n", takeover);
  EXPECT_LT(takeover, 2.0);
  auto s1 = bed.agent->wait(15s);
  ASSERT_TRUE(s1);
  EXPECT_EQ(*s1, (ExitStatus{true, 0}));
  EXPECT_EQ(bed.agent->countLog("Handed over the nftables table"), 1) << bed.agent->output();
  EXPECT_EQ(deniedProbe(stranger, web.ipv4), ConnectResult::kTimedOut);
  EXPECT_TRUE(eventually([&] { return tcp(frontend, web.ipv4) == ConnectResult::kConnected; }));

  auto s2 = agent2.interrupt(15s);
  ASSERT_TRUE(s2);
  EXPECT_EQ(*s2, (ExitStatus{true, 0}));
  EXPECT_FALSE(bed.listTable()) << "the second agent left its table behind";
}

TEST(TableOwnershipE2E, TableRemovedFromOutsideIsBackWithinFiveSeconds) {
  REQUIRE_ROOT();
  auto created = Testbed::create({kPods[0], kPods[1]});
  ASSERT_TRUE(created) << created.error().message();
  Testbed& bed = **created;
  Pod& web = bed.node->pod(0);
  Pod& frontend = bed.node->pod(1);
  auto servers = serve(web);
  ASSERT_TRUE(servers) << servers.error().message();
  ASSERT_TRUE(bed.server->create("networkpolicies", kDenyAll));
  ASSERT_TRUE(bed.startAgent());
  ASSERT_TRUE(bed.waitSynced()) << bed.agent->output();
  ASSERT_TRUE(eventually([&] { return tcp(frontend, web.ipv4) == ConnectResult::kTimedOut; }));

  const char* commands[] = {"delete table inet quellbar", "flush ruleset"};
  for (const char* command : commands) {
    SCOPED_TRACE(command);
    const int repairs = bed.agent->countLog("Repaired nftables table");
    auto r = bed.node->ns().exec({"nft", command});
    ASSERT_TRUE(r && r->ok());
    const auto start = SteadyClock::now();
    // The repair is often done before the table could be listed: the log tells it happened.
    EXPECT_TRUE(eventually(
        [&] {
          return bed.agent->countLog("Repaired nftables table") > repairs &&
                 tableHolds(bed, "10.200.0.10");
        },
        5s))
        << bed.agent->output();
    const double back = secondsSince(start);
    std::printf("%s: table back after %.3f s\n", command, back);
    EXPECT_LT(back, 5.0);
    EXPECT_EQ(deniedProbe(frontend, web.ipv4), ConnectResult::kTimedOut);
  }
}

TEST(TableOwnershipE2E, PodChurnLosesNoConnection) {
  REQUIRE_ROOT();
  auto created = Testbed::create({kPods[0], kPods[1]});
  ASSERT_TRUE(created) << created.error().message();
  Testbed& bed = **created;
  Pod& web = bed.node->pod(0);
  Pod& frontend = bed.node->pod(1);
  auto servers = serve(web);
  ASSERT_TRUE(servers) << servers.error().message();
  ASSERT_TRUE(bed.server->create("networkpolicies", kAllowFrontend));
  ASSERT_TRUE(bed.startAgent());
  ASSERT_TRUE(bed.waitSynced()) << bed.agent->output();
  ASSERT_TRUE(eventually([&] { return tableHolds(bed, "10.200.0.10"); }));
  ASSERT_TRUE(eventually([&] { return tcp(frontend, web.ipv4) == ConnectResult::kConnected; }));
  const int syncsBefore = bed.agent->countLog("Syncing nftables rules");
  const int replacedBefore = bed.agent->countLog("Replaced the nftables table");
  // Every connection from a port of its own: tens of thousands of them would otherwise reuse
  // ports whose last connection is still in TIME_WAIT, and stall on that.
  ASSERT_TRUE(frontend.ns.sysctl("net.ipv4.ip_local_port_range", "1024 65535"));

  // Fresh connections back to back from the frontend to the selected pod.
  std::atomic<bool> stop{false};
  int connections = 0, failed = 0, slow = 0;
  SteadyClock::duration longest{};
  std::thread client([&] {
    for (int i = 0; !stop; ++i) {
      const auto start = SteadyClock::now();
      auto r = tcpConnect(frontend.ns, i % 2 == 0 ? web.ipv4 : web.ipv6, kTcpPort, 3s);
      const auto took = SteadyClock::now() - start;
      ++connections;
      if (!r || *r != ConnectResult::kConnected) ++failed;
      if (took >= 900ms) ++slow;
      longest = std::max(longest, took);
    }
  });

  // Pods selected by the policy, on this node, created and deleted every 200 ms for 20 s.
  int changes = 0;
  const auto until = SteadyClock::now() + 20s;
  for (int i = 0; SteadyClock::now() < until; ++i) {
    const auto next = SteadyClock::now() + 200ms;
    const std::string name = "churn-" + std::to_string(i % 8);
    if ((i / 8) % 2 == 0) {
      const PodSpec spec{name, "prod", R"({"app":"web"})"};
      EXPECT_TRUE(bed.server->create("pods", podJson(spec, fmt::format("10.200.1.{}", i % 8 + 1),
                                                     fmt::format("fd00:200::1:{}", i % 8 + 1))));
    } else {
      EXPECT_TRUE(bed.server->remove("pods", "prod/" + name));
    }
    ++changes;
    std::this_thread::sleep_until(next);
  }
  stop = true;
  client.join();

  const int syncs = bed.agent->countLog("Syncing nftables rules") - syncsBefore;
  std::printf("%d pod changes, %d syncs, %d connections, %d failed, %d slow, longest %.3f s\n",
              changes, syncs, connections, failed, slow,
              std::chrono::duration<double>(longest).count());
  EXPECT_GT(syncs, 20) << "the churn did not resync the table";
  EXPECT_EQ(bed.agent->countLog("Replaced the nftables table"), replacedBefore)
      << "a resync replaced the table";
  EXPECT_GT(connections, 100);
  EXPECT_EQ(failed, 0);
  EXPECT_EQ(slow, 0) << "longest " << std::chrono::duration<double>(longest).count() << " s";
  EXPECT_EQ(bed.agent->countLog("the kernel rejected a verdict"), 0) << bed.agent->output();
}

// An nft process that holds the inet table "quellbar" with the owner flag while it lives: the
// kernel then refuses every transaction of another process on that table (EPERM), and removes
// the table when the owner's socket closes.
class TableSquatter {
 public:
  explicit TableSquatter(const std::string& ns)
      : nft_(::popen(("ip netns exec " + ns + " nft -i >/dev/null 2>&1").c_str(), "w")) {}
  ~TableSquatter() { release(); }
  bool take() {
    if (nft_ == nullptr) return false;
    std::fputs("delete table inet quellbar; add table inet quellbar { flags owner; }\n", nft_);
    return std::fflush(nft_) == 0;
  }
  void release() {
    if (nft_ != nullptr) ::pclose(nft_);
    nft_ = nullptr;
  }

 private:
  FILE* nft_;
};

TEST(TableOwnershipE2E, FailingSyncIsRetriedUntilItSucceeds) {
  REQUIRE_ROOT();
  auto created = Testbed::create({kPods[0], kPods[1]});
  ASSERT_TRUE(created) << created.error().message();
  Testbed& bed = **created;
  Pod& web = bed.node->pod(0);
  Pod& frontend = bed.node->pod(1);
  auto servers = serve(web);
  ASSERT_TRUE(servers) << servers.error().message();
  ASSERT_TRUE(bed.startAgent());
  ASSERT_TRUE(bed.waitSynced()) << bed.agent->output();
  ASSERT_TRUE(eventually([&] { return bed.listTable().has_value(); }));
  ASSERT_TRUE(eventually([&] { return tcp(frontend, web.ipv4) == ConnectResult::kConnected; }));

  // Another process takes the table over: every sync is refused while it holds it.
  TableSquatter squatter(bed.node->ns().name());
  ASSERT_TRUE(squatter.take());
  ASSERT_TRUE(bed.server->create("networkpolicies", kDenyAll));
  EXPECT_TRUE(bed.agent->waitForLog("Operation not permitted", 10s)) << bed.agent->output();
  std::this_thread::sleep_for(4s);
  EXPECT_FALSE(tableHolds(bed, "10.200.0.10")) << "a sync got through";
  EXPECT_GE(bed.agent->countLog("Operation not permitted"), 3)
      << "each failure is logged, and the syncs go on\n"
      << bed.agent->output();

  squatter.release();
  const auto start = SteadyClock::now();
  // No change of any object: the agent's retries install the deny.
  EXPECT_TRUE(eventually([&] { return tableHolds(bed, "10.200.0.10"); }, 35s))
      << bed.agent->output();
  std::printf("recovered %.3f s after the table was let go\n", secondsSince(start));
  EXPECT_TRUE(
      eventually([&] { return deniedProbe(frontend, web.ipv4) == ConnectResult::kTimedOut; }));

  auto m = bed.metrics();
  ASSERT_TRUE(m) << m.error().message();
  EXPECT_GE(sampleValue(*m, "quellbar_nftables_sync_failures_total").value_or(0), 3) << *m;
  const double now =
      std::chrono::duration<double>(std::chrono::system_clock::now().time_since_epoch()).count();
  const double last =
      sampleValue(*m, "quellbar_nftables_last_sync_success_timestamp_seconds").value_or(0);
  EXPECT_GT(last, now - 40);
  EXPECT_LE(last, now + 1);
}

}  // namespace
}  // namespace quellbar::testing
