#pragma once
// Helpers for tests and benchmarks of the kernel queue, header only: binaries that include it
// link netns, libnftnl, libmnl and libnetfilter_queue.
//
// - addQueueRule: a table of its own in a namespace whose rule queues packets through the
//   xtables NFQUEUE target (this also works on kernels without the native queue expression).
// - readQueueStats: the kernel's statistics of the queues of a namespace.
// - BaselineReader: the leanest possible reader of a queue, accepting everything; the rate it
//   sustains is what the agent is measured against.
// - ConnectionTestbed and openConnections: a node with two pods whose new TCP connections the
//   node queues in postrouting, a server that keeps up with a connection flood, and a
//   generator of many short connections between the pods.
#include <arpa/inet.h>
#include <libmnl/libmnl.h>
#include <libnetfilter_queue/libnetfilter_queue.h>
#include <libnftnl/chain.h>
#include <libnftnl/expr.h>
#include <libnftnl/rule.h>
#include <libnftnl/table.h>
#include <linux/netfilter.h>
#include <linux/netfilter/nf_conntrack_common.h>
#include <linux/netfilter/nf_tables.h>
#include <linux/netfilter/xt_NFQUEUE.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <charconv>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "base/cptr.h"
#include "base/error.h"
#include "base/netlink.h"
#include "netns/netns.h"

