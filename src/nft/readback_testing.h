#pragma once
// Test helpers that read a table back from the kernel: the rules' expressions as nft prints
// them with --debug=netlink, and the queue statements' settings through libnftnl's own parser
// (this machine's nft cannot print the settings of an xtables target). Header only: tests only.
#include <libmnl/libmnl.h>
#include <libnftnl/expr.h>
#include <libnftnl/rule.h>
#include <netinet/in.h>
// After netinet/in.h, which the kernel's headers then leave alone.
#include <linux/netfilter.h>
#include <linux/netfilter/nf_tables.h>
#include <linux/netfilter/nfnetlink.h>
#include <linux/netfilter/xt_NFQUEUE.h>

#include <cstring>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include "base/cptr.h"
#include "base/error.h"
#include "base/netlink.h"
#include "netns/netns.h"
#include "nft/ruleset.h"

namespace quellbar::testing {

// chain name -> rules in order -> expression lines ("meta load l4proto => reg 1"). A queue
// statement, native or xtables, reads "queue".
using RuleExpressions = std::map<std::string, std::vector<std::vector<std::string>>>;

inline Result<RuleExpressions> listRuleExpressions(const NetNs& ns, const std::string& table) {
  auto out = ns.execOutput({"nft", "--debug=netlink", "list", "table", "inet", table});
  if (!out) return out.error();
  RuleExpressions rules;
  std::istringstream in(*out);
  std::string line;
  std::vector<std::string>* current = nullptr;
  const std::string head = "inet " + table + " ";
  while (std::getline(in, line)) {
    if (line.rfind(head, 0) == 0 && line.find('@') == std::string::npos) {
      std::string chain = line.substr(head.size());
      chain = chain.substr(0, chain.find(' '));
      current = &rules[chain].emplace_back();
    } else if (current != nullptr && line.rfind("  [ ", 0) == 0) {
      std::string expr = line.substr(4, line.size() - 4 - 2);  // between "  [ " and " ]"
      if (expr.rfind("target name NFQUEUE", 0) == 0 || expr.rfind("queue ", 0) == 0) {
        expr = "queue";
      }
      current->push_back(expr);
    } else {
      current = nullptr;
    }
  }
  return rules;
}

struct QueueStatement {
  std::string chain;
  QueueForm form;
  uint16_t num;
  uint16_t total;
  uint16_t flags;  // NFT_QUEUE_FLAG_BYPASS and NFQ_FLAG_BYPASS are both 0x01
};

// Dumps the rules of inet table `table` in the calling thread's namespace and returns every
// queue statement found, in rule order.
inline Result<std::vector<QueueStatement>> dumpQueueStatements(const std::string& table) {
  MnlSocketPtr nl(mnl_socket_open(NETLINK_NETFILTER));
  if (!nl || mnl_socket_bind(nl.get(), 0, MNL_SOCKET_AUTOPID) < 0) {
    return Error::fromErrno(errno, "netlink");
  }
  char buf[MNL_SOCKET_BUFFER_SIZE * 4];
  nlmsghdr* nlh =
      nftnl_nlmsg_build_hdr(buf, NFT_MSG_GETRULE, NFPROTO_INET, NLM_F_DUMP | NLM_F_ACK, 42);
  CPtr<nftnl_rule, nftnl_rule_free> filter(nftnl_rule_alloc());
  nftnl_rule_set_str(filter.get(), NFTNL_RULE_TABLE, table.c_str());
  nftnl_rule_nlmsg_build_payload(nlh, filter.get());
  if (mnl_socket_sendto(nl.get(), nlh, nlh->nlmsg_len) < 0) {
    return Error::fromErrno(errno, "send");
  }
  struct State {
    std::vector<QueueStatement> found;
    std::string error;
  } state;
  auto onRule = [](const nlmsghdr* n, void* data) -> int {
    auto* st = static_cast<State*>(data);
    CPtr<nftnl_rule, nftnl_rule_free> rule(nftnl_rule_alloc());
    if (nftnl_rule_nlmsg_parse(n, rule.get()) < 0) {
      st->error = "unparsable rule";
      return MNL_CB_ERROR;
    }
    const std::string chain = nftnl_rule_get_str(rule.get(), NFTNL_RULE_CHAIN);
    nftnl_expr_iter* it = nftnl_expr_iter_create(rule.get());
    for (nftnl_expr* e = nftnl_expr_iter_next(it); e != nullptr; e = nftnl_expr_iter_next(it)) {
      const std::string name = nftnl_expr_get_str(e, NFTNL_EXPR_NAME);
      if (name == "queue") {
        st->found.push_back({chain, QueueForm::kNative, nftnl_expr_get_u16(e, NFTNL_EXPR_QUEUE_NUM),
                             nftnl_expr_get_u16(e, NFTNL_EXPR_QUEUE_TOTAL),
                             nftnl_expr_get_u16(e, NFTNL_EXPR_QUEUE_FLAGS)});
      } else if (name == "target") {
        uint32_t len = 0;
        const void* info = nftnl_expr_get(e, NFTNL_EXPR_TG_INFO, &len);
        if (std::string(nftnl_expr_get_str(e, NFTNL_EXPR_TG_NAME)) != "NFQUEUE" ||
            nftnl_expr_get_u32(e, NFTNL_EXPR_TG_REV) != 3 || len < sizeof(xt_NFQ_info_v3)) {
          st->error = "unexpected target";
          return MNL_CB_ERROR;
        }
        xt_NFQ_info_v3 v3;
        std::memcpy(&v3, info, sizeof v3);
        st->found.push_back({chain, QueueForm::kXtables, v3.queuenum, v3.queues_total, v3.flags});
      }
    }
    nftnl_expr_iter_destroy(it);
    return MNL_CB_OK;
  };
  const uint32_t portid = mnl_socket_get_portid(nl.get());
  while (true) {
    int n = static_cast<int>(mnl_socket_recvfrom(nl.get(), buf, sizeof buf));
    if (n < 0) return Error::fromErrno(errno, "recv");
    int rc = mnl_cb_run(buf, static_cast<size_t>(n), 42, portid, onRule, &state);
    if (rc < 0) {
      if (!state.error.empty()) return Error(Code::kInternal, state.error);
      return Error::fromErrno(errno, "dump");
    }
    if (rc == MNL_CB_STOP) break;
  }
  return state.found;
}

}  // namespace quellbar::testing
