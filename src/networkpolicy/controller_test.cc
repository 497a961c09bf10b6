/*
 * Checks how the controller is built and what it adds to the watch caches: Config::Defaults with
 * an injected host-name reader, NewController's argument checks and which listers it keeps for
 * each admin switch, the pod address lookup getPodAssignedToIP, the pod transform, and the change
 * handlers that turn relevant cache changes into the single kDummyKey work item. Most tests build
 * a ClusterFixture, feed it objects, then read the controller's work queue or lookup. Caches
 * builds the controller directly when a test needs to drop, stop or start individual caches.
 * Between setup and the change under test the queue is drained, so only that change's keys are
 * counted.
 */
#include "networkpolicy/controller.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <functional>
#include <future>
#include <string>
#include <vector>

#include "base/hostname.h"
#include "log/testing.h"
#include "networkpolicy/testing.h"

namespace quellbar {
namespace {

using testing::ClusterFixture;
using ::testing::HasSubstr;
using testing::kLocalNode;
using testing::kRemoteNode;
using testing::LogCapture;
using testing::makeNamespace;
using testing::PodBuilder;
using testing::PolicyBuilder;
using testing::selectorOf;

// ---- Config

TEST(ConfigDefaults, FillsOnlyWhatIsEmpty) {
  // A fixed reader keeps these cases independent of the machine running them; RealHostName covers
  // the operating system's reader. The capitals and trailing space make any normalisation visible.
  auto host = [] { return Result<std::string>(std::string("Worker-7.Example ")); };
  struct Case {
    const char* name;
    Config in;
    int64_t queueID;
    std::string nodeName;
    std::string tableName;
  };
  // Every field Defaults could fill is already set, so the "all set" case expects all three values
  // back unchanged.
  Config set;
  set.QueueID = 7;
  set.NodeName = "n1";
  set.NFTableName = "t";
  // QueueID -1 shows that only the value 0 takes the default of 100; a negative number passes
  // through as it is.
  Config negative;
  negative.QueueID = -1;
  const Case cases[] = {
      // The host name is taken as the system reports it: no trimming, no lower-casing.
      {"all empty", Config{}, 100, "Worker-7.Example ", "quellbar"},
      {"all set", set, 7, "n1", "t"},
      {"only zero is replaced", negative, -1, "Worker-7.Example ", "quellbar"},
  };
  for (const Case& c : cases) {
    // All cases share the same assertions, so SCOPED_TRACE tags each failure with the case name.
    SCOPED_TRACE(c.name);
    Config cfg = c.in;
    ASSERT_TRUE(cfg.Defaults(host));
    EXPECT_EQ(cfg.QueueID, c.queueID);
    EXPECT_EQ(cfg.NodeName, c.nodeName);
    EXPECT_EQ(cfg.NFTableName, c.tableName);
  }
}

TEST(ConfigDefaults, HostNameFailureStopsAtOnce) {
  // calls counts the reader's invocations across both configs below: one from the failing run and
  // none from the named one.
  int calls = 0;
  auto failing = [&] {
    ++calls;
    return Result<std::string>(Error(Code::kSystem, "no host name", 1));
  };
  Config cfg;
  // Defaults fills QueueID first, then asks for the host name and returns on its failure before it
  // reaches NFTableName, passing the reader's error through unchanged.
  Status s = cfg.Defaults(failing);
  ASSERT_FALSE(s);
  EXPECT_EQ(s.error().message(), "no host name");
  EXPECT_EQ(cfg.QueueID, 100);     // filled before the node name
  EXPECT_EQ(cfg.NFTableName, "");  // not reached

  // Not consulted at all when a node name is given.
  Config named;
  named.NodeName = "n1";
  ASSERT_TRUE(named.Defaults(failing));
  // Still 1: with NodeName set, the second Defaults never called the reader and went on to fill
  // NFTableName.
  EXPECT_EQ(calls, 1);
  EXPECT_EQ(named.NFTableName, "quellbar");
}

TEST(ConfigDefaults, RealHostName) {
  Config cfg;
  // Uses the operating system's reader and compares it with osHostname, so the expected value is
  // whatever this machine reports.
  ASSERT_TRUE(cfg.Defaults());
  Result<std::string> host = osHostname();
  ASSERT_TRUE(host);
  EXPECT_EQ(cfg.NodeName, *host);
  EXPECT_FALSE(cfg.NodeName.empty());
}

// ---- NewController

struct Caches {
  // One fresh cache of each kind per test. A case may null a member, or stop or start one, before
  // build to trigger a particular NewController check.
  std::shared_ptr<WatchCache> pods = std::make_shared<WatchCache>(Kind::kPod);
  std::shared_ptr<WatchCache> namespaces = std::make_shared<WatchCache>(Kind::kNamespace);
  std::shared_ptr<WatchCache> policies = std::make_shared<WatchCache>(Kind::kNetworkPolicy);
  std::shared_ptr<WatchCache> nodes = std::make_shared<WatchCache>(Kind::kNode);
  std::shared_ptr<WatchCache> anps = std::make_shared<WatchCache>(Kind::kAdminNetworkPolicy);
  std::shared_ptr<WatchCache> banps =
      std::make_shared<WatchCache>(Kind::kBaselineAdminNetworkPolicy);
  std::shared_ptr<WatchCache> cnps = std::make_shared<WatchCache>(Kind::kClusterNetworkPolicy);

