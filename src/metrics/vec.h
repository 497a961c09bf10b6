#pragma once
// MetricVec: the label-vector machinery shared by the counter, gauge, histogram and summary
// families. A family keeps one child per combination of label values; a child, once created,
// never moves and lives until its label values are deleted, so the packet path resolves it
// once and keeps the reference.
//
// A scrape holds the family's lock only to take the list of its series, and reads each series
// outside it; a series deleted meanwhile is freed when the last scrape that may read it ends.
// So creating or deleting a series waits for a scrape no longer than that list takes.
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
  // child that a caller still holds dangles afterwards: callers make sure nobody uses it. A
  // scrape that has already taken the series still reads it.
  bool deleteLabelValues(std::span<const std::string_view> values) {
    typename Children::node_type gone;  // freed after the locks are released
    {
      WriterLock lock(mu_);
      auto it = children_.find(values);
      if (it == children_.end()) return false;
      gone = children_.extract(it);
      MutexLock retire(retireMu_);
      if (collecting_ > 0) retired_.push_back(std::move(gone));
    }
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
    std::vector<const typename Children::value_type*> taken;
    {
      ReaderLock lock(mu_);
      taken.reserve(children_.size());
      for (const auto& entry : children_) taken.push_back(&entry);
      // Before the lock is released: a deletion from now on keeps what it removes.
      MutexLock retire(retireMu_);
      ++collecting_;
    }
    if (collectHook_) collectHook_();
    family.series.reserve(taken.size());
    for (const auto* entry : taken) {
      SeriesSnapshot& series = family.series.emplace_back();
      series.labelValues = entry->first;
      entry->second->snapshot(series);
    }
    std::vector<typename Children::node_type> free;  // freed after the lock is released
    MutexLock retire(retireMu_);
    if (--collecting_ == 0) free.swap(retired_);
  }

  // Tests only: runs in every collect() after it has taken the series and before it reads
  // them, where a scrape of many series spends its time, holding what a scrape holds then.
  // Set before the family is used by other threads.
  void setCollectHookForTesting(std::function<void()> hook) { collectHook_ = std::move(hook); }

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
  using Children =
      std::unordered_map<std::vector<std::string>, std::unique_ptr<Child>,
                         metrics_internal::LabelValuesHash, metrics_internal::LabelValuesEq>;

  const Desc desc_;
  const Status valid_;
  mutable SharedMutex mu_;
  Children children_ GUARDED_BY(mu_);
  // Scrapes that may still read series they took, and the series deleted since the first of
  // them began. Taken after mu_, never the other way round.
  mutable Mutex retireMu_;
  mutable int collecting_ GUARDED_BY(retireMu_) = 0;
  mutable std::vector<typename Children::node_type> retired_ GUARDED_BY(retireMu_);
  std::function<void()> collectHook_;
};

}  // namespace quellbar
