// -log-denied and the verdicts counted by policy, with the real agent: each denied connection is
// logged once with the policy (and admin rule name) that decided it, a flood is held to the line
// rate, and a policy's counter series come and go with the policy.
#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "e2e/cases.h"
#include "e2e/testbed.h"

namespace quellbar::testing {
namespace {

using namespace std::chrono_literals;

constexpr std::string_view kDropped = "\"Dropped connection\"";

// Selects pods labelled app=web in any namespace (the empty namespaceSelector); it is spliced in
// as the subject of every admin-style policy below, so web is the only pod they govern.
constexpr std::string_view kWebSubject =
    R"("subject":{"pods":{"namespaceSelector":{},"podSelector":{"matchLabels":{"app":"web"}}}})";

// Builds the text of one per-policy verdict series; blank namespace and policy strings are passed
// for cluster-scoped and default series.
std::string seriesOf(std::string_view tier, std::string_view ns, std::string_view policy,
                     std::string_view verdict) {
  return verdictSeries("quellbar_policy_verdicts_total", tier, ns, policy, verdict);
}

// A ClusterNetworkPolicy of `tier` whose second ingress rule denies web's ingress from the
// namespace "other".
std::string clusterDeny(std::string_view name, std::string_view tier) {
  // Rule 0 matches only UDP 5353, so TCP to port 80 passes it and rule 1 decides, which is why the
  // tests expect rule=1 ruleName="deny-other". The name and tier are spliced in unescaped, so they
  // must not contain quotes.
  return R"({"metadata":{"name":")" + std::string(name) + R"("},"spec":{"tier":")" +
         std::string(tier) + R"(","priority":20,)" + std::string(kWebSubject) + R"(,"ingress":[
      {"name":"udp","action":"Accept","from":[{"namespaces":{}}],
       "protocols":[{"udp":{"destinationPort":{"number":5353}}}]},
      {"name":"deny-other","action":"Deny","from":[{"namespaces":{"matchLabels":{"team":"other"}}}]}]}})";
}

// Each test gets a fresh testbed, web's servers and an agent with the three admin-style policy
// kinds and denial logging on. SetUp returns only once the stranger can reach web, so every later
// timeout is caused by a policy and not by an unready bed.
class DecisionsE2E : public ::testing::Test {
 protected:
  void SetUp() override {
    // The testbed needs root, so this is checked before anything is created.
    REQUIRE_ROOT();
    auto created = Testbed::create(kPods);
    ASSERT_TRUE(created) << created.error().message();
    bed_ = std::move(*created);
    auto servers = serve(web());
    ASSERT_TRUE(servers) << servers.error().message();
    servers_ = std::make_unique<Servers>(std::move(*servers));
    // These flags are needed because the tests create all three admin-style kinds and read the
    // "Dropped connection" lines.
    ASSERT_TRUE(bed_->startAgent({"-admin-network-policy", "-baseline-admin-network-policy",
                                  "-cluster-network-policy", "-log-denied"}));
    ASSERT_TRUE(bed_->waitSynced()) << bed_->agent->output();
    ASSERT_TRUE(eventually([&] {
      return tcp(stranger(), web().ipv4) == ConnectResult::kConnected;
    })) << bed_->agent->output();
  }
  // Releases the servers before the testbed that hosts their pods, the reverse of SetUp's order.
  void TearDown() override {
    servers_.reset();
    bed_.reset();
  }

  // Index into kPods; the log checks expect this pod to be prod/web and pod 2 to be
  // other/stranger.
  Pod& web() { return bed_->node->pod(0); }
  Pod& stranger() { return bed_->node->pod(2); }

  // Waits until the stranger's connections to web are dropped, then makes one more denied
  // connection and returns the "Dropped connection" lines it caused.
  std::vector<std::string> oneDeniedConnection() {
    // The probes made while waiting are dropped and logged too, so they must not count toward the
    // result.
    EXPECT_TRUE(eventually([&] { return tcp(stranger(), web().ipv4) == ConnectResult::kTimedOut; }))
        << bed_->agent->output();
    // Lines of earlier probes may still be on their way out.
    std::this_thread::sleep_for(1500ms);
    // Counts the matching lines before the probe; the output only grows, so these are always the
    // first `before` matches.
    const size_t before = linesWith(bed_->agent->output(), kDropped).size();
    // This is the single connection whose log line the caller checks.
    EXPECT_EQ(tcp(stranger(), web().ipv4), ConnectResult::kTimedOut);
    std::this_thread::sleep_for(1500ms);
    std::vector<std::string> lines = linesWith(bed_->agent->output(), kDropped);
    // Drops the lines that were already there. For example, with before=3 and five matches, two
    // lines are returned, and the callers' size()==1 check fails.
    lines.erase(lines.begin(), lines.begin() + static_cast<std::ptrdiff_t>(before));
    return lines;
  }

