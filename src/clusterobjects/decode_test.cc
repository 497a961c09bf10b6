/*
 * Tests the decoding of cluster objects from JSON: single objects of each kind, lists that keep
 * good items and report bad ones, list heads read from a page's first bytes, watch events and
 * status answers. The cases pin down which fields are read, what absent and null become, the
 * defaults the decoder fills in, and the exact error text with its field path. One test decodes on
 * four threads at the same time.
 */
#include "clusterobjects/decode.h"

#include <fmt/format.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cstring>
#include <memory>
#include <thread>

namespace quellbar {
namespace {

using ::testing::ElementsAre;
using ::testing::HasSubstr;

// Decodes `json` from a heap block of exactly its size, so that AddressSanitizer catches any
// read past the end (the decoder must not expect padding).
template <class T>
std::shared_ptr<const T> decodeAs(std::string_view json) {
  auto exact = std::make_unique<char[]>(json.size());
  std::memcpy(exact.get(), json.data(), json.size());
  auto r = decodeObject(T::kKind, std::string_view(exact.get(), json.size()));
  EXPECT_TRUE(r.has_value()) << r.error().message();
  // The EXPECT above has already recorded the failure. Returning null lets each caller stop with
  // ASSERT_NE.
  if (!r) return nullptr;
  return objectAs<T>(*r);
}

TEST(DecodePod, ReadsTheFieldsItNeedsAndSkipsTheRest) {
  // The input holds fields the decoder drops (image, initContainers, unknownField, podIP,
  // annotations, nested managedFields) and puts status before metadata, so skipping and key order
  // are both exercised.
  auto pod = decodeAs<Pod>(R"({
    "kind": "Pod", "apiVersion": "v1",
    "status": {"phase": "Running", "podIP": "10.0.0.9",
               "podIPs": [{"ip": "10.0.0.9"}, {"ip": "fd00::9"}]},
    "metadata": {"name": "web-1", "namespace": "shop", "resourceVersion": "42",
                 "uid": "u", "annotations": {"a": "b"},
                 "labels": {"app": "web", "tier": "front"},
                 "managedFields": [{"manager": "m", "fieldsV1": {"f:spec": {"x": [1, {}]}}},
                                   {"manager": "n"}]},
    "spec": {"nodeName": "node-a", "hostNetwork": true, "unknownField": {"deep": [null]},
             "initContainers": [{"name": "init", "ports": [{"containerPort": 1}]}],
             "containers": [
               {"name": "c1", "image": "x", "ports": [
                 {"name": "http", "containerPort": 8080},
                 {"name": "dns", "containerPort": 53, "protocol": "UDP"}]},
               {"name": "c2"},
               {"name": "c3", "ports": [{"containerPort": 9000, "protocol": ""}]}]}
  })");
  ASSERT_NE(pod, nullptr);
  EXPECT_EQ(pod->metadata.name, "web-1");
  EXPECT_EQ(pod->metadata.namespace_, "shop");
  EXPECT_EQ(pod->metadata.resourceVersion, "42");
  EXPECT_EQ(pod->metadata.labels, Labels({{"app", "web"}, {"tier", "front"}}));
  // managedFields is kept only as a count of entries: two here.
  EXPECT_EQ(pod->metadata.managedFields, 2u);
  // The key of a namespaced object is namespace/name.
  EXPECT_EQ(objectKey(*pod), "shop/web-1");
  EXPECT_EQ(pod->spec.nodeName, "node-a");
  EXPECT_TRUE(pod->spec.hostNetwork);
  ASSERT_EQ(pod->spec.containers.size(), 3u);
  const auto& ports = pod->spec.containers[0].ports;
  ASSERT_EQ(ports.size(), 2u);
  EXPECT_EQ(ports[0].name, "http");
  EXPECT_EQ(ports[0].containerPort, 8080);
  EXPECT_EQ(ports[0].protocol, "TCP");  // the cluster's default
  EXPECT_EQ(ports[1].protocol, "UDP");
  EXPECT_TRUE(pod->spec.containers[1].ports.empty());
  // An empty protocol string also falls back to TCP.
  EXPECT_EQ(pod->spec.containers[2].ports[0].protocol, "TCP");
  EXPECT_EQ(pod->status.phase, "Running");
  ASSERT_EQ(pod->status.podIPs.size(), 2u);
  EXPECT_EQ(pod->status.podIPs[0].ip, "10.0.0.9");
  EXPECT_EQ(pod->status.podIPs[1].ip, "fd00::9");

  // The pod cache keeps pods without managed fields; nothing else changes.
  auto trimmed = Pod::withoutManagedFields(pod);
  // A pod with managed fields gets a new object and the original keeps its count; everything else
  // matches.
  EXPECT_NE(trimmed, pod);
  EXPECT_EQ(trimmed->metadata.managedFields, 0u);
  EXPECT_EQ(pod->metadata.managedFields, 2u);
  EXPECT_EQ(trimmed->metadata.labels, pod->metadata.labels);
  EXPECT_EQ(trimmed->spec.containers[0].ports[1].containerPort, 53);
  EXPECT_EQ(trimmed->status.podIPs[1].ip, "fd00::9");
  // With no managed fields left, the same pointer comes back.
  EXPECT_EQ(Pod::withoutManagedFields(trimmed), trimmed);
}

// Null for labels, hostNetwork and status behaves as if the key were left out.
TEST(DecodePod, AbsentAndNullFieldsTakeTheirDefaults) {
  auto pod = decodeAs<Pod>(
      R"({"metadata":{"name":"p","namespace":"n","labels":null},"spec":{"hostNetwork":null},
          "status":null})");
  ASSERT_NE(pod, nullptr);
  EXPECT_TRUE(pod->metadata.labels.empty());
  EXPECT_FALSE(pod->spec.hostNetwork);
  EXPECT_TRUE(pod->spec.nodeName.empty());
  EXPECT_TRUE(pod->status.podIPs.empty());
  EXPECT_EQ(pod->metadata.managedFields, 0u);
  // A pod decoded without managed fields is returned as is.
  EXPECT_EQ(Pod::withoutManagedFields(pod), pod);
}

