/*
 * Implements the metric and label name rules, a strict UTF-8 check and the joining of name parts,
 * plus the abort taken on a label error.
 */
#include "metrics/metric.h"

#include <cstdio>
#include <cstdlib>

#include "metrics/vec.h"

namespace quellbar {
namespace {

bool isAlpha(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '_'; }
bool isDigit(char c) { return c >= '0' && c <= '9'; }

}  // namespace

std::string_view metricTypeName(MetricType type) {
  switch (type) {
    case MetricType::kCounter:
      return "counter";
    case MetricType::kGauge:
      return "gauge";
    case MetricType::kHistogram:
      return "histogram";
    case MetricType::kSummary:
      return "summary";
  }
  // Reached only for a value outside the enum's four cases.
  return "untyped";
}

bool isValidMetricName(std::string_view name) {
  if (name.empty()) return false;
  for (size_t i = 0; i < name.size(); ++i) {
    char c = name[i];
    // Digits are allowed only after the first character, so "9x" fails and "x9" passes. ':' is
    // accepted here but not in label names.
    if (!(isAlpha(c) || c == ':' || (i > 0 && isDigit(c)))) return false;
  }
  return true;
}

bool isValidLabelName(std::string_view name) {
  if (name.empty() || name.starts_with("__")) return false;
  for (size_t i = 0; i < name.size(); ++i) {
    char c = name[i];
    if (!(isAlpha(c) || (i > 0 && isDigit(c)))) return false;
  }
  return true;
}

bool isValidUtf8(std::string_view s) {
  const auto* p = reinterpret_cast<const unsigned char*>(s.data());
  const auto* end = p + s.size();
  while (p < end) {
    unsigned char c = *p;
    if (c < 0x80) {
      ++p;
      continue;
    }
    size_t len;
    uint32_t cp;
    // The lead byte fixes the sequence length and its payload bits. A lone continuation byte
    // (10xxxxxx) or a byte from 0xF8 up falls to the else.
    if ((c & 0xE0) == 0xC0) {
      len = 2, cp = c & 0x1F;
    } else if ((c & 0xF0) == 0xE0) {
      len = 3, cp = c & 0x0F;
    } else if ((c & 0xF8) == 0xF0) {
      len = 4, cp = c & 0x07;
    } else {
      return false;
    }
    // A sequence cut off by the end of the string is invalid.
    if (static_cast<size_t>(end - p) < len) return false;
    for (size_t i = 1; i < len; ++i) {
      if ((p[i] & 0xC0) != 0x80) return false;
      cp = (cp << 6) | (p[i] & 0x3F);
    }
    // Overlong forms, UTF-16 surrogates and values past U+10FFFF are not UTF-8.
    static constexpr uint32_t kMin[] = {0, 0, 0x80, 0x800, 0x10000};
    // kMin is indexed by length. For example, C0 80 decodes to 0, below kMin[2] = 0x80, so this
    // overlong two-byte form is rejected.
    if (cp < kMin[len] || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) return false;
    p += len;
  }
  return true;
}

std::string buildFQName(std::string_view namespace_, std::string_view subsystem,
                        std::string_view name) {
  // With no name the result is empty whatever the prefixes; otherwise ("ns", "", "x") gives
  // "ns_x".
  if (name.empty()) return "";
  std::string out;
  for (std::string_view part : {namespace_, subsystem, name}) {
    if (part.empty()) continue;
    if (!out.empty()) out += '_';
    out += part;
  }
  return out;
}

}  // namespace quellbar

namespace quellbar::metrics_internal {

void dieOnLabelError(const Error& err) {
  std::fprintf(stderr, "metrics: %s\n", err.message().c_str());
  std::abort();
}

}  // namespace quellbar::metrics_internal
