/*
 * Tests the address parsers and formatters of base/ip.h against tables of texts and against the C
 * library's inet_pton. Each table case pairs an input with the text that formatting the parsed
 * result must give, or with nullptr for an input that must be refused, so one check covers both
 * the parse and the printed form. The random test requires parseIP to accept exactly the texts
 * that inet_pton accepts, with the same bytes, and to read its own output back unchanged. The CIDR
 * cases run every address through each contains() overload: the array, the 16-byte span and, for
 * IPv4, the bare 4 bytes.
 */
#include "base/ip.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>

#include <random>

namespace quellbar {
namespace {

TEST(ParseIP, StrictFormsAndTheirText) {
  struct Case {
    const char* in;
    const char* text;  // nullptr: must not parse
  };
  const Case cases[] = {
      {"10.0.0.1", "10.0.0.1"},
      {"0.0.0.0", "0.0.0.0"},
      {"255.255.255.255", "255.255.255.255"},
      {"010.0.0.1", nullptr},
      {"10.0.0.01", nullptr},
      {"10.00.0.1", nullptr},
      {"256.0.0.1", nullptr},
      {"10.0.0", nullptr},
      {"10.0.0.1.", nullptr},
      {"10..0.1", nullptr},
      {"+10.0.0.1", nullptr},
      {" 10.0.0.1", nullptr},
      {"10.0.0.1 ", nullptr},
      {"", nullptr},
      {"::", "::"},
      {"::1", "::1"},
      {"1::", "1::"},
      {"FE80::0001", "fe80::1"},
      {"2001:db8:0:0:1:0:0:1", "2001:db8::1:0:0:1"},
      {"2001:0db8:0000:0000:0000:0000:0002:0001", "2001:db8::2:1"},
      {"1:2:3:4:5:6:7:8", "1:2:3:4:5:6:7:8"},
      {"1:2:3:4:5:6:7::", "1:2:3:4:5:6:7:0"},
      {"::ffff:1.2.3.4", "1.2.3.4"},
      {"::ffff:0102:0304", "1.2.3.4"},
      {"::1.2.3.4", "::102:304"},
      {"64:ff9b::192.0.2.33", "64:ff9b::c000:221"},
      {"::ffff:01.2.3.4", nullptr},
      {"1:2:3:4:5:6:7:1.2.3.4", nullptr},
      {"1:2:3:4:5:6:7:8:9", nullptr},
      {"1:2:3:4:5:6:7::8", nullptr},
      {"1::2::3", nullptr},
      {":1::", nullptr},
      {"1:", nullptr},
      {":::", nullptr},
      {"12345::", nullptr},
      {"g::", nullptr},
      {"fe80::1%eth0", nullptr},
      {"[::1]", nullptr},
      {"::1.2.3.4:5", nullptr},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.in);
    auto ip = parseIP(c.in);
    if (c.text == nullptr) {
      EXPECT_FALSE(ip.has_value());
      continue;
    }
    // ASSERT ends the test here, so an empty optional is never dereferenced below.
    ASSERT_TRUE(ip.has_value());
    EXPECT_EQ(ipToString(*ip), c.text);
  }
}

TEST(ParseIP, LenientAcceptsLeadingZerosAsDecimal) {
  struct Case {
    const char* in;
    const char* text;
  };
  // Leading zeros are read as decimal, not octal: "010" gives 10, where octal would give 8. "0256"
  // is refused for its value of 256, not for its length, as the ten-digit "0000000010" shows.
  const Case cases[] = {
      {"010.001.0.1", "10.1.0.1"},
      {"0000000010.0.0.1", "10.0.0.1"},
      {"::ffff:010.1.2.3", "10.1.2.3"},
      {"10.0.0.1", "10.0.0.1"},
      {"fd00::1", "fd00::1"},
      {"0256.0.0.1", nullptr},
      {"10.0.0", nullptr},
      {"web", nullptr},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.in);
    auto ip = parseIPLenient(c.in);
    if (c.text == nullptr) {
      EXPECT_FALSE(ip.has_value());
      continue;
    }
    ASSERT_TRUE(ip.has_value());
    EXPECT_EQ(ipToString(*ip), c.text);
  }
}

