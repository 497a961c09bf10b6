/*
 * Keeps the registry's collectors under a shared mutex. Registration checks a collector's
 * descriptions before taking the lock, then compares them with every registered entry under the
 * writer lock. gather() calls each collector's collect under the reader lock and sorts the merged
 * result after releasing it. defaultRegistry creates one registry on its first call, already
 * holding a ProcessCollector, and never frees either.
 */
#include "metrics/registry.h"

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <set>

#include "metrics/process.h"
#include "metrics/text_format.h"

namespace quellbar {
namespace {

// Checks one family: a valid name, UTF-8 help, and label names that are each valid and all
// distinct. The first failure is returned as kInvalidArgument.
Status checkDesc(const Desc& d) {
  if (!isValidMetricName(d.name)) {
    return Error::format(Code::kInvalidArgument, "{:?} is not a valid metric name", d.name);
  }
  if (!isValidUtf8(d.help)) {
    return Error::format(Code::kInvalidArgument, "help text of {} is not valid UTF-8", d.name);
  }
  // The views point into d.labelNames, which outlives the set, so the names are not copied.
  std::set<std::string_view> seen;
  for (const std::string& label : d.labelNames) {
    if (!isValidLabelName(label)) {
      return Error::format(Code::kInvalidArgument, "{:?} is not a valid label name for {}", label,
                           d.name);
    }
    if (!seen.insert(label).second) {
      return Error::format(Code::kInvalidArgument, "duplicate label name {:?} for {}", label,
                           d.name);
    }
  }
  return okStatus();
}

}  // namespace

Status Registry::registerCollector(Collector& c) {
  auto descs = c.describe();
  if (!descs) return descs.error();
  std::vector<std::string> names;
  for (const Desc& d : *descs) {
    if (Status s = checkDesc(d); !s) return s;
    // Catches a collector that describes the same family twice. The check against registered
    // entries below would miss this, because it only compares with other collectors.
    if (std::find(names.begin(), names.end(), d.name) != names.end()) {
      return Error::format(Code::kInvalidArgument, "collector describes {} twice", d.name);
    }
    names.push_back(d.name);
  }
  // The identity check, the name check and the insert all happen under one writer lock, so two
  // registrations of the same name at the same time cannot both succeed.
  WriterLock lock(mu_);
  for (const Entry& e : entries_) {
    if (e.collector == &c) {
      return Error(Code::kAlreadyExists, "duplicate metrics collector registration attempted");
    }
    for (const std::string& name : names) {
      if (std::find(e.names.begin(), e.names.end(), name) != e.names.end()) {
        return Error::format(Code::kAlreadyExists, "a metric named {} is already registered", name);
      }
    }
  }
  // Keeps a raw pointer. The caller still owns c and must unregister it before destroying it.
  entries_.push_back({&c, std::move(names)});
  return okStatus();
}

void Registry::mustRegister(Collector& c) {
  Status s = registerCollector(c);
  if (!s) {
    std::fprintf(stderr, "metrics registration failed: %s\n", s.error().message().c_str());
    std::abort();
  }
}

bool Registry::unregister(Collector& c) {
  WriterLock lock(mu_);
  auto it = std::find_if(entries_.begin(), entries_.end(),
                         [&](const Entry& e) { return e.collector == &c; });
  if (it == entries_.end()) return false;
  entries_.erase(it);
  return true;
}

std::vector<FamilySnapshot> Registry::gather() const {
  std::vector<FamilySnapshot> families;
  {
    // Held while collecting, so that unregister() waits until no scrape reads the collector.
    ReaderLock lock(mu_);
    for (const Entry& e : entries_) e.collector->collect(families);
  }
  // The sort runs after the lock is released, so it does not delay registration. Output order
  // comes from names, not from registration order.
  std::sort(families.begin(), families.end(),
            [](const FamilySnapshot& a, const FamilySnapshot& b) { return a.name < b.name; });
  for (FamilySnapshot& f : families) {
    // Series are ordered by comparing their label-value vectors, so each scrape lists them in the
    // same order whatever order the collectors produced.
    std::sort(f.series.begin(), f.series.end(),
              [](const SeriesSnapshot& a, const SeriesSnapshot& b) {
                return a.labelValues < b.labelValues;
              });
  }
  return families;
}

std::string Registry::exposeText() const {
  std::string out;
  appendText(gather(), out);
  return out;
}

Registry& defaultRegistry() {
  // The static is initialised once, safely across threads. The registry and the collector are
  // never deleted, so they stay valid during static destruction. mustRegister aborts if the
  // registration fails.
  static Registry* registry = [] {
    auto* r = new Registry();
    static ProcessCollector* process = new ProcessCollector();
    r->mustRegister(*process);
    return r;
  }();
  return *registry;
}

}  // namespace quellbar