TEST(DecodePod, ContainerPortsRepeatedFieldsAndProtocols) {
  // A repeated field counts as its last value, for a container's ports as for the list of
  // containers. A protocol the cluster does not accept keeps the pod but matches no text.
  auto pod = decodeAs<Pod>(R"({"metadata":{"name":"p"},"spec":{
      "containers":[{"ports":[{"name":"gone","containerPort":1}]}],
      "containers":[
        {"ports":[{"name":"gone","containerPort":1}],
         "ports":[{"name":"a","containerPort":10,"protocol":"ICMP"},
                  {"name":null,"containerPort":11,"protocol":null}]},
        {"ports":null},
        {"ports":[{"containerPort":12,"protocol":"SCTP","protocol":"UDP"}]}]}})");
  // Traced: the first "containers" is replaced by the second. In container 0 the first "ports" is
  // cleared by the second. A null name gives "", and a null protocol gives TCP. Container 2's
  // protocol takes its last value, UDP.
  ASSERT_NE(pod, nullptr);
  const PodContainers& c = pod->spec.containers;
  ASSERT_EQ(c.size(), 3u);
  ASSERT_EQ(c[0].ports.size(), 2u);
  EXPECT_EQ(c[0].ports[0].name, "a");
  // ICMP stays as an unsupported protocol that compares equal to no text, not even "ICMP".
  EXPECT_FALSE(c[0].ports[0].protocol.supported());
  EXPECT_FALSE(c[0].ports[0].protocol == "ICMP");
  EXPECT_EQ(c[0].ports[1].name, "");
  EXPECT_EQ(c[0].ports[1].protocol, "TCP");
  EXPECT_TRUE(c[1].ports.empty());
  ASSERT_EQ(c[2].ports.size(), 1u);
  EXPECT_EQ(c[2].ports[0].containerPort, 12);
  EXPECT_EQ(c[2].ports[0].protocol, "UDP");
  // ports() spans every container: 2 + 0 + 1 = 3.
  EXPECT_EQ(c.ports().size(), 3u);

  // A pod that fails half-way through its containers leaves nothing behind for the next one.
  auto list = decodeList(Kind::kPod, R"({"items":[
      {"metadata":{"name":"bad"},"spec":{"containers":[{"ports":[{"name":"x","containerPort":1}]},
                                                       {"ports":[{"containerPort":"2"}]}]}},
      {"metadata":{"name":"good"},"spec":{"containers":[{"ports":[{"name":"y","containerPort":3}]}]}}
    ]})");
  ASSERT_TRUE(list.has_value());
  ASSERT_EQ(list->items.size(), 1u);
  ASSERT_EQ(list->itemErrors.size(), 1u);
  EXPECT_THAT(list->itemErrors[0].message(),
              HasSubstr("spec.containers[1].ports[0].containerPort"));
  const PodContainers& good = objectAs<Pod>(list->items[0])->spec.containers;
  ASSERT_EQ(good.size(), 1u);
  ASSERT_EQ(good[0].ports.size(), 1u);
  EXPECT_EQ(good[0].ports[0].name, "y");
  EXPECT_EQ(good[0].ports[0].containerPort, 3);
}

TEST(DecodeNamespaceAndNode, NameAndLabels) {
  auto ns = decodeAs<Namespace>(R"({"metadata":{"name":"shop","labels":{"team":"a"}}})");
  ASSERT_NE(ns, nullptr);
  // A cluster-scoped object's key is its bare name, with no slash.
  EXPECT_EQ(objectKey(*ns), "shop");
  EXPECT_EQ(ns->metadata.labels.get("team"), "a");
  auto node = decodeAs<Node>(R"({"metadata":{"name":"node-a","resourceVersion":"7"}})");
  ASSERT_NE(node, nullptr);
  EXPECT_EQ(node->metadata.name, "node-a");
  EXPECT_EQ(node->metadata.resourceVersion, "7");
  ObjectPtr obj = node;
  // objectAs returns null when the kind does not match.
  EXPECT_EQ(objectAs<Pod>(obj), nullptr);
  EXPECT_EQ(objectAs<Node>(obj), node);
}

