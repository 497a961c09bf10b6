/*
 * Reads and rewrites the queue numbers in the rules of one inet table. readRules first asks for
 * the table, only to learn whether it exists, and then dumps its rules, keeping the inet rules of
 * that table alone. readTableQueue scans them for the first queue statement. switchTableQueue
 * retargets every statement naming `from` and sends each changed rule back as a replacement, all
 * in one batch. queueOf recognises both the native queue expression and the xtables NFQUEUE
 * target, whose info begins with the 16-bit queue number.
 */
#include "nft/queue_switch.h"

#include <netinet/in.h>
// After netinet/in.h, which the kernel's headers then leave alone.
#include <fmt/format.h>
#include <linux/netfilter.h>
#include <linux/netfilter/nf_tables.h>
#include <linux/netfilter/nfnetlink.h>
#include <linux/netfilter/xt_NFQUEUE.h>

#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

namespace quellbar {
namespace {

using ExprIterPtr = CPtr<nftnl_expr_iter, nftnl_expr_iter_destroy>;

// The queue number an expression sends to, if it is a queue statement.
std::optional<uint16_t> queueOf(nftnl_expr* e) {
  // An expression without a name is not a queue statement.
  const char* name = nftnl_expr_get_str(e, NFTNL_EXPR_NAME);
  if (name == nullptr) return std::nullopt;
  // A native queue expression without a number attribute is not counted.
  if (std::strcmp(name, "queue") == 0 && nftnl_expr_is_set(e, NFTNL_EXPR_QUEUE_NUM)) {
    return nftnl_expr_get_u16(e, NFTNL_EXPR_QUEUE_NUM);
  }
  if (std::strcmp(name, "target") == 0) {
    const char* target = nftnl_expr_get_str(e, NFTNL_EXPR_TG_NAME);
    uint32_t len = 0;
    // `len` is the size of the target's info. It must hold at least the two bytes of the queue
    // number before they are read.
    const void* info = nftnl_expr_get(e, NFTNL_EXPR_TG_INFO, &len);
    // Revisions 1 to 3 all start with the queue number.
    if (target != nullptr && std::strcmp(target, "NFQUEUE") == 0 && info != nullptr &&
        len >= sizeof(uint16_t)) {
      uint16_t num = 0;
      // The number is copied out rather than read through a cast, so the alignment of the info
      // does not matter.
      std::memcpy(&num, info, sizeof num);
      return num;
    }
  }
  return std::nullopt;
}

// Makes a queue statement send to `to`. False when out of memory.
bool retarget(nftnl_expr* e, uint16_t to) {
  // Only expressions that queueOf accepted reach this point, so any name other than "queue" is the
  // NFQUEUE target.
  const char* name = nftnl_expr_get_str(e, NFTNL_EXPR_NAME);
  if (std::strcmp(name, "queue") == 0) {
    nftnl_expr_set_u16(e, NFTNL_EXPR_QUEUE_NUM, to);
    return true;
  }
  // The whole info is copied and only its first two bytes are overwritten. The total and the flags
  // of the target stay as they were.
  uint32_t len = 0;
  const void* info = nftnl_expr_get(e, NFTNL_EXPR_TG_INFO, &len);
  // The expression takes over a malloc'd copy and frees the old one.
  void* copy = std::malloc(len);
  if (copy == nullptr) return false;
  std::memcpy(copy, info, len);
  std::memcpy(copy, &to, sizeof to);
  nftnl_expr_set(e, NFTNL_EXPR_TG_INFO, copy, len);
  return true;
}

// The result of readRules. A missing table is exists == false with no rules.
struct Rules {
  bool exists = false;
  std::vector<NftnlRulePtr> rules;
};

Result<Rules> readRules(NftConn& conn, const std::string& name) {
  Rules out;
  // One buffer serves both requests. The second request is built only after the first query has
  // returned.
  alignas(nlmsghdr) char buf[8192];
  NftnlTablePtr table(nftnl_table_alloc());
  if (!table) return Error::fromErrno(ENOMEM, "allocating table");
  nftnl_table_set_u32(table.get(), NFTNL_TABLE_FAMILY, NFPROTO_INET);
  nftnl_table_set_str(table.get(), NFTNL_TABLE_NAME, name.c_str());
  nlmsghdr* nlh = nftnl_nlmsg_build_hdr(buf, NFT_MSG_GETTABLE, NFPROTO_INET, NLM_F_ACK, 0);
  nftnl_table_nlmsg_build_payload(nlh, table.get());
  // The callback runs once for each reply message. Any GETTABLE reply means the table is there.
  Status got = conn.query(nlh, [&](const nlmsghdr&) { out.exists = true; });
  if (!got) {
    // ENOENT means there is no such table. That is not an error here: it returns the empty Rules.
    if (got.error().errnum() == ENOENT) return Rules{};
    return got.error();
  }
  if (!out.exists) return out;

  NftnlRulePtr filter(nftnl_rule_alloc());
  if (!filter) return Error::fromErrno(ENOMEM, "allocating rule");
  nftnl_rule_set_str(filter.get(), NFTNL_RULE_TABLE, name.c_str());
  // The dump names the table, and the callback below still checks family and table itself,
  // skipping any other rule.
  nlh = nftnl_nlmsg_build_hdr(buf, NFT_MSG_GETRULE, NFPROTO_INET, NLM_F_DUMP, 0);
  nftnl_rule_nlmsg_build_payload(nlh, filter.get());
  bool bad = false;
  Status dumped = conn.query(nlh, [&](const nlmsghdr& m) {
    NftnlRulePtr r(nftnl_rule_alloc());
    // A rule that fails to parse does not stop the dump. It is recorded and reported once the dump
    // has finished.
    if (!r || nftnl_rule_nlmsg_parse(&m, r.get()) < 0) {
      bad = true;
      return;
    }
    const char* t = nftnl_rule_get_str(r.get(), NFTNL_RULE_TABLE);
    if (nftnl_rule_get_u32(r.get(), NFTNL_RULE_FAMILY) != NFPROTO_INET || t == nullptr ||
        name != t) {
      return;
    }
    out.rules.push_back(std::move(r));
  });
  if (!dumped) {
    // ENOENT during the dump means the table went away after the first query. That is handled like
    // a missing table.
    if (dumped.error().errnum() == ENOENT) return Rules{};
    return dumped.error();
  }
  if (bad) return Error(Code::kCorrupted, "unparsable nf_tables rule");
  return out;
}

// Calls `f` on each expression of the rule, in rule order. If the iterator cannot be allocated, no
// expression is visited.
template <class F>
void forEachExpr(nftnl_rule* r, F&& f) {
  ExprIterPtr it(nftnl_expr_iter_create(r));
  if (!it) return;
  while (nftnl_expr* e = nftnl_expr_iter_next(it.get())) f(e);
}

}  // namespace

// The first queue statement in dump order wins. `form` keeps its default, kNative, unless that
// statement is the NFQUEUE target.
Result<TableQueue> readTableQueue(NftConn& conn, std::string_view tableName) {
  Result<Rules> rules = readRules(conn, std::string(tableName));
  if (!rules) return rules.error();
  TableQueue out{rules->exists, std::nullopt};
  for (const NftnlRulePtr& r : rules->rules) {
    forEachExpr(r.get(), [&](nftnl_expr* e) {
      // Once a queue number is found, later expressions are skipped, and the check after the
      // lambda also ends the loop over rules.
      if (out.queue) return;
      out.queue = queueOf(e);
      if (out.queue && std::strcmp(nftnl_expr_get_str(e, NFTNL_EXPR_NAME), "target") == 0) {
        out.form = QueueForm::kXtables;
      }
    });
    if (out.queue) break;
  }
  return out;
}

Result<int> switchTableQueue(NftConn& conn, std::string_view tableName, uint16_t from,
                             uint16_t to) {
  Result<Rules> rules = readRules(conn, std::string(tableName));
  if (!rules) return rules.error();
  Result<NftBatch> batch = NftBatch::create();
  if (!batch) return batch.error();
  int replaced = 0;
  for (const NftnlRulePtr& r : rules->rules) {
    bool names = false;
    bool ok = true;
    forEachExpr(r.get(), [&](nftnl_expr* e) {
      // queueOf's nullopt never equals `from`. Every statement in the rule that names `from` is
      // retargeted, not only the first.
      if (queueOf(e) == from) {
        names = true;
        // After one failed retarget the ones that follow are skipped. The rule is then dropped,
        // because the function returns an error.
        ok = ok && retarget(e, to);
      }
    });
    if (!names) continue;
    if (!ok) return Error::fromErrno(ENOMEM, "retargeting a queue statement");
    // Only the handle is left to say which rule is replaced. The position and rule ID that came
    // with the dump are not sent back.
    nftnl_rule_unset(r.get(), NFTNL_RULE_POSITION);
    nftnl_rule_unset(r.get(), NFTNL_RULE_ID);
    const char* chain = nftnl_rule_get_str(r.get(), NFTNL_RULE_CHAIN);
    // The label names the rule by its handle and its chain.
    if (Status s = batch->replaceRule(
            *r, fmt::format("rule {} of chain {}", nftnl_rule_get_u64(r.get(), NFTNL_RULE_HANDLE),
                            chain != nullptr ? chain : ""));
        !s) {
      return s.error();
    }
    ++replaced;
  }
  // When no rule matched, no batch is finished or committed. For example, switching 100 to 101 a
  // second time returns 0.
  if (replaced == 0) return 0;
  if (Status s = batch->finish(); !s) return s.error();
  // All replacements are in one commit, so they take effect together.
  if (Status s = conn.commit(*batch); !s) return s.error();
  return replaced;
}

}  // namespace quellbar
