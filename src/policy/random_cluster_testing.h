#pragma once
// A test cluster of every admin tier drawn from a seed (RandomCluster), and the check that the
// admin index answers as the plain walk over it (expectSameAsPlainWalk). Over any fixture
// derived from ClusterCaches whose engine() is the PolicyEngine it built: EngineFixture for the
// engine's tests, the agent's fixture for the tests of how the agent builds and follows the
// index.
#include <fmt/format.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <memory>
#include <random>
#include <string>
#include <utility>
#include <vector>

#include "base/ip.h"
#include "log/testing.h"
#include "policy/engine.h"
#include "policy/testing.h"

namespace quellbar::testing {

// The lines of a verbosity-2 log from the message on (time, file and line cut off), the
// "Pod match" lines sorted among themselves: the plain walk writes them in cache order; the
// rate-limited error lines left out.
inline std::vector<std::string> comparableLines(const LogCapture& logs) {
  std::vector<std::string> lines, matches;
  for (const std::string& r : logs.records()) {
    const size_t quote = r.find('"');
    std::string line = quote == std::string::npos ? r : r.substr(quote);
    // The lines of selectors that do not convert are held to a rate per engine, so one of
    // the two walks may have used up what the other would have written.
    if (line.starts_with("\"Invalid peer selector") || line.starts_with("\"parsing PodSelector") ||
        line.starts_with("\"Suppressed log lines")) {
      continue;
    }
    (line.starts_with("\"Pod match") ? matches : lines).push_back(std::move(line));
  }
  std::sort(matches.begin(), matches.end());
  lines.insert(lines.end(), matches.begin(), matches.end());
  return lines;
}

// A cluster drawn from a seed: few label values, so that selectors of every form match now
// and then; a Namespace and a Node that pods name but the caches lack; selectors that do not
// convert; networks that do not parse; policies that share rule lists; pods without any
// NetworkPolicy, so that the baseline tier is walked.
template <class Fixture>
class RandomCluster {
 public:
  using Config = decltype(Fixture::defaultConfig());

  // With `start` false the fixture's caches are not started: the objects are stored and no
  // handler has seen them (see ClusterCaches).
  //
  // With `dryRunPercent` > 0, each policy is in dry-run with that chance, and a second cluster
  // (enforced()) holds the same objects less the policies in dry-run.
  RandomCluster(uint32_t seed, Config config, bool start = true, int dryRunPercent = 0)
      : rng_(seed),
        dryRng_(seed * 7919 + 1),
        dryRunPercent_(dryRunPercent),
        fx_(config, Logger(), start),
        enforced_(dryRunPercent > 0 ? std::make_unique<Fixture>(config, Logger(), start)
                                    : nullptr) {
    for (int i = 0; i < 5; ++i) add(namespaceObj(i));  // ns-5 stays missing
    for (int i = 0; i < 3; ++i) add(nodeObj(i));       // node-3 stays missing
    for (int i = 0; i < kPods; ++i) add(podObj(i));
    for (int i = 0; i < 3; ++i) add(networkPolicy(i));
    for (int i = 0; i < 6; ++i) lists_.push_back(randomRules());
    for (int i = 0; i < 10; ++i) add(adminPolicy(i).build());
    for (int i = 0; i < 4; ++i) add(adminPolicy(i).buildBaseline());
    for (int i = 0; i < 12; ++i) add(clusterPolicy(i));
  }

  Fixture& fx() { return fx_; }
  // The cluster without the policies in dry-run; only with a dry-run share.
  Fixture& enforced() { return *enforced_; }
  // The policy engine the fixture built (itself, or inside what it built).
  const PolicyEngine& engine() { return fx_.engine(); }

