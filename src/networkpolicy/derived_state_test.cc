// How the controller builds the state the packet path derives from the caches (the admin
// index) and keeps it in step: waitForDerivedState against the change handlers.
#include <gtest/gtest.h>

#include <atomic>
#include <string>
#include <thread>

#include "log/testing.h"
#include "networkpolicy/controller.h"
#include "networkpolicy/testing.h"
#include "policy/random_cluster_testing.h"

namespace quellbar {
namespace {

using testing::ClusterFixture;
using testing::expectSameAsPlainWalk;
using testing::LogCapture;
using testing::RandomCluster;

Config adminConfig() {
  Config c = ClusterFixture::defaultConfig();
  c.AdminNetworkPolicy = true;
  c.BaselineAdminNetworkPolicy = true;
  c.ClusterNetworkPolicy = true;
  return c;
}

// The caches hold a synced listing and no handler has run yet (the notifications wait, as they
// may when the caches report synced). Until the controller builds its derived state it says it
// is not ready, and the index it was made with is stale; once built, the index answers as the
// plain walk. The waiting notifications, of objects the build has seen, then change nothing,
// and changes made after the build, whose notifications wait behind them, are taken in.
TEST(AdminIndex, BuiltFromTheCachesOnceSyncedBeforeAnyHandlerHasRun) {
  int staleBeforeBuild = 0;
  for (uint32_t seed = 21; seed <= 26; ++seed) {
    SCOPED_TRACE(fmt::format("seed {}", seed));
    RandomCluster<ClusterFixture> cluster(seed, adminConfig(), /*start=*/false);
    Controller& c = cluster.fx().controller();
    EXPECT_FALSE(c.derivedStateReady());
    LogCapture quiet(0);
    const Context quietCtx{{}, quiet.logger()};
    for (const packet& p : cluster.packets()) {
      staleBeforeBuild +=
          c.evaluatePacket(quietCtx, p) != testing::plainEvaluatePacket(c.policies(), quietCtx, p);
    }

    LogCapture log(0);
    ASSERT_TRUE(c.waitForDerivedState(Context{{}, log.logger()}));
    EXPECT_TRUE(c.derivedStateReady());
    EXPECT_TRUE(log.contains("Caches are synced for quellbar"));
    EXPECT_TRUE(log.contains("Built the admin index"));
    expectSameAsPlainWalk(cluster);
    if (::testing::Test::HasFatalFailure()) return;

    // After the build: a Namespace, a Node and the policies of both tiers change.
    for (int kind : {3, 4, 5, 6, 7, 9, 10}) (void)cluster.change(kind);
    cluster.fx().startCaches();
    SCOPED_TRACE("after the notifications");
    expectSameAsPlainWalk(cluster);
    if (::testing::Test::HasFatalFailure()) return;
  }
  EXPECT_GT(staleBeforeBuild, 0) << "the clusters never tell a stale index from a built one";
}

// A build of the whole index while changes come in through the handlers: whichever runs last,
// once a change's handlers have run the index holds it.
TEST(AdminIndex, ABuildAndTheHandlersMeetInAnyOrder) {
  RandomCluster<ClusterFixture> cluster(31, adminConfig());
  Controller& c = cluster.fx().controller();
  std::atomic<bool> done = false;
  std::thread builder([&] {
    LogCapture log(0);
    const Context ctx{{}, log.logger()};
    while (!done.load()) (void)c.waitForDerivedState(ctx);
  });
  for (int round = 0; round < 40; ++round) {
    static constexpr int kKinds[] = {3, 4, 5, 6, 7, 9, 10};
    const std::string what = cluster.change(kKinds[round % 7]);
    SCOPED_TRACE(fmt::format("round {}: {}", round, what));
    expectSameAsPlainWalk(cluster);
    if (::testing::Test::HasFatalFailure()) break;
  }
  done = true;
  builder.join();
}

}  // namespace
}  // namespace quellbar
