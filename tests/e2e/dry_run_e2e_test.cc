// Dry-run policies with the real agent and real packets: a policy annotated
// quellbar.io/dry-run: "true" judges connections without deciding them, each connection whose
// verdict it would change gets one line and one count, the policy enforces once the annotation
// is gone, and -dry-run puts every policy in dry-run. ClusterNetworkPolicies are staged alike.
#include <gtest/gtest.h>

#include <chrono>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "e2e/cases.h"
#include "e2e/testbed.h"

namespace quellbar::testing {
namespace {

using namespace std::chrono_literals;

// The surrounding quotes are part of the pattern, so it matches the message as the agent writes
// it, quoted; the same quoted text also appears after message= in a suppression report line.
constexpr std::string_view kWouldDrop = "\"Dry-run policy would drop connection\"";
constexpr std::string_view kWouldAllow = "\"Dry-run policy would allow connection\"";
// Both messages start with this prefix, so counting it catches every dry-run line whatever its
// verdict; oneJudgedConnection and the "no more lines" checks rely on that.
constexpr std::string_view kDryRunLine = "\"Dry-run policy would ";

// kDenyAll and kAllowFrontend (both named prod/web), in dry-run.
constexpr std::string_view kDryRunDenyAll =
    R"({"metadata":{"name":"web","namespace":"prod","annotations":{"quellbar.io/dry-run":"true"}},
  "spec":{"podSelector":{"matchLabels":{"app":"web"}},"policyTypes":["Ingress"]}})";
// Carries a second annotation beside the dry-run one, so the dry-run annotation is found among
// others rather than as the only one.
constexpr std::string_view kDryRunAllowFrontend =
    R"({"metadata":{"name":"web","namespace":"prod","annotations":{"quellbar.io/dry-run":"true",
  "note":"staged"}},
  "spec":{"podSelector":{"matchLabels":{"app":"web"}},
  "ingress":[{"from":[{"podSelector":{"matchLabels":{"role":"frontend"}}}],"ports":[{"port":80}]}]}})";
// An enforced deny-all for web under another name.
constexpr std::string_view kEnforcedDenyAll = R"({"metadata":{"name":"deny","namespace":"prod"},
  "spec":{"podSelector":{"matchLabels":{"app":"web"}},"policyTypes":["Ingress"]}})";

// Fixes the metric name so tests give only tier, namespace, policy and verdict; cluster-scoped
// tiers pass "" as the namespace.
std::string dryRunSeries(std::string_view tier, std::string_view ns, std::string_view policy,
                         std::string_view verdict) {
  return verdictSeries("quellbar_dry_run_verdicts_total", tier, ns, policy, verdict);
}

// Each test gets a fresh testbed whose web pod already serves, but no agent; the test calls start
// with its flags, then creates its policies.
class DryRunE2E : public ::testing::Test {
 protected:
  // REQUIRE_ROOT comes first, so nothing is set up on a run without root; Servers sits behind a
  // unique_ptr so TearDown can drop it on its own.
  void SetUp() override {
    REQUIRE_ROOT();
    auto created = Testbed::create(kPods);
    ASSERT_TRUE(created) << created.error().message();
    bed_ = std::move(*created);
    auto servers = serve(web());
    ASSERT_TRUE(servers) << servers.error().message();
    servers_ = std::make_unique<Servers>(std::move(*servers));
  }
  // The servers go before the testbed because they were started on web, a pod of that testbed.
  void TearDown() override {
    servers_.reset();
    bed_.reset();
  }

  // The stranger must reach web before start returns; that holds only because no policy exists
  // yet, so every test creates its policies after calling start.
  void start(std::vector<std::string> args) {
    ASSERT_TRUE(bed_->startAgent(std::move(args)));
    ASSERT_TRUE(bed_->waitSynced()) << bed_->agent->output();
    ASSERT_TRUE(eventually([&] {
      return tcp(stranger(), web().ipv4) == ConnectResult::kConnected;
    })) << bed_->agent->output();
  }