namespace quellbar::testing {

// A rule "[meta l4proto P] [th dport D] [ct state new] queue num N [bypass]" in the base chain
// "c" of the inet table `table`, hooked at `hook` with priority 0.
struct QueueRule {
  std::string table = "nfqtest";
  uint32_t hook = NF_INET_POST_ROUTING;
  uint8_t l4proto = 0;   // IPPROTO_*; 0 matches every protocol
  uint16_t dport = 0;    // 0 matches every port; needs l4proto TCP or UDP
  bool newOnly = false;  // only packets that open a connection (ct state new)
  uint16_t queueNum = 0;
  bool bypass = false;  // accept packets while no program is bound to the queue
};

namespace nfqueue_testing_internal {

using NftRulePtr = CPtr<nftnl_rule, nftnl_rule_free>;
using NftExprPtr = CPtr<nftnl_expr, nftnl_expr_free>;

inline void addExpr(nftnl_rule* rule, NftExprPtr expr) {
  nftnl_rule_add_expr(rule, expr.release());
}

inline NftExprPtr cmp(uint32_t op, const void* data, uint32_t len) {
  NftExprPtr e(nftnl_expr_alloc("cmp"));
  nftnl_expr_set_u32(e.get(), NFTNL_EXPR_CMP_SREG, NFT_REG_1);
  nftnl_expr_set_u32(e.get(), NFTNL_EXPR_CMP_OP, op);
  nftnl_expr_set(e.get(), NFTNL_EXPR_CMP_DATA, data, len);
  return e;
}

// Sends one batch and waits for every acknowledgement; the first error wins.
inline Status sendBatch(mnl_socket* nl, mnl_nlmsg_batch* batch) {
  if (mnl_socket_sendto(nl, mnl_nlmsg_batch_head(batch), mnl_nlmsg_batch_size(batch)) < 0) {
    return Error::fromErrno(errno, "send nf_tables batch");
  }
  const unsigned portid = mnl_socket_get_portid(nl);
  std::vector<char> buf(MNL_SOCKET_BUFFER_SIZE);
  // Three messages ask for an acknowledgement; errors come as answers to their own message.
  for (int acks = 0; acks < 3;) {
    pollfd p = {mnl_socket_get_fd(nl), POLLIN, 0};
    if (poll(&p, 1, 2000) <= 0) return Error(Code::kTimeout, "no answer to the nf_tables batch");
    const ssize_t n = mnl_socket_recvfrom(nl, buf.data(), buf.size());
    if (n < 0) return Error::fromErrno(errno, "receive nf_tables answer");
    int len = static_cast<int>(n);
    for (auto* nlh = reinterpret_cast<nlmsghdr*>(buf.data()); mnl_nlmsg_ok(nlh, len);
         nlh = mnl_nlmsg_next(nlh, &len)) {
      if (nlh->nlmsg_type != NLMSG_ERROR || nlh->nlmsg_pid != portid) continue;
      const auto* err = static_cast<const nlmsgerr*>(mnl_nlmsg_get_payload(nlh));
      if (err->error != 0) return Error::fromErrno(-err->error, "nf_tables batch");
      ++acks;
    }
  }
  return okStatus();
}

}  // namespace nfqueue_testing_internal

// Installs the table, chain and rule of `rule` inside `ns`, in one transaction. The table goes
// with the namespace.
inline Status addQueueRule(const NetNs& ns, const QueueRule& rule) {
  using namespace nfqueue_testing_internal;
  auto entered = ScopedNetNsEnter::enter(ns);
  if (!entered) return entered.error();
  MnlSocketPtr nl(mnl_socket_open(NETLINK_NETFILTER));
  if (!nl || mnl_socket_bind(nl.get(), 0, MNL_SOCKET_AUTOPID) < 0) {
    return Error::fromErrno(errno, "nf_tables socket");
  }

  CPtr<nftnl_table, nftnl_table_free> table(nftnl_table_alloc());
  nftnl_table_set_str(table.get(), NFTNL_TABLE_NAME, rule.table.c_str());
  nftnl_table_set_u32(table.get(), NFTNL_TABLE_FAMILY, NFPROTO_INET);

  CPtr<nftnl_chain, nftnl_chain_free> chain(nftnl_chain_alloc());
  nftnl_chain_set_str(chain.get(), NFTNL_CHAIN_TABLE, rule.table.c_str());
  nftnl_chain_set_str(chain.get(), NFTNL_CHAIN_NAME, "c");
  nftnl_chain_set_str(chain.get(), NFTNL_CHAIN_TYPE, "filter");
  nftnl_chain_set_u32(chain.get(), NFTNL_CHAIN_HOOKNUM, rule.hook);
  nftnl_chain_set_s32(chain.get(), NFTNL_CHAIN_PRIO, 0);

  NftRulePtr r(nftnl_rule_alloc());
  nftnl_rule_set_str(r.get(), NFTNL_RULE_TABLE, rule.table.c_str());
  nftnl_rule_set_str(r.get(), NFTNL_RULE_CHAIN, "c");
  nftnl_rule_set_u32(r.get(), NFTNL_RULE_FAMILY, NFPROTO_INET);
  if (rule.l4proto != 0) {
    NftExprPtr meta(nftnl_expr_alloc("meta"));
    nftnl_expr_set_u32(meta.get(), NFTNL_EXPR_META_KEY, NFT_META_L4PROTO);
    nftnl_expr_set_u32(meta.get(), NFTNL_EXPR_META_DREG, NFT_REG_1);
    addExpr(r.get(), std::move(meta));
    addExpr(r.get(), cmp(NFT_CMP_EQ, &rule.l4proto, 1));
  }
  if (rule.dport != 0) {
    NftExprPtr payload(nftnl_expr_alloc("payload"));
    nftnl_expr_set_u32(payload.get(), NFTNL_EXPR_PAYLOAD_DREG, NFT_REG_1);
    nftnl_expr_set_u32(payload.get(), NFTNL_EXPR_PAYLOAD_BASE, NFT_PAYLOAD_TRANSPORT_HEADER);
    nftnl_expr_set_u32(payload.get(), NFTNL_EXPR_PAYLOAD_OFFSET, 2);
    nftnl_expr_set_u32(payload.get(), NFTNL_EXPR_PAYLOAD_LEN, 2);
    addExpr(r.get(), std::move(payload));
    const uint16_t port = htons(rule.dport);
    addExpr(r.get(), cmp(NFT_CMP_EQ, &port, 2));
  }
  if (rule.newOnly) {
    NftExprPtr ct(nftnl_expr_alloc("ct"));
    nftnl_expr_set_u32(ct.get(), NFTNL_EXPR_CT_KEY, NFT_CT_STATE);
    nftnl_expr_set_u32(ct.get(), NFTNL_EXPR_CT_DREG, NFT_REG_1);
    addExpr(r.get(), std::move(ct));
    NftExprPtr bitwise(nftnl_expr_alloc("bitwise"));
    const uint32_t mask = 1u << (IP_CT_NEW + 1);  // NF_CT_STATE_BIT(IP_CT_NEW)
    const uint32_t zero = 0;
    nftnl_expr_set_u32(bitwise.get(), NFTNL_EXPR_BITWISE_SREG, NFT_REG_1);
    nftnl_expr_set_u32(bitwise.get(), NFTNL_EXPR_BITWISE_DREG, NFT_REG_1);
    nftnl_expr_set_u32(bitwise.get(), NFTNL_EXPR_BITWISE_LEN, 4);
    nftnl_expr_set(bitwise.get(), NFTNL_EXPR_BITWISE_MASK, &mask, 4);
    nftnl_expr_set(bitwise.get(), NFTNL_EXPR_BITWISE_XOR, &zero, 4);
    addExpr(r.get(), std::move(bitwise));
    addExpr(r.get(), cmp(NFT_CMP_NEQ, &zero, 4));
  }
  NftExprPtr target(nftnl_expr_alloc("target"));
  // The expression takes ownership of the info block and frees it with free().
  auto* info = static_cast<xt_NFQ_info_v3*>(calloc(1, sizeof(xt_NFQ_info_v3)));
  info->queuenum = rule.queueNum;
  info->queues_total = 1;
  info->flags = rule.bypass ? NFQ_FLAG_BYPASS : 0;
  nftnl_expr_set_str(target.get(), NFTNL_EXPR_TG_NAME, "NFQUEUE");
  nftnl_expr_set_u32(target.get(), NFTNL_EXPR_TG_REV, 3);
  nftnl_expr_set(target.get(), NFTNL_EXPR_TG_INFO, info, sizeof(*info));
  addExpr(r.get(), std::move(target));

  std::vector<char> buf(MNL_SOCKET_BUFFER_SIZE * 2);
  CPtr<mnl_nlmsg_batch, mnl_nlmsg_batch_stop> batch(mnl_nlmsg_batch_start(buf.data(), buf.size()));
  uint32_t seq = 1;
  nftnl_batch_begin(static_cast<char*>(mnl_nlmsg_batch_current(batch.get())), seq++);
  mnl_nlmsg_batch_next(batch.get());
  nlmsghdr* nlh =
      nftnl_table_nlmsg_build_hdr(static_cast<char*>(mnl_nlmsg_batch_current(batch.get())),
                                  NFT_MSG_NEWTABLE, NFPROTO_INET, NLM_F_CREATE | NLM_F_ACK, seq++);
  nftnl_table_nlmsg_build_payload(nlh, table.get());
  mnl_nlmsg_batch_next(batch.get());
  nlh =
      nftnl_chain_nlmsg_build_hdr(static_cast<char*>(mnl_nlmsg_batch_current(batch.get())),
                                  NFT_MSG_NEWCHAIN, NFPROTO_INET, NLM_F_CREATE | NLM_F_ACK, seq++);
  nftnl_chain_nlmsg_build_payload(nlh, chain.get());
  mnl_nlmsg_batch_next(batch.get());
  nlh = nftnl_rule_nlmsg_build_hdr(static_cast<char*>(mnl_nlmsg_batch_current(batch.get())),
                                   NFT_MSG_NEWRULE, NFPROTO_INET,
                                   NLM_F_CREATE | NLM_F_APPEND | NLM_F_ACK, seq++);
  nftnl_rule_nlmsg_build_payload(nlh, r.get());
  mnl_nlmsg_batch_next(batch.get());
  nftnl_batch_end(static_cast<char*>(mnl_nlmsg_batch_current(batch.get())), seq++);
  mnl_nlmsg_batch_next(batch.get());
  return sendBatch(nl.get(), batch.get());
}

// One line of /proc/net/netfilter/nfnetlink_queue.
struct QueueStats {
  uint32_t queueNum = 0;
  uint32_t portId = 0;
  uint32_t queueTotal = 0;  // packets waiting for a verdict
  uint32_t copyMode = 0;
  uint32_t copyRange = 0;
  uint32_t queueDropped = 0;      // dropped because the queue was full
  uint32_t queueUserDropped = 0;  // not delivered to the socket (receive buffer full)
  uint32_t idSequence = 0;
};

// The queues bound in `ns`, as the kernel lists them.
inline Result<std::vector<QueueStats>> readQueueStats(const NetNs& ns) {
  auto text = ns.execOutput({"cat", "/proc/net/netfilter/nfnetlink_queue"});
  if (!text) return text.error();
  std::vector<QueueStats> out;
  std::istringstream lines(*text);
  for (std::string line; std::getline(lines, line);) {
    uint32_t v[9];
    const char* p = line.data();
    const char* end = line.data() + line.size();
    int i = 0;
    for (; i < 9 && p < end; ++i) {
      while (p < end && *p == ' ') ++p;
      auto r = std::from_chars(p, end, v[i]);
      if (r.ec != std::errc()) break;
      p = r.ptr;
    }
    if (i != 9) return Error(Code::kInvalidArgument, "unexpected statistics line: " + line);
    out.push_back({v[0], v[1], v[2], v[3], v[4], v[5], v[6], v[7]});
  }
  return out;
}

// The leanest reader of a queue: libnetfilter_queue's message helpers over a blocking libmnl
// socket, copy mode packet with a copy range of 128, every packet accepted at once. It binds in
// the namespace given and reads on a thread of its own until destroyed. The baseline that the
// agent's own packet path is compared with.
class BaselineReader {
 public:
  static Result<std::unique_ptr<BaselineReader>> start(const NetNs& ns, uint16_t queueNum) {
    auto entered = ScopedNetNsEnter::enter(ns);
    if (!entered) return entered.error();
    MnlSocketPtr nl(mnl_socket_open(NETLINK_NETFILTER));
    if (!nl || mnl_socket_bind(nl.get(), 0, MNL_SOCKET_AUTOPID) < 0) {
      return Error::fromErrno(errno, "nfqueue socket");
    }
    // A short receive time-out lets the thread see that it is to stop.
    timeval tv = {0, 100 * 1000};
    setsockopt(mnl_socket_get_fd(nl.get()), SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    std::vector<char> buf(MNL_SOCKET_BUFFER_SIZE);
    nlmsghdr* nlh = nfq_nlmsg_put(buf.data(), NFQNL_MSG_CONFIG, queueNum);
    nfq_nlmsg_cfg_put_cmd(nlh, AF_INET, NFQNL_CFG_CMD_BIND);
    if (Status s = request(nl.get(), nlh, buf); !s) return s.error();
    nlh = nfq_nlmsg_put(buf.data(), NFQNL_MSG_CONFIG, queueNum);
    nfq_nlmsg_cfg_put_params(nlh, NFQNL_COPY_PACKET, 128);
    if (Status s = request(nl.get(), nlh, buf); !s) return s.error();
    return std::unique_ptr<BaselineReader>(new BaselineReader(std::move(nl), queueNum));
  }

  ~BaselineReader() {
    thread_.request_stop();
    thread_.join();
  }

  uint64_t accepted() const { return accepted_.load(std::memory_order_relaxed); }

  // The median time from reading a packet's message to having sent its verdict, over the
  // packets so far (at most the first kTimedPackets), in microseconds; nullopt before the
  // first packet. The verdict send carries the kernel's reinjection of the packet, which on
  // veth pairs delivers it (and what it sets off) before the call returns.
  std::optional<double> callbackMedianMicros() const {
    const size_t n = std::min<size_t>(timed_.load(std::memory_order_acquire), kTimedPackets);
    if (n == 0) return std::nullopt;
    std::vector<uint32_t> ns(callbackNs_.begin(), callbackNs_.begin() + static_cast<ptrdiff_t>(n));
    std::nth_element(ns.begin(), ns.begin() + static_cast<ptrdiff_t>(n / 2), ns.end());
    return ns[n / 2] / 1000.0;
  }

 private:
  static constexpr size_t kTimedPackets = 1 << 20;

  BaselineReader(MnlSocketPtr nl, uint16_t queueNum)
      : nl_(std::move(nl)),
        queueNum_(queueNum),
        callbackNs_(kTimedPackets),
        thread_([this](std::stop_token s) { run(s); }) {}

  static Status request(mnl_socket* nl, nlmsghdr* nlh, std::vector<char>& buf) {
    nlh->nlmsg_flags |= NLM_F_ACK;
    if (mnl_socket_sendto(nl, nlh, nlh->nlmsg_len) < 0) return Error::fromErrno(errno, "send");
    const ssize_t n = mnl_socket_recvfrom(nl, buf.data(), buf.size());
    if (n < 0) return Error::fromErrno(errno, "receive");
    if (mnl_cb_run(buf.data(), n, 0, mnl_socket_get_portid(nl), nullptr, nullptr) < 0) {
      return Error::fromErrno(errno, "queue configuration");
    }
    return okStatus();
  }

  void run(std::stop_token stop) {
    std::vector<char> buf(0xffff + (MNL_SOCKET_BUFFER_SIZE / 2));
    char out[MNL_SOCKET_BUFFER_SIZE];
    while (!stop.stop_requested()) {
      const ssize_t n = mnl_socket_recvfrom(nl_.get(), buf.data(), buf.size());
      if (n < 0) continue;
      int len = static_cast<int>(n);
      for (auto* nlh = reinterpret_cast<nlmsghdr*>(buf.data()); mnl_nlmsg_ok(nlh, len);
           nlh = mnl_nlmsg_next(nlh, &len)) {
        const auto start = std::chrono::steady_clock::now();
        nlattr* attr[NFQA_MAX + 1] = {};
        if (nfq_nlmsg_parse(nlh, attr) < 0 || attr[NFQA_PACKET_HDR] == nullptr) continue;
        auto* ph = static_cast<nfqnl_msg_packet_hdr*>(mnl_attr_get_payload(attr[NFQA_PACKET_HDR]));
        nlmsghdr* v = nfq_nlmsg_put(out, NFQNL_MSG_VERDICT, queueNum_);
        nfq_nlmsg_verdict_put(v, static_cast<int>(ntohl(ph->packet_id)), NF_ACCEPT);
        if (mnl_socket_sendto(nl_.get(), v, v->nlmsg_len) >= 0) {
          accepted_.fetch_add(1, std::memory_order_relaxed);
        }
        const size_t i = timed_.load(std::memory_order_relaxed);
        if (i < kTimedPackets) {
          callbackNs_[i] = static_cast<uint32_t>(
              std::min<int64_t>((std::chrono::steady_clock::now() - start).count(), UINT32_MAX));
          timed_.store(i + 1, std::memory_order_release);
        }
      }
    }
  }

  MnlSocketPtr nl_;
  uint16_t queueNum_;
  std::atomic<uint64_t> accepted_{0};
  std::vector<uint32_t> callbackNs_;  // written by the reader thread only
  std::atomic<size_t> timed_{0};
  std::jthread thread_;
};

// A TCP server for connection floods: a listen backlog of 4096 and a thread that does nothing
// but accept and close, so that the accept queue never overflows (an overflow drops the SYN
// and costs the client a one-second retransmission). Counts the connections it took.
class AcceptingServer {
 public:
  static Result<std::unique_ptr<AcceptingServer>> start(const NetNs& ns, const std::string& addr,
                                                        uint16_t port) {
    sockaddr_in sa{};
    sa.sin_family = AF_INET;
    sa.sin_port = htons(port);
    if (inet_pton(AF_INET, addr.c_str(), &sa.sin_addr) != 1) {
      return Error(Code::kInvalidArgument, "not an IPv4 address: " + addr);
    }
    auto entered = ScopedNetNsEnter::enter(ns);
    if (!entered) return entered.error();
    const int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return Error::fromErrno(errno, "socket");
    const int one = 1;
    setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    if (bind(fd, reinterpret_cast<const sockaddr*>(&sa), sizeof sa) != 0 || listen(fd, 4096) != 0) {
      Error e = Error::fromErrno(errno, "listen on " + addr);
      ::close(fd);
      return e;
    }
    return std::unique_ptr<AcceptingServer>(new AcceptingServer(fd));
  }

