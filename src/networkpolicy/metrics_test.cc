/*
 * Tests the agent's metrics: one-time registration, observePacket's whole-microsecond timing and
 * verdict labels, the field parser, the reader of the NFQUEUE statistics file, the poller that
 * copies its rows into the queue gauges, and the text exposition as promtool and a Prometheus
 * client parser see it. The metric objects are process-wide and shared by every test, so counts
 * are compared as differences between snapshots gathered before and after, or read under label
 * values that no other test here uses. Queue gauges are set rather than added to, so their values
 * are checked directly. StatsFile puts each input in a real file, so the reader runs on a real
 * path.
 */
#include "networkpolicy/metrics.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <cerrno>
#include <fstream>
#include <set>

#include "log/testing.h"
#include "metrics/testing.h"
#include "metrics/text_format.h"

namespace quellbar {
namespace {

using testing::LogCapture;

// A file with `content` in a fresh temporary directory, removed again with the object.
class StatsFile {
 public:
  explicit StatsFile(const std::string& content) {
    // mkdtemp replaces the trailing X's in this buffer itself, so it has to be a writable array
    // and not a string literal.
    char dir[] = "/tmp/quellbar-nfq-XXXXXX";
    dir_ = mkdtemp(dir);
    path_ = dir_ + "/nfnetlink_queue";
    // The unnamed stream is flushed and closed at the end of this statement, so the file is
    // complete before the constructor returns; binary mode keeps "\r\n" exactly as written.
    std::ofstream(path_, std::ios::binary) << content;
  }
  ~StatsFile() {
    // The file goes first because rmdir removes only an empty directory.
    unlink(path_.c_str());
    rmdir(dir_.c_str());
  }
  const std::string& path() const { return path_; }

