
/*
 * Tests the logger end to end through LogCapture, which gives a Logger whose records can be read
 * back as strings, and through sinks built directly on pipes. Record layout, each accepted value
 * type, verbosity and -vmodule selection, and the JSON form are checked against captured text or
 * parsed JSON. Death tests cover the fatal and unhandled-error paths, which write to standard
 * output. The later tests read or stall a pipe behind a queued output to show that a logging
 * thread never blocks and that every lost record is counted and reported. The last test drives the
 * rate limiter with a fake clock.
 */
#include "log/log.h"

#include <fcntl.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <simdjson.h>
#include <unistd.h>

#include <atomic>
#include <charconv>
#include <cstdlib>
#include <new>
#include <thread>

#include "base/alloc_testing.h"
#include "base/testing.h"
#include "log/testing.h"

namespace quellbar {
namespace {

using testing::FakeClock;
using ::testing::HasSubstr;
using testing::LogCapture;
using ::testing::MatchesRegex;

// Its String() holds a newline and it has no MarshalLog, so text output takes the indented
// multi-line form and JSON gets the same string as a plain value.
struct Dump {
  std::string String() const { return "0000  45 00\n0010  00 3c"; }
};

// Has both String() and MarshalLog, so appendValue picks String() for text and the nested object
// for JSON.
struct Peer {
  std::string String() const { return "peer 10.0.0.1"; }
  void MarshalLog(JsonWriter& w) const {
    w.beginObject();
    w.field("ip", "10.0.0.1");
    w.field("port", 80);
    w.endObject();
  }
};

// Counts how often its text form is built.
struct Costly {
  // A pointer, so every copy of a Costly bumps the one counter the test reads.
  std::atomic<int>* built;
  std::string String() const {
    ++*built;
    return "costly";
  }
};

// The header is the severity letter, four digits, a time with microseconds, a number and
// file:line, then the quoted message and the pairs in the order they were given.
TEST(Logger, TextRecordLayout) {
  LogCapture cap;
  cap.logger().info("Syncing nftables rules", "table", "quellbar", "count", 3);
  std::vector<std::string> recs = cap.records();
  ASSERT_EQ(recs.size(), 1u);
  EXPECT_THAT(recs[0],
              MatchesRegex(R"(I[0-9]{4} [0-9:]{8}\.[0-9]{6} +[0-9]+ log_test\.cc:[0-9]+\] )"
                           R"("Syncing nftables rules" table="quellbar" count=3)"));
}

TEST(Logger, TextValues) {
  struct Case {
    const char* name;
    std::function<void(const Logger&)> log;
    std::string want;
  };
  const Case cases[] = {
      {"escaped string", [](const Logger& l) { l.info("m", "k", "a \"q\"\t\\ \x1b"); },
       R"(k="a \"q\"\t\\ \x1b")"},
      {"integers and bool",
       [](const Logger& l) {
         // The maximum uint64_t goes through the unsigned overload, so it prints in full rather
         // than as a negative number.
         l.info("m", "a", -5, "b", uint64_t{18446744073709551615u}, "c", true);
       },
       "a=-5 b=18446744073709551615 c=true"},
      {"double", [](const Logger& l) { l.info("m", "d", 0.25); }, "d=0.25"},
      {"duration", [](const Logger& l) { l.info("m", "d", std::chrono::milliseconds(1500)); },
       R"(d="1.5s")"},
      {"strings",
       [](const Logger& l) {
         l.info("m", "s", std::vector<std::string>{"a", "b c"});
       },
       R"(s=["a" "b c"])"},
      {"object ref",
       [](const Logger& l) {
         l.info("m", "pod", ObjectRef{"ns", "web"});
       },
       R"(pod="ns/web")"},
      {"cluster-wide ref",
       [](const Logger& l) {
         // An empty namespace leaves the name alone, with no slash.
         l.info("m", "node", ObjectRef{"", "n1"});
       },
       R"(node="n1")"},
      {"stringer", [](const Logger& l) { l.info("m", "peer", Peer{}); }, R"(peer="peer 10.0.0.1")"},
      {"multi-line value stays readable", [](const Logger& l) { l.info("m", "packet", Dump{}); },
       "packet=<\n\t0000  45 00\n\t0010  00 3c\n >"},
      {"error", [](const Logger& l) { l.error(Error(Code::kInternal, "boom"), "failed", "k", 1); },
       R"("failed" error="boom" k=1)"},
      {"named", [](const Logger& l) { l.withName("a").withName("b").info("m"); },
       R"("m" logger="a.b")"},
      {"printf style", [](const Logger& l) { l.infof("Registering metrics {}", 7); },
       R"("Registering metrics 7")"},
      {"message escaped", [](const Logger& l) { l.info("two\nlines"); }, R"("two\nlines")"},
  };
  // Each case gets a fresh capture, so records()[0] is always that case's only record.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    LogCapture cap;
    c.log(cap.logger());
    ASSERT_EQ(cap.records().size(), 1u);
    EXPECT_THAT(cap.records()[0], HasSubstr(c.want));
  }
}

TEST(Logger, ErrorSeverityInHeader) {
  LogCapture cap;
  cap.logger().error("no value");
  // The first character of a text record is the severity letter.
  EXPECT_EQ(cap.records().at(0).front(), 'E');
}

TEST(Logger, JsonRecord) {
  // Verbosity 2, so the v(2) record below is kept and the capture ends up with exactly two
  // records.
  LogCapture cap(2, LogFormat::kJson);
  Logger log = cap.logger().withName("UnhandledError");
  log.error(Error(Code::kInternal, "bad \"thing\""), "Unhandled Error", "peer", Peer{}, "n", 3,
            "dump", Dump{});
  if (auto v = log.v(2))
    v.info("Evaluating packet", "ok", true, "s", std::vector<std::string>{"x"});
  std::vector<std::string> recs = cap.records();
  ASSERT_EQ(recs.size(), 2u);
  simdjson::dom::parser parser;
  simdjson::dom::element e = parser.parse(recs[0]);
  EXPECT_GT(double(e["ts"]), 1.6e12);  // milliseconds since the epoch
  EXPECT_EQ(std::string_view(e["logger"]), "UnhandledError");
  EXPECT_EQ(std::string_view(e["msg"]), "Unhandled Error");
  EXPECT_EQ(std::string_view(e["error"]), "bad \"thing\"");
  EXPECT_EQ(std::string_view(e["peer"]["ip"]), "10.0.0.1");
  EXPECT_EQ(int64_t(e["peer"]["port"]), 80);
  EXPECT_EQ(int64_t(e["n"]), 3);
  // Dump has no MarshalLog, so JSON carries its String() with real newlines, without the tab
  // indent the text form adds.
  EXPECT_EQ(std::string_view(e["dump"]), "0000  45 00\n0010  00 3c");
  EXPECT_TRUE(e["v"].error());  // error records carry no verbosity
  simdjson::dom::element info = parser.parse(recs[1]);
  EXPECT_EQ(int64_t(info["v"]), 2);
  EXPECT_TRUE(bool(info["ok"]));
  EXPECT_EQ(std::string_view(info["s"].at(0)), "x");
}

TEST(JsonWriter, EscapesAndReplacesInvalidUtf8) {
  std::string out;
  JsonWriter w(out);
  w.beginArray();
  w.string("a\"\\\n\x01 \xc3\xa9 \xff");
  w.number(std::numeric_limits<double>::infinity());
  w.beginObject();
  w.endObject();
  w.null();
  w.endArray();
  EXPECT_EQ(out, R"(["a\"\\\n\u0001 é \ufffd",null,{},null])");
}

