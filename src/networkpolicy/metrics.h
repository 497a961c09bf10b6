#pragma once
// The agent's metrics: per-packet processing time (histogram and summary) and count, the
// verdicts that could not be sent, four gauges that mirror the kernel's NFQUEUE statistics per
// queue, and the health of the nftables syncs; their one-time registration, the reader of the
// statistics file and the poller that copies it into the gauges.
#include <chrono>
#include <cstdint>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "log/context.h"
#include "metrics/counter.h"
#include "metrics/gauge.h"
#include "metrics/histogram.h"
#include "metrics/registry.h"
#include "metrics/summary.h"

namespace quellbar {

// The process-wide metric objects. They live as long as the process and appear at /metrics
// once registerMetrics has run. Thread-safe.
//
// quellbar_packet_process_time{protocol, family}: microseconds per packet, buckets 1 to
// 100000.
extern HistogramVec packetProcessingHist;
// quellbar_packet_process_duration_microseconds: quantiles 0.5, 0.9 and 0.99 over 10 min.
extern SummaryVec packetProcessingSum;
// quellbar_packet_count{protocol, family, verdict}.
extern CounterVec packetCounterVec;
// quellbar_verdict_send_failures_total: verdicts given up after a failed send and its retry.
extern CounterVec verdictSendFailures;
// quellbar_nfqueue_queue_total, _queue_dropped, _user_dropped, _packet_id {queue}: set to
// the kernel's current values, never incremented.
extern GaugeVec nfqueueQueueTotal;
extern GaugeVec nfqueueQueueDropped;
extern GaugeVec nfqueueUserDropped;
extern GaugeVec nfqueuePacketID;
// quellbar_nftables_sync_failures_total: nftables syncs that failed.
extern CounterVec nftablesSyncFailures;
// quellbar_nftables_last_sync_success_timestamp_seconds: when the last nftables sync
// succeeded, in seconds since the epoch; 0 before the first.
extern GaugeVec nftablesLastSyncSuccess;
// quellbar_start_held_packets_total: packets held unanswered at start until the caches synced.
extern CounterVec startHeldPackets;
// quellbar_start_hold_default_verdicts_total{bound}: packets given the default verdict at
// start because the hold was full (bound "packets") or had lasted its time (bound "time").
extern CounterVec startHoldDefaultVerdicts;
// quellbar_handovers_total{direction}: hand-overs of the nftables table to another agent
// ("given") and from one ("taken").
extern CounterVec handovers;

// Guards the one registration of the process.
extern std::once_flag registerMetricsOnce;

// Registers the metrics in defaultRegistry() the first time it is called in the process,
// after the line "Registering metrics" on ctx.log; later calls do nothing. Along with the
// packet and queue metrics: quellbar_log_lines_dropped_total, the process log's records that
// its output could not take in time, and quellbar_policy_verdicts_total (decision.h).
void registerMetrics(const Context& ctx);
// The same with its own once flag and registry.
void registerMetricsInto(std::once_flag& once, Registry& registry, const Logger& log);

// The "verdict" label of a verdict value: "drop" for NF_DROP (0), "accept" for NF_ACCEPT
// (1), "unknown" for anything else.
std::string_view verdictLabel(uint32_t verdict);

// Records one processed packet: `elapsed` in whole microseconds (truncated) goes into
// packetProcessingHist{protocol, family} and packetProcessingSum, and
// packetCounterVec{protocol, family, verdictLabel(verdict)} goes up by one. The series of the
// usual protocols and families are resolved once per process, so on the packet path this
// allocates nothing and takes no lock but the summary's.
void observePacket(std::string_view protocol, std::string_view family, uint32_t verdict,
                   std::chrono::nanoseconds elapsed);

// One row of the kernel's NFQUEUE statistics file.
struct nfnetlinkQueue {
  std::string queue_number;
  int64_t peer_portid = 0;
  int64_t queue_total = 0;
  int64_t copy_mode = 0;
  int64_t copy_range = 0;
  int64_t queue_dropped = 0;
  int64_t user_dropped = 0;
  int64_t id_sequence = 0;
};

inline constexpr std::string_view kNfnetlinkQueueStatsPath = "/proc/net/netfilter/nfnetlink_queue";

// Parses the content of the statistics file as readNfnetlinkQueueStats describes.
Result<std::vector<nfnetlinkQueue>> parseNfnetlinkQueueStats(std::string_view data);

// Reads the statistics file: one row per line, in file order, from the first 1 MiB (a line
// cut there counts as a whole last line). Lines end at a newline, a carriage return before it
// is dropped, fields are separated by runs of white space. Errors, with no rows: the open
// error unchanged (code and errno); "unexpected number of entries, got %d expected %d" for a
// line without exactly 9 fields; parseNfqueueField's error for fields 2 to 8. A read error or
// a line longer than 65535 bytes ends the reading quietly: the rows before it are returned.
Result<std::vector<nfnetlinkQueue>> readNfnetlinkQueueStats(
    std::string_view path = kNfnetlinkQueueStatsPath);

// A signed decimal integer (optional sign, digits, nothing else). Error, kInvalidArgument:
// `couldn't parse "<field>" field: ` followed by the conversion error, which is its cause().
Result<int64_t> parseNfqueueField(std::string_view field);

// The statistics poller's body, one run: reads the file and sets the four gauges of each
// queue it lists. A failed read is logged ("reading nfqueue stats") and changes nothing.
// Verbosity 4 logs "Obtained metrics for queues" (nqueues) and "Updating metrics" (queue).
// Any thread: Run calls it once right after binding the queue, beside the poller's task.
void pollNfqueueMetrics(const Context& ctx, std::string_view path = kNfnetlinkQueueStatsPath);

}  // namespace quellbar