TEST(DecodeNetworkPolicy, PolicyTypesDefault) {
  struct Case {
    const char* spec;
    std::vector<std::string> want;
  };
  // A non-empty policyTypes is kept as given, in its order, even without matching rules. An empty
  // one is derived exactly like an absent one.
  const Case cases[] = {
      {R"({})", {"Ingress"}},
      {R"({"ingress":[{}]})", {"Ingress"}},
      {R"({"egress":[{}]})", {"Ingress", "Egress"}},
      {R"({"egress":[]})", {"Ingress"}},  // an empty list is an absent one
      {R"({"policyTypes":[],"egress":[{}]})", {"Ingress", "Egress"}},
      {R"({"policyTypes":["Egress"]})", {"Egress"}},
      {R"({"policyTypes":["Egress","Ingress"],"egress":[{}]})", {"Egress", "Ingress"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.spec);
    // Each spec is wrapped into a full object with a name and namespace.
    auto np = decodeAs<NetworkPolicy>(
        std::string(R"({"metadata":{"name":"p","namespace":"n"},"spec":)") + c.spec + "}");
    ASSERT_NE(np, nullptr);
    EXPECT_EQ(np->spec.policyTypes, c.want);
  }
}

TEST(DecodeNetworkPolicy, SelectorsPortsAndPeers) {
  // The five ports cover an integer port, a named port with UDP, a numeric string, a range with
  // endPort, and a protocol with no port. The five peers cover an empty selector, an expression
  // selector, two selectors together, an ipBlock with an exception, and a null selector.
  auto np = decodeAs<NetworkPolicy>(R"({
    "metadata": {"name": "allow", "namespace": "shop"},
    "spec": {
      "podSelector": {"matchLabels": {"app": "web"}},
      "ingress": [
        {"ports": [{"port": 80}, {"protocol": "UDP", "port": "dns"}, {"port": "8080"},
                   {"protocol": "TCP", "port": 8000, "endPort": 8080}, {"protocol": "SCTP"}],
         "from": [{"podSelector": {}},
                  {"namespaceSelector": {"matchExpressions": [
                     {"key": "team", "operator": "In", "values": ["a", "b"]}]}},
                  {"podSelector": {"matchLabels": {"x": "y"}}, "namespaceSelector": {}},
                  {"ipBlock": {"cidr": "10.0.0.0/8", "except": ["10.1.0.0/16"]}},
                  {"podSelector": null}]},
        {"ports": [], "from": []}],
      "egress": [{"to": [{"ipBlock": {"cidr": "fd00::/64"}}]}]
    }})");
  ASSERT_NE(np, nullptr);
  EXPECT_EQ(objectKey(*np), "shop/allow");
  EXPECT_TRUE(np->spec.podSelector.matches(Labels({{"app", "web"}})));
  EXPECT_FALSE(np->spec.podSelector.matches(Labels()));
  ASSERT_EQ(np->spec.ingress.size(), 2u);
  const auto& ports = np->spec.ingress[0].ports;
  ASSERT_EQ(ports.size(), 5u);
  EXPECT_EQ(ports[0].protocol, "TCP");
  EXPECT_EQ(ports[0].port, IntOrString::fromInt(80));
  EXPECT_EQ(ports[1].protocol, "UDP");
  EXPECT_EQ(ports[1].port, IntOrString::fromString("dns"));
  // A port name has no integer value, so intValue gives 0.
  EXPECT_EQ(ports[1].port->intValue(), 0);
  EXPECT_TRUE(ports[2].port->isString());
  // A numeric string stays a string, but intValue parses it.
  EXPECT_EQ(ports[2].port->intValue(), 8080);
  EXPECT_EQ(ports[3].endPort, 8080);
  EXPECT_FALSE(ports[0].endPort.has_value());
  EXPECT_FALSE(ports[4].port.has_value());

  const auto& from = np->spec.ingress[0].from;
  ASSERT_EQ(from.size(), 5u);
  // `{}` and absent stay apart.
  ASSERT_TRUE(from[0].podSelector.has_value());
  EXPECT_TRUE(from[0].podSelector->empty());
  EXPECT_FALSE(from[0].namespaceSelector.has_value());
  EXPECT_FALSE(from[0].ipBlock.has_value());
  ASSERT_TRUE(from[1].namespaceSelector.has_value());
  // The In expression over ["a","b"] matches team=b and rejects team=c.
  EXPECT_TRUE(from[1].namespaceSelector->matches(Labels({{"team", "b"}})));
  EXPECT_FALSE(from[1].namespaceSelector->matches(Labels({{"team", "c"}})));
  EXPECT_TRUE(from[2].namespaceSelector->empty());
  ASSERT_TRUE(from[3].ipBlock.has_value());
  EXPECT_EQ(from[3].ipBlock->cidr, "10.0.0.0/8");
  EXPECT_THAT(from[3].ipBlock->except, ElementsAre("10.1.0.0/16"));
  // A null selector is absent, not empty.
  EXPECT_FALSE(from[4].podSelector.has_value());
  // Empty ports and from lists decode as empty, not as errors.
  EXPECT_TRUE(np->spec.ingress[1].ports.empty());
  EXPECT_TRUE(np->spec.ingress[1].from.empty());
  ASSERT_EQ(np->spec.egress.size(), 1u);
  EXPECT_EQ(np->spec.egress[0].to[0].ipBlock->cidr, "fd00::/64");
  // Egress is added because the policy has an egress rule.
  EXPECT_THAT(np->spec.policyTypes, ElementsAre("Ingress", "Egress"));
}

TEST(DecodeNetworkPolicy, SelectorsAreConvertedOnceAtDecode) {
  auto np = decodeAs<NetworkPolicy>(R"({"metadata":{"name":"p","namespace":"n"},
    "spec":{"ingress":[{"from":[{"podSelector":{"matchExpressions":[
      {"key":"app","operator":"Equals","values":["x"]}]}}]}]}})");
  ASSERT_NE(np, nullptr);
  // An absent podSelector is the empty one: every pod of the namespace.
  EXPECT_TRUE(np->spec.podSelector.empty());
  EXPECT_TRUE(np->spec.podSelector.matches(Labels()));
  // A selector that cannot be converted decodes fine and carries its error.
  const auto& sel = *np->spec.ingress[0].from[0].podSelector;
  // The unknown operator is kept as an error inside the selector, and the message quotes it.
  ASSERT_FALSE(sel.selector().has_value());
  EXPECT_THAT(sel.selector().error().message(), HasSubstr("\"Equals\""));
  // A selector holding an error matches nothing, even labels that look like a match.
  EXPECT_FALSE(sel.matches(Labels({{"app", "x"}})));
}

TEST(IntOrString, IntegerValue) {
  struct Case {
    IntOrString v;
    int32_t want;
  };
  // Only a whole string of digits, with an optional sign, that fits int32 converts. Leading zeros
  // and a plus sign are accepted. A space, a trailing letter, an empty string, a lone sign or
  // overflow all give 0.
  const Case cases[] = {
      {IntOrString::fromInt(443), 443},
      {IntOrString::fromString("8080"), 8080},
      {IntOrString::fromString("web"), 0},
      {IntOrString::fromString(""), 0},
      {IntOrString::fromString("80a"), 0},
      {IntOrString::fromString(" 80"), 0},
      {IntOrString::fromString("0080"), 80},
      {IntOrString::fromString("+80"), 80},
      {IntOrString::fromString("-1"), -1},
      {IntOrString::fromString("-"), 0},
      {IntOrString::fromString("99999999999"), 0},
  };
  for (const Case& c : cases) {
    // The trace shows the string form, or the integer for an integer value.
    SCOPED_TRACE(c.v.isString() ? c.v.strVal : std::to_string(c.v.intVal));
    EXPECT_EQ(c.v.intValue(), c.want);
  }
}