  // One random change of `kind`, described for the trace.
  std::string change(int kind) {
    switch (kind) {
      case 0: {
        const int i = pick(kPods);
        update(podObj(i));
        return "pod relabelled " + std::to_string(i);
      }
      case 1: {
        const int i = kPods + added_++;
        add(podObj(i));
        return "pod added " + std::to_string(i);
      }
      case 2: {
        const int i = pick(kPods);
        remove(PodBuilder(nsName(i % 6), podName(i)).build());
        return "pod deleted " + std::to_string(i);
      }
      case 3: {
        const int i = pick(6);
        if (i == 5 || coin()) {
          update(namespaceObj(i));
          return "namespace relabelled/added " + std::to_string(i);
        }
        remove(namespaceObj(i));
        return "namespace deleted " + std::to_string(i);
      }
      case 4: {
        const int i = pick(4);
        if (coin()) {
          update(nodeObj(i));
          return "node relabelled/added " + std::to_string(i);
        }
        remove(nodeObj(i));
        return "node deleted " + std::to_string(i);
      }
      case 5: {
        const int i = pick(14);
        if (coin()) lists_[pick(static_cast<int>(lists_.size()))] = randomRules();
        update(adminPolicy(i).build());
        return "admin policy added/changed " + std::to_string(i);
      }
      case 6: {
        const int i = pick(14);
        remove(adminPolicy(i).build());
        return "admin policy deleted " + std::to_string(i);
      }
      case 7: {
        const int i = pick(6);
        if (coin()) {
          update(adminPolicy(i).buildBaseline());
          return "baseline policy added/changed " + std::to_string(i);
        }
        remove(adminPolicy(i).buildBaseline());
        return "baseline policy deleted " + std::to_string(i);
      }
      case 8: {
        const int i = pick(6);
        if (coin()) {
          update(networkPolicy(i));
          return "NetworkPolicy added/changed " + std::to_string(i);
        }
        remove(networkPolicy(i));
        return "NetworkPolicy deleted " + std::to_string(i);
      }
      case 9: {
        const int i = pick(16);
        if (pick(3) != 0) {
          update(clusterPolicy(i));
          return "cluster policy added/changed " + std::to_string(i);
        }
        remove(clusterPolicy(i));
        return "cluster policy deleted " + std::to_string(i);
      }
      case 10: {
        // A Node's addresses change, its labels may stay.
        const int i = pick(4);
        update(nodeObj(i));
        return "node addresses changed " + std::to_string(i);
      }
    }
    return "";
  }
  static constexpr int kChangeKinds = 11;

  // Every pair of addresses (pods, a pod whose namespace is missing, no pod) with a few ports.
  std::vector<packet> packets() {
    std::vector<std::string> ips;
    ips.reserve(static_cast<size_t>(kPods + added_) + 2);
    for (int i = 0; i < kPods + added_; ++i) ips.push_back(podIP(i));
    ips.push_back("192.168.1.9");
    ips.push_back("203.0.113.7");
    // Node addresses (one of which a pod holds too) and an IPv6 address.
    for (int i = 0; i < 4; ++i) ips.push_back(nodeIP(i));
    ips.push_back("fd00::7");
    std::vector<packet> out;
    uint32_t id = 0;
    for (const std::string& src : ips) {
      for (const std::string& dst : ips) {
        if (isIPv4(*parseIP(src)) != isIPv4(*parseIP(dst))) continue;
        static constexpr int kPorts[] = {53, 80, 81, 8080, 0};
        const int port = kPorts[pick(5)];
        out.push_back(makePacket(src, dst,
                                 port == 0    ? ""
                                 : port == 53 ? "UDP"
                                 : coin()     ? "TCP"
                                              : "UDP",
                                 40000, port, ++id));
      }
    }
    return out;
  }

 private:
  // Each change goes to both clusters; a policy in dry-run does not exist in enforced_.
  void add(const ObjectPtr& obj) { put(obj, true); }
  void update(const ObjectPtr& obj) { put(obj, false); }
  void remove(const ObjectPtr& obj) {
    fx_.remove(obj);
    if (enforced_) enforced_->remove(obj);
  }
  void put(const ObjectPtr& obj, bool added) {
    added ? fx_.add(obj) : fx_.update(obj);
    if (!enforced_) return;
    if (obj->metadata.dryRun) {
      enforced_->remove(obj);
    } else {
      added ? enforced_->add(obj) : enforced_->update(obj);
    }
  }
  bool dryRun() {
    return dryRunPercent_ > 0 &&
           std::uniform_int_distribution<int>(0, 99)(dryRng_) < dryRunPercent_;
  }

  static constexpr int kPods = 14;

  int pick(int n) { return std::uniform_int_distribution<int>(0, n - 1)(rng_); }
  bool coin() { return pick(2) == 0; }

  static std::string nsName(int i) { return "ns-" + std::to_string(i); }
  static std::string podName(int i) { return "pod-" + std::to_string(i); }
  static std::string podIP(int i) {
    return "10.1." + std::to_string(i / 200) + "." + std::to_string(i % 200 + 1);
  }

