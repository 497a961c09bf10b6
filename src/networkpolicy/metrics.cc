/*
 * Declares the agent's metric vectors as globals, registers them once, records each judged packet
 * and copies the kernel's nfqueue statistics into gauges. observePacket keeps the label children
 * for the known protocol, family and verdict values in atomic slots, so after its first use a
 * combination costs no label lookup; other values go through a checked lookup each time.
 * readNfnetlinkQueueStats reads at most 1 MiB of the statistics file, parseNfnetlinkQueueStats
 * turns each line into a row of nine fields, and pollNfqueueMetrics sets four gauges per row,
 * labelled by its queue number.
 */
#include "networkpolicy/metrics.h"

#include <fcntl.h>
#include <unistd.h>

#include <array>
#include <atomic>
#include <cerrno>

#include "flags/strconv.h"
#include "policy/decision.h"

namespace quellbar {

// Bucket bounds are microseconds, matching the truncated value observePacket records, e.g. 300 µs
// lands in the 500 bucket.
HistogramVec packetProcessingHist(
    {.namespace_ = "quellbar",
     .name = "packet_process_time",
     .help = "Time it has taken to process each packet (microseconds)",
     .buckets = {1, 10, 50, 200, 500, 750, 1000, 2000, 5000, 10000, 100000}},
    {"protocol", "family"});

// Each objective pairs a quantile with its allowed error; the summary has no labels, so
// observePacket uses its single child.
SummaryVec packetProcessingSum(
    {.namespace_ = "quellbar",
     .name = "packet_process_duration_microseconds",
     .help = "A summary of the packet processing durations in microseconds.",
     .objectives = {{0.5, 0.05}, {0.9, 0.01}, {0.99, 0.001}}});

// The verdict label is one of verdictLabel's three values.
CounterVec packetCounterVec({.namespace_ = "quellbar",
                             .name = "packet_count",
                             .help = "Number of packets"},
                            {"protocol", "family", "verdict"});

CounterVec verdictSendFailures({.namespace_ = "quellbar",
                                .name = "verdict_send_failures_total",
                                .help = "Number of verdicts that could not be sent to the kernel "
                                        "queue, after one retry"});

// The four nfqueue gauges are set by pollNfqueueMetrics from one row of the statistics file,
// labelled by its first field.
GaugeVec nfqueueQueueTotal(
    {.namespace_ = "quellbar",
     .name = "nfqueue_queue_total",
     .help = "The number of packets currently queued and waiting to be processed by the "
             "application"},
    {"queue"});

GaugeVec nfqueueQueueDropped(
    {.namespace_ = "quellbar",
     .name = "nfqueue_queue_dropped",
     .help = "Number of packets that had to be dropped by the kernel because too many packets "
             "are already waiting for user space to send back the mandatory accept/drop "
             "verdicts"},
    {"queue"});

GaugeVec nfqueueUserDropped(
    {.namespace_ = "quellbar",
     .name = "nfqueue_user_dropped",
     .help = "Number of packets that were dropped within the netlink subsystem. Such drops "
             "usually happen when the corresponding socket buffer is full; that is, user "
             "space is not able to read \tmessages fast enough"},
    {"queue"});

GaugeVec nfqueuePacketID({.namespace_ = "quellbar",
                          .name = "nfqueue_packet_id",
                          .help = "ID of the most recent packet queued."},
                         {"queue"});

CounterVec nftablesSyncFailures({.namespace_ = "quellbar",
                                 .name = "nftables_sync_failures_total",
                                 .help = "Number of nftables syncs that failed"});

GaugeVec nftablesLastSyncSuccess(
    {.namespace_ = "quellbar",
     .name = "nftables_last_sync_success_timestamp_seconds",
     .help = "Time of the last successful nftables sync, in seconds since the epoch"});

CounterVec startHeldPackets(
    {.namespace_ = "quellbar",
     .name = "start_held_packets_total",
     .help = "Packets held unanswered at start while the caches synced, judged once they had"});

// The bound label names which limit gave the default verdict, per the help text: the full ring or
// the elapsed time.
CounterVec startHoldDefaultVerdicts(
    {.namespace_ = "quellbar",
     .name = "start_hold_default_verdicts_total",
     .help = "Packets given the default verdict at start because the hold was full (packets) "
             "or had lasted its time (time)"},
    {"bound"});

CounterVec handovers({.namespace_ = "quellbar",
                      .name = "handovers_total",
                      .help = "Hand-overs of the nftables table to another agent (given) and "
                              "from one (taken)"},
                     {"direction"});

// registerMetrics passes this flag, so the global vectors enter the default registry at most once
// per process.
std::once_flag registerMetricsOnce;

namespace {

// 1 << 20 is 1,048,576 bytes, the most that is read or parsed; a line over 65535 bytes ends
// parsing; every row must have nine fields.
constexpr size_t kMaxStatsBytes = 1 << 20;
constexpr size_t kMaxLineBytes = 65535;
constexpr size_t kStatsFields = 9;

// The label values the packet path sees; their series are resolved once.
constexpr std::string_view kProtocols[] = {"TCP", "UDP", "SCTP", ""};
constexpr std::string_view kFamilies[] = {"IPv4", "IPv6"};
constexpr std::string_view kVerdicts[] = {"drop", "accept", "unknown"};

// Linear search that gives the position or -1, e.g. "UDP" gives 1 and "ICMP" gives -1.
template <size_t N>
int indexOf(const std::string_view (&values)[N], std::string_view v) {
  for (size_t i = 0; i < N; ++i) {
    if (values[i] == v) return static_cast<int>(i);
  }
  return -1;
}

// 4×2 histogram slots and 4×2×3 = 24 counter slots, all null until their combination is first
// seen.
struct PacketSeries {
  std::atomic<Histogram*> hist[std::size(kProtocols)][std::size(kFamilies)] = {};
  std::atomic<Counter*> count[std::size(kProtocols)][std::size(kFamilies)][std::size(kVerdicts)] =
      {};
};

template <class T, class Resolve>
T& resolveOnce(std::atomic<T*>& slot, Resolve resolve) {
  // Acquire pairs with the release store, so a thread that sees the pointer also sees the child it
  // points to.
  T* p = slot.load(std::memory_order_acquire);
  if (p == nullptr) {
    p = &resolve();  // a race resolves the same child twice: harmless
    slot.store(p, std::memory_order_release);
  }
  return *p;
}

// The same six characters isspace accepts in the C locale, tested without any locale lookup.
bool isSpace(char c) {
  return c == ' ' || c == '\t' || c == '\n' || c == '\v' || c == '\f' || c == '\r';
}

// Splits at runs of white space; stops counting past `max` fields.
size_t splitFields(std::string_view line, std::string_view* fields, size_t max) {
  size_t n = 0, i = 0;
  while (i < line.size()) {
    while (i < line.size() && isSpace(line[i])) ++i;
    size_t start = i;
    while (i < line.size() && !isSpace(line[i])) ++i;
    // Runs of white space give no empty fields, e.g. "  1\t 2 " gives "1" and "2"; past `max`,
    // fields are counted but not stored, so a ten-field line returns 10.
    if (i > start) {
      if (n < max) fields[n] = line.substr(start, i - start);
      ++n;
    }
  }
  return n;
}

}  // namespace

void registerMetricsInto(std::once_flag& once, Registry& registry, const Logger& log) {
  // call_once runs the body once per flag; a later call with the same flag registers nothing, even
  // if it passes another registry.
  std::call_once(once, [&] {
    log.infof("Registering metrics");
    // Thirteen collectors, all the globals above, registered in this order.
    for (Collector* c :
         {static_cast<Collector*>(&packetProcessingHist),
          static_cast<Collector*>(&packetProcessingSum), static_cast<Collector*>(&packetCounterVec),
          static_cast<Collector*>(&verdictSendFailures),
          static_cast<Collector*>(&nfqueueQueueTotal),
          static_cast<Collector*>(&nfqueueQueueDropped),
          static_cast<Collector*>(&nfqueueUserDropped), static_cast<Collector*>(&nfqueuePacketID),
          static_cast<Collector*>(&nftablesSyncFailures),
          static_cast<Collector*>(&nftablesLastSyncSuccess),
          static_cast<Collector*>(&startHeldPackets),
          static_cast<Collector*>(&startHoldDefaultVerdicts),
          static_cast<Collector*>(&handovers)}) {
      registry.mustRegister(*c);
    }
  });
}

namespace {

// quellbar_log_lines_dropped_total: the records of the process log that its output could not
// take in time (a stalled or broken log stream).
class LogDropCollector : public Collector {
 public:
  Result<std::vector<Desc>> describe() const override {
    return std::vector<Desc>{{std::string(kName), std::string(kHelp), MetricType::kCounter, {}}};
  }
  // The count is read anew on each collect, so the collector keeps no value of its own.
  void collect(std::vector<FamilySnapshot>& out) const override {
    FamilySnapshot f{std::string(kName), std::string(kHelp), MetricType::kCounter, {}, {}};
    SeriesSnapshot s;
    s.value = static_cast<double>(droppedProcessLogRecords());
    f.series.push_back(std::move(s));
    out.push_back(std::move(f));
  }

