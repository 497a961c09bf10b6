// Target: parsePacket of a TCP/IPv4 SYN and of a TCP/IPv6 SYN takes at most 30 ns each.
#include <benchmark/benchmark.h>

#include <cstdint>
#include <vector>

#include "policy/packet.h"

namespace {

// A 60-byte SYN with the usual options (MSS, SACK permitted, timestamps, window scale) after
// the IP header of the given family, as the kernel queue hands it over.
std::vector<uint8_t> synPacket(bool ipv6) {
  std::vector<uint8_t> b;
  if (ipv6) {
    b = {0x60, 0, 0, 0, 0, 40, 6, 64};
    const uint8_t src[16] = {0xfd, 0, 0, 0x02, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0x0a};
    const uint8_t dst[16] = {0xfd, 0, 0, 0x02, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0x0b};
    b.insert(b.end(), src, src + 16);
    b.insert(b.end(), dst, dst + 16);
  } else {
    b = {0x45, 0, 0, 60, 0x12, 0x34, 0x40, 0, 64, 6, 0, 0, 10, 200, 0, 10, 10, 200, 0, 11};
  }
  const uint8_t tcp[40] = {0x9c, 0x40, 0x00, 0x50, 0,    0,    0,    1,    0,    0,
                           0,    0,    0xa0, 0x02, 0xfa, 0xf0, 0,    0,    0,    0,
                           0x02, 0x04, 0x05, 0xb4, 0x04, 0x02, 0x08, 0x0a, 0,    0,
                           0,    1,    0,    0,    0,    0,    0x01, 0x03, 0x03, 0x07};
  b.insert(b.end(), tcp, tcp + sizeof tcp);
  return b;
}

void parse(benchmark::State& state, bool ipv6) {
  const std::vector<uint8_t> bytes = synPacket(ipv6);
  for (auto _ : state) {
    auto p = quellbar::parsePacket(bytes);
    benchmark::DoNotOptimize(p);
    if (!p) state.SkipWithError("the packet did not parse");
  }
}

void BM_ParsePacketTCPv4(benchmark::State& state) { parse(state, false); }
void BM_ParsePacketTCPv6(benchmark::State& state) { parse(state, true); }
BENCHMARK(BM_ParsePacketTCPv4);
BENCHMARK(BM_ParsePacketTCPv6);

}  // namespace

BENCHMARK_MAIN();
