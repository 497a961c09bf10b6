#include "nft/ruleset.h"

#include <netinet/in.h>
// After netinet/in.h, which the kernel's headers then leave alone.
#include <linux/netfilter.h>
#include <linux/netfilter/nf_tables.h>
#include <linux/netfilter/xt_NFQUEUE.h>

#include <algorithm>
#include <atomic>
#include <cstdlib>
#include <cstring>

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
std::atomic<int> gQueueForm{kFormUnknown};

// --- Expressions. Each returns a new expression; null only when out of memory.

nftnl_expr* meta(uint32_t key) {
  nftnl_expr* e = nftnl_expr_alloc("meta");
  if (e == nullptr) return nullptr;
  nftnl_expr_set_u32(e, NFTNL_EXPR_META_KEY, key);
  nftnl_expr_set_u32(e, NFTNL_EXPR_META_DREG, NFT_REG_1);
  return e;
}

nftnl_expr* cmp(uint32_t op, const void* data, uint32_t len) {
  nftnl_expr* e = nftnl_expr_alloc("cmp");
  if (e == nullptr) return nullptr;
  nftnl_expr_set_u32(e, NFTNL_EXPR_CMP_SREG, NFT_REG_1);
  nftnl_expr_set_u32(e, NFTNL_EXPR_CMP_OP, op);
  nftnl_expr_set(e, NFTNL_EXPR_CMP_DATA, data, len);
  return e;
}

nftnl_expr* cmpByte(uint32_t op, uint8_t value) { return cmp(op, &value, 1); }

nftnl_expr* payload(uint32_t base, uint32_t offset, uint32_t len) {
  nftnl_expr* e = nftnl_expr_alloc("payload");
  if (e == nullptr) return nullptr;
  nftnl_expr_set_u32(e, NFTNL_EXPR_PAYLOAD_DREG, NFT_REG_1);
  nftnl_expr_set_u32(e, NFTNL_EXPR_PAYLOAD_BASE, base);
  nftnl_expr_set_u32(e, NFTNL_EXPR_PAYLOAD_OFFSET, offset);
  nftnl_expr_set_u32(e, NFTNL_EXPR_PAYLOAD_LEN, len);
  return e;
}

nftnl_expr* lookup(std::string_view set) {
  nftnl_expr* e = nftnl_expr_alloc("lookup");
  if (e == nullptr) return nullptr;
  nftnl_expr_set_u32(e, NFTNL_EXPR_LOOKUP_SREG, NFT_REG_1);
  nftnl_expr_set_str(e, NFTNL_EXPR_LOOKUP_SET, std::string(set).c_str());
  nftnl_expr_set_u32(e, NFTNL_EXPR_LOOKUP_SET_ID, 0);
  nftnl_expr_set_u32(e, NFTNL_EXPR_LOOKUP_FLAGS, 0);
  return e;
}

nftnl_expr* ctState() {
  nftnl_expr* e = nftnl_expr_alloc("ct");
  if (e == nullptr) return nullptr;
  nftnl_expr_set_u32(e, NFTNL_EXPR_CT_KEY, NFT_CT_STATE);
  nftnl_expr_set_u32(e, NFTNL_EXPR_CT_DREG, NFT_REG_1);
  return e;
}

nftnl_expr* bitwiseMask32(uint32_t mask) {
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
  nftnl_expr* e = nftnl_expr_alloc("immediate");
  if (e == nullptr) return nullptr;
  nftnl_expr_set_u32(e, NFTNL_EXPR_IMM_DREG, NFT_REG_VERDICT);
  nftnl_expr_set_u32(e, NFTNL_EXPR_IMM_VERDICT, NF_ACCEPT);
  return e;
}

// The queue statement in the chosen form.
nftnl_expr* queueStatement(const RulesetConfig& config, QueueForm form) {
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
  nftnl_expr_set_u32(e, NFTNL_EXPR_TG_REV, 3);
  nftnl_expr_set(e, NFTNL_EXPR_TG_INFO, info, sizeof(xt_NFQ_info_v3));
  return e;
}

// Builds one rule of `chain` from expressions (which it takes over, also on failure) and
// appends it to the batch. Returns the rule message's sequence number.
Result<uint32_t> appendRule(NftBatch& batch, const nftnl_table& table, std::string_view chain,
                            std::string what, std::initializer_list<nftnl_expr*> exprs) {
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
  auto* t = const_cast<nftnl_table*>(&table);
  nftnl_rule_set_u32(rule.get(), NFTNL_RULE_FAMILY, nftnl_table_get_u32(t, NFTNL_TABLE_FAMILY));
  nftnl_rule_set_str(rule.get(), NFTNL_RULE_TABLE, nftnl_table_get_str(t, NFTNL_TABLE_NAME));
  nftnl_rule_set_str(rule.get(), NFTNL_RULE_CHAIN, std::string(chain).c_str());
  auto seq = batch.addRule(*rule, std::move(what));
  if (!seq) return seq.error().wrapAs(Code::kInternal, "{}");
  return *seq;
}

