// Real packets through the ruleset: a node namespace with pods, the table synced in the node,
// and a minimal queue reader that records what the kernel queues and accepts it.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <libnetfilter_queue/libnetfilter_queue.h>
#include <linux/netfilter.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <mutex>
#include <thread>

#include "base/root_testing.h"
#include "netns/netns.h"
#include "nft/ruleset.h"

namespace quellbar {
namespace {

using testing::ConnectResult;
using testing::NetNs;
using testing::Node;
using testing::Pod;
using testing::ScopedNetNsEnter;
using namespace std::chrono_literals;

// One record per packet the reader saw. Fields that the payload is too short for, or that a non-IP
// payload lacks, keep the zeros and empty strings that onPacket starts with; hook is the netfilter
// hook the packet was queued from.
struct Queued {
  uint8_t hook;
  uint8_t proto;
  std::string src, dst;
  uint16_t srcPort, dstPort;
  uint8_t tcpFlags;
};

// Binds queue `num` in a namespace and accepts every packet, keeping a record of each.
class QueueReader {
 public:
  // Returns nullptr on any failure; the half-built reader is then destroyed, and its destructor
  // releases whatever was opened. The namespace is entered only around setup, because the netlink
  // socket belongs to the namespace that is current when nfq_open creates it. The copy range of
  // 128 bytes covers every byte onPacket reads: at most the 40-byte IPv6 header plus 14 TCP bytes.
  // The thread starts last, once the queue exists.
  static std::unique_ptr<QueueReader> open(const NetNs& ns, uint16_t num) {
    auto entered = ScopedNetNsEnter::enter(ns);
    if (!entered) return nullptr;
    std::unique_ptr<QueueReader> r(new QueueReader());
    r->h_ = nfq_open();
    if (r->h_ == nullptr) return nullptr;
    r->qh_ = nfq_create_queue(r->h_, num, &QueueReader::onPacket, r.get());
    if (r->qh_ == nullptr || nfq_set_mode(r->qh_, NFQNL_COPY_PACKET, 128) < 0) return nullptr;
    r->thread_ = std::jthread([p = r.get()] { p->loop(); });
    return r;
  }

  // Writing the eventfd is what ends loop, whose poll has no timeout. The join must come before
  // the queue and handle are destroyed, because loop uses h_ until it returns.
  ~QueueReader() {
    uint64_t one = 1;
    if (thread_.joinable()) {
      [[maybe_unused]] ssize_t n = ::write(wake_, &one, sizeof one);
      thread_.join();
    }
    if (qh_ != nullptr) nfq_destroy_queue(qh_);
    if (h_ != nullptr) nfq_close(h_);
    ::close(wake_);
  }

  // Hands over every record made since the previous call and leaves the list empty; the lock is
  // needed because onPacket appends on the reader thread.
  std::vector<Queued> take() {
    std::lock_guard lock(mu_);
    return std::exchange(seen_, {});
  }

 private:
  QueueReader() : wake_(::eventfd(0, EFD_CLOEXEC)) {}

  // Waits on the queue socket and the eventfd together and stops once the eventfd is readable or
  // poll fails. recv does not block, so a wakeup with nothing to read just goes round again; each
  // received message goes to nfq_handle_packet, which calls onPacket.
  void loop() {
    char buf[65536];
    pollfd fds[2] = {{nfq_fd(h_), POLLIN, 0}, {wake_, POLLIN, 0}};
    while (::poll(fds, 2, -1) >= 0 && fds[1].revents == 0) {
      ssize_t n = ::recv(fds[0].fd, buf, sizeof buf, MSG_DONTWAIT);
      if (n > 0) nfq_handle_packet(h_, buf, static_cast<int>(n));
    }
  }

