/*
 * Tests the /proc stat parser against awkward command names and malformed text, then checks the
 * live collector through a Registry and directly with a directory that does not exist. The parser
 * test puts one fixed tail after each command name, so every good case must give the same five
 * fields. The live test reads the real process, so it compares values with each other, with zero
 * or with the wall clock, never with fixed numbers.
 */
#include "metrics/process.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>

#include "metrics/registry.h"

namespace quellbar {
namespace {

TEST(ParseProcStat, FindsTheFieldsAfterAnyCommandName) {
  const char* tail =
      " S 1 2 3 0 -1 4194560 500 0 0 0 150 25 0 0 20 0 4 0 98765 123456789 2048 "
      "18446744073709551615 1 1 0 0 0 0 0 0 0 0 0 0 17 1 0 0 0 0 0";
  // Each name tests finding the end of the command: spaces and a ')' inside, an empty name, and a
  // name that itself looks like the first stat fields. Only the last ')' leads to the tail.
  for (std::string comm : {"(quellbar)", "(a b) c)", "()", "(x) S 1 2 (y)"}) {
    SCOPED_TRACE(comm);
    auto st = parseProcStat("4242 " + comm + tail);
    ASSERT_TRUE(st) << st.error().message();
    // After the state letter, 150 and 25 are the eleventh and twelfth fields, 98765 the
    // nineteenth, and vsize and rss follow it directly.
    EXPECT_EQ(st->utimeTicks, 150u);
    EXPECT_EQ(st->stimeTicks, 25u);
    EXPECT_EQ(st->startTicks, 98765u);
    EXPECT_EQ(st->vsizeBytes, 123456789u);
    EXPECT_EQ(st->rssPages, 2048);
  }
  // Empty text, no parenthesised command, too few fields, and a utime of '1x0' must each be
  // refused with kInvalidArgument.
  for (const char* bad : {"", "4242 quellbar S 1", "4242 (quellbar) S 1 2 3",
                          "4242 (q) S 1 2 3 0 -1 4194560 500 0 0 0 1x0 25 0 0 20 0 4 0 1 2 3"}) {
    SCOPED_TRACE(bad);
    auto st = parseProcStat(bad);
    ASSERT_FALSE(st);
    EXPECT_EQ(st.error().code(), Code::kInvalidArgument);
  }
}

TEST(ProcessCollector, ReportsThisProcess) {
  Registry registry;
  ProcessCollector collector;
  ASSERT_TRUE(registry.registerCollector(collector));
  // Gathers afresh on each call, so each lookup sees the process as it is then. A missing family,
  // or one with more than one series, fails the test and yields -1.
  auto value = [&](std::string_view name) {
    for (const FamilySnapshot& f : registry.gather()) {
      if (f.name == name && f.series.size() == 1) return f.series[0].value;
    }
    ADD_FAILURE() << name << " missing";
    return -1.0;
  };
  double fds = value("process_open_fds");
  // One descriptor opened between two scrapes must raise the count by exactly one. The scrape's
  // own reads of /proc must not leave descriptors open.
  int fd = open("/dev/null", O_RDONLY);
  ASSERT_GE(fd, 0);
  EXPECT_EQ(value("process_open_fds"), fds + 1);
  close(fd);
  EXPECT_GT(value("process_max_fds"), 0);
  EXPECT_GT(value("process_resident_memory_bytes"), 1 << 20);
  EXPECT_GT(value("process_virtual_memory_bytes"), value("process_resident_memory_bytes"));
  EXPECT_GE(value("process_cpu_seconds_total"), 0);
  // The start time is compared with system_clock seconds since the epoch: at most one second after
  // now, and under an hour ago.
  double now =
      std::chrono::duration<double>(std::chrono::system_clock::now().time_since_epoch()).count();
  double start = value("process_start_time_seconds");
  EXPECT_LE(start, now + 1);
  EXPECT_GT(start, now - 3600) << "this test process started within the hour";
}

TEST(ProcessCollector, LeavesOutWhatCannotBeRead) {
  // Only procDir is unreadable. All six families are still emitted, each with no series, so an
  // unreadable value removes the series and keeps the family.
  ProcessCollector collector("/nonexistent/proc/self");
  std::vector<FamilySnapshot> families;
  collector.collect(families);
  ASSERT_EQ(families.size(), 6u);
  for (const FamilySnapshot& f : families) EXPECT_TRUE(f.series.empty()) << f.name;
}

}  // namespace
}  // namespace quellbar
