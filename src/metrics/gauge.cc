/*
 * Builds a gauge family under its joined name; createUnlabelledChild gives a label-less family its
 * one series at once.
 */
#include "metrics/gauge.h"

namespace quellbar {

GaugeVec::GaugeVec(GaugeOpts opts, std::vector<std::string> labelNames)
    : MetricVec(Desc{buildFQName(opts.namespace_, opts.subsystem, opts.name), std::move(opts.help),
                     MetricType::kGauge, std::move(labelNames)},
                okStatus()) {
  createUnlabelledChild();
}

}  // namespace quellbar