  // Decodes just enough of the copied payload to fill a Queued, records it and always answers
  // NF_ACCEPT, so queued traffic carries on. The packet id comes in network order and is converted
  // to host order for the verdict.
  static int onPacket(nfq_q_handle* qh, nfgenmsg*, nfq_data* nfa, void* data) {
    auto* self = static_cast<QueueReader*>(data);
    const nfqnl_msg_packet_hdr* hdr = nfq_get_msg_packet_hdr(nfa);
    unsigned char* p = nullptr;
    const int len = nfq_get_payload(nfa, &p);
    Queued q{hdr->hook, 0, "", "", 0, 0, 0};
    char text[INET6_ADDRSTRLEN];
    size_t l4 = 0;
    // The top nibble of the first byte is the IP version. For IPv4 the transport header starts
    // after IHL 32-bit words: a first byte of 0x45 gives IHL 5 and l4 = 20. For IPv6 the transport
    // header is taken to start right after the fixed 40-byte header.
    if (len >= 20 && (p[0] >> 4) == 4) {
      q.proto = p[9];
      // inet_ntop reuses the one text buffer; each result is copied into a std::string before the
      // next call overwrites it.
      q.src = inet_ntop(AF_INET, p + 12, text, sizeof text);
      q.dst = inet_ntop(AF_INET, p + 16, text, sizeof text);
      l4 = (p[0] & 0x0f) * 4u;
    } else if (len >= 40 && (p[0] >> 4) == 6) {
      q.proto = p[6];
      q.src = inet_ntop(AF_INET6, p + 8, text, sizeof text);
      q.dst = inet_ntop(AF_INET6, p + 24, text, sizeof text);
      l4 = 40;
    }
    // Ports are the first four bytes of both TCP and UDP headers, read big-endian; with l4 = 20
    // they are bytes 20 to 23.
    if (l4 != 0 && static_cast<size_t>(len) >= l4 + 4) {
      q.srcPort = static_cast<uint16_t>(p[l4] << 8 | p[l4 + 1]);
      q.dstPort = static_cast<uint16_t>(p[l4 + 2] << 8 | p[l4 + 3]);
    }
    // The flags byte is at offset 13 of the TCP header, so l4 + 14 bytes must be present: 34
    // behind a 20-byte IPv4 header.
    if (q.proto == IPPROTO_TCP && static_cast<size_t>(len) >= l4 + 14) q.tcpFlags = p[l4 + 13];
    {
      std::lock_guard lock(self->mu_);
      self->seen_.push_back(q);
    }
    return nfq_set_verdict(qh, ntohl(hdr->packet_id), NF_ACCEPT, 0, nullptr);
  }

  nfq_handle* h_ = nullptr;
  nfq_q_handle* qh_ = nullptr;
  int wake_;
  std::mutex mu_;
  std::vector<Queued> seen_;
  std::jthread thread_;
};

// TCP flag bits. The tests mask both and expect SYN alone, which matches only the first packet of
// a handshake and not the SYN-ACK answer.
constexpr uint8_t kSyn = 0x02;
constexpr uint8_t kAck = 0x10;

class RulesetPacketTest : public ::testing::Test {
 protected:
  // Every test gets a fresh node with three pods: pod 0 is the one syncSelectingPod0 selects,
  // while pods 1 and 2 stay unselected.
  void SetUp() override {
    REQUIRE_ROOT();
    auto node = Node::create();
    ASSERT_TRUE(node) << node.error().message();
    node_ = std::move(*node);
    for (int i = 0; i < 3; ++i) {
      auto pod = node_->addPod();
      ASSERT_TRUE(pod) << pod.error().message();
    }
  }

