#include "http/metrics_server.h"

#include <gtest/gtest.h>
#include <simdjson.h>

#include <future>
#include <thread>

#include "base/clock.h"
#include "base/testing.h"
#include "http/testing.h"
#include "log/log.h"
#include "metrics/counter.h"
#include "metrics/gauge.h"
#include "metrics/histogram.h"
#include "metrics/process.h"
#include "metrics/summary.h"
#include "metrics/testing.h"

namespace quellbar {
namespace {

using testing::FakeClock;

// startMetricsServer on a thread of its own, on a free port of 127.0.0.1.
class MetricsServerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(registry_.registerCollector(requests_));
    ASSERT_TRUE(registry_.registerCollector(temperature_));
    ASSERT_TRUE(registry_.registerCollector(latency_));
    ASSERT_TRUE(registry_.registerCollector(size_));
    ASSERT_TRUE(registry_.registerCollector(process_));
    // The promise is fulfilled from onListening on the server thread. get() blocks until the
    // socket listens, so no test connects too early.
    std::promise<uint16_t> port;
    // jthread hands its stop token to the lambda, and serve() checks it between waits of at most
    // 250 ms.
    thread_ = std::jthread([&](std::stop_token stop) {
      result_ = startMetricsServer("127.0.0.1:0", registry_, cmdline_, stop,
                                   [&](uint16_t p) { port.set_value(p); });
    });
    port_ = port.get_future().get();
  }
  void TearDown() override {
    // Stop comes before join, and result_ is read only after join, since the server thread writes
    // it.
    thread_.request_stop();
    thread_.join();
    EXPECT_TRUE(result_) << result_.error().message();
  }

  FakeClock clock_;
  Registry registry_;
  // Help text with a quote, a newline and a backslash, and below it a tab, exercises the escaping
  // of the exposition.
  CounterVec requests_{{.namespace_ = "demo",
                        .name = "requests_total",
                        .help = "Requests by \"code\".\nSecond line \\ backslash."},
                       {"code", "path"}};
  GaugeVec temperature_{
      {.namespace_ = "demo", .name = "temperature_celsius", .help = "Temperature\twith a tab."}};
  // 0.005 falls in the 0.01 bucket and those above it; 7 exceeds every bound and counts only under
  // +Inf.
  HistogramVec latency_{{.namespace_ = "demo",
                         .name = "latency_seconds",
                         .help = "Latency.",
                         .buckets = {0.001, 0.01, 0.1, 1}},
                        {"family"}};
  SummaryVec size_{{.namespace_ = "demo",
                    .name = "size_bytes",
                    .help = "Sizes.",
                    .objectives = {{0.5, 0.05}, {0.99, 0.001}},
                    .clock = &clock_}};
  ProcessCollector process_;
  // Adjacent literals make one argument where a \x escape must end.
  // NOLINTBEGIN(bugprone-suspicious-missing-comma)
  std::vector<std::string> cmdline_ = {"/usr/bin/quellbar",
                                       "-v=2",
                                       "a\"b\\c",
                                       "tab\there",
                                       "\xc3\xbc"
                                       "n\xc3\xaf"
                                       "code",
                                       "bad\xff"
                                       "utf8"};
  // NOLINTEND(bugprone-suspicious-missing-comma)
  std::jthread thread_;
  // Written by the server thread when startMetricsServer returns.
  Status result_;
  uint16_t port_ = 0;
};