TEST(Logger, VerbosityAndVModule) {
  struct Case {
    const char* name;
    int verbosity;
    std::vector<VModuleEntry> vmodule;
    bool want2;
  };
  // A vmodule entry decides only when its level is at least 2. In "first match wins", "log_test"
  // matches first with level 1, so the later "log*" entry with level 4 is never consulted and v(2)
  // stays off.
  const Case cases[] = {
      {"below", 1, {}, false},
      {"at", 2, {}, true},
      {"vmodule raises this file", 0, {{"log_te?t", 2}}, true},
      {"vmodule glob", 0, {{"log*", 3}}, true},
      {"vmodule with directory", 0, {{"log/log_test", 2}}, true},
      {"vmodule other file", 0, {{"packet", 5}}, false},
      {"vmodule too low", 0, {{"log_test", 1}}, false},
      {"first match wins", 0, {{"log_test", 1}, {"log*", 4}}, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    LogCapture cap(c.verbosity, LogFormat::kText, c.vmodule);
    EXPECT_EQ(bool(cap.logger().v(2)), c.want2);
    EXPECT_EQ(cap.logger().enabled(2), c.want2);
    if (auto v = cap.logger().v(2)) v.info("shown");
    EXPECT_EQ(cap.contains("shown"), c.want2);
    // Level 0 is always on because the verbosity is never below 0.
    EXPECT_TRUE(cap.logger().v(0));
  }
}

TEST(Logger, DisabledLevelBuildsAndAllocatesNothing) {
  LogCapture cap(1);
  Logger log = cap.logger();
  std::atomic<int> built{0};
  // Allocations are counted for this thread only, so the loop shows that a level that is off
  // neither allocates nor builds the Costly's text.
  const long before = testing::threadAllocations();
  for (int i = 0; i < 100; ++i) {
    if (auto v = log.v(2)) v.info("Evaluating packet", "packet", Costly{&built});
  }
  EXPECT_EQ(testing::threadAllocations(), before);
  EXPECT_EQ(built, 0);
  // Level 1 equals the verbosity of 1, so the record is written and String() runs exactly once.
  if (auto v = log.v(1)) v.info("Evaluating packet", "packet", Costly{&built});
  EXPECT_EQ(built, 1);
  EXPECT_TRUE(cap.contains(R"(packet="costly")"));
}

TEST(Logger, ConcurrentRecordsStayWhole) {
  LogCapture cap;
  std::vector<std::jthread> threads;
  threads.reserve(4);
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([&cap, t] {
      for (int i = 0; i < 200; ++i) cap.logger().info("line", "thread", t, "i", i);
    });
  }
  // Destroying the jthreads joins them, so all 800 records are logged before records() reads them.
  threads.clear();
  std::vector<std::string> recs = cap.records();
  ASSERT_EQ(recs.size(), 800u);
  // Every record must match as a whole line, which fails if text from two threads ever lands in
  // one record.
  for (const std::string& r : recs)
    ASSERT_THAT(r, MatchesRegex(R"(.*"line" thread=[0-3] i=[0-9]+)"));
}

