/*
 * Parses and formats IPv4 and IPv6 addresses and CIDR ranges held in a 16-byte IPAddr. An address
 * whose first 12 bytes are the mapped prefix counts as IPv4. parse() sends text without a colon to
 * the dotted-decimal reader and everything else to the RFC 4291 reader, which calls the IPv4
 * reader for a trailing dotted part. parseCIDR uses the strict readers, clears host bits and
 * records the family in v4, which contains() and String() rely on. formatIP writes into a caller's
 * buffer of kMaxIPTextLen bytes and shortens the longest zero run to "::".
 */
#include "base/ip.h"

#include <algorithm>
#include <cstring>

namespace quellbar {
namespace {

// The first 12 bytes of an IPv4-mapped IPv6 address, which isIPv4 compares against.
constexpr uint8_t kMappedPrefix[12] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff};

// Dotted decimal IPv4: exactly four groups of digits, each at most 255. Strict mode refuses a
// group with a leading zero ("010"); lenient mode reads it as decimal.
bool parseIPv4(std::string_view s, bool lenient, uint8_t out[4]) {
  size_t pos = 0;
  for (int group = 0; group < 4; ++group) {
    if (group > 0) {
      if (pos >= s.size() || s[pos] != '.') return false;
      ++pos;
    }
    const size_t start = pos;
    unsigned value = 0;
    // value is checked after each digit, so "256" or "1000" fails as soon as it passes 255 and
    // never grows large.
    while (pos < s.size() && s[pos] >= '0' && s[pos] <= '9') {
      value = value * 10 + static_cast<unsigned>(s[pos] - '0');
      if (value > 255) return false;
      ++pos;
    }
    const size_t digits = pos - start;
    if (digits == 0) return false;
    // A lone "0" passes both modes. "010" fails in strict mode and reads as 10 in lenient mode.
    if (!lenient && digits > 1 && s[start] == '0') return false;
    out[group] = static_cast<uint8_t>(value);
  }
  // Any text after the fourth group, as in "1.2.3.4.5", fails.
  return pos == s.size();
}

int hexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// RFC 4291 text form: up to eight hex groups of 1 to 4 digits, at most one "::" standing for
// one or more zero groups, optionally ending in a dotted IPv4 part that fills the last 32 bits.
bool parseIPv6(std::string_view s, bool lenient, IPAddr& out) {
  uint8_t ip[16] = {};
  int ellipsis = -1;  // byte index where "::" stands
  int i = 0;
  // A leading "::" is consumed here because the loop expects a group first. "::" alone is the
  // all-zero address.
  if (s.size() >= 2 && s[0] == ':' && s[1] == ':') {
    ellipsis = 0;
    s.remove_prefix(2);
    if (s.empty()) {
      out = IPAddr{};
      return true;
    }
  }
  while (i < 16) {
    size_t digits = 0;
    unsigned value = 0;
    while (digits < s.size() && hexValue(s[digits]) >= 0) {
      // A fifth hex digit fails at once, so "12345" is never a group.
      if (digits == 4) return false;
      value = value * 16 + static_cast<unsigned>(hexValue(s[digits]));
      ++digits;
    }
    if (digits == 0) return false;
    if (digits < s.size() && s[digits] == '.') {
      // The trailing IPv4 part: it must fit and end the text.
      if (i > 12) return false;
      if (!parseIPv4(s, lenient, ip + i)) return false;
      i += 4;
      s = {};
      break;
    }
    ip[i] = static_cast<uint8_t>(value >> 8);
    ip[i + 1] = static_cast<uint8_t>(value);
    i += 2;
    s.remove_prefix(digits);
    if (s.empty()) break;
    // A single trailing colon, as in "1::2:", fails. A colon right after this one marks "::".
    if (s[0] != ':' || s.size() == 1) return false;
    s.remove_prefix(1);
    if (s[0] == ':') {
      if (ellipsis >= 0) return false;
      // The zeros belong at the byte offset reached so far.
      ellipsis = i;
      s.remove_prefix(1);
      if (s.empty()) break;
    }
  }
  if (!s.empty()) return false;
  // When fewer than 16 bytes are read, the bytes after "::" move to the end and zeros fill the
  // gap. For "1::2", i = 4 and ellipsis = 2, so bytes 2..3 move to 14..15 and bytes 2..13 are
  // zeroed.
  if (i < 16) {
    if (ellipsis < 0) return false;
    const int n = 16 - i;
    std::memmove(ip + ellipsis + n, ip + ellipsis, static_cast<size_t>(i - ellipsis));
    std::memset(ip + ellipsis, 0, static_cast<size_t>(n));
  } else if (ellipsis >= 0) {
    return false;  // "::" must stand for at least one group
  }
  std::memcpy(out.data(), ip, 16);
  return true;
}

std::optional<IPAddr> parse(std::string_view text, bool lenient) {
  IPAddr out;
  if (text.find(':') == std::string_view::npos) {
    uint8_t b[4];
    if (!parseIPv4(text, lenient, b)) return std::nullopt;
    return ipv4(b[0], b[1], b[2], b[3]);
  }
  if (!parseIPv6(text, lenient, out)) return std::nullopt;
  return out;
}

char* writeDecimal(char* p, unsigned v) {
  // Callers pass at most 255 (a byte) or 128 (a prefix), so three digits suffice. 205 writes "2",
  // "0" (20 % 10) and "5".
  if (v >= 100) *p++ = static_cast<char>('0' + v / 100);
  if (v >= 10) *p++ = static_cast<char>('0' + v / 10 % 10);
  *p++ = static_cast<char>('0' + v % 10);
  return p;
}

char* writeIPv4(char* p, const uint8_t* b) {
  for (int k = 0; k < 4; ++k) {
    if (k > 0) *p++ = '.';
    p = writeDecimal(p, b[k]);
  }
  return p;
}

char* writeHexGroup(char* p, unsigned v) {
  static constexpr char kHex[] = "0123456789abcdef";
  bool started = false;
  // Leading zero nibbles are skipped and the last nibble is always written, so 0x0db8 gives "db8"
  // and 0 gives "0".
  for (int shift = 12; shift >= 0; shift -= 4) {
    const unsigned nibble = (v >> shift) & 0xf;
    if (nibble != 0 || started || shift == 0) {
      *p++ = kHex[nibble];
      started = true;
    }
  }
  return p;
}

// Bits beyond `prefixLen` of `addr` cleared; `offset` is where the family's bits begin.
void maskAddr(IPAddr& addr, int offset, int prefixLen) {
  // offset is 12 for IPv4, so a /24 clears from bit 96 + 24 = 120 on, which is the last byte.
  for (int bit = offset * 8 + prefixLen; bit < 128; ++bit) {
    addr[static_cast<size_t>(bit / 8)] &= static_cast<uint8_t>(~(0x80u >> (bit % 8)));
  }
}

}  // namespace

