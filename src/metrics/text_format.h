#pragma once
// The Prometheus text exposition format, version 0.0.4.
#include <span>
#include <string>
#include <string_view>

#include "metrics/metric.h"

namespace quellbar {

inline constexpr std::string_view kTextContentType = "text/plain; version=0.0.4; charset=utf-8";

// Appends the families in the order given, each with "# HELP" and "# TYPE" lines followed by
// its series in the order given; a family without series is left out. Histograms expand to
// _bucket (with "le"), _sum and _count lines, summaries to quantile lines, _sum and _count.
void appendText(std::span<const FamilySnapshot> families, std::string& out);

// A number as the format writes it: the shortest text that reads back as the same double,
// in exponent form below 1e-4 and from 1e6 on, and "NaN", "+Inf", "-Inf".
void appendFloat(double v, std::string& out);
std::string formatFloat(double v);

// Escaping for "# HELP" texts (backslash, newline) and for label values (also the quote).
void appendEscapedHelp(std::string_view help, std::string& out);
void appendEscapedLabelValue(std::string_view value, std::string& out);

}  // namespace quellbar