TEST(LoggerDeathTest, FatalFlushesAndExits255) {
  // The process output is standard output; the death test reads standard error.
  EXPECT_EXIT((dup2(2, 1), processLogger().fatalf("can not obtain the node name: {}", "boom")),
              ::testing::ExitedWithCode(255),
              R"(F[0-9]{4} .*"can not obtain the node name: boom")");
}

TEST(LoggerDeathTest, HandleErrorReportsThroughUnhandledErrorLogger) {
  // Exiting with status 0 shows that handleError returns to its caller rather than ending the
  // process.
  EXPECT_EXIT(
      {
        dup2(2, 1);
        handleError(Error(Code::kInternal, "queue closed"));
        std::exit(0);  // NOLINT(concurrency-mt-unsafe): the child of the death test
      },
      ::testing::ExitedWithCode(0),
      R"(E[0-9]{4} .*"Unhandled Error" logger="UnhandledError" error="queue closed")");
}

TEST(LogFlusher, FlushesBufferedOutputPeriodicallyAndOnStop) {
  int fds[2];
  ASSERT_EQ(pipe2(fds, O_NONBLOCK), 0);
  // Buffered up to 1 MiB, so an info record stays in the buffer until something flushes it.
  auto sink = std::make_shared<log_internal::LogSink>(log_internal::fdOutput(fds[1], 1 << 20));
  Logger log(sink);
  // Only the first poll waits timeoutMs; later polls use 0, so the read stops as soon as the pipe
  // is empty after data has come.
  auto readAll = [&](int timeoutMs) {
    std::string got;
    pollfd p{fds[0], POLLIN, 0};
    while (poll(&p, 1, timeoutMs) == 1) {
      char buf[4096];
      ssize_t n = read(fds[0], buf, sizeof buf);
      if (n <= 0) break;
      got.append(buf, static_cast<size_t>(n));
      timeoutMs = 0;
    }
    return got;
  };
  FakeClock clock;
  {
    LogFlusher flusher(log, std::chrono::seconds(5), clock);
    log.info("buffered");
    EXPECT_EQ(readAll(0), "");  // held in the buffer
    clock.waitForSleepers(1);
    clock.advance(std::chrono::seconds(5));
    // The 5000 ms wait gives the flusher thread time to write after the fake clock passes its 5 s
    // period.
    EXPECT_THAT(readAll(5000), HasSubstr("\"buffered\""));
    log.error("urgent");  // error records are written at once
    EXPECT_THAT(readAll(0), HasSubstr("\"urgent\""));
    log.info("at stop");
  }
  // Destroying the flusher at the end of the block flushes once more, which is the only way "at
  // stop" leaves the buffer.
  EXPECT_THAT(readAll(0), HasSubstr("\"at stop\""));
  close(fds[0]);
  close(fds[1]);
}

}  // namespace
}  // namespace quellbar