  Result<std::shared_ptr<Controller>> build(Config cfg, const Logger& log = Logger()) {
    // Both API clients are null, so no events are sent to the cluster; the caches follow
    // NewController's parameter order.
    return NewController(nullptr, policies, namespaces, pods, nodes, nullptr, anps, banps, cnps,
                         std::move(cfg), log);
  }
};

TEST(NewController, LogsConstructionAndKeepsDefaultedConfig) {
  // At verbosity 2 NewController writes its two construction records in this order; the quiet
  // capture below at verbosity 0 gets neither.
  LogCapture logs(2);
  Caches caches;
  Config cfg;
  cfg.NodeName = kLocalNode;
  cfg.FailOpen = true;
  auto c = caches.build(cfg, logs.logger());
  ASSERT_TRUE(c) << c.error().message();

  std::vector<std::string> records = logs.records();
  ASSERT_GE(records.size(), 2u);
  EXPECT_THAT(records[0], HasSubstr("\"Creating event broadcaster\""));
  EXPECT_THAT(records[1], HasSubstr("\"Creating controller\""));
  // The config text shows QueueID:100 and NFTableName:quellbar, so the defaults were applied
  // before the line was written. Config::String stops at DryRun and leaves out the hold settings.
  EXPECT_THAT(records[1], HasSubstr("config=\"{FailOpen:true AdminNetworkPolicy:false "
                                    "BaselineAdminNetworkPolicy:false ClusterNetworkPolicy:false "
                                    "QueueID:100 NodeName:node-a NetfilterBug1766Fix:false "
                                    "NFTableName:quellbar LogDenied:false DryRun:false}\""));

  Controller& ctl = **c;
  EXPECT_EQ(ctl.config.QueueID, 100);
  EXPECT_EQ(ctl.config.NFTableName, "quellbar");
  EXPECT_TRUE(ctl.config.FailOpen);
  EXPECT_EQ(ctl.queue->name(), "quellbar");
  EXPECT_TRUE(ctl.eventBroadcaster != nullptr);
  EXPECT_TRUE(ctl.eventRecorder != nullptr);
  EXPECT_TRUE(ctl.getPodAssignedToIP != nullptr);
  EXPECT_TRUE(ctl.nfq == nullptr);

  // Nothing is logged at lower verbosity.
  LogCapture quiet(0);
  Caches more;
  ASSERT_TRUE(more.build(cfg, quiet.logger()));
  EXPECT_FALSE(quiet.contains("Creating"));
}

TEST(NewController, KeepsAdminCachesOnlyWithTheirSwitch) {
  struct Case {
    const char* name;
    bool admin, baseline, cluster;
  };
  const Case cases[] = {
      {"all off", false, false, false}, {"admin", true, false, false},
      {"baseline", false, true, false}, {"both v1alpha1", true, true, false},
      {"cluster", false, false, true},  {"all", true, true, true},
  };
  // Each admin lister and has-synced test is set only with its own switch. The node lister and its
  // test are set with any of the three, e.g. the "cluster" case has nodeLister although
  // AdminNetworkPolicy is off.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Caches caches;
    Config cfg = ClusterFixture::defaultConfig();
    cfg.AdminNetworkPolicy = c.admin;
    cfg.BaselineAdminNetworkPolicy = c.baseline;
    cfg.ClusterNetworkPolicy = c.cluster;
    auto ctl = caches.build(cfg);
    ASSERT_TRUE(ctl) << ctl.error().message();
    const Controller& k = **ctl;
    EXPECT_TRUE(k.podLister && k.namespaceLister && k.networkpolicyLister);
    EXPECT_TRUE(k.podsSynced && k.namespacesSynced && k.networkpoliciesSynced);
    EXPECT_EQ(static_cast<bool>(k.nodeLister), c.admin || c.baseline || c.cluster);
    EXPECT_EQ(static_cast<bool>(k.nodesSynced), c.admin || c.baseline || c.cluster);
    EXPECT_EQ(static_cast<bool>(k.adminNetworkPolicyLister), c.admin);
    EXPECT_EQ(static_cast<bool>(k.adminNetworkPolicySynced), c.admin);
    EXPECT_EQ(static_cast<bool>(k.baselineAdminNetworkPolicyLister), c.baseline);
    EXPECT_EQ(static_cast<bool>(k.baselineAdminNetworkPolicySynced), c.baseline);
    EXPECT_EQ(static_cast<bool>(k.clusterNetworkPolicyLister), c.cluster);
    EXPECT_EQ(static_cast<bool>(k.clusterNetworkPolicySynced), c.cluster);
  }
}

TEST(NewController, Failures) {
  struct Case {
    const char* name;
    std::function<void(Caches&, Config&)> setup;
    Code code;
  };
  // Each case breaks one precondition of NewController and expects the code of that check. The
  // other caches stay present, so the broken one alone decides the outcome.
  const Case cases[] = {
      {"no pod cache", [](Caches& c, Config&) { c.pods = nullptr; }, Code::kInvalidArgument},
      {"no namespace cache", [](Caches& c, Config&) { c.namespaces = nullptr; },
       Code::kInvalidArgument},
      {"no policy cache", [](Caches& c, Config&) { c.policies = nullptr; }, Code::kInvalidArgument},
      {"admin switch without its cache",
       [](Caches& c, Config& cfg) {
         cfg.AdminNetworkPolicy = true;
         c.anps = nullptr;
       },
       Code::kInvalidArgument},
      {"cluster switch without its cache",
       [](Caches& c, Config& cfg) {
         cfg.ClusterNetworkPolicy = true;
         c.cnps = nullptr;
       },
       Code::kInvalidArgument},
      {"cluster switch without the node cache",
       [](Caches& c, Config& cfg) {
         cfg.ClusterNetworkPolicy = true;
         c.nodes = nullptr;
       },
       Code::kInvalidArgument},
      {"baseline switch without the node cache",
       [](Caches& c, Config& cfg) {
         cfg.BaselineAdminNetworkPolicy = true;
         c.nodes = nullptr;
       },
       Code::kInvalidArgument},
      // A stopped cache takes no new index; a started one no transform.
      {"pod cache stopped", [](Caches& c, Config&) { c.pods->stop(); }, Code::kFailedPrecondition},
      {"pod cache started", [](Caches& c, Config&) { c.pods->start(); }, Code::kFailedPrecondition},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Caches caches;
    Config cfg = ClusterFixture::defaultConfig();
    c.setup(caches, cfg);
    auto ctl = caches.build(cfg);
    ASSERT_FALSE(ctl);
    EXPECT_EQ(ctl.error().code(), c.code) << ctl.error().message();
    // Stops the pod cache after every case, including the one that "pod cache started" started, so
    // no cache keeps running after its iteration.
    if (caches.pods) caches.pods->stop();
  }
}

// ---- the pod address index

TEST(GetPodAssignedToIP, FindsPodsByReportedAddress) {
  struct Case {
    const char* name;
    std::vector<std::shared_ptr<const Pod>> pods;
    std::string ip;
    std::vector<std::string> wantAnyOf;  // names; empty: no pod
  };
  auto pod = [](std::string name) { return PodBuilder("a", std::move(name)); };
  // The first two cases add the same pair in both orders, so the running pod's preference cannot
  // come from insertion order. The third accepts either pod because neither is running.
  const Case cases[] = {
      {"running preferred, running added first",
       {pod("run").ip("10.0.0.1").build(), pod("done").ip("10.0.0.1").phase("Succeeded").build()},
       "10.0.0.1",
       {"run"}},
      {"running preferred, running added last",
       {pod("done").ip("10.0.0.1").phase("Succeeded").build(), pod("run").ip("10.0.0.1").build()},
       "10.0.0.1",
       {"run"}},
      {"none running: either",
       {pod("p1").ip("10.0.0.1").phase("Pending").build(),
        pod("p2").ip("10.0.0.1").phase("Failed").build()},
       "10.0.0.1",
       {"p1", "p2"}},
      {"host network never",
       {pod("host").ip("192.168.1.5").hostNetwork().build()},
       "192.168.1.5",
       {}},
      {"unknown address", {pod("p").ip("10.0.0.1").build()}, "10.0.0.2", {}},
      {"dual stack, second address",
       {pod("p").ip("10.0.0.1").ip("fd00::1").build()},
       "fd00::1",
       {"p"}},
      {"other node, found all the same",
       {pod("p").ip("10.0.0.3").node("node-b").build()},
       "10.0.0.3",
       {"p"}},
      // The match is on the text as the pod reports it.
      {"non-canonical IPv6 text", {pod("p").ip("fd00:0:0:0:0:0:0:1").build()}, "fd00::1", {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // A fresh fixture per case keeps the pods of earlier cases out of the address index.
    ClusterFixture fx;
    for (const auto& p : c.pods) fx.add(p);
    std::shared_ptr<const Pod> got = fx.controller().getPodAssignedToIP(c.ip);
    // An empty wantAnyOf means the lookup must return nullptr.
    if (c.wantAnyOf.empty()) {
      EXPECT_EQ(got, nullptr);
      continue;
    }
    ASSERT_NE(got, nullptr);
    EXPECT_THAT(c.wantAnyOf, ::testing::Contains(got->metadata.name));
  }
}

TEST(GetPodAssignedToIP, FollowsAddressChanges) {
  ClusterFixture fx;
  fx.add(PodBuilder("a", "p").ip("10.0.0.1").build());
  // The update moves the pod to a new address, so the old one must drop out of the index. The
  // delete then removes the new one.
  fx.update(PodBuilder("a", "p").ip("10.0.0.9").resourceVersion("2").build());
  EXPECT_EQ(fx.controller().getPodAssignedToIP("10.0.0.1"), nullptr);
  ASSERT_NE(fx.controller().getPodAssignedToIP("10.0.0.9"), nullptr);
  fx.remove(PodBuilder("a", "p").ip("10.0.0.9").build());
  EXPECT_EQ(fx.controller().getPodAssignedToIP("10.0.0.9"), nullptr);
}

TEST(PodTransform, DropsManagedFields) {
  ClusterFixture fx;
  // The pod arrives with three managed-field entries. The transform installed by NewController
  // must strip them while keeping the labels and addresses that the index and selectors use.
  fx.add(PodBuilder("a", "p").managedFields(3).labels({{"app", "web"}}).ip("10.0.0.1").build());
  auto pod = objectAs<Pod>(fx.cache(Kind::kPod).get("a/p"));
  ASSERT_NE(pod, nullptr);
  EXPECT_EQ(pod->metadata.managedFields, 0u);
  EXPECT_EQ(pod->metadata.labels.get("app"), "web");
  ASSERT_EQ(pod->status.podIPs.size(), 1u);
  // The same object is what the index hands out.
  EXPECT_EQ(fx.controller().getPodAssignedToIP("10.0.0.1"), pod);
}

// ---- change handlers

void drain(WorkQueue& q) {
  // Takes every queued key and marks it done, so a later len() counts only keys added after the
  // drain. A shut-down queue yields no key and fails the assertion.
  while (q.len() > 0) {
    std::optional<std::string> key = q.get();
    ASSERT_TRUE(key);
    q.done(*key);
  }
}

// Only changes that alter which local pods some policy selects queue anything. They queue exactly
// one kDummyKey, however many events arrive.
TEST(ChangeHandlers, QueueOneKeyForRelevantChanges) {
  auto web = [](std::string name = "web") {
    return PodBuilder("a", std::move(name)).labels({{"app", "web"}}).ip("10.0.0.1");
  };
  auto selectsWeb = [] {
    return PolicyBuilder("a", "np").podSelector(selectorOf({{"app", "web"}})).types({"Ingress"});
  };
  struct Case {
    const char* name;
    std::function<void(ClusterFixture&)> before;  // the queue is drained after this
    std::function<void(ClusterFixture&)> change;
    size_t queued;
  };
  const Case cases[] = {
      {"local selected pod added", [&](ClusterFixture& fx) { fx.add(selectsWeb().build()); },
       [&](ClusterFixture& fx) { fx.add(web().build()); }, 1},
      {"remote selected pod added", [&](ClusterFixture& fx) { fx.add(selectsWeb().build()); },
       [&](ClusterFixture& fx) { fx.add(web().node(std::string(kRemoteNode)).build()); }, 0},
      {"local pod no policy selects", [&](ClusterFixture& fx) { fx.add(selectsWeb().build()); },
       [&](ClusterFixture& fx) {
         fx.add(PodBuilder("a", "db").labels({{"app", "db"}}).build());
       },
       0},
      {"policy in a namespace without local pods",
       [&](ClusterFixture& fx) { fx.add(web().node(std::string(kRemoteNode)).build()); },
       [&](ClusterFixture& fx) { fx.add(selectsWeb().build()); }, 0},
      {"policy selecting a local pod", [&](ClusterFixture& fx) { fx.add(web().build()); },
       [&](ClusterFixture& fx) { fx.add(selectsWeb().build()); }, 1},
      {"pod relabelled out of every policy",
       [&](ClusterFixture& fx) {
         fx.add({selectsWeb().build(), web().build()});
       },
       [&](ClusterFixture& fx) {
         // The pod keeps its address but loses the label the policy selects. Expecting 0 records
         // that this relabelling queues no sync.
         fx.update(PodBuilder("a", "web").labels({{"app", "db"}}).resourceVersion("2").build());
       },
       0},
      {"policy edited to select no local pod",
       [&](ClusterFixture& fx) {
         fx.add({selectsWeb().build(), web().build()});
       },
       [&](ClusterFixture& fx) {
         fx.update(
             selectsWeb().podSelector(selectorOf({{"app", "db"}})).resourceVersion("2").build());
       },
       0},
      {"namespace relabelled",
       [&](ClusterFixture& fx) {
         fx.add({makeNamespace("a"), selectsWeb().build(), web().build()});
       },
       [&](ClusterFixture& fx) {
         fx.update(makeNamespace("a", {{"team", "x"}}));
       },
       0},
      {"selected local pod deleted",
       [&](ClusterFixture& fx) {
         fx.add({selectsWeb().build(), web().build()});
       },
       [&](ClusterFixture& fx) { fx.remove(web().build()); }, 1},
      {"policy deleted",
       [&](ClusterFixture& fx) {
         fx.add({selectsWeb().build(), web().build()});
       },
       [&](ClusterFixture& fx) { fx.remove(selectsWeb().build()); }, 1},
      // A relisting that no longer holds the pod delivers its delete as a tombstone.
      {"selected local pod vanished from a relisting",
       [&](ClusterFixture& fx) {
         // replace with an empty listing delivers the pod's delete as a tombstone, which must
         // queue a key just as a plain delete does.
         fx.add({selectsWeb().build(), web().build()});
       },
       [&](ClusterFixture& fx) { fx.replace(Kind::kPod, {}); }, 1},
      {"policy vanished from a relisting",
       [&](ClusterFixture& fx) {
         fx.add({selectsWeb().build(), web().build()});
       },
       [&](ClusterFixture& fx) { fx.replace(Kind::kNetworkPolicy, {}); }, 1},
      {"a burst of changes", [&](ClusterFixture& fx) { fx.add(selectsWeb().build()); },
       [&](ClusterFixture& fx) {
         // Twenty selected local pods and a policy update in a row still leave a single key in the
         // queue.
         for (int i = 0; i < 20; ++i) fx.add(web("web-" + std::to_string(i)).build());
         fx.add(selectsWeb().resourceVersion("2").build());
       },
       1},
      {"policy whose podSelector does not convert",
       [&](ClusterFixture& fx) { fx.add(web().build()); },
       [&](ClusterFixture& fx) {
         // The selector's operator "Bogus" is unknown. The policy is then treated as selecting no
         // local pod, so adding it queues nothing.
         fx.add(selectsWeb()
                    .podSelector(selectorOf({}, {LabelSelectorRequirement{"app", "Bogus", {"x"}}}))
                    .build());
       },
       0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ClusterFixture fx;
    // before runs first and drain then clears its keys, so queued counts only what change adds.
    c.before(fx);
    drain(*fx.controller().queue);
    c.change(fx);
    EXPECT_EQ(fx.controller().queue->len(), c.queued);
    if (c.queued > 0) {
      std::optional<std::string> key = fx.controller().queue->get();
      ASSERT_TRUE(key);
      EXPECT_EQ(*key, "dummy-key");
      fx.controller().queue->done(*key);
    }
  }
}

TEST(ChangeHandlers, PolicyPickedUpWhenItsPodArrives) {
  ClusterFixture fx;
  fx.add(PolicyBuilder("a", "np").podSelector(selectorOf({{"app", "web"}})).build());
  // The policy alone queues nothing because no local pod matches it yet. The pod arriving makes it
  // relevant and queues one key.
  EXPECT_EQ(fx.controller().queue->len(), 0u);
  fx.add(PodBuilder("a", "web").labels({{"app", "web"}}).build());
  EXPECT_EQ(fx.controller().queue->len(), 1u);
}

TEST(ChangeHandlers, InitialListingQueuesBeforeAnyWorker) {
  ClusterFixture fx;
  // No worker is running, so the initial listings of one policy and two pods add up to a single
  // queued key, ready for the first sync.
  fx.replace(Kind::kNetworkPolicy, {PolicyBuilder("a", "np").build()});
  fx.replace(Kind::kPod, {PodBuilder("a", "p1").build(), PodBuilder("a", "p2").build()});
  EXPECT_EQ(fx.controller().queue->len(), 1u);
}

TEST(ChangeHandlers, ReportsForeignObjectsInDeletes) {
  // Objects of the wrong kind reach a handler only through a confused feed; they are reported
  // as unhandled errors and queue nothing.
  struct Case {
    const char* name;
    Kind cache;
    bool viaTombstone;
    std::string want;  // the error text up to the first quoted value (quotes are escaped)
  };
  const Case cases[] = {
      {"pod cache, object", Kind::kPod, false,
       "error=\"couldn't get object from tombstone &Namespace{ObjectMeta:{Name:"},
      {"pod cache, tombstone", Kind::kPod, true,
       "error=\"tombstone contained object that is not a Pod: Tombstone{Key:"},
      {"policy cache, object", Kind::kNetworkPolicy, false,
       "error=\"couldn't get object from tombstone &Namespace{ObjectMeta:{Name:"},
      {"policy cache, tombstone", Kind::kNetworkPolicy, true,
       "error=\"tombstone contained object that is not a NetworkPolicy: Tombstone{Key:"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ClusterFixture fx;
    fx.add(PolicyBuilder("a", "np").build());
    fx.add(PodBuilder("a", "p").build());
    drain(*fx.controller().queue);
    WatchCache& cache = fx.cache(c.cache);
    // A Namespace object placed in a Pod or NetworkPolicy cache is the foreign object the delete
    // handlers must reject.
    auto stray = makeNamespace("stray");
    cache.add(stray);
    fx.settle(c.cache);

    ::testing::internal::CaptureStdout();
    // A relisting that omits the stray delivers its delete as a tombstone; remove delivers the
    // Namespace object itself.
    if (c.viaTombstone) {
      std::vector<ObjectPtr> keep = cache.list();
      std::erase_if(keep, [](const ObjectPtr& o) { return o->kind == Kind::kNamespace; });
      cache.replace(std::move(keep), "9");
    } else {
      cache.remove(stray);
    }
    fx.settle(c.cache);
    // Flushes the process logger so the unhandled-error lines are in stdout before the capture
    // ends.
    flushProcessLog();
    std::string out = ::testing::internal::GetCapturedStdout();
    EXPECT_THAT(out, HasSubstr("\"Unhandled Error\""));
    EXPECT_THAT(out, HasSubstr("logger=\"UnhandledError\""));
    EXPECT_THAT(out, HasSubstr(c.want));
    EXPECT_THAT(out, HasSubstr("stray"));
    if (c.viaTombstone) {
      EXPECT_THAT(out, HasSubstr("Obj:&Namespace{"));
    }
    // The rejected delete must not queue a sync.
    EXPECT_EQ(fx.controller().queue->len(), 0u);
  }
}

TEST(ChangeHandlers, DoNotKeepTheControllerAlive) {
  auto pods = std::make_shared<WatchCache>(Kind::kPod);
  auto policies = std::make_shared<WatchCache>(Kind::kNetworkPolicy);
  auto namespaces = std::make_shared<WatchCache>(Kind::kNamespace);
  std::weak_ptr<Controller> weak;
  {
    // The Result in this scope is the controller's only owner. Once it goes, the weak pointer must
    // expire although the caches still hold the handlers.
    auto c = NewController(nullptr, policies, namespaces, pods, nullptr, nullptr, nullptr, nullptr,
                           nullptr, ClusterFixture::defaultConfig());
    ASSERT_TRUE(c);
    weak = *c;
  }
  EXPECT_TRUE(weak.expired());  // the caches hold the handlers, the handlers no controller

  // Changes that reach the handlers afterwards are ignored (the sanitizer build would catch a
  // dangling controller here).
  std::promise<void> delivered;
  // A second handler signals once the add has been delivered, so the test waits for the delivery
  // before it stops the cache.
  pods->addEventHandler(EventHandlers{.onAdd = [&](const ObjectPtr&) { delivered.set_value(); }});
  pods->start();
  pods->add(PodBuilder("a", "p").build());
  delivered.get_future().wait();
  pods->stop();
}

}  // namespace
}  // namespace quellbar
