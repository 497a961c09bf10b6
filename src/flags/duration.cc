#include "flags/duration.h"

#include <cstdint>
#include <cstring>
#include <limits>

namespace quellbar {
namespace {

constexpr uint64_t kMaxNanos = static_cast<uint64_t>(std::numeric_limits<int64_t>::max());

Error invalid(std::string_view text) {
  return Error::format(Code::kInvalidArgument, "time: invalid duration \"{}\"", text);
}

// Writes the digits of v right to left, ending before `end`; returns the new start.
char* putDigits(char* end, uint64_t v) {
  do {
    *--end = static_cast<char>('0' + v % 10);
    v /= 10;
  } while (v != 0);
  return end;
}

// Writes v / 10^prec with the fraction's trailing zeros dropped (and the dot when none is
// left), right to left, ending before `end`. Returns the new start and leaves v / 10^prec.
char* putFrac(char* end, uint64_t& v, int prec) {
  bool print = false;
  for (int i = 0; i < prec; ++i) {
    char digit = static_cast<char>(v % 10);
    print = print || digit != 0;
    if (print) *--end = static_cast<char>('0' + digit);
    v /= 10;
  }
  if (print) *--end = '.';
  return end;
}

}  // namespace

size_t formatDurationTo(std::chrono::nanoseconds d, char* out) {
  char buf[40];
  char* end = buf + sizeof buf;
  char* p = end;
  int64_t n = d.count();
  bool neg = n < 0;
  uint64_t u = neg ? 0 - static_cast<uint64_t>(n) : static_cast<uint64_t>(n);
  if (u < 1'000'000'000) {
    if (u == 0) {
      // `out` is counted by the return value, not terminated.
      std::memcpy(out, "0s", 2);  // NOLINT(bugprone-not-null-terminated-result)
      return 2;
    }
    int prec = 0;
    *--p = 's';
    if (u < 1'000) {
      *--p = 'n';
    } else if (u < 1'000'000) {
      // "µs" is two bytes in UTF-8.
      *--p = '\xb5';
      *--p = '\xc2';
      prec = 3;
    } else {
      *--p = 'm';
      prec = 6;
    }
    p = putFrac(p, u, prec);
    p = putDigits(p, u);
  } else {
    *--p = 's';
    p = putFrac(p, u, 9);
    p = putDigits(p, u % 60);
    u /= 60;
    if (u > 0) {
      *--p = 'm';
      p = putDigits(p, u % 60);
      u /= 60;
      if (u > 0) {
        *--p = 'h';
        p = putDigits(p, u);
      }
    }
  }
  if (neg) *--p = '-';
  size_t len = static_cast<size_t>(end - p);
  std::memcpy(out, p, len);
  return len;
}

std::string formatDuration(std::chrono::nanoseconds d) {
  char buf[40];
  return std::string(buf, formatDurationTo(d, buf));
}

Result<std::chrono::nanoseconds> parseDuration(std::string_view text) {
  std::string_view s = text;
  bool neg = false;
  if (!s.empty() && (s[0] == '-' || s[0] == '+')) {
    neg = s[0] == '-';
    s.remove_prefix(1);
  }
  if (s == "0") return std::chrono::nanoseconds(0);
  if (s.empty()) return invalid(text);
  uint64_t total = 0;
  while (!s.empty()) {
    if (!(s[0] == '.' || (s[0] >= '0' && s[0] <= '9'))) return invalid(text);
    // The integer part; more digits than fit is an overflow.
    uint64_t whole = 0;
    size_t i = 0;
    bool overflow = false;
    for (; i < s.size() && s[i] >= '0' && s[i] <= '9'; ++i) {
      if (whole > (kMaxNanos - 9) / 10) overflow = true;
      if (!overflow) whole = whole * 10 + static_cast<uint64_t>(s[i] - '0');
    }
    if (overflow) return invalid(text);
    bool hadWhole = i > 0;
    // The fraction, kept as frac / scale with scale a power of ten.
    uint64_t frac = 0;
    double scale = 1;
    bool hadFrac = false;
    if (i < s.size() && s[i] == '.') {
      ++i;
      size_t start = i;
      for (; i < s.size() && s[i] >= '0' && s[i] <= '9'; ++i) {
        if (frac > (kMaxNanos - 9) / 10) continue;  // digits beyond precision are dropped
        frac = frac * 10 + static_cast<uint64_t>(s[i] - '0');
        scale *= 10;
      }
      hadFrac = i > start;
    }
    if (!hadWhole && !hadFrac) return invalid(text);
    s.remove_prefix(i);
    size_t u = 0;
    while (u < s.size() && s[u] != '.' && !(s[u] >= '0' && s[u] <= '9')) ++u;
    if (u == 0) {
      return Error::format(Code::kInvalidArgument, "time: missing unit in duration \"{}\"", text);
    }
    std::string_view unitText = s.substr(0, u);
    uint64_t unit = 0;
    if (unitText == "ns") {
      unit = 1;
    } else if (unitText == "us" || unitText == "\xc2\xb5s" || unitText == "\xce\xbcs") {
      unit = 1'000;
    } else if (unitText == "ms") {
      unit = 1'000'000;
    } else if (unitText == "s") {
      unit = 1'000'000'000;
    } else if (unitText == "m") {
      unit = 60'000'000'000;
    } else if (unitText == "h") {
      unit = 3'600'000'000'000;
    } else {
      return Error::format(Code::kInvalidArgument, "time: unknown unit \"{}\" in duration \"{}\"",
                           unitText, text);
    }
    s.remove_prefix(u);
    if (whole > kMaxNanos / unit) return invalid(text);
    uint64_t v = whole * unit;
    if (frac > 0) {
      v += static_cast<uint64_t>(static_cast<double>(frac) * (static_cast<double>(unit) / scale));
      if (v > kMaxNanos) return invalid(text);
    }
    total += v;
    if (total > kMaxNanos) return invalid(text);
  }
  int64_t signedTotal = static_cast<int64_t>(total);
  return std::chrono::nanoseconds(neg ? -signedTotal : signedTotal);
}

}  // namespace quellbar
