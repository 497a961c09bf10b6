/*
 * Appends JSON text to a string the caller owns, one token at a time. Every value and key first
 * calls separate(), which writes a comma when needComma_ says a previous sibling exists. Opening a
 * container or writing a key clears needComma_ so the next item gets no comma; closing a container
 * or writing a value sets it. Strings and keys go through appendJsonEscaped, and non-finite
 * doubles become null.
 */
#include "log/json_writer.h"

#include <fmt/format.h>

#include <iterator>

#include "flags/strconv.h"

namespace quellbar {
namespace {

// JSON string contents: quotes, backslashes and control characters escaped; bytes that are not
// UTF-8 become U+FFFD, so that the record stays valid JSON.
void appendJsonEscaped(std::string& out, std::string_view s) {
  static constexpr char kHex[] = "0123456789abcdef";
  for (size_t i = 0; i < s.size();) {
    auto c = static_cast<unsigned char>(s[i]);
    if (c >= 0x80) {
      // A length of 0 marks a byte that starts no valid UTF-8 sequence. Only that byte is replaced
      // and skipped, so scanning resumes at the next byte.
      size_t n = utf8SequenceLength(s, i);
      if (n == 0) {
        out += "\\ufffd";
        ++i;
      } else {
        out.append(s.substr(i, n));
        i += n;
      }
      continue;
    }
    ++i;
    switch (c) {
      case '"':
        out += "\\\"";
        continue;
      case '\\':
        out += "\\\\";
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
      default:
        break;
    }
    if (c < 0x20 || c == 0x7f) {
      out += "\\u00";
      out += kHex[c >> 4];
      out += kHex[c & 15];
    } else {
      out += static_cast<char>(c);
    }
  }
}

}  // namespace

void JsonWriter::separate() {
  if (needComma_) out_ += ',';
  needComma_ = true;
}

void JsonWriter::beginObject() {
  separate();
  out_ += '{';
  // Cleared after the brace so the first member gets no leading comma.
  needComma_ = false;
}

void JsonWriter::endObject() {
  out_ += '}';
  // A closed container counts as a finished value, so a following sibling gets a comma.
  needComma_ = true;
}

void JsonWriter::beginArray() {
  separate();
  out_ += '[';
  needComma_ = false;
}

void JsonWriter::endArray() {
  out_ += ']';
  needComma_ = true;
}

void JsonWriter::key(std::string_view k) {
  separate();
  out_ += '"';
  appendJsonEscaped(out_, k);
  out_ += "\":";
  // Cleared so the value after the colon gets no comma. That value's separate() sets it again for
  // the next key.
  needComma_ = false;
}

void JsonWriter::string(std::string_view v) {
  separate();
  out_ += '"';
  appendJsonEscaped(out_, v);
  out_ += '"';
}

void JsonWriter::number(int64_t v) {
  separate();
  fmt::format_to(std::back_inserter(out_), "{}", v);
}

void JsonWriter::number(uint64_t v) {
  separate();
  fmt::format_to(std::back_inserter(out_), "{}", v);
}

void JsonWriter::number(double v) {
  separate();
  // JSON has no NaN or infinities.
  if (v != v || v - v != 0) {
    // v != v holds only for NaN, and v - v is NaN for infinities, so both cases land here.
    out_ += "null";
    return;
  }
  fmt::format_to(std::back_inserter(out_), "{}", v);
}

void JsonWriter::boolean(bool v) {
  separate();
  out_ += v ? "true" : "false";
}

void JsonWriter::null() {
  separate();
  out_ += "null";
}

}  // namespace quellbar
