#pragma once
// The watch cache: the local, watch-driven copy of one kind of cluster object. A reflector
// feeds it (it is a WatchSink); readers look objects up by key, by namespace and through named
// indexes; change handlers hear of every add, update and delete after the cache shows it.
#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <stop_token>
#include <string>
#include <string_view>
#include <thread>
#include <type_traits>
#include <unordered_map>
#include <utility>
#include <variant>
#include <vector>

#include "base/error.h"
#include "base/mutex.h"
#include "cache/rate_limiter.h"
#include "client/reflector.h"
#include "clusterobjects/labels.h"
#include "clusterobjects/objects.h"
#include "log/log.h"

namespace quellbar {

// What a delete handler gets when the cache missed the object's final state (it vanished while
// the watch was down and a new listing no longer held it): its key and the last state the cache
// knew.
struct Tombstone {
  std::string key;
  ObjectPtr obj;
};

// The argument of a delete handler: the deleted object, or a tombstone.
using DeletedObject = std::variant<ObjectPtr, Tombstone>;

// The namespace and name of a deleted object, which a tombstone gives by its key ("namespace/name",
// or the name of a cluster-wide object). They view into `deleted`. Nullopt for a null object.
struct DeletedName {
  std::string_view namespace_;
  std::string_view name;
};
std::optional<DeletedName> deletedObjectName(const DeletedObject& deleted);

// Change handlers. Any of them may be empty. They run on the cache's notification thread, one
// call at a time, in the order of the changes, holding no lock of the cache: they may read this
// or any other cache. By the time a handler runs, the store and the indexes already show the
// change (and possibly later ones).
struct EventHandlers {
  std::function<void(const ObjectPtr& obj)> onAdd;
  std::function<void(const ObjectPtr& oldObj, const ObjectPtr& newObj)> onUpdate;
  std::function<void(const DeletedObject& obj)> onDelete;
};

// Maps an object to the keys it is found under in one index (none, one or several). Must be
// deterministic and must not call into the cache. A key returned twice counts once.
using IndexFunc = std::function<std::vector<std::string>(const Object& obj)>;
// Turns each incoming object into the one that is stored and handed to handlers. Must not fail;
// returning the argument unchanged is fine.
using TransformFunc = std::function<ObjectPtr(ObjectPtr obj)>;

// The index every cache has: objects by metadata.namespace_ (cluster-wide objects under "").
inline constexpr std::string_view kNamespaceIndex = "namespace";

namespace cache_internal {
// Calls a visitor; a visitor that returns bool stops the walk by returning false.
template <class F, class... Args>
bool visit(F& f, Args&&... args) {
  if constexpr (std::is_same_v<std::invoke_result_t<F&, Args...>, bool>) {
    return f(std::forward<Args>(args)...);
  } else {
    f(std::forward<Args>(args)...);
    return true;
  }
}
}  // namespace cache_internal

// Thread-safe: readers may call any const member from any thread at any time; the WatchSink
// members are meant for one reflector thread but may be called from any thread (they are
// serialised). Configuration (indexes, transform, handlers) may be changed from any thread
// within the limits stated at each member.
//
// Readers and writers: a writer holds the cache exclusively only while it applies one object
// (a few hash-map operations), so a reader waits at most that long; a replace() of a whole
// listing is applied object by object. Each read call sees one consistent state of the objects
// it returns or visits. Reads do not allocate except where a vector is returned. The cost of a
// lookup or of a namespace walk depends on what it finds, not on the size of the cache.
//
// Lifecycle: configure (indexes, transform, handlers), start(), feed, stop(). Handlers are
// called only between start() and stop(); changes made before start() are delivered after it.
class WatchCache final : public WatchSink {
 public:
  // `log` receives the report of a handler that throws (which ends the process).
  explicit WatchCache(Kind kind, Logger log = Logger());
  // Stops the notification thread (see stop()).
  ~WatchCache() override;
  WatchCache(const WatchCache&) = delete;
  WatchCache& operator=(const WatchCache&) = delete;

  Kind kind() const { return kind_; }

  // ---- configuration

  // Adds the index `name`; objects already stored are indexed at once (readers wait while
  // that happens, so add indexes before the cache fills when it can be helped). Fails with
  // Code::kAlreadyExists when the name is taken (kNamespaceIndex is) and with
  // Code::kFailedPrecondition once the cache has stopped.
  Status addIndex(std::string name, IndexFunc fn);
  // Sets the transform applied to every incoming object before it is stored. Fails with
  // Code::kFailedPrecondition once the cache has started.
  Status setTransform(TransformFunc fn);
  // Registers handlers. When objects are already stored, the new handlers first get an add
  // for each of them (the others do not).
  void addEventHandler(EventHandlers handlers);

