// Feeds arbitrary bytes to parsePacket and renders what parses. Besides memory errors it
// traps when a parsed packet breaks the record's invariants: a payload outside the input,
// ports out of range, or ports and payload on a packet without a transport protocol.
#include <cstdint>
#include <cstdlib>
#include <span>
#include <string>

#include "policy/packet.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace quellbar;
  std::span<const uint8_t> bytes(data, size);
  auto p = parsePacket(bytes);
  if (!p) {
    Code code = p.error().code();
    if (code != Code::kTooShort && code != Code::kCorrupted && code != Code::kInvalidArgument) {
      __builtin_trap();
    }
    return 0;
  }
  if (p->family != kFamilyIPv4 && p->family != kFamilyIPv6) __builtin_trap();
  if (p->srcPort < 0 || p->srcPort > 65535 || p->dstPort < 0 || p->dstPort > 65535) {
    __builtin_trap();
  }
  if (!p->payload.empty() &&
      (p->payload.data() < data || p->payload.data() + p->payload.size() != data + size)) {
    __builtin_trap();
  }
  if (p->proto.empty() && (p->srcPort != 0 || p->dstPort != 0 || !p->payload.empty())) {
    __builtin_trap();
  }
  std::string text = p->String();
  if (text.empty() || text.front() != '[') __builtin_trap();
  return 0;
}
