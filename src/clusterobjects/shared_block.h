#pragma once
// The storage behind the compact parts of cluster objects (label maps, a pod's containers): one
// heap allocation holding a reference count and the bytes, filled once and then shared by every
// copy. It spends 8 bytes on its count, where std::shared_ptr of an array spends about 40 on
// its control block, and is one pointer wide.
//
// Copies of one block may be made and dropped from any number of threads at once; the bytes
// are immutable once the block has been filled (before its first copy).
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <new>
#include <utility>

namespace quellbar {

class SharedBlock {
 public:
  SharedBlock() = default;

  // A block of `bytes` bytes, 8-byte aligned and not initialised. What is placed in it must
  // be trivially destructible: only the bytes are freed.
  static SharedBlock allocate(size_t bytes) {
    SharedBlock b;
    b.head_ = new (::operator new(sizeof(Head) + bytes)) Head{};
    return b;
  }

  SharedBlock(const SharedBlock& other) noexcept : head_(other.head_) {
    if (head_ != nullptr) head_->refs.fetch_add(1, std::memory_order_relaxed);
  }
  SharedBlock(SharedBlock&& other) noexcept : head_(std::exchange(other.head_, nullptr)) {}
  SharedBlock& operator=(SharedBlock other) noexcept {
    std::swap(head_, other.head_);
    return *this;
  }
  ~SharedBlock() {
    if (head_ != nullptr && head_->refs.fetch_sub(1, std::memory_order_acq_rel) == 1) {
      head_->~Head();
      ::operator delete(head_);
    }
  }

  explicit operator bool() const { return head_ != nullptr; }
  // The bytes; null for a default-constructed block.
  const std::byte* data() const { return head_ == nullptr ? nullptr : head_->bytes(); }
  // For filling the block right after allocate(), before anyone else sees it.
  std::byte* mutableData() { return head_ == nullptr ? nullptr : head_->bytes(); }

  // The bytes a block of `bytes` bytes takes beside them (its reference count).
  static constexpr size_t kOverhead = 8;

 private:
  struct Head {
    std::atomic<uint64_t> refs{1};
    std::byte* bytes() { return reinterpret_cast<std::byte*>(this + 1); }
  };
  static_assert(sizeof(Head) == kOverhead);

  Head* head_ = nullptr;
};

}  // namespace quellbar