TEST(DecodeAdminNetworkPolicy, SubjectRulesPeersAndPorts) {
  // An admin policy is cluster-scoped, so its key is just its name. The ports show the three
  // mutually exclusive forms, and the peers show the namespaces, pods, nodes and networks forms.
  auto anp = decodeAs<AdminNetworkPolicy>(R"({
    "metadata": {"name": "deny-db", "resourceVersion": "3"},
    "spec": {
      "priority": 10,
      "subject": {"pods": {"podSelector": {"matchLabels": {"app": "db"}}}},
      "ingress": [{"name": "r1", "action": "Deny",
                   "from": [{"namespaces": {}}, {"pods": {"namespaceSelector": {"matchLabels": {"t": "a"}}}}],
                   "ports": [{"portNumber": {"protocol": "TCP", "port": 5432}},
                             {"namedPort": "pg"},
                             {"portRange": {"start": 1000, "end": 2000}}]}],
      "egress": [{"action": "Pass",
                  "to": [{"nodes": {"matchLabels": {"role": "infra"}}},
                         {"networks": ["10.0.0.0/8", "bad"]}]}]
    }})");
  ASSERT_NE(anp, nullptr);
  EXPECT_EQ(objectKey(*anp), "deny-db");
  EXPECT_EQ(anp->spec.priority, 10);
  EXPECT_FALSE(anp->spec.subject.namespaces.has_value());
  ASSERT_TRUE(anp->spec.subject.pods.has_value());
  EXPECT_TRUE(anp->spec.subject.pods->namespaceSelector.empty());  // left out: `{}`
  EXPECT_TRUE(anp->spec.subject.pods->podSelector.matches(Labels({{"app", "db"}})));
  ASSERT_EQ(anp->spec.ingress.size(), 1u);
  const auto& in = anp->spec.ingress[0];
  EXPECT_EQ(in.action, "Deny");
  EXPECT_EQ(in.name, "r1");
  ASSERT_EQ(in.from.size(), 2u);
  // namespaces `{}` is present and empty, which selects every namespace.
  EXPECT_TRUE(in.from[0].namespaces->empty());
  EXPECT_FALSE(in.from[0].pods.has_value());
  // A pods peer with only a namespaceSelector leaves its podSelector empty.
  EXPECT_TRUE(in.from[1].pods->podSelector.empty());
  EXPECT_FALSE(in.from[1].pods->namespaceSelector.empty());
  ASSERT_EQ(in.ports.size(), 3u);
  EXPECT_EQ(in.ports[0].portNumber->protocol, "TCP");
  EXPECT_EQ(in.ports[0].portNumber->port, 5432);
  EXPECT_FALSE(in.ports[0].namedPort.has_value());
  EXPECT_EQ(in.ports[1].namedPort, "pg");
  EXPECT_EQ(in.ports[2].portRange->protocol, "");  // absent counts as empty
  EXPECT_EQ(in.ports[2].portRange->start, 1000);
  EXPECT_EQ(in.ports[2].portRange->end, 2000);
  ASSERT_EQ(anp->spec.egress.size(), 1u);
  EXPECT_EQ(anp->spec.egress[0].action, "Pass");
  // Rules without ports decode with an empty list.
  EXPECT_TRUE(anp->spec.egress[0].ports.empty());
  EXPECT_TRUE(anp->spec.egress[0].to[0].nodes->matches(Labels({{"role", "infra"}})));
  // Networks stay as text: "bad" is not rejected while decoding.
  EXPECT_THAT(anp->spec.egress[0].to[1].networks, ElementsAre("10.0.0.0/8", "bad"));

  // The baseline kind shares the same rule and subject shapes.
  auto banp = decodeAs<BaselineAdminNetworkPolicy>(R"({"metadata":{"name":"default"},
    "spec":{"priority":5,"subject":{"namespaces":{}},"egress":[{"action":"Deny","to":[{"networks":["0.0.0.0/0"]}]}]}})");
  ASSERT_NE(banp, nullptr);
  EXPECT_TRUE(banp->spec.subject.namespaces->empty());
  EXPECT_EQ(banp->spec.egress[0].action, "Deny");
  // An absent priority decodes as 0.
  EXPECT_EQ(decodeAs<AdminNetworkPolicy>(R"({"metadata":{"name":"a"}})")->spec.priority, 0);
}

