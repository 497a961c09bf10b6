#pragma once
// Decodes the bytes that the kernel queue copies of one packet, as far as a verdict needs:
// family, addresses, transport protocol, ports, payload. Checksums, the IPv4 total length and
// fragment fields, TTL and hop limit are not looked at.
#include <array>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>

#include "base/error.h"

namespace quellbar {

class JsonWriter;

// One parsed packet. A plain value; `family` and `proto` view static strings and `payload`
// views the bytes given to parsePacket, so a packet is valid only while those bytes are.
struct packet {
  uint32_t id = 0;                  // the kernel queue's packet id; parsePacket leaves it 0
  std::string_view family;          // "IPv4" or "IPv6"
  std::array<uint8_t, 16> srcIP{};  // IPv4 addresses in IPv4-mapped form
  std::array<uint8_t, 16> dstIP{};
  std::string_view proto;  // "TCP", "UDP", "SCTP", or empty for any other transport
                           // and for a non-first IPv6 fragment
  int srcPort = 0;         // 0 when proto is empty
  int dstPort = 0;
  std::span<const uint8_t> payload;  // captured bytes after the transport header

  // "[id] src:srcPort dst:dstPort proto\n" followed by a hex dump of the payload: the
  // canonical 16-bytes-a-line layout with offsets and a character column, one newline after
  // each line, nothing for an empty payload. Addresses as formatIP writes them, IPv6 without
  // brackets. Allocates; build it only for a log line that is written.
  std::string String() const;
  // The JSON form for the log: ID, Family, SrcIP, DstIP (text forms), Proto, SrcPort, DstPort.
  // The payload is left out.
  void MarshalLog(JsonWriter& w) const;
};

inline constexpr std::string_view kFamilyIPv4 = "IPv4";
inline constexpr std::string_view kFamilyIPv6 = "IPv6";
inline constexpr std::string_view kProtoTCP = "TCP";
inline constexpr std::string_view kProtoUDP = "UDP";
inline constexpr std::string_view kProtoSCTP = "SCTP";

// "packet too short" (Code::kTooShort): the bytes end before something that must be read.
extern const Error ErrorTooShort;
// "packet corrupted" (Code::kCorrupted): an IPv4 header length or TCP data offset below 5.
extern const Error ErrorCorrupted;

// Parses one packet starting at its IP header. Fails with ErrorTooShort, ErrorCorrupted or
// "unknown version N" (Code::kInvalidArgument) for a version nibble other than 4 or 6.
// Reads only `bytes` and never trusts a length stored in a header beyond it: a copy that ends
// inside the payload parses, and `payload` holds the captured part. Allocates nothing on
// success. Thread-safe.
Result<packet> parsePacket(std::span<const uint8_t> bytes);

}  // namespace quellbar
