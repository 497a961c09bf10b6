#pragma once
// The nfnetlink_queue messages of one queue, built into and decoded from caller buffers: the
// configuration requests, the verdict, and the packets the kernel queues to user space. No
// socket here, so all of it can be checked without a kernel. Thread-safe (no state).
#include <linux/netlink.h>

#include <cstdint>
#include <functional>
#include <optional>
#include <span>

#include "base/error.h"

namespace quellbar {

// Verdicts on a queued packet, with the kernel's values (NF_DROP, NF_ACCEPT).
enum class Verdict : uint32_t { kDrop = 0, kAccept = 1 };

// Room for any message built here.
inline constexpr size_t kQueueMessageBufferSize = 256;

// A configuration request of `queueNum` (res_id) carrying NFQA_CFG_CMD with `cmd`
// (NFQNL_CFG_CMD_*) and protocol family AF_UNSPEC. NLM_F_REQUEST | NLM_F_ACK.
// `buf` must hold kQueueMessageBufferSize bytes; returns the message, which lives in `buf`.
nlmsghdr* putConfigCommand(std::span<uint8_t> buf, uint16_t queueNum, uint8_t cmd, uint32_t seq);
// A configuration request with NFQA_CFG_PARAMS: copy range (32-bit big-endian), copy mode.
nlmsghdr* putConfigParams(std::span<uint8_t> buf, uint16_t queueNum, uint32_t copyRange,
                          uint8_t copyMode, uint32_t seq);
// A configuration request with NFQA_CFG_FLAGS and NFQA_CFG_MASK (both `flags`) and then
// NFQA_CFG_QUEUE_MAXLEN, all 32-bit big-endian.
nlmsghdr* putConfigFlags(std::span<uint8_t> buf, uint16_t queueNum, uint32_t flags,
                         uint32_t maxQueueLen, uint32_t seq);
// NFQNL_MSG_VERDICT with NFQA_VERDICT_HDR only; NLM_F_REQUEST without an acknowledgement.
nlmsghdr* putVerdict(std::span<uint8_t> buf, uint16_t queueNum, uint32_t packetId, Verdict verdict);

// One packet's verdict.
struct PacketVerdict {
  uint32_t id = 0;
  Verdict verdict = Verdict::kDrop;
};

// The aligned length of one putVerdict message.
inline constexpr size_t kVerdictMessageLen = 32;
// Room for putVerdicts with `count` verdicts.
constexpr size_t verdictsBufferSize(size_t count) {
  return count * kVerdictMessageLen + kQueueMessageBufferSize;
}
// One putVerdict message per verdict, in order, back to back as one datagram carries them (the
// kernel handles each on its own). `buf` must hold verdictsBufferSize(verdicts.size()) bytes;
// returns the datagram, which lives in `buf`.
std::span<const uint8_t> putVerdicts(std::span<uint8_t> buf, uint16_t queueNum,
                                     std::span<const PacketVerdict> verdicts);

// One packet as the kernel queued it: its id and the copied bytes from the IP header on
// (empty when the kernel copied none). `bytes` views the received buffer.
struct QueuedPacket {
  uint32_t id = 0;
  std::span<const uint8_t> bytes;
};

// Decodes one NFQNL_MSG_PACKET message of `available` bytes at most. nullopt when it is of
// another type, truncated, or holds no NFQA_PACKET_HDR of full size before an attribute that
// runs past the message (where decoding stops).
std::optional<QueuedPacket> decodePacketMessage(const nlmsghdr* nlh, size_t available);

// The kernel's answer (NLMSG_ERROR) to a request of this socket: the request's sequence
// number and its errno, 0 for an acknowledgement.
struct NetlinkReply {
  uint32_t seq = 0;
  int errnum = 0;
};

// Walks the netlink messages of one received datagram in order: each queued packet goes to
// onPacket, each answer to onReply; every other message and every message that cannot be
// decoded is skipped, and so is what follows a message whose length runs past the datagram.
void dispatchMessages(std::span<const uint8_t> datagram,
                      const std::function<void(const QueuedPacket&)>& onPacket,
                      const std::function<void(const NetlinkReply&)>& onReply);

}  // namespace quellbar
