#pragma once
// The kernel queue (nfnetlink_queue): one queue number bound on a netfilter netlink socket of
// the calling thread's network namespace, a receive task that hands each queued packet to a
// callback, and verdicts sent back on the same socket.
#include <libmnl/libmnl.h>
#include <sys/socket.h>
#include <sys/uio.h>

#include <array>
#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <stop_token>
#include <thread>

#include "base/cptr.h"
#include "base/error.h"
#include "base/netlink.h"
#include "nfqueue/messages.h"

namespace quellbar {

// What the agent chooses about its queue. Plain data; the caller reduces a wider queue id
// modulo 65536.
struct QueueSettings {
  uint16_t queueNum = 0;
  // The kernel accepts, instead of dropping, packets that find the queue full.
  bool failOpen = false;
  // The most packets waiting for a verdict in the kernel (the queue length).
  uint32_t maxQueueLen = 1024;
};

// The copy range that asks for whole packets; the kernel caps it at 65531 bytes (0xffff less
// an attribute header). A shorter range would let IPv6 extension headers push the transport
// header out of the copy: 56 bytes of them already pass 128. Most queued packets are first
// packets of connections (a TCP SYN is below 100 bytes), so the copy is mostly the same size.
inline constexpr uint32_t kCopyWholePacket = 0xffff;

// Every value sent to the kernel when the queue is configured.
struct QueueConfig {
  uint16_t queueNum = 0;
  uint32_t copyRange = kCopyWholePacket;  // bytes of each packet copied to user space
  uint8_t copyMode = 2;                   // NFQNL_COPY_PACKET
  uint32_t maxQueueLen = 1024;            // packets waiting for a verdict
  uint32_t flags = 4;                     // NFQA_CFG_F_*: GSO, plus FAIL_OPEN (1) when failing open
};

// The configuration for `settings`: whole packets (kCopyWholePacket), copy mode packet,
// settings.maxQueueLen packets, flags GSO and FAIL_OPEN when settings.failOpen.
QueueConfig queueConfig(const QueueSettings& settings);

// Sends `datagram`, which carries `verdicts`, through `send` (callable as
// Status(std::span<const uint8_t>)), once more when that fails; when the second try fails too,
// each of the verdicts goes to `lost` (callable as void(const Error&, uint32_t id, Verdict))
// with its error. Allocates nothing while a send succeeds.
template <class Send, class Lost>
void sendVerdictBatch(const Send& send, std::span<const uint8_t> datagram,
                      std::span<const PacketVerdict> verdicts, const Lost& lost) {
  if (Status first = send(datagram); first) return;
  Status second = send(datagram);
  if (second) return;
  for (const PacketVerdict& v : verdicts) lost(second.error(), v.id, v.verdict);
}

// The queue of one run. open() opens the socket; start() binds and configures the queue and
// starts the receive task; close() (or the destructor) ends the task, which unbinds the queue,
// and closes the socket.
//
// Threads: start() and close() from the owning thread; setVerdict() from any thread, though
// the agent sends verdicts only from the packet callback. The callbacks run on the receive
// task, one call at a time in arrival order; packets that the kernel queues while start() is
// still configuring are handed to the packet callback on start()'s thread before it returns,
// also in order. No callback may call close() (it waits for the receive task).
//
// Batches: each time the socket has packets, the receive task takes every one waiting, up to
// kReceiveBatch, hands them to the packet callback one by one, and then sends the verdicts
// that the callbacks set (setVerdict on the receive task) together in one datagram. It never
// waits for more packets to come: a lone packet is answered as soon as its callback returns.
class Queue {
 public:
  // Called for each queued packet: its id and the copied bytes, from the IP header on (empty
  // when the kernel copied none). `bytes` lives in the receive buffer, which the next packet
  // reuses: valid only during the call.
  using PacketCallback = std::function<void(uint32_t id, std::span<const uint8_t> bytes)>;
  // Called for each failed receive, and for each verdict that the kernel rejected. err.errnum()
  // says which (EAGAIN, ETIMEDOUT, EINTR, EMFILE, ENFILE are time-outs and temporary; ENOBUFS
  // means the kernel could not deliver some packets because the receive buffer was full).
  // Receiving goes on either way.
  using ErrorCallback = std::function<void(const Error& err)>;
  // Called for each verdict of a batch that could not be sent, tried twice: the packet stays
  // queued in the kernel until the queue is unbound. `err` is the second send's error.
  using LostVerdictCallback = std::function<void(const Error& err, uint32_t id, Verdict verdict)>;
  // Called on the receive task after kick(), as a packet callback is: verdicts it sets join a
  // batch.
  using KickCallback = std::function<void()>;