  std::unique_ptr<Testbed> bed_;
  std::unique_ptr<Servers> servers_;
};

TEST_F(DecisionsE2E, EachDeniedConnectionIsLoggedOnceWithTheDecidingPolicy) {
  // Endpoints are logged as namespace/name.
  const std::string src = "src=\"other/stranger\"";
  const std::string dst = "dst=\"prod/web\"";

  // A NetworkPolicy that isolates web for ingress without admitting anyone.
  ASSERT_TRUE(bed_->server->create("networkpolicies", kDenyAll));
  // A plain NetworkPolicy has no rules to name, so its line carries reason="isolated" and no rule
  // fields.
  std::vector<std::string> lines = oneDeniedConnection();
  ASSERT_EQ(lines.size(), 1u) << bed_->agent->output();
  EXPECT_NE(lines[0].find(src), std::string::npos) << lines[0];
  EXPECT_NE(lines[0].find(dst), std::string::npos) << lines[0];
  EXPECT_NE(lines[0].find("protocol=\"TCP\""), std::string::npos) << lines[0];
  EXPECT_NE(lines[0].find("dstPort=80"), std::string::npos) << lines[0];
  EXPECT_NE(lines[0].find("tier=\"NetworkPolicy\" policy=\"prod/web\""), std::string::npos)
      << lines[0];
  EXPECT_NE(lines[0].find("direction=\"Ingress\" action=\"Deny\" reason=\"isolated\""),
            std::string::npos)
      << lines[0];
  // The NetworkPolicy is keyed by namespace and name. Waiting for reachability afterwards makes
  // the next policy the only cause of the next drop.
  ASSERT_TRUE(bed_->server->remove("networkpolicies", "prod/web"));
  ASSERT_TRUE(eventually([&] { return tcp(stranger(), web().ipv4) == ConnectResult::kConnected; }));

  // An AdminNetworkPolicy Deny in its second ingress rule.
  const std::string adminDeny = R"({"metadata":{"name":"deny-other"},"spec":{"priority":20,)" +
                                std::string(kWebSubject) + R"(,"ingress":[
      {"name":"udp","action":"Allow","from":[{"namespaces":{}}],
       "ports":[{"portNumber":{"protocol":"UDP","port":5353}}]},
      {"name":"deny","action":"Deny","from":[{"namespaces":{"matchLabels":{"team":"other"}}}]}]}})";
  ASSERT_TRUE(bed_->server->create("adminnetworkpolicies", adminDeny));
  lines = oneDeniedConnection();
  ASSERT_EQ(lines.size(), 1u) << bed_->agent->output();
  EXPECT_NE(lines[0].find(src), std::string::npos) << lines[0];
  EXPECT_NE(
      lines[0].find("tier=\"AdminNetworkPolicy\" policy=\"deny-other\" rule=1 ruleName=\"deny\" "
                    "direction=\"Ingress\" action=\"Deny\" reason=\"rule\""),
      std::string::npos)
      << lines[0];
  ASSERT_TRUE(bed_->server->remove("adminnetworkpolicies", "deny-other"));
  ASSERT_TRUE(eventually([&] { return tcp(stranger(), web().ipv4) == ConnectResult::kConnected; }));

  // A BaselineAdminNetworkPolicy Deny.
  const std::string baselineDeny =
      R"({"metadata":{"name":"default"},"spec":{)" + std::string(kWebSubject) + R"(,"ingress":[
      {"name":"everyone else","action":"Deny","from":[{"pods":{"namespaceSelector":{},"podSelector":{}}}]}]}})";
  // There is a single rule, so rule=0 is expected; its name contains a space, which checks that
  // ruleName is quoted.
  ASSERT_TRUE(bed_->server->create("baselineadminnetworkpolicies", baselineDeny));
  lines = oneDeniedConnection();
  ASSERT_EQ(lines.size(), 1u) << bed_->agent->output();
  EXPECT_NE(lines[0].find(src), std::string::npos) << lines[0];
  EXPECT_NE(lines[0].find("tier=\"BaselineAdminNetworkPolicy\" policy=\"default\" rule=0 "
                          "ruleName=\"everyone else\" direction=\"Ingress\" action=\"Deny\" "
                          "reason=\"rule\""),
            std::string::npos)
      << lines[0];
  ASSERT_TRUE(bed_->server->remove("baselineadminnetworkpolicies", "default"));
  ASSERT_TRUE(eventually([&] { return tcp(stranger(), web().ipv4) == ConnectResult::kConnected; }));

  // A ClusterNetworkPolicy Deny in each tier, the Admin one in its second rule.
  ASSERT_TRUE(bed_->server->create("clusternetworkpolicies", clusterDeny("admin-guard", "Admin")));
  lines = oneDeniedConnection();
  ASSERT_EQ(lines.size(), 1u) << bed_->agent->output();
  EXPECT_NE(lines[0].find(src), std::string::npos) << lines[0];
  EXPECT_NE(lines[0].find("tier=\"ClusterNetworkPolicy/Admin\" policy=\"admin-guard\" rule=1 "
                          "ruleName=\"deny-other\" direction=\"Ingress\" action=\"Deny\" "
                          "reason=\"rule\""),
            std::string::npos)
      << lines[0];
  ASSERT_TRUE(bed_->server->remove("clusternetworkpolicies", "admin-guard"));
  ASSERT_TRUE(eventually([&] { return tcp(stranger(), web().ipv4) == ConnectResult::kConnected; }));
  ASSERT_TRUE(
      bed_->server->create("clusternetworkpolicies", clusterDeny("baseline-guard", "Baseline")));
  lines = oneDeniedConnection();
  ASSERT_EQ(lines.size(), 1u) << bed_->agent->output();
  EXPECT_NE(lines[0].find("tier=\"ClusterNetworkPolicy/Baseline\" policy=\"baseline-guard\" "
                          "rule=1 ruleName=\"deny-other\" direction=\"Ingress\" "
                          "action=\"Deny\" reason=\"rule\""),
            std::string::npos)
      << lines[0];
}

