/*
 * Tests of WatchCache and its typed listers, driven only through the public members: index
 * membership as objects gain and lose keys, the order and content of handler notifications, whole
 * and paged listings, the transform, label and namespace selection, stop(), and readers racing one
 * writer. Pods are built from a PodSpecForTest by makePod and indexed by address through
 * podIPKeys. Results are compared as sorted "namespace/name" keys from keysOf, so the order in
 * which the cache returns objects never matters to an assertion.
 */
#include "cache/watch_cache.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <map>
#include <mutex>
#include <optional>
#include <random>
#include <set>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "cache/testing.h"
#include "clusterobjects/labels.h"
#include "clusterobjects/objects.h"

namespace quellbar {
namespace {

using ::testing::ElementsAre;
using ::testing::IsEmpty;
using ::testing::UnorderedElementsAre;
using ::testing::UnorderedElementsAreArray;
using Recorder = testing::HandlerRecorder;

// The fields a test may set on a pod. Designated initialisers leave the rest at these defaults, so
// most pods land in namespace "ns" at resource version "1", Running, with no addresses.
struct PodSpecForTest {
  std::string ns = "ns";
  std::string name;
  std::string rv = "1";
  std::vector<std::string> ips;
  Labels labels;
  std::string phase = "Running";
  bool hostNetwork = false;
  uint32_t managedFields = 0;
};

// Builds a new Pod on each call, so two calls with equal specs give distinct pointers. The pointer
// comparisons below rely on this to tell a kept object from a replaced one.
std::shared_ptr<const Pod> makePod(const PodSpecForTest& s) {
  auto p = std::make_shared<Pod>();
  p->metadata.namespace_ = s.ns;
  p->metadata.name = s.name;
  p->metadata.resourceVersion = s.rv;
  p->metadata.labels = s.labels;
  p->metadata.managedFields = s.managedFields;
  p->spec.hostNetwork = s.hostNetwork;
  p->status.phase = s.phase;
  for (const auto& ip : s.ips) p->status.podIPs.push_back(PodIP{ip});
  return p;
}

// Shorthand for a pod "ns/<name>". The resource version matters to replace() and addListed(),
// which keep an object whose version is unchanged.
std::shared_ptr<const Pod> pod(std::string name, std::vector<std::string> ips,
                               std::string rv = "1") {
  return makePod({.name = std::move(name), .rv = std::move(rv), .ips = std::move(ips)});
}

// The pod address index as the controller defines it.
std::vector<std::string> podIPKeys(const Object& obj) {
  // Other kinds and host-network pods give no keys, so they sit in no bucket of this index. A
  // repeated address is returned twice, and the cache must count it once.
  if (obj.kind != Kind::kPod) return {};
  const auto& p = static_cast<const Pod&>(obj);
  if (p.spec.hostNetwork) return {};
  std::vector<std::string> keys;
  for (const PodIP& ip : p.status.podIPs) keys.push_back(ip.ip);
  return keys;
}

// An error becomes a single "error: ..." entry, so a failed lookup shows its message in the
// mismatch instead of passing as an empty list.
std::vector<std::string> keysOf(const Result<std::vector<ObjectPtr>>& objs) {
  std::vector<std::string> keys;
  if (!objs) return {"error: " + objs.error().message()};
  for (const ObjectPtr& o : *objs) keys.push_back(objectKey(*o));
  std::sort(keys.begin(), keys.end());
  return keys;
}

// Wraps the vector in a Result to reuse the sorting and error path above.
std::vector<std::string> keysOf(const std::vector<ObjectPtr>& objs) {
  return keysOf(Result<std::vector<ObjectPtr>>(objs));
}

TEST(DeletedObjectName, ComesFromTheObjectOrTheTombstonesKey) {
  const ObjectPtr web = makePod({.ns = "shop", .name = "web"});
  struct Case {
    const char* what;
    DeletedObject deleted;
    std::optional<std::pair<std::string, std::string>> want;
  };
  // The namespaced tombstone pairs key "shop/db" with the web object, so the name must come from
  // the key. A key without a slash gives an empty namespace.
  const std::vector<Case> cases = {
      {"object", web, std::pair<std::string, std::string>{"shop", "web"}},
      {"null object", ObjectPtr(), std::nullopt},
      {"namespaced key", Tombstone{"shop/db", web},
       std::pair<std::string, std::string>{"shop", "db"}},
      {"cluster-wide key", Tombstone{"deny-all", nullptr},
       std::pair<std::string, std::string>{"", "deny-all"}},
  };
  for (const Case& c : cases) {
    const std::optional<DeletedName> got = deletedObjectName(c.deleted);
    ASSERT_EQ(got.has_value(), c.want.has_value()) << c.what;
    if (!got) continue;
    EXPECT_EQ(got->namespace_, c.want->first) << c.what;
    EXPECT_EQ(got->name, c.want->second) << c.what;
  }
}

TEST(WatchCacheIndex, TracksSeveralKeysPerObjectAndSeveralObjectsPerKey) {
  WatchCache cache(Kind::kPod);
  ASSERT_TRUE(cache.addIndex("ips", podIPKeys));
  cache.add(pod("a", {"10.0.0.1", "fd00::1"}));
  cache.add(pod("b", {"10.0.0.1"}));
  cache.add(pod("c", {"10.0.0.3", "10.0.0.3"}));  // a key given twice counts once
  cache.add(makePod({.name = "host", .ips = {"10.0.0.1"}, .hostNetwork = true}));

  struct Case {
    std::string key;
    std::vector<std::string> want;
  };
  const Case before[] = {{"10.0.0.1", {"ns/a", "ns/b"}},
                         {"fd00::1", {"ns/a"}},
                         {"10.0.0.3", {"ns/c"}},
                         {"10.0.0.9", {}}};
  for (const Case& c : before) {
    SCOPED_TRACE(c.key);
    EXPECT_EQ(keysOf(cache.byIndex("ips", c.key)), c.want);
  }

  // a loses one address and gains one; c keeps its key; b is deleted.
  cache.update(pod("a", {"fd00::1", "10.0.0.2"}, "2"));
  cache.update(pod("c", {"10.0.0.3"}, "2"));
  cache.remove(pod("b", {"10.0.0.1"}));
  const Case after[] = {
      {"10.0.0.1", {}}, {"fd00::1", {"ns/a"}}, {"10.0.0.2", {"ns/a"}}, {"10.0.0.3", {"ns/c"}}};
  for (const Case& c : after) {
    SCOPED_TRACE(c.key);
    EXPECT_EQ(keysOf(cache.byIndex("ips", c.key)), c.want);
  }
  // The index hands out the current object, not the one it was indexed with first.
  auto c = cache.byIndex("ips", "10.0.0.3");
  ASSERT_TRUE(c);
  ASSERT_EQ(c->size(), 1u);
  // Version "2" shows the bucket member was refreshed on update even though c's set of keys did
  // not change.
  EXPECT_EQ((*c)[0]->metadata.resourceVersion, "2");

  // The built-in namespace index needs no set-up.
  EXPECT_EQ(keysOf(cache.byIndex(kNamespaceIndex, "ns")),
            (std::vector<std::string>{"ns/a", "ns/c", "ns/host"}));
}

TEST(WatchCacheIndex, RefusesUnknownDuplicateAndLateIndexes) {
  WatchCache cache(Kind::kPod);
  cache.add(pod("a", {"10.0.0.1"}));
  // An index added over stored objects indexes them at once.
  ASSERT_TRUE(cache.addIndex("ips", podIPKeys));
  EXPECT_THAT(keysOf(cache.byIndex("ips", "10.0.0.1")), ElementsAre("ns/a"));

  auto missing = cache.byIndex("nope", "10.0.0.1");
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().code(), Code::kNotFound);
  int visits = 0;
  // The visitor counts its calls. visits is checked at the end to prove an unknown index fails
  // before any object is visited.
  Status s = cache.forEachByIndex("nope", "x", [&](const ObjectPtr&) { ++visits; });
  ASSERT_FALSE(s);
  EXPECT_EQ(s.error().code(), Code::kNotFound);

