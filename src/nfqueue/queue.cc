#include "nfqueue/queue.h"

#include <libnetfilter_queue/libnetfilter_queue.h>
#include <poll.h>
#include <pthread.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>

namespace quellbar {

namespace {

// One datagram holds one queued packet; with a copy range of 128 bytes it is a few hundred
// bytes long, but a whole 64 KiB copy must fit too, should a kernel default ever apply.
constexpr size_t kReceiveBufferSize = 65536 + 4096;
// The socket must hold every packet the kernel may queue (1024) while the callback is busy.
// The kernel charges each message with its buffer's true size, about 1 KiB for a 128-byte
// copy; it doubles the value given here for its bookkeeping.
constexpr int kSocketReceiveBuffer = 1024 * 2048;
constexpr timeval kVerdictSendTimeout = {0, 100 * 1000};
// How long the unbind at the end waits for its acknowledgement.
constexpr int kUnbindTimeoutMs = 1000;

using Clock = std::chrono::steady_clock;

}  // namespace

QueueConfig queueConfig(const QueueSettings& settings) {
  QueueConfig c;
  c.queueNum = settings.queueNum;
  c.flags = NFQA_CFG_F_GSO | (settings.failOpen ? NFQA_CFG_F_FAIL_OPEN : 0);
  return c;
}

Result<std::unique_ptr<Queue>> Queue::open(const QueueSettings& settings) {
  return open(queueConfig(settings));
}

Result<std::unique_ptr<Queue>> Queue::open(const QueueConfig& config) {
  if (config.flags >= NFQA_CFG_F_MAX) {
    return Error::format(Code::kInvalidArgument, "queue flags {:#x} out of range", config.flags);
  }
  SocketPtr socket(mnl_socket_open2(NETLINK_NETFILTER, SOCK_CLOEXEC));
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
  return std::unique_ptr<Queue>(new Queue(config, std::move(socket), wakeFd));
}

Queue::Queue(QueueConfig config, SocketPtr socket, int wakeFd)
    : config_(config),
      socket_(std::move(socket)),
      fd_(mnl_socket_get_fd(socket_.get())),
      wakeFd_(wakeFd),
      portId_(mnl_socket_get_portid(socket_.get())),
      buffer_(new uint8_t[kReceiveBufferSize]) {}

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
}

void Queue::wake() {
  const uint64_t one = 1;
  // Fails only when the counter would overflow, and then it is readable anyway.
  (void)!write(wakeFd_, &one, sizeof one);
}

Status Queue::start(std::stop_token stop, PacketCallback onPacket, ErrorCallback onError) {
  if (!socket_) return Error(Code::kFailedPrecondition, "the queue is closed");
  if (stop.stop_requested()) return Error(Code::kCanceled, "stopped before the queue was bound");
  onPacket_ = std::move(onPacket);
  onError_ = std::move(onError);
  // Wakes the configuration's waits as well as the receive task.
  wakeOnStop_.emplace(stop, [this] { wake(); });
  if (Status s = configure(); !s) return s;
  receiving_ = true;
  receiver_ = std::jthread([this, stop](std::stop_token own) {
    receiveLoop(own, stop);
    receiving_ = false;
  });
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
  const Clock::time_point deadline = Clock::now() + std::chrono::milliseconds(timeoutMs);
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
      auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - Clock::now());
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
    // Try first and wait only when nothing is there: under load each datagram costs one call.
    const ssize_t n = recv(fd_, buffer_.get(), kReceiveBufferSize, MSG_DONTWAIT);
    if (n >= 0) {
      dispatchMessages({buffer_.get(), static_cast<size_t>(n)}, onPacket, onReply);
      continue;
    }
    const int err = errno;
    if (err == EAGAIN || err == EWOULDBLOCK) {
      pollfd fds[2] = {{fd_, POLLIN, 0}, {wakeFd_, POLLIN, 0}};
      if (poll(fds, 2, -1) < 0 && errno != EINTR) onError_(Error::fromErrno(errno, "poll"));
      continue;
    }
    onError_(Error::fromErrno(err, "netlink receive"));
  }
  unbind();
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
  alignas(nlmsghdr) uint8_t buf[kQueueMessageBufferSize];
  const nlmsghdr* nlh = putVerdict(buf, config_.queueNum, id, verdict);
  if (mnl_socket_sendto(socket_.get(), nlh, nlh->nlmsg_len) < 0) {
    return Error::fromErrno(errno, "could not send verdict");
  }
  return okStatus();
}

}  // namespace quellbar
