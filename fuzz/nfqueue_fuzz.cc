// Feeds arbitrary bytes to dispatchMessages as one datagram of the queue socket, copied into
// an aligned buffer like the receive buffer. Besides memory errors it traps when a decoded
// packet's bytes lie outside the datagram or an answer carries a negative errno.
#include <cstdint>
#include <cstring>
#include <functional>
#include <memory>
#include <span>

#include "nfqueue/messages.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace quellbar;
  // Whole netlink headers, as the kernel aligns its messages.
  auto buffer = std::make_unique<uint32_t[]>(size / 4 + 1);
  auto* bytes = reinterpret_cast<uint8_t*>(buffer.get());
  if (size > 0) std::memcpy(bytes, data, size);
  const std::span<const uint8_t> datagram(bytes, size);

  const std::function<void(const QueuedPacket&)> onPacket = [&](const QueuedPacket& p) {
    if (p.bytes.empty()) return;
    if (p.bytes.data() < bytes || p.bytes.data() + p.bytes.size() > bytes + size) {
      __builtin_trap();
    }
    volatile uint8_t sink = p.bytes.front() ^ p.bytes.back();  // read both ends
    (void)sink;
  };
  const std::function<void(const NetlinkReply&)> onReply = [](const NetlinkReply& r) {
    if (r.errnum < 0) __builtin_trap();
  };
  dispatchMessages(datagram, onPacket, onReply);
  return 0;
}
