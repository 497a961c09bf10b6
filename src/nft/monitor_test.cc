/*
 * Checks, in a namespace of its own, that NftMonitor reports a change only when a command touched
 * the inet table it was opened for, and reports nothing once all notifications have been read.
 */
#include "nft/monitor.h"

#include <gtest/gtest.h>

#include "base/root_testing.h"
#include "netns/netns.h"

namespace quellbar {
namespace {

using namespace std::chrono_literals;
using testing::NetNs;
using testing::ScopedNetNsEnter;

TEST(NftMonitor, TellsChangesOfItsTableOnly) {
  REQUIRE_ROOT();
  auto ns = NetNs::create("qt-nftmon");
  ASSERT_TRUE(ns) << ns.error().message();
  std::unique_ptr<NftMonitor> monitor;
  {
    // The monitor's socket is opened while the thread is inside the namespace, so it keeps
    // watching that namespace after the scope below leaves it.
    auto entered = ScopedNetNsEnter::enter(*ns);
    ASSERT_TRUE(entered);
    auto opened = NftMonitor::open("quellbar");
    ASSERT_TRUE(opened) << opened.error().message();
    monitor = std::move(*opened);
  }
  auto nft = [&](const char* cmd) {
    auto r = ns->exec({"nft", cmd});
    ASSERT_TRUE(r && r->ok()) << cmd;
  };
  struct Step {
    const char* cmd;
    bool concerned;
  };
  // Each command is followed by one wait. The ip table of the same name counts as unconcerned
  // because only the inet family matches. "flush ruleset" deletes the inet quellbar table as well,
  // so it is concerned.
  const Step steps[] = {
      {"add table inet quellbar", true},
      {"add table inet other; add chain inet other c", false},
      {"add table ip quellbar", false},
      {"add set inet quellbar s { type ipv4_addr; }", true},
      {"add element inet quellbar s { 10.0.0.1 }", true},
      {"delete element inet quellbar s { 10.0.0.1 }", true},
      {"flush ruleset", true},
  };
  for (const Step& s : steps) {
    SCOPED_TRACE(s.cmd);
    nft(s.cmd);
    auto changed = monitor->wait(1s);
    ASSERT_TRUE(changed) << changed.error().message();
    EXPECT_EQ(*changed, s.concerned);
  }
  // Every notification of the steps was already read, so a short wait has nothing to report and
  // returns false.
  auto quiet = monitor->wait(50ms);
  ASSERT_TRUE(quiet);
  EXPECT_FALSE(*quiet) << "nothing happened";
}

}  // namespace
}  // namespace quellbar