Status appendChain(NftBatch& batch, const nftnl_table& table, std::string_view name, uint32_t hook,
                   int32_t priority) {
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
  static constexpr Lookup kLookups[] = {{NFPROTO_IPV4, 12, 4, kPodIPsV4Set},
                                        {NFPROTO_IPV4, 16, 4, kPodIPsV4Set},
                                        {NFPROTO_IPV6, 8, 16, kPodIPsV6Set},
                                        {NFPROTO_IPV6, 24, 16, kPodIPsV6Set}};
  int n = firstRule;
  for (const Lookup& l : kLookups) {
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
  nftnl_set_set_u32(set.get(), NFTNL_SET_ID, id);
  nftnl_set_set_u32(set.get(), NFTNL_SET_FLAGS, 0);
  nftnl_set_set_u32(set.get(), NFTNL_SET_KEY_TYPE, keyType);
  nftnl_set_set_u32(set.get(), NFTNL_SET_KEY_LEN, keyLen);
  if (auto s = batch.addSet(*set); !s) return fail(s.error());
  if (auto s = batch.addSetElements(*set, keys, keyLen); !s) return fail(s.error());
  return okStatus();
}

NftnlTablePtr makeTable(const std::string& name) {
  NftnlTablePtr table(nftnl_table_alloc());
  if (!table) return table;
  nftnl_table_set_u32(table.get(), NFTNL_TABLE_FAMILY, NFPROTO_INET);
  nftnl_table_set_str(table.get(), NFTNL_TABLE_NAME, name.c_str());
  nftnl_table_set_u32(table.get(), NFTNL_TABLE_FLAGS, 0);
  return table;
}

template <size_t N>
std::span<const uint8_t> keyBytes(const std::vector<std::array<uint8_t, N>>& keys) {
  return {reinterpret_cast<const uint8_t*>(keys.data()), keys.size() * N};
}

}  // namespace

template <size_t N>
size_t PodAddressCollector::compact(std::vector<std::array<uint8_t, N>>& keys) {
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
    std::copy(addr->begin() + 12, addr->end(), key.begin());
    addrs_.v4.push_back(key);
    if (addrs_.v4.size() >= 2 * compactedV4_ + 64) compactedV4_ = compact(addrs_.v4);
  } else {
    addrs_.v6.push_back(*addr);
    if (addrs_.v6.size() >= 2 * compactedV6_ + 64) compactedV6_ = compact(addrs_.v6);
  }
}

PodAddresses PodAddressCollector::take() {
  compact(addrs_.v4);
  compact(addrs_.v6);
  PodAddresses out = std::move(addrs_);
  addrs_ = PodAddresses{};
  compactedV4_ = compactedV6_ = 0;
  return out;
}

// --- Queue form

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
  for (Status s : {batch->addTable(*table), batch->deleteTable(*table), batch->addTable(*table)}) {
    if (!s) return s.error().wrapAs(Code::kInternal, "{}");
  }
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
  const uint8_t udp = IPPROTO_UDP, icmpv6 = IPPROTO_ICMPV6;
  const uint8_t dnsPort[2] = {0x00, 0x35};
  const uint32_t rootUid = 0, zero = 0;
  const uint32_t ctMask = kCtStateEstablishedRelated;
  auto name = [&](int n) { return fmt::format("rule {} of chain {}", n, chain); };
  if (config.dnsWorkaround) {
    auto r = appendRule(*batch, *table, chain, name(1),
                        {meta(NFT_META_L4PROTO), cmpByte(NFT_CMP_EQ, udp),
                         payload(NFT_PAYLOAD_TRANSPORT_HEADER, 2, 2),
                         cmp(NFT_CMP_EQ, dnsPort, sizeof dnsPort), accept()});
    if (!r) return r.error();
  }
  for (auto r :
       {appendRule(*batch, *table, chain, name(2),
                   {meta(NFT_META_NFPROTO), cmpByte(NFT_CMP_EQ, NFPROTO_IPV6),
                    meta(NFT_META_L4PROTO), cmpByte(NFT_CMP_EQ, icmpv6), accept()}),
        appendRule(*batch, *table, chain, name(3),
                   {meta(NFT_META_SKUID), cmp(NFT_CMP_EQ, &rootUid, 4), accept()}),
        appendRule(*batch, *table, chain, name(4),
                   {ctState(), bitwiseMask32(ctMask), cmp(NFT_CMP_NEQ, &zero, 4), accept()})}) {
    if (!r) return r.error();
  }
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
  out.queueRuleSeqs_ = std::move(queueSeqs);
  return out;
}

bool RulesetBatch::holdsQueueStatement(uint32_t seq) const {
  return std::find(queueRuleSeqs_.begin(), queueRuleSeqs_.end(), seq) != queueRuleSeqs_.end();
}

Result<std::vector<uint32_t>> addDNSRacersWorkaroundRules(NftBatch& batch, const nftnl_table& table,
                                                          const RulesetConfig& config,
                                                          QueueForm form) {
  const std::string_view chain = kPreroutingChain;
  if (auto s = appendChain(batch, table, chain, NF_INET_PRE_ROUTING, kPreroutingPriority); !s) {
    return s.error();
  }
  const uint8_t udp = IPPROTO_UDP;
  const uint8_t dnsPort[2] = {0x00, 0x35};
  auto name = [&](int n) { return fmt::format("rule {} of chain {}", n, chain); };
  for (auto r : {appendRule(batch, table, chain, name(1),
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
  const int learned = ruleset.queueForm() == QueueForm::kXtables ? kFormXtables : kFormNative;
  int expected = kFormUnknown;
  const bool first = gQueueForm.compare_exchange_strong(expected, learned);
  if (!first && expected != learned) gQueueForm.store(learned);
  return SyncInfo{ruleset.queueForm(), first || expected != learned};
}

Status deleteTable(NftConn& conn, std::string_view tableName) {
  auto batch = NftBatch::create();
  if (!batch) return batch.error();
  NftnlTablePtr table = makeTable(std::string(tableName));
  if (!table) return Error::fromErrno(ENOMEM, "allocating table");
  if (auto s = batch->deleteTable(*table); !s) return s;
  if (auto s = batch->finish(); !s) return s;
  return conn.commit(*batch);
}

}  // namespace quellbar