  // The most packets taken from the socket, and verdicts sent, at once.
  static constexpr size_t kReceiveBatch = 64;

  // Opens the netlink socket in the calling thread's network namespace. Errors: flags of 32 or
  // more (Code::kInvalidArgument); the socket cannot be opened or bound (Code::kSystem).
  static Result<std::unique_ptr<Queue>> open(const QueueSettings& settings);
  static Result<std::unique_ptr<Queue>> open(const QueueConfig& config);

  ~Queue();
  Queue(const Queue&) = delete;
  Queue& operator=(const Queue&) = delete;

  // onPacket and onError must be set; without onLost, a lost verdict goes to onError with the
  // message "could not send verdict". Sends the configuration, each request acknowledged before the
  // next, and on success starts the receive task, which runs until `stop` is requested or
  // close() is called and then unbinds the queue. Errors, in the order the requests are sent:
  //   "could not unbind existing handlers (if any): <cause>"
  //   "could not bind to family 0: <cause>"
  //   "could not bind to requested queue <n>: <cause>" (EPERM: another socket holds it)
  //   the kernel's error as it is, for the copy parameters and for the flags and length
  //   "could not start the receive task: <cause>" (the queue is unbound again)
  // and Code::kCanceled when `stop` is requested before or meanwhile. Call at most once.
  // An exception that escapes a callback ends the process after "Observed a panic" on the
  // process log.
  Status start(std::stop_token stop, PacketCallback onPacket, ErrorCallback onError,
               LostVerdictCallback onLost = nullptr, KickCallback onKick = nullptr);

  // Has the receive task call the kick callback once soon, between two batches (kicks that
  // come before it runs are merged). Any thread; does nothing without a kick callback.
  void kick();

  // Sends one verdict without waiting for an answer; fails when the send does not complete
  // within 100 ms. Allocates nothing on success. On the receive task, from a callback, the
  // verdict joins the batch instead and this succeeds: the batch is sent once the callbacks of
  // the packets taken have run (or kReceiveBatch verdicts are pending), and is tried once more
  // when the send fails; a verdict still unsent then goes to the lost-verdict callback.
  Status setVerdict(uint32_t id, Verdict verdict);

  // Stops the receive task (which unbinds the queue) and waits for it, then closes the socket.
  // Idempotent.
  void close();

  uint16_t queueNum() const { return config_.queueNum; }
  // The netlink port id of the socket.
  uint32_t portId() const { return portId_; }
  // True from a successful start() until the receive task ends. Any thread.
  bool receiving() const { return receiving_.load(std::memory_order_relaxed); }

 private:
  Queue(QueueConfig config, MnlSocketPtr socket, int wakeFd, int kickFd);

  // Sends `nlh` and waits for its answer. Packets received meanwhile go to the packet callback
  // when `deliverPackets`, and are skipped otherwise. Waits at most `timeoutMs` (-1: until
  // the answer comes or the wake descriptor fires).
  Status request(const nlmsghdr* nlh, bool deliverPackets, int timeoutMs);
  Status configure();
  void receiveLoop(std::stop_token own, std::stop_token external);
  // Sends the pending verdicts of the receive task, if any.
  void sendPendingVerdicts();
  Status sendDatagram(std::span<const uint8_t> datagram);
  // Reads the kick descriptor and, when it was kicked, runs the kick callback as a batch.
  void runKick();
  void unbind();
  void wake();

  QueueConfig config_;
  MnlSocketPtr socket_;
  int fd_;
  int wakeFd_;  // eventfd: readable once the receive task is to stop
  int kickFd_;  // eventfd: readable after kick()
  std::atomic<bool> kicked_{false};
  uint32_t portId_;
  uint32_t seq_ = 0;
  PacketCallback onPacket_;
  ErrorCallback onError_;
  LostVerdictCallback onLost_;
  KickCallback onKick_;
  // kReceiveBatch receive buffers, each for one datagram; the first also serves request().
  std::unique_ptr<uint8_t[]> buffer_;
  std::array<mmsghdr, kReceiveBatch> messages_{};
  std::array<iovec, kReceiveBatch> iovecs_{};
  // The verdicts set on the receive task and not yet sent, and the datagram they go in.
  std::array<PacketVerdict, kReceiveBatch> pending_{};
  size_t pendingCount_ = 0;
  std::unique_ptr<uint8_t[]> verdictBuffer_;
  std::optional<std::stop_callback<std::function<void()>>> wakeOnStop_;
  std::atomic<bool> receiving_{false};
  std::jthread receiver_;
};

}  // namespace quellbar
