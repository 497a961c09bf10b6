/*
 * Listens on a netlink socket for nf_tables change notifications and tells whether any of them
 * touched one table. open creates and binds the socket, joins the nf_tables group and enlarges the
 * receive buffer. wait blocks until something is readable, then drains every queued datagram
 * without blocking, passing each to concernsTable. concernsTable looks for an inet-family object
 * message whose table attribute equals the stored name. A receive-buffer overflow counts as a
 * match, since the lost notifications could have named the table.
 */
#include "nft/monitor.h"

#include <linux/netfilter.h>
#include <linux/netfilter/nf_tables.h>
#include <linux/netfilter/nfnetlink.h>
#include <poll.h>
#include <sys/socket.h>

#include <cerrno>
#include <cstring>
#include <vector>

namespace quellbar {
namespace {

// A full sync announces every chain, rule, set and element message: room for many of them
// before the kernel has to drop any.
constexpr int kReceiveBuffer = 1 << 20;
// One recv reads at most this much per datagram.
constexpr size_t kDatagramSize = 64 * 1024;

}  // namespace

Result<std::unique_ptr<NftMonitor>> NftMonitor::open(std::string tableName) {
  MnlSocketPtr sock(mnl_socket_open2(NETLINK_NETFILTER, SOCK_CLOEXEC));
  if (!sock) return Error::fromErrno(errno, "netlink socket for nf_tables notifications");
  if (mnl_socket_bind(sock.get(), 0, MNL_SOCKET_AUTOPID) < 0) {
    return Error::fromErrno(errno, "netlink bind for nf_tables notifications");
  }
  int group = NFNLGRP_NFTABLES;
  if (mnl_socket_setsockopt(sock.get(), NETLINK_ADD_MEMBERSHIP, &group, sizeof group) < 0) {
    return Error::fromErrno(errno, "joining the nf_tables notification group");
  }
  const int fd = mnl_socket_get_fd(sock.get());
  // SO_RCVBUFFORCE ignores the system maximum but needs CAP_NET_ADMIN. Without it, SO_RCVBUF is
  // tried, which the kernel caps. Both failing is ignored, leaving the default size.
  if (setsockopt(fd, SOL_SOCKET, SO_RCVBUFFORCE, &kReceiveBuffer, sizeof kReceiveBuffer) < 0) {
    (void)setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &kReceiveBuffer, sizeof kReceiveBuffer);
  }
  return std::unique_ptr<NftMonitor>(new NftMonitor(std::move(sock), std::move(tableName)));
}

bool NftMonitor::concernsTable(const char* data, size_t len) const {
  int left = static_cast<int>(len);
  for (auto* nlh = reinterpret_cast<const nlmsghdr*>(data); mnl_nlmsg_ok(nlh, left);
       nlh = mnl_nlmsg_next(nlh, &left)) {
    if (NFNL_SUBSYS_ID(nlh->nlmsg_type) != NFNL_SUBSYS_NFTABLES) continue;
    // Generation messages name no table, so they are skipped.
    if (NFNL_MSG_TYPE(nlh->nlmsg_type) == NFT_MSG_NEWGEN) continue;
    if (mnl_nlmsg_get_payload_len(nlh) < sizeof(nfgenmsg)) continue;
    const auto* gen = static_cast<const nfgenmsg*>(mnl_nlmsg_get_payload(nlh));
    // Only inet-family objects are considered; a table of the same name in another family does not
    // count.
    if (gen->nfgen_family != NFPROTO_INET) continue;
    // Every object message names its table in attribute 1: NFTA_TABLE_NAME, NFTA_CHAIN_TABLE,
    // NFTA_RULE_TABLE, NFTA_SET_TABLE, NFTA_SET_ELEM_LIST_TABLE, NFTA_OBJ_TABLE and
    // NFTA_FLOWTABLE_TABLE.
    const auto* payload =
        static_cast<const char*>(mnl_nlmsg_get_payload_offset(nlh, sizeof(nfgenmsg)));
    const char* end = reinterpret_cast<const char*>(mnl_nlmsg_get_payload_tail(nlh));
    for (auto* attr = reinterpret_cast<const nlattr*>(payload);
         mnl_attr_ok(attr, static_cast<int>(end - reinterpret_cast<const char*>(attr)));
         attr = mnl_attr_next(attr)) {
      // Only the first attribute of type 1 is examined. Whether it matches or not, the loop ends
      // there.
      if (mnl_attr_get_type(attr) != 1) continue;
      // A table attribute that is not a NUL-terminated string ends the search in this message
      // instead of reading it as text.
      if (mnl_attr_validate(attr, MNL_TYPE_NUL_STRING) < 0) break;
      if (tableName_ == mnl_attr_get_str(attr)) return true;
      break;
    }
  }
  return false;
}

Result<bool> NftMonitor::wait(std::chrono::milliseconds timeout) {
  const int fd = mnl_socket_get_fd(sock_.get());
  pollfd p{fd, POLLIN, 0};
  int ready;
  do {
    // After EINTR, poll restarts with the full timeout again.
    ready = ::poll(&p, 1, static_cast<int>(timeout.count()));
  } while (ready < 0 && errno == EINTR);
  if (ready < 0) return Error::fromErrno(errno, "waiting for nf_tables notifications");
  // A timeout with nothing to read is reported as no change.
  if (ready == 0) return false;
  std::vector<char> buf(kDatagramSize);
  bool concerned = false;
  // Reads until the queue is empty, so the next wait starts only on notifications that are new.
  while (true) {
    const ssize_t n = ::recv(fd, buf.data(), buf.size(), MSG_DONTWAIT);
    if (n < 0) {
      if (errno == EINTR) continue;
      if (errno == EAGAIN || errno == EWOULDBLOCK) return concerned;
      // ENOBUFS means the kernel dropped notifications; reading continues to drain what is left.
      if (errno == ENOBUFS) {
        concerned = true;  // notifications were lost
        continue;
      }
      return Error::fromErrno(errno, "reading nf_tables notifications");
    }
    // Once a match is found the remaining datagrams are read but not parsed.
    if (!concerned) concerned = concernsTable(buf.data(), static_cast<size_t>(n));
  }
}

}  // namespace quellbar
