/*
 * Counts a lost verdict in the unlabelled failure counter, which is looked up once, and logs it
 * with the packet id and the verdict's label.
 */
#include "networkpolicy/verdict_send.h"

#include "networkpolicy/metrics.h"

namespace quellbar {

void reportLostVerdict(const Logger& log, const Error& err, uint32_t id, Verdict verdict) {
  static Counter& lost = verdictSendFailures.withLabelValues();
  lost.inc();
  log.error(err, "Could not send verdict", "id", id, "verdict",
            verdictLabel(static_cast<uint32_t>(verdict)));
}

}  // namespace quellbar