  // Syncs the table in the node, selecting pod 0 only.
  void syncSelectingPod0(RulesetConfig config) {
    // Only pod 0's two addresses go into the sets. The node namespace is entered before the
    // connection opens, so the table is installed in the node, and it is left again when the
    // method returns.
    PodAddressCollector ips;
    ips.add(node_->pod(0).ipv4);
    ips.add(node_->pod(0).ipv6);
    auto entered = ScopedNetNsEnter::enter(node_->ns());
    ASSERT_TRUE(entered);
    auto conn = NftConn::open();
    ASSERT_TRUE(conn) << conn.error().message();
    auto batch = RulesetBatch::build(std::move(config), ips.take());
    ASSERT_TRUE(batch) << batch.error().message();
    auto synced = replaceRuleset(*conn, *batch);
    ASSERT_TRUE(synced) << synced.error().message();
  }

  // When the helper itself fails, this records a non-fatal failure and reports kUnreachable, so a
  // caller's comparison with kConnected fails as well.
  ConnectResult connect(size_t from, const std::string& to, uint16_t port) {
    auto r = testing::tcpConnect(node_->pod(from).ns, to, port, 2s);
    EXPECT_TRUE(r) << r.error().message();
    return r ? *r : ConnectResult::kUnreachable;
  }

