#pragma once
// A targeted-quantile stream summary (Cormode, Korn, Muthukrishnan and Srivastava, "Effective
// computation of biased quantiles over data streams", ICDE 2005). For each target quantile q
// with allowed error e, query(q) returns a value whose rank lies within (q ± e) * count, while
// the summary keeps far fewer values than it has seen.
#include <cstdint>
#include <span>
#include <vector>

namespace quellbar {

struct QuantileTarget {
  double quantile;  // in [0, 1]
  double error;     // allowed absolute error of the rank, as a fraction of the count
};

// Not thread-safe: the owner serialises access.
class QuantileStream {
 public:
  explicit QuantileStream(std::span<const QuantileTarget> targets);

  // Adds the values of `sorted`, which must be in ascending order (NaN not allowed).
  void insertSorted(std::span<const double> sorted);
  // The estimate for quantile q; NaN when the stream is empty. Meets the error bound for the
  // target quantiles (or is the value at the nearest rank, where the bound is below one
  // rank); other quantiles get the best answer the summary holds, without a guarantee.
  double query(double q) const;
  uint64_t count() const { return n_; }
  size_t size() const { return tuples_.size(); }  // values kept
  void reset();

 private:
  struct Tuple {
    double value;
    uint64_t g;      // rank of this value minus the rank of the one before (at least)
    uint64_t delta;  // uncertainty of its rank
  };
  struct Target {
    double quantile;
    double error;
    bool constrained;  // false when quantile - error <= 0: every answer's low side is fine
    double edge;       // quantile - error: the lowest rank fraction an answer may have
    double below;      // allowance per rank left above, for values below the edge
    double above;      // allowance per rank, for values at or above the edge
  };

  // The invariant f(r, n): how much rank uncertainty a value at rank r may carry.
  double allowed(double rank, double n) const;
  void compress();

  std::vector<Target> targets_;
  std::vector<Tuple> tuples_;
  std::vector<Tuple> scratch_;
  uint64_t n_ = 0;
};

}  // namespace quellbar
