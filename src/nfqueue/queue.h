#pragma once
// The kernel queue (nfnetlink_queue): one queue number bound on a netfilter netlink socket of
// the calling thread's network namespace, a receive task that hands each queued packet to a
// callback, and verdicts sent back on the same socket.
#include <libmnl/libmnl.h>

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
#include "nfqueue/messages.h"

namespace quellbar {

// What the agent chooses about its queue. Plain data; the caller reduces a wider queue id
// modulo 65536.
struct QueueSettings {
  uint16_t queueNum = 0;
  // The kernel accepts, instead of dropping, packets that find 1024 packets already waiting.
  bool failOpen = false;
};

// Every value sent to the kernel when the queue is configured.
struct QueueConfig {
  uint16_t queueNum = 0;
  uint32_t copyRange = 128;     // bytes of each packet copied to user space
  uint8_t copyMode = 2;         // NFQNL_COPY_PACKET
  uint32_t maxQueueLen = 1024;  // packets waiting for a verdict
  uint32_t flags = 4;           // NFQA_CFG_F_*: GSO, plus FAIL_OPEN (1) when failing open
};

// The configuration for `settings`: copy range 128, copy mode packet, 1024 packets, flags GSO
// and FAIL_OPEN when settings.failOpen.
QueueConfig queueConfig(const QueueSettings& settings);

// The queue of one run. open() opens the socket; start() binds and configures the queue and
// starts the receive task; close() (or the destructor) ends the task, which unbinds the queue,
// and closes the socket.
//
// Threads: start() and close() from the owning thread; setVerdict() from any thread, though
// the agent sends verdicts only from the packet callback. Both callbacks run on the receive
// task, one call at a time in arrival order; packets that the kernel queues while start() is
// still configuring are handed to the packet callback on start()'s thread before it returns,
// also in order. Neither callback may call close() (it waits for the receive task).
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

  // Opens the netlink socket in the calling thread's network namespace. Errors: flags of 32 or
  // more (Code::kInvalidArgument); the socket cannot be opened or bound (Code::kSystem).
  static Result<std::unique_ptr<Queue>> open(const QueueSettings& settings);
  static Result<std::unique_ptr<Queue>> open(const QueueConfig& config);

  ~Queue();
  Queue(const Queue&) = delete;
  Queue& operator=(const Queue&) = delete;

  // Both callbacks must be set. Sends the configuration, each request acknowledged before the
  // next, and on success starts the receive task, which runs until `stop` is requested or
  // close() is called and then unbinds the queue. Errors, in the order the requests are sent:
  //   "could not unbind existing handlers (if any): <cause>"
  //   "could not bind to family 0: <cause>"
  //   "could not bind to requested queue <n>: <cause>" (EPERM: another socket holds it)
  //   the kernel's error as it is, for the copy parameters and for the flags and length
  // and Code::kCanceled when `stop` is requested before or meanwhile. Call at most once.
  Status start(std::stop_token stop, PacketCallback onPacket, ErrorCallback onError);

  // Sends one verdict without waiting for an answer; fails when the send does not complete
  // within 100 ms. Allocates nothing on success.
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
  using SocketPtr = CPtr<mnl_socket, mnl_socket_close>;
  Queue(QueueConfig config, SocketPtr socket, int wakeFd);

  // Sends `nlh` and waits for its answer. Packets received meanwhile go to the packet callback
  // when `deliverPackets`, and are skipped otherwise. Waits at most `timeoutMs` (-1: until
  // the answer comes or the wake descriptor fires).
  Status request(const nlmsghdr* nlh, bool deliverPackets, int timeoutMs);
  Status configure();
  void receiveLoop(std::stop_token own, std::stop_token external);
  void unbind();
  void wake();

  QueueConfig config_;
  SocketPtr socket_;
  int fd_;
  int wakeFd_;  // eventfd: readable once the receive task is to stop
  uint32_t portId_;
  uint32_t seq_ = 0;
  PacketCallback onPacket_;
  ErrorCallback onError_;
  std::unique_ptr<uint8_t[]> buffer_;  // one receive buffer, reused for every datagram
  std::optional<std::stop_callback<std::function<void()>>> wakeOnStop_;
  std::atomic<bool> receiving_{false};
  std::jthread receiver_;
};

}  // namespace quellbar
