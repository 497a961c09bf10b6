/*
 * Tests inClusterConfig against a temporary service-account directory and a fake environment. Each
 * test's SetUp creates a fresh directory with mkdtemp and points the global fakeEnv at the
 * fixture's map. fakeGetenv reads that map, because InClusterSource takes a plain function pointer
 * that cannot capture. TearDown clears the pointer and removes the directory. The first test
 * checks the URL built for an IPv4 address, an IPv6 address and a host name, together with the
 * file paths. The second runs a table of missing or malformed inputs and checks each error's code
 * and a fragment of its message.
 */
#include "client/config.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <stdlib.h>

#include <filesystem>
#include <fstream>
#include <map>

namespace quellbar {
namespace {

using ::testing::HasSubstr;

// getenv for the case under test; inClusterConfig takes a plain function pointer.
std::map<std::string, std::string>* fakeEnv = nullptr;
// Returns nullptr for an unset name, as getenv does. It dereferences fakeEnv, so it is only usable
// between SetUp and TearDown.
const char* fakeGetenv(const char* name) {
  auto it = fakeEnv->find(name);
  return it == fakeEnv->end() ? nullptr : it->second.c_str();
}

class InClusterConfigTest : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string tmpl = (std::filesystem::temp_directory_path() / "quellbar-sa-XXXXXX").string();
    // mkdtemp replaces the XXXXXX in place in tmpl's buffer, so tmpl holds the created path
    // afterwards. If creation fails, the ASSERT stops the test before anything uses dir_.
    ASSERT_NE(::mkdtemp(tmpl.data()), nullptr);
    dir_ = tmpl;
    fakeEnv = &env_;
  }
  void TearDown() override {
    fakeEnv = nullptr;
    std::filesystem::remove_all(dir_);
  }
  // The contents are a placeholder; these tests only check that the files are found.
  void writeFile(const std::string& name) { std::ofstream(dir_ + "/" + name) << "x\n"; }
  Result<RestConfig> load() { return inClusterConfig(InClusterSource{&fakeGetenv, dir_}); }

  std::string dir_;
  std::map<std::string, std::string> env_;
};

TEST_F(InClusterConfigTest, BuildsTheUrlAndFindsTheFiles) {
  struct Case {
    std::string host, url;
  };
  const Case cases[] = {{"10.96.0.1", "https://10.96.0.1:443"},
                        {"fd00::1", "https://[fd00::1]:443"},
                        {"api.cluster.local", "https://api.cluster.local:443"}};
  writeFile("token");
  writeFile("ca.crt");
  for (const Case& c : cases) {
    SCOPED_TRACE(c.host);
    // env_ is reassigned for each case and fakeEnv points at it, so each load sees only this
    // case's two variables. Port 443 gives the ":443" ending of every expected URL, and the IPv6
    // host gains brackets.
    env_ = {{"CORVANE_SERVICE_HOST", c.host}, {"CORVANE_SERVICE_PORT", "443"}};
    auto config = load();
    ASSERT_TRUE(config) << config.error().message();
    EXPECT_EQ(config->host, c.url);
    EXPECT_EQ(config->tokenFile, dir_ + "/token");
    EXPECT_EQ(config->caFile, dir_ + "/ca.crt");
    EXPECT_THAT(config->userAgent, HasSubstr("quellbar/"));
  }
}

TEST_F(InClusterConfigTest, OutsideAClusterNamesWhatIsMissing) {
  struct Case {
    const char* name;
    std::map<std::string, std::string> env;
    std::vector<std::string> files;
    Code code;
    const char* mentions;
  };
  const std::map<std::string, std::string> full = {{"CORVANE_SERVICE_HOST", "10.0.0.1"},
                                                   {"CORVANE_SERVICE_PORT", "443"}};
  // The last two rows share a message: "44x" has a non-digit, and 65536 is one past the largest
  // 16-bit port.
  const Case cases[] = {
      {"no variables",
       {},
       {"token", "ca.crt"},
       Code::kNotFound,
       "CORVANE_SERVICE_HOST and CORVANE_SERVICE_PORT"},
      {"empty host",
       {{"CORVANE_SERVICE_HOST", ""}, {"CORVANE_SERVICE_PORT", "443"}},
       {"token", "ca.crt"},
       Code::kNotFound,
       "CORVANE_SERVICE_HOST must"},
      {"no port",
       {{"CORVANE_SERVICE_HOST", "10.0.0.1"}},
       {"token", "ca.crt"},
       Code::kNotFound,
       "CORVANE_SERVICE_PORT must"},
      {"no token", full, {"ca.crt"}, Code::kNotFound, "/token"},
      {"no CA", full, {"token"}, Code::kNotFound, "/ca.crt"},
      {"port not a number",
       {{"CORVANE_SERVICE_HOST", "h"}, {"CORVANE_SERVICE_PORT", "44x"}},
       {"token", "ca.crt"},
       Code::kInvalidArgument,
       "not a port number"},
      {"port out of range",
       {{"CORVANE_SERVICE_HOST", "h"}, {"CORVANE_SERVICE_PORT", "65536"}},
       {"token", "ca.crt"},
       Code::kInvalidArgument,
       "not a port number"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Both files are removed before each case and only the listed ones written again. Otherwise a
    // file left by an earlier case would hide the one this case leaves out.
    // std::filesystem::remove does not throw when the file is already absent.
    std::filesystem::remove(dir_ + "/token");
    std::filesystem::remove(dir_ + "/ca.crt");
    for (const auto& f : c.files) writeFile(f);
    env_ = c.env;
    auto config = load();
    ASSERT_FALSE(config);
    EXPECT_EQ(config.error().code(), c.code);
    EXPECT_THAT(config.error().message(), HasSubstr(c.mentions));
  }
}

}  // namespace
}  // namespace quellbar