IPAddr ipv4(std::span<const uint8_t, 4> b) { return ipv4(b[0], b[1], b[2], b[3]); }

bool isIPv4(const IPAddr& addr) { return std::memcmp(addr.data(), kMappedPrefix, 12) == 0; }

std::optional<IPAddr> parseIP(std::string_view text) { return parse(text, false); }

std::optional<IPAddr> parseIPLenient(std::string_view text) { return parse(text, true); }

bool CIDR::contains(const IPAddr& a) const {
  // An address of the other family never matches, even ::/0 against an IPv4 address.
  if (isIPv4(a) != v4) return false;
  const int offset = v4 ? 12 : 0;
  const int full = prefixLen / 8;
  if (std::memcmp(a.data() + offset, addr.data() + offset, static_cast<size_t>(full)) != 0) {
    return false;
  }
  const int rest = prefixLen % 8;
  if (rest == 0) return true;
  // The top `rest` bits of the partial byte: for an IPv4 /20, full = 2 and rest = 4, giving mask
  // 0xf0 on byte 14. addr's byte is compared unmasked, which relies on bits past the prefix being
  // clear, as parseCIDR leaves them.
  const uint8_t mask = static_cast<uint8_t>(0xff00u >> rest);
  const size_t last = static_cast<size_t>(offset) + static_cast<size_t>(full);
  return (a[last] & mask) == addr[last];
}

bool CIDR::contains(std::span<const uint8_t> a) const {
  // Four bytes are read as IPv4 and sixteen as raw IPv6, where a mapped address still counts as
  // IPv4. Any other length matches nothing.
  if (a.size() == 4) return contains(ipv4(a.first<4>()));
  if (a.size() != 16) return false;
  IPAddr full;
  std::memcpy(full.data(), a.data(), 16);
  return contains(full);
}

