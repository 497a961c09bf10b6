/*
 * Tests the nfnetlink_queue message code without a kernel. Each built request is parsed back with
 * libmnl and compared field by field and attribute by attribute, and sendVerdictBatch runs against
 * a scripted send. A small builder writes datagrams as the kernel would, including messages and
 * attributes that are cut short, and dispatchMessages then walks them. Queue::open is checked only
 * for its flags range.
 */
#include "nfqueue/messages.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <libmnl/libmnl.h>
#include <libnetfilter_queue/libnetfilter_queue.h>
#include <linux/netfilter/nfnetlink.h>

#include <cerrno>
#include <climits>
#include <string>
#include <utility>
#include <vector>

#include "nfqueue/queue.h"

namespace quellbar {
namespace {

using Bytes = std::vector<uint8_t>;
using Attr = std::pair<uint16_t, Bytes>;

// Returns the big-endian bytes of v, the form in which the kernel's 32-bit attributes hold it.
Bytes be32(uint32_t v) {
  return {static_cast<uint8_t>(v >> 24), static_cast<uint8_t>(v >> 16),
          static_cast<uint8_t>(v >> 8), static_cast<uint8_t>(v)};
}

// A message parsed back with libmnl: header fields, the nfnetlink header and the attributes in
// the order they were put.
struct Parsed {
  uint16_t type = 0;
  uint16_t flags = 0;
  uint32_t seq = 0;
  // These start at 0xff, not 0, so a message that never set its family or version cannot pass for
  // AF_UNSPEC or NFNETLINK_V0.
  uint8_t family = 0xff;
  uint8_t version = 0xff;
  uint16_t resId = 0;
  std::vector<Attr> attrs;
};

Parsed parseBack(const nlmsghdr* nlh) {
  Parsed p;
  // The message's own length must cover at least a full header.
  EXPECT_TRUE(mnl_nlmsg_ok(nlh, static_cast<int>(nlh->nlmsg_len)));
  p.type = nlh->nlmsg_type;
  p.flags = nlh->nlmsg_flags;
  p.seq = nlh->nlmsg_seq;
  const auto* nfg = static_cast<const nfgenmsg*>(mnl_nlmsg_get_payload(nlh));
  p.family = nfg->nfgen_family;
  p.version = nfg->version;
  p.resId = ntohs(nfg->res_id);
  const auto* attr =
      static_cast<const nlattr*>(mnl_nlmsg_get_payload_offset(nlh, sizeof(nfgenmsg)));
  const auto* tail = static_cast<const char*>(mnl_nlmsg_get_payload_tail(nlh));
  // Walks every attribute up to the payload tail. A length error stops the walk early, and the
  // check below then catches it.
  for (; mnl_attr_ok(attr, static_cast<int>(tail - reinterpret_cast<const char*>(attr)));
       attr = mnl_attr_next(attr)) {
    const auto* data = static_cast<const uint8_t*>(mnl_attr_get_payload(attr));
    p.attrs.emplace_back(mnl_attr_get_type(attr),
                         Bytes(data, data + mnl_attr_get_payload_len(attr)));
  }
  // Nothing may follow the last attribute.
  EXPECT_EQ(reinterpret_cast<const char*>(attr), tail);
  return p;
}

// The subsystem goes in the high byte and the message type in the low byte, as the kernel puts
// them.
constexpr uint16_t kConfigType = (NFNL_SUBSYS_QUEUE << 8) | NFQNL_MSG_CONFIG;
constexpr uint16_t kVerdictType = (NFNL_SUBSYS_QUEUE << 8) | NFQNL_MSG_VERDICT;

TEST(QueueMessages, ConfigurationRequestsCarryTheQueueSettings) {
  struct Case {
    const char* name;
    QueueSettings settings;
    int step;  // 0..4: the five requests in the order they are sent
    uint16_t resId;
    std::vector<Attr> attrs;
  };
  // Queue number and fail-open, as the expected res_id and flags show.
  const QueueSettings open{4464, true};
  const QueueSettings closed{100, false};
  // The family requests go to queue 0. A command payload is the command byte, a pad byte and a
  // big-endian family, which is 0 for AF_UNSPEC. The params payload is the copy range 0xffff in
  // big-endian order, followed by the one-byte copy mode. The flags of the open and closed cases
  // differ only in the fail-open bit: 5 against 4.
  const Case cases[] = {
      {"unbind handlers of the family", open, 0, 0, {{NFQA_CFG_CMD, {4, 0, 0, 0}}}},
      {"bind the family", open, 1, 0, {{NFQA_CFG_CMD, {3, 0, 0, 0}}}},
      {"bind the queue", open, 2, 4464, {{NFQA_CFG_CMD, {1, 0, 0, 0}}}},
      {"copy whole packets", open, 3, 4464, {{NFQA_CFG_PARAMS, {0, 0, 0xff, 0xff, 2}}}},
      {"flags with fail-open, then the queue length",
       open,
       4,
       4464,
       {{NFQA_CFG_FLAGS, be32(5)}, {NFQA_CFG_MASK, be32(5)}, {NFQA_CFG_QUEUE_MAXLEN, be32(1024)}}},
      {"flags without fail-open",
       closed,
       4,
       100,
       {{NFQA_CFG_FLAGS, be32(4)}, {NFQA_CFG_MASK, be32(4)}, {NFQA_CFG_QUEUE_MAXLEN, be32(1024)}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // queueConfig takes the queue number and flags from the settings, and it supplies the copy
    // range, copy mode and queue length that the cases expect.
    const QueueConfig cfg = queueConfig(c.settings);
    alignas(nlmsghdr) uint8_t buf[kQueueMessageBufferSize];
    // Each step gets its own sequence number, 40 to 44, so a mixed-up number shows.
    const uint32_t seq = 40 + c.step;
    const nlmsghdr* nlh = nullptr;
    switch (c.step) {
      case 0:
        nlh = putConfigCommand(buf, 0, NFQNL_CFG_CMD_PF_UNBIND, seq);
        break;
      case 1:
        nlh = putConfigCommand(buf, 0, NFQNL_CFG_CMD_PF_BIND, seq);
        break;
      case 2:
        nlh = putConfigCommand(buf, cfg.queueNum, NFQNL_CFG_CMD_BIND, seq);
        break;
      case 3:
        nlh = putConfigParams(buf, cfg.queueNum, cfg.copyRange, cfg.copyMode, seq);
        break;
      case 4:
        nlh = putConfigFlags(buf, cfg.queueNum, cfg.flags, cfg.maxQueueLen, seq);
        break;
    }
    const Parsed p = parseBack(nlh);
    EXPECT_EQ(p.type, kConfigType);
    EXPECT_EQ(p.flags, NLM_F_REQUEST | NLM_F_ACK);
    EXPECT_EQ(p.seq, seq);
    EXPECT_EQ(p.family, AF_UNSPEC);
    EXPECT_EQ(p.version, NFNETLINK_V0);
    EXPECT_EQ(p.resId, c.resId);
    EXPECT_EQ(p.attrs, c.attrs);
  }
}

// Both verdicts go to the highest queue number, and the id's four bytes all differ, so a swapped
// byte order shows.
TEST(QueueMessages, VerdictCarriesOnlyTheVerdictHeader) {
  alignas(nlmsghdr) uint8_t buf[kQueueMessageBufferSize];
  for (auto [verdict, value] : {std::pair{Verdict::kDrop, 0u}, std::pair{Verdict::kAccept, 1u}}) {
    const Parsed p = parseBack(putVerdict(buf, 65535, 0x01020304, verdict));
    EXPECT_EQ(p.type, kVerdictType);
    EXPECT_EQ(p.flags, NLM_F_REQUEST);
    EXPECT_EQ(p.family, AF_UNSPEC);
    EXPECT_EQ(p.resId, 65535);
    Bytes hdr = be32(value);
    // The verdict comes first, then the id, each in big-endian order, so the id comes out as 1, 2,
    // 3, 4.
    hdr.insert(hdr.end(), {1, 2, 3, 4});
    EXPECT_EQ(p.attrs, (std::vector<Attr>{{NFQA_VERDICT_HDR, hdr}}));
  }
}

TEST(QueueMessages, VerdictsFollowOneAnotherInOneDatagram) {
  std::vector<PacketVerdict> verdicts;
  for (uint32_t i = 0; i < Queue::kReceiveBatch; ++i) {
    // The ids lie near 2^32 and every third verdict is a drop, so neither a wrong order nor lost
    // high bits can go unnoticed.
    verdicts.push_back({0xfffff000 + i * 7, i % 3 == 1 ? Verdict::kDrop : Verdict::kAccept});
  }
  // One buffer sized for the full batch serves all three counts.
  std::vector<uint8_t> buf(verdictsBufferSize(verdicts.size()));
  for (size_t count : {size_t{0}, size_t{1}, verdicts.size()}) {
    SCOPED_TRACE(count);
    const std::span<const uint8_t> datagram = putVerdicts(buf, 7, std::span(verdicts).first(count));
    EXPECT_EQ(datagram.data(), buf.data());
    EXPECT_EQ(datagram.size(), count * kVerdictMessageLen);
    int left = static_cast<int>(datagram.size());
    size_t n = 0;
    for (const auto* nlh = reinterpret_cast<const nlmsghdr*>(datagram.data());
         mnl_nlmsg_ok(nlh, left); nlh = mnl_nlmsg_next(nlh, &left), ++n) {
      ASSERT_LT(n, count);
      const Parsed p = parseBack(nlh);
      EXPECT_EQ(p.type, kVerdictType);
      EXPECT_EQ(p.flags, NLM_F_REQUEST);
      EXPECT_EQ(p.resId, 7);
      Bytes hdr = be32(static_cast<uint32_t>(verdicts[n].verdict));
      const Bytes id = be32(verdicts[n].id);
      hdr.insert(hdr.end(), id.begin(), id.end());
      EXPECT_EQ(p.attrs, (std::vector<Attr>{{NFQA_VERDICT_HDR, hdr}})) << n;
    }
    EXPECT_EQ(n, count);
    // Every byte of the datagram belongs to some message, and nothing trails the last one.
    EXPECT_EQ(left, 0);
  }
}

TEST(QueueMessages, ABatchSendIsTriedTwiceAndThenReportsEveryVerdict) {
  const std::vector<PacketVerdict> verdicts = {
      {5, Verdict::kAccept}, {6, Verdict::kDrop}, {9, Verdict::kAccept}};
  // The contents do not matter; each send must receive this same span.
  const uint8_t datagram[3] = {1, 2, 3};
  struct Case {
    const char* name;
    std::vector<int> errnums;  // the answers of the sends in turn, 0 for success
    int sends;
    bool lost;
  };
  // The answers come in turn: success, failure then success, or two failures. No case allows a
  // third send.
  const Case cases[] = {{"first send", {0}, 1, false},
                        {"second send", {ENOBUFS, 0}, 2, false},
                        {"both fail", {ENOBUFS, EAGAIN}, 2, true}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    int sends = 0;
    const auto send = [&](std::span<const uint8_t> d) -> Status {
      EXPECT_EQ(d.data(), datagram);
      EXPECT_EQ(d.size(), sizeof datagram);
      // at() throws if a third send comes, which fails the test.
      const int errnum = c.errnums.at(sends++);
      if (errnum == 0) return okStatus();
      return Error::fromErrno(errnum, "could not send verdict");
    };
    std::vector<std::pair<int, uint32_t>> lost;  // errno, id
    std::vector<Verdict> lostVerdicts;
    sendVerdictBatch(send, datagram, verdicts, [&](const Error& err, uint32_t id, Verdict v) {
      lost.emplace_back(err.errnum(), id);
      lostVerdicts.push_back(v);
    });
    EXPECT_EQ(sends, c.sends);
    if (c.lost) {
      // After two failures, every verdict of the batch is reported in order, with the errno of the
      // second send.
      EXPECT_EQ(lost,
                (std::vector<std::pair<int, uint32_t>>{{EAGAIN, 5}, {EAGAIN, 6}, {EAGAIN, 9}}));
      EXPECT_EQ(lostVerdicts,
                (std::vector<Verdict>{Verdict::kAccept, Verdict::kDrop, Verdict::kAccept}));
    } else {
      EXPECT_TRUE(lost.empty());
    }
  }
}

TEST(QueueMessages, OpenRejectsFlagsOutOfRange) {
  QueueConfig cfg;
  // The range check comes before any socket is opened, so the result is kInvalidArgument even
  // where netlink is not allowed.
  cfg.flags = 32;
  auto q = Queue::open(cfg);
  ASSERT_FALSE(q);
  EXPECT_EQ(q.error().code(), Code::kInvalidArgument);
}

// Builds datagrams the way the kernel sends them.
class Datagram {
 public:
  Datagram() : buf_(8192) {}
  nlmsghdr* begin(uint16_t type, uint32_t seq = 0) {
    // mnl_nlmsg_put_header zeroes the header and sets nlmsg_len to the header's size, so any field
    // not set here stays 0.
    nlh_ = mnl_nlmsg_put_header(buf_.data() + used_);
    nlh_->nlmsg_type = type;
    nlh_->nlmsg_seq = seq;
    return nlh_;
  }
  // Builds a queued-packet message for res_id 7: a mark attribute, then the packet header when
  // `id` is given and the payload when `payload` is. A `hdrLen` below the header's size writes
  // only the header's first bytes.
  nlmsghdr* packet(std::optional<uint32_t> id, std::optional<std::string> payload,
                   size_t hdrLen = sizeof(nfqnl_msg_packet_hdr)) {
    begin((NFNL_SUBSYS_QUEUE << 8) | NFQNL_MSG_PACKET);
    auto* nfg = static_cast<nfgenmsg*>(mnl_nlmsg_put_extra_header(nlh_, sizeof(nfgenmsg)));
    nfg->res_id = htons(7);
    uint32_t mark = 1;
    mnl_attr_put(nlh_, NFQA_MARK, sizeof mark, &mark);  // other attributes are passed over
    if (id) {
      nfqnl_msg_packet_hdr hdr{htonl(*id), htons(0x0800), 4};
      mnl_attr_put(nlh_, NFQA_PACKET_HDR, hdrLen, &hdr);
    }
    if (payload) mnl_attr_put(nlh_, NFQA_PAYLOAD, payload->size(), payload->data());
    return end();
  }
  nlmsghdr* reply(uint32_t seq, int error) {
    begin(NLMSG_ERROR, seq);
    auto* err = static_cast<nlmsgerr*>(mnl_nlmsg_put_extra_header(nlh_, sizeof(nlmsgerr)));
    // `error` goes in as given: 0 for an acknowledgement, a negated errno for a failure, or any
    // value a test needs, such as INT_MIN.
    err->error = error;
    return end();
  }
  nlmsghdr* end() {
    // The mnl put calls keep nlmsg_len a multiple of four, so the next message begins aligned
    // right after this one.
    used_ += nlh_->nlmsg_len;
    return nlh_;
  }
  std::span<const uint8_t> bytes() const {
    return {reinterpret_cast<const uint8_t*>(buf_.data()), used_};
  }

 private:
  std::vector<char> buf_;
  size_t used_ = 0;
  nlmsghdr* nlh_ = nullptr;
};

struct Seen {
  std::vector<std::pair<uint32_t, std::string>> packets;
  std::vector<std::pair<uint32_t, int>> replies;
};

// Records each packet as its id and payload and each reply as its sequence number and errno, in
// the order dispatchMessages delivers them.
Seen dispatch(std::span<const uint8_t> datagram) {
  Seen seen;
  dispatchMessages(
      datagram,
      [&](const QueuedPacket& p) {
        seen.packets.emplace_back(p.id, std::string(p.bytes.begin(), p.bytes.end()));
      },
      [&](const NetlinkReply& r) { seen.replies.emplace_back(r.seq, r.errnum); });
  return seen;
}

TEST(QueueMessages, DispatchDeliversPacketsAndRepliesAndSkipsTheRest) {
  Datagram d;
  // The datagram holds ten messages. Of the six packet messages only 7, 9 and 10 decode; the
  // config message and the three broken packets are skipped without ending the walk.
  d.packet(7, "abc");
  d.reply(3, 0);
  d.reply(0, -ENOENT);
  d.reply(4, INT_MIN);  // no errno: negating it would overflow
  mnl_nlmsg_put_extra_header(d.begin((NFNL_SUBSYS_QUEUE << 8) | NFQNL_MSG_CONFIG),
                             sizeof(nfgenmsg));  // not a packet
  d.end();
  // This message has no packet header, so it is dropped even though it carries a payload.
  d.packet(std::nullopt, "no header");
  // Only six bytes of the packet header are written, which is too short, so the whole message is
  // dropped.
  d.packet(8, "short header", 6);
  d.begin((NFNL_SUBSYS_QUEUE << 8) | NFQNL_MSG_PACKET);  // too short for its nfgenmsg
  d.end();
  // A packet without a payload is still delivered, with empty bytes.
  d.packet(9, std::nullopt);  // copy mode without contents
  d.packet(10, std::string(128, 'x'));

  const Seen seen = dispatch(d.bytes());
  EXPECT_EQ(seen.packets, (std::vector<std::pair<uint32_t, std::string>>{
                              {7, "abc"}, {9, ""}, {10, std::string(128, 'x')}}));
  EXPECT_EQ(seen.replies,
            (std::vector<std::pair<uint32_t, int>>{{3, 0}, {0, ENOENT}, {4, EPROTO}}));
}

TEST(QueueMessages, DispatchStopsAtTruncatedMessagesAndAttributes) {
  // The last message claims more bytes than the datagram holds.
  Datagram truncated;
  truncated.packet(1, "first");
  // Kept so that its length can be changed after the datagram is built.
  nlmsghdr* cut = truncated.packet(2, "second");
  // The span still ends where the second message really ends, so that message's grown length runs
  // past the datagram.
  const auto whole = truncated.bytes();
  cut->nlmsg_len += 64;
  EXPECT_EQ(dispatch(whole).packets, (std::vector<std::pair<uint32_t, std::string>>{{1, "first"}}));
  // A length of 2^31 or more is no negative number that passes as "short enough".
  cut->nlmsg_len = 0x9e9e9e9e;
  EXPECT_EQ(dispatch(whole).packets, (std::vector<std::pair<uint32_t, std::string>>{{1, "first"}}));

  // A payload attribute running past its message ends decoding of that message.
  Datagram badAttr;
  nlmsghdr* nlh = badAttr.packet(5, "payload");
  // The payload "payload" is 7 bytes, so its attribute takes MNL_ALIGN(4 + 7) = 12 bytes at the
  // end of the message.
  auto* last = reinterpret_cast<nlattr*>(reinterpret_cast<char*>(nlh) + nlh->nlmsg_len -
                                         MNL_ALIGN(NLA_HDRLEN + 7));
  ASSERT_EQ(last->nla_type, NFQA_PAYLOAD);
  // A length of 200 bytes runs far past the message, so the walk stops at this attribute.
  last->nla_len = 200;
  // The header came before the bad attribute and stands, but the payload is lost, so packet 5
  // arrives with empty bytes.
  EXPECT_EQ(dispatch(badAttr.bytes()).packets,
            (std::vector<std::pair<uint32_t, std::string>>{{5, ""}}));
}

}  // namespace
}  // namespace quellbar
