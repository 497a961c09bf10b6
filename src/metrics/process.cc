/*
 * Reads the process's /proc entries at each scrape into six standard process families. collect
 * reads stat, limits and fd under procDir_ and the boot time from procRoot_'s stat. It fills one
 * optional value per family, by index into kFamilies. A family gets no series when its source
 * cannot be read or parsed. describe lists the same table, so the order of kFamilies must match
 * the indexes used in collect.
 */
#include "metrics/process.h"

#include <dirent.h>
#include <unistd.h>

#include <charconv>
#include <fstream>
#include <optional>
#include <sstream>

#include "base/cptr.h"

namespace quellbar {
namespace {

struct Family {
  const char* name;
  const char* help;
  MetricType type;
};

constexpr Family kFamilies[] = {
    {"process_cpu_seconds_total", "Total user and system CPU time spent in seconds.",
     MetricType::kCounter},
    {"process_max_fds", "Maximum number of open file descriptors.", MetricType::kGauge},
    {"process_open_fds", "Number of open file descriptors.", MetricType::kGauge},
    {"process_resident_memory_bytes", "Resident memory size in bytes.", MetricType::kGauge},
    {"process_start_time_seconds", "Start time of the process since unix epoch in seconds.",
     MetricType::kGauge},
    {"process_virtual_memory_bytes", "Virtual memory size in bytes.", MetricType::kGauge},
};

std::optional<std::string> readFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return std::nullopt;
  std::ostringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

template <class T>
bool parseNumber(std::string_view s, T& out) {
  auto r = std::from_chars(s.data(), s.data() + s.size(), out);
  // Requires the whole text to be consumed, so "12x" and "" both fail rather than give a partial
  // number.
  return r.ec == std::errc() && r.ptr == s.data() + s.size();
}

// Splits on spaces, tabs and newlines, dropping empty fields, so a run of blanks counts as one
// separator.
std::vector<std::string_view> splitFields(std::string_view s) {
  std::vector<std::string_view> fields;
  size_t i = 0;
  while (i < s.size()) {
    while (i < s.size() && (s[i] == ' ' || s[i] == '\t' || s[i] == '\n')) ++i;
    size_t start = i;
    while (i < s.size() && !(s[i] == ' ' || s[i] == '\t' || s[i] == '\n')) ++i;
    if (i > start) fields.push_back(s.substr(start, i - start));
  }
  return fields;
}

std::optional<double> openFds(const std::string& dir) {
  CPtr<DIR, closedir> d(opendir(dir.c_str()));
  if (!d) return std::nullopt;
  double n = 0;
  // readdir is safe on a stream that no other thread uses (glibc).
  while (dirent* e = readdir(d.get())) {  // NOLINT(concurrency-mt-unsafe)
    // Skips "." and ".." along with any other dot-named entry; each remaining entry counts as one
    // descriptor.
    if (e->d_name[0] != '.') ++n;
  }
  return n;  // for the process itself this includes the descriptor reading the directory
}

// The soft limit from the "Max open files" line of /proc/<pid>/limits.
std::optional<double> maxFds(const std::string& path) {
  auto text = readFile(path);
  if (!text) return std::nullopt;
  std::string_view rest(*text);
  while (!rest.empty()) {
    size_t nl = rest.find('\n');
    std::string_view line = rest.substr(0, nl);
    rest = nl == std::string_view::npos ? std::string_view() : rest.substr(nl + 1);
    if (!line.starts_with("Max open files")) continue;
    // 14 is the length of "Max open files"; the first field after it is the soft limit.
    auto fields = splitFields(line.substr(14));
    if (fields.empty()) return std::nullopt;
    // An unlimited soft limit yields no value rather than a number.
    if (fields[0] == "unlimited") return std::nullopt;
    uint64_t v;
    if (!parseNumber(fields[0], v)) return std::nullopt;
    return static_cast<double>(v);
  }
  return std::nullopt;
}

std::optional<uint64_t> bootTime(const std::string& path) {
  auto text = readFile(path);
  if (!text) return std::nullopt;
  // Matches btime only at the start of a line after the first one; 7 is the length of "\nbtime ".
  size_t pos = text->find("\nbtime ");
  if (pos == std::string::npos) return std::nullopt;
  std::string_view rest = std::string_view(*text).substr(pos + 7);
  rest = rest.substr(0, rest.find('\n'));
  uint64_t v;
  if (!parseNumber(rest, v)) return std::nullopt;
  return v;
}

}  // namespace

Result<ProcStat> parseProcStat(std::string_view text) {
  // The command name may contain anything, ')' included: the fields start after the last ')'.
  size_t close = text.rfind(')');
  if (close == std::string_view::npos) {
    return Error(Code::kInvalidArgument, "stat: no command name");
  }
  auto fields = splitFields(text.substr(close + 1));
  // fields[0] is field 3 (state); utime is field 14, stime 15, starttime 22, vsize 23, rss 24.
  if (fields.size() < 22) {
    return Error::format(Code::kInvalidArgument, "stat: {} fields after the command name",
                         fields.size());
  }
  ProcStat st;
  if (!parseNumber(fields[11], st.utimeTicks) || !parseNumber(fields[12], st.stimeTicks) ||
      !parseNumber(fields[19], st.startTicks) || !parseNumber(fields[20], st.vsizeBytes) ||
      !parseNumber(fields[21], st.rssPages)) {
    return Error(Code::kInvalidArgument, "stat: a field is not a number");
  }
  return st;
}

ProcessCollector::ProcessCollector(std::string procDir, std::string procRoot)
    : procDir_(std::move(procDir)), procRoot_(std::move(procRoot)) {}

Result<std::vector<Desc>> ProcessCollector::describe() const {
  std::vector<Desc> descs;
  for (const Family& f : kFamilies) descs.push_back({f.name, f.help, f.type, {}});
  return descs;
}

void ProcessCollector::collect(std::vector<FamilySnapshot>& out) const {
  std::optional<double> values[std::size(kFamilies)];
  if (auto text = readFile(procDir_ + "/stat")) {
    if (auto st = parseProcStat(*text)) {
      // Clock ticks per second and page size are read once per process; stat gives times in ticks
      // and rss in pages.
      static const double ticks = static_cast<double>(sysconf(_SC_CLK_TCK));
      static const double pageSize = static_cast<double>(sysconf(_SC_PAGESIZE));
      // For example, 250 user plus 50 system ticks at 100 ticks a second give 3.0 seconds.
      values[0] = static_cast<double>(st->utimeTicks + st->stimeTicks) / ticks;
      values[3] = static_cast<double>(st->rssPages) * pageSize;
      values[5] = static_cast<double>(st->vsizeBytes);
      if (auto boot = bootTime(procRoot_ + "/stat")) {
        // Start time is the boot time in epoch seconds plus the process's start offset converted
        // from ticks to seconds.
        values[4] = static_cast<double>(*boot) + static_cast<double>(st->startTicks) / ticks;
      }
    }
  }
  values[1] = maxFds(procDir_ + "/limits");
  values[2] = openFds(procDir_ + "/fd");
  for (size_t i = 0; i < std::size(kFamilies); ++i) {
    FamilySnapshot& f = out.emplace_back();
    f.name = kFamilies[i].name;
    f.help = kFamilies[i].help;
    f.type = kFamilies[i].type;
    // A family whose value could not be read is still appended, with no series, so out gets one
    // snapshot per Desc.
    if (values[i]) f.series.push_back(SeriesSnapshot{.value = *values[i]});
  }
}

}  // namespace quellbar