  // ---- lifecycle

  // Starts delivering notifications on the cache's own thread; from now on the transform is
  // fixed. Calling it again, or after stop(), does nothing.
  void start();
  // Stops delivery: waits for a handler that is running and drops the notifications not yet
  // delivered. The stored objects stay readable; new indexes are refused. Idempotent.
  // Must not be called from a handler of this cache.
  void stop();
  bool started() const;
  bool stopped() const;
  // True once the first replace() (the complete initial listing) is stored.
  bool hasSynced() const { return synced_.load(std::memory_order_acquire); }
  // hasSynced() as a function; the cache must outlive it.
  std::function<bool()> hasSyncedFunc() const {
    return [this] { return hasSynced(); };
  }

  // ---- WatchSink: the reflector's changes

  // Makes the store hold exactly `objects`: adds for new keys, updates for keys whose
  // resourceVersion changed (unchanged ones are kept and not notified), deletes with tombstones
  // for keys that are gone. Marks the cache synced.
  void replace(std::vector<ObjectPtr> objects, const std::string& resourceVersion) override;
  // A listing in pages: each page is stored at once, in order, as add() would store it, except
  // that an object whose resource version the cache already held when the listing began is
  // kept as stored and not notified. finishListing() then does what replace() does with the
  // rest: deletes with tombstones for keys that no page listed, the resource version, synced.
  void addListed(std::vector<ObjectPtr> objects, bool first) override;
  void finishListing(const std::string& resourceVersion) override;
  // Stores `obj`: an add when its key is new, otherwise an update. Null objects are ignored.
  void add(ObjectPtr obj) override;
  void update(ObjectPtr obj) override;
  // Removes the object's key and notifies a delete with `obj` (its final state). Ignored when
  // the key is not stored.
  void remove(ObjectPtr obj) override;

  // ---- reads

  // The object stored under `key` (objectKey()), or nullptr.
  ObjectPtr get(std::string_view key) const;
  size_t size() const;
  // The resource version of the last replace() ("" before it).
  std::string listResourceVersion() const;
  // Every object; every object whose labels `selector` matches.
  std::vector<ObjectPtr> list() const;
  std::vector<ObjectPtr> list(const Selector& selector) const;
  // The objects of namespace `ns` whose labels `selector` matches.
  std::vector<ObjectPtr> listInNamespace(std::string_view ns, const Selector& selector) const;
  // The objects under `key` in index `indexName` (in no particular order). Fails with
  // Code::kNotFound when there is no such index.
  Result<std::vector<ObjectPtr>> byIndex(std::string_view indexName, std::string_view key) const;

  // Visitors: `f(const ObjectPtr&)` is called for each object found, returning void, or bool
  // where false ends the walk. They allocate nothing. `f` runs while the cache is held for
  // reading: it must be short, must not block, and must not call any member of this cache
  // (other caches are fine). Copy the ObjectPtr to keep an object.
  //
  // The objects under `key` in index `indexName`; Code::kNotFound when there is no such index.
  template <class F>
  Status forEachByIndex(std::string_view indexName, std::string_view key, F&& f) const;
  // The objects of namespace `ns`.
  template <class F>
  void forEachInNamespace(std::string_view ns, F&& f) const;
  // Every object.
  template <class F>
  void forEach(F&& f) const;

 private:
  struct Slot;
  // One object in one bucket; `slot` is the object's record of this membership.
  struct Member {
    ObjectPtr obj;
    Slot* slot;
  };
  // The members of one bucket. An address index's buckets nearly always hold one object, so a
  // lone member sits inline and only a second one brings a vector (which goes again when the
  // bucket is back to one).
  class Bucket {
   public:
    std::span<Member> members() {
      return many_ ? std::span<Member>(*many_) : std::span<Member>(&one_, one_.slot ? 1 : 0);
    }
    std::span<const Member> members() const {
      return many_ ? std::span<const Member>(*many_)
                   : std::span<const Member>(&one_, one_.slot ? 1 : 0);
    }
    void add(Member m);
    void removeLast();

   private:
    Member one_{};  // the member while there is just one; no slot when there is none
    std::unique_ptr<std::vector<Member>> many_;  // all members while there are two or more
  };
  using BucketMap = std::unordered_map<std::string, Bucket, StringHash, std::equal_to<>>;
  // Where an object sits in one bucket of one index: the bucket and its position there.
  struct Slot {
    BucketMap::value_type* bucket;
    uint32_t index;
    uint32_t pos;
  };
  // A stored object and all its memberships, grouped by index in index order.
  struct Entry {
    ObjectPtr obj;
    std::vector<Slot> slots;
    // The listing in pages that last listed it (listing_); written only under writeMu_.
    uint64_t listed = 0;
  };
  struct Index {
    std::string name;
    IndexFunc fn;
    BucketMap buckets;
  };
  // The keys of one object in every index, in index order, duplicates removed.
  using IndexKeys = std::vector<std::vector<std::string>>;