  ~AcceptingServer() {
    thread_.request_stop();
    shutdown(fd_, SHUT_RDWR);  // wakes the blocked accept()
    thread_.join();
    ::close(fd_);
  }

  uint64_t accepted() const { return accepted_.load(std::memory_order_relaxed); }

 private:
  explicit AcceptingServer(int fd)
      : fd_(fd), thread_([this](std::stop_token stop) { run(stop); }) {}

  void run(std::stop_token stop) {
    while (!stop.stop_requested()) {
      const int c = accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC);
      if (c >= 0) {
        accepted_.fetch_add(1, std::memory_order_relaxed);
        ::close(c);
      } else if (errno != EINTR && errno != ECONNABORTED) {
        return;  // shut down
      }
    }
  }

  int fd_;
  std::atomic<uint64_t> accepted_{0};
  std::jthread thread_;
};

// A node with two pods: pod 0 connects, pod 1 listens on port kPort of its IPv4 address. With
// a queue number given, the node's postrouting queues every new TCP connection to it (bypass
// on, so nothing stalls while no reader is bound); without, the node has no ruleset and the
// agent under test installs its own.
class ConnectionTestbed {
 public:
  static constexpr uint16_t kPort = 8080;

  static Result<std::unique_ptr<ConnectionTestbed>> create(std::optional<uint16_t> queueNum) {
    auto node = Node::create();
    if (!node) return node.error();
    for (int i = 0; i < 2; ++i) {
      if (auto pod = (*node)->addPod(); !pod) return pod.error();
    }
    if (queueNum) {
      QueueRule rule;
      rule.table = "bench";
      rule.hook = NF_INET_POST_ROUTING;
      rule.l4proto = IPPROTO_TCP;
      rule.newOnly = true;
      rule.queueNum = *queueNum;
      rule.bypass = true;
      if (Status s = addQueueRule((*node)->ns(), rule); !s) return s.error();
    }
    auto listener = AcceptingServer::start((*node)->pod(1).ns, (*node)->pod(1).ipv4, kPort);
    if (!listener) return listener.error();
    return std::unique_ptr<ConnectionTestbed>(
        new ConnectionTestbed(std::move(*node), std::move(*listener)));
  }

