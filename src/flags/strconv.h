#pragma once
// Number parsing and string quoting with the texts of Go's strconv package, so that flag errors
// and log values read the same as in the wider cluster tooling.
#include <cstdint>
#include <string>
#include <string_view>

#include "base/error.h"

namespace quellbar {

// Why a number did not parse.
enum class NumError { kNone, kSyntax, kRange };

// Base 10 when `base` is 10; with base 0 the Go literal prefixes 0x, 0o, 0b and a leading 0
// (octal) are understood and '_' may separate digits. A leading sign is accepted.
// `bits` (1..64) bounds the result to a signed integer of that size.
NumError parseInt(std::string_view s, int base, int bits, int64_t& out);
// As parseInt for unsigned values (no sign).
NumError parseUint(std::string_view s, int base, int bits, uint64_t& out);

// The length of the well-formed UTF-8 sequence starting at s[i], or 0 when there is none
// (a stray continuation byte, an overlong form, a surrogate, a truncated sequence).
size_t utf8SequenceLength(std::string_view s, size_t i);

// Appends `s` quoted as goQuote does.
void appendGoQuoted(std::string& out, std::string_view s);

// `s` in double quotes with Go's escapes (the %q verb): \a \b \f \n \r \t \v, \\, \" and
// \xNN for other control bytes and bytes that are not UTF-8.
std::string goQuote(std::string_view s);

// "strconv.ParseInt: parsing \"x\": invalid syntax" and its "value out of range" twin.
Error strconvError(std::string_view func, std::string_view input, NumError e);

}  // namespace quellbar
