/*
 * Implements WatchCache, an in-memory store of one kind's objects keyed by objectKey, with
 * secondary indexes and asynchronous notifications. Writers serialise on writeMu_ and take the
 * reader/writer lock mu_ only while they touch items_ or the indexes; transforms and index keys
 * are computed before that. Each entry keeps Slots pointing into index buckets, and each bucket
 * member points back at its slot, so memberships are removed without searching. Changes become
 * Notifications carrying a snapshot of the handler list. They are queued under notifyMu_ and
 * delivered in order by the single notifier thread that start() creates.
 */
#include "cache/watch_cache.h"

#include <algorithm>
#include <cstdlib>
#include <exception>
#include <unordered_set>

#include "log/panic.h"

namespace quellbar {
namespace {

std::vector<std::string> namespaceKeys(const Object& obj) { return {obj.metadata.namespace_}; }

// Keeps the first occurrence of each key, in order.
void dedupe(std::vector<std::string>& keys) {
  // Each key is searched for among those already kept, so {a,b,a,c} becomes {a,b,c}; the cost
  // grows with the square of the count.
  if (keys.size() < 2) return;
  size_t kept = 0;
  for (size_t i = 0; i < keys.size(); ++i) {
    const auto end = keys.begin() + static_cast<std::ptrdiff_t>(kept);
    if (std::find(keys.begin(), end, keys[i]) == end) {
      // A key is moved only when an earlier duplicate has left a gap before it.
      if (kept != i) keys[kept] = std::move(keys[i]);
      ++kept;
    }
  }
  keys.resize(kept);
}

}  // namespace

// A tombstone's key is split at its first slash, so "ns/a" gives namespace "ns" and name "a", and
// a key without a slash is all name. The result views the deleted value's strings, and a null
// object gives nullopt.
std::optional<DeletedName> deletedObjectName(const DeletedObject& deleted) {
  if (const ObjectPtr* obj = std::get_if<ObjectPtr>(&deleted)) {
    if (*obj == nullptr) return std::nullopt;
    return DeletedName{(*obj)->metadata.namespace_, (*obj)->metadata.name};
  }
  DeletedName out;
  out.name = std::get<Tombstone>(deleted).key;
  if (const size_t slash = out.name.find('/'); slash != std::string_view::npos) {
    out.namespace_ = out.name.substr(0, slash);
    out.name.remove_prefix(slash + 1);
  }
  return out;
}

WatchCache::WatchCache(Kind kind, Logger log)
    : kind_(kind),
      log_(std::move(log)),
      handlers_(std::make_shared<const std::vector<EventHandlers>>()) {
  // Index 0 is always the namespace index, present before any object is stored.
  WriterLock lock(mu_);
  auto ns = std::make_unique<Index>();
  ns->name = std::string(kNamespaceIndex);
  ns->fn = namespaceKeys;
  indexes_.push_back(std::move(ns));
}

WatchCache::~WatchCache() { stop(); }

// ---- configuration

Status WatchCache::addIndex(std::string name, IndexFunc fn) {
  MutexLock w(writeMu_);
  // Indexes cannot be added once the cache has stopped; a started cache still accepts them and
  // indexes what it already holds.
  if (stopped_.load()) {
    return Error::format(Code::kFailedPrecondition, "cannot add index {}: the {} cache has stopped",
                         name, kindName(kind_));
  }
  if (!fn) return Error::format(Code::kInvalidArgument, "index {} has no index function", name);
  WriterLock lock(mu_);
  if (findIndex(name) != nullptr) {
    return Error::format(Code::kAlreadyExists, "index {} already exists", name);
  }
  auto index = std::make_unique<Index>();
  index->name = std::move(name);
  index->fn = std::move(fn);
  indexes_.push_back(std::move(index));
  const uint32_t i = uint32_t(indexes_.size() - 1);
  // Index what is stored. The new memberships go last (slots are in index order); the grown
  // slot vectors move, so every member is pointed at its slot's new place.
  for (auto& [key, entry] : items_) {
    std::vector<std::string> keys = indexes_[i]->fn(*entry.obj);
    dedupe(keys);
    if (keys.empty()) continue;
    std::vector<Slot> slots;
    // The reserve covers both old and new slots, so the push_backs below never reallocate and
    // every &slots.back() stays valid.
    slots.reserve(entry.slots.size() + keys.size());
    for (const Slot& s : entry.slots) {
      slots.push_back(s);
      s.bucket->second.members()[s.pos].slot = &slots.back();
    }
    for (std::string& k : keys) link(slots, entry.obj, i, std::move(k));
    entry.slots = std::move(slots);
  }
  return okStatus();
}

Status WatchCache::setTransform(TransformFunc fn) {
  MutexLock w(writeMu_);
  // start() sets started_ under this same writeMu_, so a transform is either in place before the
  // cache starts or rejected.
  if (started_.load() || stopped_.load()) {
    return Error::format(Code::kFailedPrecondition,
                         "cannot set the transform of the {} cache: it has already started",
                         kindName(kind_));
  }
  transform_ = std::move(fn);
  return okStatus();
}

void WatchCache::addEventHandler(EventHandlers handlers) {
  MutexLock w(writeMu_);
  // Only the new handlers get an add for each stored object; earlier handlers are not told again.
  auto alone = std::make_shared<const std::vector<EventHandlers>>(1, handlers);
  std::vector<Notification> initial;
  {
    ReaderLock lock(mu_);
    initial.reserve(items_.size());
    for (const auto& [key, entry] : items_) {
      initial.push_back(Notification{Notification::Type::kAdd, entry.obj, nullptr, {}, alone});
    }
  }
  // handlers_ is replaced by a new vector, never changed in place, so queued notifications keep
  // the list they were made with.
  auto all = std::make_shared<std::vector<EventHandlers>>(*handlers_);
  all->push_back(std::move(handlers));
  handlers_ = std::move(all);
  // writeMu_ is still held, so no write can queue a change between the snapshot and these adds;
  // the new handlers see the stored state before any later change.
  enqueue(std::move(initial));
}

// ---- lifecycle

void WatchCache::start() {
  MutexLock l(lifecycleMu_);
  // start() takes effect at most once, and a stopped cache can never be started.
  if (started_.load() || stopped_.load()) return;
  {
    MutexLock w(writeMu_);  // a setTransform() in progress finishes first
    started_.store(true);
  }
  // One notifier thread delivers every notification in queue order.
  notifier_ =
      std::jthread([this](std::stop_token stop) { runTask(log_, [&] { deliverLoop(stop); }); });
}

void WatchCache::stop() {
  MutexLock l(lifecycleMu_);
  if (stopped_.load()) return;
  {
    MutexLock w(writeMu_);
    stopped_.store(true);
  }
  // A cache stopped without start() has no thread to join.
  if (notifier_.joinable()) {
    notifier_.request_stop();
    notifier_.join();
  }
  MutexLock n(notifyMu_);
  // Once the notifier has been joined, queued notifications are dropped undelivered.
  pending_.clear();
}

bool WatchCache::started() const { return started_.load(); }
bool WatchCache::stopped() const { return stopped_.load(); }

// ---- writes

ObjectPtr WatchCache::transformed(ObjectPtr obj) {
  if (!transform_) return obj;
  ObjectPtr t = transform_(obj);
  // A transform that returns null leaves the object as it was.
  return t != nullptr ? t : obj;
}

WatchCache::IndexKeys WatchCache::keysOf(const Object& obj) const {
  // Indexes change only under writeMu_, which the caller holds: the keys stay valid for the
  // write that follows.
  ReaderLock lock(mu_);
  // keys[i] holds the keys of index i, deduplicated, in the index order that slots follow.
  IndexKeys keys(indexes_.size());
  for (size_t i = 0; i < indexes_.size(); ++i) {
    keys[i] = indexes_[i]->fn(obj);
    dedupe(keys[i]);
  }
  return keys;
}

void WatchCache::link(std::vector<Slot>& slots, const ObjectPtr& obj, uint32_t index,
                      std::string key) {
  auto it = indexes_[index]->buckets.try_emplace(std::move(key)).first;
  Bucket& bucket = it->second;
  // The slot records the bucket and the member's position in it, and the member points back at the
  // slot.
  slots.push_back(Slot{&*it, index, uint32_t(bucket.members().size())});
  bucket.add(Member{obj, &slots.back()});
}

void WatchCache::Bucket::add(Member m) {
  // One member is kept inline in one_, which is empty while one_.slot is null; a second member
  // moves both into many_.
  if (many_) {
    many_->push_back(std::move(m));
  } else if (one_.slot == nullptr) {
    one_ = std::move(m);
  } else {
    many_ = std::make_unique<std::vector<Member>>();
    many_->reserve(2);
    many_->push_back(std::exchange(one_, Member{}));
    many_->push_back(std::move(m));
  }
}

void WatchCache::Bucket::removeLast() {
  if (!many_) {
    one_ = Member{};
    return;
  }
  many_->pop_back();
  // When only one member is left, it goes back inline.
  if (many_->size() == 1) {
    one_ = std::move(many_->front());
    many_.reset();
  }
}

void WatchCache::unlink(Slot& slot) {
  Bucket& bucket = slot.bucket->second;
  std::span<Member> members = bucket.members();
  const uint32_t pos = slot.pos;
  // The last member fills the gap and its slot learns its new position. With members [x,y,z],
  // removing x at 0 moves z to 0, sets z's slot pos to 0 and drops the last element.
  if (pos + 1 != members.size()) {
    members[pos] = std::move(members.back());
    members[pos].slot->pos = pos;
  }
  bucket.removeLast();
  // Empty buckets are erased, so a key no object has is absent from the index.
  if (bucket.members().empty()) {
    BucketMap& buckets = indexes_[slot.index]->buckets;
    buckets.erase(buckets.find(slot.bucket->first));
  }
  slot.bucket = nullptr;
}

ObjectPtr WatchCache::upsertLocked(const std::string& key, const ObjectPtr& obj, IndexKeys keys,
                                   uint64_t listed) {
  // total is the number of slots the entry will hold, and the reserves keep its slot vector from
  // reallocating while members point into it.
  size_t total = 0;
  for (const auto& k : keys) total += k.size();
  auto [it, inserted] = items_.try_emplace(key);
  // listed records the listing the entry came from, which finishListing() compares with listing_.
  it->second.listed = listed;
  if (inserted) {
    Entry& entry = it->second;
    entry.obj = obj;
    entry.slots.reserve(total);
    for (uint32_t i = 0; i < keys.size(); ++i) {
      for (std::string& k : keys[i]) link(entry.slots, obj, i, std::move(k));
    }
    // A null result tells the caller the key was new, so the change is an add.
    return nullptr;
  }
  Entry& entry = it->second;
  ObjectPtr old = std::move(entry.obj);
  entry.obj = obj;
  // Per index: when the keys are the same (the usual case: a status change), the object is
  // swapped in place; otherwise its memberships there are dropped and made anew.
  std::vector<Slot> slots;
  slots.reserve(total);
  size_t s = 0;
  for (uint32_t i = 0; i < keys.size(); ++i) {
    const size_t begin = s;
    while (s < entry.slots.size() && entry.slots[s].index == i) ++s;
    bool same = s - begin == keys[i].size();
    for (size_t j = 0; same && j < keys[i].size(); ++j) {
      // Keys are compared by position, so the same keys in another order count as changed and are
      // linked anew.
      same = entry.slots[begin + j].bucket->first == keys[i][j];
    }
    if (same) {
      for (size_t j = begin; j < s; ++j) {
        slots.push_back(entry.slots[j]);
        Member& m = slots.back().bucket->second.members()[slots.back().pos];
        m.obj = obj;
        // The slot moves to the new vector, so its member is pointed at the new place.
        m.slot = &slots.back();
      }
    } else {
      // unlink may move another object's member into the gap and update that member's slot; these
      // old slots are discarded with the old vector.
      for (size_t j = begin; j < s; ++j) unlink(entry.slots[j]);
      for (std::string& k : keys[i]) link(slots, obj, i, std::move(k));
    }
  }
  entry.slots = std::move(slots);
  return old;
}

ObjectPtr WatchCache::eraseLocked(std::string_view key) {
  auto it = items_.find(key);
  // An unknown key changes nothing and returns null, so callers notify no delete.
  if (it == items_.end()) return nullptr;
  for (Slot& s : it->second.slots) unlink(s);
  ObjectPtr old = std::move(it->second.obj);
  items_.erase(it);
  return old;
}

WatchCache::Notification WatchCache::notification(Notification::Type type, ObjectPtr obj,
                                                  ObjectPtr oldObj) {
  // Each notification snapshots the current handler list.
  return Notification{type, std::move(obj), std::move(oldObj), {}, handlers_};
}

void WatchCache::upsert(ObjectPtr obj) {
  if (obj == nullptr) return;
  obj = transformed(std::move(obj));
  // The key is taken from the transformed object.
  const std::string key = objectKey(*obj);
  IndexKeys keys = keysOf(*obj);
  ObjectPtr old;
  {
    WriterLock lock(mu_);
    old = upsertLocked(key, obj, std::move(keys));
  }
  // With no handlers nothing is queued; handlers added later learn of the object through
  // addEventHandler's initial adds.
  if (handlers_->empty()) return;
  std::vector<Notification> batch;
  if (old != nullptr) {
    batch.push_back(notification(Notification::Type::kUpdate, std::move(obj), std::move(old)));
  } else {
    batch.push_back(notification(Notification::Type::kAdd, std::move(obj)));
  }
  enqueue(std::move(batch));
}

bool WatchCache::storeListed(const std::string& key, ObjectPtr obj, bool mayHold, bool notify,
                             std::vector<Notification>& batch) {
  // An object whose resource version the cache already holds has not changed: it is kept as
  // stored, untransformed and unnotified.
  if (mayHold) {
    ReaderLock lock(mu_);
    auto it = items_.find(key);
    if (it != items_.end() &&
        it->second.obj->metadata.resourceVersion == obj->metadata.resourceVersion) {
      it->second.listed = listing_;  // only writers, who hold writeMu_, touch it
      return false;
    }
  }
  obj = transformed(std::move(obj));
  IndexKeys indexKeys = keysOf(*obj);
  ObjectPtr old;
  {
    WriterLock lock(mu_);
    old = upsertLocked(key, obj, std::move(indexKeys), listing_);
  }
  if (!notify) return true;
  if (old != nullptr) {
    batch.push_back(notification(Notification::Type::kUpdate, std::move(obj), std::move(old)));
  } else {
    batch.push_back(notification(Notification::Type::kAdd, std::move(obj)));
  }
  return true;
}

void WatchCache::addListed(std::vector<ObjectPtr> objects, bool first) {
  MutexLock w(writeMu_);
  // A true `first` opens a new listing, and listing_ advances so that entries no page of it
  // touches keep an older number.
  if (first) {
    ++listing_;
    ReaderLock lock(mu_);
    // Whether the cache was empty when the listing began decides, for every page, whether stored
    // resource versions are compared.
    listingFromEmpty_ = items_.empty();
  }
  const bool notify = !handlers_->empty();
  std::vector<Notification> batch;
  if (notify) batch.reserve(objects.size());
  std::string key;
  for (ObjectPtr& obj : objects) {
    if (obj == nullptr) continue;
    key = objectKey(*obj);
    // A listing into an empty cache meets only its own objects, and a key listed twice is
    // stored again.
    storeListed(key, std::move(obj), !listingFromEmpty_, notify, batch);
  }
  // Pages remove nothing; keys that vanished are dropped only by finishListing().
  enqueue(std::move(batch));
}

void WatchCache::finishListing(const std::string& resourceVersion) {
  MutexLock w(writeMu_);
  const bool notify = !handlers_->empty();
  std::vector<Notification> batch;
  // A listing into an empty cache stored every key the cache holds.
  std::vector<std::string> gone;
  // Entries with an older listing number appeared in no page of this listing and are removed, each
  // reported as a tombstone.
  if (!listingFromEmpty_) {
    ReaderLock lock(mu_);
    for (const auto& [key, entry] : items_) {
      if (entry.listed != listing_) gone.push_back(key);
    }
  }
  removeGone(std::move(gone), notify, batch);
  {
    WriterLock lock(mu_);
    listResourceVersion_ = resourceVersion;
  }
  // synced_ is set only after the removals and the list resource version are in place.
  synced_.store(true, std::memory_order_release);
  enqueue(std::move(batch));
}

void WatchCache::removeGone(std::vector<std::string> gone, bool notify,
                            std::vector<Notification>& batch) {
  for (std::string& key : gone) {
    ObjectPtr old;
    {
      WriterLock lock(mu_);
      old = eraseLocked(key);
    }
    // A key already removed in the meantime gives no notification.
    if (!notify || old == nullptr) continue;
    Notification n = notification(Notification::Type::kDelete, std::move(old));
    // The key is kept, so deliver() reports this delete as a Tombstone rather than a plain object.
    n.tombstoneKey = std::move(key);
    batch.push_back(std::move(n));
  }
}

// add() and update() share upsert(), which reports an add or an update depending on whether the
// key was already stored.
void WatchCache::add(ObjectPtr obj) {
  MutexLock w(writeMu_);
  upsert(std::move(obj));
}

void WatchCache::update(ObjectPtr obj) {
  MutexLock w(writeMu_);
  upsert(std::move(obj));
}

void WatchCache::remove(ObjectPtr obj) {
  MutexLock w(writeMu_);
  if (obj == nullptr) return;
  // The object is transformed before keying, so it finds the key that the stored, transformed
  // object has.
  obj = transformed(std::move(obj));
  const std::string key = objectKey(*obj);
  ObjectPtr old;
  {
    WriterLock lock(mu_);
    old = eraseLocked(key);
  }
  if (old == nullptr || handlers_->empty()) return;
  std::vector<Notification> batch;
  // The delete carries the transformed object passed in, not the one that was stored.
  batch.push_back(notification(Notification::Type::kDelete, std::move(obj)));
  enqueue(std::move(batch));
}

void WatchCache::replace(std::vector<ObjectPtr> objects, const std::string& resourceVersion) {
  MutexLock w(writeMu_);
  const bool notify = !handlers_->empty();
  std::vector<Notification> batch;
  if (notify) batch.reserve(objects.size());
  // The first listing of a cache (or any listing into an empty one) finds nothing stored:
  // nothing to compare with and nothing gone, and the store can be sized once.
  bool wasEmpty = false;
  {
    WriterLock lock(mu_);
    wasEmpty = items_.empty();
    // Only an empty store is sized up front, to the listing's length.
    if (wasEmpty) items_.reserve(objects.size());
  }

  // The keys of the listing live in one buffer and are deduplicated by sorting, not in a
  // string and a hash node per object: those small blocks, allocated before the objects are
  // stored and freed after, would stay behind as holes between the stored objects, resident
  // for as long as the cache lives.
  std::string keyText;
  // keyEnds[i] is where object i's key ends in keyText; a null object adds no text, so its key is
  // empty.
  std::vector<size_t> keyEnds(objects.size());
  for (size_t i = 0; i < objects.size(); ++i) {
    if (objects[i] != nullptr) keyText += objectKey(*objects[i]);
    keyEnds[i] = keyText.size();
  }
  auto keyOf = [&](size_t i) {
    // With keys "ns/a" and "ns/b", keyText is "ns/ans/b" and keyEnds is {4,8}, so keyOf(1) is the
    // substring from 4 of length 4, "ns/b".
    const size_t begin = i == 0 ? 0 : keyEnds[i - 1];
    return std::string_view(keyText).substr(begin, keyEnds[i] - begin);
  };
  // The objects by key, each key once: the last object of a key counts, as if the listing had
  // been applied in order.
  std::vector<size_t> byKey;
  byKey.reserve(objects.size());
  for (size_t i = 0; i < objects.size(); ++i) {
    if (objects[i] != nullptr) byKey.push_back(i);
  }
  // stable_sort keeps equal keys in listing order, so the last element of each run is the key's
  // last occurrence.
  std::stable_sort(byKey.begin(), byKey.end(),
                   [&](size_t a, size_t b) { return keyOf(a) < keyOf(b); });
  std::vector<bool> counts(objects.size(), false);
  for (size_t j = 0; j < byKey.size(); ++j) {
    // For a listing [a, b, a], byKey sorts to [0,2,1]; objects 2 and 1 end their runs and count,
    // and object 0 is skipped.
    if (j + 1 == byKey.size() || keyOf(byKey[j]) != keyOf(byKey[j + 1])) counts[byKey[j]] = true;
  }
  // Binary search over the sorted byKey.
  auto listed = [&](std::string_view key) {
    auto it = std::lower_bound(byKey.begin(), byKey.end(), key,
                               [&](size_t a, std::string_view k) { return keyOf(a) < k; });
    return it != byKey.end() && keyOf(*it) == key;
  };

  std::string key;
  size_t listedKeys = 0;
  for (size_t i = 0; i < objects.size(); ++i) {
    if (!counts[i]) continue;
    ++listedKeys;
    key.assign(keyOf(i));
    // Stored resource versions are compared only when the store was not empty before this listing.
    storeListed(key, std::move(objects[i]), !wasEmpty, notify, batch);
  }

  // Every listed key is stored now: when the store holds no more keys than that, none is gone
  // (the usual case after a first listing that came in pages through addListed()).
  std::vector<std::string> gone;
  bool mayBeGone = false;
  {
    ReaderLock lock(mu_);
    mayBeGone = items_.size() != listedKeys;
  }
  // Between the two read locks only this writer, which holds writeMu_, can change items_.
  if (mayBeGone) {
    ReaderLock lock(mu_);
    for (const auto& [key, entry] : items_) {
      if (!listed(key)) gone.push_back(key);
    }
  }
  removeGone(std::move(gone), notify, batch);

  {
    WriterLock lock(mu_);
    listResourceVersion_ = resourceVersion;
  }
  synced_.store(true, std::memory_order_release);
  enqueue(std::move(batch));
}

// ---- notifications

void WatchCache::enqueue(std::vector<Notification> batch) {
  // An empty batch neither takes the lock nor wakes the notifier.
  if (batch.empty()) return;
  {
    MutexLock lock(notifyMu_);
    for (Notification& n : batch) pending_.push_back(std::move(n));
  }
  // Only the notifier thread waits on this variable, so notify_one is enough.
  notifyCv_.notify_one();
}

void WatchCache::deliverLoop(std::stop_token stop) {
  while (true) {
    Notification n;
    {
      MutexLock lock(notifyMu_);
      // The wait returns once something is pending or stop is requested. The stop check comes
      // first, so on a stop the queued items stay undelivered.
      notifyCv_.wait(notifyMu_, stop, [this]() REQUIRES(notifyMu_) { return !pending_.empty(); });
      if (stop.stop_requested() || stopped_.load()) return;
      n = std::move(pending_.front());
      pending_.pop_front();
    }
    deliver(n);  // an exception of a handler ends the process at the top of the task
  }
}

void WatchCache::deliver(const Notification& n) {
  switch (n.type) {
    case Notification::Type::kAdd:
      // Handlers run in the order they were added, and a missing callback is skipped.
      for (const EventHandlers& h : *n.handlers) {
        if (h.onAdd) h.onAdd(n.obj);
      }
      break;
    case Notification::Type::kUpdate:
      for (const EventHandlers& h : *n.handlers) {
        if (h.onUpdate) h.onUpdate(n.oldObj, n.obj);
      }
      break;
    case Notification::Type::kDelete: {
      DeletedObject deleted =
          n.tombstoneKey ? DeletedObject(Tombstone{*n.tombstoneKey, n.obj}) : DeletedObject(n.obj);
      for (const EventHandlers& h : *n.handlers) {
        if (h.onDelete) h.onDelete(deleted);
      }
      break;
    }
  }
}

// ---- reads

const WatchCache::Index* WatchCache::findIndex(std::string_view name) const {
  // The index list is scanned linearly by name.
  for (const auto& index : indexes_) {
    if (index->name == name) return index.get();
  }
  return nullptr;
}

Status WatchCache::unknownIndex(std::string_view name) {
  return Error::format(Code::kNotFound, "index with name {} does not exist", name);
}

ObjectPtr WatchCache::get(std::string_view key) const {
  ReaderLock lock(mu_);
  auto it = items_.find(key);
  return it == items_.end() ? nullptr : it->second.obj;
}

size_t WatchCache::size() const {
  ReaderLock lock(mu_);
  return items_.size();
}

std::string WatchCache::listResourceVersion() const {
  ReaderLock lock(mu_);
  return listResourceVersion_;
}

std::vector<ObjectPtr> WatchCache::list() const {
  ReaderLock lock(mu_);
  std::vector<ObjectPtr> out;
  out.reserve(items_.size());
  for (const auto& [key, entry] : items_) out.push_back(entry.obj);
  return out;
}

// Every item is scanned and its labels matched; no index is used.
std::vector<ObjectPtr> WatchCache::list(const Selector& selector) const {
  ReaderLock lock(mu_);
  std::vector<ObjectPtr> out;
  for (const auto& [key, entry] : items_) {
    if (selector.matches(entry.obj->metadata.labels)) out.push_back(entry.obj);
  }
  return out;
}

std::vector<ObjectPtr> WatchCache::listInNamespace(std::string_view ns,
                                                   const Selector& selector) const {
  std::vector<ObjectPtr> out;
  forEachInNamespace(ns, [&](const ObjectPtr& obj) {
    if (selector.matches(obj->metadata.labels)) out.push_back(obj);
  });
  return out;
}

Result<std::vector<ObjectPtr>> WatchCache::byIndex(std::string_view indexName,
                                                   std::string_view key) const {
  std::vector<ObjectPtr> out;
  Status s = forEachByIndex(indexName, key, [&](const ObjectPtr& obj) { out.push_back(obj); });
  // A failing status is returned as the error; otherwise the objects collected so far are
  // returned.
  if (!s) return s.error();
  return out;
}

}  // namespace quellbar
