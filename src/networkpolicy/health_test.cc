/*
 * Tests the health answers on plain snapshots and, as root in a fresh network namespace, that a
 * real Controller's healthState follows its syncs and watches. Each readiness case starts from
 * readyState and changes a few fields, often spoiling a later check too, so the case proves which
 * reason readyzAnswer names first. The liveness test checks that readiness fields do not touch
 * /healthz and that each ended task and watch gets its own line, tasks first.
 */
#include "networkpolicy/health.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cerrno>

#include "base/root_testing.h"
#include "log/testing.h"
#include "netns/netns.h"
#include "networkpolicy/controller.h"
#include "networkpolicy/testing.h"

namespace quellbar {
namespace {

using testing::ClusterFixture;
using ::testing::ElementsAre;
using ::testing::IsEmpty;

// Ready in every respect; each case below spoils one thing.
HealthState readyState() {
  HealthState s;
  // One chained assignment sets all three tasks to running, so no case fails liveness by accident.
  s.packetReader = s.worker = s.tableWatcher = TaskState::kRunning;
  s.cachesSynced = true;
  s.queueNum = 100;
  s.queueHeld = true;
  s.table = "quellbar";
  s.tableInSync = true;
  return s;
}

TEST(ReadyzAnswer, NamesTheFirstThingThatIsNotReady) {
  struct Case {
    const char* name;
    void (*spoil)(HealthState&);
    int status;
    std::string body;
  };
  // Every case runs on its own copy of readyState, so the order of the cases does not matter.
  const Case cases[] = {
      {"ready", [](HealthState&) {}, 200, "ok\n"},
      {"caches not synced, nothing else either",
       [](HealthState& s) { s = HealthState{.queueNum = 100}; }, 503,
       "waiting for the caches to sync\n"},
      {"holding packets at start",
       [](HealthState& s) {
         s.cachesSynced = false;
         s.holding = true;
         // The table is out of sync too, yet the holding reason wins because the caches are
         // checked first.
         s.tableInSync = false;
       },
       503, "holding packets while the caches sync\n"},
      {"a standby, its caches synced, neither queue nor table its own",
       [](HealthState& s) {
         s.standingBy = true;
         s.queueHeld = false;
         s.tableInSync = false;
         // Queue, table and pending sync are all spoiled, and the answer is still 200 because
         // standing by is checked before any of them.
         s.syncPending = true;
       },
       200, "standing by\n"},
      {"a standby whose caches are not synced yet",
       [](HealthState& s) {
         s.standingBy = true;
         // Standing by does not help before the caches sync: the caches check comes first.
         s.cachesSynced = false;
       },
       503, "waiting for the caches to sync\n"},
      {"queue held by another process",
       [](HealthState& s) {
         s.queueHeld = false;
         s.queueBindErrno = EPERM;
         // With the table also out of sync, the queue reason is expected, showing the queue is
         // checked before the table.
         s.tableInSync = false;
       },
       503, "waiting for another process to free queue 100\n"},
      {"queue refused for another reason",
       [](HealthState& s) {
         s.queueHeld = false;
         // The expected text is the generic category's message for ENOMEM.
         s.queueBindErrno = ENOMEM;
       },
       503, "could not bind queue 100: Cannot allocate memory\n"},
      {"queue not tried yet", [](HealthState& s) { s.queueHeld = false; }, 503,
       "binding queue 100\n"},
      {"last sync failed",
       [](HealthState& s) {
         s.tableInSync = false;
         // Both table checks fail here; the failed-sync reason is expected, so it comes before the
         // pending change.
         s.syncPending = true;
       },
       503,
       "table inet quellbar is not in line with the caches: its last sync failed or has not run "
       "yet\n"},
      {"a change waits", [](HealthState& s) { s.syncPending = true; }, 503,
       "a change of the caches waits for a sync of table inet quellbar\n"},
      {"tasks do not matter to readiness",
       [](HealthState& s) {
         s.worker = TaskState::kEnded;
         // An ended worker and watch leave readiness at 200: only /healthz looks at tasks and
         // watches.
         s.endedWatches = {"Pod"};
       },
       200, "ok\n"},
  };
  for (const Case& c : cases) {
    // SCOPED_TRACE adds the case name to any failure inside this loop iteration.
    SCOPED_TRACE(c.name);
    HealthState s = readyState();
    c.spoil(s);
    HealthAnswer a = readyzAnswer(s);
    EXPECT_EQ(a.status, c.status);
    EXPECT_EQ(a.body, c.body);
  }
}

TEST(HealthzAnswer, NamesEveryEndedTaskAndWatch) {
  HealthState s = readyState();
  s.cachesSynced = false;
  s.queueHeld = false;
  // The caches and the queue are not ready, yet /healthz still answers 200.
  EXPECT_EQ(healthzAnswer(s).status, 200) << "not ready is not unhealthy";
  EXPECT_EQ(healthzAnswer(s).body, "ok\n");

  HealthState starting;
  // A default HealthState has every task at kNotStarted, which counts as healthy.
  EXPECT_EQ(healthzAnswer(starting).status, 200) << "tasks not started yet are no fault";

  s.packetReader = TaskState::kEnded;
  s.tableWatcher = TaskState::kEnded;
  s.endedWatches = {"Pod", "NetworkPolicy"};
  HealthAnswer a = healthzAnswer(s);
  // The worker still runs, so the body has two task lines, then both watches in the order given.
  EXPECT_EQ(a.status, 500);
  EXPECT_EQ(a.body,
            "packet reader not running\ntable watcher not running\nPod watch ended\n"
            "NetworkPolicy watch ended\n");
}

TEST(ControllerHealthState, FollowsChangesSyncsAndWatches) {
  // Creating and entering a network namespace needs root; the test is skipped without it.
  REQUIRE_ROOT();
  auto ns = testing::NetNs::create("qt-nphealth");
  ASSERT_TRUE(ns) << ns.error().message();
  auto entered = testing::ScopedNetNsEnter::enter(*ns);
  ASSERT_TRUE(entered);
  testing::LogCapture logs;
  ClusterFixture fx(ClusterFixture::defaultConfig(), logs.logger());
  Controller& c = fx.controller();

  HealthState s = c.healthState();
  EXPECT_FALSE(s.cachesSynced) << "Run has not waited for them";
  EXPECT_FALSE(s.queueHeld);
  EXPECT_EQ(s.queueNum, 100);
  EXPECT_EQ(s.table, "quellbar");
  EXPECT_FALSE(s.tableInSync);
  EXPECT_FALSE(s.syncPending);
  EXPECT_EQ(s.packetReader, TaskState::kNotStarted);
  EXPECT_THAT(s.endedWatches, IsEmpty());

  // A sync request sets syncPending and puts exactly one item on the controller's queue.
  c.requestSync();
  EXPECT_TRUE(c.healthState().syncPending);
  EXPECT_EQ(c.queue->len(), 1u);
  ASSERT_TRUE(c.syncNFTablesRules(fx.ctx()));
  s = c.healthState();
  EXPECT_TRUE(s.tableInSync);
  // A successful sync that read the caches after the request clears syncPending and sets
  // tableInSync.
  EXPECT_FALSE(s.syncPending) << "the sync read the caches after the change";

  // Stopping the Pod cache ends its watch, which then shows up in endedWatches.
  fx.cache(Kind::kPod).stop();
  EXPECT_THAT(c.healthState().endedWatches, ElementsAre("Pod"));
  // Removes the table the sync created inside the namespace.
  c.cleanNFTablesRules(fx.ctx());
}

}  // namespace
}  // namespace quellbar
