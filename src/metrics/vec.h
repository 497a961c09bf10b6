#pragma once
// MetricVec: the label-vector machinery shared by the counter, gauge, histogram and summary
// families. A family keeps one child per combination of label values; a child, once created,
// lives as long as the family and never moves, so the packet path resolves it once and keeps
// the reference.
#include <array>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "base/error.h"
#include "base/mutex.h"
#include "metrics/metric.h"

namespace quellbar {
namespace metrics_internal {

// Hash and equality over a list of label values, usable with a stored std::vector<std::string>
// and with a std::span<const std::string_view>, so a lookup allocates nothing.
struct LabelValuesHash {
  using is_transparent = void;
  template <class Range>
  static size_t hashOf(const Range& values) {
    size_t h = 0xcbf29ce484222325ULL;
    for (const auto& v : values) {
      h ^= std::hash<std::string_view>{}(std::string_view(v));
      h *= 0x100000001b3ULL;
    }
    return h;
  }
  size_t operator()(const std::vector<std::string>& v) const { return hashOf(v); }
  size_t operator()(std::span<const std::string_view> v) const { return hashOf(v); }
};

struct LabelValuesEq {
  using is_transparent = void;
  template <class A, class B>
  bool operator()(const A& a, const B& b) const {
    if (a.size() != b.size()) return false;
    for (size_t i = 0; i < a.size(); ++i) {
      if (std::string_view(a[i]) != std::string_view(b[i])) return false;
    }
    return true;
  }
};

[[noreturn]] void dieOnLabelError(const Error& err);

}  // namespace metrics_internal

// Thread-safe: children may be resolved, updated and collected from any thread at once.
template <class Child>
class MetricVec : public Collector {
 public:
  MetricVec(const MetricVec&) = delete;
  MetricVec& operator=(const MetricVec&) = delete;

  const std::string& name() const { return desc_.name; }
  const std::vector<std::string>& labelNames() const { return desc_.labelNames; }

  // The child for these label values (in the order of the label names), created on first use.
  // A repeat lookup allocates nothing. For label values fixed in the program: a wrong number
  // of values or a value that is not UTF-8 ends the process. Values that come from outside go
  // through getMetricWithLabelValues.
  template <class... V>
  Child& withLabelValues(const V&... values) {
    const std::array<std::string_view, sizeof...(V)> vs{std::string_view(values)...};
    return withLabelValuesSpan(vs);
  }
  Child& withLabelValuesSpan(std::span<const std::string_view> values) {
    auto child = getMetricWithLabelValues(values);
    if (!child) metrics_internal::dieOnLabelError(child.error());
    return **child;
  }

  // As withLabelValues, with kInvalidArgument for a wrong number of values or a value that
  // is not UTF-8.
  Result<Child*> getMetricWithLabelValues(std::span<const std::string_view> values) {
    {
      ReaderLock lock(mu_);
      auto it = children_.find(values);
      if (it != children_.end()) return it->second.get();
    }
    if (values.size() != desc_.labelNames.size()) {
      return Error::format(Code::kInvalidArgument,
                           "inconsistent label cardinality for {}: expected {} label values "
                           "but got {}",
                           desc_.name, desc_.labelNames.size(), values.size());
    }
    for (std::string_view v : values) {
      if (!isValidUtf8(v)) {
        return Error::format(Code::kInvalidArgument, "label value for {} is not valid UTF-8",
                             desc_.name);
      }
    }
    std::vector<std::string> key(values.begin(), values.end());
    std::unique_ptr<Child> fresh = newChild();
    WriterLock lock(mu_);
    auto [it, inserted] = children_.try_emplace(std::move(key), std::move(fresh));
    return it->second.get();
  }

  // Removes the series of these label values; false when there is none. A reference to the
  // child that a caller still holds dangles afterwards: callers make sure nobody uses it.
  bool deleteLabelValues(std::span<const std::string_view> values) {
    WriterLock lock(mu_);
    auto it = children_.find(values);
    if (it == children_.end()) return false;
    children_.erase(it);
    return true;
  }

  Result<std::vector<Desc>> describe() const override {
    if (!valid_) return valid_.error();
    return std::vector<Desc>{desc_};
  }

  void collect(std::vector<FamilySnapshot>& out) const override {
    FamilySnapshot& family = out.emplace_back();
    family.name = desc_.name;
    family.help = desc_.help;
    family.type = desc_.type;
    family.labelNames = desc_.labelNames;
    ReaderLock lock(mu_);
    family.series.reserve(children_.size());
    for (const auto& [values, child] : children_) {
      SeriesSnapshot& series = family.series.emplace_back();
      series.labelValues = values;
      child->snapshot(series);
    }
  }

 protected:
  // `valid` is what describe() reports; a family whose options are wrong still works but
  // cannot be registered.
  MetricVec(Desc desc, Status valid) : desc_(std::move(desc)), valid_(std::move(valid)) {}

  // A fresh child. Called without the family's lock held.
  virtual std::unique_ptr<Child> newChild() const = 0;

  // Derived constructors call this last: a family without labels has its one series from
  // the start, so a scrape shows it before the first update.
  void createUnlabelledChild() {
    if (desc_.labelNames.empty()) withLabelValuesSpan({});
  }

 private:
  const Desc desc_;
  const Status valid_;
  mutable SharedMutex mu_;
  std::unordered_map<std::vector<std::string>, std::unique_ptr<Child>,
                     metrics_internal::LabelValuesHash, metrics_internal::LabelValuesEq>
      children_ GUARDED_BY(mu_);
};

}  // namespace quellbar
