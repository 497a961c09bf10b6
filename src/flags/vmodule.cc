/*
 * Converts the -vmodule text to a list of pattern and level entries and back. Entries keep their
 * input order, and duplicates are kept.
 */
#include "flags/vmodule.h"

#include "flags/strconv.h"

namespace quellbar {

Result<std::vector<VModuleEntry>> parseVModule(std::string_view text) {
  std::vector<VModuleEntry> entries;
  size_t start = 0;
  // Using <= lets the text after the last comma be processed. That final pass sets start to size +
  // 1 and ends the loop. An empty text yields an empty list.
  while (start <= text.size()) {
    size_t comma = text.find(',', start);
    if (comma == std::string_view::npos) comma = text.size();
    std::string_view entry = text.substr(start, comma - start);
    start = comma + 1;
    // Empty entries, as from a trailing comma or an empty value, are ignored.
    if (entry.empty()) continue;
    size_t eq = entry.find('=');
    // Rejects a missing '=', an empty pattern ("=2"), an empty level and a second '='.
    if (eq == std::string_view::npos || eq == 0 || eq + 1 == entry.size() ||
        entry.find('=', eq + 1) != std::string_view::npos) {
      return Error::format(Code::kInvalidArgument, "{} does not have the pattern=N format",
                           goQuote(entry));
    }
    std::string_view level = entry.substr(eq + 1);
    uint64_t v = 0;
    // Base 10 with 31 bits allows 0 to 2147483647, with no sign or prefix.
    if (NumError e = parseUint(level, 10, 31, v); e != NumError::kNone) {
      return Error::format(Code::kInvalidArgument, "parsing verbosity in {}: {}", goQuote(entry),
                           strconvError("ParseUint", level, e).message());
    }
    entries.push_back({std::string(entry.substr(0, eq)), static_cast<int>(v)});
  }
  return entries;
}

std::string formatVModule(const std::vector<VModuleEntry>& entries) {
  std::string out;
  for (const VModuleEntry& e : entries) {
    if (!out.empty()) out += ',';
    out += e.pattern;
    out += '=';
    out += std::to_string(e.level);
  }
  return out;
}

}  // namespace quellbar