// The dry-run annotation of each policy kind: only the string "true" puts a policy in dry-run;
// any other value, another annotation or none leaves it enforced, and none of them is an error.
TEST(DecodeMetadata, DryRunAnnotation) {
  struct Case {
    const char* annotations;  // the value of metadata.annotations
    bool dryRun;
  };
  // Nested values under other annotation keys are skipped without error, and keys that only
  // contain the dry-run key as prefix or suffix are ignored.
  const Case cases[] = {
      {R"({"quellbar.io/dry-run":"true"})", true},
      {R"({"a":"b","quellbar.io/dry-run":"true","c":{"nested":[1,2]}})", true},
      {R"({"quellbar.io/dry-run":"false"})", false},
      {R"({"quellbar.io/dry-run":"True"})", false},
      {R"({"quellbar.io/dry-run":" true"})", false},
      {R"({"quellbar.io/dry-run":""})", false},
      {R"({"quellbar.io/dry-run":true})", false},
      {R"({"quellbar.io/dry-run":null})", false},
      {R"({"quellbar.io/dry-run":1})", false},
      {R"({"quellbar.io/dry-run-x":"true","x/quellbar.io/dry-run":"true"})", false},
      {R"({"quellbar.io/dry-run":"true","quellbar.io/dry-run":"false"})", false},  // last wins
      {R"({})", false},
      {R"(null)", false},
  };
  // Every case runs for each of the three policy kinds.
  for (Kind kind :
       {Kind::kNetworkPolicy, Kind::kAdminNetworkPolicy, Kind::kBaselineAdminNetworkPolicy}) {
    for (const Case& c : cases) {
      SCOPED_TRACE(fmt::format("{} {}", kindName(kind), c.annotations));
      const std::string json = std::string(R"({"metadata":{"name":"p","namespace":"n",)") +
                               R"("annotations":)" + c.annotations + R"(,"labels":{"k":"v"}}})";
      auto r = decodeObject(kind, json);
      ASSERT_TRUE(r.has_value()) << r.error().message();
      EXPECT_EQ((*r)->metadata.dryRun, c.dryRun);
      EXPECT_EQ((*r)->metadata.labels.get("k"), "v") << "the fields after it are read";
    }
  }
  auto plain = decodeObject(Kind::kNetworkPolicy, R"({"metadata":{"name":"p"}})");
  ASSERT_TRUE(plain.has_value());
  EXPECT_FALSE((*plain)->metadata.dryRun);

  // An invalid escape inside an annotation value, and annotations given as an array, fail the
  // whole object with the path metadata.annotations.
  for (const char* bad : {R"({"quellbar.io/dry-run":"tr\xue"})", R"(["quellbar.io/dry-run"])"}) {
    SCOPED_TRACE(bad);
    auto r = decodeObject(Kind::kNetworkPolicy,
                          std::string(R"({"metadata":{"name":"p","annotations":)") + bad + "}}");
    ASSERT_FALSE(r.has_value());
    EXPECT_THAT(r.error().message(), HasSubstr("metadata.annotations"));
  }
}

// Rule names of both kinds and directions; left out or null they are empty.
TEST(DecodeAdminNetworkPolicy, RuleNames) {
  struct Case {
    Kind kind;
    const char* rule;  // the rule's JSON fields besides the action
    const char* want;
  };
  const Case cases[] = {
      {Kind::kAdminNetworkPolicy, R"("name": "deny-db")", "deny-db"},
      {Kind::kAdminNetworkPolicy, R"("name": null)", ""},
      {Kind::kAdminNetworkPolicy, "", ""},
      {Kind::kBaselineAdminNetworkPolicy, R"("name": "default deny \u00e9")",
       "default deny \u00e9"},
      {Kind::kBaselineAdminNetworkPolicy, R"("name": "")", ""},
  };
  for (const Case& c : cases) {
    for (const std::string_view dir : {"ingress", "egress"}) {
      // The comma is added only when the rule has fields, so the empty case yields
      // {"action":"Deny","ports":[]}.
      const std::string json = std::string(R"({"metadata":{"name":"p"},"spec":{")") +
                               std::string(dir) + R"(":[{"action":"Deny",)" + c.rule +
                               (*c.rule != 0 ? "," : "") + R"("ports":[]}]}})";
      SCOPED_TRACE(json);
      Result<ObjectPtr> r = decodeObject(c.kind, json);
      ASSERT_TRUE(r.has_value()) << r.error().message();
      std::string_view name;
      if (c.kind == Kind::kAdminNetworkPolicy) {
        const auto& spec = objectAs<AdminNetworkPolicy>(*r)->spec;
        // at(0) throws rather than reading past an empty rule list.
        name = dir == "ingress" ? spec.ingress.at(0).name : spec.egress.at(0).name;
      } else {
        const auto& spec = objectAs<BaselineAdminNetworkPolicy>(*r)->spec;
        name = dir == "ingress" ? spec.ingress.at(0).name : spec.egress.at(0).name;
      }
      EXPECT_EQ(name, c.want);
    }
  }
}

TEST(DecodeObject, MalformedInputIsAClearError) {
  struct Case {
    Kind kind;
    std::string json;
    const char* inMessage;
  };
  // Messages read "decoding <Kind>", then the key once the name is known ("p" or "n/p"), then the
  // dotted field path with list indexes. Numbers must be whole and fit int32: 80.5 and 2147483648
  // both fail. Syntax errors are reported as malformed JSON or invalid literal. A trailing NUL
  // after a complete object fails too; the string holds 25 characters plus the NUL, 26 in all.
  const Case cases[] = {
      {Kind::kPod, R"({"metadata":{"namespace":"n"}})", "decoding Pod: metadata.name: missing"},
      {Kind::kPod, R"({"metadata":{"name":null}})", "metadata.name: missing"},
      {Kind::kPod, R"({"metadata":{"name":7}})", "decoding Pod: metadata.name: expected a string"},
      {Kind::kPod, R"({"metadata":{"name":"p","labels":{"app":1}}})",
       "decoding Pod p: metadata.labels.app: expected a string"},
      {Kind::kPod, R"({"metadata":{"name":"p","namespace":"n"},"spec":{"containers":[{},
         {"ports":[{"containerPort":80},{"containerPort":"80"}]}]}})",
       "decoding Pod n/p: spec.containers[1].ports[1].containerPort: expected a 32-bit integer"},
      {Kind::kPod,
       R"({"metadata":{"name":"p"},"spec":{"containers":[{"ports":[{"containerPort":80.5}]}]}})",
       "containerPort: expected a 32-bit integer"},
      {Kind::kPod,
       R"({"metadata":{"name":"p"},"spec":{"containers":[{"ports":[{"containerPort":2147483648}]}]}})",
       "containerPort: expected a 32-bit integer"},
      {Kind::kPod, R"({"metadata":{"name":"p"},"spec":{"hostNetwork":"true"}})",
       "spec.hostNetwork: expected a boolean"},
      {Kind::kPod, R"({"metadata":{"name":"p"},"status":{"podIPs":{"ip":"1.2.3.4"}}})",
       "status.podIPs: expected an array"},
      {Kind::kPod, R"({"metadata":"p"})", "metadata: expected an object"},
      {Kind::kNetworkPolicy,
       R"({"metadata":{"name":"p"},"spec":{"ingress":[{"ports":[{"port":true}]}]}})",
       "decoding NetworkPolicy p: spec.ingress[0].ports[0].port: expected an integer or a string"},
      {Kind::kNetworkPolicy,
       R"({"metadata":{"name":"p"},"spec":{"ingress":[{"ports":[{"port":70000000000}]}]}})",
       "port: expected a 32-bit integer"},
      {Kind::kNetworkPolicy,
       R"({"metadata":{"name":"p"},"spec":{"egress":[{"ports":[{"endPort":"9"}]}]}})",
       "spec.egress[0].ports[0].endPort: expected a 32-bit integer"},
      {Kind::kNetworkPolicy,
       R"({"metadata":{"name":"p"},"spec":{"podSelector":{"matchExpressions":{}}}})",
       "spec.podSelector.matchExpressions: expected an array"},
      {Kind::kNetworkPolicy,
       R"({"metadata":{"name":"p"},"spec":{"podSelector":{"matchExpressions":[{"values":"a"}]}}})",
       "spec.podSelector.matchExpressions[0].values: expected an array"},
      {Kind::kNetworkPolicy,
       R"({"metadata":{"name":"p"},"spec":{"ingress":[{"from":[{"ipBlock":{"except":[1]}}]}]}})",
       "spec.ingress[0].from[0].ipBlock.except[0]: expected a string"},
      {Kind::kAdminNetworkPolicy, R"({"metadata":{"name":"a"},"spec":{"priority":"1"}})",
       "decoding AdminNetworkPolicy a: spec.priority: expected a 32-bit integer"},
      {Kind::kBaselineAdminNetworkPolicy,
       R"({"metadata":{"name":"b"},"spec":{"egress":[{"to":[{"networks":"10.0.0.0/8"}]}]}})",
       "spec.egress[0].to[0].networks: expected an array"},
      {Kind::kAdminNetworkPolicy,
       R"({"metadata":{"name":"a"},"spec":{"ingress":[{"action":"Deny","name":1}]}})",
       "decoding AdminNetworkPolicy a: spec.ingress[0].name: expected a string"},
      {Kind::kNamespace, R"({"metadata":{"name":"a","labels":["x"]}})",
       "metadata.labels: expected an object"},
      // Broken JSON.
      {Kind::kPod, R"({"metadata":{"name":"p"})", "malformed JSON"},
      {Kind::kPod, R"({"metadata":{"name":"p"}}})", "malformed JSON"},
      {Kind::kPod, R"({"metadata":{"name":"p"}} {"x":1})", "malformed JSON"},
      {Kind::kPod, R"({"metadata":{"name":"p"} "spec":{}})", "malformed JSON"},
      {Kind::kPod, R"({"metadata":{"name":"p\x"}})", "metadata.name"},
      {Kind::kPod, "{\"metadata\":{\"name\":\"p\xff\"}}", "malformed JSON"},
      {Kind::kPod, R"({"metadata":{"name":"p","labels":{"t":namata}}})", "invalid literal"},
      {Kind::kPod, R"({"metadata":{"name":"p","labels":{"t":""}},"spec":{"nodeName":nul}})",
       "spec.nodeName: malformed JSON: invalid literal"},
      {Kind::kPod, R"({"metadata":{"name":"p"},"spec":{"hostNetwork":tru}})", "hostNetwork"},
      {Kind::kPod,
       R"({"metadata":{"name":"p"},"spec":{"containers":[{"ports":[{"containerPort":8-0}]}]}})",
       "containerPort"},
      {Kind::kPod, "", "decoding Pod"},
      {Kind::kPod, "[]", "expected a JSON object"},
      {Kind::kPod, "null", "expected a JSON object"},
      {Kind::kPod, std::string("{\"metadata\":{\"name\":\"p\"}}\0", 26), "malformed JSON"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.json);
    auto r = decodeObject(c.kind, c.json);
    ASSERT_FALSE(r.has_value());
    // Every failure here, from a wrong type to broken JSON, carries kInvalidArgument.
    EXPECT_EQ(r.error().code(), Code::kInvalidArgument);
    EXPECT_THAT(r.error().message(), HasSubstr(c.inMessage));
  }
}