  Labels randomLabels(const std::vector<std::string>& keys,
                      const std::vector<std::string>& values) {
    std::vector<Labels::Entry> entries;
    for (const std::string& k : keys) {
      if (pick(3) != 0) entries.emplace_back(k, values[pick(static_cast<int>(values.size()))]);
    }
    return Labels(std::move(entries));  // copies the strings
  }

  std::shared_ptr<const Namespace> namespaceObj(int i) {
    return makeNamespace(nsName(i), randomLabels({"team", "env"}, {"a", "b", "c"}));
  }
  // Node 3 holds the address of pod 0 as well, and a host name; addresses come and go.
  static std::string nodeIP(int i) { return "10.9.0." + std::to_string(i + 1); }
  std::shared_ptr<const Node> nodeObj(int i) {
    auto n = std::make_shared<Node>(
        *makeNode("node-" + std::to_string(i), randomLabels({"zone"}, {"a", "b"})));
    if (pick(4) != 0) n->status.addresses.push_back({"InternalIP", nodeIP(i)});
    n->status.addresses.push_back({"Hostname", "node-" + std::to_string(i)});
    if (i == 3) n->status.addresses.push_back({"InternalIP", podIP(0)});
    n->status.parseAddresses();
    return n;
  }
  // Pod i lives in one namespace for good (so that a delete finds it).
  std::shared_ptr<const Pod> podObj(int i) {
    PodBuilder b(nsName(i % 6), podName(i));
    b.labels(randomLabels({"app", "tier"}, {"a", "b", "c"})).ip(podIP(i));
    b.node(pick(5) == 0 ? "" : "node-" + std::to_string(pick(4)));
    if (coin()) b.port("http", 80);
    if (coin()) b.port("dns", 53, "UDP");
    return b.build();
  }

  // Selects on app or tier, so pods of some namespaces have no NetworkPolicy.
  std::shared_ptr<const NetworkPolicy> networkPolicy(int i) {
    PolicyBuilder p(nsName(i), "np");
    p.dryRun(dryRun());
    p.podSelector(coin() ? selectorOf({{"app", "a"}}) : selectorOf({{"tier", "b"}}));
    if (coin()) {
      p.types({"Ingress"})
          .ingress({testing::portOf("TCP", 80)}, {testing::namespacePeer(nsSelector())});
    } else {
      p.types({"Egress"})
          .egress({}, {testing::podInNamespacePeer(nsSelector(), podSelector()),
                       testing::ipBlockPeer("203.0.113.0/24")});
    }
    return p.build();
  }

  LabelSelector randomSelector(const std::vector<std::string>& keys) {
    const std::string& key = keys[pick(static_cast<int>(keys.size()))];
    const std::string value = std::string(1, static_cast<char>('a' + pick(3)));
    switch (pick(7)) {
      case 0:
        return selectorOf({});
      case 1:
      case 2:
        return selectorOf({{key, value}});
      case 3:
        return selectorOf({}, {LabelSelectorRequirement{key, "In", {value, "b"}}});
      case 4:
        return selectorOf({}, {LabelSelectorRequirement{key, "NotIn", {value}}});
      case 5:
        return selectorOf({},
                          {LabelSelectorRequirement{key, coin() ? "Exists" : "DoesNotExist", {}}});
      default:
        return selectorOf({}, {LabelSelectorRequirement{key, "In", {}}});  // does not convert
    }
  }
  LabelSelector nsSelector() { return randomSelector({"team", "env"}); }
  LabelSelector podSelector() { return randomSelector({"app", "tier"}); }

  std::vector<AdminNetworkPolicyPort> randomPorts() {
    std::vector<AdminNetworkPolicyPort> ports;
    for (int n = pick(3); n > 0; --n) {
      switch (pick(4)) {
        case 0:
          ports.push_back(testing::portNumber(coin() ? "TCP" : "UDP", coin() ? 80 : 53));
          break;
        case 1:
          ports.push_back(testing::namedPort(coin() ? "http" : "dns"));
          break;
        case 2:
          ports.push_back(testing::portRange("TCP", 70, 90));
          break;
        default: {
          AdminNetworkPolicyPort both = testing::namedPort("missing");
          both.portRange = PortRange{"TCP", 8000, 9000};
          ports.push_back(both);
        }
      }
    }
    return ports;
  }

