/*
 * Implements JsonReader's non-template readers and the two calls that bracket a decode. Each
 * scalar reader first checks the type with expect, which treats null as an absent value that
 * leaves a default (empty string, nullopt, 0, false), and only then extracts the value. Failures
 * are of two kinds: failValue marks a wrong type or range, while failJson also sets fatal_ because
 * the document itself is broken. The failure path is gathered innermost-first as callers unwind,
 * and error() reverses it. startDocument requires an object at the root, and finishDocument
 * requires that only white space follows it.
 */
#include "clusterobjects/json_reader.h"

#include <fmt/format.h>

#include <cstring>
#include <limits>

namespace quellbar::decode_internal {

// thread_local gives each thread its own parser, created on the first call on that thread, so
// decodes on different threads never share buffers.
ThreadParser& threadParser() {
  thread_local ThreadParser tp;
  return tp;
}

// Always returns false, so that callers can return its result directly.
bool JsonReader::failJson(error_code e) {
  what_ = fmt::format("malformed JSON: {}", simdjson::error_message(e));
  fatal_ = true;
  return false;
}

// path_ is innermost first, so walking it backwards yields outermost first, with a dot before
// field names but not before indices: {"[1]","ports","[0]","containers","spec"} becomes
// "spec.containers[0].ports[1]".
std::string JsonReader::path() const {
  std::string out;
  for (auto it = path_.rbegin(); it != path_.rend(); ++it) {
    if (!out.empty() && (*it)[0] != '[') out += '.';
    out += *it;
  }
  return out;
}

Error JsonReader::error(std::string_view context) const {
  std::string p = path();
  // An empty path means the failure was at the root, so the path segment is left out of the
  // message.
  if (p.empty()) return Error::format(Code::kInvalidArgument, "decoding {}: {}", context, what_);
  return Error::format(Code::kInvalidArgument, "decoding {}: {}: {}", context, p, what_);
}

// Clears the path, message and fatal flag, so the reader can be used for another document.
void JsonReader::reset() {
  path_.clear();
  what_.clear();
  fatal_ = false;
}

bool JsonReader::typeOf(od::value& v, od::json_type& t) {
  if (error_code e = v.type().get(t)) return failJson(e);
  if (t == od::json_type::null) {
    bool isNull = false;
    if (v.is_null().get(isNull) != simdjson::SUCCESS || !isNull) {
      return failValue("malformed JSON: invalid literal");
    }
  }
  return true;
}

bool JsonReader::expect(od::value& v, od::json_type want, const char* desc, Shape& shape) {
  od::json_type t{};
  if (!typeOf(v, t)) return false;
  if (t == od::json_type::null) {
    shape = Shape::kNull;
    return true;
  }
  // A wrong type is a value error rather than a JSON error, so the caller may keep reading the
  // document.
  if (t != want) return failValue(fmt::format("expected {}", desc));
  shape = Shape::kPresent;
  return true;
}

// When expect fails, out is left untouched; null gives nullopt. A view from get_string points into
// the parser's string buffer, so it is usable only while that document is being read.
bool JsonReader::stringView(od::value v, std::optional<std::string_view>& out) {
  Shape shape = Shape::kNull;
  if (!expect(v, od::json_type::string, "a string", shape)) return false;
  out.reset();
  if (shape == Shape::kNull) return true;
  std::string_view s;
  if (error_code e = v.get_string().get(s))
    return failValue(fmt::format("malformed JSON: {}", simdjson::error_message(e)));
  out = s;
  return true;
}

bool JsonReader::string(od::value v, std::string& out) {
  std::optional<std::string_view> s;
  if (!stringView(v, s)) return false;
  // A new string of exactly the needed capacity (assign would round it up).
  out = std::string(s.value_or(std::string_view()));
  return true;
}

bool JsonReader::optionalString(od::value v, std::optional<std::string>& out) {
  std::optional<std::string_view> s;
  if (!stringView(v, s)) return false;
  if (s) {
    out.emplace(*s);
  } else {
    out.reset();
  }
  return true;
}

bool JsonReader::int32(od::value v, std::optional<int32_t>& out) {
  Shape shape = Shape::kNull;
  if (!expect(v, od::json_type::number, "a 32-bit integer", shape)) return false;
  out.reset();
  if (shape == Shape::kNull) return true;
  int64_t x;
  // get_int64 refuses fractions and numbers beyond int64, and the bounds then refuse the rest of
  // int64: 3000000000 fails with "expected a 32-bit integer".
  if (v.get_int64().get(x) != simdjson::SUCCESS || x < std::numeric_limits<int32_t>::min() ||
      x > std::numeric_limits<int32_t>::max()) {
    return failValue("expected a 32-bit integer");
  }
  out = static_cast<int32_t>(x);
  return true;
}

bool JsonReader::int32(od::value v, int32_t& out) {
  std::optional<int32_t> x;
  if (!int32(v, x)) return false;
  // Null reads as 0.
  out = x.value_or(0);
  return true;
}

bool JsonReader::boolean(od::value v, bool& out) {
  Shape shape = Shape::kNull;
  if (!expect(v, od::json_type::boolean, "a boolean", shape)) return false;
  // Set before the null check, so null reads as false.
  out = false;
  if (shape == Shape::kNull) return true;
  if (error_code e = v.get_bool().get(out))
    return failValue(fmt::format("malformed JSON: {}", simdjson::error_message(e)));
  return true;
}

bool JsonReader::stringList(od::value v, std::vector<std::string>& out) {
  // A null array gives an empty vector, and a null element gives an empty string.
  return list(v, out, [&](od::value e, std::string& s) { return string(e, s); });
}

// Starts a document over the thread's padded copy of `json`; its root must be an object.
bool startDocument(JsonReader& d, ThreadParser& tp, std::string_view json, od::document& doc,
                   od::value& root) {
  // pad copies json into the thread's buffer, and the document reads from that copy, so this
  // ThreadParser must not pad another input until the document is finished.
  if (error_code e = tp.parser.iterate(tp.pad(json)).get(doc)) return d.failJson(e);
  od::json_type t;
  if (error_code e = doc.type().get(t)) return d.failJson(e);
  if (t != od::json_type::object) return d.failValue("expected a JSON object");
  if (error_code e = doc.get_value().get(root)) return d.failJson(e);
  return true;
}

// After the root value has been read: nothing but white space may follow it.
bool finishDocument(JsonReader& d, od::document& doc) {
  const char* next;
  // Only OUT_OF_BOUNDS counts as finished; any other result, including a valid location, is
  // reported as trailing content.
  if (doc.current_location().get(next) == simdjson::OUT_OF_BOUNDS) return true;
  return d.failJson(simdjson::TRAILING_CONTENT);
}

}  // namespace quellbar::decode_internal
