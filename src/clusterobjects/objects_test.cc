#include "clusterobjects/objects.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <string>
#include <thread>
#include <vector>

namespace quellbar {
namespace {

// "name:port/protocol" of each port, container by container, with "|" between containers.
std::string describe(const PodContainers& containers) {
  std::string out;
  for (Container c : containers) {
    if (!out.empty()) out += '|';
    for (const ContainerPort& p : c.ports) {
      out += std::string(p.name) + ':' + std::to_string(p.containerPort) + '/' +
             std::string(p.protocol.name()) + ' ';
    }
  }
  return out;
}

TEST(PodContainers, BuilderKeepsTheGroupingAndCopiesTheNames) {
  std::string http = "http", dns = "dns";
  PodContainers::Builder b;
  b.addPort({http, 80, Protocol()});  // starts the first container
  b.addPort({"metrics", 9090, Protocol()});
  b.addContainer();  // a container without ports
  b.addContainer();
  b.addPort({dns, 53, Protocol::fromName("UDP")});
  b.addPort({"", 5353, Protocol::fromName("SCTP")});
  const PodContainers built = b.build();
  http.assign("XXXX");  // the block holds copies, not views of the builder's input
  dns.assign("XXX");

  ASSERT_EQ(built.size(), 3u);
  EXPECT_EQ(describe(built), "http:80/TCP metrics:9090/TCP ||dns:53/UDP :5353/SCTP ");
  EXPECT_TRUE(built[1].ports.empty());
  ASSERT_EQ(built[2].ports.size(), 2u);
  EXPECT_EQ(built[2].ports[0].name, "dns");
  EXPECT_EQ(built.ports().size(), 4u);
  EXPECT_EQ(built.ports().data() + 2, built[2].ports.data());

  // Extending a copy leaves the original as it was; a repeated port list replaces the last.
  PodContainers::Builder more(built);
  more.addContainer();
  more.addPort({"old", 1, Protocol()});
  more.clearLastContainer();
  more.addPort({"new", 2, Protocol()});
  EXPECT_EQ(describe(more.build()), describe(built) + "|new:2/TCP ");
  EXPECT_EQ(built.size(), 3u);

  EXPECT_TRUE(PodContainers().empty());
  EXPECT_TRUE(PodContainers::Builder().build().empty());
  EXPECT_EQ(PodContainers::Builder().build().heapBytes(), 0u);
}

TEST(PodContainers, CopiesShareOneBlockAcrossThreads) {
  PodContainers::Builder b;
  b.addPort({"http", 80, Protocol()});
  const PodContainers original = b.build();
  const Labels labels{{"app", "web"}};
  // Copies made and dropped at once from several threads: the counts must stay exact, so the
  // blocks outlive every copy and are freed once (the sanitizer build checks both).
  std::atomic<bool> sameBlocks = true;
  std::vector<std::thread> threads;
  threads.reserve(4);
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([&] {
      for (int i = 0; i < 20000; ++i) {
        // The copies are what is tested.
        PodContainers c = original;  // NOLINT(performance-unnecessary-copy-initialization)
        Labels l = labels;           // NOLINT(performance-unnecessary-copy-initialization)
        if (c.ports().data() != original.ports().data() || l.get("app") != "web") {
          sameBlocks = false;
        }
      }
    });
  }
  for (auto& t : threads) t.join();
  EXPECT_TRUE(sameBlocks);
  EXPECT_EQ(describe(original), "http:80/TCP ");
  EXPECT_EQ(labels.String(), "app=web");
}

// Pods of one workload carry equal containers: a build equal to a recent one shares its block,
// and anything that differs (a name, a number, a protocol, where a container ends) gets its own.
TEST(PodContainers, EqualBuildsShareABlockAndNearMissesDoNot) {
  using Ports = std::vector<std::vector<ContainerPort>>;
  auto build = [](const Ports& containers) {
    PodContainers::Builder b;
    for (const auto& ports : containers) {
      b.addContainer();
      for (const ContainerPort& p : ports) b.addPort(p);
    }
    return b.build();
  };
  const Ports base = {{{"http", 80, Protocol()}, {"dns", 53, Protocol::fromName("UDP")}},
                      {{"", 9090, Protocol()}}};
  const PodContainers first = build(base);
  std::string name = "http";  // equal text held elsewhere still matches
  const PodContainers again = build(
      {{{name, 80, Protocol()}, {"dns", 53, Protocol::fromName("UDP")}}, {{"", 9090, Protocol()}}});
  EXPECT_EQ(again.ports().data(), first.ports().data());

  const std::vector<std::pair<const char*, Ports>> nearMisses = {
      {"name",
       {{{"htp", 80, Protocol()}, {"dns", 53, Protocol::fromName("UDP")}},
        {{"", 9090, Protocol()}}}},
      {"port",
       {{{"http", 81, Protocol()}, {"dns", 53, Protocol::fromName("UDP")}},
        {{"", 9090, Protocol()}}}},
      {"protocol",
       {{{"http", 80, Protocol()}, {"dns", 53, Protocol::fromName("TCP")}},
        {{"", 9090, Protocol()}}}},
      {"grouping",
       {{{"http", 80, Protocol()}},
        {{"dns", 53, Protocol::fromName("UDP")}, {"", 9090, Protocol()}}}},
      {"one port more",
       {{{"http", 80, Protocol()}, {"dns", 53, Protocol::fromName("UDP")}},
        {{"", 9090, Protocol()}, {"x", 1, Protocol()}}}},
      {"one container more",
       {{{"http", 80, Protocol()}, {"dns", 53, Protocol::fromName("UDP")}},
        {{"", 9090, Protocol()}},
        {}}},
  };
  for (const auto& [what, ports] : nearMisses) {
    const PodContainers built = build(ports);
    EXPECT_NE(built.ports().data(), first.ports().data()) << what;
    EXPECT_EQ(describe(built), describe(build(ports))) << what;
    EXPECT_NE(describe(built), describe(first)) << what;
  }
  EXPECT_EQ(describe(first), "http:80/TCP dns:53/UDP |:9090/TCP ");
}

TEST(Protocol, SupportedNamesAndTheRest) {
  struct Case {
    const char* text;
    Protocol::Value value;
  };
  const Case cases[] = {{"TCP", Protocol::Value::kTCP},
                        {"UDP", Protocol::Value::kUDP},
                        {"SCTP", Protocol::Value::kSCTP},
                        {"tcp", Protocol::Value::kUnsupported},
                        {"ICMP", Protocol::Value::kUnsupported},
                        {"", Protocol::Value::kUnsupported},
                        {"unsupported", Protocol::Value::kUnsupported}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    const Protocol p = Protocol::fromName(c.text);
    EXPECT_EQ(p.value(), c.value);
    // A supported protocol equals its own text and no other; an unsupported one equals no
    // text at all, not even the one it was made from or its own name.
    EXPECT_EQ(p == c.text, p.supported());
    EXPECT_EQ(p == p.name(), p.supported());
    EXPECT_FALSE(p == "");
    for (std::string_view other : {"TCP", "UDP", "SCTP"}) {
      EXPECT_EQ(p == other, other == c.text);
    }
  }
  EXPECT_EQ(Protocol(), Protocol::fromName("TCP"));
}

}  // namespace
}  // namespace quellbar
