#pragma once
// How the controller's settings become the settings of the queue ruleset (src/nft).
#include "networkpolicy/controller.h"
#include "nft/ruleset.h"

namespace quellbar {

// Table NFTableName; queue number QueueID modulo 65536; bypass with FailOpen; every new flow
// queued (no address sets) when an admin-policy switch is on; the DNS chain with
// NetfilterBug1766Fix.
RulesetConfig rulesetConfigFor(const Config& config);

}  // namespace quellbar
