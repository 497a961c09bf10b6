/*
 * Parses one captured IP packet from its first byte: the version nibble chooses between the IPv4
 * header, whose length comes from its IHL, and the fixed IPv6 header followed by a walk over
 * Hop-by-Hop, Routing and Destination Options headers and at most one Fragment header. Both paths
 * end at a transport offset `t` and a protocol number. TCP, UDP and SCTP then yield ports and a
 * payload view, and any other protocol returns early with an empty proto. String and MarshalLog
 * only read the parsed fields, as a header line with a hex dump or as JSON fields.
 */
#include "policy/packet.h"

#include <fmt/format.h>

#include <cstring>
#include <iterator>

#include "base/ip.h"
#include "log/json_writer.h"

namespace quellbar {

const Error ErrorTooShort(Code::kTooShort, "packet too short");
const Error ErrorCorrupted(Code::kCorrupted, "packet corrupted");

namespace {

constexpr uint8_t kProtoNumTCP = 6;
constexpr uint8_t kProtoNumUDP = 17;
constexpr uint8_t kProtoNumSCTP = 132;
constexpr uint8_t kNextHopByHop = 0;
constexpr uint8_t kNextRouting = 43;
constexpr uint8_t kNextFragment = 44;
constexpr uint8_t kNextDestOptions = 60;

constexpr size_t kIPv4MinHeader = 20;
constexpr size_t kIPv6Header = 40;

// Big-endian read; the caller must ensure that `at + 1` is inside `b`.
uint16_t readBE16(std::span<const uint8_t> b, size_t at) {
  return static_cast<uint16_t>(b[at] << 8 | b[at + 1]);
}

// Writes the ::ffff:a.b.c.d form: ten zero bytes, two 0xff bytes, then the four IPv4 bytes.
void mapIPv4(std::array<uint8_t, 16>& out, const uint8_t* v4) {
  out = {};
  out[10] = 0xff;
  out[11] = 0xff;
  std::memcpy(out.data() + 12, v4, 4);
}

// Appends the canonical hex dump of `data`: per 16 bytes the offset, the bytes in hex in two
// groups of eight and the printable characters between bars, each line ending in a newline.
void appendHexDump(std::string& out, std::span<const uint8_t> data) {
  static constexpr char kHex[] = "0123456789abcdef";
  for (size_t line = 0; line < data.size(); line += 16) {
    size_t count = std::min<size_t>(16, data.size() - line);
    char offset[9];
    // Eight hex digits with the most significant nibble first, so the second line prints 00000010.
    for (int i = 0; i < 8; ++i) offset[i] = kHex[(line >> (28 - 4 * i)) & 0xf];
    out.append(offset, 8);
    out.append("  ");
    for (size_t i = 0; i < 16; ++i) {
      if (i < count) {
        uint8_t b = data[line + i];
        out.push_back(kHex[b >> 4]);
        out.push_back(kHex[b & 0xf]);
        out.push_back(' ');
      } else {
        // Pads the missing bytes of a short last line so that the character column lines up.
        out.append("   ");
      }
      // The extra space after columns 8 and 16 gives two spaces between the groups and before the
      // bar.
      if (i == 7 || i == 15) out.push_back(' ');
    }
    out.push_back('|');
    for (size_t i = 0; i < count; ++i) {
      uint8_t b = data[line + i];
      out.push_back(b >= 32 && b <= 126 ? static_cast<char>(b) : '.');
    }
    out.append("|\n");
  }
}

}  // namespace

Result<packet> parsePacket(std::span<const uint8_t> bytes) {
  const size_t n = bytes.size();
  // Checked before the version, so IPv6 input also needs 20 bytes here; its own 48-byte check
  // comes later.
  if (n < kIPv4MinHeader) return ErrorTooShort;

  packet p;
  uint8_t transport = 0;
  size_t t = 0;  // transport header offset
  const int version = bytes[0] >> 4;
  if (version == 4) {
    p.family = kFamilyIPv4;
    // IHL counts 32-bit words: 0x45 gives 20 bytes and 0x4f gives 60.
    const size_t headerLen = static_cast<size_t>(bytes[0] & 0x0f) * 4;
    if (headerLen < kIPv4MinHeader) return ErrorCorrupted;
    // At least one byte must follow the header, so a header with nothing after it fails while one
    // byte of ICMP parses.
    if (n <= headerLen) return ErrorTooShort;
    mapIPv4(p.srcIP, bytes.data() + 12);
    mapIPv4(p.dstIP, bytes.data() + 16);
    transport = bytes[9];
    t = headerLen;
  } else if (version == 6) {
    p.family = kFamilyIPv6;
    // 40 fixed bytes plus 8, so the first extension or transport header can be read.
    if (n < kIPv6Header + 8) return ErrorTooShort;
    std::memcpy(p.srcIP.data(), bytes.data() + 8, 16);
    std::memcpy(p.dstIP.data(), bytes.data() + 24, 16);
    uint8_t next = bytes[6];
    size_t offset = kIPv6Header;
    // Each check below leaves at least 8 bytes after `offset`, so the two bytes of the next
    // extension header (and the whole Fragment header) are always within `bytes`. Exactly 8 are
    // enough: a UDP header without data is a packet that must be judged on its ports.
    while (next == kNextHopByHop || next == kNextRouting || next == kNextDestOptions) {
      next = bytes[offset];
      // The length byte counts 8-byte units beyond the first 8; a value of 6 gives 56 bytes.
      offset += 8 * (1 + static_cast<size_t>(bytes[offset + 1]));
      if (n < offset + 8) return ErrorTooShort;
    }
    if (next == kNextFragment) {
      // The top 13 bits are the fragment offset. A non-zero offset returns with family and
      // addresses but an empty proto and zero ports.
      if ((readBE16(bytes, offset + 2) & 0xfff8) != 0) return p;  // not the first fragment
      // The fragment's next header is not walked further, so a Destination Options header after it
      // ends in the default case.
      next = bytes[offset];
      offset += 8;
    }
    transport = next;
    t = offset;
  } else {
    return Error::format(Code::kInvalidArgument, "unknown version {}", version);
  }

  size_t payloadStart = 0;
  switch (transport) {
    case kProtoNumTCP: {
      p.proto = kProtoTCP;
      // Byte t+12 holds the data offset and must exist before it is read.
      if (t + 12 >= n) return ErrorTooShort;
      const size_t tcpHeaderLen = static_cast<size_t>(bytes[t + 12] >> 4) * 4;
      if (tcpHeaderLen < 20) return ErrorCorrupted;
      payloadStart = t + tcpHeaderLen;
      break;
    }
    case kProtoNumUDP:
      p.proto = kProtoUDP;
      payloadStart = t + 8;
      break;
    case kProtoNumSCTP:
      p.proto = kProtoSCTP;
      payloadStart = t + 12;
      break;
    default:
      return p;
  }
  // payloadStart may equal n, which gives an empty payload. Each transport's header length is at
  // least 4, so this check also covers the two port reads.
  if (n < payloadStart) return ErrorTooShort;
  p.srcPort = readBE16(bytes, t);
  p.dstPort = readBE16(bytes, t + 2);
  // Views the input bytes without copying them.
  p.payload = bytes.subspan(payloadStart);
  return p;
}

std::string packet::String() const {
  char src[kMaxIPTextLen];
  char dst[kMaxIPTextLen];
  std::string out;
  // 79 characters per dump line: 8 offset, 2 spaces, 48 hex, 2 group spaces, bar, 16 characters,
  // bar and newline.
  out.reserve(64 + (payload.size() + 15) / 16 * 79);
  // An empty proto leaves a trailing space before the newline.
  fmt::format_to(std::back_inserter(out), "[{}] {}:{} {}:{} {}\n", id, formatIP(srcIP, src),
                 srcPort, formatIP(dstIP, dst), dstPort, proto);
  appendHexDump(out, payload);
  return out;
}

void packet::MarshalLog(JsonWriter& w) const {
  char buf[kMaxIPTextLen];
  w.beginObject();
  w.field("ID", id);
  w.field("Family", family);
  w.field("SrcIP", formatIP(srcIP, buf));
  w.field("DstIP", formatIP(dstIP, buf));
  w.field("Proto", proto);
  w.field("SrcPort", srcPort);
  w.field("DstPort", dstPort);
  w.endObject();
}

}  // namespace quellbar
