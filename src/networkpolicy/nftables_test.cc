#include "networkpolicy/nftables.h"

#include <gtest/gtest.h>

namespace quellbar {
namespace {

TEST(RulesetConfigFor, MapsTheControllerSettings) {
  struct Case {
    const char* name;
    Config config;
    uint16_t queueNum;
    bool failOpen;
    bool queueAll;
    bool dns;
  };
  const Case cases[] = {
      {"defaults", {.QueueID = 100, .NFTableName = "quellbar"}, 100, false, false, false},
      {"queue id beyond 16 bits", {.QueueID = 70000}, 4464, false, false, false},
      {"queue id 65636", {.QueueID = 65636}, 100, false, false, false},
      {"fail open", {.FailOpen = true, .QueueID = 7}, 7, true, false, false},
      {"admin policies", {.AdminNetworkPolicy = true, .QueueID = 100}, 100, false, true, false},
      {"baseline admin policies",
       {.BaselineAdminNetworkPolicy = true, .QueueID = 100},
       100,
       false,
       true,
       false},
      {"DNS workaround", {.QueueID = 100, .NetfilterBug1766Fix = true}, 100, false, false, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Config config = c.config;
    config.NFTableName = "t-" + std::string(c.name);
    const RulesetConfig rc = rulesetConfigFor(config);
    EXPECT_EQ(rc.tableName, config.NFTableName);
    EXPECT_EQ(rc.queueNum, c.queueNum);
    EXPECT_EQ(rc.failOpen, c.failOpen);
    EXPECT_EQ(rc.queueAll, c.queueAll);
    EXPECT_EQ(rc.dnsWorkaround, c.dns);
  }
}

}  // namespace
}  // namespace quellbar
