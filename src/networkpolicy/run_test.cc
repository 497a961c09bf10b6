#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "log/testing.h"
#include "networkpolicy/controller.h"
#include "networkpolicy/testing.h"

namespace quellbar {
namespace {

using testing::ClusterFixture;
using ::testing::HasSubstr;
using testing::LogCapture;

TEST(HandleErr, RetriesAFailedSyncFiveTimesThenDropsTheKey) {
  LogCapture log;
  ClusterFixture fx(ClusterFixture::defaultConfig(), log.logger());
  Controller& c = fx.controller();
  const Status failed = Error(Code::kInternal, "the kernel refused the batch");

  for (int i = 1; i <= 5; ++i) {
    c.handleErr(fx.ctx(), failed, kDummyKey);
    EXPECT_EQ(c.queue->numRequeues(kDummyKey), i);
  }
  EXPECT_EQ(log.count("syncing"), 5u);
  EXPECT_THAT(log.find("syncing"), HasSubstr("the kernel refused the batch"));
  EXPECT_FALSE(log.contains("Dropping out of the queue"));

  c.handleErr(fx.ctx(), failed, kDummyKey);
  EXPECT_EQ(c.queue->numRequeues(kDummyKey), 0) << "the key's retries are forgotten";
  const std::string dropped = log.find("Dropping out of the queue");
  EXPECT_THAT(dropped, HasSubstr(R"(key="dummy-key")"));
  EXPECT_THAT(dropped, HasSubstr("the kernel refused the batch"));

  // A success forgets the failures before it: the next failure starts counting again.
  c.handleErr(fx.ctx(), failed, kDummyKey);
  c.handleErr(fx.ctx(), failed, kDummyKey);
  c.handleErr(fx.ctx(), okStatus(), kDummyKey);
  EXPECT_EQ(c.queue->numRequeues(kDummyKey), 0);
  c.handleErr(fx.ctx(), failed, kDummyKey);
  EXPECT_EQ(c.queue->numRequeues(kDummyKey), 1);
}

}  // namespace
}  // namespace quellbar