std::string CIDR::String() const {
  char buf[kMaxIPTextLen];
  std::string out;
  // An IPv6 range over mapped addresses keeps its IPv6 notation, so that it reads back as one.
  if (!v4 && isIPv4(addr)) out = "::ffff:";
  out += formatIP(addr, buf);
  out += '/';
  char digits[4];
  // prefixLen is at most 128, so three digit characters are enough.
  out.append(digits, writeDecimal(digits, prefixLen));
  return out;
}

std::optional<CIDR> parseCIDR(std::string_view text) {
  const size_t slash = text.find('/');
  if (slash == std::string_view::npos) return std::nullopt;
  std::string_view addrText = text.substr(0, slash);
  std::string_view lenText = text.substr(slash + 1);
  CIDR c;
  // Splits families like parse(), but always in strict mode.
  if (addrText.find(':') == std::string_view::npos) {
    uint8_t b[4];
    if (!parseIPv4(addrText, false, b)) return std::nullopt;
    c.addr = ipv4(b[0], b[1], b[2], b[3]);
    c.v4 = true;
  } else if (!parseIPv6(addrText, false, c.addr)) {
    return std::nullopt;
  }
  if (lenText.empty()) return std::nullopt;
  unsigned len = 0;
  for (char ch : lenText) {
    if (ch < '0' || ch > '9') return std::nullopt;
    len = len * 10 + static_cast<unsigned>(ch - '0');
    if (len > 128) return std::nullopt;
  }
  if (len > (c.v4 ? 32u : 128u)) return std::nullopt;
  c.prefixLen = static_cast<uint8_t>(len);
  maskAddr(c.addr, c.v4 ? 12 : 0, c.prefixLen);
  return c;
}

std::string_view formatIP(const IPAddr& addr, char* buf) {
  char* p = buf;
  if (isIPv4(addr)) {
    p = writeIPv4(p, addr.data() + 12);
    return {buf, static_cast<size_t>(p - buf)};
  }
  unsigned groups[8];
  for (int g = 0; g < 8; ++g) groups[g] = (unsigned{addr[2 * g]} << 8) | addr[2 * g + 1];
  // The longest run of at least two zero groups; the first of equal runs.
  int bestStart = -1, bestLen = 0;
  for (int g = 0; g < 8;) {
    if (groups[g] != 0) {
      ++g;
      continue;
    }
    int end = g;
    while (end < 8 && groups[end] == 0) ++end;
    if (end - g > bestLen) {
      bestStart = g;
      bestLen = end - g;
    }
    g = end;
  }
  // A lone zero group is written as "0", not "::", so 1:0:2:3:4:5:6:7 keeps its 0.
  if (bestLen < 2) {
    bestStart = -1;
    bestLen = 0;
  }
  for (int g = 0; g < 8; ++g) {
    if (g == bestStart) {
      *p++ = ':';
      *p++ = ':';
      // Skips the rest of the run; the loop's ++g then lands on the group after it.
      g += bestLen - 1;
      continue;
    }
    // No colon goes before the first group, nor before the group right after "::", whose colons
    // already separate it.
    if (g > 0 && (bestStart < 0 || g != bestStart + bestLen)) *p++ = ':';
    p = writeHexGroup(p, groups[g]);
  }
  return {buf, static_cast<size_t>(p - buf)};
}

std::string_view formatIP(std::span<const uint8_t> addr, char* buf) {
  if (addr.size() == 4) return formatIP(ipv4(addr.first<4>()), buf);
  if (addr.size() != 16) {
    // Input of neither 4 nor 16 bytes is written as "?".
    buf[0] = '?';
    return {buf, 1};
  }
  IPAddr full;
  std::memcpy(full.data(), addr.data(), 16);
  return formatIP(full, buf);
}

std::string ipToString(const IPAddr& addr) {
  char buf[kMaxIPTextLen];
  return std::string(formatIP(addr, buf));
}

std::string ipToString(std::span<const uint8_t> addr) {
  char buf[kMaxIPTextLen];
  return std::string(formatIP(addr, buf));
}

}  // namespace quellbar
