/*
 * Builds, installs, reads back and syncs the inet table that sends chosen packets to a netfilter
 * queue. RulesetBatch::build assembles one NftBatch. That batch recreates the table empty, adds
 * the two address sets, a postrouting chain of accept rules followed by queue rules, and
 * optionally a prerouting chain, and it records the sequence numbers of the queue rules.
 * replaceRuleset commits the batch. If a native queue rule is rejected, it rebuilds the batch with
 * the xtables target, and the form that worked is kept in a process-wide atomic. readTable and
 * wantedContents render the kernel's table and the batch as comparable TableContents. syncRuleset
 * then either replaces the table or rewrites only the sets whose elements differ.
 */
#include "nft/ruleset.h"

#include <netinet/in.h>
// After netinet/in.h, which the kernel's headers then leave alone.
#include <linux/netfilter.h>
#include <linux/netfilter/nf_tables.h>
#include <linux/netfilter/nfnetlink.h>
#include <linux/netfilter/xt_NFQUEUE.h>

#include <algorithm>
#include <atomic>
#include <cstdlib>
#include <cstring>
#include <iterator>
#include <optional>

#include "base/ip.h"

namespace quellbar {
namespace {

// nft's data types of the set keys.
constexpr uint32_t kTypeIPv4Addr = 7;
constexpr uint32_t kTypeIPv6Addr = 8;
constexpr uint32_t kCtStateEstablishedRelated = 6;  // ESTABLISHED (2) | RELATED (4)

// What the process learned about the kernel: kUnknown until a sync with a queue statement
// succeeded.
enum : int { kFormUnknown = 0, kFormNative = 1, kFormXtables = 2 };
// Written only through noteQueueForm and resetQueueFormForTesting. currentQueueForm reads
// kFormUnknown as native.
std::atomic<int> gQueueForm{kFormUnknown};

// --- Expressions. Each returns a new expression; null only when out of memory.

nftnl_expr* meta(uint32_t key) {
  // Every helper loads into or compares register 1, so each rule reads as a chain of "load a
  // value, then test it" steps on that one register.
  nftnl_expr* e = nftnl_expr_alloc("meta");
  if (e == nullptr) return nullptr;
  nftnl_expr_set_u32(e, NFTNL_EXPR_META_KEY, key);
  nftnl_expr_set_u32(e, NFTNL_EXPR_META_DREG, NFT_REG_1);
  return e;
}

nftnl_expr* cmp(uint32_t op, const void* data, uint32_t len) {
  // Compares register 1 with the first `len` bytes of `data`, using operator `op`, for example
  // NFT_CMP_EQ or NFT_CMP_NEQ.
  nftnl_expr* e = nftnl_expr_alloc("cmp");
  if (e == nullptr) return nullptr;
  nftnl_expr_set_u32(e, NFTNL_EXPR_CMP_SREG, NFT_REG_1);
  nftnl_expr_set_u32(e, NFTNL_EXPR_CMP_OP, op);
  nftnl_expr_set(e, NFTNL_EXPR_CMP_DATA, data, len);
  return e;
}

// A one-byte operand, as the nfproto and l4proto values need.
nftnl_expr* cmpByte(uint32_t op, uint8_t value) { return cmp(op, &value, 1); }

nftnl_expr* payload(uint32_t base, uint32_t offset, uint32_t len) {
  // Loads `len` bytes at `offset` from the start of the chosen header into register 1. For
  // example, (network header, 12, 4) is the IPv4 source address.
  nftnl_expr* e = nftnl_expr_alloc("payload");
  if (e == nullptr) return nullptr;
  nftnl_expr_set_u32(e, NFTNL_EXPR_PAYLOAD_DREG, NFT_REG_1);
  nftnl_expr_set_u32(e, NFTNL_EXPR_PAYLOAD_BASE, base);
  nftnl_expr_set_u32(e, NFTNL_EXPR_PAYLOAD_OFFSET, offset);
  nftnl_expr_set_u32(e, NFTNL_EXPR_PAYLOAD_LEN, len);
  return e;
}

nftnl_expr* lookup(std::string_view set) {
  // Matches when register 1 holds a key of the set named `set`. Flags 0 means the test is not
  // inverted, and the set is found by its name, not by a set ID.
  nftnl_expr* e = nftnl_expr_alloc("lookup");
  if (e == nullptr) return nullptr;
  nftnl_expr_set_u32(e, NFTNL_EXPR_LOOKUP_SREG, NFT_REG_1);
  nftnl_expr_set_str(e, NFTNL_EXPR_LOOKUP_SET, std::string(set).c_str());
  nftnl_expr_set_u32(e, NFTNL_EXPR_LOOKUP_SET_ID, 0);
  nftnl_expr_set_u32(e, NFTNL_EXPR_LOOKUP_FLAGS, 0);
  return e;
}

nftnl_expr* ctState() {
  // Loads the conntrack state bits. Rule 4 of build masks them with bitwiseMask32 and compares the
  // result with zero.
  nftnl_expr* e = nftnl_expr_alloc("ct");
  if (e == nullptr) return nullptr;
  nftnl_expr_set_u32(e, NFTNL_EXPR_CT_KEY, NFT_CT_STATE);
  nftnl_expr_set_u32(e, NFTNL_EXPR_CT_DREG, NFT_REG_1);
  return e;
}

nftnl_expr* bitwiseMask32(uint32_t mask) {
  // Computes register 1 = (register 1 & mask) ^ 0 over four bytes. With the established/related
  // mask, any nonzero result means one of those two states.
  nftnl_expr* e = nftnl_expr_alloc("bitwise");
  if (e == nullptr) return nullptr;
  const uint32_t zero = 0;
  nftnl_expr_set_u32(e, NFTNL_EXPR_BITWISE_SREG, NFT_REG_1);
  nftnl_expr_set_u32(e, NFTNL_EXPR_BITWISE_DREG, NFT_REG_1);
  nftnl_expr_set_u32(e, NFTNL_EXPR_BITWISE_LEN, 4);
  nftnl_expr_set(e, NFTNL_EXPR_BITWISE_MASK, &mask, sizeof mask);  // host byte order
  nftnl_expr_set(e, NFTNL_EXPR_BITWISE_XOR, &zero, sizeof zero);
  return e;
}

nftnl_expr* accept() {
  // An immediate accept verdict. Matching packets leave this chain without reaching the queue
  // rules after it.
  nftnl_expr* e = nftnl_expr_alloc("immediate");
  if (e == nullptr) return nullptr;
  nftnl_expr_set_u32(e, NFTNL_EXPR_IMM_DREG, NFT_REG_VERDICT);
  nftnl_expr_set_u32(e, NFTNL_EXPR_IMM_VERDICT, NF_ACCEPT);
  return e;
}

// The queue statement in the chosen form.
nftnl_expr* queueStatement(const RulesetConfig& config, QueueForm form) {
  // The native form names a single queue (total 1). failOpen sets the bypass flag.
  if (form == QueueForm::kNative) {
    nftnl_expr* e = nftnl_expr_alloc("queue");
    if (e == nullptr) return nullptr;
    nftnl_expr_set_u16(e, NFTNL_EXPR_QUEUE_NUM, config.queueNum);
    nftnl_expr_set_u16(e, NFTNL_EXPR_QUEUE_TOTAL, 1);
    nftnl_expr_set_u16(e, NFTNL_EXPR_QUEUE_FLAGS, config.failOpen ? NFT_QUEUE_FLAG_BYPASS : 0);
    return e;
  }
  nftnl_expr* e = nftnl_expr_alloc("target");
  if (e == nullptr) return nullptr;
  // The target expression keeps the info pointer and frees it with itself: hand it a malloc'd
  // copy.
  auto* info = static_cast<xt_NFQ_info_v3*>(std::calloc(1, sizeof(xt_NFQ_info_v3)));
  if (info == nullptr) {
    nftnl_expr_free(e);
    return nullptr;
  }
  info->queuenum = config.queueNum;
  info->queues_total = 1;
  info->flags = config.failOpen ? NFQ_FLAG_BYPASS : 0;
  nftnl_expr_set_str(e, NFTNL_EXPR_TG_NAME, "NFQUEUE");
  // Revision 3 matches the xt_NFQ_info_v3 layout of the info.
  nftnl_expr_set_u32(e, NFTNL_EXPR_TG_REV, 3);
  nftnl_expr_set(e, NFTNL_EXPR_TG_INFO, info, sizeof(xt_NFQ_info_v3));
  return e;
}

// Builds one rule of `chain` from expressions (which it takes over, also on failure) and
// appends it to the batch. Returns the rule message's sequence number.
Result<uint32_t> appendRule(NftBatch& batch, const nftnl_table& table, std::string_view chain,
                            std::string what, std::initializer_list<nftnl_expr*> exprs) {
  // Every non-null expression is either added to the rule or freed. So if one expression or the
  // rule failed to allocate, nothing leaks: the rule frees what it already holds when it goes out
  // of scope.
  NftnlRulePtr rule(nftnl_rule_alloc());
  bool complete = rule != nullptr;
  for (nftnl_expr* e : exprs) {
    if (e == nullptr || !rule) {
      complete = false;
      if (e != nullptr) nftnl_expr_free(e);
      continue;
    }
    nftnl_rule_add_expr(rule.get(), e);  // the rule owns the expression from here on
  }
  if (!complete) {
    return Error::fromErrno(ENOMEM, "building rule").wrapAs(Code::kInternal, "{}");
  }
  // The table getters take non-const pointers. The table is only read here.
  auto* t = const_cast<nftnl_table*>(&table);
  nftnl_rule_set_u32(rule.get(), NFTNL_RULE_FAMILY, nftnl_table_get_u32(t, NFTNL_TABLE_FAMILY));
  nftnl_rule_set_str(rule.get(), NFTNL_RULE_TABLE, nftnl_table_get_str(t, NFTNL_TABLE_NAME));
  nftnl_rule_set_str(rule.get(), NFTNL_RULE_CHAIN, std::string(chain).c_str());
  // The sequence number lets a caller match a failed commit to this rule, as replaceRuleset does
  // for the queue rules.
  auto seq = batch.addRule(*rule, std::move(what));
  if (!seq) return seq.error().wrapAs(Code::kInternal, "{}");
  return *seq;
}

Status appendChain(NftBatch& batch, const nftnl_table& table, std::string_view name, uint32_t hook,
                   int32_t priority) {
  // A base chain of type filter on `hook` at `priority`. No policy is set, so the kernel's default
  // applies, as chainText assumes.
  NftnlChainPtr chain(nftnl_chain_alloc());
  if (!chain) return Error::fromErrno(ENOMEM, "building chain").wrapAs(Code::kInternal, "{}");
  auto* t = const_cast<nftnl_table*>(&table);
  nftnl_chain_set_u32(chain.get(), NFTNL_CHAIN_FAMILY, nftnl_table_get_u32(t, NFTNL_TABLE_FAMILY));
  nftnl_chain_set_str(chain.get(), NFTNL_CHAIN_TABLE, nftnl_table_get_str(t, NFTNL_TABLE_NAME));
  nftnl_chain_set_str(chain.get(), NFTNL_CHAIN_NAME, std::string(name).c_str());
  nftnl_chain_set_u32(chain.get(), NFTNL_CHAIN_HOOKNUM, hook);
  nftnl_chain_set_s32(chain.get(), NFTNL_CHAIN_PRIO, priority);
  nftnl_chain_set_str(chain.get(), NFTNL_CHAIN_TYPE, "filter");
  if (auto s = batch.addChain(*chain); !s) return s.error().wrapAs(Code::kInternal, "{}");
  return okStatus();
}

// The four set lookups that queue a selected address as source or destination, in the order
// ip saddr, ip daddr, ip6 saddr, ip6 daddr. Appends the queue rules' sequence numbers.
Status appendSetLookupRules(NftBatch& batch, const nftnl_table& table, std::string_view chain,
                            int firstRule, const RulesetConfig& config, QueueForm form,
                            std::vector<uint32_t>& queueSeqs) {
  struct Lookup {
    uint8_t nfproto;
    uint32_t offset;
    uint32_t len;
    std::string_view set;
  };
  // These are the standard header offsets. The IPv4 source address is at 12 and the destination at
  // 16, 4 bytes each. The IPv6 source address is at 8 and the destination at 24, 16 bytes each.
  static constexpr Lookup kLookups[] = {{NFPROTO_IPV4, 12, 4, kPodIPsV4Set},
                                        {NFPROTO_IPV4, 16, 4, kPodIPsV4Set},
                                        {NFPROTO_IPV6, 8, 16, kPodIPsV6Set},
                                        {NFPROTO_IPV6, 24, 16, kPodIPsV6Set}};
  // Rule numbers in the labels continue from firstRule. For example, build passes 5 for rules 5 to
  // 8 of postrouting, and the prerouting chain passes 3 for rules 3 to 6.
  int n = firstRule;
  for (const Lookup& l : kLookups) {
    // Each rule checks the family first, so an address is loaded only from a header of that
    // family. It then looks the address up in the set and queues on a hit.
    auto seq = appendRule(batch, table, chain, fmt::format("rule {} of chain {}", n++, chain),
                          {meta(NFT_META_NFPROTO), cmpByte(NFT_CMP_EQ, l.nfproto),
                           payload(NFT_PAYLOAD_NETWORK_HEADER, l.offset, l.len), lookup(l.set),
                           queueStatement(config, form)});
    if (!seq) return seq.error();
    queueSeqs.push_back(*seq);
  }
  return okStatus();
}

Status appendSet(NftBatch& batch, const nftnl_table& table, std::string_view name, uint32_t id,
                 uint32_t keyType, uint32_t keyLen, std::span<const uint8_t> keys) {
  auto fail = [&](const Error& cause) {
    return cause.wrapAs(Code::kInternal, "failed to add Set {} : {}", name);
  };
  NftnlSetPtr set(nftnl_set_alloc());
  if (!set) return fail(Error::fromErrno(ENOMEM, "allocating set"));
  auto* t = const_cast<nftnl_table*>(&table);
  nftnl_set_set_u32(set.get(), NFTNL_SET_FAMILY, nftnl_table_get_u32(t, NFTNL_TABLE_FAMILY));
  nftnl_set_set_str(set.get(), NFTNL_SET_TABLE, nftnl_table_get_str(t, NFTNL_TABLE_NAME));
  nftnl_set_set_str(set.get(), NFTNL_SET_NAME, std::string(name).c_str());
  // build gives IDs 1 and 2. The elements follow their set in the same batch.
  nftnl_set_set_u32(set.get(), NFTNL_SET_ID, id);
  nftnl_set_set_u32(set.get(), NFTNL_SET_FLAGS, 0);
  nftnl_set_set_u32(set.get(), NFTNL_SET_KEY_TYPE, keyType);
  nftnl_set_set_u32(set.get(), NFTNL_SET_KEY_LEN, keyLen);
  if (auto s = batch.addSet(*set); !s) return fail(s.error());
  // `keys` is the flat run of elements, `keyLen` bytes each.
  if (auto s = batch.addSetElements(*set, keys, keyLen); !s) return fail(s.error());
  return okStatus();
}

NftnlTablePtr makeTable(const std::string& name) {
  NftnlTablePtr table(nftnl_table_alloc());
  if (!table) return table;
  nftnl_table_set_u32(table.get(), NFTNL_TABLE_FAMILY, NFPROTO_INET);
  nftnl_table_set_str(table.get(), NFTNL_TABLE_NAME, name.c_str());
  // The table is created with flags 0. readTableOnce unsets the flags again before using it as a
  // request.
  nftnl_table_set_u32(table.get(), NFTNL_TABLE_FLAGS, 0);
  return table;
}

template <size_t N>
std::span<const uint8_t> keyBytes(const std::vector<std::array<uint8_t, N>>& keys) {
  // Views the keys as one run of size() * N bytes. For example, three IPv4 keys are 12 bytes.
  return {reinterpret_cast<const uint8_t*>(keys.data()), keys.size() * N};
}

}  // namespace

template <size_t N>
size_t PodAddressCollector::compact(std::vector<std::array<uint8_t, N>>& keys) {
  // Sorts and removes duplicates in place, and returns how many keys are left.
  std::sort(keys.begin(), keys.end());
  keys.erase(std::unique(keys.begin(), keys.end()), keys.end());
  return keys.size();
}

// --- PodAddressCollector

void PodAddressCollector::add(std::string_view ipText) {
  // The family test is lenient and the key parse strict. A text that parses strictly parses
  // leniently to the same address, and one that does not is left out whatever its family, so
  // the strict parse alone decides both: one parse per text.
  const auto addr = parseIP(ipText);
  if (!addr) return;
  if (isIPv4(*addr)) {
    std::array<uint8_t, 4> key;
    // parseIP yields a 16-byte address. For IPv4 the last four bytes are the address, and they
    // become the key.
    std::copy(addr->begin() + 12, addr->end(), key.begin());
    addrs_.v4.push_back(key);
    // Compaction runs once the list reaches twice its size after the last compaction, plus 64. For
    // example, after compacting to 100 keys, the next compaction comes at 264. Duplicates stay
    // bounded, and the total sorting cost stays proportional to the input.
    if (addrs_.v4.size() >= 2 * compactedV4_ + 64) compactedV4_ = compact(addrs_.v4);
  } else {
    addrs_.v6.push_back(*addr);
    if (addrs_.v6.size() >= 2 * compactedV6_ + 64) compactedV6_ = compact(addrs_.v6);
  }
}

PodAddresses PodAddressCollector::take() {
  // The final compaction makes both lists sorted and unique. The reset lets the collector start
  // again from empty.
  compact(addrs_.v4);
  compact(addrs_.v6);
  PodAddresses out = std::move(addrs_);
  addrs_ = PodAddresses{};
  compactedV4_ = compactedV6_ = 0;
  return out;
}

// --- Queue form

namespace {
// Records that the kernel took `form`; true when that is news to the process.
bool noteQueueForm(QueueForm form) {
  // The first form learned is stored by the compare-exchange. A different form later overwrites
  // it. Traced through: unknown to native returns true, native to native returns false, and native
  // to xtables returns true.
  const int learned = form == QueueForm::kXtables ? kFormXtables : kFormNative;
  int expected = kFormUnknown;
  const bool first = gQueueForm.compare_exchange_strong(expected, learned);
  if (!first && expected != learned) gQueueForm.store(learned);
  return first || expected != learned;
}
}  // namespace

std::string_view queueFormName(QueueForm form) {
  return form == QueueForm::kNative ? "nftables queue" : "xtables NFQUEUE target";
}

QueueForm currentQueueForm() {
  return gQueueForm.load() == kFormXtables ? QueueForm::kXtables : QueueForm::kNative;
}

void resetQueueFormForTesting() { gQueueForm.store(kFormUnknown); }

// --- RulesetBatch

Result<RulesetBatch> RulesetBatch::build(RulesetConfig config, PodAddresses addrs, QueueForm form) {
  auto batch = NftBatch::create();
  if (!batch) return batch.error().wrapAs(Code::kInternal, "{}");
  NftnlTablePtr table = makeTable(config.tableName);
  if (!table) return Error::fromErrno(ENOMEM, "allocating table").wrapAs(Code::kInternal, "{}");
  std::vector<uint32_t> queueSeqs;

  // Add, delete, add: an empty table of this name whether or not one existed, all within the
  // one transaction.
  for (const Status& s :
       {batch->addTable(*table), batch->deleteTable(*table), batch->addTable(*table)}) {
    if (!s) return s.error().wrapAs(Code::kInternal, "{}");
  }
  // With queueAll, rule 5 queues every remaining packet, so the address sets are not needed and
  // are not created.
  if (!config.queueAll) {
    if (auto s = appendSet(*batch, *table, kPodIPsV4Set, 1, kTypeIPv4Addr, 4, keyBytes(addrs.v4));
        !s) {
      return s.error();
    }
    if (auto s = appendSet(*batch, *table, kPodIPsV6Set, 2, kTypeIPv6Addr, 16, keyBytes(addrs.v6));
        !s) {
      return s.error();
    }
  }

  const std::string_view chain = kPostroutingChain;
  if (auto s = appendChain(*batch, *table, chain, NF_INET_POST_ROUTING, kPostroutingPriority); !s) {
    return s.error();
  }
  // dnsPort is in network byte order and is compared with the two bytes at transport offset 2,
  // which is the UDP destination port. rootUid and zero are compared as four host-order bytes.
  const uint8_t udp = IPPROTO_UDP, icmpv6 = IPPROTO_ICMPV6;
  const uint8_t dnsPort[2] = {0x00, 0x35};
  const uint32_t rootUid = 0, zero = 0;
  const uint32_t ctMask = kCtStateEstablishedRelated;
  auto name = [&](int n) { return fmt::format("rule {} of chain {}", n, chain); };
  // Rule 1 accepts UDP to dnsPort on the way out, so it is never queued in postrouting.
  if (config.dnsWorkaround) {
    auto r = appendRule(*batch, *table, chain, name(1),
                        {meta(NFT_META_L4PROTO), cmpByte(NFT_CMP_EQ, udp),
                         payload(NFT_PAYLOAD_TRANSPORT_HEADER, 2, 2),
                         cmp(NFT_CMP_EQ, dnsPort, sizeof dnsPort), accept()});
    if (!r) return r.error();
  }
  // Rules 2 to 4 accept ICMPv6, packets of sockets owned by uid 0, and established or related
  // flows. The braced list builds them in that order before any result is checked.
  for (const auto& r :
       {appendRule(*batch, *table, chain, name(2),
                   {meta(NFT_META_NFPROTO), cmpByte(NFT_CMP_EQ, NFPROTO_IPV6),
                    meta(NFT_META_L4PROTO), cmpByte(NFT_CMP_EQ, icmpv6), accept()}),
        appendRule(*batch, *table, chain, name(3),
                   {meta(NFT_META_SKUID), cmp(NFT_CMP_EQ, &rootUid, 4), accept()}),
        appendRule(*batch, *table, chain, name(4),
                   {ctState(), bitwiseMask32(ctMask), cmp(NFT_CMP_NEQ, &zero, 4), accept()})}) {
    if (!r) return r.error();
  }
  // Queue rules come last, so only packets that none of the accept rules took reach them.
  if (config.queueAll) {
    auto r = appendRule(*batch, *table, chain, name(5), {queueStatement(config, form)});
    if (!r) return r.error();
    queueSeqs.push_back(*r);
  } else if (auto s = appendSetLookupRules(*batch, *table, chain, 5, config, form, queueSeqs); !s) {
    return s.error();
  }

  if (config.dnsWorkaround) {
    auto seqs = addDNSRacersWorkaroundRules(*batch, *table, config, form);
    if (!seqs) return seqs.error();
    queueSeqs.insert(queueSeqs.end(), seqs->begin(), seqs->end());
  }
  if (auto s = batch->finish(); !s) return s.error().wrapAs(Code::kInternal, "{}");
  RulesetBatch out(std::move(config), std::move(addrs), form, std::move(*batch));
  // The queue rules' sequence numbers let replaceRuleset tell whether a failed commit came from a
  // queue statement.
  out.queueRuleSeqs_ = std::move(queueSeqs);
  return out;
}

bool RulesetBatch::holdsQueueStatement(uint32_t seq) const {
  return std::find(queueRuleSeqs_.begin(), queueRuleSeqs_.end(), seq) != queueRuleSeqs_.end();
}

Result<std::vector<uint32_t>> addDNSRacersWorkaroundRules(NftBatch& batch, const nftnl_table& table,
                                                          const RulesetConfig& config,
                                                          QueueForm form) {
  // The prerouting chain accepts every packet that is not UDP to dnsPort (rules 1 and 2). Only the
  // packets left over reach its queue rules.
  const std::string_view chain = kPreroutingChain;
  if (auto s = appendChain(batch, table, chain, NF_INET_PRE_ROUTING, kPreroutingPriority); !s) {
    return s.error();
  }
  const uint8_t udp = IPPROTO_UDP;
  const uint8_t dnsPort[2] = {0x00, 0x35};
  auto name = [&](int n) { return fmt::format("rule {} of chain {}", n, chain); };
  for (const auto& r : {appendRule(batch, table, chain, name(1),
                                   {meta(NFT_META_L4PROTO), cmpByte(NFT_CMP_NEQ, udp), accept()}),
                        appendRule(batch, table, chain, name(2),
                                   {meta(NFT_META_L4PROTO), cmpByte(NFT_CMP_EQ, udp),
                                    payload(NFT_PAYLOAD_TRANSPORT_HEADER, 2, 2),
                                    cmp(NFT_CMP_NEQ, dnsPort, sizeof dnsPort), accept()})}) {
    if (!r) return r.error();
  }
  std::vector<uint32_t> queueSeqs;
  if (config.queueAll) {
    auto r = appendRule(batch, table, chain, name(3), {queueStatement(config, form)});
    if (!r) return r.error();
    queueSeqs.push_back(*r);
    return queueSeqs;
  }
  if (auto s = appendSetLookupRules(batch, table, chain, 3, config, form, queueSeqs); !s) {
    return s.error();
  }
  return queueSeqs;
}

// --- Sending

Result<SyncInfo> replaceRuleset(NftConn& conn, RulesetBatch& ruleset) {
  Status s = conn.commit(ruleset.batch());
  // ENOENT on one of the native queue rules means this kernel has no native queue expression. Any
  // other failure is returned unchanged.
  const bool unknownQueue = !s && s.error().errnum() == ENOENT &&
                            ruleset.queueForm() == QueueForm::kNative &&
                            ruleset.holdsQueueStatement(conn.failedSeq());
  if (unknownQueue) {
    // This kernel has no native queue expression: the same ruleset through nft_compat.
    auto rebuilt = RulesetBatch::build(ruleset.config(), ruleset.addresses(), QueueForm::kXtables);
    if (!rebuilt) return rebuilt.error();
    ruleset = std::move(*rebuilt);
    s = conn.commit(ruleset.batch());
  }
  if (!s) return s.error();
  // The form is recorded only after a commit succeeded.
  return SyncInfo{ruleset.queueForm(), noteQueueForm(ruleset.queueForm()), SyncKind::kReplaced};
}

Status deleteTable(NftConn& conn, std::string_view tableName) {
  auto batch = NftBatch::create();
  if (!batch) return batch.error();
  NftnlTablePtr table = makeTable(std::string(tableName));
  if (!table) return Error::fromErrno(ENOMEM, "allocating table");
  // A missing table makes the commit fail, with the kernel's errno.
  if (auto s = batch->deleteTable(*table); !s) return s;
  if (auto s = batch->finish(); !s) return s;
  return conn.commit(*batch);
}

// --- Reading back and syncing

std::string_view syncKindName(SyncKind kind) {
  switch (kind) {
    case SyncKind::kUnchanged:
      return "unchanged";
    case SyncKind::kSetsUpdated:
      return "sets updated";
    case SyncKind::kReplaced:
      return "replaced";
  }
  // Reached only for a value outside the enum.
  return "unknown";
}

bool TableContents::sameStructure(const TableContents& other) const {
  // Compares everything except the keys of the sets. syncRuleset compares those separately, so
  // that set contents can be rewritten without replacing the table.
  return exists == other.exists && flags == other.flags && chains == other.chains &&
         sets == other.sets && rules == other.rules && otherElements == other.otherElements;
}

namespace {

using NftnlSetElemsIterPtr = CPtr<nftnl_set_elems_iter, nftnl_set_elems_iter_destroy>;
using NftnlExprIterPtr = CPtr<nftnl_expr_iter, nftnl_expr_iter_destroy>;

// A null string becomes empty, so a missing attribute formats as "".
std::string str(const char* s) { return s != nullptr ? std::string(s) : std::string(); }

// A base chain without a policy attribute has the kernel's default, accept; the kernel marks
// base chains with NFT_CHAIN_BASE, which says nothing more than the hook does.
std::string chainText(nftnl_chain* c) {
  // A chain is a base chain when it has a hook. Other chains print hook -1 and policy 0, so an
  // unset policy does not make them differ. The base flag is masked out of the flags, so a chain
  // read back from the kernel and one parsed from the batch print alike.
  const bool base = nftnl_chain_is_set(c, NFTNL_CHAIN_HOOKNUM);
  const uint32_t policy = nftnl_chain_is_set(c, NFTNL_CHAIN_POLICY)
                              ? nftnl_chain_get_u32(c, NFTNL_CHAIN_POLICY)
                              : static_cast<uint32_t>(NF_ACCEPT);
  return fmt::format(
      "hook {} prio {} type {} policy {} dev {} flags {:#x}",
      base ? static_cast<int64_t>(nftnl_chain_get_u32(c, NFTNL_CHAIN_HOOKNUM)) : -1,
      nftnl_chain_get_s32(c, NFTNL_CHAIN_PRIO), str(nftnl_chain_get_str(c, NFTNL_CHAIN_TYPE)),
      base ? policy : 0,
      nftnl_chain_is_set(c, NFTNL_CHAIN_DEV) || nftnl_chain_is_set(c, NFTNL_CHAIN_DEVICES),
      nftnl_chain_get_u32(c, NFTNL_CHAIN_FLAGS) & ~static_cast<uint32_t>(NFT_CHAIN_BASE));
}

std::string setText(nftnl_set* s) {
  return fmt::format(
      "flags {:#x} key {}/{} data {}/{} size {}", nftnl_set_get_u32(s, NFTNL_SET_FLAGS),
      nftnl_set_get_u32(s, NFTNL_SET_KEY_TYPE), nftnl_set_get_u32(s, NFTNL_SET_KEY_LEN),
      nftnl_set_get_u32(s, NFTNL_SET_DATA_TYPE), nftnl_set_get_u32(s, NFTNL_SET_DATA_LEN),
      nftnl_set_get_u32(s, NFTNL_SET_DESC_SIZE));
}

// The expressions as nft --debug=netlink prints them. libnftnl prints no info of an xtables
// match or target: its bytes follow, without the zeros that the kernel pads them with.
std::string ruleText(nftnl_rule* r) {
  // Each expression prints as "[ name text ]". The info bytes of a target or match follow in hex,
  // with trailing zero bytes dropped. For example, info 0a 00 01 00 00 prints "0a0001", whether or
  // not the kernel padded it.
  std::string out;
  NftnlExprIterPtr it(nftnl_expr_iter_create(r));
  if (!it) return out;
  char buf[1024];
  for (nftnl_expr* e = nftnl_expr_iter_next(it.get()); e != nullptr;
       e = nftnl_expr_iter_next(it.get())) {
    const std::string name = str(nftnl_expr_get_str(e, NFTNL_EXPR_NAME));
    // If snprintf writes nothing, the text stays empty rather than undefined.
    buf[0] = '\0';
    nftnl_expr_snprintf(buf, sizeof buf, e, NFTNL_OUTPUT_DEFAULT, 0);
    out += fmt::format("[ {} {} ]", name, buf);
    const uint16_t infoAttr =
        name == "target" ? NFTNL_EXPR_TG_INFO : (name == "match" ? NFTNL_EXPR_MT_INFO : 0);
    if (infoAttr != 0) {
      uint32_t len = 0;
      const auto* info = static_cast<const uint8_t*>(nftnl_expr_get(e, infoAttr, &len));
      while (info != nullptr && len > 0 && info[len - 1] == 0) --len;
      out += " info ";
      for (uint32_t i = 0; i < len; ++i) out += fmt::format("{:02x}", info[i]);
    }
  }
  return out;
}

std::string hexBytes(const void* data, uint32_t len) {
  std::string out;
  out.reserve(2 * len);
  const auto* b = static_cast<const uint8_t*>(data);
  for (uint32_t i = 0; i < len; ++i) fmt::format_to(std::back_inserter(out), "{:02x}", b[i]);
  return out;
}

// Whether the element is nothing but a key, as RulesetBatch installs it. Flags 0 sent
// explicitly count as none.
bool bareKey(nftnl_set_elem* e) {
  // A key alone, with flags that are unset or 0, is an element of the kind RulesetBatch installs.
  // Any other attribute, up to NFTNL_SET_ELEM_MAX, makes the element one of the "other" ones.
  if (!nftnl_set_elem_is_set(e, NFTNL_SET_ELEM_KEY)) return false;
  if (nftnl_set_elem_is_set(e, NFTNL_SET_ELEM_FLAGS) &&
      nftnl_set_elem_get_u32(e, NFTNL_SET_ELEM_FLAGS) != 0) {
    return false;
  }
  for (uint16_t attr = 0; attr <= NFTNL_SET_ELEM_MAX; ++attr) {
    if (attr != NFTNL_SET_ELEM_KEY && attr != NFTNL_SET_ELEM_FLAGS &&
        nftnl_set_elem_is_set(e, attr)) {
      return false;
    }
  }
  return true;
}

// Any other element as text: its key (none for a catch-all element) and every attribute it
// carries but the time left before it expires, which changes from one read to the next.
std::string elementText(nftnl_set_elem* e) {
  // A missing attribute prints "-". A catch-all element, which has no key, therefore reads "key
  // -".
  auto bytes = [&](uint16_t attr) {
    uint32_t len = 0;
    const void* data = nftnl_set_elem_get(e, attr, &len);
    return data != nullptr ? hexBytes(data, len) : std::string("-");
  };
  std::string out = "key " + bytes(NFTNL_SET_ELEM_KEY);
  if (nftnl_set_elem_is_set(e, NFTNL_SET_ELEM_FLAGS)) {
    out += fmt::format(" flags {:#x}", nftnl_set_elem_get_u32(e, NFTNL_SET_ELEM_FLAGS));
  }
  if (nftnl_set_elem_is_set(e, NFTNL_SET_ELEM_KEY_END))
    out += " key_end " + bytes(NFTNL_SET_ELEM_KEY_END);
  if (nftnl_set_elem_is_set(e, NFTNL_SET_ELEM_DATA)) out += " data " + bytes(NFTNL_SET_ELEM_DATA);
  if (nftnl_set_elem_is_set(e, NFTNL_SET_ELEM_VERDICT)) {
    out += fmt::format(" verdict {}",
                       static_cast<int32_t>(nftnl_set_elem_get_u32(e, NFTNL_SET_ELEM_VERDICT)));
  }
  if (nftnl_set_elem_is_set(e, NFTNL_SET_ELEM_CHAIN)) {
    out += " chain " + str(nftnl_set_elem_get_str(e, NFTNL_SET_ELEM_CHAIN));
  }
  if (nftnl_set_elem_is_set(e, NFTNL_SET_ELEM_OBJREF)) {
    out += " objref " + str(nftnl_set_elem_get_str(e, NFTNL_SET_ELEM_OBJREF));
  }
  if (nftnl_set_elem_is_set(e, NFTNL_SET_ELEM_TIMEOUT)) {
    out += fmt::format(" timeout {}", nftnl_set_elem_get_u64(e, NFTNL_SET_ELEM_TIMEOUT));
  }
  if (nftnl_set_elem_is_set(e, NFTNL_SET_ELEM_USERDATA)) {
    out += " userdata " + bytes(NFTNL_SET_ELEM_USERDATA);
  }
  // Expressions attached to the element are appended in the same "[ name text ]" form that
  // ruleText uses.
  nftnl_set_elem_expr_foreach(
      e,
      [](nftnl_expr* x, void* data) {
        char buf[512];
        buf[0] = '\0';
        nftnl_expr_snprintf(buf, sizeof buf, x, NFTNL_OUTPUT_DEFAULT, 0);
        *static_cast<std::string*>(data) +=
            fmt::format(" [ {} {} ]", str(nftnl_expr_get_str(x, NFTNL_EXPR_NAME)), buf);
        return 0;
      },
      &out);
  return out;
}

// An nftnl object filled from one message; null when it does not parse.
template <class T, auto Alloc, auto Free, auto Parse>
CPtr<T, Free> parsed(const nlmsghdr& nlh) {
  // Null when allocation or parsing fails. Callers treat both as an object that does not parse.
  CPtr<T, Free> obj(Alloc());
  if (obj && Parse(&nlh, obj.get()) < 0) obj.reset();
  return obj;
}
constexpr auto parseChain =
    parsed<nftnl_chain, nftnl_chain_alloc, nftnl_chain_free, nftnl_chain_nlmsg_parse>;
constexpr auto parseSet = parsed<nftnl_set, nftnl_set_alloc, nftnl_set_free, nftnl_set_nlmsg_parse>;
constexpr auto parseRule =
    parsed<nftnl_rule, nftnl_rule_alloc, nftnl_rule_free, nftnl_rule_nlmsg_parse>;
constexpr auto parseTable =
    parsed<nftnl_table, nftnl_table_alloc, nftnl_table_free, nftnl_table_nlmsg_parse>;

bool inTable(const char* table, uint32_t family, const std::string& name) {
  // An object counts only when it is of the inet family and of this table by name. A null table
  // name never matches.
  return family == NFPROTO_INET && table != nullptr && name == table;
}

// One request in a buffer of its own: a GET message (NLM_F_ACK) or a dump (NLM_F_DUMP).
struct Request {
  // Each request overwrites the buffer, so a new request must not be built until the previous
  // query has returned.
  alignas(nlmsghdr) char buf[8192];
  nlmsghdr* start(uint16_t type, uint16_t flags) {
    return nftnl_nlmsg_build_hdr(buf, type, NFPROTO_INET, flags, 0);
  }
};

// Reads the table, then its chains, sets, each set's elements, and finally its rules, in that
// order. A reply that does not parse at any step sets `bad`, and the result is kCorrupted once
// everything has been read.
Result<TableContents> readTableOnce(NftConn& conn, const std::string& name) {
  TableContents t;
  Request req;
  Error corrupt(Code::kCorrupted, "unparsable nf_tables object");
  bool bad = false;

  NftnlTablePtr table = makeTable(name);
  if (!table) return Error::fromErrno(ENOMEM, "allocating table");
  nftnl_table_unset(table.get(), NFTNL_TABLE_FLAGS);
  nlmsghdr* nlh = req.start(NFT_MSG_GETTABLE, NLM_F_ACK);
  nftnl_table_nlmsg_build_payload(nlh, table.get());
  Status got = conn.query(nlh, [&](const nlmsghdr& m) {
    auto tb = parseTable(m);
    if (!tb) {
      bad = true;
      return;
    }
    t.exists = true;
    t.flags = nftnl_table_get_u32(tb.get(), NFTNL_TABLE_FLAGS);
  });
  if (!got) {
    // ENOENT means the table is missing. The result is empty contents with exists == false.
    if (got.error().errnum() == ENOENT) return TableContents{};
    return got.error();
  }
  if (bad) return corrupt;
  if (!t.exists) return TableContents{};

  NftnlChainPtr chainFilter(nftnl_chain_alloc());
  if (!chainFilter) return Error::fromErrno(ENOMEM, "allocating chain");
  nftnl_chain_set_str(chainFilter.get(), NFTNL_CHAIN_TABLE, name.c_str());
  nlh = req.start(NFT_MSG_GETCHAIN, NLM_F_DUMP);
  nftnl_chain_nlmsg_build_payload(nlh, chainFilter.get());
  if (Status s = conn.query(
          nlh,
          [&](const nlmsghdr& m) {
            auto c = parseChain(m);
            if (!c) {
              bad = true;
              return;
            }
            if (!inTable(nftnl_chain_get_str(c.get(), NFTNL_CHAIN_TABLE),
                         nftnl_chain_get_u32(c.get(), NFTNL_CHAIN_FAMILY), name)) {
              return;
            }
            t.chains[str(nftnl_chain_get_str(c.get(), NFTNL_CHAIN_NAME))] = chainText(c.get());
          });
      !s) {
    return s.error();
  }

  NftnlSetPtr setFilter(nftnl_set_alloc());
  if (!setFilter) return Error::fromErrno(ENOMEM, "allocating set");
  nftnl_set_set_str(setFilter.get(), NFTNL_SET_TABLE, name.c_str());
  nlh = req.start(NFT_MSG_GETSET, NLM_F_DUMP);
  nftnl_set_nlmsg_build_payload(nlh, setFilter.get());
  if (Status s = conn.query(nlh,
                            [&](const nlmsghdr& m) {
                              auto st = parseSet(m);
                              if (!st) {
                                bad = true;
                                return;
                              }
                              if (!inTable(nftnl_set_get_str(st.get(), NFTNL_SET_TABLE),
                                           nftnl_set_get_u32(st.get(), NFTNL_SET_FAMILY), name)) {
                                return;
                              }
                              const std::string set =
                                  str(nftnl_set_get_str(st.get(), NFTNL_SET_NAME));
                              t.sets[set] = setText(st.get());
                              // Every set gets an element entry, even with no elements. That lets
                              // the loop below dump each set, and lets an empty set compare equal
                              // to an empty wanted set.
                              t.elements[set];
                            });
      !s) {
    return s.error();
  }

  for (auto& entry : t.elements) {
    // Named, not a structured binding: clang 14 cannot capture those in the lambda below.
    const std::string& set = entry.first;
    auto& keys = entry.second;
    auto& others = t.otherElements[set];
    nlh = req.start(NFT_MSG_GETSETELEM, NLM_F_DUMP);
    // The element dump names the table and the set through raw attributes.
    mnl_attr_put_strz(nlh, NFTA_SET_ELEM_LIST_TABLE, name.c_str());
    mnl_attr_put_strz(nlh, NFTA_SET_ELEM_LIST_SET, set.c_str());
    if (Status s = conn.query(nlh,
                              [&](const nlmsghdr& m) {
                                NftnlSetPtr elems(nftnl_set_alloc());
                                if (!elems || nftnl_set_elems_nlmsg_parse(&m, elems.get()) < 0) {
                                  bad = true;
                                  return;
                                }
                                NftnlSetElemsIterPtr it(nftnl_set_elems_iter_create(elems.get()));
                                if (!it) {
                                  bad = true;
                                  return;
                                }
                                while (nftnl_set_elem* e = nftnl_set_elems_iter_next(it.get())) {
                                  if (!bareKey(e)) {
                                    others.push_back(elementText(e));
                                    continue;
                                  }
                                  uint32_t len = 0;
                                  const auto* key = static_cast<const uint8_t*>(
                                      nftnl_set_elem_get(e, NFTNL_SET_ELEM_KEY, &len));
                                  // Keys are kept as byte vectors, the same shape wantedContents
                                  // builds from the addresses.
                                  keys.emplace_back(key, key + len);
                                }
                              });
        !s) {
      return s.error();
    }
    // Sorting makes the dump order irrelevant and matches the sorted keys of wantedContents.
    std::sort(keys.begin(), keys.end());
    if (others.empty()) {
      // Sets without odd elements leave no entry, as in wantedContents, which never fills
      // otherElements.
      t.otherElements.erase(set);
    } else {
      std::sort(others.begin(), others.end());
    }
  }

  NftnlRulePtr ruleFilter(nftnl_rule_alloc());
  if (!ruleFilter) return Error::fromErrno(ENOMEM, "allocating rule");
  nftnl_rule_set_str(ruleFilter.get(), NFTNL_RULE_TABLE, name.c_str());
  nlh = req.start(NFT_MSG_GETRULE, NLM_F_DUMP);
  nftnl_rule_nlmsg_build_payload(nlh, ruleFilter.get());
  if (Status s = conn.query(nlh,
                            [&](const nlmsghdr& m) {
                              auto r = parseRule(m);
                              if (!r) {
                                bad = true;
                                return;
                              }
                              if (!inTable(nftnl_rule_get_str(r.get(), NFTNL_RULE_TABLE),
                                           nftnl_rule_get_u32(r.get(), NFTNL_RULE_FAMILY), name)) {
                                return;
                              }
                              // Rules stay in dump order within each chain, so rules that are
                              // merely reordered compare as different.
                              t.rules[str(nftnl_rule_get_str(r.get(), NFTNL_RULE_CHAIN))].push_back(
                                  ruleText(r.get()));
                            });
      !s) {
    return s.error();
  }
  if (bad) return corrupt;
  return t;
}

// A set of `table` named `name`, as element messages need it.
NftnlSetPtr namedSet(const std::string& table, std::string_view name) {
  NftnlSetPtr set(nftnl_set_alloc());
  if (!set) return set;
  nftnl_set_set_u32(set.get(), NFTNL_SET_FAMILY, NFPROTO_INET);
  nftnl_set_set_str(set.get(), NFTNL_SET_TABLE, table.c_str());
  nftnl_set_set_str(set.get(), NFTNL_SET_NAME, std::string(name).c_str());
  return set;
}

}  // namespace

Result<TableContents> readTable(NftConn& conn, std::string_view tableName) {
  const std::string name(tableName);
  Result<TableContents> t = readTableOnce(conn, name);
  // After the first try, the read is repeated at most twice, and only while it fails with
  // kUnavailable. That makes three attempts in all.
  for (int again = 0; again < 2 && !t && t.error().code() == Code::kUnavailable; ++again) {
    t = readTableOnce(conn, name);
  }
  return t;
}

// Parses the batch's own messages with the same text functions as readTableOnce, so both sides of
// the comparison are rendered the same way.
TableContents wantedContents(const RulesetBatch& ruleset) {
  TableContents t;
  t.exists = true;
  const std::vector<uint8_t> bytes = ruleset.batch().bytes();
  int len = static_cast<int>(bytes.size());
  for (auto* nlh = reinterpret_cast<const nlmsghdr*>(bytes.data()); mnl_nlmsg_ok(nlh, len);
       nlh = mnl_nlmsg_next(nlh, &len)) {
    // Skips messages of other subsystems, such as the batch delimiters. Table and element messages
    // are not read: exists is fixed to true, and the keys come from the addresses.
    if (NFNL_SUBSYS_ID(nlh->nlmsg_type) != NFNL_SUBSYS_NFTABLES) continue;
    switch (NFNL_MSG_TYPE(nlh->nlmsg_type)) {
      case NFT_MSG_NEWCHAIN:
        if (auto c = parseChain(*nlh)) {
          t.chains[str(nftnl_chain_get_str(c.get(), NFTNL_CHAIN_NAME))] = chainText(c.get());
        }
        break;
      case NFT_MSG_NEWSET:
        if (auto s = parseSet(*nlh)) {
          const std::string name = str(nftnl_set_get_str(s.get(), NFTNL_SET_NAME));
          t.sets[name] = setText(s.get());
          t.elements[name];
        }
        break;
      case NFT_MSG_NEWRULE:
        if (auto r = parseRule(*nlh)) {
          // Rules are listed in the order the batch appends them to each chain.
          t.rules[str(nftnl_rule_get_str(r.get(), NFTNL_RULE_CHAIN))].push_back(ruleText(r.get()));
        }
        break;
    }
  }
  // The address sets exist only without queueAll, as in build. Their keys are sorted, as
  // readTableOnce sorts them.
  if (!ruleset.config().queueAll) {
    auto& v4 = t.elements[std::string(kPodIPsV4Set)];
    for (const auto& k : ruleset.addresses().v4) v4.emplace_back(k.begin(), k.end());
    std::sort(v4.begin(), v4.end());
    auto& v6 = t.elements[std::string(kPodIPsV6Set)];
    for (const auto& k : ruleset.addresses().v6) v6.emplace_back(k.begin(), k.end());
    std::sort(v6.begin(), v6.end());
  }
  return t;
}

namespace {
// The form of the table's queue statements, as ruleText prints them; none when the table holds
// no queue statement or both forms.
std::optional<QueueForm> queueFormOf(const TableContents& t) {
  // Looks for the prefixes that ruleText prints. native == xtables covers both "neither form" and
  // "both forms".
  bool native = false;
  bool xtables = false;
  for (const auto& [chain, rules] : t.rules) {
    for (const std::string& rule : rules) {
      native = native || rule.find("[ queue ") != std::string::npos;
      xtables = xtables || rule.find("[ target name NFQUEUE ") != std::string::npos;
    }
  }
  if (native == xtables) return std::nullopt;
  return native ? QueueForm::kNative : QueueForm::kXtables;
}
}  // namespace

Result<SyncInfo> syncRuleset(NftConn& conn, RulesetBatch& ruleset) {
  const std::string& tableName = ruleset.config().tableName;
  Result<TableContents> have = readTable(conn, tableName);
  // If the read failed, the form check is skipped and the table is replaced below.
  if (have) {
    // A table installed by an earlier process shows which form this kernel takes; without
    // this, a process that has not learnt the form yet would replace an identical table.
    if (auto found = queueFormOf(*have); found && *found != ruleset.queueForm()) {
      // Adopting the form the kernel already holds lets an identical table compare equal instead
      // of being replaced.
      auto rebuilt = RulesetBatch::build(ruleset.config(), ruleset.addresses(), *found);
      if (!rebuilt) return rebuilt.error();
      ruleset = std::move(*rebuilt);
    }
  }
  const TableContents want = wantedContents(ruleset);
  // A failed read, or any difference outside the keys of the sets, replaces the whole table.
  if (!have || !have->sameStructure(want)) return replaceRuleset(conn, ruleset);

  auto batch = NftBatch::create();
  if (!batch) return batch.error().wrapAs(Code::kInternal, "{}");
  bool changed = false;
  for (const auto& [name, keys] : want.elements) {
    // sameStructure already matched the sets, so every wanted set has an entry here.
    if (have->elements[name] == keys) continue;
    changed = true;
    NftnlSetPtr set = namedSet(tableName, name);
    if (!set) return Error::fromErrno(ENOMEM, "allocating set").wrapAs(Code::kInternal, "{}");
    std::vector<uint8_t> flat;
    // Each differing set is flushed and refilled with all wanted keys in the one batch. A set
    // whose wanted list is empty is only flushed. The key length comes from the first key.
    uint32_t keyLen = keys.empty() ? 0 : static_cast<uint32_t>(keys.front().size());
    for (const auto& k : keys) flat.insert(flat.end(), k.begin(), k.end());
    if (auto s = batch->flushSetElements(*set); !s) {
      return s.error().wrapAs(Code::kInternal, "failed to add Set {} : {}", name);
    }
    if (keyLen != 0) {
      if (auto s = batch->addSetElements(*set, flat, keyLen); !s) {
        return s.error().wrapAs(Code::kInternal, "failed to add Set {} : {}", name);
      }
    }
  }
  // Recorded even when nothing changes, because a matching table shows which form the kernel
  // takes.
  const bool learned = noteQueueForm(ruleset.queueForm());
  // No batch is committed when every set already matches.
  if (!changed) return SyncInfo{ruleset.queueForm(), learned, SyncKind::kUnchanged};
  if (auto s = batch->finish(); !s) return s.error().wrapAs(Code::kInternal, "{}");
  if (Status s = conn.commit(*batch); !s) return s.error();
  return SyncInfo{ruleset.queueForm(), learned, SyncKind::kSetsUpdated};
}

}  // namespace quellbar
