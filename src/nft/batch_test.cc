/*
 * Tests that turn an NftBatch's bytes back into one line per message and compare those lines with
 * expected lists. describe walks the batch with libmnl, checks the sequence numbers and ack flags,
 * parses each message with libnftnl (set elements by hand) and prints type, names and flags. The
 * RulesetBatch tests build whole rulesets from a config and a set of pod addresses, then compare
 * the lines. The NftBatch tests check how long element lists are split, the labels used in error
 * texts and the misuse that must be refused.
 */
#include "nft/batch.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <linux/netfilter/nf_tables.h>
#include <linux/netfilter/nfnetlink.h>

#include "base/ip.h"
#include "nft/ruleset.h"

namespace quellbar {
namespace {

using ::testing::ElementsAreArray;

// Each set flag adds one word with a leading space, so the result can be appended directly to a
// description. The words always come in the order create, append, excl, replace: NLM_F_CREATE |
// NLM_F_APPEND gives " create append". No known flag gives "".
std::string flagText(uint16_t flags) {
  std::string s;
  if (flags & NLM_F_CREATE) s += " create";
  if (flags & NLM_F_APPEND) s += " append";
  if (flags & NLM_F_EXCL) s += " excl";
  if (flags & NLM_F_REPLACE) s += " replace";
  return s;
}

// Calls f for each attribute in [start, start + len). mnl_attr_ok is given the bytes left up to
// the end, so the walk stops at a truncated attribute or at trailing padding instead of reading
// past the buffer.
template <class F>
void forEachAttr(const void* start, size_t len, F f) {
  const char* end = static_cast<const char*>(start) + len;
  for (auto* a = static_cast<const nlattr*>(start);
       mnl_attr_ok(a, static_cast<int>(end - reinterpret_cast<const char*>(a)));
       a = mnl_attr_next(a)) {
    f(a);
  }
}

// The payload of a nested attribute is itself an attribute list, so the nested walk reuses
// forEachAttr on it.
template <class F>
void forEachNested(const nlattr* nest, F f) {
  forEachAttr(mnl_attr_get_payload(nest), mnl_attr_get_payload_len(nest), f);
}

// Parses every message of a batch back with libnftnl and describes it in one line. Checks the
// framing on the way: batch begin and end around the messages, consecutive sequence numbers,
// an acknowledgement asked for by every message.
std::vector<std::string> describe(const NftBatch& batch) {
  // A copy of the batch that lives for the whole walk, so the header pointers below stay valid.
  std::vector<uint8_t> bytes = batch.bytes();
  std::vector<std::string> out;
  // mnl_nlmsg_next lowers len by each message it steps over; a well-framed batch ends with len
  // exactly 0, which is checked after the loop.
  int len = static_cast<int>(bytes.size());
  // The begin message carries firstSeq and each later message, end included, carries one more.
  uint32_t expectSeq = batch.firstSeq();
  size_t index = 0;
  for (auto* nlh = reinterpret_cast<nlmsghdr*>(bytes.data()); mnl_nlmsg_ok(nlh, len);
       nlh = mnl_nlmsg_next(nlh, &len), ++index) {
    EXPECT_EQ(nlh->nlmsg_seq, expectSeq++);
    // Begin and end do not belong to the nf_tables subsystem, so they are recorded before the
    // subsystem and ack checks that only the inner messages must pass.
    if (nlh->nlmsg_type == NFNL_MSG_BATCH_BEGIN || nlh->nlmsg_type == NFNL_MSG_BATCH_END) {
      out.push_back(nlh->nlmsg_type == NFNL_MSG_BATCH_BEGIN ? "begin" : "end");
      continue;
    }
    EXPECT_EQ(NFNL_SUBSYS_ID(nlh->nlmsg_type), NFNL_SUBSYS_NFTABLES);
    EXPECT_TRUE(nlh->nlmsg_flags & NLM_F_ACK) << "message " << index;
    // Computed once, so every description ends with the same flag words.
    const std::string flags = flagText(nlh->nlmsg_flags);
    switch (NFNL_MSG_TYPE(nlh->nlmsg_type)) {
      case NFT_MSG_NEWTABLE:
      case NFT_MSG_DELTABLE: {
        NftnlTablePtr t(nftnl_table_alloc());
        EXPECT_EQ(nftnl_table_nlmsg_parse(nlh, t.get()), 0);
        out.push_back(fmt::format(
            "{} {} {}{}", NFNL_MSG_TYPE(nlh->nlmsg_type) == NFT_MSG_NEWTABLE ? "table" : "deltable",
            nftnl_table_get_u32(t.get(), NFTNL_TABLE_FAMILY),
            nftnl_table_get_str(t.get(), NFTNL_TABLE_NAME), flags));
        break;
      }
      case NFT_MSG_NEWSET: {
        NftnlSetPtr s(nftnl_set_alloc());
        EXPECT_EQ(nftnl_set_nlmsg_parse(nlh, s.get()), 0);
        out.push_back(fmt::format("set {} type {} len {} flags {}{}",
                                  nftnl_set_get_str(s.get(), NFTNL_SET_NAME),
                                  nftnl_set_get_u32(s.get(), NFTNL_SET_KEY_TYPE),
                                  nftnl_set_get_u32(s.get(), NFTNL_SET_KEY_LEN),
                                  nftnl_set_get_u32(s.get(), NFTNL_SET_FLAGS), flags));
        break;
      }
      case NFT_MSG_NEWSETELEM: {
        // Read by hand: libnftnl numbers the nested elements 1, 2, ... when it builds them (the
        // kernel does not look), but its parser takes only the type NFTA_LIST_ELEM.
        std::string set, keys;
        int n = 0;
        // The attributes start after the nfgenmsg header. Their length is the message length minus
        // the netlink header and the aligned nfgenmsg.
        forEachAttr(mnl_nlmsg_get_payload_offset(nlh, sizeof(nfgenmsg)),
                    nlh->nlmsg_len - MNL_NLMSG_HDRLEN - MNL_ALIGN(sizeof(nfgenmsg)),
                    [&](const nlattr* attr) {
                      if (mnl_attr_get_type(attr) == NFTA_SET_ELEM_LIST_SET)
                        set = mnl_attr_get_str(attr);
                      if (mnl_attr_get_type(attr) != NFTA_SET_ELEM_LIST_ELEMENTS) return;
                      forEachNested(attr, [&](const nlattr* elem) {
                        ++n;
                        forEachNested(elem, [&](const nlattr* field) {
                          if (mnl_attr_get_type(field) != NFTA_SET_ELEM_KEY) return;
                          forEachNested(field, [&](const nlattr* value) {
                            if (mnl_attr_get_type(value) == NFTA_DATA_VALUE && n <= 2) {
                              keys += " " + ipToString(std::span(static_cast<const uint8_t*>(
                                                                     mnl_attr_get_payload(value)),
                                                                 mnl_attr_get_payload_len(value)));
                            }
                          });
                        });
                      });
                    });
        out.push_back(fmt::format("elements {} {}{}{}", set, n, keys, flags));
        break;
      }
      case NFT_MSG_NEWCHAIN: {
        NftnlChainPtr c(nftnl_chain_alloc());
        EXPECT_EQ(nftnl_chain_nlmsg_parse(nlh, c.get()), 0);
        // The expected lines depend on the chain having no policy attribute, so its presence fails
        // the test here rather than showing up in a line.
        EXPECT_FALSE(nftnl_chain_is_set(c.get(), NFTNL_CHAIN_POLICY)) << "no policy is sent";
        out.push_back(fmt::format("chain {} {} hook {} prio {}{}",
                                  nftnl_chain_get_str(c.get(), NFTNL_CHAIN_NAME),
                                  nftnl_chain_get_str(c.get(), NFTNL_CHAIN_TYPE),
                                  nftnl_chain_get_u32(c.get(), NFTNL_CHAIN_HOOKNUM),
                                  nftnl_chain_get_s32(c.get(), NFTNL_CHAIN_PRIO), flags));
        break;
      }
      case NFT_MSG_NEWRULE: {
        NftnlRulePtr r(nftnl_rule_alloc());
        EXPECT_EQ(nftnl_rule_nlmsg_parse(nlh, r.get()), 0);
        std::string exprs;
        // Expression names are collected in rule order. The iterator is destroyed by hand because
        // it has no owning wrapper here.
        nftnl_expr_iter* it = nftnl_expr_iter_create(r.get());
        for (nftnl_expr* e = nftnl_expr_iter_next(it); e != nullptr; e = nftnl_expr_iter_next(it)) {
          exprs += std::string(" ") + nftnl_expr_get_str(e, NFTNL_EXPR_NAME);
        }
        nftnl_expr_iter_destroy(it);
        out.push_back(fmt::format("rule {}:{}{}", nftnl_rule_get_str(r.get(), NFTNL_RULE_CHAIN),
                                  exprs, flags));
        break;
      }
      default:
        ADD_FAILURE() << "unexpected message type " << nlh->nlmsg_type;
    }
  }
  // Leftover bytes would mean the last message's length does not match the buffer.
  EXPECT_EQ(len, 0) << "trailing bytes";
  // expectSeq rose once per message, begin and end included: firstSeq + messageCount + 2. The end
  // message therefore carried lastMessageSeq + 1.
  EXPECT_EQ(expectSeq, batch.lastMessageSeq() + 2);
  return out;
}

// Expected start of every ruleset: batch begin, then the table is added, deleted and added again.
const std::vector<std::string> kTableReset = {"begin", "table 1 quellbar create",
                                              "deltable 1 quellbar", "table 1 quellbar create"};
// Set lines read name, key type, key length in bytes (4 for IPv4, 16 for IPv6), set flags and
// message flags.
const std::string kSetV4 = "set podips-v4 type 7 len 4 flags 0 create";
const std::string kSetV6 = "set podips-v6 type 8 len 16 flags 0 create";
// The postrouting chain and its three fixed rules. Each rule is shown as the names of its
// expressions.
const std::vector<std::string> kPostrouting = {
    "chain postrouting filter hook 4 prio 95 create",
    "rule postrouting: meta cmp meta cmp immediate create append",
    "rule postrouting: meta cmp immediate create append",
    "rule postrouting: ct bitwise cmp immediate create append"};
// Suffix shared by the lookup rules of both chains; callers prefix it with "rule <chain>".
const std::string kLookupRuleNative = ": meta cmp payload lookup queue create append";
const std::string kDnsRule = "rule postrouting: meta cmp payload cmp immediate create append";

// Joins the expected line groups in order, so each case states its message sequence section by
// section.
std::vector<std::string> concat(std::initializer_list<std::vector<std::string>> parts) {
  std::vector<std::string> out;
  for (const auto& p : parts) out.insert(out.end(), p.begin(), p.end());
  return out;
}

TEST(RulesetBatch, HoldsTheMessagesInOrder) {
  // The native form puts four lookup rules in each chain.
  std::vector<std::string> lookups(4, "rule postrouting" + kLookupRuleNative);
  std::vector<std::string> preLookups(4, "rule prerouting" + kLookupRuleNative);
  const std::vector<std::string> prerouting = {
      "chain prerouting filter hook 0 prio -95 create",
      "rule prerouting: meta cmp immediate create append",
      "rule prerouting: meta cmp payload cmp immediate create append"};
  struct Case {
    const char* name;
    RulesetConfig config;
    std::vector<std::string> ips;
    std::vector<std::string> want;
  };
  // Built field by field: g++ 12 at -O3 takes the defaulted table name of a designated
  // initializer inside this array for uninitialized.
  auto settings = [](bool queueAll, bool dnsWorkaround) {
    RulesetConfig c;
    c.queueAll = queueAll;
    c.dnsWorkaround = dnsWorkaround;
    return c;
  };
  // In the first case the addresses go in mixed and unsorted. The expected lines show the IPv4
  // ones sorted and split from the IPv6 one. With queueAll (third case) no sets or element
  // messages are expected even though an address is given.
  const Case cases[] = {
      {"addresses of both families",
       {},
       {"10.200.0.11", "fd00:200::a", "10.200.0.10"},
       concat({kTableReset,
               {kSetV4, "elements podips-v4 2 10.200.0.10 10.200.0.11 create", kSetV6,
                "elements podips-v6 1 fd00:200::a create"},
               kPostrouting,
               lookups,
               {"end"}})},
      {"no addresses: no element messages",
       {},
       {},
       concat({kTableReset, {kSetV4, kSetV6}, kPostrouting, lookups, {"end"}})},
      {"admin switch and dns workaround",
       settings(true, true),
       {"10.200.0.10"},
       concat({kTableReset,
               {kPostrouting[0], kDnsRule},
               {kPostrouting.begin() + 1, kPostrouting.end()},
               {"rule postrouting: queue create append"},
               prerouting,
               {"rule prerouting: queue create append", "end"}})},
      {"dns workaround",
       settings(false, true),
       {"fd00:200::a"},
       concat(
           {kTableReset,
            {kSetV4, kSetV6, "elements podips-v6 1 fd00:200::a create", kPostrouting[0], kDnsRule},
            {kPostrouting.begin() + 1, kPostrouting.end()},
            lookups,
            prerouting,
            preLookups,
            {"end"}})},
  };
  // SCOPED_TRACE names the failing case, since all cases share one EXPECT_THAT.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    PodAddressCollector ips;
    for (const auto& ip : c.ips) ips.add(ip);
    auto built = RulesetBatch::build(c.config, ips.take(), QueueForm::kNative);
    ASSERT_TRUE(built) << built.error().message();
    EXPECT_THAT(describe(built->batch()), ElementsAreArray(c.want));
  }
}

// In the xtables form the message just before the end holds a target where the native form has a
// queue. holdsQueueStatement matches the last message's sequence number and not the one before it.
TEST(RulesetBatch, XtablesFormPutsTheTargetWhereTheQueueWas) {
  RulesetConfig config;
  config.queueAll = true;
  auto built = RulesetBatch::build(config, {}, QueueForm::kXtables);
  ASSERT_TRUE(built);
  EXPECT_EQ(built->queueForm(), QueueForm::kXtables);
  std::vector<std::string> d = describe(built->batch());
  ASSERT_GE(d.size(), 2u);
  EXPECT_EQ(d[d.size() - 2], "rule postrouting: target create append");
  EXPECT_TRUE(built->holdsQueueStatement(built->batch().lastMessageSeq()));
  EXPECT_FALSE(built->holdsQueueStatement(built->batch().lastMessageSeq() - 1));
}

TEST(NftBatch, SplitsLongElementListsAndNamesEachMessage) {
  PodAddressCollector ips;
  for (int i = 0; i < 2500; ++i) ips.add(fmt::format("10.0.{}.{}", i / 256, i % 256));
  auto built = RulesetBatch::build(RulesetConfig{}, ips.take(), QueueForm::kNative);
  ASSERT_TRUE(built);
  std::vector<std::string> d = describe(built->batch());
  ASSERT_GE(d.size(), 8u);
  EXPECT_EQ(d[5], "elements podips-v4 1024 10.0.0.0 10.0.0.1 create");
  EXPECT_EQ(d[6], "elements podips-v4 1024 10.0.4.0 10.0.4.1 create");
  EXPECT_EQ(d[7], "elements podips-v4 452 10.0.8.0 10.0.8.1 create");
  const NftBatch& b = built->batch();
  // firstSeq + 6 is d[6], the second chunk, labelled with element indexes 1024..2047. firstSeq
  // itself is the begin message, which has no label.
  EXPECT_EQ(b.label(b.firstSeq() + 6), "NEWSETELEM elements 1024..2047 of set podips-v4");
  EXPECT_EQ(b.label(b.lastMessageSeq()), "NEWRULE rule 8 of chain postrouting");
  EXPECT_EQ(b.label(b.firstSeq()), "");
}

// Each wrong call must fail without throwing, and the batch stays usable up to finish.
TEST(NftBatch, RejectsMisuse) {
  auto batch = NftBatch::create();
  ASSERT_TRUE(batch);
  NftnlSetPtr set(nftnl_set_alloc());
  nftnl_set_set_str(set.get(), NFTNL_SET_TABLE, "t");
  nftnl_set_set_str(set.get(), NFTNL_SET_NAME, "s");
  const uint8_t keys[6] = {};
  // 6 bytes with a key length of 4 leave a partial key. A key length of 0 is refused as well, and
  // so is a set with no table or name.
  EXPECT_FALSE(batch->addSetElements(*set, keys, 4)) << "6 bytes are no whole number of keys";
  EXPECT_FALSE(batch->addSetElements(*set, keys, 0));
  NftnlSetPtr nameless(nftnl_set_alloc());
  EXPECT_FALSE(batch->addSetElements(*nameless, keys, 2));
  // Only the first finish succeeds. After the end message, adding anything fails.
  ASSERT_TRUE(batch->finish());
  EXPECT_FALSE(batch->finish());
  NftnlTablePtr table(nftnl_table_alloc());
  EXPECT_FALSE(batch->addTable(*table)) << "nothing is added after the end";
}

}  // namespace
}  // namespace quellbar