TEST_F(DecisionsE2E, AFloodOfDeniedConnectionsStaysWithinTheRateWithASuppressionCount) {
  // Waiting for the first timeout and then sleeping lets the lines from those probes land before
  // the baseline count.
  ASSERT_TRUE(bed_->server->create("networkpolicies", kDenyAll));
  ASSERT_TRUE(eventually([&] { return tcp(stranger(), web().ipv4) == ConnectResult::kTimedOut; }));
  std::this_thread::sleep_for(1500ms);
  // kDropped also occurs inside the quoted message of the suppression reports, so those report
  // lines fall into this count too.
  const size_t before = linesWith(bed_->agent->output(), kDropped).size();

  // 400 connections within about a second: 40 threads, each one SYN every 100 ms.
  const auto start = std::chrono::steady_clock::now();
  std::vector<std::jthread> threads;
  for (int t = 0; t < 40; ++t) {
    threads.emplace_back([&] {
      // The results are discarded; only the log output is checked.
      for (int i = 0; i < 10; ++i) (void)tcpConnect(stranger().ns, web().ipv4, kTcpPort, 100ms);
    });
  }
  // Clearing the jthreads joins them, so `seconds` covers the whole flood.
  threads.clear();
  const auto seconds =
      std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  // The next window's first line reports what the flood's windows held back.
  std::this_thread::sleep_for(1100ms);
  // This probe makes the first line in a fresh window, which is where the held-back count is
  // reported.
  EXPECT_EQ(tcp(stranger(), web().ipv4), ConnectResult::kTimedOut);
  ASSERT_TRUE(
      bed_->agent->waitForLog("\"Suppressed log lines\" message=\"Dropped connection\"", 5s))
      << bed_->agent->output();

  const size_t logged = linesWith(bed_->agent->output(), kDropped).size() - before;
  // At most 100 a second in each window the flood and the last probe touched.
  EXPECT_LE(logged, static_cast<size_t>(100 * (seconds + 2)));
  // At least one full window's worth must get through, so the limiter slows lines down but does
  // not silence them.
  EXPECT_GE(logged, 100u);
  const std::vector<std::string> reports =
      linesWith(bed_->agent->output(), "\"Suppressed log lines\" message=\"Dropped connection\"");
  ASSERT_FALSE(reports.empty());
  // Only the presence of a count is checked, not its value.
  EXPECT_NE(reports.back().find("count="), std::string::npos) << reports.back();
}

