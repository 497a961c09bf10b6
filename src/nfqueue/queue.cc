#include "nfqueue/queue.h"

#include <libnetfilter_queue/libnetfilter_queue.h>
#include <poll.h>
#include <pthread.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <utility>

#include "log/panic.h"

namespace quellbar {

namespace {

// One datagram holds one queued packet, copied whole up to 65531 bytes (a GSO packet can be
// that long), with the message and attribute headers.
constexpr size_t kReceiveBufferSize = 65536 + 4096;
// The socket should hold every packet the kernel may queue (1024) while the callback is busy.
// The kernel charges each message with its buffer's true size: about 1 KiB for a TCP SYN and
// 2.3 KiB for a 1,500-byte packet, so 1024 of either fit; the kernel doubles the value given
// here for its bookkeeping. Longer (GSO) packets fill it sooner: ENOBUFS then reaches the
// error callback, and the kernel treats the packets it could not deliver as it treats those
// beyond the queue length (accepted when failing open, else dropped).
constexpr int kSocketReceiveBuffer = 1024 * 2048;
constexpr timeval kVerdictSendTimeout = {0, 100 * 1000};
// How long the unbind at the end waits for its acknowledgement.
constexpr int kUnbindTimeoutMs = 1000;

using SteadyClock = std::chrono::steady_clock;

// The queue whose receive task runs on this thread while it hands packets to the callbacks:
// setVerdict adds to its batch.
thread_local const Queue* batchingQueue = nullptr;

}  // namespace

QueueConfig queueConfig(const QueueSettings& settings) {
  QueueConfig c;
  c.queueNum = settings.queueNum;
  c.flags = NFQA_CFG_F_GSO | (settings.failOpen ? NFQA_CFG_F_FAIL_OPEN : 0);
  c.maxQueueLen = settings.maxQueueLen;
  return c;
}

Result<std::unique_ptr<Queue>> Queue::open(const QueueSettings& settings) {
  return open(queueConfig(settings));
}

Result<std::unique_ptr<Queue>> Queue::open(const QueueConfig& config) {
  if (config.flags >= NFQA_CFG_F_MAX) {
    return Error::format(Code::kInvalidArgument, "queue flags {:#x} out of range", config.flags);
  }
  MnlSocketPtr socket(mnl_socket_open2(NETLINK_NETFILTER, SOCK_CLOEXEC));
  if (!socket) return Error::fromErrno(errno, "could not open netlink socket");
  if (mnl_socket_bind(socket.get(), 0, MNL_SOCKET_AUTOPID) < 0) {
    return Error::fromErrno(errno, "could not bind netlink socket");
  }
  const int fd = mnl_socket_get_fd(socket.get());
  // SO_RCVBUFFORCE passes over net.core.rmem_max; without CAP_NET_ADMIN the capped size has to
  // do, and ENOBUFS then tells the error callback when packets were lost.
  if (setsockopt(fd, SOL_SOCKET, SO_RCVBUFFORCE, &kSocketReceiveBuffer,
                 sizeof kSocketReceiveBuffer) < 0) {
    (void)setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &kSocketReceiveBuffer, sizeof kSocketReceiveBuffer);
  }
  if (setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &kVerdictSendTimeout, sizeof kVerdictSendTimeout) <
      0) {
    return Error::fromErrno(errno, "could not set the send time-out");
  }
  const int wakeFd = eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
  if (wakeFd < 0) return Error::fromErrno(errno, "could not create an eventfd");
  const int kickFd = eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
  if (kickFd < 0) {
    const int err = errno;
    ::close(wakeFd);
    return Error::fromErrno(err, "could not create an eventfd");
  }
  return std::unique_ptr<Queue>(new Queue(config, std::move(socket), wakeFd, kickFd));
}

Queue::Queue(QueueConfig config, MnlSocketPtr socket, int wakeFd, int kickFd)
    : config_(config),
      socket_(std::move(socket)),
      fd_(mnl_socket_get_fd(socket_.get())),
      wakeFd_(wakeFd),
      kickFd_(kickFd),
      portId_(mnl_socket_get_portid(socket_.get())),
      // Pages of a buffer are touched only as far as datagrams fill them.
      buffer_(new uint8_t[kReceiveBatch * kReceiveBufferSize]),
      verdictBuffer_(new uint8_t[verdictsBufferSize(kReceiveBatch)]) {
  for (size_t i = 0; i < kReceiveBatch; ++i) {
    iovecs_[i] = {buffer_.get() + i * kReceiveBufferSize, kReceiveBufferSize};
    messages_[i].msg_hdr.msg_iov = &iovecs_[i];
    messages_[i].msg_hdr.msg_iovlen = 1;
  }
}

Queue::~Queue() { close(); }

void Queue::close() {
  if (receiver_.joinable()) {
    receiver_.request_stop();
    wake();
    receiver_.join();
  }
  // Waits for a stop callback running on another thread; afterwards nothing uses wakeFd_.
  wakeOnStop_.reset();
  socket_.reset();
  if (wakeFd_ >= 0) {
    ::close(wakeFd_);
    wakeFd_ = -1;
  }
  if (kickFd_ >= 0) {
    ::close(kickFd_);
    kickFd_ = -1;
  }
}