  // Pods 0, 1 and 2 of kPods; the log lines name them prod/web, prod/frontend and other/stranger.
  Pod& web() { return bed_->node->pod(0); }
  Pod& frontend() { return bed_->node->pod(1); }
  Pod& stranger() { return bed_->node->pod(2); }

  // Counts over the agent's whole output so far, so the count only grows and the difference of two
  // counts gives the lines in between.
  size_t count(std::string_view text) { return linesWith(bed_->agent->output(), text).size(); }

  // Connects `from` to web until `expected` holds and a line with `text` has come out (the
  // table may not queue web's connections yet); then, once earlier lines are out, makes one more
  // such connection and returns the dry-run lines it caused.
  std::vector<std::string> oneJudgedConnection(const Pod& from, ConnectResult expected,
                                               std::string_view text) {
    // Retries because the table may not queue web's connections yet; it needs both the expected
    // outcome and at least one line with `text`.
    EXPECT_TRUE(eventually([&] { return tcp(from, web().ipv4) == expected && count(text) > 0; }))
        << bed_->agent->output();
    // The pause lets lines from earlier connections come out before the baseline count, so they
    // are not taken for the next connection's.
    std::this_thread::sleep_for(1500ms);
    const size_t before = count(kDryRunLine);
    EXPECT_EQ(tcp(from, web().ipv4), expected);
    std::this_thread::sleep_for(1500ms);
    std::vector<std::string> lines = linesWith(bed_->agent->output(), kDryRunLine);
    // The first `before` dry-run lines are the earlier ones; erasing them leaves only what the one
    // extra connection caused, which callers expect to be exactly one line.
    lines.erase(lines.begin(), lines.begin() + static_cast<std::ptrdiff_t>(before));
    return lines;
  }

  // nullopt when the metrics cannot be read; otherwise whatever sampleValue finds for the series.
  std::optional<double> sample(const std::string& series) {
    auto m = bed_->metrics();
    if (!m) return std::nullopt;
    return sampleValue(*m, series);
  }

  std::unique_ptr<Testbed> bed_;
  std::unique_ptr<Servers> servers_;
};

TEST_F(DryRunE2E, AStagedDenyDropsNothingUntilItsAnnotationIsRemoved) {
  start({});
  const std::string drop = dryRunSeries("NetworkPolicy", "prod", "web", "drop");
  ASSERT_TRUE(bed_->server->create("networkpolicies", kDryRunDenyAll));
  // The series appearing shows the agent has taken the staged policy in before any connection is
  // judged.
  EXPECT_TRUE(eventually([&] { return sample(drop).has_value(); })) << *bed_->metrics();

  // The pod that only the dry-run policy selects is queued: its connections are judged, and
  // pass.
  std::vector<std::string> lines =
      oneJudgedConnection(stranger(), ConnectResult::kConnected, kWouldDrop);
  // One connection, one line: the would-be drop is logged once, not once per packet.
  ASSERT_EQ(lines.size(), 1u) << bed_->agent->output();
  EXPECT_NE(lines[0].find(kWouldDrop), std::string::npos) << lines[0];
  EXPECT_NE(lines[0].find("src=\"other/stranger\" dst=\"prod/web\" protocol=\"TCP\""),
            std::string::npos)
      << lines[0];
  EXPECT_NE(lines[0].find("dstPort=80 tier=\"NetworkPolicy\" policy=\"prod/web\""),
            std::string::npos)
      << lines[0];
  EXPECT_NE(lines[0].find("direction=\"Ingress\" action=\"Deny\" reason=\"isolated\""),
            std::string::npos)
      << lines[0];
  // The staged deny logs as dry-run, never as a real drop.
  EXPECT_EQ(count("\"Dropped connection\""), 0u);
  // At least 2: the retry loop made at least one judged connection, and oneJudgedConnection added
  // one more.
  EXPECT_TRUE(eventually([&] { return sample(drop).value_or(0) >= 2; })) << *bed_->metrics();
  const auto packets = bed_->metrics();
  ASSERT_TRUE(packets);
  // The packet counters confirm it: no packet was actually dropped.
  EXPECT_EQ(packetCount(*packets, "drop"), 0) << *packets;

  // Switched on: the same policy without the annotation enforces, and nothing more is logged as
  // dry-run.
  ASSERT_TRUE(bed_->server->update("networkpolicies", kDenyAll));
  // The update keeps the name prod/web and only removes the annotation, so the same policy now
  // enforces and the stranger times out.
  ASSERT_TRUE(eventually([&] { return tcp(stranger(), web().ipv4) == ConnectResult::kTimedOut; }))
      << bed_->agent->output();
  std::this_thread::sleep_for(1500ms);
  const size_t before = count(kDryRunLine);
  EXPECT_EQ(tcp(stranger(), web().ipv4), ConnectResult::kTimedOut);
  std::this_thread::sleep_for(1500ms);
  // Once the policy enforces, a denied connection adds no dry-run line.
  EXPECT_EQ(count(kDryRunLine), before) << bed_->agent->output();
}