namespace quellbar {
namespace {

using log_internal::LogSink;

// Reads what is in the pipe now and what arrives within `timeoutMs` of the last read.
std::string drain(int fd, int timeoutMs) {
  // Unlike readAll, every poll waits the full timeout, so it returns only after timeoutMs with
  // nothing new.
  std::string got;
  pollfd p{fd, POLLIN, 0};
  while (poll(&p, 1, timeoutMs) == 1) {
    char buf[65536];
    ssize_t n = read(fd, buf, sizeof buf);
    if (n <= 0) break;
    got.append(buf, static_cast<size_t>(n));
  }
  return got;
}

// The search resumes one past each match, so overlapping occurrences are counted as well.
size_t countOf(std::string_view text, std::string_view part) {
  size_t n = 0;
  for (size_t at = text.find(part); at != std::string_view::npos; at = text.find(part, at + 1)) {
    ++n;
  }
  return n;
}

// A sink on a queued output to a pipe that the test reads, or leaves unread.
struct QueuedPipe {
  int fds[2] = {-1, -1};
  std::shared_ptr<LogSink> sink;
  explicit QueuedPipe(size_t capacity) {
    EXPECT_EQ(pipe2(fds, O_CLOEXEC), 0);
    // The output is set after the sink exists because the notice lambda needs the sink to format
    // in its format. The lambda holds a raw pointer, since a shared_ptr inside an output owned by
    // the sink would keep the sink alive forever.
    sink = std::make_shared<LogSink>(nullptr);
    LogSink* raw = sink.get();
    sink->setOutput(
        log_internal::queuedFdOutput(fds[1], capacity, std::chrono::milliseconds(500),
                                     [raw](uint64_t n) { return raw->droppedNotice(n); }));
  }
  ~QueuedPipe() {
    if (fds[0] >= 0) close(fds[0]);
    // Resetting the sink before closing the write end makes sure the writer thread has stopped
    // before its descriptor is closed.
    sink.reset();  // joins the writer
    close(fds[1]);
  }
};

TEST(QueuedOutput, AStalledReaderCostsRecordsButNeverBlocksTheLogger) {
  QueuedPipe out(16 * 1024);
  Logger log(out.sink);
  // Far more than the pipe (64 KiB) and the buffer hold: with a blocking write this would hang.
  constexpr int kRecords = 20000;
  // Nothing reads the pipe during this loop, so the pipe and the 16 KiB buffer fill and later
  // records are dropped instead of blocking.
  for (int i = 0; i < kRecords; ++i) log.info("Processing sync for packet", "id", i);
  const uint64_t dropped = out.sink->dropped();
  EXPECT_GT(dropped, 0u);

  // The reader comes back: what was kept arrives, then the count of what was lost, then more.
  std::string got = drain(out.fds[0], 300);
  log.info("after the stall");
  out.sink->flush();
  got += drain(out.fds[0], 300);
  // Each of the 20000 records either arrived or was counted as dropped. "after the stall" has a
  // different message, so it is not in this count.
  EXPECT_EQ(countOf(got, "\"Processing sync for packet\"") + dropped, size_t{kRecords});
  // One notice per run of drops, together the count of every record lost, before what follows.
  uint64_t noticed = 0;
  size_t lastNotice = 0;
  const std::string_view kNotice = "\"Dropped log records\" count=";
  for (size_t at = got.find(kNotice); at != std::string::npos; at = got.find(kNotice, at + 1)) {
    uint64_t n = 0;
    // Parses the digits that follow "count=" in each notice.
    std::from_chars(got.data() + at + kNotice.size(), got.data() + got.size(), n);
    noticed += n;
    lastNotice = at;
  }
  EXPECT_EQ(noticed, dropped);
  // The last notice comes before the record logged after the stall, so the drops are reported
  // before what follows them.
  EXPECT_LT(lastNotice, got.find("\"after the stall\""));
}

TEST(QueuedOutput, AReaderThatWentAwayIsCountedNotFatal) {
  // SIGPIPE keeps its default action here: the output's thread must not raise it.
  ASSERT_EQ(signal(SIGPIPE, SIG_DFL), SIG_DFL);
  QueuedPipe out(1 << 20);
  // With the read end closed, every write to the pipe fails, so all 100 records are dropped.
  close(out.fds[0]);
  out.fds[0] = -1;
  Logger log(out.sink);
  for (int i = 0; i < 100; ++i) log.error("Can not process packet, applying default policy");
  const auto start = std::chrono::steady_clock::now();
  out.sink->flush();
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(400))
      << "a broken pipe fails at once; only a stalled one makes flush wait";
  EXPECT_EQ(out.sink->dropped(), 100u);
}

TEST(LogRateLimiter, LetsThroughNPerSecondThenCountsTheRest) {
  FakeClock clock;
  LogRateLimiter limiter(3, clock);
  testing::LogCapture logs;
  auto logThrough = [&](int i) {
    if (LogPermit permit = limiter.allow()) {
      permit.reportSuppressed(logs.logger(), "Can not process packet, applying default policy");
      logs.logger().error("Can not process packet, applying default policy", "id", i);
    }
  };
  // Nothing was held back before these three, so reportSuppressed writes no notice; the count of 3
  // below confirms it.
  for (int i = 0; i < 3; ++i) logThrough(i);
  const long before = testing::threadAllocations();
  for (int i = 3; i < 10; ++i) EXPECT_FALSE(limiter.allow());
  EXPECT_EQ(testing::threadAllocations(), before) << "a held-back line allocates nothing";
  clock.advance(std::chrono::milliseconds(999));
  // At 999 ms this is the eighth line held back (seven from the loop plus this one), which gives
  // the count=8 expected below.
  EXPECT_FALSE(limiter.allow()) << "still the same second";
  EXPECT_EQ(logs.count("\"Can not process packet"), 3u);

  clock.advance(std::chrono::milliseconds(1));
  // At 1000 ms a new window opens. This permit carries 8, so records[3] is the notice and
  // records[4] is the line itself; the permit for 12 carries 0, so no second notice is written.
  logThrough(11);
  logThrough(12);
  const std::vector<std::string> records = logs.records();
  ASSERT_EQ(records.size(), 6u);
  EXPECT_THAT(records[3],
              ::testing::EndsWith("\"Suppressed log lines\" message=\"Can not process packet, "
                                  "applying default policy\" count=8"));
  EXPECT_THAT(records[4], ::testing::HasSubstr("id=11"));
  EXPECT_THAT(records[5], ::testing::HasSubstr("id=12")) << "the count is reported once";
}

}  // namespace
}  // namespace quellbar
