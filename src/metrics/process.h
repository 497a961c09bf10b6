#pragma once
// The standard process metrics, read from /proc at each scrape: CPU time, resident and
// virtual memory, open and maximum file descriptors, start time.
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "metrics/metric.h"

namespace quellbar {

// The fields of /proc/<pid>/stat that the process metrics use.
struct ProcStat {
  uint64_t utimeTicks = 0;
  uint64_t stimeTicks = 0;
  uint64_t startTicks = 0;  // clock ticks after boot
  uint64_t vsizeBytes = 0;
  int64_t rssPages = 0;
};

// Parses the text of /proc/<pid>/stat. The command name in parentheses may hold spaces and
// parentheses itself. kInvalidArgument when fields are missing or not numbers.
Result<ProcStat> parseProcStat(std::string_view text);

// process_cpu_seconds_total, process_resident_memory_bytes, process_virtual_memory_bytes,
// process_open_fds, process_max_fds, process_start_time_seconds. A value that cannot be read
// at a scrape is left out of that scrape. Thread-safe.
class ProcessCollector : public Collector {
 public:
  // `procDir`: the process's /proc directory; `procRoot`: where "stat" (for the boot time)
  // lives.
  explicit ProcessCollector(std::string procDir = "/proc/self", std::string procRoot = "/proc");

  Result<std::vector<Desc>> describe() const override;
  void collect(std::vector<FamilySnapshot>& out) const override;

 private:
  std::string procDir_;
  std::string procRoot_;
};

}  // namespace quellbar
