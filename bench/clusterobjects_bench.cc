// Targets on the development machine:
//   decoding realistic pod JSON (managed fields, several containers and ports): >= 300 MB/s
//   matching a pre-built selector of 3 requirements against a pod with 10 labels: <= 50 ns
//   memory held per decoded pod, as decoded and as the pod cache keeps it (counters
//   bytes_per_pod and bytes_per_trimmed_pod), for both pod forms below: <= 1 KiB
#include <benchmark/benchmark.h>
#include <fmt/format.h>
#include <malloc.h>

#include <string>
#include <vector>

#include "clusterobjects/decode.h"

namespace quellbar {
namespace {

// A pod as the API server sends it for a deployment replica: managed fields of two managers,
// three containers (five ports), ten labels, annotations, conditions and container statuses.
// The lean form has five labels and two containers (four ports), like most pods.
std::string podJSON(int i, bool lean = false) {
  std::string json = fmt::format(R"({{
  "metadata": {{
    "name": "checkout-7c9d8f6b5-{0:05d}", "generateName": "checkout-7c9d8f6b5-",
    "namespace": "shop-prod", "uid": "6b1c1f0e-7a3d-4c1e-9a0b-{0:012d}",
    "resourceVersion": "{1}", "creationTimestamp": "2024-05-01T10:00:00Z",
    "labels": {{"app": "checkout", "app.kubernetes.io/name": "checkout",
      "app.kubernetes.io/part-of": "shop", "app.kubernetes.io/version": "1.14.2",
      "pod-template-hash": "7c9d8f6b5", "tier": "backend", "team": "payments",
      "env": "prod", "region": "eu-west", "release": "stable"}},
    "annotations": {{"prometheus.io/scrape": "true", "prometheus.io/port": "9090",
      "kubectl.kubernetes.io/restartedAt": "2024-05-01T09:59:00Z"}},
    "ownerReferences": [{{"apiVersion": "apps/v1", "kind": "ReplicaSet",
      "name": "checkout-7c9d8f6b5", "uid": "0e9c", "controller": true,
      "blockOwnerDeletion": true}}],
    "managedFields": [
      {{"manager": "kube-controller-manager", "operation": "Update", "apiVersion": "v1",
        "time": "2024-05-01T10:00:00Z", "fieldsType": "FieldsV1",
        "fieldsV1": {{"f:metadata": {{"f:generateName": {{}}, "f:labels": {{".": {{}},
          "f:app": {{}}, "f:pod-template-hash": {{}}, "f:tier": {{}}, "f:team": {{}}}},
          "f:ownerReferences": {{".": {{}}, "k:{{\"uid\":\"0e9c\"}}": {{}}}}}},
          "f:spec": {{"f:containers": {{"k:{{\"name\":\"app\"}}": {{".": {{}}, "f:image": {{}},
            "f:name": {{}}, "f:ports": {{".": {{}}, "k:{{\"containerPort\":8080,\"protocol\":\"TCP\"}}":
            {{".": {{}}, "f:containerPort": {{}}, "f:name": {{}}, "f:protocol": {{}}}}}},
            "f:resources": {{".": {{}}, "f:limits": {{".": {{}}, "f:cpu": {{}}, "f:memory": {{}}}}}}}},
            "k:{{\"name\":\"sidecar\"}}": {{".": {{}}, "f:image": {{}}, "f:name": {{}}}}}},
          "f:dnsPolicy": {{}}, "f:enableServiceLinks": {{}}, "f:restartPolicy": {{}},
          "f:schedulerName": {{}}, "f:securityContext": {{}}, "f:terminationGracePeriodSeconds": {{}}}}}}}},
      {{"manager": "kubelet", "operation": "Update", "apiVersion": "v1",
        "time": "2024-05-01T10:00:05Z", "fieldsType": "FieldsV1", "subresource": "status",
        "fieldsV1": {{"f:status": {{"f:conditions": {{"k:{{\"type\":\"Ready\"}}": {{".": {{}},
          "f:lastProbeTime": {{}}, "f:lastTransitionTime": {{}}, "f:status": {{}}, "f:type": {{}}}}}},
          "f:containerStatuses": {{}}, "f:hostIP": {{}}, "f:phase": {{}}, "f:podIP": {{}},
          "f:podIPs": {{".": {{}}, "k:{{\"ip\":\"10.244.1.17\"}}": {{".": {{}}, "f:ip": {{}}}}}},
          "f:startTime": {{}}}}}}}}
    ]
  }},
  "spec": {{
    "volumes": [{{"name": "kube-api-access-x", "projected": {{"sources": [{{"serviceAccountToken":
      {{"expirationSeconds": 3607, "path": "token"}}}}], "defaultMode": 420}}}}],
    "containers": [
      {{"name": "app", "image": "registry.example.com/shop/checkout:1.14.2",
        "args": ["--listen=:8080", "--metrics=:9090"],
        "ports": [{{"name": "http", "containerPort": 8080, "protocol": "TCP"}},
                  {{"name": "metrics", "containerPort": 9090, "protocol": "TCP"}},
                  {{"name": "grpc", "containerPort": 9000}}],
        "resources": {{"limits": {{"cpu": "500m", "memory": "256Mi"}},
                       "requests": {{"cpu": "100m", "memory": "128Mi"}}}},
        "readinessProbe": {{"httpGet": {{"path": "/healthz", "port": 8080, "scheme": "HTTP"}},
          "periodSeconds": 10, "timeoutSeconds": 1}},
        "imagePullPolicy": "IfNotPresent"}},
      {{"name": "sidecar", "image": "registry.example.com/mesh/proxy:2.3",
        "ports": [{{"name": "proxy", "containerPort": 15001, "protocol": "TCP"}}]}},
      {{"name": "dns-cache", "image": "registry.example.com/dns/cache:1.0",
        "ports": [{{"name": "dns", "containerPort": 53, "protocol": "UDP"}}]}}
    ],
    "restartPolicy": "Always", "terminationGracePeriodSeconds": 30, "dnsPolicy": "ClusterFirst",
    "serviceAccountName": "checkout", "nodeName": "worker-eu-west-1a-07",
    "securityContext": {{}}, "schedulerName": "default-scheduler",
    "tolerations": [{{"key": "node.kubernetes.io/not-ready", "operator": "Exists",
      "effect": "NoExecute", "tolerationSeconds": 300}}]
  }},
  "status": {{
    "phase": "Running",
    "conditions": [{{"type": "Initialized", "status": "True"}}, {{"type": "Ready", "status": "True"}},
      {{"type": "ContainersReady", "status": "True"}}, {{"type": "PodScheduled", "status": "True"}}],
    "hostIP": "192.168.10.7", "podIP": "10.244.1.17",
    "podIPs": [{{"ip": "10.244.1.17"}}, {{"ip": "fd00:10:244:1::11"}}],
    "startTime": "2024-05-01T10:00:00Z",
    "containerStatuses": [{{"name": "app", "ready": true, "restartCount": 0,
      "image": "registry.example.com/shop/checkout:1.14.2", "started": true,
      "state": {{"running": {{"startedAt": "2024-05-01T10:00:03Z"}}}}}}],
    "qosClass": "Burstable"
  }}
}})",
                                 i, 100000 + i);
  if (lean) {
    for (std::string_view drop :
         {R"("app.kubernetes.io/part-of": "shop", )", R"("app.kubernetes.io/version": "1.14.2",)",
          R"("team": "payments",)", R"("region": "eu-west", )", R"(, "release": "stable")"}) {
      json.erase(json.find(drop), drop.size());
    }
    const size_t from = json.find(R"(,
      {"name": "dns-cache")");
    json.erase(from, json.find("\n    ],", from) - from);
  }
  return json;
}

