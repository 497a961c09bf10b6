#pragma once
// /debug/vars: the process's command line and memory statistics as one JSON object,
// {"cmdline": [...], "memstats": {...}}.
#include <string>
#include <string_view>
#include <vector>

#include "http/server.h"

namespace quellbar {

// The memstats members, all numbers: from /proc/self/status (in bytes: virtualBytes,
// virtualPeakBytes, residentBytes, residentPeakBytes, residentAnonBytes, residentFileBytes,
// residentSharedBytes, dataBytes, stackBytes, swapBytes; and threads) and from the C heap
// (heapArenaBytes, heapMmapBytes, heapInUseBytes, heapFreeBytes, heapReleasableBytes). A
// field that /proc does not show is left out. `statusText` is the text of /proc/self/status.
std::string debugVarsJson(const std::vector<std::string>& cmdline, std::string_view statusText);

// The handler: reads /proc/self/status at each request. Thread-safe.
HttpHandler debugVarsHandler(std::vector<std::string> cmdline);

}  // namespace quellbar