void Queue::kick() {
  if (!onKick_ || kickFd_ < 0) return;
  kicked_ = true;
  const uint64_t one = 1;
  (void)!write(kickFd_, &one, sizeof one);
}

void Queue::wake() {
  const uint64_t one = 1;
  // Fails only when the counter would overflow, and then it is readable anyway.
  (void)!write(wakeFd_, &one, sizeof one);
}

Status Queue::start(std::stop_token stop, PacketCallback onPacket, ErrorCallback onError,
                    LostVerdictCallback onLost, KickCallback onKick) {
  if (!socket_) return Error(Code::kFailedPrecondition, "the queue is closed");
  if (stop.stop_requested()) return Error(Code::kCanceled, "stopped before the queue was bound");
  onPacket_ = std::move(onPacket);
  onError_ = std::move(onError);
  onLost_ = std::move(onLost);
  onKick_ = std::move(onKick);
  // Wakes the configuration's waits as well as the receive task.
  wakeOnStop_.emplace(stop, [this] { wake(); });
  if (Status s = configure(); !s) return s;
  // An exception of a callback ends the process with a report: the packets would otherwise
  // wait in the kernel for verdicts that never come.
  receiving_ = true;
  Result<std::jthread> receiver =
      startThread("the receive task", [this, stop](std::stop_token own) {
        runTask(Logger(), [&] { receiveLoop(own, stop); });
        receiving_ = false;
      });
  if (!receiver) {
    receiving_ = false;
    unbind();
    return receiver.error();
  }
  receiver_ = std::move(*receiver);
  pthread_setname_np(receiver_.native_handle(), "nfqueue");
  return okStatus();
}

Status Queue::configure() {
  alignas(nlmsghdr) uint8_t buf[kQueueMessageBufferSize];
  if (Status s = request(putConfigCommand(buf, 0, NFQNL_CFG_CMD_PF_UNBIND, ++seq_), true, -1); !s) {
    return s.error().wrap("could not unbind existing handlers (if any): {}");
  }
  if (Status s = request(putConfigCommand(buf, 0, NFQNL_CFG_CMD_PF_BIND, ++seq_), true, -1); !s) {
    return s.error().wrap("could not bind to family {}: {}", AF_UNSPEC);
  }
  const uint16_t q = config_.queueNum;
  if (Status s = request(putConfigCommand(buf, q, NFQNL_CFG_CMD_BIND, ++seq_), true, -1); !s) {
    return s.error().wrap("could not bind to requested queue {}: {}", q);
  }
  if (Status s =
          request(putConfigParams(buf, q, config_.copyRange, config_.copyMode, ++seq_), true, -1);
      !s) {
    return s;
  }
  return request(putConfigFlags(buf, q, config_.flags, config_.maxQueueLen, ++seq_), true, -1);
}

Status Queue::request(const nlmsghdr* nlh, bool deliverPackets, int timeoutMs) {
  const uint32_t seq = nlh->nlmsg_seq;
  if (mnl_socket_sendto(socket_.get(), nlh, nlh->nlmsg_len) < 0) {
    return Error::fromErrno(errno, "netlink send");
  }
  std::optional<int> answer;
  const std::function<void(const QueuedPacket&)> onPacket = [&](const QueuedPacket& p) {
    if (deliverPackets) onPacket_(p.id, p.bytes);
  };
  const std::function<void(const NetlinkReply&)> onReply = [&](const NetlinkReply& r) {
    if (r.seq == seq) {
      answer = r.errnum;
    } else if (r.errnum != 0 && deliverPackets) {
      onError_(Error::fromErrno(r.errnum, "the kernel rejected a verdict"));
    }
  };
  const bool wakeable = timeoutMs < 0;
  const SteadyClock::time_point deadline =
      SteadyClock::now() + std::chrono::milliseconds(timeoutMs);
  while (!answer) {
    const ssize_t n = recv(fd_, buffer_.get(), kReceiveBufferSize, MSG_DONTWAIT);
    if (n >= 0) {
      dispatchMessages({buffer_.get(), static_cast<size_t>(n)}, onPacket, onReply);
      continue;
    }
    if (errno == EINTR) continue;
    if (errno != EAGAIN && errno != EWOULDBLOCK) return Error::fromErrno(errno, "netlink receive");
    int waitMs = -1;
    if (!wakeable) {
      auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - SteadyClock::now());
      if (left.count() <= 0) return Error(Code::kTimeout, "no answer from the kernel");
      waitMs = static_cast<int>(left.count());
    }
    pollfd fds[2] = {{fd_, POLLIN, 0}, {wakeFd_, POLLIN, 0}};
    if (poll(fds, wakeable ? 2 : 1, waitMs) < 0 && errno != EINTR) {
      return Error::fromErrno(errno, "poll");
    }
    if (wakeable && (fds[1].revents & POLLIN)) {
      return Error(Code::kCanceled, "stopped before the kernel answered");
    }
  }
  if (*answer != 0) return Error::fromErrno(*answer, "");
  return okStatus();
}