  struct Notification {
    enum class Type { kAdd, kUpdate, kDelete } type;
    ObjectPtr obj;
    ObjectPtr oldObj;                         // kUpdate
    std::optional<std::string> tombstoneKey;  // kDelete of a vanished object
    std::shared_ptr<const std::vector<EventHandlers>> handlers;
  };

  const Index* findIndex(std::string_view name) const REQUIRES_SHARED(mu_);
  static Status unknownIndex(std::string_view name);
  ObjectPtr transformed(ObjectPtr obj) REQUIRES(writeMu_);
  IndexKeys keysOf(const Object& obj) const REQUIRES(writeMu_);
  // Stores `obj` under `key`. Returns the object it replaced (nullptr for a new key).
  // `listed` goes to the entry's Entry::listed.
  ObjectPtr upsertLocked(const std::string& key, const ObjectPtr& obj, IndexKeys keys,
                         uint64_t listed = 0) REQUIRES(mu_);
  // Takes `key` out of the store and its indexes and returns what was stored (or nullptr).
  ObjectPtr eraseLocked(std::string_view key) REQUIRES(mu_);
  // Adds `obj` to the bucket `key` of index `index`, recording the membership at the end of
  // `slots`, which must have room for it (a reallocation would strand the members' pointers).
  void link(std::vector<Slot>& slots, const ObjectPtr& obj, uint32_t index, std::string key)
      REQUIRES(mu_);
  void unlink(Slot& slot) REQUIRES(mu_);
  void upsert(ObjectPtr obj) REQUIRES(writeMu_);
  // Stores `obj` (of a listing) under `key` unless the cache holds that resource version
  // already (looked up only with `mayHold`); an add or update notification into `batch` when
  // `notify`. True when the object was stored.
  bool storeListed(const std::string& key, ObjectPtr obj, bool mayHold, bool notify,
                   std::vector<Notification>& batch) REQUIRES(writeMu_);
  // Removes the keys `gone`, with a tombstone delete notification each into `batch` when
  // `notify`.
  void removeGone(std::vector<std::string> gone, bool notify, std::vector<Notification>& batch)
      REQUIRES(writeMu_);
  Notification notification(Notification::Type type, ObjectPtr obj, ObjectPtr oldObj = nullptr)
      REQUIRES(writeMu_);
  void enqueue(std::vector<Notification> batch);
  void deliverLoop(std::stop_token stop);
  void deliver(const Notification& n);

  const Kind kind_;
  Logger log_;

  // Serialises writers (the sink members and configuration) so that notifications leave in the
  // order the changes were made. Taken before mu_.
  Mutex writeMu_;
  TransformFunc transform_ GUARDED_BY(writeMu_);
  std::shared_ptr<const std::vector<EventHandlers>> handlers_ GUARDED_BY(writeMu_);

  mutable SharedMutex mu_;
  std::unordered_map<std::string, Entry, StringHash, std::equal_to<>> items_ GUARDED_BY(mu_);
  // [0] is kNamespaceIndex. Indexes are only ever added.
  std::vector<std::unique_ptr<Index>> indexes_ GUARDED_BY(mu_);
  std::string listResourceVersion_ GUARDED_BY(mu_);
  // The listing in pages in progress (or the last one), and whether the cache held nothing
  // when it began.
  uint64_t listing_ GUARDED_BY(writeMu_) = 0;
  bool listingFromEmpty_ GUARDED_BY(writeMu_) = false;

  std::atomic<bool> synced_ = false;
  std::atomic<bool> started_ = false;
  std::atomic<bool> stopped_ = false;

  mutable Mutex notifyMu_;
  std::condition_variable_any notifyCv_;
  std::deque<Notification> pending_ GUARDED_BY(notifyMu_);
  std::jthread notifier_;  // runs deliverLoop between start() and stop()
  Mutex lifecycleMu_;      // start() and stop() against each other
};

// ---- typed listers

// A typed view of a cache of T objects (Pod, NetworkPolicy, ...). Copyable, cheap; thread-safe
// like the cache. A default-constructed Lister has no cache and must not be used.
template <class T>
class Lister {
 public:
  Lister() = default;
  explicit Lister(std::shared_ptr<const WatchCache> cache) : cache_(std::move(cache)) {}
  explicit operator bool() const { return cache_ != nullptr; }
  const WatchCache& cache() const { return *cache_; }

