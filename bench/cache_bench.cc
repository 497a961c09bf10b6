// Targets (the controller's packet path and change handlers read the caches this way):
// - an index lookup by key in a cache of 100,000 pods, the caller's work included (finding
//   the running pod among the matches, as the pod-by-address lookup does): at most 100 ns;
// - walking the NetworkPolicies of one namespace (1,000 policies over 100 namespaces) and
//   matching each policy's pod selector against a pod's labels: at most 1 µs;
// - memory: whole-process RSS after storing 100,000 realistic decoded pods at most 100 MiB
//   (BM_StorePods reports it as rss_MiB; it runs first, before the other benchmarks add their
//   own data).
// Without a target of its own (the agent's start is startup_bench's): a listing of 100,000
// decoded pods replace()d into a new cache set up as the controller sets it up (the three
// indexes, the transform, a handler), until the handler has heard of every pod
// (BM_ReplaceInitialListing).
#include <benchmark/benchmark.h>
#include <fmt/format.h>
#include <malloc.h>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "cache/watch_cache.h"
#include "clusterobjects/decode.h"
#include "clusterobjects/objects.h"

namespace quellbar {
namespace {

constexpr int kPods = 100000;
constexpr int kNamespaces = 100;
constexpr int kPolicies = 1000;

// A pod as the cluster sends it: labels, annotations, owner, managed fields, two containers,
// status with an IPv4 and an IPv6 address.
std::string podJson(int i) {
  const std::string hash = fmt::format("{:08x}", uint32_t(i) * 2654435761u);
  const std::string app = fmt::format("app-{}", i % 997);
  const std::string ip4 = fmt::format("10.{}.{}.{}", (i >> 16) & 255, (i >> 8) & 255, i & 255);
  const std::string ip6 = fmt::format("fd00:10::{:x}:{:x}", i >> 16, i & 0xffff);
  return fmt::format(
      R"({{"metadata":{{"name":"pod-{:06d}-{}","namespace":"ns-{}","generateName":"{}-{}-",)"
      R"("resourceVersion":"{}","uid":"6f1c{:08x}-0000-4000-8000-00000000{:04x}",)"
      R"("labels":{{"app":"{}","pod-template-hash":"{}","tier":"backend","team":"team-{}","version":"v{}"}},)"
      R"("annotations":{{"corvane.io/created-by":"deployment-controller","prometheus.io/scrape":"true","prometheus.io/port":"9090"}},)"
      R"("ownerReferences":[{{"apiVersion":"apps/v1","kind":"ReplicaSet","name":"{}-{}","uid":"0d5c1a2e-1111-4222-8333-{:012x}","controller":true,"blockOwnerDeletion":true}}],)"
      R"("managedFields":[{{"manager":"kube-controller-manager","operation":"Update","apiVersion":"v1","time":"2025-01-01T00:00:00Z","fieldsType":"FieldsV1","fieldsV1":{{"f:metadata":{{"f:generateName":{{}},"f:labels":{{".":{{}},"f:app":{{}},"f:pod-template-hash":{{}}}}}},"f:spec":{{"f:containers":{{}}}}}}}},)"
      R"({{"manager":"kubelet","operation":"Update","apiVersion":"v1","time":"2025-01-01T00:00:00Z","fieldsType":"FieldsV1","subresource":"status","fieldsV1":{{"f:status":{{"f:conditions":{{}},"f:podIPs":{{}},"f:phase":{{}}}}}}}}]}},)"
      R"("spec":{{"nodeName":"node-{}","serviceAccountName":"default","restartPolicy":"Always","dnsPolicy":"ClusterFirst",)"
      R"("containers":[{{"name":"server","image":"registry.example/{}:1.{}","ports":[{{"name":"http","containerPort":8080}},{{"name":"metrics","containerPort":9090,"protocol":"TCP"}}],)"
      R"("env":[{{"name":"POD_NAME","value":"x"}},{{"name":"LOG_LEVEL","value":"info"}}],"resources":{{"requests":{{"cpu":"100m","memory":"128Mi"}},"limits":{{"memory":"256Mi"}}}}}},)"
      R"({{"name":"sidecar","image":"registry.example/proxy:2.1","ports":[{{"name":"dns","containerPort":53,"protocol":"UDP"}}]}}]}},)"
      R"("status":{{"phase":"Running","hostIP":"192.168.0.{}","podIP":"{}","podIPs":[{{"ip":"{}"}},{{"ip":"{}"}}],"startTime":"2025-01-01T00:00:00Z","qosClass":"Burstable",)"
      R"("conditions":[{{"type":"Ready","status":"True","lastTransitionTime":"2025-01-01T00:00:00Z"}}]}}}})",
      i, hash.substr(0, 5), i % kNamespaces, app, hash, i + 1, i, i & 0xffff, app, hash, i % 13,
      i % 4, app, hash, uint64_t(i), i % 100, app, i % 7, i % 100, ip4, ip4, ip6);
}

std::string ip4Of(int i) {
  return fmt::format("10.{}.{}.{}", (i >> 16) & 255, (i >> 8) & 255, i & 255);
}

// The pod address index and transform the controller installs.
std::vector<std::string> podIPKeys(const Object& obj) {
  auto* p = obj.kind == Kind::kPod ? static_cast<const Pod*>(&obj) : nullptr;
  if (p == nullptr || p->spec.hostNetwork) return {};
  std::vector<std::string> keys;
  for (const PodIP& ip : p->status.podIPs) keys.push_back(ip.ip);
  return keys;
}

ObjectPtr stripManagedFields(ObjectPtr obj) {
  auto p = objectAs<Pod>(obj);
  return p ? Pod::withoutManagedFields(std::move(p)) : obj;
}

long rssKiB() {
  FILE* f = std::fopen("/proc/self/status", "r");
  if (f == nullptr) return -1;
  char line[256];
  long kib = -1;
  while (std::fgets(line, sizeof line, f)) {
    if (std::strncmp(line, "VmRSS:", 6) == 0) kib = std::strtol(line + 6, nullptr, 10);
  }
  std::fclose(f);
  return kib;
}

// Bytes the allocator has handed out and not yet had back (what the objects really hold,
// without the free memory it keeps).
double heapInUseMiB() {
  const struct mallinfo2 mi = mallinfo2();
  return double(mi.uordblks + mi.hblkhd) / (1024.0 * 1024.0);
}

// The pod cache, filled once (decoding one pod at a time, as a reflector does) and shared by
// the benchmarks.
WatchCache& podCache() {
  static WatchCache* cache = [] {
    auto* c = new WatchCache(Kind::kPod);
    (void)c->addIndex("podIPKeyIndex", podIPKeys);
    (void)c->setTransform(stripManagedFields);
    std::vector<ObjectPtr> pods;
    pods.reserve(kPods);
    for (int i = 0; i < kPods; ++i) {
      auto pod = decodeObject(Kind::kPod, podJson(i));
      if (!pod) {
        std::fprintf(stderr, "decode: %s\n", pod.error().message().c_str());
        std::abort();
      }
      pods.push_back(std::move(*pod));
    }
    c->replace(std::move(pods), "1");
    c->start();
    return c;
  }();
  return *cache;
}

void BM_StorePods(benchmark::State& state) {
  const long before = rssKiB();
  for (auto _ : state) benchmark::DoNotOptimize(&podCache());
  state.counters["pods"] = double(podCache().size());
  state.counters["rss_MiB"] = double(rssKiB()) / 1024.0;
  state.counters["rss_before_MiB"] = double(before) / 1024.0;
  state.counters["heap_MiB"] = heapInUseMiB();
}
BENCHMARK(BM_StorePods)->Iterations(1)->Unit(benchmark::kMillisecond);

// What the pod-by-address lookup does with the matches: the first running pod, else the first.
// One reference count is taken in the usual case (one match, running).
ObjectPtr podForIP(const WatchCache& cache, std::string_view ip) {
  ObjectPtr found;
  (void)cache.forEachByIndex("podIPKeyIndex", ip, [&](const ObjectPtr& o) {
    if (static_cast<const Pod&>(*o).status.phase == "Running") {
      found = o;
      return false;
    }
    if (found == nullptr) found = o;
    return true;
  });
  return found;
}

// The same address again and again: the entries stay in the processor's caches.
void BM_PodByIPHot(benchmark::State& state) {
  const WatchCache& cache = podCache();
  const std::string ip = ip4Of(4242);
  for (auto _ : state) benchmark::DoNotOptimize(podForIP(cache, ip));
}
BENCHMARK(BM_PodByIPHot);

// A different pod each time, in random order over all 100,000: mostly memory misses.
void BM_PodByIPSpread(benchmark::State& state) {
  const WatchCache& cache = podCache();
  std::vector<std::string> ips;
  for (int i = 0; i < kPods; ++i) ips.push_back(ip4Of(i));
  std::shuffle(ips.begin(), ips.end(), std::mt19937(1));
  size_t n = 0;
  for (auto _ : state) {
    benchmark::DoNotOptimize(podForIP(cache, ips[n]));
    if (++n == ips.size()) n = 0;
  }
}
BENCHMARK(BM_PodByIPSpread);

// A few hundred pods in rotation, as on a node with busy pods.
void BM_PodByIPNodeSized(benchmark::State& state) {
  const WatchCache& cache = podCache();
  std::vector<std::string> ips;
  for (int i = 0; i < 256; ++i) ips.push_back(ip4Of(i * 389 % kPods));
  size_t n = 0;
  for (auto _ : state) {
    benchmark::DoNotOptimize(podForIP(cache, ips[n]));
    n = (n + 1) & 255;
  }
}
BENCHMARK(BM_PodByIPNodeSized);

WatchCache& policyCache() {
  static WatchCache* cache = [] {
    auto* c = new WatchCache(Kind::kNetworkPolicy);
    std::vector<ObjectPtr> policies;
    for (int i = 0; i < kPolicies; ++i) {
      auto json = fmt::format(
          R"({{"metadata":{{"name":"np-{}","namespace":"ns-{}","resourceVersion":"{}"}},)"
          R"("spec":{{"podSelector":{{"matchLabels":{{"app":"app-{}"}},)"
          R"("matchExpressions":[{{"key":"tier","operator":"In","values":["backend","web"]}}]}},)"
          R"("ingress":[{{"from":[{{"podSelector":{{"matchLabels":{{"team":"team-1"}}}}}}],)"
          R"("ports":[{{"port":8080}}]}}]}}}})",
          i, i % kNamespaces, i + 1, i % 997);
      auto np = decodeObject(Kind::kNetworkPolicy, json);
      if (!np) {
        std::fprintf(stderr, "decode: %s\n", np.error().message().c_str());
        std::abort();
      }
      policies.push_back(std::move(*np));
    }
    c->replace(std::move(policies), "1");
    return c;
  }();
  return *cache;
}

// 100,000 pods decoded once, for the listing benchmark.
const std::vector<ObjectPtr>& decodedPods() {
  static const std::vector<ObjectPtr>* pods = [] {
    auto* out = new std::vector<ObjectPtr>;
    out->reserve(kPods);
    for (int i = 0; i < kPods; ++i) {
      auto pod = decodeObject(Kind::kPod, podJson(i));
      if (!pod) std::abort();
      out->push_back(std::move(*pod));
    }
    return out;
  }();
  return *pods;
}

// The first replace() of a listing into a new cache with the controller's indexes, transform
// and a handler, until the handler has been called for every pod.
void BM_ReplaceInitialListing(benchmark::State& state) {
  const std::vector<ObjectPtr>& pods = decodedPods();
  for (auto _ : state) {
    state.PauseTiming();
    auto cache = std::make_unique<WatchCache>(Kind::kPod);
    (void)cache->addIndex("podIPKeyIndex", podIPKeys);
    (void)cache->addIndex("localPodNamespaceIndex", [](const Object& obj) {
      const auto& pod = static_cast<const Pod&>(obj);
      return pod.spec.nodeName == "node-7" ? std::vector<std::string>{pod.metadata.namespace_}
                                           : std::vector<std::string>{};
    });
    (void)cache->setTransform(stripManagedFields);
    std::atomic<int> heard{0};
    cache->addEventHandler(EventHandlers{.onAdd = [&](const ObjectPtr& obj) {
      if (static_cast<const Pod&>(*obj).spec.nodeName == "node-7") benchmark::DoNotOptimize(obj);
      heard.fetch_add(1, std::memory_order_release);
    }});
    cache->start();
    std::vector<ObjectPtr> listing = pods;
    state.ResumeTiming();
    cache->replace(std::move(listing), "1");
    while (heard.load(std::memory_order_acquire) < kPods) std::this_thread::yield();
    state.PauseTiming();
    cache.reset();
    state.ResumeTiming();
  }
  state.counters["pods"] = kPods;
}
BENCHMARK(BM_ReplaceInitialListing)->Unit(benchmark::kMillisecond)->Iterations(5);

// The policies of one namespace that select a pod: walk and match, no allocation.
void BM_PoliciesOfNamespaceVisit(benchmark::State& state) {
  const WatchCache& cache = policyCache();
  ObjectPtr pod = podForIP(podCache(), ip4Of(7));  // pod 7 lives in ns-7
  const Labels& labels = pod->metadata.labels;
  for (auto _ : state) {
    int selected = 0;
    cache.forEachInNamespace("ns-7", [&](const ObjectPtr& o) {
      selected += static_cast<const NetworkPolicy&>(*o).spec.podSelector.matches(labels);
    });
    benchmark::DoNotOptimize(selected);
  }
}
BENCHMARK(BM_PoliciesOfNamespaceVisit);

// The allocating form: the namespace's policies as a vector.
void BM_PoliciesOfNamespaceList(benchmark::State& state) {
  const WatchCache& cache = policyCache();
  const Selector everything;
  for (auto _ : state) benchmark::DoNotOptimize(cache.listInNamespace("ns-7", everything));
}
BENCHMARK(BM_PoliciesOfNamespaceList);

}  // namespace
}  // namespace quellbar

BENCHMARK_MAIN();