 private:
  std::string dir_;
  std::string path_;
};

// A registry holding the agent's metrics (they may sit in other registries as well).
Registry& agentMetrics() {
  // Built once per run in a function-local static and never deleted, so every test gathers from
  // the same registry. Its own once flag keeps this registration apart from registerMetrics and
  // defaultRegistry, and the line "Registering metrics" goes to a capture that is discarded right
  // away.
  static Registry* r = [] {
    auto* registry = new Registry();
    static std::once_flag once;
    registerMetricsInto(once, *registry, LogCapture().logger());
    return registry;
  }();
  return *r;
}

// Returns the first series of the named family whose label values equal `labels`, in order, or
// nullptr. A series missing from a "before" snapshot had not been created yet and counts as zero.
const SeriesSnapshot* findSeries(const std::vector<FamilySnapshot>& families, std::string_view name,
                                 const std::vector<std::string>& labels) {
  for (const FamilySnapshot& f : families) {
    if (f.name != name) continue;
    for (const SeriesSnapshot& s : f.series) {
      if (s.labelValues == labels) return &s;
    }
  }
  return nullptr;
}

std::vector<Collector*> allMetrics() {
  // Ten collectors; the start-hold and hand-over counters are not in this list.
  return {&packetProcessingHist, &packetProcessingSum,    &packetCounterVec,   &verdictSendFailures,
          &nfqueueQueueTotal,    &nfqueueQueueDropped,    &nfqueueUserDropped, &nfqueuePacketID,
          &nftablesSyncFailures, &nftablesLastSyncSuccess};
}

TEST(RegisterMetrics, RegistersThemOnceWithOneLogLine) {
  Registry registry;
  std::once_flag once;
  LogCapture first, second;
  registerMetricsInto(once, registry, first.logger());
  // Same once flag, so this call neither logs nor registers: `second` stays empty.
  registerMetricsInto(once, registry, second.logger());
  EXPECT_EQ(first.count("Registering metrics"), 1u) << first.text();
  EXPECT_EQ(second.text(), "");
  for (Collector* c : allMetrics()) {
    // Registering a collector a second time fails with kAlreadyExists, so each failure here proves
    // that the first call registered it.
    Status again = registry.registerCollector(*c);
    ASSERT_FALSE(again) << "not registered";
    EXPECT_EQ(again.error().code(), Code::kAlreadyExists);
  }

  // The process-wide form: after a call the default registry holds them, and a later call
  // neither logs nor registers again (which would end the process).
  LogCapture any, later;
  // An earlier registerMetrics in the process may already have logged, so `any` is not checked;
  // only the later call has to be silent.
  registerMetrics(Context{{}, any.logger()});
  registerMetrics(Context{{}, later.logger()});
  EXPECT_EQ(later.text(), "");
  // Success here would mean the collector was missing from the default registry.
  for (Collector* c : allMetrics()) EXPECT_FALSE(defaultRegistry().registerCollector(*c));
}

TEST(ObservePacket, FeedsHistogramSummaryAndCounterInWholeMicroseconds) {
  auto before = agentMetrics().gather();
  // Each elapsed time is truncated to whole microseconds: 999 ns gives 0, 10999 ns gives 10, and
  // 100001 µs lies past the last finite bound. The last packet uses the largest uint32 as its
  // verdict.
  observePacket("SCTP", "IPv6", 1, std::chrono::nanoseconds(999));      // 0 µs
  observePacket("SCTP", "IPv6", 0, std::chrono::nanoseconds(10999));    // 10 µs
  observePacket("SCTP", "IPv6", 7, std::chrono::microseconds(100001));  // past the last bound
  observePacket("SCTP", "IPv6", 0xFFFFFFFF, std::chrono::microseconds(1));
  auto after = agentMetrics().gather();

  // The bucket is found by its formatted upper bound, and the same index is used in the earlier
  // snapshot because a histogram's bucket layout does not change.
  auto bucketDelta = [&](std::string_view le) {
    const SeriesSnapshot* a = findSeries(after, "quellbar_packet_process_time", {"SCTP", "IPv6"});
    const SeriesSnapshot* b = findSeries(before, "quellbar_packet_process_time", {"SCTP", "IPv6"});
    EXPECT_NE(a, nullptr);
    if (a == nullptr) return uint64_t{0};
    for (size_t i = 0; i < a->buckets.size(); ++i) {
      if (formatFloat(a->buckets[i].upperBound) == le) {
        return a->buckets[i].cumulativeCount - (b ? b->buckets[i].cumulativeCount : 0);
      }
    }
    ADD_FAILURE() << "no bucket " << le;
    return uint64_t{0};
  };
  EXPECT_EQ(bucketDelta("1"), 2u) << "999 ns is 0 µs, and 1 µs is at the bound";
  // Bound 10 holds the 0, 1 and 10 µs packets, since a value equal to a bound counts in that
  // bucket.
  EXPECT_EQ(bucketDelta("10"), 3u);
  // 100001 µs is above 100000, so only +Inf adds the fourth packet.
  EXPECT_EQ(bucketDelta("100000"), 3u);
  EXPECT_EQ(bucketDelta("+Inf"), 4u);

  auto counterDelta = [&](const std::string& verdict) {
    const SeriesSnapshot* a = findSeries(after, "quellbar_packet_count", {"SCTP", "IPv6", verdict});
    const SeriesSnapshot* b =
        findSeries(before, "quellbar_packet_count", {"SCTP", "IPv6", verdict});
    return (a ? a->value : 0) - (b ? b->value : 0);
  };
  EXPECT_EQ(counterDelta("accept"), 1);
  EXPECT_EQ(counterDelta("drop"), 1);
  // Verdicts 7 and 0xFFFFFFFF both fall under "unknown".
  EXPECT_EQ(counterDelta("unknown"), 2);

  // The summary has no labels, so one series collects every protocol and family.
  const SeriesSnapshot* sa = findSeries(after, "quellbar_packet_process_duration_microseconds", {});
  const SeriesSnapshot* sb =
      findSeries(before, "quellbar_packet_process_duration_microseconds", {});
  ASSERT_TRUE(sa && sb);
  EXPECT_EQ(sa->count - sb->count, 4u);
  // The truncated values go into the sum, so it grows by 100012, not by the exact durations.
  EXPECT_EQ(sa->sum - sb->sum, 0 + 10 + 100001 + 1);

  // A label value outside the usual ones gets its own series too.
  observePacket("ICMP", "IPv4", 1, std::chrono::microseconds(3));
  // An absolute value works here because no other test observes ICMP/IPv4/accept.
  EXPECT_EQ(packetCounterVec.withLabelValues("ICMP", "IPv4", "accept").value(), 1);
}

TEST(VerdictLabel, NamesAcceptDropAndEverythingElseUnknown) {
  EXPECT_EQ(verdictLabel(0), "drop");
  EXPECT_EQ(verdictLabel(1), "accept");
  // Covers 2 and 3 just past accept, and the largest signed and unsigned 32-bit values.
  for (uint32_t v : {2u, 3u, 0x7FFFFFFFu, 0xFFFFFFFFu}) EXPECT_EQ(verdictLabel(v), "unknown");
}

TEST(ParseNfqueueField, TakesSignedDecimalIntegersOnly) {
  struct Good {
    const char* text;
    int64_t value;
  };
  for (const Good& g :
       {Good{"0", 0}, Good{"100", 100}, Good{"-5", -5}, Good{"+7", 7}, Good{"0042", 42},
        Good{"9223372036854775807", INT64_MAX}, Good{"-9223372036854775808", INT64_MIN}}) {
    auto v = parseNfqueueField(g.text);
    ASSERT_TRUE(v) << g.text << ": " << v.error().message();
    EXPECT_EQ(*v, g.value);
  }
  struct Bad {
    const char* text;
    const char* message;
  };
  // Rejected: letters, empty input, a leading space, a lone sign, a hex prefix, a tab and a quote
  // (escaped in the message as \t and \"), and INT64_MAX plus one, which reports "value out of
  // range" instead of "invalid syntax".
  const Bad bad[] = {
      {"12a", R"(couldn't parse "12a" field: strconv.Atoi: parsing "12a": invalid syntax)"},
      {"", R"(couldn't parse "" field: strconv.Atoi: parsing "": invalid syntax)"},
      {" 1", R"(couldn't parse " 1" field: strconv.Atoi: parsing " 1": invalid syntax)"},
      {"-", R"(couldn't parse "-" field: strconv.Atoi: parsing "-": invalid syntax)"},
      {"0x10", R"(couldn't parse "0x10" field: strconv.Atoi: parsing "0x10": invalid syntax)"},
      {"1\t\"", R"(couldn't parse "1\t\"" field: strconv.Atoi: parsing "1\t\"": invalid syntax)"},
      {"9223372036854775808",
       R"(couldn't parse "9223372036854775808" field: strconv.Atoi: parsing "9223372036854775808": value out of range)"},
  };
  for (const Bad& b : bad) {
    SCOPED_TRACE(b.text);
    auto v = parseNfqueueField(b.text);
    ASSERT_FALSE(v);
    EXPECT_EQ(v.error().message(), b.message);
    EXPECT_EQ(v.error().code(), Code::kInvalidArgument);
    // The conversion error is kept as the cause, not only copied into the text.
    ASSERT_NE(v.error().cause(), nullptr) << "the conversion error is wrapped";
  }
}

// Two queues as the kernel writes them: this agent's 100 and another program's 65535.
constexpr const char* kTwoQueues =
    "  100  23456     5 2 65531     1     2       42  1\n"
    "65535 -4242       0 2   128     0     0  123456  1\n";

TEST(ReadNfnetlinkQueueStats, ReadsEveryRowInFileOrder) {
  StatsFile file(kTwoQueues);
  // kTwoQueues has leading spaces and runs of spaces, so fields split on white space and not on
  // single characters.
  auto rows = readNfnetlinkQueueStats(file.path());
  ASSERT_TRUE(rows) << rows.error().message();
  ASSERT_EQ(rows->size(), 2u);
  const nfnetlinkQueue& a = (*rows)[0];
  EXPECT_EQ(a.queue_number, "100");
  EXPECT_EQ(a.peer_portid, 23456);
  EXPECT_EQ(a.queue_total, 5);
  EXPECT_EQ(a.copy_mode, 2);
  EXPECT_EQ(a.copy_range, 65531);
  EXPECT_EQ(a.queue_dropped, 1);
  EXPECT_EQ(a.user_dropped, 2);
  EXPECT_EQ(a.id_sequence, 42);
  EXPECT_EQ((*rows)[1].queue_number, "65535");
  // A negative peer port id parses as a signed value.
  EXPECT_EQ((*rows)[1].peer_portid, -4242);
  EXPECT_EQ((*rows)[1].id_sequence, 123456);
}

TEST(ReadNfnetlinkQueueStats, AcceptsEmptyAndCarriageReturnsAndStopsQuietlyAtLongLines) {
  const std::string row = "1 2 3 4 5 6 7 8 9";
  struct Case {
    const char* name;
    std::string content;
    size_t rows;
  };
  std::string atLimit;  // whole rows up to 1 MiB, the last one cut just before its newline
  while (atLimit.size() + 2 * (row.size() + 1) < (1u << 20)) atLimit += row + "\n";
  // The whole rows, plus one for the line cut at the limit, which still counts as a row.
  const size_t atLimitRows = atLimit.size() / (row.size() + 1) + 1;
  // Pads the last line with spaces so that its row ends exactly at byte 1048576. The loop stops at
  // 1048554 bytes (58253 rows of 18 bytes), so 5 spaces and the 17-byte row follow, and its
  // newline falls just past the limit.
  atLimit += std::string((1u << 20) - atLimit.size() - row.size(), ' ') + row;
  // This text lies past 1 MiB. Read, it would be a line of the wrong field count and fail the
  // whole read, so a success shows that it was never read.
  atLimit += "\nnot read at all\n";
  const Case cases[] = {
      {"empty", "", 0},
      {"no final newline", row, 1},
      {"CRLF", row + "\r\n" + row + "\r\n", 2},
      {"long line", row + "\n" + std::string(65536, 'x') + "\n" + row + "\n", 1},
      {"line of 65535 bytes", row + std::string(65535 - row.size(), ' ') + "\n", 1},
      {"1 MiB", atLimit, atLimitRows},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    StatsFile file(c.content);
    auto rows = readNfnetlinkQueueStats(file.path());
    ASSERT_TRUE(rows) << rows.error().message();
    EXPECT_EQ(rows->size(), c.rows);
  }
}

TEST(ReadNfnetlinkQueueStats, FailsWholeOnABadLine) {
  struct Case {
    const char* name;
    std::string content;
    std::string message;
  };
  const Case cases[] = {
      {"8 fields", std::string(kTwoQueues) + "1 2 3 4 5 6 7 8\n",
       "unexpected number of entries, got 8 expected 9"},
      {"10 fields", "1 2 3 4 5 6 7 8 9 10\n", "unexpected number of entries, got 10 expected 9"},
      {"empty line", std::string(kTwoQueues) + "\n" + kTwoQueues,
       "unexpected number of entries, got 0 expected 9"},
      {"12a in column 3", "100 1 12a 2 65531 0 0 1 1\n",
       R"(couldn't parse "12a" field: strconv.Atoi: parsing "12a": invalid syntax)"},
      {"column 9 is not read", "100 1 2 3 4 5 6 7x 1\n",
       R"(couldn't parse "7x" field: strconv.Atoi: parsing "7x": invalid syntax)"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    StatsFile file(c.content);
    auto rows = readNfnetlinkQueueStats(file.path());
    ASSERT_FALSE(rows);
    EXPECT_EQ(rows.error().message(), c.message);
  }
  // Garbage in column 9 alone still reads.
  StatsFile garbageIn9("100 1 2 3 4 5 6 7 x\n");
  EXPECT_TRUE(readNfnetlinkQueueStats(garbageIn9.path()));

  auto missing = readNfnetlinkQueueStats("/nonexistent/nfnetlink_queue");
  ASSERT_FALSE(missing);
  // The open error keeps errno, and its message is "open <path>: " followed by the system's text.
  EXPECT_EQ(missing.error().errnum(), ENOENT);
  EXPECT_EQ(missing.error().message(),
            "open /nonexistent/nfnetlink_queue: No such file or directory");
}

TEST(PollNfqueueMetrics, SetsFourGaugesPerQueueAndKeepsThemOnFailure) {
  StatsFile file(kTwoQueues);
  // Verbosity 4, so the detail lines are captured.
  LogCapture log(4);
  pollNfqueueMetrics(Context{{}, log.logger()}, file.path());
  struct Want {
    GaugeVec& gauge;
    double q100, q65535;
  };
  // Queue 65535's row in kTwoQueues has 0 queued and dropped but packet id 123456.
  const Want wants[] = {{nfqueueQueueTotal, 5, 0},
                        {nfqueueQueueDropped, 1, 0},
                        {nfqueueUserDropped, 2, 0},
                        {nfqueuePacketID, 42, 123456}};
  for (const Want& w : wants) {
    SCOPED_TRACE(w.gauge.name());
    EXPECT_EQ(w.gauge.withLabelValues("100").value(), w.q100);
    EXPECT_EQ(w.gauge.withLabelValues("65535").value(), w.q65535);
  }
  EXPECT_NE(log.find("Obtained metrics for queues").find("nqueues=2"), std::string::npos)
      << log.text();
  EXPECT_EQ(log.count("Updating metrics"), 2u);
  // find returns the matching log line, or "" when there is none.
  EXPECT_NE(log.find("queue=\"65535\""), "") << log.text();

  // A queue that leaves the file keeps its last values; a failed read changes nothing.
  StatsFile one("100 1 7 2 65531 0 0 50 1\n");
  pollNfqueueMetrics(Context{{}, log.logger()}, one.path());
  EXPECT_EQ(nfqueuePacketID.withLabelValues("100").value(), 50);
  EXPECT_EQ(nfqueuePacketID.withLabelValues("65535").value(), 123456);
  StatsFile bad("100 1 12a 2 65531 0 0 99 1\n");
  log.clear();
  // The bad field in column 3 fails the whole read, so queue 100 stays at 50 and does not become
  // 99.
  pollNfqueueMetrics(Context{{}, log.logger()}, bad.path());
  EXPECT_EQ(nfqueuePacketID.withLabelValues("100").value(), 50);
  EXPECT_NE(log.find("reading nfqueue stats"), "") << log.text();
  EXPECT_NE(log.find("couldn't parse"), "") << log.text();
  EXPECT_EQ(log.count("Obtained metrics"), 0u);

  LogCapture quiet(0);
  // A good read at verbosity 0 logs nothing at all.
  pollNfqueueMetrics(Context{{}, quiet.logger()}, file.path());
  EXPECT_EQ(quiet.text(), "") << "the detail is at verbosity 4";
}

TEST(AgentMetrics, ExpositionHasTheirDefinitionsAndPassesPrometheusTools) {
  // These calls create the labelled series, so the exposition has sample lines to look for.
  observePacket("TCP", "IPv4", 1, std::chrono::microseconds(12));
  observePacket("UDP", "IPv6", 0, std::chrono::microseconds(700));
  startHoldDefaultVerdicts.withLabelValues("time").inc();
  handovers.withLabelValues("taken").inc();
  StatsFile file(kTwoQueues);
  pollNfqueueMetrics(Context{{}, LogCapture().logger()}, file.path());
  const std::string text = agentMetrics().exposeText();

  std::string heads;
  // Keeps only the "# HELP" and "# TYPE" lines; the expected text lists the families in name
  // order.
  for (size_t pos = 0; pos < text.size();) {
    size_t nl = text.find('\n', pos);
    if (text.compare(pos, 2, "# ") == 0) heads += text.substr(pos, nl + 1 - pos);
    pos = nl + 1;
  }
  EXPECT_EQ(heads,
            "# HELP quellbar_handovers_total Hand-overs of the nftables table to another agent "
            "(given) and from one (taken)\n"
            "# TYPE quellbar_handovers_total counter\n"
            "# HELP quellbar_nfqueue_packet_id ID of the most recent packet queued.\n"
            "# TYPE quellbar_nfqueue_packet_id gauge\n"
            "# HELP quellbar_nfqueue_queue_dropped Number of packets that had to be dropped by "
            "the kernel because too many packets are already waiting for user space to send "
            "back the mandatory accept/drop verdicts\n"
            "# TYPE quellbar_nfqueue_queue_dropped gauge\n"
            "# HELP quellbar_nfqueue_queue_total The number of packets currently queued and "
            "waiting to be processed by the application\n"
            "# TYPE quellbar_nfqueue_queue_total gauge\n"
            "# HELP quellbar_nfqueue_user_dropped Number of packets that were dropped within "
            "the netlink subsystem. Such drops usually happen when the corresponding socket "
            "buffer is full; that is, user space is not able to read \tmessages fast enough\n"
            "# TYPE quellbar_nfqueue_user_dropped gauge\n"
            "# HELP quellbar_nftables_last_sync_success_timestamp_seconds Time of the last "
            "successful nftables sync, in seconds since the epoch\n"
            "# TYPE quellbar_nftables_last_sync_success_timestamp_seconds gauge\n"
            "# HELP quellbar_nftables_sync_failures_total Number of nftables syncs that failed\n"
            "# TYPE quellbar_nftables_sync_failures_total counter\n"
            "# HELP quellbar_packet_count Number of packets\n"
            "# TYPE quellbar_packet_count counter\n"
            "# HELP quellbar_packet_process_duration_microseconds A summary of the packet "
            "processing durations in microseconds.\n"
            "# TYPE quellbar_packet_process_duration_microseconds summary\n"
            "# HELP quellbar_packet_process_time Time it has taken to process each packet "
            "(microseconds)\n"
            "# TYPE quellbar_packet_process_time histogram\n"
            "# HELP quellbar_start_held_packets_total Packets held unanswered at start while "
            "the caches synced, judged once they had\n"
            "# TYPE quellbar_start_held_packets_total counter\n"
            "# HELP quellbar_start_hold_default_verdicts_total Packets given the default verdict "
            "at start because the hold was full (packets) or had lasted its time (time)\n"
            "# TYPE quellbar_start_hold_default_verdicts_total counter\n"
            "# HELP quellbar_verdict_send_failures_total Number of verdicts that could not be "
            "sent to the kernel queue, after one retry\n"
            "# TYPE quellbar_verdict_send_failures_total counter\n");
  // Most prefixes end at the space before the value, because timings vary. The two queue gauge
  // lines include their exact values from kTwoQueues.
  for (const char* line : {
           "quellbar_packet_process_time_bucket{protocol=\"TCP\",family=\"IPv4\",le=\"10\"} ",
           "quellbar_packet_process_time_bucket{protocol=\"TCP\",family=\"IPv4\",le=\"100000\"} ",
           "quellbar_packet_count{protocol=\"UDP\",family=\"IPv6\",verdict=\"drop\"} ",
           "quellbar_packet_process_duration_microseconds{quantile=\"0.5\"} ",
           "quellbar_packet_process_duration_microseconds{quantile=\"0.9\"} ",
           "quellbar_packet_process_duration_microseconds{quantile=\"0.99\"} ",
           "quellbar_packet_process_duration_microseconds_count ",
           "quellbar_nfqueue_queue_total{queue=\"100\"} 5\n",
           "quellbar_nfqueue_packet_id{queue=\"65535\"} 123456\n",
           "quellbar_verdict_send_failures_total ",
       }) {
    EXPECT_NE(text.find(line), std::string::npos) << line;
  }
  std::string bounds;
  for (size_t pos = 0;
       (pos = text.find("{protocol=\"TCP\",family=\"IPv4\",le=\"", pos)) != std::string::npos;) {
    // 34 is the length of the search text, so pos lands on the first character of the bound.
    pos += 34;
    bounds += text.substr(pos, text.find('"', pos) - pos) + " ";
  }
  EXPECT_EQ(bounds, "1 10 50 200 500 750 1000 2000 5000 10000 100000 +Inf ");

  // promtool parses it; its only findings are the naming rules that the fixed names break.
  testing::CommandResult lint = testing::promtoolCheckMetrics(text);
  // Either status is accepted, because each finding is checked line by line below.
  EXPECT_TRUE(lint.status == 0 || lint.status == 3) << lint.output;
  const std::set<std::string> allowed = {
      "quellbar_packet_count counter metrics should have \"_total\" suffix",
      "quellbar_packet_count non-histogram and non-summary metrics should not have \"_count\" "
      "suffix",
      "quellbar_packet_process_duration_microseconds use base unit \"seconds\" instead of "
      "\"microseconds\"",
      "quellbar_nfqueue_queue_total non-counter metrics should not have \"_total\" suffix",
  };
  // Every non-empty line of output has to be one of the allowed findings.
  for (size_t pos = 0; pos < lint.output.size();) {
    size_t nl = lint.output.find('\n', pos);
    std::string finding = lint.output.substr(pos, nl - pos);
    pos = nl == std::string::npos ? lint.output.size() : nl + 1;
    if (!finding.empty()) {
      EXPECT_TRUE(allowed.count(finding)) << finding;
    }
  }

  // The client parser's output lists label names sorted, not in exposition order, and prints
  // values as floats, such as 1.0, and a tab in help text as \t.
  testing::CommandResult parsed = testing::parseWithPrometheusClient(text);
  ASSERT_EQ(parsed.status, 0) << parsed.output;
  for (const char* line : {
           "family quellbar_packet_count counter 'Number of packets'\n",
           // The parser names counter samples the OpenMetrics way, with "_total" added.
           "sample quellbar_packet_count_total family='IPv4',protocol='TCP',verdict='accept' ",
           // One line in four literals. NOLINTNEXTLINE(bugprone-suspicious-missing-comma)
           "family quellbar_nfqueue_user_dropped gauge 'Number of packets that were dropped "
           "within the netlink subsystem. Such drops usually happen when the corresponding "
           "socket buffer is full; that is, user space is not able to read \\tmessages fast "
           "enough'\n",
           "sample quellbar_nfqueue_queue_dropped queue='100' 1.0\n",
           "family quellbar_packet_process_duration_microseconds summary ",
           "family quellbar_packet_process_time histogram ",
       }) {
    EXPECT_NE(parsed.output.find(line), std::string::npos) << line << "\nin:\n" << parsed.output;
  }
}

}  // namespace
}  // namespace quellbar