 private:
  static constexpr std::string_view kName = "quellbar_log_lines_dropped_total";
  static constexpr std::string_view kHelp =
      "Number of log lines dropped because the log output could not take them in time";
};

}  // namespace

// The global vectors go in through the shared flag; the log-drop collector and the two policy
// verdict vectors use their own static flag, so each is registered in the default registry at most
// once.
void registerMetrics(const Context& ctx) {
  registerMetricsInto(registerMetricsOnce, defaultRegistry(), ctx.log);
  static LogDropCollector logDrops;
  static std::once_flag logDropsOnce;
  std::call_once(logDropsOnce, [] {
    defaultRegistry().mustRegister(logDrops);
    defaultRegistry().mustRegister(policyVerdictsVec);
    defaultRegistry().mustRegister(dryRunVerdictsVec);
  });
}

// Verdict 0 maps to "drop", 1 to "accept", and any other value to "unknown", so the label always
// has one of three values.
std::string_view verdictLabel(uint32_t verdict) {
  if (verdict == 0) return kVerdicts[0];
  if (verdict == 1) return kVerdicts[1];
  return kVerdicts[2];
}

void observePacket(std::string_view protocol, std::string_view family, uint32_t verdict,
                   std::chrono::nanoseconds elapsed) {
  // The local static is initialized once, even when threads race, and the series are never freed.
  static PacketSeries* series = new PacketSeries();  // never destroyed, like the metrics
  static Summary& summary = packetProcessingSum.withLabelValues();
  // Whole microseconds, truncated: the unit the packet metrics are defined in.
  // NOLINTNEXTLINE(bugprone-integer-division)
  const double micros = static_cast<double>(elapsed.count() / 1000);
  const std::string_view verdictText = verdictLabel(verdict);
  const int p = indexOf(kProtocols, protocol);
  const int f = indexOf(kFamilies, family);
  Histogram* hist;
  Counter* count;
  // verdictText always comes from kVerdicts, so its index here is never -1.
  if (p >= 0 && f >= 0) {
    hist = &resolveOnce(series->hist[p][f], [&]() -> Histogram& {
      return packetProcessingHist.withLabelValues(protocol, family);
    });
    count = &resolveOnce(series->count[p][f][indexOf(kVerdicts, verdictText)], [&]() -> Counter& {
      return packetCounterVec.withLabelValues(protocol, family, verdictText);
    });
  } else {
    const std::string_view histValues[] = {protocol, family};
    const std::string_view countValues[] = {protocol, family, verdictText};
    auto h = packetProcessingHist.getMetricWithLabelValues(histValues);
    auto c = packetCounterVec.getMetricWithLabelValues(countValues);
    // When either lookup fails, nothing is recorded for the packet, not even the summary.
    if (!h || !c) return;  // a label value that is not UTF-8 has no series
    hist = *h;
    count = *c;
  }
  hist->observe(micros);
  summary.observe(micros);
  count->inc();
}

Result<int64_t> parseNfqueueField(std::string_view field) {
  int64_t v = 0;
  // Parsed as a base-10 64-bit integer; a field like "12x" fails and the error quotes the field.
  if (NumError e = parseInt(field, 10, 64, v); e != NumError::kNone) {
    return strconvError("Atoi", field, e).wrap("couldn't parse {} field: {}", goQuote(field));
  }
  return v;
}

Result<std::vector<nfnetlinkQueue>> readNfnetlinkQueueStats(std::string_view path) {
  const std::string file(path);
  int fd = open(file.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return Error::fromErrno(errno, "open " + file);
  std::string data;
  {
    char buf[16384];
    // Each read asks for no more than the room left, so data never grows past kMaxStatsBytes.
    while (data.size() < kMaxStatsBytes) {
      ssize_t n = read(fd, buf, std::min(sizeof buf, kMaxStatsBytes - data.size()));
      // An interrupted read is retried; other errors stop the read, as the existing comment says.
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) break;  // end of file, or a read error: what came so far is the content
      data.append(buf, static_cast<size_t>(n));
    }
    close(fd);
  }
  return parseNfnetlinkQueueStats(data);
}

Result<std::vector<nfnetlinkQueue>> parseNfnetlinkQueueStats(std::string_view data) {
  // The same cap applies when data is passed in directly rather than read from the file.
  if (data.size() > kMaxStatsBytes) data = data.substr(0, kMaxStatsBytes);
  std::vector<nfnetlinkQueue> rows;
  size_t pos = 0;
  while (pos < data.size()) {
    size_t nl = data.find('\n', pos);
    size_t end = nl == std::string::npos ? data.size() : nl;
    std::string_view line(data.data() + pos, end - pos);
    // An over-long line ends parsing with no error, and the rows parsed so far are returned.
    if (line.size() > kMaxLineBytes) break;
    // A final newline leaves pos at data.size(), so the loop ends without parsing an empty line;
    // any empty line before the end fails the field count.
    pos = end + 1;
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);

    std::array<std::string_view, kStatsFields> f;
    size_t n = splitFields(line, f.data(), f.size());
    // Any line without exactly nine fields fails the whole parse, and rows parsed before it are
    // discarded.
    if (n != kStatsFields) {
      return Error::format(Code::kInvalidArgument,
                           "unexpected number of entries, got {} expected {}", n, kStatsFields);
    }
    nfnetlinkQueue row;
    // The queue number stays text and becomes the gauges' queue label.
    row.queue_number = f[0];
    // Fields one to seven fill these in order; the eighth field is counted but never parsed.
    int64_t* targets[] = {&row.peer_portid,   &row.queue_total,  &row.copy_mode,  &row.copy_range,
                          &row.queue_dropped, &row.user_dropped, &row.id_sequence};
    for (size_t i = 0; i < std::size(targets); ++i) {
      auto v = parseNfqueueField(f[i + 1]);
      if (!v) return v.error();
      *targets[i] = *v;
    }
    rows.push_back(std::move(row));
  }
  return rows;
}

