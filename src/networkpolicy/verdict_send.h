#pragma once
// Sending the verdict on a queued packet. A packet without a verdict is held by the kernel
// until the queue is unbound (its connection hangs, and it takes one of the queue's places),
// so a failed send is tried once more, and a verdict that is still lost is reported.
#include <cstdint>

#include "base/error.h"
#include "log/log.h"
#include "nfqueue/messages.h"

namespace quellbar {

// Logs "Could not send verdict" with the error and keys "id" and "verdict", and counts the
// verdict in verdictSendFailures. Thread-safe.
void reportLostVerdict(const Logger& log, const Error& err, uint32_t id, Verdict verdict);

// Sends `verdict` for packet `id` through `send` (callable as Status(uint32_t, Verdict), such
// as Queue::setVerdict), once more when that fails, and gives a second failure to
// reportLostVerdict. Allocates nothing unless both sends fail.
template <class Send>
void sendVerdict(const Send& send, const Logger& log, uint32_t id, Verdict verdict) {
  if (Status first = send(id, verdict); first) return;
  Status second = send(id, verdict);
  if (!second) reportLostVerdict(log, second.error(), id, verdict);
}

}  // namespace quellbar
