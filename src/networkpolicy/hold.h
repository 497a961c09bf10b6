#pragma once
// The packets an agent holds while it starts: it binds the queue its predecessor's table sends
// to before its caches are synced, reads what arrives off the socket (so that the socket's
// buffer never overflows) and leaves it unanswered. The kernel keeps each packet until its
// verdict. Once the caches are synced the held packets are judged in arrival order; a packet
// beyond a bound (the ring is full, or the hold has lasted its time) gets the default verdict.
#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>

#include "policy/packet.h"

namespace quellbar {

// One held packet: its id and what parsePacket found (the payload is not kept).
struct HeldPacket {
  uint32_t id = 0;
  packet p;
};

// A ring of at most `capacity` held packets, allocated once. Everything but release(),
// expire(), state() and firstHeldAt() runs on the queue's receive task (or the thread that
// binds the queue, before the task starts).
class PacketHold {
 public:
  enum class State : uint8_t {
    kHolding,   // packets are held
    kExpired,   // the time bound passed: what is held gets the default verdict, and so does
                // every packet until the caches are synced
    kReleased,  // the caches are synced: what is held is judged, then the hold ends
    kOff,       // everything is judged as it comes
  };

  PacketHold(size_t capacity, std::chrono::nanoseconds timeout)
      : capacity_(capacity),
        timeout_(timeout),
        ring_(new HeldPacket[capacity > 0 ? capacity : 1]) {}

  size_t capacity() const { return capacity_; }
  std::chrono::nanoseconds timeout() const { return timeout_; }
  State state() const { return state_.load(std::memory_order_acquire); }

  // Holds `p` with its id; false when the ring is full (the packet is not held).
  bool hold(uint32_t id, const packet& p) {
    if (count_ == capacity_) return false;
    HeldPacket& h = ring_[(first_ + count_) % capacity_];
    h.id = id;
    h.p = p;
    h.p.payload = {};
    if (count_++ == 0 && firstHeldAt_.load(std::memory_order_relaxed) == 0) {
      firstHeldAt_.store(std::chrono::steady_clock::now().time_since_epoch().count(),
                         std::memory_order_release);
    }
    return true;
  }

  // Hands every held packet to `f` in arrival order and empties the ring. Returns how many.
  template <class F>
  size_t drain(F&& f) {
    size_t n = 0;
    while (count_ > 0) {
      const HeldPacket& h = ring_[first_];
      first_ = (first_ + 1) % capacity_;
      --count_;
      f(h);
      ++n;
    }
    return n;
  }
  size_t held() const { return count_; }

  // Any thread. The caches are synced: the next call on the receive task judges what is held.
  void release() { state_.store(State::kReleased, std::memory_order_release); }
  // Any thread. The time bound passed; no effect once released.
  void expire() {
    State expected = State::kHolding;
    state_.compare_exchange_strong(expected, State::kExpired, std::memory_order_acq_rel);
  }
  // Receive task: the held packets have been judged.
  void finish() { state_.store(State::kOff, std::memory_order_release); }
  // When the first packet was held (steady clock), or nullopt before.
  std::optional<std::chrono::steady_clock::time_point> firstHeldAt() const {
    const auto t = firstHeldAt_.load(std::memory_order_acquire);
    if (t == 0) return std::nullopt;
    return std::chrono::steady_clock::time_point(std::chrono::steady_clock::duration(t));
  }

 private:
  const size_t capacity_;
  const std::chrono::nanoseconds timeout_;
  std::unique_ptr<HeldPacket[]> ring_;
  size_t first_ = 0;
  size_t count_ = 0;
  std::atomic<State> state_{State::kHolding};
  std::atomic<std::chrono::steady_clock::rep> firstHeldAt_{0};
};

}  // namespace quellbar
