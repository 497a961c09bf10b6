#include "cmd/startup.h"

#include <gtest/gtest.h>

namespace quellbar {
namespace {

TEST(SplitHostPort, FollowsGoRules) {
  struct Case {
    const char* in;
    const char* host;  // nullptr: error
    const char* portOrError;
  };
  const Case cases[] = {
      {"127.0.0.1:9080", "127.0.0.1", "9080"},
      {":0", "", "0"},
      {":9080", "", "9080"},
      {"[::1]:9080", "::1", "9080"},
      {"node-a:http", "node-a", "http"},
      {"host:", "host", ""},
      {"9080", nullptr, "address 9080: missing port in address"},
      {"", nullptr, "address : missing port in address"},
      {"::1:9080", nullptr, "address ::1:9080: too many colons in address"},
      {"[::1]", nullptr, "address [::1]: missing port in address"},
      {"[::1]9080", nullptr, "address [::1]9080: missing port in address"},
      {"[::1]:1:2", nullptr, "address [::1]:1:2: too many colons in address"},
      {"[::1:9080", nullptr, "address [::1:9080: missing ']' in address"},
      {"a[b:1", nullptr, "address a[b:1: unexpected '[' in address"},
      {"a]b:1", nullptr, "address a]b:1: unexpected ']' in address"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.in);
    auto hp = splitHostPort(c.in);
    if (c.host == nullptr) {
      ASSERT_FALSE(hp);
      EXPECT_EQ(hp.error().message(), c.portOrError);
      continue;
    }
    ASSERT_TRUE(hp) << hp.error().message();
    EXPECT_EQ(hp->host, c.host);
    EXPECT_EQ(hp->port, c.portOrError);
  }
}

TEST(DeriveNodeName, OverrideOrHostnameTrimmedAndLowerCased) {
  auto host = [](const char* name) {
    return [name]() -> Result<std::string> { return std::string(name); };
  };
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
    ASSERT_EQ(bool(got), c.ok);
    EXPECT_EQ(c.ok ? *got : got.error().message(), c.want);
  }
}

}  // namespace
}  // namespace quellbar