TEST(DecodeList, KeepsGoodItemsAndReportsBadOnes) {
  // Item 1 has the wrong type for hostNetwork and item 2 has no name. Both are reported, and items
  // 0 and 3 are kept. resourceVersion and continue come from the list's own metadata.
  auto r = decodeList(Kind::kPod, R"({"kind":"PodList","apiVersion":"v1",
    "metadata":{"resourceVersion":"1234","continue":"tok"},
    "items":[{"metadata":{"name":"a","namespace":"n"}},
             {"metadata":{"name":"b","namespace":"n"},"spec":{"hostNetwork":1}},
             {"metadata":{"namespace":"n"}},
             {"metadata":{"name":"d","namespace":"n"},"status":{"podIPs":[{"ip":"10.0.0.4"}]}}]})");
  ASSERT_TRUE(r.has_value()) << r.error().message();
  EXPECT_EQ(r->resourceVersion, "1234");
  EXPECT_EQ(r->continueToken, "tok");
  ASSERT_EQ(r->items.size(), 2u);
  EXPECT_EQ(objectKey(*r->items[0]), "n/a");
  EXPECT_EQ(objectAs<Pod>(r->items[1])->status.podIPs[0].ip, "10.0.0.4");
  ASSERT_EQ(r->itemErrors.size(), 2u);
  EXPECT_EQ(r->itemErrors[0].message(),
            "decoding Pod list: items[1] n/b: spec.hostNetwork: expected a boolean");
  EXPECT_EQ(r->itemErrors[1].message(), "decoding Pod list: items[2]: metadata.name: missing");
}

