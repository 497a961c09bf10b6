/*
 * Table-driven test of deriveNodeName with the host-name source injected, so no real host lookup
 * runs. It covers the override taking precedence, trimming and lower-casing, blank results from
 * either source, and a host lookup failure. It also checks that an override works even when the
 * lookup would fail.
 */
#include "cmd/startup.h"

#include <gtest/gtest.h>

namespace quellbar {
namespace {

TEST(DeriveNodeName, OverrideOrHostnameTrimmedAndLowerCased) {
  auto host = [](const char* name) {
    return [name]() -> Result<std::string> { return std::string(name); };
  };
  // Builds the errno-based error whose text must appear after the "couldn't determine hostname: "
  // prefix.
  auto failing = []() -> Result<std::string> {
    return Error::fromErrno(ENAMETOOLONG, "gethostname");
  };
  struct Case {
    const char* name;
    std::string override_;
    std::function<Result<std::string>()> os;
    std::string want;  // or the error text
    bool ok;
  };
  const Case cases[] = {
      {"host name", "", host("Worker-1"), "worker-1", true},
      {"override wins", "  Node-A \t", host("worker-1"), "node-a", true},
      {"override blanks fail", "   ", host("worker-1"), "empty hostname is invalid", false},
      {"blank host name fails", "", host(" \n"), "empty hostname is invalid", false},
      {"host name unavailable", "", failing,
       "couldn't determine hostname: gethostname: File name too long", false},
      {"override needs no host name", "n1", failing, "n1", true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto got = deriveNodeName(c.override_, c.os);
    // ASSERT stops the case on a wrong success flag, so *got is never read from an error result.
    ASSERT_EQ(bool(got), c.ok);
    // Success cases compare the name, failure cases the full error message, both against `want`.
    EXPECT_EQ(c.ok ? *got : got.error().message(), c.want);
  }
}

}  // namespace
}  // namespace quellbar
