/*
 * Renders metric snapshots in the Prometheus text exposition format. appendText walks each
 * family's series and picks the lines by metric type. appendSeriesName writes a name with its
 * braced labels, and appendLine and appendSumAndCount add the value after it. appendFloat lays
 * doubles out as the shortest round-trip digits, and the escape helpers guard help texts and label
 * values. Nothing is kept between calls; everything is appended to the caller's string.
 */
#include "metrics/text_format.h"

#include <charconv>
#include <cmath>
#include <cstdlib>

namespace quellbar {
namespace {

void appendUint(uint64_t v, std::string& out) {
  char buf[24];
  // 24 bytes hold the 20 digits of the largest uint64_t; to_chars writes no terminator, so the
  // text ends at r.ptr.
  auto r = std::to_chars(buf, buf + sizeof buf, v);
  out.append(buf, r.ptr);
}

// name{a="x",b="y",extra="v"} — `extraName` empty for none.
void appendSeriesName(std::string_view name, std::string_view suffix, const FamilySnapshot& f,
                      const SeriesSnapshot& s, std::string_view extraName,
                      std::string_view extraValue, std::string& out) {
  out += name;
  out += suffix;
  // Label names and values are paired up to the shorter list; any extra on either side is not
  // written.
  const size_t n = std::min(f.labelNames.size(), s.labelValues.size());
  // With no labels and no extra label the name stands bare, e.g. "ns_queue_depth" with no braces.
  if (n == 0 && extraName.empty()) return;
  out += '{';
  bool first = true;
  for (size_t i = 0; i < n; ++i) {
    if (!first) out += ',';
    first = false;
    out += f.labelNames[i];
    out += "=\"";
    appendEscapedLabelValue(s.labelValues[i], out);
    out += '"';
  }
  if (!extraName.empty()) {
    if (!first) out += ',';
    out += extraName;
    out += "=\"";
    // Written unescaped: callers pass formatFloat text, which holds only digits, '.', 'e', signs,
    // "NaN" or "Inf".
    out += extraValue;
    out += '"';
  }
  out += '}';
}

void appendLine(std::string_view suffix, const FamilySnapshot& f, const SeriesSnapshot& s,
                double value, std::string& out) {
  appendSeriesName(f.name, suffix, f, s, {}, {}, out);
  out += ' ';
  appendFloat(value, out);
  out += '\n';
}

void appendSumAndCount(const FamilySnapshot& f, const SeriesSnapshot& s, std::string& out) {
  appendLine("_sum", f, s, s.sum, out);
  appendSeriesName(f.name, "_count", f, s, {}, {}, out);
  out += ' ';
  // The count goes through appendUint, so 1234567 reads "1234567", not the "1.234567e+06"
  // appendFloat would give.
  appendUint(s.count, out);
  out += '\n';
}

}  // namespace

void appendFloat(double v, std::string& out) {
  if (std::isnan(v)) {
    out += "NaN";
    return;
  }
  if (std::isinf(v)) {
    out += v > 0 ? "+Inf" : "-Inf";
    return;
  }
  // Zeros are written directly, keeping the sign of -0.
  if (v == 0) {
    out += std::signbit(v) ? "-0" : "0";
    return;
  }
  // The shortest round-trip digits, then laid out the way %g lays out a shortest conversion.
  char buf[40];
  // Scientific form with no precision yields the shortest digits that read back as the same
  // double.
  auto r = std::to_chars(buf, buf + sizeof buf, v, std::chars_format::scientific);
  std::string_view sci(buf, r.ptr - buf);  // [-]d[.ddd]e(+|-)XX
  bool negative = sci.front() == '-';
  if (negative) sci.remove_prefix(1);
  size_t e = sci.find('e');
  std::string digits;
  // The point is dropped to leave the bare digits: "1.234e-05" gives digits "1234" and exponent
  // -5.
  for (char c : sci.substr(0, e)) {
    if (c != '.') digits += c;
  }
  int exp = 0;
  std::string_view expText = sci.substr(e + 1);
  // from_chars does not accept a leading '+', so it is stripped first.
  if (expText.front() == '+') expText.remove_prefix(1);
  std::from_chars(expText.data(), expText.data() + expText.size(), exp);

  if (negative) out += '-';
  // The cut-offs are fixed at -4 and 6, as %g with precision 6: 1234567 (exponent 6) becomes
  // "1.234567e+06", while 123456.7 (exponent 5) stays fixed.
  if (exp < -4 || exp >= 6) {
    out += digits[0];
    if (digits.size() > 1) {
      out += '.';
      out.append(digits, 1);
    }
    out += exp < 0 ? "e-" : "e+";
    int a = std::abs(exp);
    // The exponent always has at least two digits, as in "e-05".
    if (a < 10) out += '0';
    out += std::to_string(a);
    return;
  }
  if (exp < 0) {
    // For 0.0001, digits "1" and exponent -4 give "0." plus three zeros plus "1".
    out += "0.";
    out.append(static_cast<size_t>(-exp - 1), '0');
    out += digits;
    return;
  }
  // For 100000, digits "1" and exponent 5 give six integer digits, padded to "100000"; for
  // 123456.7 the seventh digit goes after the point.
  const size_t intDigits = static_cast<size_t>(exp) + 1;
  if (digits.size() <= intDigits) {
    out += digits;
    out.append(intDigits - digits.size(), '0');
  } else {
    out.append(digits, 0, intDigits);
    out += '.';
    out.append(digits, intDigits);
  }
}

std::string formatFloat(double v) {
  std::string out;
  appendFloat(v, out);
  return out;
}

void appendEscapedHelp(std::string_view help, std::string& out) {
  for (char c : help) {
    if (c == '\\') {
      out += "\\\\";
    } else if (c == '\n') {
      out += "\\n";
    } else {
      out += c;
    }
  }
}

void appendEscapedLabelValue(std::string_view value, std::string& out) {
  for (char c : value) {
    if (c == '\\') {
      out += "\\\\";
    } else if (c == '\n') {
      out += "\\n";
    } else if (c == '"') {
      out += "\\\"";
    } else {
      out += c;
    }
  }
}

void appendText(std::span<const FamilySnapshot> families, std::string& out) {
  for (const FamilySnapshot& f : families) {
    // A family with no series is left out whole, its HELP and TYPE lines too.
    if (f.series.empty()) continue;
    out += "# HELP ";
    out += f.name;
    out += ' ';
    appendEscapedHelp(f.help, out);
    out += "\n# TYPE ";
    out += f.name;
    out += ' ';
    out += metricTypeName(f.type);
    out += '\n';
    for (const SeriesSnapshot& s : f.series) {
      switch (f.type) {
        case MetricType::kCounter:
        case MetricType::kGauge:
          appendLine("", f, s, s.value, out);
          break;
        case MetricType::kHistogram:
          for (const BucketSnapshot& b : s.buckets) {
            appendSeriesName(f.name, "_bucket", f, s, "le", formatFloat(b.upperBound), out);
            out += ' ';
            appendUint(b.cumulativeCount, out);
            out += '\n';
          }
          appendSumAndCount(f, s, out);
          break;
        case MetricType::kSummary:
          for (const QuantileSnapshot& q : s.quantiles) {
            // Quantile lines use the bare family name plus a "quantile" label; a value of an empty
            // window is written as "NaN".
            appendSeriesName(f.name, "", f, s, "quantile", formatFloat(q.quantile), out);
            out += ' ';
            appendFloat(q.value, out);
            out += '\n';
          }
          appendSumAndCount(f, s, out);
          break;
      }
    }
  }
}

}  // namespace quellbar