TEST(DecodeList, EmptyAndBrokenLists) {
  auto empty = decodeList(Kind::kNamespace, R"({"metadata":{"resourceVersion":"5"},"items":[]})");
  ASSERT_TRUE(empty.has_value());
  EXPECT_TRUE(empty->items.empty());
  EXPECT_EQ(empty->continueToken, "");
  // A null items list is the same as an empty one.
  auto nullItems = decodeList(Kind::kNode, R"({"metadata":{"resourceVersion":"5"},"items":null})");
  ASSERT_TRUE(nullItems.has_value());
  EXPECT_TRUE(nullItems->items.empty());

  struct Case {
    const char* json;
    const char* inMessage;
  };
  // A wrong type in the list's own fields fails the whole list. Broken syntax fails it too, even
  // inside an item (the trailing comma in items[0]), unlike the type errors that only drop an
  // item.
  const Case cases[] = {
      {R"({"items":{}})", "decoding Node list: items: expected an array"},
      {R"({"metadata":[],"items":[]})", "metadata: expected an object"},
      {R"({"metadata":{"resourceVersion":5},"items":[]})", "metadata.resourceVersion"},
      {R"({"items":[{"metadata":{"name":"a"}},{"metadata":{"name":"b"})", "malformed JSON"},
      {R"({"items":[{"metadata":{"name":"a"}} {"metadata":{"name":"b"}}]})", "malformed JSON"},
      {R"({"items":[{"metadata":{"name":"a",}}]})", "items[0]"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.json);
    auto r = decodeList(Kind::kNode, c.json);
    ASSERT_FALSE(r.has_value());
    EXPECT_THAT(r.error().message(), HasSubstr(c.inMessage));
  }
}

TEST(DecodeListHead, ReadsTheMetadataFirstOrWalksTheWholeAnswer) {
  struct Case {
    const char* name;
    std::string json;
    bool ok;
    std::string rv, cont;
  };
  // A page cut off in its items: the head is read all the same when the metadata comes first.
  const std::string broken = R"([{"metadata":{"name":"x","labels":{"a")";
  // When metadata comes first, the items are never read, so a page cut off inside them still
  // yields the head. When items come first, the whole answer is walked and must be valid. Braces
  // and quotes inside strings do not end the scan early.
  const Case cases[] = {
      {"metadata first: the items are not read",
       R"({"kind":"PodList","metadata":{"resourceVersion":"12","continue":"a\"b"},"items":)" +
           broken + "}",
       true, "12", "a\"b"},
      {"items first: walked, then the metadata",
       R"({"items":[{"metadata":{"name":"p"}}],"metadata":{"continue":"c2","resourceVersion":"3"}})",
       true, "3", "c2"},
      {"a string with braces before the metadata",
       R"({"apiVersion":"v1 {[\"","metadata":{"resourceVersion":"4"},"items":[]})", true, "4", ""},
      {"no metadata at all", R"({"items":[]})", true, "", ""},
      {"metadata of the wrong type", R"({"metadata":{"continue":5},"items":[]})", false, "", ""},
      {"items of the wrong type, metadata after", R"({"items":{},"metadata":{}})", false, "", ""},
      {"not JSON", "{\"metadata\":", false, "", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto head = decodeListHead(Kind::kPod, c.json);
    ASSERT_EQ(head.has_value(), c.ok) << (head ? "" : head.error().message());
    if (!c.ok) {
      EXPECT_EQ(head.error().code(), Code::kInvalidArgument);
      continue;
    }
    EXPECT_EQ(head->resourceVersion, c.rv);
    EXPECT_EQ(head->continueToken, c.cont);
  }
}

// The head of a page from its first bytes, as they arrive: found once the whole metadata is
// there, and only when it comes before the items.
TEST(DecodeListHead, AtStartFromTheFirstBytesOnly) {
  const std::string page =
      R"({"kind":"PodList","metadata":{"resourceVersion":"12","continue":"a\"b}"},"items":[)"
      R"({"metadata":{"name":"p"}}]})";
  // metaEnd is where the comma after the metadata's closing brace sits, so any cut of at least
  // metaEnd bytes holds the complete metadata.
  const size_t metaEnd = page.find(R"(,"items")");
  for (size_t cut = 0; cut <= page.size(); ++cut) {
    SCOPED_TRACE(cut);
    auto head = decodeListHeadAtStart(Kind::kPod, std::string_view(page).substr(0, cut));
    // The continue value "a\"b}" has an escaped quote and a brace, so a scan that ends the
    // metadata too early would fail here.
    ASSERT_EQ(head.has_value(), cut >= metaEnd);
    if (head) {
      EXPECT_EQ(head->resourceVersion, "12");
      EXPECT_EQ(head->continueToken, "a\"b}");
    }
  }
  struct Case {
    const char* name;
    const char* json;
  };
  // Each of these yields no head at all rather than an error: items first, metadata that does not
  // decode, no metadata, or a top level that is not an object.
  const Case none[] = {
      {"items first", R"({"items":[],"metadata":{"continue":"c"}})"},
      {"metadata that does not decode", R"({"metadata":{"continue":5},"items":[]})"},
      {"no metadata", R"({"items":[]})"},
      {"not an object", R"([{"metadata":{}}])"},
  };
  for (const Case& c : none) {
    SCOPED_TRACE(c.name);
    EXPECT_FALSE(decodeListHeadAtStart(Kind::kPod, c.json));
  }
}

