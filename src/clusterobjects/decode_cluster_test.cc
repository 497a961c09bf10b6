/*
 * Exercises decodeObject on ClusterNetworkPolicy specs and on Node addresses. It covers every
 * field, how one-of objects record known and unknown members, what null and absent members decode
 * to, the field paths in error messages, and which node addresses become IPs. Most tests wrap a
 * spec fragment with decodeCNP and check the typed result. The error test builds its documents
 * itself so that it can assert on the failure.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <functional>
#include <string>

#include "clusterobjects/decode.h"

namespace quellbar {
namespace {

using ::testing::ElementsAre;
using ::testing::HasSubstr;

// Wraps `spec` as the spec of a policy named p. On a decoding error it records a non-fatal failure
// with the message and returns nullptr, so callers ASSERT_NE before they dereference. For example,
// spec {} gives {"metadata":{"name":"p","resourceVersion":"3"},"spec":{}}.
std::shared_ptr<const ClusterNetworkPolicy> decodeCNP(const std::string& spec) {
  auto r = decodeObject(Kind::kClusterNetworkPolicy,
                        R"({"metadata":{"name":"p","resourceVersion":"3"},"spec":)" + spec + "}");
  EXPECT_TRUE(r.has_value()) << r.error().message();
  if (!r) return nullptr;
  return objectAs<ClusterNetworkPolicy>(*r);
}

// The unknown members unknownSpecField (spec level) and extra (rule level) must be ignored, not
// reported as errors.
TEST(DecodeClusterNetworkPolicy, EveryField) {
  auto p = decodeCNP(R"({
    "tier": "Admin", "priority": 10, "unknownSpecField": [1],
    "subject": {"namespaces": {"matchLabels": {"tenant": "blue"}}},
    "ingress": [{"name": "accept-monitoring", "action": "Accept", "extra": 1,
      "from": [{"namespaces": {"matchLabels": {"team": "mon"}}},
               {"pods": {"podSelector": {"matchLabels": {"app": "a"}}}}],
      "protocols": [{"tcp": {"destinationPort": {"number": 9090}}},
                    {"destinationNamedPort": "metrics"}]}],
    "egress": [
      {"name": "dns", "action": "Accept",
       "to": [{"pods": {"namespaceSelector": {"matchLabels": {"n": "dns"}},
                        "podSelector": {"matchLabels": {"app": "resolver"}}}}],
       "protocols": [{"udp": {"destinationPort": {"number": 53}}},
                     {"sctp": {"destinationPort": {"range": {"start": 1024, "end": 65535}}}}]},
      {"action": "Deny", "to": [{"networks": ["10.0.0.0/8", "bad", "::/0"]},
                                {"nodes": {"matchLabels": {"role": "db"}}},
                                {"domainNames": ["*.example.com"]}]}]})");
  ASSERT_NE(p, nullptr);
  EXPECT_EQ(p->metadata.name, "p");
  EXPECT_EQ(p->spec.tier, "Admin");
  EXPECT_EQ(p->spec.priority, 10);
  ASSERT_TRUE(p->spec.subject.namespaces);
  EXPECT_TRUE(p->spec.subject.evaluable());
  EXPECT_FALSE(p->spec.subject.pods);

  ASSERT_EQ(p->spec.ingress.size(), 1u);
  const ClusterNetworkPolicyIngressRule& in = p->spec.ingress[0];
  EXPECT_EQ(in.name, "accept-monitoring");
  EXPECT_EQ(in.action, "Accept");
  ASSERT_EQ(in.from.size(), 2u);
  EXPECT_TRUE(in.from[0].namespaces && in.from[0].evaluable());
  ASSERT_TRUE(in.from[1].pods);
  // This peer names only a podSelector, so the namespaceSelector it leaves out decodes empty.
  EXPECT_TRUE(in.from[1].pods->namespaceSelector.empty());
  EXPECT_TRUE(in.from[1].pods->podSelector.matches(Labels{{"app", "a"}}));
  ASSERT_EQ(in.protocols.size(), 2u);
  ASSERT_TRUE(in.protocols[0].tcp);
  EXPECT_EQ(in.protocols[0].tcp->destinationPort->number, 9090);
  EXPECT_TRUE(in.protocols[0].evaluable());
  EXPECT_EQ(in.protocols[1].destinationNamedPort, "metrics");
  EXPECT_TRUE(in.protocols[1].evaluable());

  ASSERT_EQ(p->spec.egress.size(), 2u);
  const ClusterNetworkPolicyEgressRule& dns = p->spec.egress[0];
  EXPECT_EQ(dns.name, "dns");
  ASSERT_TRUE(dns.protocols[0].udp);
  EXPECT_EQ(dns.protocols[0].udp->destinationPort->number, 53);
  ASSERT_TRUE(dns.protocols[1].sctp);
  const auto& range = dns.protocols[1].sctp->destinationPort->range;
  ASSERT_TRUE(range);
  EXPECT_EQ(range->start, 1024);
  EXPECT_EQ(range->end, 65535);
  const ClusterNetworkPolicyEgressRule& deny = p->spec.egress[1];
  // An egress rule with no name member decodes to an empty name.
  EXPECT_EQ(deny.name, "");
  ASSERT_EQ(deny.to.size(), 3u);
  ASSERT_TRUE(deny.to[0].networks);
  // networks keeps every string as written. The unparsable "bad" only leaves an empty slot at the
  // same index of networkRanges; it does not fail the decode.
  EXPECT_THAT(*deny.to[0].networks, ElementsAre("10.0.0.0/8", "bad", "::/0"));
  ASSERT_TRUE(deny.to[0].networkRangesParsed);
  ASSERT_EQ(deny.to[0].networkRanges.size(), 3u);
  EXPECT_TRUE(deny.to[0].networkRanges[0].has_value());
  EXPECT_FALSE(deny.to[0].networkRanges[1].has_value());
  EXPECT_TRUE(deny.to[0].networkRanges[2].has_value());
  EXPECT_TRUE(deny.to[1].nodes && deny.to[1].evaluable());
  ASSERT_TRUE(deny.to[2].domainNames);
  EXPECT_THAT(*deny.to[2].domainNames, ElementsAre("*.example.com"));
  EXPECT_TRUE(deny.to[2].evaluable());
}

// Which one-of objects the decoder finds evaluable: known members present, nothing unknown.
TEST(DecodeClusterNetworkPolicy, OneOfObjectsRecordKnownAndUnknownMembers) {
  using Check = std::function<bool(const ClusterNetworkPolicy&)>;
  auto subject = [](const ClusterNetworkPolicy& p) { return p.spec.subject.evaluable(); };
  auto ingressPeer = [](const ClusterNetworkPolicy& p) {
    return p.spec.ingress[0].from[0].evaluable();
  };
  auto egressPeer = [](const ClusterNetworkPolicy& p) {
    return p.spec.egress[0].to[0].evaluable();
  };
  auto protocol = [](const ClusterNetworkPolicy& p) {
    return p.spec.egress[0].protocols[0].evaluable();
  };
  // For example, withProtocol("{}") yields
  // {"egress":[{"action":"Deny","to":[{"namespaces":{}}],"protocols":[{}]}]}. The protocol check
  // then reads that one entry while the peer around it stays evaluable.
  const std::string allTo = R"({"egress":[{"action":"Deny","to":[{"namespaces":{}}],"protocols":)";
  auto withProtocol = [&](const char* entry) { return allTo + "[" + entry + "]}]}"; };
  // Each row pairs a spec with the check to run and the evaluable() result expected. The rows show
  // that a one-of needs a known, non-null member, and that one non-null unknown member spoils it.
  // Known members count even when empty ({} selector, [] networks, {} range). The exceptions are
  // an empty destinationNamedPort, which the decoder drops, and nested one-ofs such as tcp:{} or
  // destinationPort:{}, which must carry a known member of their own.
  const std::vector<std::pair<std::string, std::pair<Check, bool>>> table = {
      // subject
      {R"({"subject":{"namespaces":{}}})", {subject, true}},
      {R"({"subject":{"pods":{}}})", {subject, true}},
      {R"({"subject":{"pods":{"podSelector":null}}})", {subject, true}},
      {R"({"subject":{"namespaces":{},"pods":{}}})", {subject, true}},
      {R"({"subject":{}})", {subject, false}},
      {R"({"subject":null})", {subject, false}},
      {R"({})", {subject, false}},
      {R"({"subject":{"namespaces":null}})", {subject, false}},
      {R"({"subject":{"serviceAccounts":{}}})", {subject, false}},
      {R"({"subject":{"namespaces":{},"serviceAccounts":{}}})", {subject, false}},
      // an unknown member that is null is absent
      {R"({"subject":{"namespaces":{},"serviceAccounts":null}})", {subject, true}},
      // ingress peers: egress-only members are unknown there
      {R"({"ingress":[{"from":[{"pods":{}}]}]})", {ingressPeer, true}},
      {R"({"ingress":[{"from":[{}]}]})", {ingressPeer, false}},
      {R"({"ingress":[{"from":[null]}]})", {ingressPeer, false}},
      {R"({"ingress":[{"from":[{"networks":["10.0.0.0/8"]}]}]})", {ingressPeer, false}},
      {R"({"ingress":[{"from":[{"namespaces":{},"nodes":{}}]}]})", {ingressPeer, false}},
      // egress peers
      {R"({"egress":[{"to":[{"networks":[]}]}]})", {egressPeer, true}},
      {R"({"egress":[{"to":[{"networks":null}]}]})", {egressPeer, false}},
      {R"({"egress":[{"to":[{"nodes":{}}]}]})", {egressPeer, true}},
      {R"({"egress":[{"to":[{"domainNames":["a.example"]}]}]})", {egressPeer, true}},
      {R"({"egress":[{"to":[{}]}]})", {egressPeer, false}},
      {R"({"egress":[{"to":[{"serviceAccounts":{}}]}]})", {egressPeer, false}},
      // protocol entries, tcp/udp/sctp and destinationPort
      {withProtocol(R"({"tcp":{"destinationPort":{"number":80}}})"), {protocol, true}},
      {withProtocol(R"({"udp":{"destinationPort":{"range":{"start":1,"end":2}}}})"),
       {protocol, true}},
      {withProtocol(R"({"destinationNamedPort":"web"})"), {protocol, true}},
      {withProtocol(R"({"destinationNamedPort":""})"), {protocol, false}},
      {withProtocol(R"({})"), {protocol, false}},
      {withProtocol(R"(null)"), {protocol, false}},
      {withProtocol(R"({"icmp":{"type":8}})"), {protocol, false}},
      {withProtocol(R"({"tcp":{}})"), {protocol, false}},
      {withProtocol(R"({"tcp":null,"udp":{"destinationPort":{"number":53}}})"), {protocol, true}},
      {withProtocol(R"({"tcp":{"destinationPort":{}}})"), {protocol, false}},
      {withProtocol(R"({"tcp":{"destinationPort":{"number":81},"flags":["SYN"]}})"),
       {protocol, false}},
      {withProtocol(R"({"tcp":{"destinationPort":{"number":81,"step":2}}})"), {protocol, false}},
      {withProtocol(R"({"sctp":{"destinationPort":{"range":{}}}})"), {protocol, true}},
  };
  // SCOPED_TRACE names the spec of a failing row, since one loop runs every row.
  for (const auto& [spec, expected] : table) {
    SCOPED_TRACE(spec);
    auto p = decodeCNP(spec);
    ASSERT_NE(p, nullptr);
    EXPECT_EQ(expected.first(*p), expected.second);
  }
}

// Every null member decodes like an absent one: an empty tier and action, priority 0, empty lists
// and no pods selector.
TEST(DecodeClusterNetworkPolicy, AbsentNullAndEmpty) {
  auto p = decodeCNP(R"({"tier":null,"priority":null,"subject":{"pods":null,"namespaces":{}},
    "ingress":null,"egress":[{"to":null,"protocols":null,"action":null}]})");
  ASSERT_NE(p, nullptr);
  EXPECT_EQ(p->spec.tier, "");
  EXPECT_EQ(p->spec.priority, 0);
  EXPECT_FALSE(p->spec.subject.pods);
  EXPECT_TRUE(p->spec.ingress.empty());
  ASSERT_EQ(p->spec.egress.size(), 1u);
  EXPECT_TRUE(p->spec.egress[0].to.empty());
  EXPECT_TRUE(p->spec.egress[0].protocols.empty());
  EXPECT_EQ(p->spec.egress[0].action, "");

  // Priorities outside the schema's range and ranges the schema refuses are kept as written.
  auto q = decodeCNP(R"({"tier":"Baseline","priority":-5,"subject":{"namespaces":{}},
    "egress":[{"action":"Allow","to":[{"networks":["0.0.0.0/0"]}],
               "protocols":[{"tcp":{"destinationPort":{"range":{"start":90,"end":80}}}},
                            {"udp":{"destinationPort":{"number":70000}}}]}]})");
  ASSERT_NE(q, nullptr);
  EXPECT_EQ(q->spec.tier, "Baseline");
  EXPECT_EQ(q->spec.priority, -5);
  EXPECT_EQ(q->spec.egress[0].action, "Allow");
  // start 90 above end 80 and port 70000 above 65535 both survive; the decoder only checks that
  // they fit in 32 bits.
  EXPECT_EQ(q->spec.egress[0].protocols[0].tcp->destinationPort->range->start, 90);
  EXPECT_EQ(q->spec.egress[0].protocols[1].udp->destinationPort->number, 70000);
}

TEST(DecodeClusterNetworkPolicy, WrongTypesAreClearErrors) {
  struct Case {
    const char* spec;
    const char* inMessage;
  };
  // Each case must fail with a message that names the kind, the object p and the field path with
  // its indices. 4294967296 is 2^32, so it fits no 32-bit integer. The last case checks that a
  // malformed literal inside a member the subject does not know still fails as malformed JSON.
  const Case cases[] = {
      {R"({"tier":1})", "spec.tier: expected a string"},
      {R"({"priority":"10"})", "spec.priority: expected a 32-bit integer"},
      {R"({"priority":4294967296})", "spec.priority: expected a 32-bit integer"},
      {R"({"subject":[]})", "spec.subject: expected an object"},
      {R"({"subject":{"pods":{"podSelector":[]}}})", "spec.subject.pods.podSelector"},
      {R"({"ingress":{}})", "spec.ingress: expected an array"},
      {R"({"ingress":[{"from":[{"namespaces":1}]}]})",
       "spec.ingress[0].from[0].namespaces: expected an object"},
      {R"({"ingress":[{"from":["x"]}]})", "spec.ingress[0].from[0]: expected an object"},
      {R"({"egress":[{"to":[{"networks":"10.0.0.0/8"}]}]})",
       "spec.egress[0].to[0].networks: expected an array"},
      {R"({"egress":[{"to":[{"domainNames":[1]}]}]})",
       "spec.egress[0].to[0].domainNames[0]: expected a string"},
      {R"({"egress":[{"protocols":[{"tcp":{"destinationPort":{"number":"80"}}}]}]})",
       "spec.egress[0].protocols[0].tcp.destinationPort.number: expected a 32-bit integer"},
      {R"({"egress":[{"protocols":[{"udp":{"destinationPort":{"range":{"end":true}}}}]}]})",
       "spec.egress[0].protocols[0].udp.destinationPort.range.end: expected a 32-bit integer"},
      {R"({"egress":[{"protocols":[{"destinationNamedPort":5}]}]})",
       "spec.egress[0].protocols[0].destinationNamedPort: expected a string"},
      {R"({"egress":[{"action":["Deny"]}]})", "spec.egress[0].action: expected a string"},
      {R"({"subject":{"whatever":nul}})", "malformed JSON"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.spec);
    auto r = decodeObject(Kind::kClusterNetworkPolicy,
                          std::string(R"({"metadata":{"name":"p"},"spec":)") + c.spec + "}");
    ASSERT_FALSE(r.has_value());
    EXPECT_THAT(r.error().message(), HasSubstr("decoding ClusterNetworkPolicy p"));
    EXPECT_THAT(r.error().message(), HasSubstr(c.inMessage));
  }
}

TEST(DecodeNode, AddressesKeepOnlyBareIPs) {
  auto r = decodeObject(Kind::kNode, R"({"metadata":{"name":"node-a"},"status":{
    "addresses":[{"type":"InternalIP","address":"10.1.0.5"},
                 {"type":"Hostname","address":"node-a"},
                 {"type":"InternalIP","address":"fd00::5"},
                 {"type":"ExternalIP","address":"10.1.0.5"},
                 {"type":"InternalIP","address":"10.1.0.0/24"},
                 {"type":"InternalIP"}],
    "conditions":[{"type":"Ready"}]}})");
  ASSERT_TRUE(r.has_value()) << r.error().message();
  auto node = objectAs<Node>(*r);
  ASSERT_NE(node, nullptr);
  ASSERT_EQ(node->status.addresses.size(), 6u);
  EXPECT_EQ(node->status.addresses[1].type, "Hostname");
  EXPECT_EQ(node->status.addresses[1].address, "node-a");
  EXPECT_THAT(node->status.ips, ElementsAre(*parseIP("10.1.0.5"), *parseIP("fd00::5")));

  // A wrongly typed address fails the whole Node, and the message gives the path down to that
  // entry's field.
  auto bad = decodeObject(Kind::kNode,
                          R"({"metadata":{"name":"n"},"status":{"addresses":[{"address":4}]}})");
  ASSERT_FALSE(bad.has_value());
  EXPECT_THAT(bad.error().message(), HasSubstr("status.addresses[0].address: expected a string"));
}

}  // namespace
}  // namespace quellbar