  std::unique_ptr<Node> node_;
};

TEST_F(RulesetPacketTest, QueuesTheFirstPacketOfNewConnectionsOfSelectedPods) {
  RulesetConfig config;
  config.queueNum = 100;
  config.dnsWorkaround = true;
  ASSERT_NO_FATAL_FAILURE(syncSelectingPod0(config));
  auto reader = QueueReader::open(node_->ns(), 100);
  ASSERT_TRUE(reader);
  Pod& a = node_->pod(0);
  Pod& b = node_->pod(1);
  Pod& c = node_->pod(2);

  // Runs once per family. Pod 0 first connects out to pod 1, then pod 1 connects in to pod 0, so
  // the selected pod is the source in the first connection and the destination in the second, and
  // the records come in that order.
  for (const auto& [src, dst] : {std::pair{a.ipv4, b.ipv4}, std::pair{a.ipv6, b.ipv6}}) {
    SCOPED_TRACE(dst);
    auto listener = testing::TcpListener::start(b.ns, dst, 8080);
    ASSERT_TRUE(listener);
    ASSERT_EQ(connect(0, dst, 8080), ConnectResult::kConnected);
    // And a second connection, from the unselected pod to the selected one.
    const std::string aAddr = dst == b.ipv4 ? a.ipv4 : a.ipv6;
    auto listenerA = testing::TcpListener::start(a.ns, aAddr, 8081);
    ASSERT_TRUE(listenerA);
    ASSERT_EQ(connect(1, aAddr, 8081), ConnectResult::kConnected);
    std::vector<Queued> seen = reader->take();
    // The handshake completed, so the answers to the SYNs went through: had they been queued,
    // they would be here. Exactly one packet per connection, the SYN, in postrouting.
    ASSERT_EQ(seen.size(), 2u);
    for (const Queued& q : seen) {
      EXPECT_EQ(q.hook, NF_INET_POST_ROUTING);
      EXPECT_EQ(q.proto, IPPROTO_TCP);
      EXPECT_EQ(q.tcpFlags & (kSyn | kAck), kSyn);
    }
    EXPECT_EQ(seen[0].src, src);
    EXPECT_EQ(seen[0].dst, dst);
    EXPECT_EQ(seen[0].dstPort, 8080);
    EXPECT_EQ(seen[1].dst, aAddr);
    EXPECT_EQ(seen[1].dstPort, 8081);
  }

  // Between unselected pods nothing is queued.
  for (const std::string& dst : {c.ipv4, c.ipv6}) {
    // TCP from pod 1 to pod 2 and a UDP query from pod 1 to pod 2 on port 53: neither end is
    // selected, so even the DNS path queues nothing.
    auto listener = testing::TcpListener::start(c.ns, dst, 8080);
    ASSERT_TRUE(listener);
    ASSERT_EQ(connect(1, dst, 8080), ConnectResult::kConnected);
    auto echo = testing::UdpEchoServer::start(c.ns, dst, 53);
    ASSERT_TRUE(echo);
    auto answer = testing::udpQuery(b.ns, dst, 53, "q", 2s);
    ASSERT_TRUE(answer && answer->has_value());
  }
  EXPECT_TRUE(reader->take().empty());

  // DNS over UDP from the selected pod: every query packet of the flow is queued, from
  // prerouting; the answers are not.
  auto echo = testing::UdpEchoServer::start(b.ns, b.ipv4, 53);
  ASSERT_TRUE(echo);
  // The fixed source port keeps both queries in one flow, so two records show that each query
  // packet is queued, not only the first.
  for (int i = 0; i < 2; ++i) {
    auto answer = testing::udpQuery(a.ns, b.ipv4, 53, "query", 2s, /*srcPort=*/40053);
    ASSERT_TRUE(answer) << answer.error().message();
    EXPECT_EQ(answer->value_or(""), "query");
  }
  std::vector<Queued> dns = reader->take();
  ASSERT_EQ(dns.size(), 2u);
  for (const Queued& q : dns) {
    EXPECT_EQ(q.hook, NF_INET_PRE_ROUTING);
    EXPECT_EQ(q.proto, IPPROTO_UDP);
    EXPECT_EQ(q.src, a.ipv4);
    EXPECT_EQ(q.srcPort, 40053);
    EXPECT_EQ(q.dstPort, 53);
  }
}

// With queueAll the set lookups give way to a catch-all queue, so a SYN from pod 1 to pod 2,
// neither of them selected, is queued once.
TEST_F(RulesetPacketTest, QueueAllQueuesUnselectedPodsToo) {
  RulesetConfig config;
  config.queueNum = 7;
  config.queueAll = true;
  ASSERT_NO_FATAL_FAILURE(syncSelectingPod0(config));
  auto reader = QueueReader::open(node_->ns(), 7);
  ASSERT_TRUE(reader);
  Pod& c = node_->pod(2);
  auto listener = testing::TcpListener::start(c.ns, c.ipv4, 8080);
  ASSERT_TRUE(listener);
  ASSERT_EQ(connect(1, c.ipv4, 8080), ConnectResult::kConnected);
  std::vector<Queued> seen = reader->take();
  ASSERT_EQ(seen.size(), 1u);
  EXPECT_EQ(seen[0].dst, c.ipv4);
  EXPECT_EQ(seen[0].tcpFlags & (kSyn | kAck), kSyn);
}

// No reader is opened, so each queued SYN meets an empty queue. With failOpen the kernel lets it
// through and pod 0 connects; without it the SYN is dropped and the connect runs into its 500 ms
// limit. The listener in pod 1 starts before the first sync and serves both attempts.
TEST_F(RulesetPacketTest, WithoutAReaderFailOpenDecidesTheFateOfQueuedPackets) {
  Pod& b = node_->pod(1);
  auto listener = testing::TcpListener::start(b.ns, b.ipv4, 8080);
  ASSERT_TRUE(listener);
  RulesetConfig config;
  config.failOpen = true;
  ASSERT_NO_FATAL_FAILURE(syncSelectingPod0(config));
  EXPECT_EQ(connect(0, b.ipv4, 8080), ConnectResult::kConnected) << "bypass: accepted";

  config.failOpen = false;
  ASSERT_NO_FATAL_FAILURE(syncSelectingPod0(config));
  // tcpConnect is called directly, with a short limit, because a timeout is the expected outcome
  // here.
  auto r = testing::tcpConnect(node_->pod(0).ns, b.ipv4, 8080, 500ms);
  ASSERT_TRUE(r);
  EXPECT_EQ(*r, ConnectResult::kTimedOut) << "no bypass: dropped";
  // Unselected pods are not affected.
  EXPECT_EQ(connect(2, b.ipv4, 8080), ConnectResult::kConnected);
}

}  // namespace
}  // namespace quellbar
