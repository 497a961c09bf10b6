#pragma once
// The generic layer under the decoders of cluster objects: reads fields, arrays, strings,
// numbers and booleans from a simdjson ondemand document, and on failure records what went
// wrong with the path of the field, e.g. "spec.containers[0].ports[1].containerPort: expected a
// 32-bit integer". It knows JSON, not cluster objects. Internal to clusterobjects.
#include <fmt/format.h>
#include <simdjson.h>

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/error.h"

namespace quellbar::decode_internal {

namespace od = simdjson::ondemand;
using simdjson::error_code;

// A parser and a padded copy of the input per thread: simdjson reads up to SIMDJSON_PADDING
// bytes past the end of its input, which a caller's string_view does not promise.
struct ThreadParser {
  od::parser parser;
  std::unique_ptr<char[]> buf;
  size_t cap = 0;

  // The parser's buffers grow to the largest document seen; beyond this they are given back
  // after each use, so that a thread that once decoded a big list does not keep it forever.
  static constexpr size_t kKeepBytes = size_t{1} << 20;

  simdjson::padded_string_view pad(std::string_view json) {
    const size_t need = json.size() + simdjson::SIMDJSON_PADDING;
    if (cap < need) {
      buf.reset(new char[need]);
      cap = need;
    }
    std::memcpy(buf.get(), json.data(), json.size());
    std::memset(buf.get() + json.size(), 0, simdjson::SIMDJSON_PADDING);
    return simdjson::padded_string_view(buf.get(), json.size(), cap);
  }

  // While positive, release() keeps the buffers: a list of many pages decodes them one after
  // another on one thread and would otherwise allocate (and fault in) them anew for each.
  int holds = 0;

  void release() {
    if (holds == 0 && cap > kKeepBytes) {
      parser = od::parser();
      buf.reset();
      cap = 0;
    }
  }
};

// The calling thread's parser.
ThreadParser& threadParser();

struct ReleaseAtEnd {
  ThreadParser& tp;
  ~ReleaseAtEnd() { tp.release(); }
};

// Walks an ondemand document on behalf of a decoder. On failure it records what went wrong;
// the field path is assembled while the failure travels back up, so success costs nothing.
// Not thread-safe: one reader per document, on one thread.
class JsonReader {
 public:
  // A value of the wrong type or out of range: the rest of the document is still readable.
  bool failValue(std::string what) {
    what_ = std::move(what);
    return false;
  }

  // The document itself is broken: nothing after this point can be trusted.
  bool failJson(error_code e);

  // Prepends a field name or index to the path of the failure.
  void at(std::string_view field) { path_.emplace_back(field); }
  void atIndex(size_t i) { path_.push_back(fmt::format("[{}]", i)); }
  bool fatal() const { return fatal_; }
  std::string path() const;
  Error error(std::string_view context) const;
  void reset();
  enum class Shape { kNull, kPresent };

  // The JSON type of `v`. simdjson tells the type by the first character only; a literal
  // that starts like null but is not null is refused here rather than read as an absent field.
  bool typeOf(od::value& v, od::json_type& t);

  // Checks that `v` is of type `want` (described as `desc` in an error) or null.
  bool expect(od::value& v, od::json_type want, const char* desc, Shape& shape);

  // Calls f(key, value) for each field of the object `v`; null is an object without fields.
  template <class F>
  bool fields(od::value v, F&& f) {
    Shape shape = Shape::kNull;
    if (!expect(v, od::json_type::object, "an object", shape)) return false;
    if (shape == Shape::kNull) return true;
    od::object obj;
    if (error_code e = v.get_object().get(obj)) return failJson(e);
    for (auto item : obj) {
      od::field field;
      if (error_code e = std::move(item).get(field)) return failJson(e);
      std::string_view key;
      if (error_code e = field.unescaped_key().get(key)) return failJson(e);
      if (!f(key, field.value())) {
        at(key);
        return false;
      }
    }
    return true;
  }

  // Calls f(element) for each element of the array `v`; null is an empty array.
  template <class F>
  bool elements(od::value v, F&& f) {
    Shape shape = Shape::kNull;
    if (!expect(v, od::json_type::array, "an array", shape)) return false;
    if (shape == Shape::kNull) return true;
    od::array arr;
    if (error_code e = v.get_array().get(arr)) return failJson(e);
    size_t i = 0;
    for (auto item : arr) {
      od::value elem;
      // simdjson's get() takes the result as an rvalue only.
      // NOLINTNEXTLINE(performance-move-const-arg)
      if (error_code e = std::move(item).get(elem)) return failJson(e);
      if (!f(elem)) {
        atIndex(i);
        return false;
      }
      ++i;
    }
    return true;
  }

  // Appends one element per array entry, decoded by f(value, T&).
  template <class T, class F>
  bool list(od::value v, std::vector<T>& out, F&& f) {
    out.clear();
    bool ok = elements(v, [&](od::value e) {
      out.emplace_back();
      return f(e, out.back());
    });
    if (ok && out.capacity() != out.size()) out.shrink_to_fit();
    return ok;
  }

  // A string, or nullopt for null.
  bool stringView(od::value v, std::optional<std::string_view>& out);
  bool string(od::value v, std::string& out);
  bool optionalString(od::value v, std::optional<std::string>& out);
  bool int32(od::value v, std::optional<int32_t>& out);
  bool int32(od::value v, int32_t& out);
  bool boolean(od::value v, bool& out);
  bool stringList(od::value v, std::vector<std::string>& out);

 private:
  std::vector<std::string> path_;  // innermost first
  std::string what_;
  bool fatal_ = false;
};

// Starts a document over the thread's padded copy of `json`; its root must be an object.
bool startDocument(JsonReader& d, ThreadParser& tp, std::string_view json, od::document& doc,
                   od::value& root);

// After the root value has been read: nothing but white space may follow it.
bool finishDocument(JsonReader& d, od::document& doc);

}  // namespace quellbar::decode_internal