  Node& node() { return *node_; }
  const NetNs& client() { return node_->pod(0).ns; }
  const std::string& serverAddress() { return node_->pod(1).ipv4; }
  AcceptingServer& server() { return *listener_; }

 private:
  ConnectionTestbed(std::unique_ptr<Node> node, std::unique_ptr<AcceptingServer> listener)
      : node_(std::move(node)), listener_(std::move(listener)) {}
  std::unique_ptr<Node> node_;
  std::unique_ptr<AcceptingServer> listener_;
};

struct ConnectionRun {
  uint64_t connected = 0;
  uint64_t failed = 0;
  int firstErrno = 0;                   // of the first failed connection
  std::chrono::nanoseconds slowest{0};  // the longest connect()
  std::chrono::nanoseconds elapsed{0};
  double perSecond() const {
    return elapsed.count() == 0
               ? 0
               : static_cast<double>(connected) * 1e9 / static_cast<double>(elapsed.count());
  }
};

// Opens `perThread` TCP connections one after another on each of `threads` threads, all from
// inside `from` to addr:port, each closed at once with a reset (no TIME_WAIT, so ports are
// not used up). A connect that fails or takes longer than `timeout` counts as failed.
inline Result<ConnectionRun> openConnections(
    const NetNs& from, const std::string& addr, uint16_t port, int threads, int perThread,
    std::chrono::milliseconds timeout = std::chrono::milliseconds(2000)) {
  sockaddr_in sa{};
  sa.sin_family = AF_INET;
  sa.sin_port = htons(port);
  if (inet_pton(AF_INET, addr.c_str(), &sa.sin_addr) != 1) {
    return Error(Code::kInvalidArgument, "not an IPv4 address: " + addr);
  }
  std::atomic<uint64_t> connected{0};
  std::atomic<uint64_t> failed{0};
  std::atomic<int> firstErrno{0};
  std::atomic<int64_t> slowestNs{0};
  std::atomic<bool> enterFailed{false};
  const auto start = std::chrono::steady_clock::now();
  {
    std::vector<std::jthread> workers;
    workers.reserve(static_cast<size_t>(threads));
    for (int t = 0; t < threads; ++t) {
      workers.emplace_back([&] {
        auto entered = ScopedNetNsEnter::enter(from);
        if (!entered) {
          enterFailed = true;
          return;
        }
        const timeval tv = {static_cast<time_t>(timeout.count() / 1000),
                            static_cast<suseconds_t>(timeout.count() % 1000 * 1000)};
        const linger reset = {1, 0};
        for (int i = 0; i < perThread; ++i) {
          const int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
          if (fd < 0) {
            int expected = 0;
            firstErrno.compare_exchange_strong(expected, errno);
            failed.fetch_add(1);
            continue;
          }
          setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv);  // bounds connect()
          setsockopt(fd, SOL_SOCKET, SO_LINGER, &reset, sizeof reset);
          const auto before = std::chrono::steady_clock::now();
          if (connect(fd, reinterpret_cast<const sockaddr*>(&sa), sizeof sa) == 0) {
            connected.fetch_add(1, std::memory_order_relaxed);
          } else {
            int expected = 0;
            firstErrno.compare_exchange_strong(expected, errno);
            failed.fetch_add(1, std::memory_order_relaxed);
          }
          const int64_t took = (std::chrono::steady_clock::now() - before).count();
          for (int64_t seen = slowestNs.load(); took > seen;) {
            if (slowestNs.compare_exchange_weak(seen, took)) break;
          }
          ::close(fd);
        }
      });
    }
  }
  if (enterFailed) return Error(Code::kInternal, "could not enter the client namespace");
  ConnectionRun run;
  run.connected = connected.load();
  run.failed = failed.load();
  run.firstErrno = firstErrno.load();
  run.slowest = std::chrono::nanoseconds(slowestNs.load());
  run.elapsed = std::chrono::steady_clock::now() - start;
  return run;
}

}  // namespace quellbar::testing
