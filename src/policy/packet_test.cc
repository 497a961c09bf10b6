/*
 * Tests parsePacket and the packet's text and JSON forms on packets built byte by byte. Small
 * helpers emit IPv4, IPv6, extension, fragment, TCP, UDP and SCTP headers, and cat joins them.
 * Table-driven cases check the error code and message of failures, then family, proto, ports,
 * payload and addresses of successes. Further tests show that the payload points into the input,
 * pin the exact String layout including hex-dump offsets, and compare the JSON and text log
 * output.
 */
#include "policy/packet.h"

#include <gtest/gtest.h>

#include <initializer_list>
#include <string>
#include <vector>

#include "base/ip.h"
#include "log/testing.h"

namespace quellbar {
namespace {

using Bytes = std::vector<uint8_t>;

// Concatenates the parts in order into one buffer.
Bytes cat(std::initializer_list<Bytes> parts) {
  Bytes out;
  for (const Bytes& p : parts) out.insert(out.end(), p.begin(), p.end());
  return out;
}

Bytes repeat(size_t n, uint8_t v = 0) { return Bytes(n, v); }

// An IPv4 header from 10.0.0.1 to 10.0.0.2 with `ihl` 32-bit words; option bytes are 0xee so
// that reading ports from them shows up. The total length claims 1500 bytes, which the parser
// must not believe.
Bytes ipv4(uint8_t proto, uint8_t ihl = 5) {
  // At least 20 bytes even for an IHL below 5, so the fixed fields always fit while the IHL nibble
  // claims less.
  Bytes h(std::max<size_t>(20, ihl * 4u), 0xee);
  const uint8_t fixed[20] = {static_cast<uint8_t>(0x40 | ihl),
                             0,
                             0x05,
                             0xdc,
                             0,
                             1,
                             0,
                             0,
                             64,
                             proto,
                             0,
                             0,
                             10,
                             0,
                             0,
                             1,
                             10,
                             0,
                             0,
                             2};
  std::copy(std::begin(fixed), std::end(fixed), h.begin());
  return h;
}

// An IPv6 header from fd00::1 to fd00::2 naming `next` as the next header.
Bytes ipv6(uint8_t next) {
  // Bytes 8 and 23 form fd00::1, and bytes 24 and 39 form fd00::2.
  Bytes h(40, 0);
  h[0] = 0x60;
  h[6] = next;
  h[7] = 64;
  h[8] = 0xfd;
  h[23] = 1;
  h[24] = 0xfd;
  h[39] = 2;
  return h;
}

// An extension header (Hop-by-Hop, Routing, Destination Options) of 8 * (1 + len) bytes.
Bytes ext(uint8_t next, uint8_t len = 0) {
  // Length 6 gives 56 bytes and length 30 gives 248, matching the parser's 8 * (1 + len).
  Bytes h(8 * (1 + len), 0);
  h[0] = next;
  h[1] = len;
  return h;
}

Bytes fragment(uint8_t next, uint16_t offsetWords, bool more = true) {
  // The offset sits in 8-byte units above three flag bits, with the low bit as the more-fragments
  // flag; offsetWords 1 gives 0x0008, which the parser treats as a non-first fragment.
  uint16_t field = static_cast<uint16_t>(offsetWords << 3 | (more ? 1 : 0));
  return {next, 0, static_cast<uint8_t>(field >> 8), static_cast<uint8_t>(field), 0, 0, 0, 1};
}

Bytes tcp(uint16_t src, uint16_t dst, uint8_t dataOffset = 5) {
  // A data offset of 8 gives a 32-byte header whose options are zero bytes.
  Bytes h(std::max<size_t>(20, dataOffset * 4u), 0);
  h[0] = src >> 8;
  h[1] = src & 0xff;
  h[2] = dst >> 8;
  h[3] = dst & 0xff;
  // The data offset goes in the top nibble of byte 12, where the parser reads it.
  h[12] = static_cast<uint8_t>(dataOffset << 4);
  h[13] = 0x02;  // SYN
  return h;
}

Bytes udp(uint16_t src, uint16_t dst) {
  // The length field says 8, a header without data.
  return {static_cast<uint8_t>(src >> 8),
          static_cast<uint8_t>(src),
          static_cast<uint8_t>(dst >> 8),
          static_cast<uint8_t>(dst),
          0,
          8,
          0,
          0};
}

Bytes sctp(uint16_t src, uint16_t dst) {
  // SCTP's 12-byte common header: the ports come from udp and the remaining bytes are zero.
  Bytes h = udp(src, dst);
  h.resize(12, 0);
  return h;
}

Bytes text(std::string_view s) { return Bytes(s.begin(), s.end()); }

TEST(ParsePacket, RejectsShortCorruptAndUnknownPackets) {
  struct Case {
    const char* name;
    Bytes bytes;
    Code code;
    const char* message;
  };
  // Exactly 20 bytes with IHL 5, so n <= headerLen fails.
  Bytes ipv4OnlyHeader = repeat(20);
  ipv4OnlyHeader[0] = 0x45;
  // 40 bytes pass the 20-byte check, so the version nibble decides the error.
  Bytes v5 = repeat(40);
  v5[0] = 0x55;
  Bytes v0 = repeat(40);
  v0[0] = 0x05;
  // IHL 4 declares 16 bytes, below the minimum, which gives kCorrupted rather than kTooShort.
  Bytes ihl4 = cat({ipv4(6, 4), repeat(40)});
  const Bytes tcpHeader = tcp(1, 2);
  Bytes ihl15Cut = ipv4(6, 15);
  ihl15Cut.resize(60);  // nothing follows the 60-byte header
  // The data offset asks for 32 header bytes but only 20 follow, so payloadStart 52 exceeds n 40.
  Bytes tcpOptionsCut = tcp(1, 2, 8);
  tcpOptionsCut.resize(20);
  // The walk moves offset to 112 and needs 120 bytes, but only 80 are present.
  Bytes routingCut = ext(17, 8);  // 72 bytes announced, 40 captured
  routingCut.resize(40);
  // In the Destination Options case the TCP header starts at 96 and n is 108, so byte t+12 is
  // missing. In the cut fragment case the UDP payload would start at 64 while n is 52.
  const Case cases[] = {
      {"19 bytes", repeat(19, 0x45), Code::kTooShort, "packet too short"},
      {"IPv4 header and nothing after it", ipv4OnlyHeader, Code::kTooShort, "packet too short"},
      {"version 5", v5, Code::kInvalidArgument, "unknown version 5"},
      {"version 0", v0, Code::kInvalidArgument, "unknown version 0"},
      {"IHL 4", ihl4, Code::kCorrupted, "packet corrupted"},
      {"IHL 15 with nothing after the 60-byte header", ihl15Cut, Code::kTooShort,
       "packet too short"},
      {"TCP data offset 4", cat({ipv4(6), tcp(1, 2, 4), repeat(20)}), Code::kCorrupted,
       "packet corrupted"},
      {"TCP with 12 header bytes", cat({ipv4(6), Bytes(tcpHeader.begin(), tcpHeader.begin() + 12)}),
       Code::kTooShort, "packet too short"},
      {"TCP data offset 8 with 20 header bytes", cat({ipv4(6), tcpOptionsCut}), Code::kTooShort,
       "packet too short"},
      {"UDP with 7 header bytes", cat({ipv4(17), Bytes(7, 0)}), Code::kTooShort,
       "packet too short"},
      {"SCTP with 11 header bytes", cat({ipv4(132), Bytes(11, 0)}), Code::kTooShort,
       "packet too short"},
      {"IPv6 of 47 bytes", cat({ipv6(17), Bytes(7, 0)}), Code::kTooShort, "packet too short"},
      {"IPv6 Hop-by-Hop then 7 bytes of UDP", cat({ipv6(0), ext(17), Bytes(7, 0)}), Code::kTooShort,
       "packet too short"},
      {"IPv6 Destination Options then 12 bytes of TCP",
       cat({ipv6(60), ext(6, 6), Bytes(tcpHeader.begin(), tcpHeader.begin() + 12)}),
       Code::kTooShort, "packet too short"},
      {"IPv6 Routing header longer than the copy", cat({ipv6(43), routingCut}), Code::kTooShort,
       "packet too short"},
      {"IPv6 first fragment with UDP cut short", cat({ipv6(44), fragment(17, 0), Bytes(4, 0)}),
       Code::kTooShort, "packet too short"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto p = parsePacket(c.bytes);
    // A Result converts to false when it holds an error.
    ASSERT_FALSE(p);
    EXPECT_EQ(p.error().code(), c.code);
    EXPECT_EQ(p.error().message(), c.message);
  }
}

TEST(ParsePacket, DecodesAddressesProtocolPortsAndPayload) {
  struct Case {
    const char* name;
    Bytes bytes;
    std::string_view family;
    std::string_view proto;
    int srcPort;
    int dstPort;
    Bytes payload;
  };
  // TCP starts at byte 60, after option bytes of 0xee that would give wrong ports if read.
  Bytes ihl15 = ipv4(6, 15);
  Bytes nonFirstV4Fragment = cat({ipv4(17), udp(5353, 53)});
  // Bytes 6 and 7 hold the IPv4 flags and fragment offset, which the parser does not read.
  nonFirstV4Fragment[6] = 0x00;
  nonFirstV4Fragment[7] = 0xb9;  // fragment offset 185: still read as ports
  // Cases with an empty proto expect zero ports and an empty payload because the parser returns
  // before setting them; this covers ICMP, AH, a non-first fragment and a fragment naming
  // Destination Options.
  const Case cases[] = {
      {"IPv4 TCP with payload", cat({ipv4(6), tcp(40000, 80), text("GET")}), "IPv4", "TCP", 40000,
       80, text("GET")},
      {"IPv4 TCP with options", cat({ipv4(6), tcp(1, 443, 8), text("x")}), "IPv4", "TCP", 1, 443,
       text("x")},
      {"IHL 15 puts TCP at byte 60", cat({ihl15, tcp(1234, 8080)}), "IPv4", "TCP", 1234, 8080, {}},
      {"IPv4 ICMP with one byte", cat({ipv4(1), Bytes{8}}), "IPv4", "", 0, 0, {}},
      {"IPv4 UDP with 8 header bytes", cat({ipv4(17), udp(5353, 53)}), "IPv4", "UDP", 5353, 53, {}},
      {"IPv4 non-first fragment is not treated as one",
       nonFirstV4Fragment,
       "IPv4",
       "UDP",
       5353,
       53,
       {}},
      {"IPv4 SCTP with 12 header bytes",
       cat({ipv4(132), sctp(3868, 3869)}),
       "IPv4",
       "SCTP",
       3868,
       3869,
       {}},
      {"IPv6 UDP of 48 bytes", cat({ipv6(17), udp(65535, 0)}), "IPv6", "UDP", 65535, 0, {}},
      {"IPv6 Hop-by-Hop then exactly 8 bytes of UDP",
       cat({ipv6(0), ext(17), udp(1, 2)}),
       "IPv6",
       "UDP",
       1,
       2,
       {}},
      // 56 and 248 bytes of options put the ports past byte 128 and near byte 300.
      {"IPv6 56-byte Destination Options then TCP",
       cat({ipv6(60), ext(6, 6), tcp(40000, 80)}),
       "IPv6",
       "TCP",
       40000,
       80,
       {}},
      {"IPv6 248-byte Destination Options then UDP",
       cat({ipv6(60), ext(17, 30), udp(5353, 53), text("q")}), "IPv6", "UDP", 5353, 53, text("q")},
      {"IPv6 Hop-by-Hop then UDP and one byte", cat({ipv6(0), ext(17), udp(1, 2), Bytes{0xaa}}),
       "IPv6", "UDP", 1, 2, Bytes{0xaa}},
      {"IPv6 Routing, Destination Options, TCP",
       cat({ipv6(43), ext(60, 1), ext(6), tcp(30000, 22), text("SSH")}), "IPv6", "TCP", 30000, 22,
       text("SSH")},
      {"IPv6 non-first fragment", cat({ipv6(44), fragment(6, 1), tcp(9, 9)}), "IPv6", "", 0, 0, {}},
      {"IPv6 first fragment with UDP", cat({ipv6(44), fragment(17, 0), udp(7, 8), text("hi")}),
       "IPv6", "UDP", 7, 8, text("hi")},
      {"IPv6 first fragment naming Destination Options",
       cat({ipv6(44), fragment(60, 0), ext(17), udp(7, 8)}),
       "IPv6",
       "",
       0,
       0,
       {}},
      {"IPv6 Authentication Header", cat({ipv6(51), repeat(24)}), "IPv6", "", 0, 0, {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto p = parsePacket(c.bytes);
    ASSERT_TRUE(p) << p.error().message();
    // parsePacket never sets the id.
    EXPECT_EQ(p->id, 0u);
    EXPECT_EQ(p->family, c.family);
    EXPECT_EQ(p->proto, c.proto);
    EXPECT_EQ(p->srcPort, c.srcPort);
    EXPECT_EQ(p->dstPort, c.dstPort);
    EXPECT_EQ(Bytes(p->payload.begin(), p->payload.end()), c.payload);
    // parseIP's result equals the mapped form that parsePacket stores for IPv4.
    if (c.family == "IPv4") {
      EXPECT_EQ(p->srcIP, (*parseIP("10.0.0.1")));
      EXPECT_EQ(p->dstIP, (*parseIP("10.0.0.2")));
    } else {
      EXPECT_EQ(p->srcIP, (*parseIP("fd00::1")));
      EXPECT_EQ(p->dstIP, (*parseIP("fd00::2")));
    }
  }
}

TEST(ParsePacket, PayloadViewsTheInputBytes) {
  Bytes b = cat({ipv4(17), udp(1, 2), text("abc")});
  auto p = parsePacket(b);
  ASSERT_TRUE(p);
  ASSERT_EQ(p->payload.size(), 3u);
  // 28 is the 20-byte IPv4 header plus 8 UDP bytes; pointer equality shows that the payload views
  // `b` rather than a copy.
  EXPECT_EQ(p->payload.data(), b.data() + 28);
}

TEST(PacketString, PrintsHeaderLineAndHexDump) {
  struct Case {
    const char* name;
    Bytes bytes;
    uint32_t id;
    std::string want;
  };
  // The ICMP case prints the largest id in full and the empty proto as a trailing space. Of the
  // unprintable bytes, 0x20 and 0x7e print as themselves, while 0x1f, 0x7f and above print as
  // dots.
  const Case cases[] = {
      {"TCP without payload", cat({ipv4(6), tcp(40000, 80)}), 7,
       "[7] 10.0.0.1:40000 10.0.0.2:80 TCP\n"},
      {"IPv6 without brackets", cat({ipv6(17), udp(5353, 53)}), 0,
       "[0] fd00::1:5353 fd00::2:53 UDP\n"},
      {"ICMP", cat({ipv4(1), Bytes{8}}), 4294967295u, "[4294967295] 10.0.0.1:0 10.0.0.2:0 \n"},
      {"17-byte payload", cat({ipv4(6), tcp(1, 2), text("0123456789abcdefg")}), 1,
       "[1] 10.0.0.1:1 10.0.0.2:2 TCP\n"
       "00000000  30 31 32 33 34 35 36 37  38 39 61 62 63 64 65 66  |0123456789abcdef|\n"
       "00000010  67                                                |g|\n"},
      {"unprintable bytes and a line of eight",
       cat({ipv4(17), udp(1, 2), Bytes{0x00, 0x1f, 0x20, 0x7e, 0x7f, 0x80, 0xff, 'A'}}), 2,
       "[2] 10.0.0.1:1 10.0.0.2:2 UDP\n"
       "00000000  00 1f 20 7e 7f 80 ff 41                           |.. ~...A|\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto p = parsePacket(c.bytes);
    ASSERT_TRUE(p) << p.error().message();
    p->id = c.id;
    EXPECT_EQ(p->String(), c.want);
  }
}

TEST(PacketString, DumpsOffsetsOfLongPayloads) {
  Bytes payload(40);
  // Letters wrap after 'z', so the lines differ and the third line starts at offset 0x20.
  for (size_t i = 0; i < payload.size(); ++i) payload[i] = static_cast<uint8_t>('a' + i % 26);
  const Bytes bytes = cat({ipv4(17), udp(1, 2), payload});
  auto p = parsePacket(bytes);
  ASSERT_TRUE(p);
  EXPECT_EQ(p->String(),
            "[0] 10.0.0.1:1 10.0.0.2:2 UDP\n"
            "00000000  61 62 63 64 65 66 67 68  69 6a 6b 6c 6d 6e 6f 70  |abcdefghijklmnop|\n"
            "00000010  71 72 73 74 75 76 77 78  79 7a 61 62 63 64 65 66  |qrstuvwxyzabcdef|\n"
            "00000020  67 68 69 6a 6b 6c 6d 6e                           |ghijklmn|\n");
}

TEST(PacketLog, JsonFormatUsesTheFieldsAndTextFormatTheDump) {
  const Bytes bytes = cat({ipv6(6), tcp(40000, 443), text("hello")});
  auto p = parsePacket(bytes);
  ASSERT_TRUE(p);
  p->id = 9;

  // The JSON capture must contain MarshalLog's fields in order and must not contain the payload
  // text.
  testing::LogCapture json(0, LogFormat::kJson);
  json.logger().info("Evaluating packet", "packet", *p);
  EXPECT_TRUE(json.contains(
      R"("packet":{"ID":9,"Family":"IPv6","SrcIP":"fd00::1","DstIP":"fd00::2","Proto":"TCP",)"
      R"("SrcPort":40000,"DstPort":443})"))
      << json.text();
  EXPECT_FALSE(json.contains("hello")) << "the payload stays out of the JSON form";

  // The text capture must contain String's header line and the payload in the dump's character
  // column.
  testing::LogCapture plain(0, LogFormat::kText);
  plain.logger().info("Evaluating packet", "packet", *p);
  EXPECT_TRUE(plain.contains("[9] fd00::1:40000 fd00::2:443 TCP")) << plain.text();
  EXPECT_TRUE(plain.contains("|hello|")) << plain.text();
}

}  // namespace
}  // namespace quellbar
