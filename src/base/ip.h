#pragma once
// IP addresses and CIDR ranges: parsing, range membership and text forms.
//
// An address is always held in 16 bytes, network byte order; an IPv4 address is held in the
// IPv4-mapped form (ten zero bytes, 0xff 0xff, the four address bytes), the form the packet
// record uses. "IPv4" below means exactly that: a 4-byte address or a mapped 16-byte one.
// Nothing here allocates except ipToString() and CIDR::String(); every function is thread-safe.
#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>

namespace quellbar {

using IPAddr = std::array<uint8_t, 16>;

// Room that formatIP() needs: the longest text form (an IPv6 address with an embedded IPv4
// address cannot occur in output, so 39 would do; INET6_ADDRSTRLEN - 1 leaves no doubt).
inline constexpr size_t kMaxIPTextLen = 45;

// The mapped 16-byte form of the IPv4 address a.b.c.d.
constexpr IPAddr ipv4(uint8_t a, uint8_t b, uint8_t c, uint8_t d) {
  return IPAddr{0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff, a, b, c, d};
}
// The mapped 16-byte form of a 4-byte IPv4 address.
IPAddr ipv4(std::span<const uint8_t, 4> bytes);

// True when `addr` is an IPv4 address in mapped form.
bool isIPv4(const IPAddr& addr);

// Strict parse of an address in text form: dotted decimal IPv4 ("10.0.0.1"; four decimal groups
// of 0 to 255 with no leading zeros, no sign, no spaces) or IPv6 as RFC 4291 writes it (hex
// groups of 1 to 4 digits in either case, at most one "::", an optional trailing dotted IPv4
// part held to the same rules; no zone, no brackets). IPv4 text gives the mapped form.
// Returns nullopt for anything else; callers only ever need to know that a text is unusable.
std::optional<IPAddr> parseIP(std::string_view text);

// As parseIP, except that a dotted decimal group may carry leading zeros, read as decimal
// ("010.001.0.1" is 10.1.0.1); the group's value must still be at most 255. Used where a
// text is only classified by family, never to build a key.
std::optional<IPAddr> parseIPLenient(std::string_view text);

// An address range: a network address and a prefix length, of one family.
struct CIDR {
  IPAddr addr{};          // the network address; bits beyond the prefix are zero
  uint8_t prefixLen = 0;  // 0..32 for IPv4, 0..128 for IPv6
  bool v4 = false;        // written as an IPv4 range (dotted decimal address)

  // True when `a` lies in the range. An IPv4 range holds IPv4 addresses only (mapped or
  // 4-byte form), an IPv6 range holds non-IPv4 addresses only: never across families.
  bool contains(const IPAddr& a) const;
  // `a` of 4 bytes (IPv4) or 16 bytes (IPv4 when mapped); any other size is in no range.
  bool contains(std::span<const uint8_t> a) const;

  // "10.0.0.0/8", "fd00::/64", "::ffff:10.0.0.0/104"; parseCIDR reads it back unchanged.
  std::string String() const;

  friend bool operator==(const CIDR&, const CIDR&) = default;
};

// Strict parse of "address/prefix": the address as parseIP takes it, then "/" and a prefix
// length of decimal digits only (no sign or space; "08" is 8), at most 32 for an IPv4 address
// and 128 for an IPv6 one. A bare address, or anything else, gives nullopt. Address bits beyond the
// prefix are ignored ("10.1.2.3/8" is 10.0.0.0/8). An address in IPv6 notation makes an IPv6 range,
// also when it is IPv4-mapped ("::ffff:10.0.0.0/104" holds no IPv4 address).
std::optional<CIDR> parseCIDR(std::string_view text);

// Writes the text form of `addr` to `buf`, which must have room for kMaxIPTextLen chars, and
// returns a view of it (no terminating NUL is written). IPv4 (mapped) addresses print as
// dotted decimal; others as RFC 5952: lower-case hex without leading zeros, the longest run of
// two or more zero groups (the leftmost of equal runs) written "::".
std::string_view formatIP(const IPAddr& addr, char* buf);
// As above for a 4-byte (IPv4) or 16-byte address; an address of any other size prints as "?".
std::string_view formatIP(std::span<const uint8_t> addr, char* buf);

// The text form as a new string.
std::string ipToString(const IPAddr& addr);
std::string ipToString(std::span<const uint8_t> addr);

}  // namespace quellbar
