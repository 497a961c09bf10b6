#pragma once
// The registry: the set of collectors that a scrape of /metrics reads.
#include <string>
#include <vector>

#include "base/error.h"
#include "base/mutex.h"
#include "metrics/metric.h"

namespace quellbar {

// Thread-safe: registration and gathering may run at the same time from any thread.
class Registry {
 public:
  Registry() = default;
  Registry(const Registry&) = delete;
  Registry& operator=(const Registry&) = delete;

  // Adds `c`, which must stay alive until it is unregistered or the registry is gone.
  // kInvalidArgument: a family name, label name or help text is malformed, or the collector's
  // own options are (its describe() fails). kAlreadyExists: a family of that name is
  // registered already, or the collector itself is.
  Status registerCollector(Collector& c);
  // For registrations that cannot fail unless the program is wrong: ends the process, with
  // the error on standard error, when registerCollector fails.
  void mustRegister(Collector& c);
  // Removes `c`; false when it was not registered. A gather running at the same time
  // finishes before this returns.
  bool unregister(Collector& c);

  // Every family of every collector, sorted by name, each with its series sorted by their
  // label values.
  std::vector<FamilySnapshot> gather() const;
  // gather() in the text exposition format.
  std::string exposeText() const;

 private:
  struct Entry {
    Collector* collector;
    std::vector<std::string> names;
  };
  mutable SharedMutex mu_;
  std::vector<Entry> entries_ GUARDED_BY(mu_);
};

// The process-wide registry. It carries the standard process metrics (process_*) from its
// creation; the program's own metrics are added to it. Never destroyed.
Registry& defaultRegistry();

}  // namespace quellbar
