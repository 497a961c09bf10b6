#pragma once
// Netlink for the modules that talk to the kernel over libmnl: the owning handle of a socket,
// and walking the messages of a received datagram without trusting their lengths.
#include <libmnl/libmnl.h>
#include <linux/netlink.h>

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <span>

#include "base/cptr.h"

namespace quellbar {

// A libmnl socket, closed on every way out.
using MnlSocketPtr = CPtr<mnl_socket, mnl_socket_close>;

// The first message of `rest`, which then starts after it (at the next aligned message);
// nullptr when `rest` holds no whole message: fewer bytes than a header, or a length below a
// header or past `rest`, and then nothing after it is looked at either. The message's
// nlmsg_len bytes lie within `rest`. libmnl's mnl_nlmsg_ok is not used: it takes a length of
// 2^31 or more for a negative number, which passes its check, and mnl_nlmsg_next then jumps out
// of the buffer. `rest` must start at a 4-byte boundary, as a receive buffer does.
inline const nlmsghdr* nextNetlinkMessage(std::span<const uint8_t>& rest) {
  if (rest.size() < sizeof(nlmsghdr)) return nullptr;
  const auto* nlh = reinterpret_cast<const nlmsghdr*>(rest.data());
  if (nlh->nlmsg_len < sizeof(nlmsghdr) || nlh->nlmsg_len > rest.size()) return nullptr;
  rest = rest.subspan(std::min<size_t>(NLMSG_ALIGN(nlh->nlmsg_len), rest.size()));
  return nlh;
}

}  // namespace quellbar