// The strict parser must agree with the C library's inet_pton, which refuses leading zeros
// in IPv4 groups as well, on random texts built from address characters.
TEST(ParseIP, AgreesWithInetPton) {
  // A fixed seed makes every run test the same texts, so a failure can be reproduced.
  std::mt19937 rng(12345);
  // ':' and '.' appear more than once in the alphabet, so they are drawn more often than any digit
  // and more texts come out near the shape of an address.
  const std::string alphabet = "0123456789abcdefABCDEF:.::..";
  const char* seeds[] = {"1.2.3.4", "::ffff:1.2.3.4", "fe80::1:2", "1:2:3:4:5:6:7:8", "::"};
  for (int n = 0; n < 200000; ++n) {
    std::string s;
    if (n % 2 == 0) {
      s = seeds[rng() % std::size(seeds)];
      // rng() % 3 gives 0 to 2 and k counts down to 0 inclusive, so a seed gets one to three
      // single-character deletes or inserts, which yields near-misses of valid forms.
      for (int k = static_cast<int>(rng() % 3); k >= 0; --k) {
        const size_t pos = rng() % (s.size() + 1);
        // At pos == s.size() there is no character to erase, so that case always inserts, at the
        // end.
        if (rng() % 2 == 0 && pos < s.size()) {
          s.erase(pos, 1);
        } else {
          s.insert(s.begin() + static_cast<long>(pos), alphabet[rng() % alphabet.size()]);
        }
      }
    } else {
      // Zero to fifteen random characters; the empty text must be refused by both parsers.
      for (int len = static_cast<int>(rng() % 16); len > 0; --len) {
        s += alphabet[rng() % alphabet.size()];
      }
    }
    uint8_t want[16] = {};
    bool wantOK = false;
    // inet_pton needs a family up front. A text without ':' can only be IPv4, so its 4 bytes are
    // widened to the mapped form that parseIP returns; a text with ':' is tried as IPv6 only.
    if (s.find(':') == std::string::npos) {
      uint8_t v4[4];
      wantOK = inet_pton(AF_INET, s.c_str(), v4) == 1;
      if (wantOK) {
        IPAddr m = ipv4(v4[0], v4[1], v4[2], v4[3]);
        std::copy(m.begin(), m.end(), want);
      }
    } else {
      wantOK = inet_pton(AF_INET6, s.c_str(), want) == 1;
    }
    auto got = parseIP(s);
    // The quotes make leading, trailing or empty text visible in a failure message.
    ASSERT_EQ(got.has_value(), wantOK) << '"' << s << '"';
    if (wantOK) {
      ASSERT_TRUE(std::equal(got->begin(), got->end(), want)) << s;
      // The text form parses back to the same address.
      auto again = parseIP(ipToString(*got));
      ASSERT_TRUE(again.has_value()) << ipToString(*got);
      ASSERT_EQ(*again, *got) << s;
    }
  }
}