// The enforced deny "deny" drops the frontend, while the staged allow "web" would admit it, so the
// dry-run verdict differs and is logged as would-allow with its rule index 0.
TEST_F(DryRunE2E, AStagedAllowBesideAnEnforcedDenyAll) {
  start({});
  ASSERT_TRUE(bed_->server->create("networkpolicies", kEnforcedDenyAll));
  ASSERT_TRUE(bed_->server->create("networkpolicies", kDryRunAllowFrontend));
  std::vector<std::string> lines =
      oneJudgedConnection(frontend(), ConnectResult::kTimedOut, kWouldAllow);
  ASSERT_EQ(lines.size(), 1u) << bed_->agent->output();
  EXPECT_NE(lines[0].find(kWouldAllow), std::string::npos) << lines[0];
  EXPECT_NE(lines[0].find("src=\"prod/frontend\" dst=\"prod/web\""), std::string::npos) << lines[0];
  EXPECT_NE(lines[0].find("tier=\"NetworkPolicy\" policy=\"prod/web\" rule=0"), std::string::npos)
      << lines[0];
  EXPECT_TRUE(eventually([&] {
    return sample(dryRunSeries("NetworkPolicy", "prod", "web", "accept")).value_or(0) >= 1;
  })) << *bed_->metrics();
  // The stranger, whom the staged policy would not admit either, gets no line.
  std::this_thread::sleep_for(1500ms);
  // Both policies drop the stranger, so the staged verdict matches the enforced one and no line
  // may appear.
  const size_t before = count(kDryRunLine);
  EXPECT_EQ(tcp(stranger(), web().ipv4), ConnectResult::kTimedOut);
  std::this_thread::sleep_for(1500ms);
  EXPECT_EQ(count(kDryRunLine), before) << bed_->agent->output();
}