  struct Rules {
    std::vector<
        std::pair<std::vector<AdminNetworkPolicyPort>, std::vector<AdminNetworkPolicyEgressPeer>>>
        egress;
    std::vector<
        std::pair<std::vector<AdminNetworkPolicyPort>, std::vector<AdminNetworkPolicyIngressPeer>>>
        ingress;
  };
  Rules randomRules() {
    Rules r;
    for (int n = pick(4); n > 0; --n) {
      std::vector<AdminNetworkPolicyEgressPeer> to;
      for (int m = pick(3); m > 0; --m) {
        switch (pick(4)) {
          case 0:
            to.push_back(testing::toNamespaces(nsSelector()));
            break;
          case 1:
            to.push_back(testing::toPods(nsSelector(), podSelector()));
            break;
          case 2:
            to.push_back(testing::toNodes(randomSelector({"zone"})));
            break;
          default:
            to.push_back(testing::toNetworks(
                {coin() ? "bogus" : "10.1.0.0/24", coin() ? "203.0.113.0/24" : "10.1.0.8/29"}));
        }
      }
      r.egress.emplace_back(randomPorts(), std::move(to));
    }
    for (int n = pick(4); n > 0; --n) {
      std::vector<AdminNetworkPolicyIngressPeer> from;
      for (int m = pick(3); m > 0; --m) {
        if (coin()) {
          from.push_back(testing::fromNamespaces(nsSelector()));
        } else {
          from.push_back(testing::fromPods(nsSelector(), podSelector()));
        }
      }
      r.ingress.emplace_back(randomPorts(), std::move(from));
    }
    return r;
  }

  // Policy i: a shared rule list with actions of its own, a subject of either form (or none).
  AdminPolicyBuilder adminPolicy(int i) {
    static constexpr const char* kActions[] = {"Allow", "Deny", "Pass"};
    AdminPolicyBuilder p("policy-" + std::string(1, static_cast<char>('a' + (i * 7) % 14)),
                         pick(4));
    p.dryRun(dryRun());
    switch (pick(5)) {
      case 0:
        break;
      case 1:
      case 2:
        p.subjectNamespaces(nsSelector());
        break;
      default:
        p.subjectPods(nsSelector(), podSelector());
    }
    const Rules& rules = lists_[pick(static_cast<int>(lists_.size()))];
    for (const auto& [ports, to] : rules.egress) p.egress(kActions[pick(3)], ports, to);
    for (const auto& [ports, from] : rules.ingress) p.ingress(kActions[pick(3)], ports, from);
    return p;
  }

  // ---- ClusterNetworkPolicies: every tier spelling, priorities that tie, subjects, peers and
  // protocol entries of every form, some that cannot be evaluated, actions of every spelling.

  std::optional<NamespacedPod> namespacedPod() {
    return NamespacedPod{pick(3) == 0 ? LabelSelector() : nsSelector(), podSelector()};
  }
  ClusterNetworkPolicyPort clusterPort() {
    ClusterNetworkPolicyPort p;
    switch (pick(6)) {
      case 0:
        p.number = 80;
        break;
      case 1:
        p.number = 53;
        break;
      case 2:
        p.range = ClusterNetworkPolicyPortRange{80, 81};
        break;
      case 3:
        p.range = ClusterNetworkPolicyPortRange{81, 80};  // matches nothing
        break;
      case 4:
        p.range = ClusterNetworkPolicyPortRange{std::nullopt, 8080};  // matches nothing
        break;
      default:
        p.number = 8080;
        p.unknownMember = pick(4) == 0;
    }
    return p;
  }
  std::vector<ClusterNetworkPolicyProtocol> clusterProtocols() {
    std::vector<ClusterNetworkPolicyProtocol> out;
    for (int n = pick(3); n > 0; --n) {
      ClusterNetworkPolicyProtocol e;
      ClusterNetworkPolicyProtocolPorts ports;
      if (pick(8) != 0) ports.destinationPort = clusterPort();
      switch (pick(6)) {
        case 0:
        case 1:
          e.tcp = ports;
          break;
        case 2:
          e.udp = ports;
          break;
        case 3:
          e.destinationNamedPort = coin() ? "http" : "dns";
          break;
        case 4:
          e.sctp = ports;
          break;
        default:
          e.unknownMember = pick(3) == 0;  // an empty entry, or one of a newer API
      }
      out.push_back(std::move(e));
    }
    return out;
  }
  ClusterNetworkPolicyEgressPeer clusterEgressPeer() {
    ClusterNetworkPolicyEgressPeer p;
    switch (pick(8)) {
      case 0:
        p.namespaces = nsSelector();
        break;
      case 1:
        p.pods = namespacedPod();
        break;
      case 2:
      case 3:
        p.nodes = randomSelector({"zone"});
        break;
      case 4:
        p.networks = std::vector<std::string>{coin() ? "bogus" : "10.1.0.0/28",
                                              coin() ? "10.9.0.0/30" : "fd00::/64"};
        break;
      case 5:
        p.domainNames = std::vector<std::string>{"*.example.com"};
        break;
      case 6:
        if (coin()) p.networks = std::vector<std::string>{};
        break;  // otherwise no member: cannot be evaluated
      default:
        p.namespaces = nsSelector();
        p.unknownMember = coin();
    }
    p.parseRanges();
    return p;
  }
  ClusterNetworkPolicyIngressPeer clusterIngressPeer() {
    ClusterNetworkPolicyIngressPeer p;
    switch (pick(5)) {
      case 0:
      case 1:
        p.namespaces = nsSelector();
        break;
      case 2:
      case 3:
        p.pods = namespacedPod();
        break;
      default:
        p.unknownMember = coin();  // `{}` or a member of a newer API
    }
    return p;
  }
  std::string clusterAction() {
    static constexpr const char* kActions[] = {"Accept", "Deny", "Pass",  "Accept",
                                               "Deny",   "Pass", "Allow", ""};
    return kActions[pick(8)];
  }

