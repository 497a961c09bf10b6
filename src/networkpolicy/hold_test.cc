/*
 * Tests PacketHold by itself, with no queue or kernel: its ring order and bound, and how release,
 * expire and finish change its state.
 */
#include "networkpolicy/hold.h"

#include <gtest/gtest.h>

#include <vector>

namespace quellbar {
namespace {

// The payload is non-empty so that the test can see that hold drops it.
packet withPort(int port) {
  packet p;
  p.family = kFamilyIPv4;
  p.proto = kProtoTCP;
  p.dstPort = port;
  static const uint8_t payload[4] = {1, 2, 3, 4};
  p.payload = payload;
  return p;
}

// The ring keeps arrival order across wrap-arounds, refuses what does not fit, keeps no
// payload, and drains empty.
TEST(PacketHold, KeepsArrivalOrderAndItsBound) {
  PacketHold hold(3, std::chrono::seconds(1));
  EXPECT_FALSE(hold.firstHeldAt());
  std::vector<uint32_t> seen;
  auto collect = [&](const HeldPacket& h) {
    // Each id is held with port id×10, so this check ties each drained packet to its own port.
    EXPECT_EQ(h.p.dstPort, static_cast<int>(h.id) * 10);
    EXPECT_TRUE(h.p.payload.empty());
    seen.push_back(h.id);
  };
  // Each round fills all three slots, then holds and drains one more, so first_ moves on by one
  // slot per round and the next fill wraps around the ring's end.
  for (uint32_t round = 0; round < 3; ++round) {
    seen.clear();
    const uint32_t first = round * 10 + 1;
    for (uint32_t id = first; id < first + 3; ++id) {
      EXPECT_TRUE(hold.hold(id, withPort(static_cast<int>(id) * 10)));
    }
    EXPECT_FALSE(hold.hold(99, withPort(990))) << "full";
    EXPECT_EQ(hold.held(), 3u);
    // Take one out and put one in, so that the next round starts elsewhere in the ring.
    EXPECT_EQ(hold.drain(collect), 3u);
    EXPECT_EQ(seen, (std::vector<uint32_t>{first, first + 1, first + 2}));
    EXPECT_TRUE(hold.hold(first + 3, withPort(static_cast<int>(first + 3) * 10)));
    seen.clear();
    EXPECT_EQ(hold.drain(collect), 1u);
    EXPECT_EQ(hold.drain(collect), 0u);
  }
  EXPECT_TRUE(hold.firstHeldAt()) << "the first packet held starts the clock";

  PacketHold none(0, std::chrono::seconds(1));
  // With capacity 0, count_ equals capacity_ at once, so nothing is held; the ring still has one
  // slot, so no zero-size array is allocated.
  EXPECT_FALSE(none.hold(1, withPort(10))) << "a hold of 0 holds nothing";
  EXPECT_EQ(none.drain(collect), 0u);
}

TEST(PacketHold, ReleaseWinsOverExpiry) {
  PacketHold expiring(4, std::chrono::milliseconds(1));
  EXPECT_EQ(expiring.state(), PacketHold::State::kHolding);
  // expire only moves from kHolding to kExpired, while release sets kReleased from any state, so
  // release also ends an expired hold.
  expiring.expire();
  EXPECT_EQ(expiring.state(), PacketHold::State::kExpired);
  expiring.release();
  EXPECT_EQ(expiring.state(), PacketHold::State::kReleased);

  PacketHold released(4, std::chrono::milliseconds(1));
  released.release();
  released.expire();
  EXPECT_EQ(released.state(), PacketHold::State::kReleased) << "expiry after release: no effect";
  released.finish();
  EXPECT_EQ(released.state(), PacketHold::State::kOff);
}

}  // namespace
}  // namespace quellbar
