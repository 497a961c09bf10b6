// The test API server's own behaviour that the client tests do not reach: the cluster's
// defaults and the object store's conflicts.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <simdjson.h>

#include <charconv>

#include "apiserver/test_apiserver.h"

namespace quellbar::testing {
namespace {

// Returns the minified JSON text at a JSON Pointer, so a string value keeps its quotes (the
// container port case wants "TCP" with them); "<not JSON>" and "<absent>" stand in for failures so
// they compare like any other answer.
std::string at(const std::string& json, std::string_view pointer) {
  simdjson::dom::parser parser;
  simdjson::dom::element doc;
  if (parser.parse(json).get(doc) != simdjson::SUCCESS) return "<not JSON>";
  simdjson::dom::element e;
  if (doc.at_pointer(pointer).get(e) != simdjson::SUCCESS) return "<absent>";
  return simdjson::minify(e);
}

// Parses what lies between the first and last character, the quotes: for a quoted 1234 it returns
// 1234, and when parsing fails, as on "<absent>", v stays -1.
int64_t version(const std::string& json) {
  std::string text = at(json, "/metadata/resourceVersion");  // "1234", quoted
  int64_t v = -1;
  std::from_chars(text.data() + 1, text.data() + text.size() - 1, v);
  return v;
}

// Each case creates one object and compares the text at one pointer of the stored answer with the
// expected text, so a default shows as exact minified JSON, member order included.
TEST(TestApiServer, AppliesTheClusterDefaults) {
  auto server = TestApiServer::start();
  ASSERT_TRUE(server) << server.error().message();
  struct Case {
    const char* name;
    const char* kind;
    std::string json;
    const char* pointer;
    const char* want;
  };
  const Case cases[] = {
      {"policy without egress", "networkpolicies",
       R"({"metadata":{"name":"a","namespace":"n"},"spec":{"podSelector":{}}})",
       "/spec/policyTypes", R"(["Ingress"])"},
      {"policy with egress", "networkpolicies",
       R"({"metadata":{"name":"b","namespace":"n"},"spec":{"podSelector":{},"egress":[]}})",
       "/spec/policyTypes", R"(["Ingress","Egress"])"},
      {"policy types kept", "networkpolicies",
       R"({"metadata":{"name":"c","namespace":"n"},"spec":{"podSelector":{},"egress":[],"policyTypes":["Egress"]}})",
       "/spec/policyTypes", R"(["Egress"])"},
      {"policy port protocol", "networkpolicies",
       R"({"metadata":{"name":"d","namespace":"n"},"spec":{"podSelector":{},"ingress":[{"ports":[{"port":80},{"port":53,"protocol":"UDP"}]}]}})",
       "/spec/ingress/0/ports", R"([{"port":80,"protocol":"TCP"},{"port":53,"protocol":"UDP"}])"},
      {"container port protocol", "pods",
       R"({"metadata":{"name":"p","namespace":"n"},"spec":{"containers":[{"name":"c","ports":[{"containerPort":8080}]}]}})",
       "/spec/containers/0/ports/0/protocol", R"("TCP")"},
      {"namespace of a namespaced kind", "pods", R"({"metadata":{"name":"q"}})",
       "/metadata/namespace", R"("default")"},
      {"no namespace on a cluster-wide kind", "nodes",
       R"({"metadata":{"name":"n1","namespace":"x"}})", "/metadata/namespace", "<absent>"},
      // ClusterNetworkPolicies have no defaults and keep members the server does not know.
      {"cluster policy stored as given", "clusternetworkpolicies",
       R"({"metadata":{"name":"c1","namespace":"x"},"spec":{"subject":{"pods":{},"future":1},"egress":[{"to":[{}],"protocols":[{"tcp":{}}]}]}})",
       "/spec",
       R"({"subject":{"pods":{},"future":1},"egress":[{"to":[{}],"protocols":[{"tcp":{}}]}]})"},
      {"cluster policy is cluster-wide", "ClusterNetworkPolicy",
       R"({"metadata":{"name":"c2","namespace":"x"},"spec":{}})", "/metadata/namespace",
       "<absent>"},
  };
  // SCOPED_TRACE names the case in any failure; an ASSERT that fails ends the whole test, so later
  // cases are not reached.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto stored = (*server)->create(c.kind, c.json);
    ASSERT_TRUE(stored) << stored.error().message();
    EXPECT_EQ(at(*stored, c.pointer), c.want);
    // Every stored object, whatever its kind, is expected to come back with a resourceVersion.
    EXPECT_NE(at(*stored, "/metadata/resourceVersion"), "<absent>");
  }
}

// Drives one pod n/a through create, a duplicate create, an update and two deletes, checking the
// codes TestApiServer::control derives from the HTTP status: 409 gives kAlreadyExists, 404 gives
// kNotFound.
TEST(TestApiServer, RefusesConflictingChangesAndKeepsVersionsGrowing) {
  auto server = TestApiServer::start();
  ASSERT_TRUE(server) << server.error().message();
  auto& s = **server;
  const std::string pod = R"({"metadata":{"name":"a","namespace":"n"}})";
  auto first = s.create("pods", pod);
  ASSERT_TRUE(first);
  auto again = s.create("pods", pod);
  ASSERT_FALSE(again);
  EXPECT_EQ(again.error().code(), Code::kAlreadyExists);
  auto missing = s.update("pods", R"({"metadata":{"name":"b","namespace":"n"}})");
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().code(), Code::kNotFound);
  auto updated = s.update("pods", pod);
  ASSERT_TRUE(updated);
  // An update with the same body gets a higher resourceVersion but keeps the uid the first create
  // assigned.
  EXPECT_GT(version(*updated), version(*first));
  EXPECT_EQ(at(*updated, "/metadata/uid"), at(*first, "/metadata/uid"));
  ASSERT_TRUE(s.remove("pods", "n/a"));
  Status gone = s.remove("pods", "n/a");
  ASSERT_FALSE(gone);
  EXPECT_EQ(gone.error().code(), Code::kNotFound);
  // The kind is given as "Pod" here and as "pods" above; the test expects both to name the same
  // store, which is empty after the delete.
  auto objects = s.objects("Pod");
  ASSERT_TRUE(objects);
  EXPECT_EQ(*objects, "[]");
}

}  // namespace
}  // namespace quellbar::testing
