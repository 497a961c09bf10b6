#pragma once
// Errors as values: `Error` carries a code to branch on, a message for people and, where the
// error came from the system, the errno. `Result<T>` holds a T or an Error; `Status` is a
// Result with no value. Both must be used.
#include <fmt/format.h>

#include <cerrno>
#include <memory>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <variant>

namespace quellbar {

// What kind of failure an error is. Callers branch on this (or on errnum()), never on text.
enum class Code {
  kUnknown,
  kInvalidArgument,  // outside input does not parse or is out of range
  kNotFound,
  kAlreadyExists,
  kTooShort,   // a packet ends before what must be read
  kCorrupted,  // a packet header holds an impossible value
  kSystem,     // a system call failed; errnum() tells which way
  kTimeout,
  kUnavailable,   // a peer cannot be reached now; worth retrying
  kCanceled,      // the run context ended
  kUnauthorized,  // HTTP 401
  kGone,          // HTTP 410: a resource version is too old
  kFailedPrecondition,
  kInternal,
};

std::string_view codeName(Code code);

// An immutable error value. Copies are cheap: a wrapped cause is shared, not copied.
class [[nodiscard]] Error {
 public:
  Error(Code code, std::string message, int errnum = 0)
      : code_(code), errnum_(errnum), message_(std::move(message)) {}

  template <class... Args>
  static Error format(Code code, fmt::format_string<Args...> f, Args&&... args) {
    return Error(code, fmt::format(f, std::forward<Args>(args)...));
  }
  // An error from a failed system call: the message ends with strerror(errnum).
  static Error fromErrno(int errnum, std::string_view what);

  Code code() const { return code_; }
  // The errno of this error or, failing that, of the nearest cause that has one; 0 for none.
  int errnum() const;
  // The whole text, causes included (a wrapped cause is already part of it).
  const std::string& message() const { return message_; }
  const std::string& what() const { return message_; }
  // The error this one wraps, or nullptr.
  const Error* cause() const { return cause_.get(); }
  // True when this error or one of its causes has `code`.
  bool is(Code code) const;

  // Wraps this error the way "%w" does: the new message is `f` filled with `args` and, for the
  // last replacement field, this error's message. Code and errno carry over.
  // err.wrap("failed to add Set {} : {}", name)
  template <class... Args>
  Error wrap(fmt::format_string<Args..., const std::string&> f, Args&&... args) const {
    Error e(code_, fmt::format(f, std::forward<Args>(args)..., message_), 0);
    e.cause_ = std::make_shared<Error>(*this);
    return e;
  }
  // As wrap, with a new code.
  template <class... Args>
  Error wrapAs(Code code, fmt::format_string<Args..., const std::string&> f, Args&&... args) const {
    Error e = wrap(f, std::forward<Args>(args)...);
    e.code_ = code;
    return e;
  }

 private:
  Code code_;
  int errnum_;
  std::string message_;
  std::shared_ptr<const Error> cause_;
};

template <class T>
class [[nodiscard]] Result {
 public:
  Result(const T& v) : v_(std::in_place_index<0>, v) {}        // NOLINT: implicit by design
  Result(T&& v) : v_(std::in_place_index<0>, std::move(v)) {}  // NOLINT
  template <class U, class = std::enable_if_t<std::is_constructible_v<T, U&&> &&
                                              !std::is_same_v<std::decay_t<U>, T> &&
                                              !std::is_same_v<std::decay_t<U>, Error> &&
                                              !std::is_same_v<std::decay_t<U>, Result>>>
  Result(U&& v) : v_(std::in_place_index<0>, std::forward<U>(v)) {}  // NOLINT
  Result(Error e) : v_(std::in_place_index<1>, std::move(e)) {}      // NOLINT

  bool has_value() const { return v_.index() == 0; }
  explicit operator bool() const { return has_value(); }
  T& value() & { return std::get<0>(v_); }
  const T& value() const& { return std::get<0>(v_); }
  T&& value() && { return std::get<0>(std::move(v_)); }
  T& operator*() & { return value(); }
  const T& operator*() const& { return value(); }
  T&& operator*() && { return std::move(*this).value(); }
  T* operator->() { return &value(); }
  const T* operator->() const { return &value(); }
  const Error& error() const { return std::get<1>(v_); }

 private:
  std::variant<T, Error> v_;
};

template <>
class [[nodiscard]] Result<void> {
 public:
  Result() = default;
  Result(Error e) : err_(std::make_unique<Error>(std::move(e))) {}  // NOLINT
  Result(const Result& o) : err_(o.err_ ? std::make_unique<Error>(*o.err_) : nullptr) {}
  Result(Result&&) noexcept = default;
  Result& operator=(const Result& o) {
    err_ = o.err_ ? std::make_unique<Error>(*o.err_) : nullptr;
    return *this;
  }
  Result& operator=(Result&&) noexcept = default;

  bool ok() const { return !err_; }
  bool has_value() const { return !err_; }
  explicit operator bool() const { return !err_; }
  const Error& error() const { return *err_; }

 private:
  std::unique_ptr<Error> err_;
};

using Status = Result<void>;
inline Status okStatus() { return Status(); }

}  // namespace quellbar

template <>
struct fmt::formatter<quellbar::Error> : fmt::formatter<std::string_view> {
  auto format(const quellbar::Error& e, fmt::format_context& ctx) const {
    return fmt::formatter<std::string_view>::format(e.message(), ctx);
  }
};