void pollNfqueueMetrics(const Context& ctx, std::string_view path) {
  auto rows = readNfnetlinkQueueStats(path);
  if (!rows) {
    // Failures are logged, not returned, so a poll that fails leaves the gauges at their last
    // values.
    ctx.log.error(rows.error(), "reading nfqueue stats");
    return;
  }
  if (auto v = ctx.log.v(4)) v.info("Obtained metrics for queues", "nqueues", rows->size());
  for (const nfnetlinkQueue& row : *rows) {
    if (auto v = ctx.log.v(4)) v.info("Updating metrics", "queue", row.queue_number);
    const std::string_view queue[] = {row.queue_number};
    struct Update {
      GaugeVec& gauge;
      int64_t value;
    };
    for (const Update& u :
         {Update{nfqueueQueueTotal, row.queue_total},
          Update{nfqueueQueueDropped, row.queue_dropped},
          Update{nfqueueUserDropped, row.user_dropped}, Update{nfqueuePacketID, row.id_sequence}}) {
      // break ends only this row's gauges; the next row is still tried.
      auto g = u.gauge.getMetricWithLabelValues(queue);
      if (!g) {
        ctx.log.error(g.error(), "updating nfqueue metrics", "queue", row.queue_number);
        break;
      }
      (*g)->set(static_cast<double>(u.value));
    }
  }
}

}  // namespace quellbar
