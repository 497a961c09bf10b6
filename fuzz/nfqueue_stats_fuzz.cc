// Feeds arbitrary text to the parser of the kernel's NFQUEUE statistics file. Besides memory
// errors it traps when an error comes with rows or a row lacks its queue number.
#include <cstdint>
#include <string_view>

#include "networkpolicy/metrics.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace quellbar;
  auto rows = parseNfnetlinkQueueStats(std::string_view(reinterpret_cast<const char*>(data), size));
  if (!rows) {
    if (rows.error().code() != Code::kInvalidArgument) __builtin_trap();
    return 0;
  }
  for (const nfnetlinkQueue& row : *rows) {
    if (row.queue_number.empty()) __builtin_trap();
  }
  return 0;
}