void BM_DecodePod(benchmark::State& state) {
  const std::string json = podJSON(1);
  for (auto _ : state) {
    auto r = decodeObject(Kind::kPod, json);
    if (!r) state.SkipWithError(r.error().message().c_str());
    benchmark::DoNotOptimize(r);
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * json.size()));
  state.counters["json_bytes"] = static_cast<double>(json.size());
}
BENCHMARK(BM_DecodePod);

void BM_DecodePodList(benchmark::State& state) {
  std::string json =
      R"({"kind":"PodList","metadata":{"resourceVersion":"9","continue":""},"items":[)";
  for (int i = 0; i < 500; ++i) {
    if (i > 0) json += ',';
    json += podJSON(i);
  }
  json += "]}";
  for (auto _ : state) {
    auto r = decodeList(Kind::kPod, json);
    if (!r || r->items.size() != 500) state.SkipWithError("list did not decode");
    benchmark::DoNotOptimize(r);
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * json.size()));
}
BENCHMARK(BM_DecodePodList)->Unit(benchmark::kMillisecond);

void BM_SelectorMatch(benchmark::State& state) {
  LabelSelector sel({{"app", "checkout"}},
                    {{"tier", "In", {"backend", "frontend"}}, {"legacy", "DoesNotExist", {}}});
  auto pod = objectAs<Pod>(*decodeObject(Kind::kPod, podJSON(1)));
  const Labels& labels = pod->metadata.labels;
  if (labels.size() != 10 || !sel.matches(labels)) state.SkipWithError("fixture does not match");
  for (auto _ : state) {
    benchmark::DoNotOptimize(sel.matches(labels));
  }
}
BENCHMARK(BM_SelectorMatch);

