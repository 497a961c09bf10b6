/*
 * Parses integers and quotes strings so that results and error texts match Go's strconv. parseInt
 * strips a sign, hands the magnitude to parseUint at 64 bits and then applies the signed bound
 * itself. parseUint resolves base-0 prefixes, accumulates digits with an overflow check and
 * validates underscores last. goQuote and strconvError build on appendGoQuoted, which uses
 * utf8SequenceLength to choose the bytes that pass through unquoted.
 */
#include "flags/strconv.h"

#include <limits>

namespace quellbar {
namespace {

int digitValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'z') return c - 'a' + 10;
  if (c >= 'A' && c <= 'Z') return c - 'A' + 10;
  // 99 is at least any base, so a byte that is neither a letter nor a digit fails the d >= base
  // test.
  return 99;
}

// Go's rule for '_' in base-prefixed literals: each underscore must sit between digits, or
// between the base prefix and a digit.
bool underscoresOK(std::string_view s) {
  char saw = '^';  // '^' start, '0' digit or prefix, '_' underscore, '!' other
  size_t i = 0;
  if (s.size() >= 2 && s[0] == '0') {
    char p = static_cast<char>(s[1] | 0x20);
    if (p == 'x' || p == 'o' || p == 'b') {
      i = 2;
      saw = '0';
    }
  }
  bool hex = s.size() >= 2 && s[0] == '0' && (s[1] | 0x20) == 'x';
  // "0x_1" and "1_000" pass, while "_1", "1__0" and "1_" fail. A letter that is not a digit sets
  // '!', so an underscore next to it fails.
  for (; i < s.size(); ++i) {
    char c = s[i];
    if ((c >= '0' && c <= '9') || (hex && digitValue(c) < 16)) {
      saw = '0';
      continue;
    }
    if (c == '_') {
      if (saw != '0') return false;
      saw = '_';
      continue;
    }
    if (saw == '_') return false;
    saw = '!';
  }
  return saw != '_';
}

}  // namespace

NumError parseUint(std::string_view s, int base, int bits, uint64_t& out) {
  out = 0;
  if (s.empty()) return NumError::kSyntax;
  std::string_view whole = s;
  bool base0 = base == 0;
  if (base0) {
    base = 10;
    // A leading 0 without b, o or x means octal, so "017" is 15. A prefix is taken only when
    // something follows it, so "0x" falls to octal and fails on 'x'.
    if (s[0] == '0') {
      if (s.size() >= 3 && (s[1] | 0x20) == 'b') {
        base = 2;
        s.remove_prefix(2);
      } else if (s.size() >= 3 && (s[1] | 0x20) == 'o') {
        base = 8;
        s.remove_prefix(2);
      } else if (s.size() >= 3 && (s[1] | 0x20) == 'x') {
        base = 16;
        s.remove_prefix(2);
      } else {
        base = 8;
        s.remove_prefix(1);
      }
    }
  }
  uint64_t maxVal = bits >= 64 ? std::numeric_limits<uint64_t>::max() : (uint64_t{1} << bits) - 1;
  bool sawUnderscore = false;
  bool range = false;
  uint64_t n = 0;
  for (char c : s) {
    if (c == '_' && base0) {
      sawUnderscore = true;
      continue;
    }
    int d = digitValue(c);
    // Digits are checked before the range skip, so a bad character after an overflow still gives
    // kSyntax.
    if (d >= base) return NumError::kSyntax;
    if (range) continue;
    // With bits 31 and "2147483648", n is 214748364 before the last digit 8. (2147483647 - 8) / 10
    // = 214748363 is smaller than n, so the result is kRange with n clamped to 2147483647.
    if (n > (maxVal - static_cast<uint64_t>(d)) / static_cast<uint64_t>(base)) {
      range = true;
      n = maxVal;
      continue;
    }
    n = n * static_cast<uint64_t>(base) + static_cast<uint64_t>(d);
  }
  if (sawUnderscore && !underscoresOK(whole)) return NumError::kSyntax;
  out = n;
  return range ? NumError::kRange : NumError::kNone;
}