  Status dup = cache.addIndex("ips", podIPKeys);
  ASSERT_FALSE(dup);
  EXPECT_EQ(dup.error().code(), Code::kAlreadyExists);
  // kNamespaceIndex exists in every cache, so its name is taken before any addIndex.
  Status dupNs = cache.addIndex(std::string(kNamespaceIndex), podIPKeys);
  ASSERT_FALSE(dupNs);
  EXPECT_EQ(dupNs.error().code(), Code::kAlreadyExists);

  // Allowed while running, refused once stopped.
  cache.start();
  // Adding an index after start() succeeds; only stop() closes addIndex.
  EXPECT_TRUE(cache.addIndex("while-running", podIPKeys));
  cache.stop();
  Status late = cache.addIndex("late", podIPKeys);
  ASSERT_FALSE(late);
  EXPECT_EQ(late.error().code(), Code::kFailedPrecondition);
  EXPECT_EQ(visits, 0);
}

// Random adds, updates (with changing address lists) and deletes, checked after every step
// against a plain map: every key of every index must list exactly the objects that have it.
TEST(WatchCacheIndex, MatchesAModelThroughRandomChanges) {
  WatchCache cache(Kind::kPod);
  ASSERT_TRUE(cache.addIndex("ips", podIPKeys));
  std::map<std::string, std::shared_ptr<const Pod>> model;
  // A fixed seed makes the 3000 steps the same on every run, so a failing step number can be
  // reproduced.
  std::mt19937 rng(7);
  const std::vector<std::string> ips = {"10.0.0.1", "10.0.0.2", "10.0.0.3", "10.0.0.4", "fd00::1"};
  const std::vector<std::string> names = {"a", "b", "c", "d", "e", "f"};
  const std::vector<std::string> namespaces = {"ns", "other"};
  for (int step = 0; step < 3000; ++step) {
    const std::string& name = names[rng() % names.size()];
    const std::string& ns = namespaces[rng() % namespaces.size()];
    std::string key = ns;
    key.append("/").append(name);
    // One step in four deletes, but only a stored key. The others add, which for a stored key is
    // an update with a new address list.
    if (rng() % 4 == 0) {
      auto it = model.find(key);
      if (it != model.end()) {
        cache.remove(it->second);
        model.erase(it);
      }
    } else {
      std::vector<std::string> mine;
      // Zero to three addresses, with repeats possible since each is drawn on its own. The set
      // built below counts a repeat once, as the index must.
      for (size_t n = rng() % 4; n > 0; --n) mine.push_back(ips[rng() % ips.size()]);
      auto p = makePod({.ns = ns, .name = name, .rv = std::to_string(step), .ips = mine});
      cache.add(p);
      model[key] = p;
    }
    ASSERT_EQ(cache.size(), model.size());
    for (const std::string& ip : ips) {
      std::set<std::string> want;
      for (const auto& [k, p] : model) {
        for (const PodIP& i : p->status.podIPs) {
          if (i.ip == ip) want.insert(k);
        }
      }
      std::vector<std::string> got;
      ASSERT_TRUE(cache.forEachByIndex("ips", ip, [&](const ObjectPtr& o) {
        // Each visited object must be the very pointer last given for its key, so an index still
        // holding an earlier object fails here.
        EXPECT_EQ(o, model[objectKey(*o)]) << "stale object under " << ip;
        got.push_back(objectKey(*o));
      }));
      ASSERT_THAT(got, UnorderedElementsAreArray(want)) << "step " << step << " ip " << ip;
    }
    for (const std::string& n : namespaces) {
      std::vector<std::string> want;
      for (const auto& [k, p] : model) {
        if (p->metadata.namespace_ == n) want.push_back(k);
      }
      // The namespace index is checked too: with two namespaces, the same name moves in and out of
      // each.
      ASSERT_THAT(keysOf(cache.listInNamespace(n, Selector())), UnorderedElementsAreArray(want));
    }
  }
}

TEST(WatchCacheHandlers, SeeEachChangeAfterTheStoreShowsItOnTheNotificationThread) {
  WatchCache cache(Kind::kPod);
  Recorder rec;
  cache.addEventHandler(rec.handlers(cache));
  // Changes before start() wait for it.
  cache.add(pod("a", {}, "1"));
  cache.start();
  rec.waitFor(1);
  cache.add(pod("a", {}, "2"));  // a known key: an update
  rec.waitFor(2);
  cache.update(pod("b", {}, "3"));  // an unknown key: an add
  rec.waitFor(3);
  cache.remove(pod("a", {}, "4"));  // handlers get the final state given
  rec.waitFor(4);
  cache.remove(pod("never", {}, "5"));  // unknown: no notification
  cache.update(pod("b", {}, "6"));
  auto events = rec.waitFor(5);
  EXPECT_THAT(rec.described(5), ElementsAre("add ns/a 1", "update ns/a 1->2", "add ns/b 3",
                                            "delete ns/a 4", "update ns/b 3->6"));
  for (const auto& e : events) {
    EXPECT_TRUE(e.storeShowedIt) << Recorder::describe(e);
    // Handlers must run on a thread other than the test's.
    EXPECT_NE(e.thread, std::this_thread::get_id());
  }
}

TEST(WatchCacheHandlers, ReplaceDeliversTheDifferenceWithTombstonesAndMarksSynced) {
  WatchCache cache(Kind::kPod);
  Recorder rec;
  cache.addEventHandler(rec.handlers(cache));
  cache.start();
  EXPECT_FALSE(cache.hasSynced());
  auto synced = cache.hasSyncedFunc();
  EXPECT_FALSE(synced());

  // The first replace() marks the cache synced and sets the list resource version synchronously,
  // before any handler has to run.
  cache.replace({pod("a", {}, "1"), pod("b", {}, "1"), pod("c", {}, "1")}, "10");
  EXPECT_TRUE(cache.hasSynced());
  EXPECT_TRUE(synced());
  EXPECT_EQ(cache.listResourceVersion(), "10");
  EXPECT_THAT(rec.described(3), UnorderedElementsAre("add ns/a 1", "add ns/b 1", "add ns/c 1"));

  // a unchanged, b changed, c vanished, d new; a duplicate key counts with its last object.
  ObjectPtr storedA = cache.get("ns/a");
  cache.replace({pod("a", {}, "1"), pod("b", {}, "5"), pod("d", {}, "3"), pod("d", {}, "4")}, "20");
  auto events = rec.waitFor(6);
  ASSERT_EQ(events.size(), 6u);
  std::vector<std::string> later;
  for (size_t i = 3; i < events.size(); ++i) {
    later.push_back(Recorder::describe(events[i]));
    EXPECT_TRUE(events[i].storeShowedIt) << later.back();
  }
  // Unordered because replace() promises no order among its notifications. d is listed twice and
  // only its last object, version 4, is stored and added.
  EXPECT_THAT(later, UnorderedElementsAre("update ns/b 1->5", "add ns/d 4", "tombstone ns/c 1"));
  // The same pointer proves a, listed again at an unchanged version, was kept rather than swapped
  // for the equal new pod.
  EXPECT_EQ(cache.get("ns/a"), storedA);
  EXPECT_THAT(keysOf(cache.list()), ElementsAre("ns/a", "ns/b", "ns/d"));
  EXPECT_EQ(cache.listResourceVersion(), "20");

  // An empty listing empties the cache.
  cache.replace({}, "30");
  EXPECT_EQ(cache.size(), 0u);
  // The empty listing adds tombstones for a, b and d: 6 + 3 = 9 events.
  EXPECT_EQ(rec.waitFor(9).size(), 9u);
}

TEST(WatchCacheHandlers, AListingInPagesIsStoredAsItComesAndSettledAtItsEnd) {
  WatchCache cache(Kind::kPod);
  Recorder rec;
  cache.addEventHandler(rec.handlers(cache));
  cache.start();

  // The first listing: each page is stored and notified at once; synced only at the end.
  cache.addListed({pod("a", {}, "1"), pod("b", {}, "1")}, true);
  cache.addListed({pod("c", {}, "1")}, false);
  EXPECT_THAT(rec.described(3), UnorderedElementsAre("add ns/a 1", "add ns/b 1", "add ns/c 1"));
  EXPECT_EQ(cache.size(), 3u);
  // Pages are stored and notified at once, but synced waits for finishListing().
  EXPECT_FALSE(cache.hasSynced());
  cache.finishListing("10");
  EXPECT_TRUE(cache.hasSynced());
  EXPECT_EQ(cache.listResourceVersion(), "10");
  EXPECT_EQ(cache.size(), 3u);

  // A listing into a cache that holds objects (one that failed part way and began again):
  // what it held unchanged is kept and not notified, a changed object is an update, and what
  // no page listed is deleted with a tombstone at the end, not before.
  ObjectPtr storedA = cache.get("ns/a");
  cache.addListed({pod("a", {}, "1"), pod("b", {}, "5")}, true);
  cache.addListed({pod("d", {}, "3")}, false);
  // Four objects, not three: c stays stored until finishListing() settles what no page listed.
  EXPECT_EQ(cache.size(), 4u);
  cache.finishListing("20");
  auto events = rec.waitFor(6);
  ASSERT_EQ(events.size(), 6u);
  std::vector<std::string> later;
  for (size_t i = 3; i < events.size(); ++i) later.push_back(Recorder::describe(events[i]));
  // Ordered here: the pages' changes come as each page is stored, and tombstones only at the end.
  EXPECT_THAT(later, ElementsAre("update ns/b 1->5", "add ns/d 3", "tombstone ns/c 1"));
  EXPECT_EQ(cache.get("ns/a"), storedA);
  EXPECT_THAT(keysOf(cache.list()), ElementsAre("ns/a", "ns/b", "ns/d"));
  EXPECT_EQ(cache.listResourceVersion(), "20");

  // A listing begun again forgets the pages of the one before: only d is listed now.
  cache.addListed({pod("a", {}, "1")}, true);
  // first=true starts the listing again, so the earlier page listing a no longer counts. a and b
  // get tombstones at finishListing(), bringing the total to 8.
  cache.addListed({pod("d", {}, "3")}, true);
  cache.finishListing("30");
  EXPECT_THAT(keysOf(cache.list()), ElementsAre("ns/d"));
  EXPECT_EQ(rec.waitFor(8).size(), 8u);  // tombstones for a and b
}

TEST(WatchCacheHandlers, LateHandlerGetsAddsForStoredObjectsOthersDoNot) {
  WatchCache cache(Kind::kPod);
  Recorder early, late;
  cache.addEventHandler(early.handlers(cache));
  cache.start();
  cache.replace({pod("a", {}), pod("b", {})}, "1");
  early.waitFor(2);
  // Registered after a and b are stored, this handler gets adds for them. The early handler does
  // not get them again, so both end with exactly three adds.
  cache.addEventHandler(late.handlers(cache));
  cache.add(pod("c", {}));
  EXPECT_THAT(late.described(3), UnorderedElementsAre("add ns/a 1", "add ns/b 1", "add ns/c 1"));
  EXPECT_THAT(early.described(3), UnorderedElementsAre("add ns/a 1", "add ns/b 1", "add ns/c 1"));
}

TEST(WatchCacheTransform, AppliesBeforeStoringAndIsRefusedOnceStarted) {
  WatchCache cache(Kind::kPod);
  // Strips managed fields from pods and passes any other object through unchanged.
  ASSERT_TRUE(cache.setTransform([](const ObjectPtr& o) -> ObjectPtr {
    auto p = objectAs<Pod>(o);
    return p ? Pod::withoutManagedFields(p) : o;
  }));
  ASSERT_TRUE(cache.addIndex("ips", podIPKeys));
  Recorder rec;
  // Starts at 99, so a handler that never ran cannot pass as 0.
  std::atomic<uint32_t> handedManaged = 99;
  EventHandlers h = rec.handlers(cache);
  auto inner = h.onAdd;
  // Wraps the recorder's onAdd to capture the managedFields value handlers are given.
  h.onAdd = [&, inner](const ObjectPtr& o) {
    handedManaged = o->metadata.managedFields;
    inner(o);
  };
  cache.addEventHandler(h);
  cache.start();

  cache.replace({makePod({.name = "a", .ips = {"10.0.0.1"}, .managedFields = 3})}, "1");
  cache.add(makePod({.name = "b", .rv = "2", .managedFields = 1}));
  rec.waitFor(2);
  EXPECT_EQ(cache.get("ns/a")->metadata.managedFields, 0u);
  EXPECT_EQ(cache.get("ns/b")->metadata.managedFields, 0u);
  auto viaIndex = cache.byIndex("ips", "10.0.0.1");
  ASSERT_TRUE(viaIndex);
  ASSERT_EQ(viaIndex->size(), 1u);
  // The index also holds the transformed object, not the incoming one with managedFields 3.
  EXPECT_EQ((*viaIndex)[0]->metadata.managedFields, 0u);
  EXPECT_EQ(handedManaged.load(), 0u);

  // Refused because start() has run; the transform set before it stays.
  Status late = cache.setTransform([](ObjectPtr o) { return o; });
  ASSERT_FALSE(late);
  EXPECT_EQ(late.error().code(), Code::kFailedPrecondition);
}

TEST(WatchCacheListers, SelectByLabelsNamespaceAndKey) {
  auto cache = std::make_shared<WatchCache>(Kind::kPod);
  cache->add(makePod({.ns = "one", .name = "web1", .labels = {{"app", "web"}}}));
  cache->add(makePod({.ns = "one", .name = "db", .labels = {{"app", "db"}}}));
  cache->add(makePod({.ns = "two", .name = "web2", .labels = {{"app", "web"}, {"tier", "x"}}}));
  cache->add(makePod({.ns = "two", .name = "bare"}));

  auto web = labelSelectorAsSelector(LabelSelector(Labels{{"app", "web"}}, {}));
  ASSERT_TRUE(web);
  auto notWeb = labelSelectorAsSelector(LabelSelector({}, {{"app", "NotIn", {"web"}}}));
  ASSERT_TRUE(notWeb);

  struct Case {
    const char* name;
    std::optional<std::string> ns;
    Selector selector;
    std::vector<std::string> want;
  };
  const Case cases[] = {
      {"everything", std::nullopt, Selector(), {"one/db", "one/web1", "two/bare", "two/web2"}},
      {"app=web", std::nullopt, *web, {"one/web1", "two/web2"}},
      {"app notin web", std::nullopt, *notWeb, {"one/db", "two/bare"}},
      {"one, everything", "one", Selector(), {"one/db", "one/web1"}},
      {"two, app=web", "two", *web, {"two/web2"}},
      {"unknown namespace", "three", Selector(), {}},
  };
  PodLister lister(cache);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The untyped cache calls and the typed lister must select the same keys for each case.
    auto untyped = c.ns ? cache->listInNamespace(*c.ns, c.selector) : cache->list(c.selector);
    EXPECT_EQ(keysOf(untyped), c.want);
    auto typed = c.ns ? lister.list(*c.ns, c.selector) : lister.list(c.selector);
    std::vector<ObjectPtr> asObjects(typed.begin(), typed.end());
    EXPECT_EQ(keysOf(asObjects), c.want);
  }