TEST_F(DryRunE2E, StagedAdminAndBaselineDenies) {
  // The two flags switch on the admin and baseline kinds; without them those policies would not be
  // watched.
  start({"-admin-network-policy", "-baseline-admin-network-policy"});

  // A dry-run AdminNetworkPolicy Deny above an enforced NetworkPolicy that admits the frontend.
  ASSERT_TRUE(bed_->server->create("networkpolicies", kAllowFrontend));
  // Priority 10, a Deny from every namespace, for web pods; it is staged, so the enforced allow
  // still lets the frontend in.
  const std::string adminDeny =
      R"({"metadata":{"name":"deny-web","annotations":{"quellbar.io/dry-run":"true"}},
      "spec":{"priority":10,
      "subject":{"pods":{"namespaceSelector":{},"podSelector":{"matchLabels":{"app":"web"}}}},
      "ingress":[{"name":"nobody","action":"Deny","from":[{"namespaces":{}}]}]}})";
  ASSERT_TRUE(bed_->server->create("adminnetworkpolicies", adminDeny));
  std::vector<std::string> lines =
      oneJudgedConnection(frontend(), ConnectResult::kConnected, kWouldDrop);
  ASSERT_EQ(lines.size(), 1u) << bed_->agent->output();
  EXPECT_NE(lines[0].find("src=\"prod/frontend\""), std::string::npos) << lines[0];
  EXPECT_NE(lines[0].find("tier=\"AdminNetworkPolicy\" policy=\"deny-web\" rule=0 "
                          "ruleName=\"nobody\" direction=\"Ingress\" action=\"Deny\""),
            std::string::npos)
      << lines[0];
  // Namespaced policies are removed as namespace/name, cluster-scoped ones by name alone; with
  // prod/web gone no NetworkPolicy selects web, so the baseline tier decides.
  ASSERT_TRUE(bed_->server->remove("adminnetworkpolicies", "deny-web"));
  ASSERT_TRUE(bed_->server->remove("networkpolicies", "prod/web"));

  // A dry-run BaselineAdminNetworkPolicy Deny for web, which no NetworkPolicy selects now.
  const std::string baselineDeny =
      R"({"metadata":{"name":"default","annotations":{"quellbar.io/dry-run":"true"}},
      "spec":{"subject":{"namespaces":{}},
      "ingress":[{"name":"everyone","action":"Deny","from":[{"namespaces":{}}]}]}})";
  ASSERT_TRUE(bed_->server->create("baselineadminnetworkpolicies", baselineDeny));
  // The tier name is the text to wait for because the admin phase already left would-drop lines,
  // which would satisfy a wait on kWouldDrop at once.
  lines = oneJudgedConnection(stranger(), ConnectResult::kConnected, "BaselineAdminNetworkPolicy");
  ASSERT_EQ(lines.size(), 1u) << bed_->agent->output();
  EXPECT_NE(lines[0].find(kWouldDrop), std::string::npos) << lines[0];
  EXPECT_NE(lines[0].find("tier=\"BaselineAdminNetworkPolicy\" policy=\"default\" rule=0 "
                          "ruleName=\"everyone\""),
            std::string::npos)
      << lines[0];
  EXPECT_TRUE(eventually([&] {
    // A baseline policy has no namespace, hence "".
    return sample(dryRunSeries("BaselineAdminNetworkPolicy", "", "default", "drop")).value_or(0) >=
           1;
  })) << *bed_->metrics();
}

TEST_F(DryRunE2E, AStagedClusterNetworkPolicyAdminDeny) {
  // -cluster-network-policy switches on the ClusterNetworkPolicy kind, which the agent logs with
  // its tier as "ClusterNetworkPolicy/Admin".
  start({"-cluster-network-policy"});
  // An Admin-tier Deny in dry-run above an enforced NetworkPolicy that admits the frontend.
  ASSERT_TRUE(bed_->server->create("networkpolicies", kAllowFrontend));
  const std::string clusterDeny =
      R"({"metadata":{"name":"deny-web","annotations":{"quellbar.io/dry-run":"true"}},
      "spec":{"tier":"Admin","priority":10,
      "subject":{"pods":{"namespaceSelector":{},"podSelector":{"matchLabels":{"app":"web"}}}},
      "ingress":[{"name":"nobody","action":"Deny","from":[{"namespaces":{}}]}]}})";
  ASSERT_TRUE(bed_->server->create("clusternetworkpolicies", clusterDeny));
  std::vector<std::string> lines =
      oneJudgedConnection(frontend(), ConnectResult::kConnected, kWouldDrop);
  ASSERT_EQ(lines.size(), 1u) << bed_->agent->output();
  EXPECT_NE(lines[0].find(kWouldDrop), std::string::npos) << lines[0];
  EXPECT_NE(lines[0].find("src=\"prod/frontend\" dst=\"prod/web\""), std::string::npos) << lines[0];
  EXPECT_NE(lines[0].find("tier=\"ClusterNetworkPolicy/Admin\" policy=\"deny-web\" rule=0 "
                          "ruleName=\"nobody\" direction=\"Ingress\" action=\"Deny\""),
            std::string::npos)
      << lines[0];
  EXPECT_TRUE(eventually([&] {
    return sample(dryRunSeries("ClusterNetworkPolicy/Admin", "", "deny-web", "drop")).value_or(0) >=
           1;
  })) << *bed_->metrics();
  // As with the other staged denies, nothing is logged or counted as really dropped.
  EXPECT_EQ(count("\"Dropped connection\""), 0u) << bed_->agent->output();
  const auto packets = bed_->metrics();
  ASSERT_TRUE(packets);
  EXPECT_EQ(packetCount(*packets, "drop"), 0) << *packets;
}

