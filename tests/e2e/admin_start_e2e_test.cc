// The admin tiers from the first verdict on: in a cluster of some thousand Namespaces, an
// AdminNetworkPolicy that denies one namespace's pods the pods of another holds for every
// connection that the agent's table queues, from the moment the table appears.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "e2e/cases.h"
#include "e2e/testbed.h"

namespace quellbar::testing {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

// Namespaces besides the test's own. Their names sort before "x" and "y", so that a listing
// in name order brings the two that the policy names last.
constexpr int kFillerNamespaces = 3000;
// Short, so that the probe runs back to back: a connection the agent drops costs this much.
constexpr auto kFastProbeTimeout = 100ms;
// How long the probe goes on after the table appeared.
constexpr auto kProbeAfterTable = 3s;

// One connection attempt of the probe: when it began and whether it connected.
struct Attempt {
  Clock::time_point start;
  bool connected;
};

TEST(AdminStartE2E, AnAdminDenyHoldsFromTheMomentTheTableAppears) {
  REQUIRE_ROOT();
  // a in x, b in y, c in "other" (which the policy leaves alone).
  auto created = Testbed::create({{"a", "x", R"({"app":"a"})"},
                                  {"b", "y", R"({"app":"b"})"},
                                  {"c", "other", R"({"app":"c"})"}});
  ASSERT_TRUE(created) << created.error().message();
  Testbed& bed = **created;
  Pod& a = bed.node->pod(0);
  Pod& b = bed.node->pod(1);
  Pod& c = bed.node->pod(2);
  for (int i = 0; i < kFillerNamespaces; ++i) {
    auto ns = bed.server->create(
        "namespaces",
        fmt::format(R"({{"metadata":{{"name":"filler-{:04d}","labels":{{"team":"t{}"}}}}}})", i,
                    i % 40));
    ASSERT_TRUE(ns) << ns.error().message();
  }
  for (std::string_view ns : {"x", "y"}) {
    ASSERT_TRUE(bed.server->create(
        "namespaces",
        fmt::format(R"({{"metadata":{{"name":"{}","labels":{{"side":"{}"}}}}}})", ns, ns)));
  }
  ASSERT_TRUE(bed.server->create("adminnetworkpolicies", R"({"metadata":{"name":"deny-x-to-y"},
    "spec":{"priority":5,"subject":{"namespaces":{"matchLabels":{"side":"x"}}},
    "egress":[{"name":"deny","action":"Deny","to":[{"namespaces":{"matchLabels":{"side":"y"}}}]}]}})"));
  std::vector<std::unique_ptr<TcpListener>> listeners;
  for (const Pod* pod : {&b, &c}) {
    auto l = TcpListener::start(pod->ns, pod->ipv4, kTcpPort);
    ASSERT_TRUE(l) << l.error().message();
    listeners.push_back(std::move(*l));
  }

  // The probe: a to b, back to back, from before the agent starts.
  std::atomic<bool> stop = false;
  std::mutex mu;
  std::vector<Attempt> attempts;
  std::jthread probe([&] {
    while (!stop.load()) {
      const Clock::time_point start = Clock::now();
      auto r = tcpConnect(a.ns, b.ipv4, kTcpPort, kFastProbeTimeout);
      const bool connected = r && *r == ConnectResult::kConnected;
      std::lock_guard lock(mu);
      attempts.push_back({start, connected});
    }
  });
  auto stopProbe = [&] {
    stop = true;
    if (probe.joinable()) probe.join();
  };
  // The first moment the table is seen; the probes begun after it count.
  std::optional<Clock::time_point> tableSeen;
  {
    ASSERT_TRUE(eventually([&] {
      std::lock_guard lock(mu);
      return !attempts.empty() && attempts.back().connected;
    })) << "the probe does not connect before the agent runs";
    ASSERT_TRUE(bed.startAgent({"--admin-network-policy", "--baseline-admin-network-policy"}));
    const Clock::time_point deadline = Clock::now() + 90s;
    while (!tableSeen && Clock::now() < deadline) {
      if (bed.listTable()) {
        tableSeen = Clock::now();
      } else {
        std::this_thread::sleep_for(2ms);
      }
    }
  }
  if (!tableSeen) stopProbe();
  ASSERT_TRUE(tableSeen) << "no table\n" << bed.agent->output();
  std::this_thread::sleep_for(kProbeAfterTable);
  stopProbe();

  int before = 0, connectedBefore = 0, after = 0, connectedAfter = 0;
  int firstSecond = 0, connectedFirstSecond = 0;
  std::optional<Clock::duration> lastConnected;
  for (const Attempt& at : attempts) {
    if (at.start < *tableSeen) {
      ++before;
      connectedBefore += at.connected;
      continue;
    }
    ++after;
    if (at.start - *tableSeen < 1s) {
      ++firstSecond;
      connectedFirstSecond += at.connected;
    }
    if (at.connected) {
      ++connectedAfter;
      lastConnected = at.start - *tableSeen;
    }
  }
  const std::string summary = fmt::format(
      "before the table: {} of {} connected; after it: {} of {} connected ({} of {} in the first "
      "second){}",
      connectedBefore, before, connectedAfter, after, connectedFirstSecond, firstSecond,
      lastConnected
          ? fmt::format(
                ", the last {} ms after it appeared",
                std::chrono::duration_cast<std::chrono::milliseconds>(*lastConnected).count())
          : "");
  std::cout << summary << "\n";
  EXPECT_GT(connectedBefore, 0) << summary;
  EXPECT_GE(after, 10) << summary;
  EXPECT_EQ(connectedAfter, 0) << summary << "\n" << bed.agent->output();

  // The agent judges, and only the denied pair is refused.
  EXPECT_TRUE(eventually([&] { return tcp(a, c.ipv4) == ConnectResult::kConnected; },
                         std::chrono::seconds(10)))
      << bed.agent->output();
  EXPECT_EQ(tcp(a, b.ipv4), ConnectResult::kTimedOut);
  auto status = bed.agent->interrupt(15s);
  ASSERT_TRUE(status);
  EXPECT_EQ(*status, (ExitStatus{true, 0}));
}

}  // namespace
}  // namespace quellbar::testing