  EXPECT_EQ(lister.get("one", "db"), cache->get("one/db"));
  EXPECT_EQ(lister.get("one/web1")->metadata.name, "web1");
  EXPECT_EQ(lister.get("two", "db"), nullptr);
  // 300 + 1 + 300 = 601 exceeds the 320-byte buffer, so Lister::get builds the key in a
  // std::string instead.
  EXPECT_EQ(lister.get(std::string(300, 'n'), std::string(300, 'x')), nullptr);
  // A lister of another kind sees nothing in a pod cache.
  NamespaceLister wrongKind(cache);
  EXPECT_EQ(wrongKind.get("one/db"), nullptr);
  EXPECT_THAT(wrongKind.list(Selector()), IsEmpty());

  // Visitors: typed by reference or by pointer, and stopped early by returning false.
  std::vector<std::string> seen;
  lister.forEachInNamespace("one", [&](const Pod& p) { seen.push_back(p.metadata.name); });
  EXPECT_THAT(seen, UnorderedElementsAre("db", "web1"));
  int visited = 0;
  // Returns false once visited reaches 2, ending the walk after two of the four pods.
  lister.forEach([&](const std::shared_ptr<const Pod>& p) {
    EXPECT_NE(p, nullptr);
    return ++visited < 2;
  });
  EXPECT_EQ(visited, 2);
}

