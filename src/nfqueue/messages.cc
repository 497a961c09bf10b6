/*
 * Builds and decodes nfnetlink_queue messages in caller buffers. The configuration requests share
 * one header helper that asks the kernel to acknowledge them under the caller's sequence number.
 * Verdicts are plain requests, and putVerdicts lays them back to back at a fixed 32-byte stride.
 * On receipt, dispatchMessages walks a datagram one message at a time: it turns NLMSG_ERROR
 * answers into NetlinkReply values, and it turns queued-packet messages, through
 * decodePacketMessage, into QueuedPacket views of the datagram.
 */
#include "nfqueue/messages.h"

#include <arpa/inet.h>
#include <libmnl/libmnl.h>
#include <libnetfilter_queue/libnetfilter_queue.h>
#include <linux/netfilter/nfnetlink.h>

#include <cassert>
#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstring>

#include "base/netlink.h"

namespace quellbar {

namespace {

nlmsghdr* putConfigHeader(std::span<uint8_t> buf, uint16_t queueNum, uint32_t seq) {
  assert(buf.size() >= kQueueMessageBufferSize);
  nlmsghdr* nlh = nfq_nlmsg_put(reinterpret_cast<char*>(buf.data()), NFQNL_MSG_CONFIG, queueNum);
  // Replaces the flags that nfq_nlmsg_put set and adds NLM_F_ACK, so the kernel answers each
  // configuration request with an NLMSG_ERROR carrying this sequence number; Queue::request waits
  // for that answer.
  nlh->nlmsg_flags = NLM_F_REQUEST | NLM_F_ACK;
  nlh->nlmsg_seq = seq;
  return nlh;
}

const nlattr* firstAttr(const nlmsghdr* nlh) {
  return static_cast<const nlattr*>(mnl_nlmsg_get_payload_offset(nlh, sizeof(nfgenmsg)));
}

// The bytes from `attr` to the end of the message, its padding left out: a last message may
// end unaligned at the end of the datagram.
int remaining(const nlmsghdr* nlh, const nlattr* attr) {
  return static_cast<int>(reinterpret_cast<const char*>(nlh) + nlh->nlmsg_len -
                          reinterpret_cast<const char*>(attr));
}

}  // namespace

nlmsghdr* putConfigCommand(std::span<uint8_t> buf, uint16_t queueNum, uint8_t cmd, uint32_t seq) {
  nlmsghdr* nlh = putConfigHeader(buf, queueNum, seq);
  nfq_nlmsg_cfg_put_cmd(nlh, AF_UNSPEC, cmd);
  return nlh;
}

nlmsghdr* putConfigParams(std::span<uint8_t> buf, uint16_t queueNum, uint32_t copyRange,
                          uint8_t copyMode, uint32_t seq) {
  nlmsghdr* nlh = putConfigHeader(buf, queueNum, seq);
  nfq_nlmsg_cfg_put_params(nlh, copyMode, static_cast<int>(copyRange));
  return nlh;
}

nlmsghdr* putConfigFlags(std::span<uint8_t> buf, uint16_t queueNum, uint32_t flags,
                         uint32_t maxQueueLen, uint32_t seq) {
  nlmsghdr* nlh = putConfigHeader(buf, queueNum, seq);
  mnl_attr_put_u32(nlh, NFQA_CFG_FLAGS, htonl(flags));
  // The mask equals the flags, so the kernel changes only the bits being set and leaves the other
  // flags of the queue as they are.
  mnl_attr_put_u32(nlh, NFQA_CFG_MASK, htonl(flags));
  nfq_nlmsg_cfg_put_qmaxlen(nlh, maxQueueLen);
  return nlh;
}

nlmsghdr* putVerdict(std::span<uint8_t> buf, uint16_t queueNum, uint32_t packetId,
                     Verdict verdict) {
  assert(buf.size() >= kQueueMessageBufferSize);
  nlmsghdr* nlh = nfq_nlmsg_put(reinterpret_cast<char*>(buf.data()), NFQNL_MSG_VERDICT, queueNum);
  nfq_nlmsg_verdict_put(nlh, static_cast<int>(packetId), static_cast<int>(verdict));
  return nlh;
}

// A 16-byte netlink header, a 4-byte nfgenmsg, a 4-byte attribute header and an 8-byte verdict
// header make 32 bytes, already aligned.
static_assert(kVerdictMessageLen == NLMSG_ALIGN(NLMSG_HDRLEN + NLMSG_ALIGN(sizeof(nfgenmsg)) +
                                                NLA_HDRLEN + sizeof(nfqnl_msg_verdict_hdr)));

std::span<const uint8_t> putVerdicts(std::span<uint8_t> buf, uint16_t queueNum,
                                     std::span<const PacketVerdict> verdicts) {
  // The extra kQueueMessageBufferSize beyond count × 32 lets putVerdict's own size assert hold for
  // the last message. For example, 3 verdicts need a 352-byte buffer, and the third message still
  // sees 288 bytes.
  assert(buf.size() >= verdictsBufferSize(verdicts.size()));
  size_t len = 0;
  for (const PacketVerdict& v : verdicts) {
    const nlmsghdr* nlh = putVerdict(buf.subspan(len), queueNum, v.id, v.verdict);
    assert(NLMSG_ALIGN(nlh->nlmsg_len) == kVerdictMessageLen);
    // Advancing by the aligned length keeps each next header aligned, and the datagram comes out
    // exactly count × 32 bytes long, or empty for no verdicts.
    len += NLMSG_ALIGN(nlh->nlmsg_len);
  }
  return buf.first(len);
}

std::optional<QueuedPacket> decodePacketMessage(const nlmsghdr* nlh, size_t available) {
  // `available` is checked before nlmsg_len is read. A length shorter than a header or longer than
  // the room left rejects the message.
  if (available < sizeof(nlmsghdr) || nlh->nlmsg_len < sizeof(nlmsghdr) ||
      nlh->nlmsg_len > available) {
    return std::nullopt;
  }
  if (nlh->nlmsg_type != ((NFNL_SUBSYS_QUEUE << 8) | NFQNL_MSG_PACKET)) return std::nullopt;
  if (mnl_nlmsg_get_payload_len(nlh) < sizeof(nfgenmsg)) return std::nullopt;

  std::optional<QueuedPacket> out;
  std::span<const uint8_t> bytes;
  // mnl_attr_ok checks each attribute against the bytes left in this message, so the walk ends at
  // the first attribute that runs past it; what was decoded before that attribute stands.
  for (const nlattr* attr = firstAttr(nlh); mnl_attr_ok(attr, remaining(nlh, attr));
       attr = mnl_attr_next(attr)) {
    const auto* data = static_cast<const uint8_t*>(mnl_attr_get_payload(attr));
    const size_t len = mnl_attr_get_payload_len(attr);
    switch (mnl_attr_get_type(attr)) {
      case NFQA_PACKET_HDR: {
        // A packet header that is cut short rejects the whole message, whatever else it holds.
        if (len < sizeof(nfqnl_msg_packet_hdr)) return std::nullopt;
        uint32_t id;
        // memcpy is used because the attribute payload need not be aligned for a 32-bit read. The
        // id is the header's first field, in big-endian order.
        std::memcpy(&id, data, sizeof id);
        out = QueuedPacket{ntohl(id), {}};
        break;
      }
      case NFQA_PAYLOAD:
        bytes = {data, len};
        break;
      default:
        break;
    }
  }
  // The payload is attached only after the walk, so the order of the attributes does not matter,
  // and a payload without a packet header yields nothing.
  if (out) out->bytes = bytes;
  return out;
}

void dispatchMessages(std::span<const uint8_t> datagram,
                      const std::function<void(const QueuedPacket&)>& onPacket,
                      const std::function<void(const NetlinkReply&)>& onReply) {
  std::span<const uint8_t> rest = datagram;
  while (true) {
    // Measured before nextNetlinkMessage takes the message off `rest`, so it is the room from this
    // message's start to the datagram's end.
    const size_t available = rest.size();
    const nlmsghdr* nlh = nextNetlinkMessage(rest);
    if (nlh == nullptr) break;
    if (nlh->nlmsg_type == NLMSG_ERROR) {
      // An error message too short for its nlmsgerr is skipped, and the walk goes on.
      if (mnl_nlmsg_get_payload_len(nlh) < sizeof(nlmsgerr)) continue;
      const auto* err = static_cast<const nlmsgerr*>(mnl_nlmsg_get_payload(nlh));
      // The kernel sends a negated errno; INT_MIN has no positive form and is no errno.
      const int errnum = err->error == INT_MIN ? EPROTO : std::abs(err->error);
      onReply(NetlinkReply{nlh->nlmsg_seq, errnum});
    } else if (auto packet = decodePacketMessage(nlh, available)) {
      onPacket(*packet);
    }
  }
}

}  // namespace quellbar
