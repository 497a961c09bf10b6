#pragma once
// A small streaming JSON writer: the JSON form of log records and of values that marshal
// themselves into one.
#include <concepts>
#include <cstdint>
#include <string>
#include <string_view>
#include <type_traits>

namespace quellbar {

// Writes JSON into a string, inserting commas and escaping strings (invalid UTF-8 becomes
// U+FFFD). The caller keeps calls balanced; a key is followed by exactly one value.
// Not thread-safe; one writer per record.
class JsonWriter {
 public:
  explicit JsonWriter(std::string& out) : out_(out) {}
  void beginObject();
  void endObject();
  void beginArray();
  void endArray();
  void key(std::string_view k);
  void string(std::string_view v);
  void number(int64_t v);
  void number(uint64_t v);
  void number(double v);
  void boolean(bool v);
  void null();
  // key(k) followed by the value.
  void field(std::string_view k, std::string_view v) { key(k), string(v); }
  void field(std::string_view k, const char* v) { key(k), string(v); }
  void field(std::string_view k, bool v) { key(k), boolean(v); }
  void field(std::string_view k, std::integral auto v) {
    key(k);
    if constexpr (std::is_signed_v<decltype(v)>) {
      number(static_cast<int64_t>(v));
    } else {
      number(static_cast<uint64_t>(v));
    }
  }

 private:
  void separate();
  std::string& out_;
  bool needComma_ = false;
};

}  // namespace quellbar
