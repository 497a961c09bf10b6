#pragma once
// nf_tables transactions over libnftnl and libmnl: a batch of messages built in memory, and the
// netlink connection that sends it as one transaction and collects an answer for every message.
// Knows tables, sets, chains and rules; nothing about pods or policies.
#include <libmnl/libmnl.h>
#include <libnftnl/batch.h>
#include <libnftnl/chain.h>
#include <libnftnl/expr.h>
#include <libnftnl/rule.h>
#include <libnftnl/set.h>
#include <libnftnl/table.h>

#include <cstdint>
#include <functional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/cptr.h"
#include "base/error.h"
#include "base/netlink.h"

namespace quellbar {

using NftnlBatchPtr = CPtr<nftnl_batch, nftnl_batch_free>;
using NftnlTablePtr = CPtr<nftnl_table, nftnl_table_free>;
using NftnlSetPtr = CPtr<nftnl_set, nftnl_set_free>;
using NftnlChainPtr = CPtr<nftnl_chain, nftnl_chain_free>;
using NftnlRulePtr = CPtr<nftnl_rule, nftnl_rule_free>;
using NftnlExprPtr = CPtr<nftnl_expr, nftnl_expr_free>;

// One nf_tables transaction under construction: batch begin, the messages in the order they
// were added, batch end. Every message asks for an acknowledgement. Sequence numbers run from
// the batch begin (firstSeq) upwards, one per message. Building sends nothing.
// Thread-compatible.
class NftBatch {
 public:
  // Elements per NEWSETELEM message; a longer list is split over several messages so that each
  // stays well inside one batch page.
  static constexpr size_t kElementsPerMessage = 1024;

  // `firstSeq` 0 takes a block of sequence numbers no other batch of the process uses.
  static Result<NftBatch> create(uint32_t firstSeq = 0);

  // NEWTABLE (flags NLM_F_CREATE) or DELTABLE, for the table's family and name.
  Status addTable(const nftnl_table& table);
  Status deleteTable(const nftnl_table& table);
  // NEWSET with NLM_F_CREATE.
  Status addSet(const nftnl_set& set);
  // NEWSETELEM messages holding `keys`, each key of set's key length, into the set named by
  // `set` (its table, family and name are used). No message when `keys` is empty.
  Status addSetElements(const nftnl_set& set, std::span<const uint8_t> keys, uint32_t keyLen);
  // DELSETELEM without elements: removes every element of the set named by `set` (its table,
  // family and name are used). The set itself and the rules that look it up stay.
  Status flushSetElements(const nftnl_set& set);
  // NEWCHAIN with NLM_F_CREATE.
  Status addChain(const nftnl_chain& chain);
  // NEWRULE appended at the end of its chain (NLM_F_APPEND | NLM_F_CREATE). `what` names the
  // rule in error texts, e.g. "rule 5 of chain postrouting". Returns its sequence number.
  Result<uint32_t> addRule(const nftnl_rule& rule, std::string what);
  // NEWRULE with NLM_F_REPLACE: the rule with the handle `rule` carries (NFTNL_RULE_HANDLE)
  // is replaced in place by `rule`. The chain keeps its hook, so packets the kernel has queued
  // stay queued.
  Status replaceRule(const nftnl_rule& rule, std::string what);

  // Closes the batch with the batch end message. Nothing may be added afterwards.
  Status finish();
  bool finished() const { return finished_; }

  uint32_t firstSeq() const { return firstSeq_; }
  // Sequence numbers of the messages between begin and end, in order: [firstSeq+1, lastSeq].
  uint32_t lastMessageSeq() const { return firstSeq_ + static_cast<uint32_t>(labels_.size()); }
  // Number of messages between begin and end.
  size_t messageCount() const { return labels_.size(); }
  // What the message with sequence number `seq` was, for error texts ("" when unknown).
  std::string_view label(uint32_t seq) const;
  // Total bytes of the batch.
  size_t byteSize() const;
  // Copies the batch's pages as iovecs (valid while the batch lives and is not changed).
  std::vector<iovec> iovecs() const;
  // The bytes as one buffer, for tests that parse the messages back.
  std::vector<uint8_t> bytes() const;

 private:
  // Room of sequence numbers taken per batch; a batch needs one per message (a million
  // messages would hold a billion set elements).
  static constexpr uint32_t kSeqBlock = 1u << 20;
  static uint32_t nextSeqBlock();
  explicit NftBatch(NftnlBatchPtr batch, uint32_t firstSeq);
  // Header of the next message at the batch's current position, with NLM_F_ACK added.
  nlmsghdr* header(uint16_t msgType, uint16_t family, uint16_t flags, std::string label);
  Status advance();

  NftnlBatchPtr batch_;
  uint32_t firstSeq_;
  uint32_t seq_;
  bool finished_ = false;
  std::vector<std::string> labels_;
};

// One answer of the kernel on an nf_tables socket: the sequence number of the message it
// answers and its errno (0 for an acknowledgement).
struct NftAck {
  uint32_t seq = 0;
  int errnum = 0;
};

// Walks the netlink messages of one datagram received on the nf_tables socket of port
// `portid`: each answer (NLMSG_ERROR) addressed to that port or to none goes to `onAck` in
// order, until onAck returns false; other messages are skipped, and so is what follows a
// message whose length runs past the datagram. An answer too short for its header is the
// error "truncated nf_tables acknowledgement" (Code::kCorrupted) and ends the walk. A stored
// errno of INT_MIN, which has no positive form, is reported as EPROTO.
Status forEachNftAck(std::span<const uint8_t> datagram, uint32_t portid,
                     const std::function<bool(const NftAck&)>& onAck);

// A netlink connection to nf_tables in the calling thread's network namespace, for one sync
// or one cleanup; closed by the destructor. Thread-compatible: one transaction at a time.
class NftConn {
 public:
  // Opens and binds the socket. Error text: "can not start nftables:<cause>"; error.cause() is
  // the bare system error, for a caller that words the failure itself.
  static Result<NftConn> open();

  // Sends a finished batch as one transaction and reads acknowledgements until every message
  // of the batch has been answered or an error arrives. On an error the kernel applied
  // nothing; the returned error carries the kernel's errno and names the rejected message.
  // A kernel that does not answer within a few seconds gives Code::kTimeout.
  Status commit(const NftBatch& batch);
  // After a failed commit: the sequence number of the message the kernel rejected (0 when the
  // failure was not tied to one message).
  uint32_t failedSeq() const { return failedSeq_; }

  // Sends one request that asks the kernel for objects (a GET message, or a dump with
  // NLM_F_DUMP) and calls `onObject` for each object message of the answer, until the dump is
  // done or the request is acknowledged. The request's sequence number is set here. Errors:
  // the kernel's errno (ENOENT, Code::kNotFound: no such object); Code::kUnavailable when the
  // ruleset changed while it was dumped (the objects seen may not fit together); Code::kTimeout
  // when the kernel does not answer within a few seconds.
  Status query(nlmsghdr* request, const std::function<void(const nlmsghdr& object)>& onObject);

 private:
  explicit NftConn(MnlSocketPtr sock) : sock_(std::move(sock)) {}
  MnlSocketPtr sock_;
  uint32_t failedSeq_ = 0;
};

}  // namespace quellbar