TEST_F(MetricsServerTest, ServesAnExpositionThatPrometheusToolsAccept) {
  // There are two label sets: path "/a" reaches 3, and a path holding a quote, a backslash and a
  // newline checks label escaping.
  requests_.withLabelValues("200", "/a").add(3);
  requests_.withLabelValues("500", "quote\" back\\ new\nline").inc();
  temperature_.withLabelValues().set(-3.5);
  latency_.withLabelValues("IPv4").observe(0.005);
  latency_.withLabelValues("IPv6").observe(7);
  // The values 1 to 1000 give a sum of 500500 and a count of 1000, as expected below.
  for (int i = 1; i <= 1000; ++i) size_.withLabelValues().observe(i);

  testing::RawResponse r = testing::fetch(port_, "/metrics");
  ASSERT_EQ(r.status, 200);
  EXPECT_EQ(r.header("Content-Type"), "text/plain; version=0.0.4; charset=utf-8");
  // Buckets are cumulative, so IPv6's single observation of 7 is counted only in +Inf.
  EXPECT_NE(r.body.find("demo_latency_seconds_bucket{family=\"IPv6\",le=\"+Inf\"} 1\n"),
            std::string::npos)
      << r.body;

  // promtool check metrics must accept the body with exit status 0.
  testing::CommandResult lint = testing::promtoolCheckMetrics(r.body);
  EXPECT_EQ(lint.status, 0) << lint.output;

  // A second, independent client: Python's urllib fetches, prometheus_client parses.
  testing::CommandResult parsed = testing::parseWithPrometheusClient(
      "", "http://127.0.0.1:" + std::to_string(port_) + "/metrics");
  ASSERT_EQ(parsed.status, 0) << parsed.output;
  const std::string& out = parsed.output;
  // Each expected line is "family <name> <type> <help>" or "sample <name> <labels> <value>", with
  // labels and help in quoted form and escapes doubled. A sample without labels leaves an empty
  // field between two spaces.
  for (const char* line : {
           "content-type text/plain; version=0.0.4; charset=utf-8\n",
           "family demo_requests counter 'Requests by \"code\".\\nSecond line \\\\ backslash.'\n",
           "sample demo_requests_total code='500',path='quote\" back\\\\ new\\nline' 1.0\n",
           "sample demo_requests_total code='200',path='/a' 3.0\n",
           "family demo_temperature_celsius gauge 'Temperature\\twith a tab.'\n",
           "sample demo_temperature_celsius  -3.5\n",
           "sample demo_latency_seconds_bucket family='IPv4',le='0.01' 1.0\n",
           "sample demo_latency_seconds_count family='IPv6' 1.0\n",
           "sample demo_size_bytes quantile='0.5' ",
           "sample demo_size_bytes quantile='0.99' ",
           "sample demo_size_bytes_sum  500500.0\n",
           "sample demo_size_bytes_count  1000.0\n",
           "family process_resident_memory_bytes gauge",
       }) {
    EXPECT_NE(out.find(line), std::string::npos) << line << "\nin:\n" << out;
  }
}

TEST_F(MetricsServerTest, DebugVarsHoldsTheCommandLineAndMemoryStatistics) {
  testing::RawResponse r = testing::fetch(port_, "/debug/vars");
  ASSERT_EQ(r.status, 200);
  EXPECT_EQ(r.header("Content-Type"), "application/json; charset=utf-8");
  simdjson::dom::parser parser;
  simdjson::dom::element doc;
  ASSERT_EQ(parser.parse(r.body).get(doc), simdjson::SUCCESS) << r.body;
  simdjson::dom::array args;
  ASSERT_EQ(doc["cmdline"].get(args), simdjson::SUCCESS);
  std::vector<std::string> got;
  for (auto a : args) got.emplace_back(std::string_view(a.get_string().value()));
  std::vector<std::string> want = cmdline_;
  want.back() =
      "bad\xef\xbf\xbd"
      "utf8";  // invalid UTF-8 becomes U+FFFD
  EXPECT_EQ(got, want);
  // These three are positive in any running process.
  for (const char* key : {"residentBytes", "virtualBytes", "threads"}) {
    uint64_t v = 0;
    EXPECT_EQ(doc["memstats"][key].get(v), simdjson::SUCCESS) << key;
    EXPECT_GT(v, 0u) << key;
  }
  uint64_t heap = 0;  // zero under a sanitizer, which brings its own allocator
  // Only the key's presence is checked, since its value may be zero.
  EXPECT_EQ(doc["memstats"]["heapInUseBytes"].get(heap), simdjson::SUCCESS);
}

TEST(RunMetricsServer, AListenerThatCannotBindIsReportedAndTheCallerGoesOn) {
  // Holding the port makes the server's own bind fail with EADDRINUSE.
  auto taken = Listener::listen("127.0.0.1:0");
  ASSERT_TRUE(taken);
  const std::string address = "127.0.0.1:" + std::to_string(taken->port());
  Registry registry;
  ::testing::internal::CaptureStdout();
  // A default stop token never stops, but listen fails first, so this call returns.
  runMetricsServer(address, registry, {}, std::stop_token());
  // Flushes buffered log output so the report reaches the captured stdout before it is read.
  flushProcessLog();
  std::string out = ::testing::internal::GetCapturedStdout();
  EXPECT_NE(out.find("Unhandled Error"), std::string::npos) << out;
  EXPECT_NE(out.find("listen tcp " + address + ": bind: Address already in use"), std::string::npos)
      << out;
}

}  // namespace
}  // namespace quellbar