  // All objects whose labels `selector` matches.
  std::vector<std::shared_ptr<const T>> list(const Selector& selector) const {
    return cast(cache_->list(selector));
  }
  // The objects of namespace `ns` whose labels `selector` matches.
  std::vector<std::shared_ptr<const T>> list(std::string_view ns, const Selector& selector) const {
    return cast(cache_->listInNamespace(ns, selector));
  }
  // By objectKey(), or nullptr.
  std::shared_ptr<const T> get(std::string_view key) const { return objectAs<T>(cache_->get(key)); }
  // By namespace and name (a namespaced kind), or nullptr.
  std::shared_ptr<const T> get(std::string_view ns, std::string_view name) const;

  // As the cache's visitors, with `f(const T&)` or `f(const std::shared_ptr<const T>&)` (which
  // costs a reference count per object). Objects of another kind are skipped.
  template <class F>
  void forEach(F&& f) const {
    cache_->forEach([&](const ObjectPtr& o) { return call(f, o); });
  }
  template <class F>
  void forEachInNamespace(std::string_view ns, F&& f) const {
    cache_->forEachInNamespace(ns, [&](const ObjectPtr& o) { return call(f, o); });
  }
  template <class F>
  Status forEachByIndex(std::string_view indexName, std::string_view key, F&& f) const {
    return cache_->forEachByIndex(indexName, key, [&](const ObjectPtr& o) { return call(f, o); });
  }

 private:
  template <class F>
  static bool call(F& f, const ObjectPtr& o) {
    if (o->kind != T::kKind) return true;
    if constexpr (std::is_invocable_v<F&, const T&>) {
      return cache_internal::visit(f, static_cast<const T&>(*o));
    } else {
      return cache_internal::visit(f, std::static_pointer_cast<const T>(o));
    }
  }
  static std::vector<std::shared_ptr<const T>> cast(std::vector<ObjectPtr> objs) {
    std::vector<std::shared_ptr<const T>> out;
    out.reserve(objs.size());
    for (ObjectPtr& o : objs) {
      if (o->kind == T::kKind) out.push_back(std::static_pointer_cast<const T>(std::move(o)));
    }
    return out;
  }

  std::shared_ptr<const WatchCache> cache_;
};

using PodLister = Lister<Pod>;
using NamespaceLister = Lister<Namespace>;
using NodeLister = Lister<Node>;
using NetworkPolicyLister = Lister<NetworkPolicy>;
using AdminNetworkPolicyLister = Lister<AdminNetworkPolicy>;
using BaselineAdminNetworkPolicyLister = Lister<BaselineAdminNetworkPolicy>;
using ClusterNetworkPolicyLister = Lister<ClusterNetworkPolicy>;

// ---- template definitions

template <class F>
Status WatchCache::forEachByIndex(std::string_view indexName, std::string_view key, F&& f) const {
  ReaderLock lock(mu_);
  const Index* index = findIndex(indexName);
  if (index == nullptr) return unknownIndex(indexName);
  auto it = index->buckets.find(key);
  if (it == index->buckets.end()) return okStatus();
  for (const Member& m : it->second.members()) {
    if (!cache_internal::visit(f, m.obj)) break;
  }
  return okStatus();
}

template <class F>
void WatchCache::forEachInNamespace(std::string_view ns, F&& f) const {
  ReaderLock lock(mu_);
  const BucketMap& buckets = indexes_[0]->buckets;
  auto it = buckets.find(ns);
  if (it == buckets.end()) return;
  for (const Member& m : it->second.members()) {
    if (!cache_internal::visit(f, m.obj)) break;
  }
}

template <class F>
void WatchCache::forEach(F&& f) const {
  ReaderLock lock(mu_);
  for (const auto& [key, entry] : items_) {
    if (!cache_internal::visit(f, entry.obj)) break;
  }
}

template <class T>
std::shared_ptr<const T> Lister<T>::get(std::string_view ns, std::string_view name) const {
  if (ns.empty()) return get(name);
  char buf[320];
  if (ns.size() + 1 + name.size() <= sizeof buf) {
    ns.copy(buf, ns.size());
    buf[ns.size()] = '/';
    name.copy(buf + ns.size() + 1, name.size());
    return get(std::string_view(buf, ns.size() + 1 + name.size()));
  }
  std::string key;
  key.reserve(ns.size() + 1 + name.size());
  key.append(ns).append("/").append(name);
  return get(key);
}

}  // namespace quellbar
