// Feeds arbitrary bytes to the cluster object decoder. The first byte picks the kind (byte % 7)
// and the entry point ((byte / 7) % 4: object, list, watch event, Status); the rest is the JSON.
// Besides not crashing, every decoded object must hold together: a name, label lookups that
// find every label, selectors whose kept conversion equals a fresh one, and addresses and
// ranges whose text form parses back to the same value, and one-of objects whose evaluability
// agrees with the members they hold.
#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <span>
#include <string>
#include <string_view>

#include "base/ip.h"
#include "clusterobjects/decode.h"

namespace quellbar {
namespace {

void check(bool ok) {
  if (!ok) std::abort();
}

void checkLabels(const Labels& labels) {
  std::string_view prev;
  bool first = true;
  for (auto [k, v] : labels) {
    check(first || prev < k);
    check(labels.get(k) == v);
    prev = k;
    first = false;
  }
}

void checkSelector(const LabelSelector& s, const Labels& labels) {
  checkLabels(s.matchLabels());
  Result<Selector> fresh = labelSelectorAsSelector(s);
  check(fresh.has_value() == s.selector().has_value());
  if (fresh) {
    check(fresh->String() == s.selector()->String());
    check(fresh->matches(labels) == s.matches(labels));
  } else {
    check(!s.matches(labels));
  }
}

void checkSelector(const std::optional<LabelSelector>& s, const Labels& labels) {
  if (s) checkSelector(*s, labels);
}

void checkAddress(const std::string& text) {
  for (auto parse : {parseIP, parseIPLenient}) {
    if (auto ip = parse(text)) {
      auto again = parseIP(ipToString(*ip));
      check(again.has_value() && *again == *ip);
    }
  }
}

void checkCIDR(const std::string& text) {
  auto c = parseCIDR(text);
  if (!c) return;
  // A range holds its own network address, unless it is an IPv6 range over mapped (IPv4)
  // addresses, which holds none: ranges never cross families.
  check(c->contains(c->addr) == (c->v4 || !isIPv4(c->addr)));
  auto again = parseCIDR(c->String());
  check(again.has_value() && *again == *c);
}

template <class Peer>
void checkAdminPeers(const std::vector<Peer>& peers, const Labels& labels) {
  for (const Peer& p : peers) {
    checkSelector(p.namespaces, labels);
    if (p.pods) {
      checkSelector(p.pods->namespaceSelector, labels);
      checkSelector(p.pods->podSelector, labels);
    }
    if constexpr (requires { p.networks; }) {
      checkSelector(p.nodes, labels);
      for (const std::string& n : p.networks) checkCIDR(n);
      // The decoder keeps each entry's range beside its text.
      check(p.networkRangesParsed && p.networkRanges.size() == p.networks.size());
      for (size_t i = 0; i < p.networks.size(); ++i) {
        check(p.networkRanges[i] == parseCIDR(p.networks[i]));
      }
    }
  }
}

template <class Spec>
void checkAdminSpec(const Spec& spec, const Labels& labels) {
  checkSelector(spec.subject.namespaces, labels);
  if (spec.subject.pods) {
    checkSelector(spec.subject.pods->namespaceSelector, labels);
    checkSelector(spec.subject.pods->podSelector, labels);
  }
  for (const auto& r : spec.ingress) checkAdminPeers(r.from, labels);
  for (const auto& r : spec.egress) checkAdminPeers(r.to, labels);
}

void checkClusterProtocols(const std::vector<ClusterNetworkPolicyProtocol>& protocols) {
  for (const ClusterNetworkPolicyProtocol& p : protocols) {
    check(!p.destinationNamedPort || !p.destinationNamedPort->empty());
    bool members = p.destinationNamedPort.has_value();
    bool allEvaluable = true;
    for (const auto* ports : {&p.tcp, &p.udp, &p.sctp}) {
      if (!ports->has_value()) continue;
      members = true;
      const ClusterNetworkPolicyProtocolPorts& pp = **ports;
      const bool portOk = pp.destinationPort && !pp.destinationPort->unknownMember &&
                          (pp.destinationPort->number || pp.destinationPort->range);
      check(pp.evaluable() == (!pp.unknownMember && portOk));
      allEvaluable = allEvaluable && pp.evaluable();
    }
    check(p.evaluable() == (!p.unknownMember && members && allEvaluable));
  }
}

void checkClusterSpec(const ClusterNetworkPolicySpec& spec, const Labels& labels) {
  const ClusterNetworkPolicySubject& subject = spec.subject;
  checkSelector(subject.namespaces, labels);
  if (subject.pods) {
    checkSelector(subject.pods->namespaceSelector, labels);
    checkSelector(subject.pods->podSelector, labels);
  }
  check(subject.evaluable() == (!subject.unknownMember && (subject.namespaces || subject.pods)));
  for (const auto& r : spec.ingress) {
    checkClusterProtocols(r.protocols);
    for (const auto& p : r.from) {
      checkSelector(p.namespaces, labels);
      if (p.pods) checkSelector(p.pods->podSelector, labels);
      check(p.evaluable() == (!p.unknownMember && (p.namespaces || p.pods)));
    }
  }
  for (const auto& r : spec.egress) {
    checkClusterProtocols(r.protocols);
    for (const auto& p : r.to) {
      checkSelector(p.namespaces, labels);
      checkSelector(p.nodes, labels);
      if (p.pods) checkSelector(p.pods->podSelector, labels);
      const size_t n = p.networks ? p.networks->size() : 0;
      check(p.networkRangesParsed && p.networkRanges.size() == n);
      for (size_t i = 0; i < n; ++i) {
        checkCIDR((*p.networks)[i]);
        check(p.networkRanges[i] == parseCIDR((*p.networks)[i]));
      }
      check(p.evaluable() == (!p.unknownMember &&
                              (p.namespaces || p.pods || p.nodes || p.networks || p.domainNames)));
    }
  }
}

void checkNetworkPolicyPeers(const std::vector<NetworkPolicyPeer>& peers, const Labels& labels) {
  for (const NetworkPolicyPeer& p : peers) {
    checkSelector(p.podSelector, labels);
    checkSelector(p.namespaceSelector, labels);
    if (p.ipBlock) {
      checkCIDR(p.ipBlock->cidr);
      for (const std::string& e : p.ipBlock->except) checkCIDR(e);
      const IPBlock& b = *p.ipBlock;
      check(b.rangesParsed && b.cidrRange == parseCIDR(b.cidr) &&
            b.exceptRanges.size() == b.except.size());
      for (size_t i = 0; i < b.except.size(); ++i) {
        check(b.exceptRanges[i] == parseCIDR(b.except[i]));
      }
    }
  }
}

void checkObject(Kind kind, const ObjectPtr& obj) {
  check(obj != nullptr && obj->kind == kind && !obj->metadata.name.empty());
  const Labels& labels = obj->metadata.labels;
  checkLabels(labels);
  if (auto pod = objectAs<Pod>(obj)) {
    for (const PodIP& ip : pod->status.podIPs) checkAddress(ip.ip);
    // The containers are views of one block: they cover its ports in order, and every name
    // is read (through a copy) so that the sanitizer checks where it points.
    const std::span<const ContainerPort> all = pod->spec.containers.ports();
    size_t next = 0;
    for (const Container& c : pod->spec.containers) {
      for (const ContainerPort& p : c.ports) {
        check(next < all.size() && &p == &all[next++]);
        check(std::string(p.name).size() == p.name.size());
        check((p.protocol == p.protocol.name()) == p.protocol.supported());
      }
    }
    check(next == all.size());
    auto trimmed = Pod::withoutManagedFields(pod);
    check(trimmed->metadata.managedFields == 0 && trimmed->metadata.labels == labels);
    check(trimmed->spec.containers.ports().data() == all.data());
  } else if (auto np = objectAs<NetworkPolicy>(obj)) {
    checkSelector(np->spec.podSelector, labels);
    check(!np->spec.policyTypes.empty());
    for (const auto& r : np->spec.ingress) {
      checkNetworkPolicyPeers(r.from, labels);
      for (const auto& p : r.ports) {
        if (p.port) (void)p.port->intValue();
      }
    }
    for (const auto& r : np->spec.egress) checkNetworkPolicyPeers(r.to, labels);
  } else if (auto anp = objectAs<AdminNetworkPolicy>(obj)) {
    checkAdminSpec(anp->spec, labels);
  } else if (auto banp = objectAs<BaselineAdminNetworkPolicy>(obj)) {
    checkAdminSpec(banp->spec, labels);
  } else if (auto cnp = objectAs<ClusterNetworkPolicy>(obj)) {
    checkClusterSpec(cnp->spec, labels);
  } else if (auto node = objectAs<Node>(obj)) {
    // The parsed addresses are those of the texts that parse, each once.
    size_t parsed = 0;
    for (const NodeAddress& a : node->status.addresses) {
      checkAddress(a.address);
      if (auto ip = parseIP(a.address)) {
        check(std::find(node->status.ips.begin(), node->status.ips.end(), *ip) !=
              node->status.ips.end());
        ++parsed;
      }
    }
    check(node->status.ips.size() <= parsed);
    for (size_t i = 0; i < node->status.ips.size(); ++i) {
      for (size_t j = 0; j < i; ++j) check(node->status.ips[i] != node->status.ips[j]);
    }
  }
}

}  // namespace
}  // namespace quellbar

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace quellbar;
  if (size == 0) return 0;
  const Kind kind = static_cast<Kind>(data[0] % 7);
  const int mode = (data[0] / 7) % 4;
  std::string_view json(reinterpret_cast<const char*>(data + 1), size - 1);
  switch (mode) {
    case 0:
      if (auto r = decodeObject(kind, json)) checkObject(kind, *r);
      break;
    case 1:
      if (auto r = decodeList(kind, json)) {
        for (const ObjectPtr& obj : r->items) checkObject(kind, obj);
        for (const Error& e : r->itemErrors) check(!e.message().empty());
      }
      // The head reader of a list page (its own scanner first) on the same input.
      if (auto head = decodeListHead(kind, json)) check(head->continueToken.size() <= json.size());
      // The same from the first bytes, as a page arrives: what it finds, the whole page gives.
      for (size_t cut : {json.size() / 3, json.size() / 2, json.size()}) {
        if (auto early = decodeListHeadAtStart(kind, json.substr(0, cut))) {
          auto whole = decodeListHead(kind, json);
          check(whole && whole->continueToken == early->continueToken &&
                whole->resourceVersion == early->resourceVersion);
        }
      }
      break;
    case 2:
      if (auto r = decodeWatchEvent(kind, json)) {
        switch (r->type) {
          case WatchEventType::kAdded:
          case WatchEventType::kModified:
          case WatchEventType::kDeleted:
            checkObject(kind, r->object);
            check(r->resourceVersion == r->object->metadata.resourceVersion);
            break;
          case WatchEventType::kBookmark:
            check(!r->resourceVersion.empty());
            break;
          case WatchEventType::kError:
            check(r->object == nullptr);
            break;
        }
      }
      break;
    default:
      (void)decodeStatus(json);
      break;
  }
  return 0;
}
