#pragma once
// The iterator of the compact, immutable sequences of cluster objects (label maps, a pod's
// containers), which hand out their elements by value from a position.
#include <cstddef>
#include <iterator>

namespace quellbar {

// A forward iterator whose `*it` is (seq.*At)(i): a value made on the spot, not a reference.
// Two iterators compare by position only; compare iterators of one sequence.
template <class Seq, class Value, Value (Seq::*At)(size_t) const>
class IndexIterator {
 public:
  using iterator_category = std::forward_iterator_tag;
  using value_type = Value;
  using difference_type = std::ptrdiff_t;
  using pointer = void;
  using reference = Value;

  IndexIterator() = default;
  Value operator*() const { return (seq_->*At)(i_); }
  IndexIterator& operator++() {
    ++i_;
    return *this;
  }
  IndexIterator operator++(int) {
    IndexIterator t = *this;
    ++i_;
    return t;
  }
  friend bool operator==(const IndexIterator& a, const IndexIterator& b) { return a.i_ == b.i_; }

 private:
  friend Seq;
  IndexIterator(const Seq* seq, size_t i) : seq_(seq), i_(i) {}
  const Seq* seq_ = nullptr;
  size_t i_ = 0;
};

}  // namespace quellbar