NumError parseInt(std::string_view s, int base, int bits, int64_t& out) {
  out = 0;
  if (s.empty()) return NumError::kSyntax;
  bool neg = false;
  if (s[0] == '+' || s[0] == '-') {
    neg = s[0] == '-';
    s.remove_prefix(1);
  }
  uint64_t u = 0;
  NumError e = parseUint(s, base, 64, u);
  if (e == NumError::kSyntax) return e;
  uint64_t cutoff = uint64_t{1} << (bits - 1);
  // For bits 64 the cutoff is 2^63. "9223372036854775808" is then out of range, but
  // "-9223372036854775808" is exactly INT64_MIN. An out-of-range value is clamped to the signed
  // limit.
  if (e == NumError::kRange || (!neg && u >= cutoff) || (neg && u > cutoff)) {
    out = neg ? -static_cast<int64_t>(cutoff - 1) - 1 : static_cast<int64_t>(cutoff - 1);
    return NumError::kRange;
  }
  // 0 - u wraps in uint64 to the two's-complement pattern, which converts to the negative value,
  // INT64_MIN included.
  out = neg ? static_cast<int64_t>(0 - u) : static_cast<int64_t>(u);
  return NumError::kNone;
}

size_t utf8SequenceLength(std::string_view s, size_t i) {
  auto c = static_cast<unsigned char>(s[i]);
  size_t n = c < 0x80                ? 1
             : c >= 0xc2 && c < 0xe0 ? 2
             : c >= 0xe0 && c < 0xf0 ? 3
             : c >= 0xf0 && c < 0xf5 ? 4
                                     : 0;
  if (n == 0 || i + n > s.size()) return 0;
  for (size_t k = 1; k < n; ++k) {
    if ((static_cast<unsigned char>(s[i + k]) & 0xc0) != 0x80) return 0;
  }
  auto c1 = static_cast<unsigned char>(n > 1 ? s[i + 1] : 0);
  // Lead bytes 0xc0 and 0xc1 are already excluded as overlong. These checks reject overlong three-
  // and four-byte forms, surrogates and values above U+10FFFF.
  if (n == 3 && ((c == 0xe0 && c1 < 0xa0) || (c == 0xed && c1 >= 0xa0))) return 0;
  if (n == 4 && ((c == 0xf0 && c1 < 0x90) || (c == 0xf4 && c1 >= 0x90))) return 0;
  return n;
}

void appendGoQuoted(std::string& out, std::string_view s) {
  static constexpr char kHex[] = "0123456789abcdef";
  out += '"';
  for (size_t i = 0; i < s.size();) {
    auto c = static_cast<unsigned char>(s[i]);
    if (c >= 0x80) {
      if (size_t n = utf8SequenceLength(s, i); n > 0) {
        out.append(s.substr(i, n));
        i += n;
        continue;
      }
    }
    // Each path from here consumes one byte. A high byte that did not start a valid sequence is
    // escaped as \xNN below.
    ++i;
    switch (c) {
      case '\a':
        out += "\\a";
        continue;
      case '\b':
        out += "\\b";
        continue;
      case '\f':
        out += "\\f";
        continue;
      case '\n':
        out += "\\n";
        continue;
      case '\r':
        out += "\\r";
        continue;
      case '\t':
        out += "\\t";
        continue;
      case '\v':
        out += "\\v";
        continue;
      case '\\':
        out += "\\\\";
        continue;
      case '"':
        out += "\\\"";
        continue;
      default:
        break;
    }
    if (c < 0x20 || c >= 0x7f) {
      out += "\\x";
      out += kHex[c >> 4];
      out += kHex[c & 15];
    } else {
      out += static_cast<char>(c);
    }
  }
  out += '"';
}

std::string goQuote(std::string_view s) {
  std::string out;
  out.reserve(s.size() + 2);
  appendGoQuoted(out, s);
  return out;
}

Error strconvError(std::string_view func, std::string_view input, NumError e) {
  // Any NumError other than kRange is reported as invalid syntax.
  return Error::format(Code::kInvalidArgument, "strconv.{}: parsing {}: {}", func, goQuote(input),
                       e == NumError::kRange ? "value out of range" : "invalid syntax");
}

}  // namespace quellbar
