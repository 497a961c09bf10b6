#include "metrics/quantile.h"

#include <algorithm>
#include <cmath>
#include <limits>

namespace quellbar {

// Why the invariant has this shape. For a target (q, e), take the first value i whose
// highest possible rank r_i + g_i + delta_i passes (q + e) * n, where r_i is the sum of g
// before it. Value i-1 then has a rank of at most (q + e) * n and at least r_i, so it is a
// valid answer unless r_i < (q - e) * n. Every value starting below that edge must therefore
// keep g + delta <= (q + e) * n - r. With c = min(2e / (1 - q + e), q + e), c * (n - r) meets
// that for every r below the edge, and it does not shrink when values are inserted before
// the value (r and n grow together) or after it (n grows). A value at or above the edge may
// drop below it later, once n reaches r / edge; it then needs c * (n - r), so it may hold
// c * r * (1 - edge) / edge now. Both pieces meet at the edge and neither shrinks as the
// stream grows, so a merge made now stays valid.
QuantileStream::QuantileStream(std::span<const QuantileTarget> targets) {
  for (const QuantileTarget& t : targets) {
    Target target{t.quantile, t.error, false, t.quantile - t.error, 0, 0};
    if (target.edge > 0 && t.error > 0) {
      target.constrained = true;
      target.below = std::min(2 * t.error / (1 - target.edge), t.quantile + t.error);
      target.above = target.below * (1 - target.edge) / target.edge;
    } else if (target.edge > 0) {
      target.constrained = true;  // no error allowed: nothing may be merged
    }
    targets_.push_back(target);
  }
}

double QuantileStream::allowed(double rank, double n) const {
  double best = std::numeric_limits<double>::infinity();
  for (const Target& t : targets_) {
    if (!t.constrained) continue;
    double f = rank < t.edge * n ? t.below * (n - rank) : t.above * rank;
    best = std::min(best, f);
  }
  return best;
}

void QuantileStream::insertSorted(std::span<const double> sorted) {
  if (sorted.empty()) return;
  scratch_.clear();
  scratch_.reserve(tuples_.size() + sorted.size());
  size_t old = 0;
  for (double v : sorted) {
    while (old < tuples_.size() && tuples_[old].value <= v) scratch_.push_back(tuples_[old++]);
    ++n_;
    // A new minimum or maximum is known exactly. Anywhere else the value's rank is as
    // uncertain as the gap between its neighbours: up to the successor's highest rank.
    uint64_t delta = 0;
    if (!scratch_.empty() && old < tuples_.size()) {
      delta = tuples_[old].g + tuples_[old].delta - 1;
    }
    scratch_.push_back({v, 1, delta});
  }
  scratch_.insert(scratch_.end(), tuples_.begin() + static_cast<std::ptrdiff_t>(old),
                  tuples_.end());
  tuples_.swap(scratch_);
  compress();
}

void QuantileStream::compress() {
  if (tuples_.size() < 3) return;
  const double n = static_cast<double>(n_);
  // allowed() with the terms that depend on n worked out once for the whole pass.
  struct Bound {
    double edgeRank, belowAtZero, below, above;
  };
  Bound bounds[8];
  size_t nb = 0;
  bool exact = false;
  for (const Target& t : targets_) {
    if (!t.constrained) continue;
    if (nb == std::size(bounds)) {
      exact = true;  // many targets: take the general path
      break;
    }
    bounds[nb++] = {t.edge * n, t.below * n, t.below, t.above};
  }
  auto bound = [&](double rank) {
    if (exact) return allowed(rank, n);
    double best = std::numeric_limits<double>::infinity();
    for (size_t i = 0; i < nb; ++i) {
      const Bound& b = bounds[i];
      best = std::min(best, rank < b.edgeRank ? b.belowAtZero - b.below * rank : b.above * rank);
    }
    return best;
  };
  // Walk from the top down, merging a value into its successor while the merged tuple still
  // meets the invariant. The first and last values are kept, so min and max stay exact.
  uint64_t rankAfter = n_ - tuples_.back().g;  // sum of g before the current successor
  size_t out = tuples_.size() - 1;             // index of the current successor
  for (size_t i = tuples_.size() - 2; i >= 1; --i) {
    Tuple& t = tuples_[i];
    Tuple& next = tuples_[out];
    rankAfter -= t.g;  // now the sum of g before t
    if (static_cast<double>(t.g + next.g + next.delta) <= bound(static_cast<double>(rankAfter))) {
      next.g += t.g;
    } else {
      tuples_[--out] = t;
    }
  }
  tuples_[--out] = tuples_[0];
  tuples_.erase(tuples_.begin(), tuples_.begin() + static_cast<std::ptrdiff_t>(out));
}

double QuantileStream::query(double q) const {
  if (tuples_.empty()) return std::numeric_limits<double>::quiet_NaN();
  const double target = q * static_cast<double>(n_);
  // Each value's true rank lies in [rmin, rmax]. Answer the value whose worst case is
  // nearest the target rank. For a target quantile the invariant guarantees some value
  // within its allowed error, so the best one is too; where the stream still holds every
  // value this is the value at the nearest rank.
  double best = tuples_.front().value;
  double bestError = std::numeric_limits<double>::infinity();
  uint64_t rmin = 0;
  for (const Tuple& t : tuples_) {
    rmin += t.g;
    const double lo = static_cast<double>(rmin);
    const double hi = static_cast<double>(rmin + t.delta);
    if (lo - target >= bestError) break;  // rmin only grows from here
    const double error = std::max(std::abs(lo - target), std::abs(hi - target));
    if (error < bestError) {
      bestError = error;
      best = t.value;
    }
  }
  return best;
}

void QuantileStream::reset() {
  tuples_.clear();
  n_ = 0;
}

}  // namespace quellbar
