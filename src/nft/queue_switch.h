#pragma once
// Which queue a table's rules send packets to, and moving them to another queue in place. Two
// agents hand a table over this way: the rules are replaced one by one in one transaction,
// while the table and its chains stay, so the packets already queued stay queued (deleting a
// chain's hook would drop every packet queued in the network namespace).
#include <cstdint>
#include <optional>
#include <string_view>

#include "base/error.h"
#include "nft/batch.h"
#include "nft/ruleset.h"

namespace quellbar {

// What readTableQueue found.
struct TableQueue {
  bool exists = false;                  // the inet table is there
  std::optional<uint16_t> queue;        // the number its first queue statement names, if any
  QueueForm form = QueueForm::kNative;  // that statement's form
};

// Reads the rules of the inet table `tableName` and returns the queue number of the first queue
// statement among them, native ("queue") or xtables (the NFQUEUE target), and its form. A
// missing table is {exists = false}. Errors: the kernel's errno; Code::kUnavailable when the
// ruleset changed while it was read; Code::kCorrupted for a rule that does not parse.
Result<TableQueue> readTableQueue(NftConn& conn, std::string_view tableName);

// In one transaction, replaces every rule of the inet table `tableName` whose queue statement
// names queue `from` by the same rule naming `to` (same handle, chain and position). Returns
// the number of rules replaced; 0 when none names `from` (nothing is sent). Errors: those of
// readTableQueue and of the commit (ENOENT when a rule went away meanwhile: nothing applied).
Result<int> switchTableQueue(NftConn& conn, std::string_view tableName, uint16_t from, uint16_t to);

}  // namespace quellbar
