#pragma once
// The shapes shared by every metric family: what a collector describes at registration, the
// snapshot it hands to a scrape, and the name and label rules of the exposition format.
#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"

namespace quellbar {

enum class MetricType { kCounter, kGauge, kHistogram, kSummary };

std::string_view metricTypeName(MetricType type);  // "counter", "gauge", ...

// One family as registered: its exposed name, help text, kind and the names of its labels.
struct Desc {
  std::string name;
  std::string help;
  MetricType type = MetricType::kGauge;
  std::vector<std::string> labelNames;
};

struct BucketSnapshot {
  double upperBound;         // the "le" of the bucket; +Inf for the last one
  uint64_t cumulativeCount;  // observations <= upperBound
};

struct QuantileSnapshot {
  double quantile;
  double value;  // NaN when the window holds no observation
};

// One series of a family at the moment of a scrape.
struct SeriesSnapshot {
  std::vector<std::string> labelValues;     // in the order of the family's labelNames
  double value = 0;                         // counters and gauges
  uint64_t count = 0;                       // histograms and summaries
  double sum = 0;                           // histograms and summaries
  std::vector<BucketSnapshot> buckets;      // histograms, ending with +Inf
  std::vector<QuantileSnapshot> quantiles;  // summaries
};

struct FamilySnapshot {
  std::string name;
  std::string help;
  MetricType type = MetricType::kGauge;
  std::vector<std::string> labelNames;
  std::vector<SeriesSnapshot> series;
};

// Something the registry scrapes: a metric family or a set of them (the process metrics).
// Implementations are safe for concurrent collect calls and updates.
class Collector {
 public:
  virtual ~Collector() = default;
  // The families this collector exposes, fixed for its life, or why it cannot be registered
  // (for example histogram bounds that do not increase).
  virtual Result<std::vector<Desc>> describe() const = 0;
  // Appends the current state of its families to `out`, one FamilySnapshot per Desc.
  virtual void collect(std::vector<FamilySnapshot>& out) const = 0;
};

// [a-zA-Z_:][a-zA-Z0-9_:]*
bool isValidMetricName(std::string_view name);
// [a-zA-Z_][a-zA-Z0-9_]*, not starting with "__" (reserved for the server's own labels).
bool isValidLabelName(std::string_view name);
bool isValidUtf8(std::string_view s);

// "namespace_subsystem_name" with the empty parts left out.
std::string buildFQName(std::string_view namespace_, std::string_view subsystem,
                        std::string_view name);

}  // namespace quellbar
