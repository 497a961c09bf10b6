// The health endpoints of the real agent: /readyz says 503 with its reason until the agent
// enforces and 200 from then on, including while another process holds the queue; /healthz
// says 200 all along.
#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <thread>

#include "e2e/cases.h"
#include "e2e/testbed.h"

namespace quellbar::testing {
namespace {

using namespace std::chrono_literals;

constexpr uint16_t kSecondMetricsPort = 9081;

// Polls the two endpoints of one agent; a /healthz answer other than 200 (once the port
// answers at all) is counted, with the last one kept for the failure message.
struct HealthProbe {
  uint16_t port;
  int unhealthy = 0;
  std::string lastUnhealthy;

  // The /readyz answer, nullopt while the port does not answer yet.
  std::optional<HttpAnswer> readyz() {
    auto h = httpGet("127.0.0.1", port, "/healthz", 2s);
    if (h && h->status != 200) {
      ++unhealthy;
      lastUnhealthy = std::to_string(h->status) + " " + h->body;
    }
    auto r = httpGet("127.0.0.1", port, "/readyz", 2s);
    if (!r) return std::nullopt;
    return *r;
  }
  bool readyzIs(int status, std::string_view body) {
    auto r = readyz();
    return r && r->status == status && r->body == body;
  }
};

TEST(HealthE2E, ReadyzFollowsStartUpAndTheQueueHolderWhileHealthzStaysOk) {
  REQUIRE_ROOT();
  auto created = Testbed::create({kPods[0], kPods[1], kPods[2]});
  ASSERT_TRUE(created) << created.error().message();
  Testbed& bed = **created;
  Pod& web = bed.node->pod(0);
  Pod& frontend = bed.node->pod(1);
  Pod& stranger = bed.node->pod(2);
  auto servers = serve(web);
  ASSERT_TRUE(servers) << servers.error().message();
  ASSERT_TRUE(bed.server->create("networkpolicies", kAllowFrontend));

  // Another agent holds the table before this one starts: this one syncs its caches and stands
  // by on the other queue of the pair, ready so that a rollout can go on.
  auto holder = bed.startOtherAgent(kSecondMetricsPort);
  ASSERT_TRUE(holder) << holder.error().message();
  ASSERT_TRUE((*holder)->waitForLog("Holding the nfqueue", 30s)) << (*holder)->output();
  // Connections through the holder's queue, so that its packet ids are well above 0 when this
  // agent's poller first reads the queue's statistics.
  constexpr int kHolderPackets = 20;
  for (int i = 0; i < kHolderPackets; ++i) {
    ASSERT_TRUE(eventually([&] { return tcp(frontend, web.ipv4) == ConnectResult::kConnected; }));
  }
  ASSERT_TRUE(bed.startAgent());
  HealthProbe first{kMetricsPort};
  ASSERT_TRUE(bed.agent->waitForLog("Standing by on the nfqueue", 30s)) << bed.agent->output();
  EXPECT_TRUE(eventually([&] { return first.readyzIs(200, "standing by\n"); }, 10s))
      << bed.agent->output();
  for (int i = 0; i < 5; ++i) {
    EXPECT_TRUE(first.readyzIs(200, "standing by\n"));
    std::this_thread::sleep_for(200ms);
  }

  // The holder leaves: it hands the table over to this agent, which becomes ready.
  auto s0 = (*holder)->interrupt(15s);
  ASSERT_TRUE(s0);
  EXPECT_EQ(*s0, (ExitStatus{true, 0}));
  ASSERT_TRUE(bed.agent->waitForLog("Took over the nftables table", 10s)) << bed.agent->output();
  // This agent's queue is 101, whose ids started at 0 when it bound it: the statistics gauges
  // show it from the first poll on, not only at the poller's next run 30 s later.
  std::string exposition;
  EXPECT_TRUE(eventually(
      [&] {
        auto m = bed.metrics();
        if (!m) return false;
        exposition = *m;
        auto id = sampleValue(exposition, R"(quellbar_nfqueue_packet_id{queue="101"})");
        return id && *id < kHolderPackets;
      },
      5s))
      << exposition;
  EXPECT_TRUE(eventually([&] { return first.readyzIs(200, "ok\n"); }, 10s)) << bed.agent->output();
  EXPECT_TRUE(eventually([&] { return tcp(frontend, web.ipv4) == ConnectResult::kConnected; }));
  EXPECT_EQ(tcp(stranger, web.ipv4), ConnectResult::kTimedOut) << "ready means enforcing";

  // Another agent again: standing by while the first holds the table, ready once the first
  // has handed it over; the first stays ready meanwhile.
  auto second = bed.startOtherAgent(kSecondMetricsPort);
  ASSERT_TRUE(second) << second.error().message();
  AgentProcess& agent2 = **second;
  HealthProbe other{kSecondMetricsPort};
  ASSERT_TRUE(agent2.waitForLog("Standing by on the nfqueue", 30s)) << agent2.output();
  EXPECT_TRUE(eventually([&] { return other.readyzIs(200, "standing by\n"); }, 10s));
  for (int i = 0; i < 10; ++i) {
    EXPECT_TRUE(other.readyzIs(200, "standing by\n"));
    EXPECT_TRUE(first.readyzIs(200, "ok\n"));
    std::this_thread::sleep_for(200ms);
  }

  auto s1 = bed.agent->interrupt(15s);
  ASSERT_TRUE(s1);
  EXPECT_EQ(*s1, (ExitStatus{true, 0}));
  EXPECT_TRUE(eventually([&] { return other.readyzIs(200, "ok\n"); }, 10s)) << agent2.output();
  EXPECT_EQ(tcp(stranger, web.ipv4), ConnectResult::kTimedOut);

  EXPECT_EQ(first.unhealthy, 0) << first.lastUnhealthy;
  EXPECT_EQ(other.unhealthy, 0) << other.lastUnhealthy;
  auto s2 = agent2.interrupt(15s);
  ASSERT_TRUE(s2);
  EXPECT_EQ(*s2, (ExitStatus{true, 0}));
}

}  // namespace
}  // namespace quellbar::testing
