// The baseline of the packet path: new TCP connections per second from one pod to another
// through a node whose postrouting queues the first packet of every new connection, answered
// by the leanest reader there is (testing::BaselineReader: libnetfilter_queue's helpers over a
// blocking socket, every packet accepted at once). No target of its own: bench/agent_bench.cc
// runs the same reader and generator (nfqueue/testing.h) beside the agent, in one run, and
// holds the agent to 80 % of the reader's rate. BM_UnqueuedNewConnections shows what the
// namespaces allow without any queue.
//
// BM_QueueDatagrams measures the agent's own receive path (Queue, parsePacket, verdict) per
// queued packet for a copy range and a datagram size: what copying whole packets costs
// against the former 128-byte copy. No target: a figure for the record. The process's CPU
// time counts the receive task and the kernel's work on both sides (queueing in the sender's
// send, reinjection in the verdict's send), so it holds up better than the wall time on a
// loaded machine.
#include <arpa/inet.h>
#include <benchmark/benchmark.h>
#include <linux/netfilter.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstring>
#include <memory>
#include <optional>
#include <string>
#include <thread>

#include "connection_bench.h"
#include "nfqueue/queue.h"
#include "nfqueue/testing.h"
#include "policy/packet.h"

namespace quellbar::testing {
namespace {

constexpr uint16_t kQueue = 100;
constexpr int kConnectionsPerThread = 500;

void BM_BaselineNewConnections(benchmark::State& state) {
  if (!haveRoot()) {
    state.SkipWithError("needs root for network namespaces");
    return;
  }
  auto bed = ConnectionTestbed::create(kQueue);
  if (!bed) {
    state.SkipWithError(bed.error().message().c_str());
    return;
  }
  auto reader = BaselineReader::start((*bed)->node().ns(), kQueue);
  if (!reader) {
    state.SkipWithError(reader.error().message().c_str());
    return;
  }
  (void)runConnectionFlood(state, (*bed)->client(), (*bed)->serverAddress(),
                           ConnectionTestbed::kPort, kConnectionsPerThread);
  state.counters["verdicts"] = static_cast<double>((*reader)->accepted());
}

void BM_UnqueuedNewConnections(benchmark::State& state) {
  if (!haveRoot()) {
    state.SkipWithError("needs root for network namespaces");
    return;
  }
  auto bed = ConnectionTestbed::create(std::nullopt);
  if (!bed) {
    state.SkipWithError(bed.error().message().c_str());
    return;
  }
  (void)runConnectionFlood(state, (*bed)->client(), (*bed)->serverAddress(),
                           ConnectionTestbed::kPort, kConnectionsPerThread);
}

void BM_QueueDatagrams(benchmark::State& state) {
  if (!haveRoot()) {
    state.SkipWithError("needs root for network namespaces");
    return;
  }
  constexpr uint16_t kDatagramQueue = 5;
  constexpr uint16_t kDatagramPort = 9999;
  constexpr int kBurst = 256;  // well below the queue's 1024 places
  const auto copyRange = static_cast<uint32_t>(state.range(0));
  const auto payloadBytes = static_cast<size_t>(state.range(1));
  auto ns = NetNs::create("qbench");
  if (!ns) {
    state.SkipWithError(ns.error().message().c_str());
    return;
  }
  QueueRule rule;
  rule.hook = NF_INET_LOCAL_OUT;
  rule.l4proto = IPPROTO_UDP;
  rule.dport = kDatagramPort;
  rule.queueNum = kDatagramQueue;
  if (Status s = addQueueRule(*ns, rule); !s) {
    state.SkipWithError(s.error().message().c_str());
    return;
  }
  auto entered = ScopedNetNsEnter::enter(*ns);
  if (!entered) {
    state.SkipWithError(entered.error().message().c_str());
    return;
  }
  QueueConfig config = queueConfig({kDatagramQueue, false});
  config.copyRange = copyRange;
  auto queue = Queue::open(config);
  if (!queue) {
    state.SkipWithError(queue.error().message().c_str());
    return;
  }
  Queue& q = **queue;
  std::atomic<uint64_t> handled = 0;
  std::atomic<uint64_t> parsedPayload = 0;
  std::stop_source stop;
  Status started = q.start(
      stop.get_token(),
      [&](uint32_t id, std::span<const uint8_t> bytes) {
        Result<packet> p = parsePacket(bytes);
        if (p) parsedPayload.fetch_add(p->payload.size(), std::memory_order_relaxed);
        (void)q.setVerdict(id, Verdict::kAccept);
        handled.fetch_add(1, std::memory_order_release);
      },
      [](const Error&) {});
  if (!started) {
    state.SkipWithError(started.error().message().c_str());
    return;
  }
  // A receiver that is never read: its datagrams end in its buffer or are dropped there.
  const int sink = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  const int sender = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  sockaddr_in to{};
  to.sin_family = AF_INET;
  to.sin_port = htons(kDatagramPort);
  to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ::bind(sink, reinterpret_cast<sockaddr*>(&to), sizeof to);
  const std::string payload(payloadBytes, 'x');
  uint64_t sent = 0;
  for (auto _ : state) {
    for (int i = 0; i < kBurst; ++i) {
      if (::sendto(sender, payload.data(), payload.size(), 0, reinterpret_cast<sockaddr*>(&to),
                   sizeof to) == static_cast<ssize_t>(payload.size())) {
        ++sent;
      }
    }
    while (handled.load(std::memory_order_acquire) < sent) std::this_thread::yield();
  }
  state.SetItemsProcessed(static_cast<int64_t>(sent));
  state.counters["captured_payload_bytes"] =
      sent == 0 ? 0 : static_cast<double>(parsedPayload.load()) / static_cast<double>(sent);
  ::close(sender);
  ::close(sink);
  q.close();
}

BENCHMARK(BM_QueueDatagrams)
    ->ArgNames({"copy_range", "payload"})
    ->ArgsProduct({{128, kCopyWholePacket}, {64, 1400, 8000}})
    ->MeasureProcessCPUTime()
    ->UseRealTime()
    ->Unit(benchmark::kMicrosecond);

BENCHMARK(BM_BaselineNewConnections)
    ->ArgName("threads")
    ->Arg(1)
    ->Arg(4)
    ->UseRealTime()
    ->Unit(benchmark::kMillisecond);
BENCHMARK(BM_UnqueuedNewConnections)
    ->ArgName("threads")
    ->Arg(1)
    ->Arg(4)
    ->UseRealTime()
    ->Unit(benchmark::kMillisecond);

}  // namespace
}  // namespace quellbar::testing

BENCHMARK_MAIN();