TEST_F(DryRunE2E, TheWholeAgentInDryRunDropsNothing) {
  // -dry-run stages every policy, even kDenyAll, which has no annotation; -log-denied is on, yet
  // no real drop line may appear.
  start({"-dry-run", "-log-denied"});
  ASSERT_TRUE(bed_->server->create("networkpolicies", kDenyAll));
  const std::string drop = dryRunSeries("NetworkPolicy", "prod", "web", "drop");
  EXPECT_TRUE(eventually([&] {
    return tcp(stranger(), web().ipv4) == ConnectResult::kConnected && count(kWouldDrop) > 0;
  })) << bed_->agent->output();
  std::this_thread::sleep_for(1500ms);
  const size_t before = count(kWouldDrop);
  const double counted = sample(drop).value_or(-1);
  // kDenyAll denies all ingress to web, so each of these three connections, two from the stranger
  // and one from the frontend, is a would-be drop: three lines and three counts more.
  for (const Pod* from : {&stranger(), &frontend(), &stranger()}) {
    EXPECT_EQ(tcp(*from, web().ipv4), ConnectResult::kConnected);
  }
  std::this_thread::sleep_for(1500ms);
  EXPECT_EQ(count(kWouldDrop), before + 3) << bed_->agent->output();
  EXPECT_TRUE(eventually([&] { return sample(drop).value_or(0) == counted + 3; }))
      << *bed_->metrics();
  EXPECT_EQ(count("\"Dropped connection\""), 0u) << bed_->agent->output();
}

TEST_F(DryRunE2E, AFloodOfWouldBeDropsStaysWithinTheRateWithASuppressionCount) {
  start({"-dry-run"});
  ASSERT_TRUE(bed_->server->create("networkpolicies", kDenyAll));
  ASSERT_TRUE(eventually([&] {
    return tcp(stranger(), web().ipv4) == ConnectResult::kConnected && count(kWouldDrop) > 0;
  })) << bed_->agent->output();
  std::this_thread::sleep_for(1500ms);
  const size_t before = count(kWouldDrop);

  // 400 connections within about a second: 40 threads, each one connection every 25 ms.
  const auto start = std::chrono::steady_clock::now();
  // A std::jthread joins when destroyed, so clearing the vector waits for all 40 threads.
  std::vector<std::jthread> threads;
  for (int t = 0; t < 40; ++t) {
    threads.emplace_back([&] {
      for (int i = 0; i < 10; ++i) {
        (void)tcpConnect(stranger().ns, web().ipv4, kTcpPort, 100ms);
        std::this_thread::sleep_for(25ms);
      }
    });
  }
  threads.clear();
  // Measured after every thread has joined, so it spans the whole flood.
  const auto seconds =
      std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  // The next window's first line reports what the flood's windows held back.
  std::this_thread::sleep_for(1100ms);
  // A connection in the next window makes its first line, which carries the report of what the
  // flood's windows held back.
  EXPECT_EQ(tcp(stranger(), web().ipv4), ConnectResult::kConnected);
  ASSERT_TRUE(bed_->agent->waitForLog(
      "\"Suppressed log lines\" message=\"Dry-run policy would drop connection\"", 5s))
      << bed_->agent->output();

  const size_t logged = count(kWouldDrop) - before;
  // The bound allows 100 lines per second over the flood plus 2 s; a 1.2 s flood allows at most
  // 320 of the 400 would-be drops.
  EXPECT_LE(logged, static_cast<size_t>(100 * (seconds + 2)));
  EXPECT_GE(logged, 100u);
  const std::vector<std::string> reports = linesWith(
      bed_->agent->output(), "\"Suppressed log lines\" message=\"Dry-run policy would drop");
  ASSERT_FALSE(reports.empty());
  // The report must say how many lines it held back.
  EXPECT_NE(reports.back().find("count="), std::string::npos) << reports.back();
}

}  // namespace
}  // namespace quellbar::testing