  // Policy i, of a small set of names so that changes replace earlier ones.
  std::shared_ptr<const ClusterNetworkPolicy> clusterPolicy(int i) {
    auto p = std::make_shared<ClusterNetworkPolicy>();
    p->metadata.name = "cnp-" + std::string(1, static_cast<char>('a' + (i * 5) % 16));
    p->metadata.dryRun = dryRun();
    static constexpr const char* kTiers[] = {"Admin", "Baseline", "Admin", "Baseline", "admin", ""};
    p->spec.tier = kTiers[pick(6)];
    p->spec.priority = pick(4);
    switch (pick(6)) {
      case 0:
        break;  // no subject
      case 1:
      case 2:
        p->spec.subject.namespaces = nsSelector();
        break;
      case 3:
      case 4:
        p->spec.subject.pods = namespacedPod();
        break;
      default:
        p->spec.subject.namespaces = nsSelector();
        p->spec.subject.unknownMember = true;
    }
    for (int n = pick(4); n > 0; --n) {
      ClusterNetworkPolicyEgressRule r;
      r.name = "e" + std::to_string(n);
      r.action = clusterAction();
      for (int m = pick(3); m > 0; --m) r.to.push_back(clusterEgressPeer());
      if (coin()) r.protocols = clusterProtocols();
      p->spec.egress.push_back(std::move(r));
    }
    for (int n = pick(4); n > 0; --n) {
      ClusterNetworkPolicyIngressRule r;
      r.name = "i" + std::to_string(n);
      r.action = clusterAction();
      for (int m = pick(3); m > 0; --m) r.from.push_back(clusterIngressPeer());
      if (coin()) r.protocols = clusterProtocols();
      p->spec.ingress.push_back(std::move(r));
    }
    return p;
  }

  std::mt19937 rng_;
  std::mt19937 dryRng_;
  int dryRunPercent_;
  Fixture fx_;
  std::unique_ptr<Fixture> enforced_;
  std::vector<Rules> lists_;
  int added_ = 0;
};

// Every packet: the same verdict as the plain walk, and at verbosity 2 the same lines (so the
// same policy counts and actions in every tier).
template <class Fixture>
void expectSameAsPlainWalk(RandomCluster<Fixture>& cluster) {
  const PolicyEngine& c = cluster.engine();
  LogCapture quiet(0);
  const Context quietCtx{{}, quiet.logger()};
  for (const packet& p : cluster.packets()) {
    LogCapture indexed(2), plain(2);
    const bool got = c.evaluatePacket(Context{{}, indexed.logger()}, p);
    const bool want = testing::plainEvaluatePacket(c, Context{{}, plain.logger()}, p);
    char src[kMaxIPTextLen], dst[kMaxIPTextLen];
    SCOPED_TRACE(
        fmt::format("{} -> {}:{}", formatIP(p.srcIP, src), formatIP(p.dstIP, dst), p.dstPort));
    ASSERT_EQ(got, want) << plain.text();
    ASSERT_EQ(comparableLines(indexed), comparableLines(plain));
    ASSERT_EQ(c.evaluatePacket(quietCtx, p), want);
  }
}

}  // namespace quellbar::testing