TEST(FormatIP, RFC5952) {
  struct Case {
    IPAddr addr;
    const char* text;
  };
  // Packs eight 16-bit groups big-endian: g >> 8 gives the high byte and the cast keeps the low
  // byte, so 0x0db8 becomes 0x0d, 0xb8.
  auto v6 = [](std::initializer_list<unsigned> groups) {
    IPAddr a{};
    size_t i = 0;
    for (unsigned g : groups) {
      a[i++] = static_cast<uint8_t>(g >> 8);
      a[i++] = static_cast<uint8_t>(g);
    }
    return a;
  };
  // With 0xfffe in place of 0xffff the address is no longer mapped IPv4 and prints in hex.
  // Upper-case groups print lower case, and 0x0EF0 loses only its leading zero.
  const Case cases[] = {
      {v6({0, 0, 0, 0, 0, 0, 0, 0}), "::"},
      {v6({0, 0, 0, 0, 0, 0, 0, 1}), "::1"},
      {v6({0x2001, 0xdb8, 0, 1, 1, 1, 1, 1}), "2001:db8:0:1:1:1:1:1"},  // one zero group stays
      {v6({0x2001, 0xdb8, 0, 0, 1, 0, 0, 1}), "2001:db8::1:0:0:1"},     // leftmost of equal runs
      {v6({0x2001, 0, 0, 1, 0, 0, 0, 1}), "2001:0:0:1::1"},             // longest run wins
      {v6({0xABCD, 0x0EF0, 0, 0, 0, 0, 0, 0}), "abcd:ef0::"},
      {v6({0, 0, 0, 0, 0, 0xffff, 0x0a00, 0x0001}), "10.0.0.1"},
      {v6({0, 0, 0, 0, 0, 0xfffe, 0x0a00, 0x0001}), "::fffe:a00:1"},
      {ipv4(192, 168, 100, 255), "192.168.100.255"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    // formatIP writes no NUL, so the returned view, not buf, is compared.
    char buf[kMaxIPTextLen];
    EXPECT_EQ(formatIP(c.addr, buf), c.text);
  }
  const uint8_t four[4] = {10, 1, 2, 3};
  char buf[kMaxIPTextLen];
  EXPECT_EQ(formatIP(std::span<const uint8_t>(four), buf), "10.1.2.3");
  // Three bytes is neither 4 nor 16, so the address prints as "?".
  EXPECT_EQ(formatIP(std::span<const uint8_t>(four, 3), buf), "?");
}

TEST(ParseCIDR, StrictForms) {
  struct Case {
    const char* in;
    const char* text;  // nullptr: must not parse
  };
  const Case cases[] = {
      {"10.0.0.0/8", "10.0.0.0/8"},
      {"10.1.2.3/8", "10.0.0.0/8"},  // bits beyond the prefix are ignored
      {"10.1.2.3/32", "10.1.2.3/32"},
      {"0.0.0.0/0", "0.0.0.0/0"},
      {"192.168.1.129/25", "192.168.1.128/25"},
      {"10.0.0.0/08", "10.0.0.0/8"},
      {"fd00::1/64", "fd00::/64"},
      {"2001:db8::ff/121", "2001:db8::80/121"},
      {"::/0", "::/0"},
      {"::ffff:10.0.0.0/104", "::ffff:10.0.0.0/104"},
      {"::ffff:10.1.2.3/96", "::ffff:0.0.0.0/96"},
      {"010.0.0.0/8", nullptr},
      {"10.0.0.1", nullptr},
      {"10.0.0.0/", nullptr},
      {"10.0.0.0/33", nullptr},
      {"fd00::/129", nullptr},
      {"10.0.0.0/-1", nullptr},
      {"10.0.0.0/+8", nullptr},
      {"10.0.0.0/8 ", nullptr},
      {"10.0.0.0/8/8", nullptr},
      {"/8", nullptr},
      {"fe80::1%eth0/64", nullptr},
      {"10.0.0.0/99999999999999999999", nullptr},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.in);
    auto cidr = parseCIDR(c.in);
    if (c.text == nullptr) {
      EXPECT_FALSE(cidr.has_value());
      continue;
    }
    ASSERT_TRUE(cidr.has_value());
    EXPECT_EQ(cidr->String(), c.text);
  }
}

TEST(CIDR, ContainsOnlyAddressesOfItsFamily) {
  struct Case {
    const char* cidr;
    const char* ip;
    bool in;
  };
  const Case cases[] = {
      {"10.0.0.0/8", "10.1.2.3", true},
      {"10.0.0.0/8", "10.255.255.255", true},
      {"10.0.0.0/8", "11.0.0.0", false},
      {"10.0.0.0/8", "9.255.255.255", false},
      {"10.0.0.0/8", "::a01:203", false},  // IPv4-compatible IPv6 is not IPv4
      {"10.0.0.0/8", "::ffff:10.1.2.3", true},
      {"0.0.0.0/0", "1.2.3.4", true},
      {"0.0.0.0/0", "::1", false},
      {"0.0.0.0/0", "::", false},
      {"::/0", "fd00::1", true},
      {"::/0", "10.1.2.3", false},
      {"::ffff:10.0.0.0/104", "10.1.2.3", false},  // an IPv6 range never holds IPv4
      {"192.168.1.128/25", "192.168.1.128", true},
      {"192.168.1.128/25", "192.168.1.127", false},
      {"10.1.2.3/32", "10.1.2.3", true},
      {"10.1.2.3/32", "10.1.2.4", false},
      {"fd00::/63", "fd00:0:0:1::1", true},
      {"fd00::/64", "fd00:0:0:1::1", false},
      {"2001:db8::80/121", "2001:db8::ff", true},
      {"2001:db8::80/121", "2001:db8::7f", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.cidr) + " " + c.ip);
    auto cidr = parseCIDR(c.cidr);
    auto ip = parseIP(c.ip);
    ASSERT_TRUE(cidr && ip);
    EXPECT_EQ(cidr->contains(*ip), c.in);
    EXPECT_EQ(cidr->contains(std::span<const uint8_t>(ip->data(), 16)), c.in);
    if (isIPv4(*ip)) {
      // The 4 bytes after the 12-byte mapped prefix must give the same answer as the full 16.
      EXPECT_EQ(cidr->contains(std::span<const uint8_t>(ip->data() + 12, 4)), c.in);
    }
  }
  const uint8_t odd[5] = {10, 0, 0, 1, 0};
  EXPECT_FALSE(parseCIDR("0.0.0.0/0")->contains(std::span<const uint8_t>(odd)));
}

}  // namespace
}  // namespace quellbar