TEST(DecodeWatchEvent, EveryType) {
  auto added = decodeWatchEvent(
      Kind::kPod,
      R"({"type":"ADDED","object":{"metadata":{"name":"a","namespace":"n","resourceVersion":"11"}}})");
  ASSERT_TRUE(added.has_value()) << added.error().message();
  EXPECT_EQ(added->type, WatchEventType::kAdded);
  EXPECT_EQ(objectKey(*added->object), "n/a");
  EXPECT_EQ(added->resourceVersion, "11");

  // The object may come before the type.
  auto deleted = decodeWatchEvent(
      Kind::kNamespace,
      R"({"object":{"metadata":{"name":"x","resourceVersion":"12"}},"type":"DELETED"})");
  ASSERT_TRUE(deleted.has_value()) << deleted.error().message();
  EXPECT_EQ(deleted->type, WatchEventType::kDeleted);
  EXPECT_EQ(deleted->object->metadata.name, "x");
  EXPECT_EQ(deleted->resourceVersion, "12");

  auto modified = decodeWatchEvent(
      Kind::kNode, R"({"type":"MODIFIED","object":{"metadata":{"name":"n1","labels":{"a":"b"}}}})");
  ASSERT_TRUE(modified.has_value());
  EXPECT_EQ(modified->type, WatchEventType::kModified);
  EXPECT_EQ(modified->object->metadata.labels.get("a"), "b");

  // A bookmark carries no object; its resourceVersion comes from the object's metadata.
  auto bookmark = decodeWatchEvent(
      Kind::kPod,
      R"({"type":"BOOKMARK","object":{"kind":"Pod","metadata":{"resourceVersion":"1300"}}})");
  ASSERT_TRUE(bookmark.has_value()) << bookmark.error().message();
  EXPECT_EQ(bookmark->type, WatchEventType::kBookmark);
  EXPECT_EQ(bookmark->object, nullptr);
  EXPECT_EQ(bookmark->resourceVersion, "1300");

  // An error event carries no object; its code, reason and message are read into status.
  auto error = decodeWatchEvent(
      Kind::kPod,
      R"({"type":"ERROR","object":{"kind":"Status","code":410,"reason":"Expired","message":"too old"}})");
  ASSERT_TRUE(error.has_value()) << error.error().message();
  EXPECT_EQ(error->type, WatchEventType::kError);
  EXPECT_EQ(error->object, nullptr);
  EXPECT_EQ(error->status.code, 410);
  EXPECT_EQ(error->status.reason, "Expired");
  EXPECT_EQ(error->status.message, "too old");
}

TEST(DecodeWatchEvent, MalformedEvents) {
  struct Case {
    const char* line;
    const char* inMessage;
  };
  // Once the object's name is known, the message names it ("for a"). A bookmark must carry a
  // resourceVersion, and an error's code must be an integer.
  const Case cases[] = {
      {R"({"type":"RENAMED","object":{"metadata":{"name":"a"}}})",
       "unknown event type \"RENAMED\""},
      {R"({"type":"ADDED"})", "decoding Pod watch event: object: missing"},
      {R"({"type":"ADDED","object":null})", "object: missing"},
      {R"({"object":{"metadata":{"name":"a"}}})", "type: missing"},
      {R"({"type":"ADDED","object":{"metadata":{"namespace":"n"}}})",
       "object.metadata.name: missing"},
      {R"({"object":{"metadata":{"name":"a","labels":[]}},"type":"MODIFIED"})",
       "decoding Pod watch event for a: object.metadata.labels: expected an object"},
      {R"({"type":"BOOKMARK","object":{"metadata":{}}})",
       "object.metadata.resourceVersion: missing"},
      {R"({"type":"ERROR","object":{"code":"410"}})", "object.code: expected a 32-bit integer"},
      {R"({"type":"ADDED","object":{"metadata":{"name":"a"}})", "malformed JSON"},
      {R"({"type":7})", "type: expected a string"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.line);
    auto r = decodeWatchEvent(Kind::kPod, c.line);
    ASSERT_FALSE(r.has_value());
    EXPECT_THAT(r.error().message(), HasSubstr(c.inMessage));
  }
}

TEST(Decode, ThreadsDecodeAtTheSameTime) {
  // Each thread has a parser of its own; a big list makes a thread give its buffers back.
  auto podJSON = [](int t, int i) {
    return fmt::format(
        R"({{"metadata":{{"name":"p{}-{}","namespace":"n","labels":{{"t":"{}"}}}}}})", t, i, t);
  };
  // Each thread writes only its own flag and stops after its first failure.
  auto run = [&](int t, bool* ok) {
    for (int i = 0; i < 200 && *ok; ++i) {
      std::string json = podJSON(t, i);
      // On i = 0, 50, 100 and 150 a two-pod list is decoded, with 2 << 20 = 2,097,152 spaces
      // between the items; the other iterations decode single pods.
      if (i % 50 == 0) {
        std::string list = R"({"items":[)";
        list.append(json).append(",").append(2 << 20, ' ').append(json).append("]}");
        auto l = decodeList(Kind::kPod, list);
        *ok = l.has_value() && l->items.size() == 2 &&
              l->items[1]->metadata.name == fmt::format("p{}-{}", t, i);
        continue;
      }
      auto r = decodeObject(Kind::kPod, json);
      *ok = r.has_value() && (*r)->metadata.name == fmt::format("p{}-{}", t, i) &&
            (*r)->metadata.labels.get("t") == std::to_string(t);
    }
  };
  // Four threads, 200 iterations each.
  bool ok[4] = {true, true, true, true};
  std::vector<std::thread> threads;
  threads.reserve(4);
  for (int t = 0; t < 4; ++t) threads.emplace_back(run, t, &ok[t]);
  for (auto& th : threads) th.join();
  for (bool b : ok) EXPECT_TRUE(b);
}

TEST(DecodeStatus, FieldsAndErrors) {
  auto s = decodeStatus(R"({"kind":"Status","apiVersion":"v1","status":"Failure",
    "message":"pods is forbidden","reason":"Forbidden","code":403,"details":{"kind":"pods"}})");
  ASSERT_TRUE(s.has_value());
  EXPECT_EQ(s->code, 403);
  EXPECT_EQ(s->reason, "Forbidden");
  EXPECT_EQ(s->message, "pods is forbidden");
  // A body that is not JSON, such as a gateway's HTML page, fails with "decoding Status".
  auto bad = decodeStatus("<html>502 Bad Gateway</html>");
  ASSERT_FALSE(bad.has_value());
  EXPECT_THAT(bad.error().message(), HasSubstr("decoding Status"));
}

}  // namespace
}  // namespace quellbar