TEST(WatchCacheLifecycle, StopDropsUndeliveredNotificationsAndKeepsTheObjects) {
  WatchCache cache(Kind::kPod);
  std::atomic<int> calls = 0;
  std::mutex gate;
  // Locked before start, so the first onAdd blocks inside the handler until the test unlocks it.
  gate.lock();
  cache.addEventHandler({.onAdd = [&](const ObjectPtr&) {
    ++calls;
    std::lock_guard wait(gate);  // the first call waits until the test opens the gate
  }});
  cache.start();
  cache.add(pod("a", {}));
  cache.add(pod("b", {}));
  while (calls.load() == 0) std::this_thread::yield();
  // stop() runs on another thread because it waits for the blocked handler, which only the test
  // can release.
  std::thread stopper([&] { cache.stop(); });
  // stop() waits for the running handler ...
  while (!cache.stopped()) std::this_thread::yield();
  // Opened only after stopped() is true, so stop() has begun. Once the handler returns, stop()
  // drops b's pending add, leaving calls at 1.
  gate.unlock();
  stopper.join();
  // ... and drops the rest.
  EXPECT_EQ(calls.load(), 1);
  EXPECT_TRUE(cache.stopped());
  EXPECT_EQ(cache.size(), 2u);
  // start() after stop() does nothing. The add below is still stored, yet no handler hears of it.
  cache.start();  // no effect once stopped
  cache.add(pod("c", {}));
  EXPECT_EQ(cache.size(), 3u);
  EXPECT_EQ(calls.load(), 1);
}

