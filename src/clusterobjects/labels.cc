/*
 * Stores a label map as one shared block: a count word, then 2n+1 uint32 offsets, then all keys
 * and values back to back, sorted by key with the last of any duplicate key kept. Lookups scan
 * small maps and binary-search larger ones, reading the offsets directly. Keys and values are
 * checked against the label naming rules. SelectorBuilder validates each requirement, sorts and
 * dedupes its values, and orders the requirements by key to form a Selector. LabelSelector builds
 * its Selector once, when it is constructed, from matchLabels and matchExpressions, and uses it
 * for matching.
 */
#include "clusterobjects/labels.h"

#include <fmt/format.h>

#include <algorithm>
#include <cstring>

namespace quellbar {
namespace {

// Only ASCII letters and digits count, whatever the locale.
bool isAlnum(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9');
}

bool isLowerAlnum(char c) { return (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9'); }

// 1 to 63 characters of [A-Za-z0-9-_.], beginning and ending with a letter or digit.
bool isLabelName(std::string_view s) {
  // Empty is refused here; validateLabelValue accepts an empty value before calling this.
  if (s.empty() || s.size() > 63) return false;
  if (!isAlnum(s.front()) || !isAlnum(s.back())) return false;
  return std::all_of(s.begin(), s.end(),
                     [](char c) { return isAlnum(c) || c == '-' || c == '_' || c == '.'; });
}

// Lower-case RFC 1123 subdomain: dot-separated parts of [a-z0-9-] that begin and end with a
// letter or digit, at most 253 characters in all.
bool isDNS1123Subdomain(std::string_view s) {
  // Each dot-separated part is checked in turn. "a." fails: after part "a", start is 2, find
  // returns npos, and the final part is empty. "a..b" fails the same way on its middle part.
  if (s.empty() || s.size() > 253) return false;
  size_t start = 0;
  while (true) {
    size_t dot = s.find('.', start);
    std::string_view part = s.substr(start, dot == std::string_view::npos ? s.npos : dot - start);
    if (part.empty() || !isLowerAlnum(part.front()) || !isLowerAlnum(part.back())) return false;
    for (char c : part) {
      if (!isLowerAlnum(c) && c != '-') return false;
    }
    if (dot == std::string_view::npos) return true;
    start = dot + 1;
  }
}

// Shared by the error messages for the name part of a key and for values.
const char kNameRule[] =
    "must be 63 characters or less, consist of alphanumeric characters, '-', '_' or '.', and "
    "begin and end with an alphanumeric character";

std::string_view operatorName(SelectorOperator op) {
  switch (op) {
    case SelectorOperator::kIn:
      return "In";
    case SelectorOperator::kNotIn:
      return "NotIn";
    case SelectorOperator::kExists:
      return "Exists";
    case SelectorOperator::kDoesNotExist:
      return "DoesNotExist";
  }
  // Reached only for a value outside the four enumerators.
  return "?";
}

}  // namespace

// ---- Labels

Labels::Labels(std::initializer_list<Entry> entries)
    : Labels(std::vector<Entry>(entries.begin(), entries.end())) {}

// fromEntries sorts and dedupes the vector in place through a span of it.
Labels::Labels(std::vector<Entry> entries) : Labels(fromEntries(entries)) {}

Labels Labels::fromEntries(std::span<Entry> entries) {
  Labels out;
  // An empty map has no block at all; get, heapBytes and at's callers must allow for that.
  if (entries.empty()) return out;
  auto byKey = [](const Entry& a, const Entry& b) { return a.first < b.first; };
  if (entries.size() <= 16) {
    // Insertion sort: stable, and unlike std::stable_sort it needs no buffer.
    for (size_t i = 1; i < entries.size(); ++i) {
      for (size_t j = i; j > 0 && byKey(entries[j], entries[j - 1]); --j) {
        std::swap(entries[j], entries[j - 1]);
      }
    }
  } else {
    std::stable_sort(entries.begin(), entries.end(), byKey);
  }
  // Of equal keys, the last one given (the last of its run after a stable sort) wins.
  size_t n = 0;
  // Keeps only the last entry of each run of equal keys. For [(a,1),(a,2),(b,3)], i=0 is skipped
  // because the next key is equal, i=1 moves to slot 0 and i=2 to slot 1, so n=2 gives
  // (a,2),(b,3).
  for (size_t i = 0; i < entries.size(); ++i) {
    if (i + 1 < entries.size() && entries[i + 1].first == entries[i].first) continue;
    entries[n++] = entries[i];
  }
  size_t chars = 0;
  for (size_t i = 0; i < n; ++i) chars += entries[i].first.size() + entries[i].second.size();
  // Each entry has the start of its key and the start of its value, and one final offset ends the
  // last value, so entry i's value ends at off[2i+2]. For ("a","1"),("bc","") the offsets are
  // 0,1,2,4,4.
  const size_t offsets = 2 * n + 1;
  // One count word, the offsets, then the text: the example above takes (1+5)*4+4 = 28 bytes.
  SharedBlock block = SharedBlock::allocate((1 + offsets) * sizeof(uint32_t) + chars);
  uint32_t* words = reinterpret_cast<uint32_t*>(block.mutableData());
  words[0] = static_cast<uint32_t>(n);
  uint32_t* off = words + 1;
  char* text = reinterpret_cast<char*>(off + offsets);
  uint32_t offset = 0;
  for (size_t i = 0; i < n; ++i) {
    const Entry& e = entries[i];
    off[2 * i] = offset;
    // Empty strings are skipped, so memcpy is never given their data pointer.
    if (!e.first.empty()) std::memcpy(text + offset, e.first.data(), e.first.size());
    offset += static_cast<uint32_t>(e.first.size());
    off[2 * i + 1] = offset;
    if (!e.second.empty()) std::memcpy(text + offset, e.second.data(), e.second.size());
    offset += static_cast<uint32_t>(e.second.size());
  }
  off[2 * n] = offset;
  out.block_ = std::move(block);
  return out;
}

// There is no bounds check: i must be below size(), which also means a block exists. The text
// begins right after the 2n+1 offsets.
Labels::Entry Labels::at(size_t i) const {
  const uint32_t* words = reinterpret_cast<const uint32_t*>(block_.data());
  const uint32_t* off = words + 1;
  const char* text = reinterpret_cast<const char*>(off + 2 * words[0] + 1);
  return {std::string_view(text + off[2 * i], off[2 * i + 1] - off[2 * i]),
          std::string_view(text + off[2 * i + 1], off[2 * i + 2] - off[2 * i + 1])};
}

std::optional<std::string_view> Labels::get(std::string_view key) const {
  if (!block_) return std::nullopt;  // no entries, and no block to point into
  const uint32_t* words = reinterpret_cast<const uint32_t*>(block_.data());
  const uint32_t count = words[0];
  const uint32_t* off = words + 1;
  const char* text = reinterpret_cast<const char*>(off + 2 * count + 1);
  if (count <= 16) {
    // A short scan that compares lengths before bytes beats a binary search of string
    // comparisons at the sizes label maps have.
    for (size_t i = 0; i < count; ++i) {
      const uint32_t k = off[2 * i], v = off[2 * i + 1];
      // Comparing lengths first rules out most entries cheaply. The empty-key case is handled
      // without reading text[k], which may lie at the very end of the block, and the first-byte
      // test skips memcmp for most mismatches.
      if (v - k == key.size() &&
          (key.empty() ||
           (text[k] == key[0] && std::memcmp(text + k, key.data(), key.size()) == 0))) {
        return std::string_view(text + v, off[2 * i + 2] - v);
      }
    }
    return std::nullopt;
  }
  // Valid because fromEntries left the keys sorted and unique.
  size_t lo = 0, hi = count;
  while (lo < hi) {
    const size_t mid = (lo + hi) / 2;
    const uint32_t k = off[2 * mid], v = off[2 * mid + 1];
    const int c = std::string_view(text + k, v - k).compare(key);
    if (c == 0) return std::string_view(text + v, off[2 * mid + 2] - v);
    if (c < 0) {
      lo = mid + 1;
    } else {
      hi = mid;
    }
  }
  return std::nullopt;
}

// Gives "key=value" pairs in key order, joined by commas, for example "app=web,tier=db"; nothing
// is escaped.
std::string Labels::String() const {
  std::string out;
  const size_t n = size();
  for (size_t i = 0; i < n; ++i) {
    auto [k, v] = at(i);
    if (i > 0) out += ',';
    out.append(k);
    out += '=';
    out.append(v);
  }
  return out;
}

size_t Labels::heapBytes() const {
  if (!block_) return 0;
  const uint32_t* words = reinterpret_cast<const uint32_t*>(block_.data());
  const size_t count = words[0];
  // The last offset equals the total length of the text. Words are 1 for the count plus 2n+1
  // offsets, hence 2+2n: with n=2 and 4 chars the result is kOverhead+24+4.
  const size_t chars = words[1 + 2 * count];
  return SharedBlock::kOverhead + (2 + 2 * count) * sizeof(uint32_t) + chars;
}

// Both maps are sorted and have no duplicate keys, so comparing them position by position is the
// same as comparing them as maps.
bool operator==(const Labels& a, const Labels& b) {
  const size_t n = a.size();
  if (b.size() != n) return false;
  for (size_t i = 0; i < n; ++i) {
    if (a.at(i) != b.at(i)) return false;
  }
  return true;
}

// ---- Validation

Status validateLabelKey(std::string_view key) {
  // With one slash, "example.com/app" is checked as the prefix "example.com" and the name "app".
  // "a/b/c" and "/app" are refused; a key without a slash is only a name.
  std::string_view name = key;
  const size_t slash = key.find('/');
  if (slash != std::string_view::npos) {
    std::string_view prefix = key.substr(0, slash);
    name = key.substr(slash + 1);
    if (name.find('/') != std::string_view::npos) {
      return Error::format(Code::kInvalidArgument,
                           "invalid label key \"{}\": a key may hold at most one '/'", key);
    }
    if (prefix.empty()) {
      return Error::format(Code::kInvalidArgument,
                           "invalid label key \"{}\": prefix part must be non-empty", key);
    }
    if (!isDNS1123Subdomain(prefix)) {
      return Error::format(Code::kInvalidArgument,
                           "invalid label key \"{}\": prefix part must be a lower-case RFC 1123 "
                           "subdomain of at most 253 characters",
                           key);
    }
  }
  if (name.empty()) {
    return Error::format(Code::kInvalidArgument,
                         "invalid label key \"{}\": name part must be non-empty", key);
  }
  if (!isLabelName(name)) {
    return Error::format(Code::kInvalidArgument, "invalid label key \"{}\": name part {}", key,
                         kNameRule);
  }
  return okStatus();
}

Status validateLabelValue(std::string_view value) {
  // An empty value is allowed, unlike an empty name.
  if (value.empty() || isLabelName(value)) return okStatus();
  return Error::format(Code::kInvalidArgument, "invalid label value \"{}\": a label value {}",
                       value, kNameRule);
}

// ---- Selector

namespace {

// Whether `v` is one of the sorted `values`: a scan for the usual few, a binary search beyond.
bool contains(const std::vector<std::string>& values, std::string_view v) {
  // add() sorted the values, so the binary search is valid.
  if (values.size() > 8) return std::binary_search(values.begin(), values.end(), v);
  for (const std::string& x : values) {
    if (x.size() == v.size() && (v.empty() || std::memcmp(x.data(), v.data(), v.size()) == 0)) {
      return true;
    }
  }
  return false;
}

}  // namespace

// Every requirement must hold, so a selector without requirements matches any labels. NotIn passes
// when the key is absent, and In fails.
bool Selector::matches(const Labels& labels) const {
  for (const Requirement& r : requirements_) {
    const std::optional<std::string_view> v = labels.get(r.key);
    switch (r.op) {
      case SelectorOperator::kIn:
        if (!v || !contains(r.values, *v)) return false;
        break;
      case SelectorOperator::kNotIn:
        if (v && contains(r.values, *v)) return false;
        break;
      case SelectorOperator::kExists:
        if (!v) return false;
        break;
      case SelectorOperator::kDoesNotExist:
        if (v) return false;
        break;
    }
  }
  return true;
}

// Gives "app=web" for In with one value, "tier in (a,b)" for several, "app" for Exists and "!app"
// for DoesNotExist, joined by commas.
std::string Selector::String() const {
  std::string out;
  for (const Requirement& r : requirements_) {
    if (!out.empty()) out += ',';
    switch (r.op) {
      case SelectorOperator::kIn:
      case SelectorOperator::kNotIn:
        if (r.op == SelectorOperator::kIn && r.values.size() == 1) {
          out += fmt::format("{}={}", r.key, r.values[0]);
        } else {
          out += fmt::format("{} {} ({})", r.key, r.op == SelectorOperator::kIn ? "in" : "notin",
                             fmt::join(r.values, ","));
        }
        break;
      case SelectorOperator::kExists:
        out += r.key;
        break;
      case SelectorOperator::kDoesNotExist:
        out += "!" + r.key;
        break;
    }
  }
  return out;
}

// Builds a Selector's requirements; a friend of Selector.
class SelectorBuilder {
 public:
  Status add(std::string_view key, SelectorOperator op, std::vector<std::string> values) {
    // The key is checked first, then the number of values for the operator, then each value; the
    // first failure is returned and nothing is added.
    if (Status s = validateLabelKey(key); !s) return s.error();
    switch (op) {
      case SelectorOperator::kIn:
      case SelectorOperator::kNotIn:
        if (values.empty()) {
          return Error::format(Code::kInvalidArgument,
                               "key \"{}\": operator {} needs at least one value", key,
                               operatorName(op));
        }
        break;
      case SelectorOperator::kExists:
      case SelectorOperator::kDoesNotExist:
        if (!values.empty()) {
          return Error::format(Code::kInvalidArgument, "key \"{}\": operator {} takes no values",
                               key, operatorName(op));
        }
        break;
    }
    for (const std::string& v : values) {
      if (Status s = validateLabelValue(v); !s) return s.error().wrap("key \"{}\": {}", key);
    }
    // Sorted and deduped, so that contains() may binary-search: {"b","a","b"} becomes {"a","b"}.
    std::sort(values.begin(), values.end());
    values.erase(std::unique(values.begin(), values.end()), values.end());
    sel_.requirements_.push_back({std::string(key), op, std::move(values)});
    return okStatus();
  }

  Selector finish() {
    // The stable sort keeps requirements that share a key in the order they were added. Moving
    // sel_ out leaves the builder spent.
    std::stable_sort(sel_.requirements_.begin(), sel_.requirements_.end(),
                     [](const auto& a, const auto& b) { return a.key < b.key; });
    return std::move(sel_);
  }

 private:
  Selector sel_;
};

// Each matchLabels entry becomes In with one value. Operator names must match exactly, case
// included, and the first failure ends the conversion with its error wrapped.
Result<Selector> labelSelectorAsSelector(const LabelSelector& s) {
  SelectorBuilder b;
  for (auto [key, value] : s.matchLabels()) {
    if (Status st = b.add(key, SelectorOperator::kIn, {std::string(value)}); !st) {
      return st.error().wrap("invalid label selector: {}");
    }
  }
  for (const LabelSelectorRequirement& e : s.matchExpressions()) {
    SelectorOperator op;
    if (e.operator_ == "In") {
      op = SelectorOperator::kIn;
    } else if (e.operator_ == "NotIn") {
      op = SelectorOperator::kNotIn;
    } else if (e.operator_ == "Exists") {
      op = SelectorOperator::kExists;
    } else if (e.operator_ == "DoesNotExist") {
      op = SelectorOperator::kDoesNotExist;
    } else {
      return Error::format(Code::kInvalidArgument,
                           "invalid label selector: \"{}\" is not a valid label selector operator",
                           e.operator_);
    }
    if (Status st = b.add(e.key, op, e.values); !st) {
      return st.error().wrap("invalid label selector: {}");
    }
  }
  return b.finish();
}

// ---- LabelSelector

LabelSelector::LabelSelector() : selector_(Selector()) {}

LabelSelector::LabelSelector(Labels matchLabels,
                             std::vector<LabelSelectorRequirement> matchExpressions)
    : matchLabels_(std::move(matchLabels)),
      matchExpressions_(std::move(matchExpressions)),
      selector_(Selector()) {
  // An invalid selector is kept as an error in selector_ rather than thrown, and matches() then
  // reports false for any labels.
  selector_ = labelSelectorAsSelector(*this);
}

bool LabelSelector::matches(const Labels& labels) const {
  // With an invalid selector, every label set fails to match.
  return selector_.has_value() && selector_->matches(labels);
}

}  // namespace quellbar