// Heap bytes held per decoded pod (and per pod after the cache's managed-fields transform):
// what stays allocated while many pods are kept, divided by their number. Argument 0: the
// lean pod, 1: the full one.
void BM_PodMemory(benchmark::State& state) {
  constexpr int kPods = 10000;
  std::vector<std::string> jsons;
  jsons.reserve(kPods);
  for (int i = 0; i < kPods; ++i) jsons.push_back(podJSON(i, state.range(0) == 0));
  // Warm the decoder's per-thread buffers so they are not counted.
  (void)decodeObject(Kind::kPod, jsons[0]);
  double perPod = 0, perTrimmedPod = 0;
  for (auto _ : state) {
    std::vector<ObjectPtr> pods;
    pods.reserve(kPods);
    const size_t before = mallinfo2().uordblks;
    for (const std::string& j : jsons) {
      auto r = decodeObject(Kind::kPod, j);
      if (!r) {
        state.SkipWithError(r.error().message().c_str());
        return;
      }
      pods.push_back(*r);
    }
    const size_t after = mallinfo2().uordblks;
    perPod = static_cast<double>(after - before) / kPods;

    std::vector<ObjectPtr> trimmed;
    trimmed.reserve(kPods);
    const size_t beforeTrim = mallinfo2().uordblks;
    for (const ObjectPtr& p : pods) trimmed.push_back(Pod::withoutManagedFields(objectAs<Pod>(p)));
    pods.clear();
    const size_t afterTrim = mallinfo2().uordblks;
    perTrimmedPod =
        perPod + (static_cast<double>(afterTrim) - static_cast<double>(beforeTrim)) / kPods;
  }
  state.counters["bytes_per_pod"] = perPod;
  state.counters["bytes_per_trimmed_pod"] = perTrimmedPod;
}
BENCHMARK(BM_PodMemory)->Arg(0)->Arg(1)->Iterations(1)->Unit(benchmark::kMillisecond);

void BM_WithoutManagedFields(benchmark::State& state) {
  auto pod = objectAs<Pod>(*decodeObject(Kind::kPod, podJSON(1)));
  for (auto _ : state) {
    benchmark::DoNotOptimize(Pod::withoutManagedFields(pod));
  }
}
BENCHMARK(BM_WithoutManagedFields);

}  // namespace
}  // namespace quellbar

BENCHMARK_MAIN();