void Queue::receiveLoop(std::stop_token own, std::stop_token external) {
  const std::function<void(const QueuedPacket&)> onPacket = [this](const QueuedPacket& p) {
    onPacket_(p.id, p.bytes);
  };
  // Only verdicts are sent while receiving, and they ask for no acknowledgement: an answer is
  // a verdict the kernel rejected.
  const std::function<void(const NetlinkReply&)> onReply = [this](const NetlinkReply& r) {
    if (r.errnum != 0) onError_(Error::fromErrno(r.errnum, "the kernel rejected a verdict"));
  };
  while (!own.stop_requested() && !external.stop_requested()) {
    // Try first and wait only when nothing is there: under load each batch costs one call.
    const int n = recvmmsg(fd_, messages_.data(), kReceiveBatch, MSG_DONTWAIT, nullptr);
    if (n > 0) {
      // A kick waiting behind a busy socket runs between two batches.
      runKick();
      batchingQueue = this;
      for (int i = 0; i < n; ++i) {
        dispatchMessages({buffer_.get() + i * kReceiveBufferSize, messages_[i].msg_len}, onPacket,
                         onReply);
      }
      batchingQueue = nullptr;
      sendPendingVerdicts();
      continue;
    }
    const int err = n == 0 ? EAGAIN : errno;
    if (err == EAGAIN || err == EWOULDBLOCK) {
      pollfd fds[3] = {{fd_, POLLIN, 0}, {wakeFd_, POLLIN, 0}, {kickFd_, POLLIN, 0}};
      if (poll(fds, 3, -1) < 0 && errno != EINTR) onError_(Error::fromErrno(errno, "poll"));
      if (fds[2].revents & POLLIN) {
        if (!kicked_.load()) {
          uint64_t count = 0;
          (void)!read(kickFd_, &count, sizeof count);
        }
        runKick();
      }
      continue;
    }
    onError_(Error::fromErrno(err, "netlink receive"));
  }
  unbind();
}

void Queue::runKick() {
  // One relaxed load per batch while nobody kicks.
  if (!kicked_.load(std::memory_order_relaxed) || !kicked_.exchange(false)) return;
  uint64_t count = 0;
  (void)!read(kickFd_, &count, sizeof count);
  batchingQueue = this;
  onKick_();
  batchingQueue = nullptr;
  sendPendingVerdicts();
}

void Queue::unbind() {
  alignas(nlmsghdr) uint8_t buf[kQueueMessageBufferSize];
  const uint16_t q = config_.queueNum;
  // Packets still arriving are not answered: the kernel drops what waits in an unbound queue.
  if (Status s =
          request(putConfigCommand(buf, q, NFQNL_CFG_CMD_UNBIND, ++seq_), false, kUnbindTimeoutMs);
      !s) {
    onError_(s.error().wrap("could not unbind queue {}: {}", q));
  }
}

Status Queue::setVerdict(uint32_t id, Verdict verdict) {
  if (!socket_) return Error(Code::kFailedPrecondition, "the queue is closed");
  if (batchingQueue == this) {
    if (pendingCount_ == kReceiveBatch) sendPendingVerdicts();
    pending_[pendingCount_++] = {id, verdict};
    return okStatus();
  }
  alignas(nlmsghdr) uint8_t buf[kQueueMessageBufferSize];
  const nlmsghdr* nlh = putVerdict(buf, config_.queueNum, id, verdict);
  return sendDatagram({reinterpret_cast<const uint8_t*>(nlh), nlh->nlmsg_len});
}

Status Queue::sendDatagram(std::span<const uint8_t> datagram) {
  if (mnl_socket_sendto(socket_.get(), datagram.data(), datagram.size()) < 0) {
    return Error::fromErrno(errno, "could not send verdict");
  }
  return okStatus();
}

void Queue::sendPendingVerdicts() {
  if (pendingCount_ == 0) return;
  const std::span<const PacketVerdict> verdicts(pending_.data(), pendingCount_);
  pendingCount_ = 0;
  // A verdict that a callback sets meanwhile is sent on its own, not into `verdicts`.
  const Queue* const batching = std::exchange(batchingQueue, nullptr);
  const std::span<const uint8_t> datagram = putVerdicts(
      {verdictBuffer_.get(), verdictsBufferSize(kReceiveBatch)}, config_.queueNum, verdicts);
  sendVerdictBatch([this](std::span<const uint8_t> d) { return sendDatagram(d); }, datagram,
                   verdicts,
                   [this](const Error& err, uint32_t id, Verdict verdict) {
                     if (onLost_) {
                       onLost_(err, id, verdict);
                     } else {
                       onError_(err);
                     }
                   });
  batchingQueue = batching;
}

}  // namespace quellbar
