#pragma once
// The root check of tests that need namespaces, netfilter or other privileges. Header only,
// for GoogleTest tests.
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdlib>

namespace quellbar::testing {
// True when the environment variable CI is set, whatever its value.
inline bool underCI() {
  return std::getenv("CI") != nullptr;  // NOLINT(concurrency-mt-unsafe): tests set no variable
}
}  // namespace quellbar::testing

// Skips the test (from its body or SetUp) when the process is not root; when the environment
// variable CI is set, whatever its value, fails it instead, so that a CI run without root
// cannot pass by skipping.
#define REQUIRE_ROOT()                                                     \
  do {                                                                     \
    if (::geteuid() != 0) {                                                \
      if (::quellbar::testing::underCI()) FAIL() << "needs root under CI"; \
      GTEST_SKIP() << "needs root";                                        \
    }                                                                      \
  } while (0)