// Many readers while one writer keeps changing every pod's addresses. Each pod's address and
// label always agree (gen g: address 10.<g%2>.x.y, label gen=g), and the namespace always
// holds the same pods: a reader that sees an object under a key the object does not have, or
// a namespace walk of the wrong size, saw torn state.
TEST(WatchCacheConcurrency, ReadersSeeConsistentStateDuringWrites) {
  // Every pod stays in namespace "ns" throughout, so a namespace walk must always count 64.
  constexpr int kPods = 64;
  WatchCache cache(Kind::kPod);
  ASSERT_TRUE(cache.addIndex("ips", podIPKeys));
  auto ipOf = [](int i, int gen) {
    return "10." + std::to_string(gen % 2) + "." + std::to_string(i / 250) + "." +
           std::to_string(i % 250);
  };
  // Resource version and the gen label both come from gen, so a reader can check that an object's
  // parts agree.
  auto podAt = [&](int i, int gen) {
    std::string g = std::to_string(gen);
    return makePod({.name = "p" + std::to_string(i),
                    .rv = g,
                    .ips = {ipOf(i, gen)},
                    .labels = Labels{{"gen", g}}});
  };
  std::vector<ObjectPtr> initial;
  initial.reserve(kPods);
  for (int i = 0; i < kPods; ++i) initial.push_back(podAt(i, 0));
  cache.replace(initial, "0");

  std::atomic<bool> done = false;
  std::atomic<long> reads = 0;
  std::atomic<int> torn = 0;
  std::vector<std::jthread> readers;
  readers.reserve(6);
  for (int r = 0; r < 6; ++r) {
    readers.emplace_back([&, r] {
      std::mt19937 rng(r);
      while (!done.load(std::memory_order_relaxed)) {
        const int i = int(rng() % kPods);
        // Readers guess the parity at random, so about half their lookups find an empty bucket.
        // That is allowed; only a wrong object counts as torn.
        const std::string ip = ipOf(i, int(rng() % 2));
        Status s = cache.forEachByIndex("ips", ip, [&](const ObjectPtr& o) {
          const auto& p = static_cast<const Pod&>(*o);
          // An object found under ip must have exactly that one address and a gen label equal to
          // its resource version.
          if (p.status.podIPs.size() != 1 || p.status.podIPs[0].ip != ip ||
              p.metadata.labels.get("gen") != p.metadata.resourceVersion) {
            ++torn;
          }
        });
        if (!s) ++torn;
        int n = 0;
        cache.forEachInNamespace("ns", [&](const ObjectPtr&) { ++n; });
        if (n != kPods) ++torn;
        if (cache.listInNamespace("ns", Selector()).size() != size_t(kPods)) ++torn;
        ObjectPtr got = cache.get("ns/p" + std::to_string(i));
        if (got == nullptr) ++torn;
        ++reads;
      }
    });
  }
  while (reads.load() < 100) std::this_thread::yield();  // the readers are running
  for (int gen = 1; gen <= 3000; ++gen) {
    // Each update flips one pod's address parity, moving it between two buckets while readers
    // look.
    const int i = gen % kPods;
    cache.update(podAt(i, gen));
    // Every 500 generations a full replace() rewrites all 64 pods at once.
    if (gen % 500 == 0) {
      std::vector<ObjectPtr> all;
      all.reserve(kPods);
      for (int j = 0; j < kPods; ++j) all.push_back(podAt(j, gen));
      cache.replace(all, std::to_string(gen));
    }
  }
  done = true;
  // Destroying the jthreads joins the readers after done is set, so torn and reads are final
  // below.
  readers.clear();
  EXPECT_EQ(torn.load(), 0);
  EXPECT_GT(reads.load(), 0);
}

}  // namespace
}  // namespace quellbar
