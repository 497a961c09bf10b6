/*
 * Builds nf_tables transactions as one netlink batch and sends them, and runs single requests and
 * dumps over the same kind of socket. NftBatch writes a begin message, then one message per table,
 * set, element chunk, chain or rule, each with its own sequence number and a label kept in
 * labels_, then an end message; finish() must come last, and every add fails once it has run.
 * NftConn::commit sends the finished batch's pages in one sendmsg and collects one acknowledgement
 * per object message, turning the first rejection into an error named by that message's label and
 * recording its sequence number in failedSeq_. NftConn::query tags a request with a small sequence
 * number and passes each answer message to a callback until the end of the answer.
 */
#include "nft/batch.h"

#include <linux/netfilter/nf_tables.h>
#include <linux/netfilter/nfnetlink.h>
#include <linux/netlink.h>
#include <sys/socket.h>
#include <sys/time.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <optional>

#include "base/netlink.h"

namespace quellbar {
namespace {

// Batch pages: a message is written at the end of the current page and may run into the
// overrun area, so no single message may be larger than the overrun.
constexpr uint32_t kPageSize = 256 * 1024;
constexpr uint32_t kPageOverrun = 128 * 1024;
// Longest wait for the kernel's answers to one transaction.
constexpr int kAckTimeoutSeconds = 5;
// Sockets get at least this much send buffer; a larger batch raises it to its own size.
constexpr int kDefaultSendBuffer = 212992;
// Each recv in commit reads one datagram of answers into a buffer of this size.
constexpr size_t kReceiveBufferSize = 32768;

// Names a message type for error labels; types not listed here come out as "message".
const char* msgName(uint16_t type) {
  switch (type) {
    case NFT_MSG_NEWTABLE:
      return "NEWTABLE";
    case NFT_MSG_DELTABLE:
      return "DELTABLE";
    case NFT_MSG_NEWSET:
      return "NEWSET";
    case NFT_MSG_NEWSETELEM:
      return "NEWSETELEM";
    case NFT_MSG_DELSETELEM:
      return "DELSETELEM";
    case NFT_MSG_NEWCHAIN:
      return "NEWCHAIN";
    case NFT_MSG_NEWRULE:
      return "NEWRULE";
  }
  return "message";
}

// A missing object name gives an empty last word, e.g. "NEWTABLE table ".
std::string objectLabel(uint16_t type, const char* kind, const char* name) {
  return fmt::format("{} {} {}", msgName(type), kind, name != nullptr ? name : "");
}

}  // namespace

// --- NftBatch

NftBatch::NftBatch(NftnlBatchPtr batch, uint32_t firstSeq)
    : batch_(std::move(batch)), firstSeq_(firstSeq), seq_(firstSeq) {}

uint32_t NftBatch::nextSeqBlock() {
  // Consecutive batches get different blocks of sequence numbers, so answers that a connection
  // still holds from an earlier transaction cannot be mistaken for answers to a later one.
  // Blocks are aligned, so that none wraps around within itself; block 0 is skipped, as
  // create() reads 0 as "take a block".
  static std::atomic<uint32_t> next{(static_cast<uint32_t>(::time(nullptr)) & 0xfff) * kSeqBlock};
  uint32_t block = next.fetch_add(kSeqBlock);
  if (block == 0) block = next.fetch_add(kSeqBlock);
  return block;
}

// The begin message takes firstSeq itself, so the first object message gets firstSeq + 1.
Result<NftBatch> NftBatch::create(uint32_t firstSeq) {
  if (firstSeq == 0) firstSeq = nextSeqBlock();
  NftnlBatchPtr b(nftnl_batch_alloc(kPageSize, kPageOverrun));
  if (!b) return Error::fromErrno(ENOMEM, "allocating nf_tables batch");
  NftBatch batch(std::move(b), firstSeq);
  nftnl_batch_begin(static_cast<char*>(nftnl_batch_buffer(batch.batch_.get())), batch.seq_++);
  if (auto s = batch.advance(); !s) return s.error();
  return batch;
}

// Lets libnftnl move its write position past the message just built and open a new page when
// needed; it fails only when growing the batch fails.
Status NftBatch::advance() {
  if (nftnl_batch_update(batch_.get()) < 0) {
    return Error::fromErrno(errno, "growing nf_tables batch");
  }
  return okStatus();
}

// The one place, besides the begin and end messages, that advances seq_, and it pushes exactly one
// label each time; label() depends on this pairing. Every message asks for an acknowledgement,
// which commit counts.
nlmsghdr* NftBatch::header(uint16_t msgType, uint16_t family, uint16_t flags, std::string label) {
  labels_.push_back(std::move(label));
  return nftnl_nlmsg_build_hdr(static_cast<char*>(nftnl_batch_buffer(batch_.get())), msgType,
                               family, flags | NLM_F_ACK, seq_++);
}

Status NftBatch::addTable(const nftnl_table& table) {
  if (finished_) return Error(Code::kFailedPrecondition, "batch already finished");
  // The libnftnl getters and payload builders take non-const pointers.
  auto* t = const_cast<nftnl_table*>(&table);
  nlmsghdr* nlh =
      header(NFT_MSG_NEWTABLE, static_cast<uint16_t>(nftnl_table_get_u32(t, NFTNL_TABLE_FAMILY)),
             NLM_F_CREATE,
             objectLabel(NFT_MSG_NEWTABLE, "table", nftnl_table_get_str(t, NFTNL_TABLE_NAME)));
  nftnl_table_nlmsg_build_payload(nlh, t);
  return advance();
}

Status NftBatch::deleteTable(const nftnl_table& table) {
  if (finished_) return Error(Code::kFailedPrecondition, "batch already finished");
  auto* t = const_cast<nftnl_table*>(&table);
  // No NLM_F_CREATE: a delete carries no flags beyond the acknowledgement request.
  nlmsghdr* nlh =
      header(NFT_MSG_DELTABLE, static_cast<uint16_t>(nftnl_table_get_u32(t, NFTNL_TABLE_FAMILY)), 0,
             objectLabel(NFT_MSG_DELTABLE, "table", nftnl_table_get_str(t, NFTNL_TABLE_NAME)));
  nftnl_table_nlmsg_build_payload(nlh, t);
  return advance();
}

Status NftBatch::addSet(const nftnl_set& set) {
  if (finished_) return Error(Code::kFailedPrecondition, "batch already finished");
  auto* s = const_cast<nftnl_set*>(&set);
  nlmsghdr* nlh = header(
      NFT_MSG_NEWSET, static_cast<uint16_t>(nftnl_set_get_u32(s, NFTNL_SET_FAMILY)), NLM_F_CREATE,
      objectLabel(NFT_MSG_NEWSET, "set", nftnl_set_get_str(s, NFTNL_SET_NAME)));
  nftnl_set_nlmsg_build_payload(nlh, s);
  return advance();
}

Status NftBatch::addSetElements(const nftnl_set& set, std::span<const uint8_t> keys,
                                uint32_t keyLen) {
  if (finished_) return Error(Code::kFailedPrecondition, "batch already finished");
  // The key bytes must split into whole keys: 12 bytes with keyLen 4 give 3 keys, while 10 bytes
  // with keyLen 4 are rejected, as is any keyLen of 0 or above NFT_DATA_VALUE_MAXLEN.
  if (keyLen == 0 || keyLen > NFT_DATA_VALUE_MAXLEN || keys.size() % keyLen != 0) {
    return Error::format(Code::kInvalidArgument, "{} key bytes do not make keys of {} bytes",
                         keys.size(), keyLen);
  }
  auto* s = const_cast<nftnl_set*>(&set);
  const char* table = nftnl_set_get_str(s, NFTNL_SET_TABLE);
  const char* name = nftnl_set_get_str(s, NFTNL_SET_NAME);
  const uint32_t family = nftnl_set_get_u32(s, NFTNL_SET_FAMILY);
  if (table == nullptr || name == nullptr) {
    return Error(Code::kInvalidArgument, "set without table or name");
  }
  const size_t count = keys.size() / keyLen;
  // Keys go out in chunks of at most kElementsPerMessage, each a NEWSETELEM message of its own
  // with its own sequence number and label, so a rejection names the range of elements it hit.
  for (size_t first = 0; first < count; first += kElementsPerMessage) {
    const size_t n = std::min(kElementsPerMessage, count - first);
    NftnlSetPtr chunk(nftnl_set_alloc());
    if (!chunk) return Error::fromErrno(ENOMEM, "allocating set");
    nftnl_set_set_str(chunk.get(), NFTNL_SET_TABLE, table);
    nftnl_set_set_str(chunk.get(), NFTNL_SET_NAME, name);
    nftnl_set_set_u32(chunk.get(), NFTNL_SET_FAMILY, family);
    for (size_t i = first; i < first + n; ++i) {
      nftnl_set_elem* e = nftnl_set_elem_alloc();
      if (e == nullptr) return Error::fromErrno(ENOMEM, "allocating set element");
      nftnl_set_elem_set(e, NFTNL_SET_ELEM_KEY, keys.data() + i * keyLen, keyLen);
      nftnl_set_elem_add(chunk.get(), e);  // the set owns the element from here on
    }
    nlmsghdr* nlh =
        header(NFT_MSG_NEWSETELEM, static_cast<uint16_t>(family), NLM_F_CREATE,
               fmt::format("NEWSETELEM elements {}..{} of set {}", first, first + n - 1, name));
    nftnl_set_elems_nlmsg_build_payload(nlh, chunk.get());
    if (auto st = advance(); !st) return st;
  }
  return okStatus();
}

Status NftBatch::flushSetElements(const nftnl_set& set) {
  if (finished_) return Error(Code::kFailedPrecondition, "batch already finished");
  auto* s = const_cast<nftnl_set*>(&set);
  const char* table = nftnl_set_get_str(s, NFTNL_SET_TABLE);
  const char* name = nftnl_set_get_str(s, NFTNL_SET_NAME);
  if (table == nullptr || name == nullptr) {
    return Error(Code::kInvalidArgument, "set without table or name");
  }
  // Built by hand: the kernel flushes the set only when the element list attribute is absent,
  // not when it is an empty nest.
  nlmsghdr* nlh =
      header(NFT_MSG_DELSETELEM, static_cast<uint16_t>(nftnl_set_get_u32(s, NFTNL_SET_FAMILY)), 0,
             objectLabel(NFT_MSG_DELSETELEM, "elements of set", name));
  // Only the table and set name attributes are written, with no element list nest.
  mnl_attr_put_strz(nlh, NFTA_SET_ELEM_LIST_TABLE, table);
  mnl_attr_put_strz(nlh, NFTA_SET_ELEM_LIST_SET, name);
  return advance();
}

Status NftBatch::addChain(const nftnl_chain& chain) {
  if (finished_) return Error(Code::kFailedPrecondition, "batch already finished");
  auto* c = const_cast<nftnl_chain*>(&chain);
  nlmsghdr* nlh =
      header(NFT_MSG_NEWCHAIN, static_cast<uint16_t>(nftnl_chain_get_u32(c, NFTNL_CHAIN_FAMILY)),
             NLM_F_CREATE,
             objectLabel(NFT_MSG_NEWCHAIN, "chain", nftnl_chain_get_str(c, NFTNL_CHAIN_NAME)));
  nftnl_chain_nlmsg_build_payload(nlh, c);
  return advance();
}

// Returns the sequence number of this rule's message, which is what commit stores in failedSeq_
// when the kernel rejects this message.
Result<uint32_t> NftBatch::addRule(const nftnl_rule& rule, std::string what) {
  if (finished_) return Error(Code::kFailedPrecondition, "batch already finished");
  auto* r = const_cast<nftnl_rule*>(&rule);
  const uint32_t seq = seq_;
  nlmsghdr* nlh =
      header(NFT_MSG_NEWRULE, static_cast<uint16_t>(nftnl_rule_get_u32(r, NFTNL_RULE_FAMILY)),
             NLM_F_APPEND | NLM_F_CREATE, "NEWRULE " + std::move(what));
  nftnl_rule_nlmsg_build_payload(nlh, r);
  if (auto s = advance(); !s) return s.error();
  return seq;
}

Status NftBatch::replaceRule(const nftnl_rule& rule, std::string what) {
  if (finished_) return Error(Code::kFailedPrecondition, "batch already finished");
  auto* r = const_cast<nftnl_rule*>(&rule);
  // The handle picks the existing rule that NLM_F_REPLACE overwrites.
  if (!nftnl_rule_is_set(r, NFTNL_RULE_HANDLE)) {
    return Error(Code::kInvalidArgument, "a rule to replace needs its handle");
  }
  nlmsghdr* nlh =
      header(NFT_MSG_NEWRULE, static_cast<uint16_t>(nftnl_rule_get_u32(r, NFTNL_RULE_FAMILY)),
             NLM_F_REPLACE, "NEWRULE (replace) " + std::move(what));
  nftnl_rule_nlmsg_build_payload(nlh, r);
  return advance();
}

Status NftBatch::finish() {
  if (finished_) return Error(Code::kFailedPrecondition, "batch already finished");
  // The end message gets no label, so label() returns empty for its sequence number.
  nftnl_batch_end(static_cast<char*>(nftnl_batch_buffer(batch_.get())), seq_++);
  if (auto s = advance(); !s) return s;
  finished_ = true;
  return okStatus();
}

std::string_view NftBatch::label(uint32_t seq) const {
  // Example with firstSeq 4096 and two object messages: 4097 gives labels_[0], 4098 gives
  // labels_[1], while 4096 (begin) and 4099 (end) give an empty view.
  if (seq <= firstSeq_ || seq - firstSeq_ > labels_.size()) return {};
  return labels_[seq - firstSeq_ - 1];
}

// Walks the same iovecs that commit sends, so it is the size of the datagram.
size_t NftBatch::byteSize() const {
  size_t n = 0;
  for (const iovec& v : iovecs()) n += v.iov_len;
  return n;
}

std::vector<iovec> NftBatch::iovecs() const {
  const int n = nftnl_batch_iovec_len(batch_.get());
  std::vector<iovec> iov(static_cast<size_t>(n));
  nftnl_batch_iovec(batch_.get(), iov.data(), static_cast<uint32_t>(n));
  return iov;
}

// Copies every page into one contiguous buffer, in send order.
std::vector<uint8_t> NftBatch::bytes() const {
  std::vector<uint8_t> out;
  for (const iovec& v : iovecs()) {
    const auto* p = static_cast<const uint8_t*>(v.iov_base);
    out.insert(out.end(), p, p + v.iov_len);
  }
  return out;
}

// --- NftConn

namespace {
// Sequence numbers of queries: below the first block that batches take, so that the answers
// of the one cannot be taken for those of the other.
uint32_t nextQuerySeq() {
  static std::atomic<uint32_t> next{1};
  // The result runs from 1 to 2^20: a counter value of 1 gives 2, and a value of 2^20 gives 1
  // again.
  return next.fetch_add(1) % (1u << 20) + 1;
}
}  // namespace

Result<NftConn> NftConn::open() {
  MnlSocketPtr sock(mnl_socket_open2(NETLINK_NETFILTER, SOCK_CLOEXEC));
  if (!sock) {
    return Error::fromErrno(errno, "netlink socket").wrap("can not start nftables:{}");
  }
  if (mnl_socket_bind(sock.get(), 0, MNL_SOCKET_AUTOPID) < 0) {
    return Error::fromErrno(errno, "netlink bind").wrap("can not start nftables:{}");
  }
  // Acknowledgements of failed messages without a copy of the message: a large rejected
  // batch could otherwise overflow the receive buffer and lose the answers.
  int one = 1;
  mnl_socket_setsockopt(sock.get(), NETLINK_CAP_ACK, &one, sizeof one);
  timeval tv{kAckTimeoutSeconds, 0};
  // Bounds each recv in commit and query; a wait longer than this surfaces as EAGAIN and becomes a
  // kTimeout error.
  setsockopt(mnl_socket_get_fd(sock.get()), SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  return NftConn(std::move(sock));
}

// Reports each error or acknowledgement message of one received datagram, in order, as a positive
// errno (0 for success) with its sequence number, and stops early when onAck returns false.
Status forEachNftAck(std::span<const uint8_t> datagram, uint32_t portid,
                     const std::function<bool(const NftAck&)>& onAck) {
  std::span<const uint8_t> rest = datagram;
  while (const nlmsghdr* nlh = nextNetlinkMessage(rest)) {
    // Pid 0 marks messages from the kernel; answers meant for another socket are skipped.
    if (nlh->nlmsg_pid != 0 && nlh->nlmsg_pid != portid) continue;
    if (nlh->nlmsg_type != NLMSG_ERROR) continue;
    if (mnl_nlmsg_get_payload_len(nlh) < sizeof(nlmsgerr)) {
      return Error(Code::kCorrupted, "truncated nf_tables acknowledgement");
    }
    const auto* err = static_cast<const nlmsgerr*>(mnl_nlmsg_get_payload(nlh));
    // A negated errno; INT_MIN has no positive form and is no errno.
    const int errnum = err->error == INT_MIN ? EPROTO : std::abs(err->error);
    if (!onAck(NftAck{nlh->nlmsg_seq, errnum})) break;
  }
  return okStatus();
}

Status NftConn::commit(const NftBatch& batch) {
  // Reset first, so every early return leaves 0 behind.
  failedSeq_ = 0;
  if (!batch.finished()) return Error(Code::kFailedPrecondition, "batch not finished");
  const int fd = mnl_socket_get_fd(sock_.get());
  std::vector<iovec> iov = batch.iovecs();
  size_t total = 0;
  for (const iovec& v : iov) total += v.iov_len;
  // Example: a 300000-byte batch raises the send buffer to 300000. SO_SNDBUFFORCE ignores the
  // system limit but needs privilege; on failure SO_SNDBUF is tried, which the kernel caps at its
  // configured maximum.
  if (total > static_cast<size_t>(kDefaultSendBuffer)) {
    int size = static_cast<int>(total);
    if (setsockopt(fd, SOL_SOCKET, SO_SNDBUFFORCE, &size, sizeof size) != 0) {
      setsockopt(fd, SOL_SOCKET, SO_SNDBUF, &size, sizeof size);
    }
  }
  sockaddr_nl kernel{};
  kernel.nl_family = AF_NETLINK;
  msghdr msg{};
  msg.msg_name = &kernel;
  msg.msg_namelen = sizeof kernel;
  msg.msg_iov = iov.data();
  msg.msg_iovlen = iov.size();
  ssize_t sent;
  // sendmsg is retried only while a signal interrupts it.
  do {
    sent = ::sendmsg(fd, &msg, 0);
  } while (sent < 0 && errno == EINTR);
  if (sent < 0) return Error::fromErrno(errno, "sending nf_tables batch");

  // Every message between batch begin and end asked for an answer.
  const uint32_t first = batch.firstSeq() + 1;
  const uint32_t last = batch.lastMessageSeq();
  // One slot per object message: with first 4097 and last 4099 there are three slots, and an
  // acknowledgement for 4098 fills slot 1.
  std::vector<bool> answered(last >= first ? last - first + 1 : 0, false);
  size_t pending = answered.size();
  std::vector<char> buf(kReceiveBufferSize);
  const uint32_t portid = mnl_socket_get_portid(sock_.get());
  std::optional<Error> rejected;
  while (pending > 0) {
    ssize_t n = ::recv(fd, buf.data(), buf.size(), 0);
    if (n < 0) {
      if (errno == EINTR) continue;
      if (errno == EAGAIN || errno == EWOULDBLOCK) {
        return Error::format(Code::kTimeout,
                             "no answer from nf_tables for {} of {} messages of the batch", pending,
                             answered.size());
      }
      return Error::fromErrno(errno, "reading nf_tables answers");
    }
    Status decoded =
        forEachNftAck({reinterpret_cast<const uint8_t*>(buf.data()), static_cast<size_t>(n)},
                      portid, [&](const NftAck& ack) {
                        const uint32_t seq = ack.seq;
                        // Answers left over from an earlier transaction on this connection.
                        if (seq < batch.firstSeq() || seq > last + 1) return true;
                        // The first error ends the wait, even while other messages are still
                        // unanswered; acknowledgements of the begin and end messages are tolerated
                        // but not counted.
                        if (ack.errnum != 0) {
                          // A rejection of the begin or end message leaves failedSeq_ at 0.
                          failedSeq_ = (seq >= first && seq <= last) ? seq : 0;
                          std::string_view what = batch.label(seq);
                          rejected = Error::fromErrno(
                              ack.errnum, what.empty() ? std::string("nf_tables transaction")
                                                       : fmt::format("{} rejected", what));
                          return false;
                        }
                        // A repeated acknowledgement for the same message does not lower pending
                        // twice.
                        if (seq >= first && seq <= last && !answered[seq - first]) {
                          answered[seq - first] = true;
                          --pending;
                        }
                        return true;
                      });
    if (!decoded) return decoded;
    // Checked after the datagram is decoded, because the callback can only return false and not an
    // error.
    if (rejected) return *rejected;
  }
  return okStatus();
}

Status NftConn::query(nlmsghdr* request,
                      const std::function<void(const nlmsghdr& object)>& onObject) {
  // The socket's own sequence numbers are replaced, so only answers carrying this number belong to
  // this request.
  const uint32_t seq = nextQuerySeq();
  request->nlmsg_seq = seq;
  if (mnl_socket_sendto(sock_.get(), request, request->nlmsg_len) < 0) {
    return Error::fromErrno(errno, "sending nf_tables request");
  }
  const int fd = mnl_socket_get_fd(sock_.get());
  const uint32_t portid = mnl_socket_get_portid(sock_.get());
  // A dump's messages fill pages of up to 32 KiB; more room costs nothing.
  std::vector<char> buf(64 * 1024);
  bool interrupted = false;
  while (true) {
    ssize_t n = ::recv(fd, buf.data(), buf.size(), 0);
    if (n < 0) {
      if (errno == EINTR) continue;
      if (errno == EAGAIN || errno == EWOULDBLOCK) {
        return Error(Code::kTimeout, "no answer from nf_tables to a request");
      }
      return Error::fromErrno(errno, "reading nf_tables answers");
    }
    int len = static_cast<int>(n);
    for (auto* nlh = reinterpret_cast<nlmsghdr*>(buf.data()); mnl_nlmsg_ok(nlh, len);
         nlh = mnl_nlmsg_next(nlh, &len)) {
      if (nlh->nlmsg_pid != 0 && nlh->nlmsg_pid != portid) continue;
      if (nlh->nlmsg_seq != seq) continue;  // left over from an earlier exchange
      // Remembered across datagrams, since the kernel can flag any message of a dump while the end
      // of the answer comes later.
      if (nlh->nlmsg_flags & NLM_F_DUMP_INTR) interrupted = true;
      if (nlh->nlmsg_type == NLMSG_DONE) {
        if (interrupted) return Error(Code::kUnavailable, "nf_tables changed while it was read");
        return okStatus();
      }
      // An error message ends the request: with a 0 code it is the acknowledgement of a request
      // that is not a dump.
      if (nlh->nlmsg_type == NLMSG_ERROR) {
        if (mnl_nlmsg_get_payload_len(nlh) < sizeof(nlmsgerr)) {
          return Error(Code::kCorrupted, "truncated nf_tables acknowledgement");
        }
        const auto* err = static_cast<const nlmsgerr*>(mnl_nlmsg_get_payload(nlh));
        if (err->error != 0) {
          const int errnum = err->error < 0 ? -err->error : err->error;
          return Error::fromErrno(errnum, "nf_tables request");
        }
        return okStatus();
      }
      // Every other message of this request, such as one dumped object, goes to the callback
      // before the end of the answer arrives.
      onObject(*nlh);
    }
  }
}

}  // namespace quellbar
