/*
 * Builds the /debug/vars JSON from the command line, numbers picked out of /proc/self/status text
 * and glibc's mallinfo2 heap counters. debugVarsJson takes the status text as an argument, while
 * the handler rereads the file on every request.
 */
#include "http/debug_vars.h"

#include <malloc.h>

#include <charconv>
#include <fstream>
#include <sstream>

#include "log/json_writer.h"

namespace quellbar {
namespace {

struct StatusField {
  std::string_view name;  // in /proc/self/status
  std::string_view key;   // in memstats
  bool kilobytes;
};

// This order is the order of the memstats keys in the output.
constexpr StatusField kStatusFields[] = {
    {"VmSize", "virtualBytes", true},
    {"VmPeak", "virtualPeakBytes", true},
    {"VmRSS", "residentBytes", true},
    {"VmHWM", "residentPeakBytes", true},
    {"RssAnon", "residentAnonBytes", true},
    {"RssFile", "residentFileBytes", true},
    {"RssShmem", "residentSharedBytes", true},
    {"VmData", "dataBytes", true},
    {"VmStk", "stackBytes", true},
    {"VmSwap", "swapBytes", true},
    {"Threads", "threads", false},
};

// The number after "name:" in the status text ("VmRSS:\t  1234 kB").
bool statusValue(std::string_view text, std::string_view name, uint64_t& out) {
  size_t pos = 0;
  while (pos < text.size()) {
    size_t nl = text.find('\n', pos);
    std::string_view line = text.substr(pos, nl == std::string_view::npos ? nl : nl - pos);
    pos = nl == std::string_view::npos ? text.size() : nl + 1;
    // The colon must follow the name directly, so a name matches only a whole field name and not
    // the start of a longer one.
    if (line.size() <= name.size() || !line.starts_with(name) || line[name.size()] != ':') {
      continue;
    }
    std::string_view rest = line.substr(name.size() + 1);
    while (!rest.empty() && (rest.front() == ' ' || rest.front() == '\t')) rest.remove_prefix(1);
    // from_chars stops at " kB", so "VmRSS:\t  1234 kB" gives 1234, later multiplied to 1263616
    // bytes. A line with no leading digit gives false.
    auto r = std::from_chars(rest.data(), rest.data() + rest.size(), out);
    return r.ec == std::errc() && r.ptr != rest.data();
  }
  return false;
}

std::string readStatus() {
  // If this yields no text, no status field is found and memstats keeps only the heap figures.
  std::ifstream in("/proc/self/status");
  std::ostringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

}  // namespace

std::string debugVarsJson(const std::vector<std::string>& cmdline, std::string_view statusText) {
  std::string out;
  JsonWriter w(out);
  w.beginObject();
  w.key("cmdline");
  w.beginArray();
  for (const std::string& arg : cmdline) w.string(arg);
  w.endArray();
  w.key("memstats");
  w.beginObject();
  for (const StatusField& f : kStatusFields) {
    uint64_t v;
    if (statusValue(statusText, f.name, v)) w.field(f.key, f.kilobytes ? v * 1024 : v);
  }
  struct mallinfo2 mi = mallinfo2();
  w.field("heapArenaBytes", static_cast<uint64_t>(mi.arena));
  w.field("heapMmapBytes", static_cast<uint64_t>(mi.hblkhd));
  // The in-use figure counts both arena allocations and mmapped blocks.
  w.field("heapInUseBytes", static_cast<uint64_t>(mi.uordblks + mi.hblkhd));
  w.field("heapFreeBytes", static_cast<uint64_t>(mi.fordblks));
  w.field("heapReleasableBytes", static_cast<uint64_t>(mi.keepcost));
  w.endObject();
  w.endObject();
  out += '\n';
  return out;
}

HttpHandler debugVarsHandler(std::vector<std::string> cmdline) {
  // The command line is moved into the lambda and only read afterwards, so concurrent requests
  // share it without a lock.
  return [cmdline = std::move(cmdline)](const HttpRequest&) {
    HttpResponse r;
    r.contentType = "application/json; charset=utf-8";
    r.body = debugVarsJson(cmdline, readStatus());
    return r;
  };
}

}  // namespace quellbar
