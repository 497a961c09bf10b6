/*
 * Holds Error's out-of-line parts: code names, building an error from an errno, and the walks down
 * the cause chain. errnum() and is() both start at this error and follow cause() until it is null.
 */
#include "base/error.h"

#include <cstring>

namespace quellbar {

std::string_view codeName(Code code) {
  switch (code) {
    case Code::kUnknown:
      return "Unknown";
    case Code::kInvalidArgument:
      return "InvalidArgument";
    case Code::kNotFound:
      return "NotFound";
    case Code::kAlreadyExists:
      return "AlreadyExists";
    case Code::kTooShort:
      return "TooShort";
    case Code::kCorrupted:
      return "Corrupted";
    case Code::kSystem:
      return "System";
    case Code::kTimeout:
      return "Timeout";
    case Code::kUnavailable:
      return "Unavailable";
    case Code::kCanceled:
      return "Canceled";
    case Code::kUnauthorized:
      return "Unauthorized";
    case Code::kGone:
      return "Gone";
    case Code::kFailedPrecondition:
      return "FailedPrecondition";
    case Code::kInternal:
      return "Internal";
  }
  // Reached only for a value outside the enumerators, such as an integer cast to Code.
  return "Unknown";
}

Error Error::fromErrno(int errnum, std::string_view what) {
  char buf[128];
  // GNU strerror_r returns the text, which may or may not live in buf.
  const char* text = strerror_r(errnum, buf, sizeof buf);
  Code code = Code::kSystem;
  // Only these four errnos get a specific code. Every other errno stays kSystem, and errnum_ keeps
  // the exact value either way.
  if (errnum == ETIMEDOUT || errnum == EAGAIN) code = Code::kTimeout;
  if (errnum == ENOENT) code = Code::kNotFound;
  if (errnum == EEXIST) code = Code::kAlreadyExists;
  if (what.empty()) return Error(code, text, errnum);
  return Error(code, fmt::format("{}: {}", what, text), errnum);
}

int Error::errnum() const {
  // wrap() stores errnum 0 on the new error, so a wrapped error finds its errno on a cause. The
  // first nonzero value met wins.
  for (const Error* e = this; e != nullptr; e = e->cause()) {
    if (e->errnum_ != 0) return e->errnum_;
  }
  return 0;
}

bool Error::is(Code code) const {
  for (const Error* e = this; e != nullptr; e = e->cause()) {
    if (e->code_ == code) return true;
  }
  return false;
}

}  // namespace quellbar