TEST_F(DecisionsE2E, TheByPolicyCounterFollowsThePolicy) {
  // A namespaced policy's series splits its key: namespace "prod", policy "web".
  const std::string drop = seriesOf("NetworkPolicy", "prod", "web", "drop");
  auto sample = [&]() -> std::optional<double> {
    auto m = bed_->metrics();
    if (!m) return std::nullopt;
    return sampleValue(*m, drop);
  };
  // There is no series before the policy exists.
  ASSERT_EQ(sample(), std::nullopt);

  ASSERT_TRUE(bed_->server->create("networkpolicies", kDenyAll));
  // The series appears as soon as the policy is loaded, before any packet has been dropped.
  EXPECT_TRUE(eventually([&] { return sample().has_value(); })) << *bed_->metrics();
  ASSERT_TRUE(eventually([&] { return tcp(stranger(), web().ipv4) == ConnectResult::kTimedOut; }));
  EXPECT_TRUE(eventually([&] { return sample().value_or(0) >= 1; })) << *bed_->metrics();

  ASSERT_TRUE(bed_->server->remove("networkpolicies", "prod/web"));
  // The whole metrics text is searched, so a series left behind under any tier or verdict fails
  // the test.
  EXPECT_TRUE(eventually([&] {
    auto m = bed_->metrics();
    return m && m->find("policy=\"web\"") == std::string::npos;
  })) << *bed_->metrics();
  // The defaults stay.
  auto m = bed_->metrics();
  ASSERT_TRUE(m);
  // The default series, with blank namespace and policy, must survive the removal.
  EXPECT_NE(m->find(seriesOf("default", "", "", "accept")), std::string::npos) << *m;
}

// A ClusterNetworkPolicy's series carry its tier, move with it when the tier changes, and go
// with the policy.
TEST_F(DecisionsE2E, TheByPolicyCounterOfAClusterNetworkPolicyFollowsItsTier) {
  auto sample = [&](std::string_view series) -> std::optional<double> {
    auto m = bed_->metrics();
    if (!m) return std::nullopt;
    return sampleValue(*m, series);
  };
  // Both series share the policy name and differ only in the tier label.
  const std::string adminDrop = seriesOf("ClusterNetworkPolicy/Admin", "", "guard", "drop");
  const std::string baselineDrop = seriesOf("ClusterNetworkPolicy/Baseline", "", "guard", "drop");

  ASSERT_TRUE(bed_->server->create("clusternetworkpolicies", clusterDeny("guard", "Admin")));
  EXPECT_TRUE(eventually([&] { return sample(adminDrop).has_value(); })) << *bed_->metrics();
  ASSERT_TRUE(eventually([&] { return tcp(stranger(), web().ipv4) == ConnectResult::kTimedOut; }));
  EXPECT_TRUE(eventually([&] { return sample(adminDrop).value_or(0) >= 1; })) << *bed_->metrics();

  // Updates the policy in place, changing only its tier.
  ASSERT_TRUE(bed_->server->apply("clusternetworkpolicies", clusterDeny("guard", "Baseline")));
  // Both conditions are checked in one sample, so a moment where both series exist or neither does
  // is never accepted.
  EXPECT_TRUE(eventually([&] {
    return !sample(adminDrop).has_value() && sample(baselineDrop).has_value();
  })) << *bed_->metrics();
  // A single probe is enough, because the drop path already existed before the tier change.
  ASSERT_EQ(tcp(stranger(), web().ipv4), ConnectResult::kTimedOut);
  EXPECT_TRUE(eventually([&] { return sample(baselineDrop).value_or(0) >= 1; }))
      << *bed_->metrics();

  ASSERT_TRUE(bed_->server->remove("clusternetworkpolicies", "guard"));
  // Removing the policy must remove every series it had, in either tier.
  EXPECT_TRUE(eventually([&] {
    auto m = bed_->metrics();
    return m && m->find("policy=\"guard\"") == std::string::npos;
  })) << *bed_->metrics();
}

}  // namespace
}  // namespace quellbar::testing
