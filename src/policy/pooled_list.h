#pragma once
// Lists of cached objects for the packet path, built without allocating.
//
// The policy look-ups run for every queued packet. A PooledList keeps the references it
// collects in a buffer borrowed from a small per-thread pool and hands the buffer back, emptied,
// when it is destroyed; once a thread's buffers have grown to the largest list it builds, making
// a list costs no allocation. Lists may nest (each takes a buffer of its own).
#include <algorithm>
#include <cstddef>
#include <memory>
#include <span>
#include <utility>
#include <vector>

#include "clusterobjects/objects.h"

namespace quellbar {

// A list of shared references to objects of type T. Movable, not copyable. Not thread-safe: one
// thread builds and reads a list; it may be destroyed on another thread (its buffer then joins
// that thread's pool). A moved-from list may only be destroyed or assigned to.
template <class T>
class PooledList {
 public:
  using value_type = std::shared_ptr<const T>;
  using const_iterator = typename std::vector<value_type>::const_iterator;

  PooledList() : buf_(acquire()) {}
  ~PooledList() { release(std::exchange(buf_, nullptr)); }
  PooledList(PooledList&& o) noexcept : buf_(std::exchange(o.buf_, nullptr)) {}
  PooledList& operator=(PooledList&& o) noexcept {
    if (this != &o) {
      release(std::exchange(buf_, nullptr));
      buf_ = std::exchange(o.buf_, nullptr);
    }
    return *this;
  }
  PooledList(const PooledList&) = delete;
  PooledList& operator=(const PooledList&) = delete;

  size_t size() const { return buf_->size(); }
  bool empty() const { return buf_->empty(); }
  const value_type& operator[](size_t i) const { return (*buf_)[i]; }
  const_iterator begin() const { return buf_->begin(); }
  const_iterator end() const { return buf_->end(); }
  std::span<const value_type> span() const { return *buf_; }
  operator std::span<const value_type>() const { return *buf_; }  // NOLINT: implicit by design

  void push_back(value_type v) { buf_->push_back(std::move(v)); }
  void clear() { buf_->clear(); }
  // The underlying vector, for sorting or filtering in place.
  std::vector<value_type>& items() { return *buf_; }

 private:
  using Buffer = std::vector<value_type>;
  // Buffers that grew beyond this are freed instead of pooled, so that one huge list does not
  // pin its memory for the life of the thread.
  static constexpr size_t kMaxPooledCapacity = 4096;
  static constexpr size_t kMaxPooledBuffers = 8;

  static std::vector<std::unique_ptr<Buffer>>& pool() {
    thread_local std::vector<std::unique_ptr<Buffer>> p;
    return p;
  }
  static Buffer* acquire() {
    auto& p = pool();
    if (p.empty()) return new Buffer();
    Buffer* b = p.back().release();
    p.pop_back();
    return b;
  }
  static void release(Buffer* b) {
    if (b == nullptr) return;
    std::unique_ptr<Buffer> owned(b);
    owned->clear();
    auto& p = pool();
    if (owned->capacity() > kMaxPooledCapacity || p.size() >= kMaxPooledBuffers) return;
    if (p.capacity() == 0) p.reserve(kMaxPooledBuffers);
    p.push_back(std::move(owned));
  }

  Buffer* buf_;
};

using NetworkPolicyList = PooledList<NetworkPolicy>;
using AdminNetworkPolicyList = PooledList<AdminNetworkPolicy>;
using BaselineAdminNetworkPolicyList = PooledList<BaselineAdminNetworkPolicy>;

}  // namespace quellbar
