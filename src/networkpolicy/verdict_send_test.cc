/*
 * Checks sendVerdict against a fake send that records every call and fails a set number of times.
 * A first-try success sends once, one failure is answered by a single retry, and two failures are
 * counted and logged once with no third try.
 */
#include "networkpolicy/verdict_send.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <vector>

#include "log/testing.h"
#include "networkpolicy/metrics.h"

namespace quellbar {
namespace {

TEST(SendVerdict, RetriesOnceThenLogsAndCountsTheLostVerdict) {
  struct Case {
    const char* name;
    int failures;  // sends that fail before one succeeds
    size_t sends;
    bool lost;
  };
  const Case cases[] = {
      {"sent at once", 0, 1, false},
      {"sent by the retry", 1, 2, false},
      {"lost", 5, 2, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    testing::LogCapture log;
    std::vector<std::pair<uint32_t, Verdict>> sent;
    int failuresLeft = c.failures;
    auto send = [&](uint32_t id, Verdict v) -> Status {
      sent.emplace_back(id, v);
      // The post-decrement counts the failures down: with 5, the first two calls both fail and
      // sendVerdict stops there, so only 2 sends are seen.
      if (failuresLeft-- > 0) return Error::fromErrno(ENOBUFS, "could not send verdict");
      return okStatus();
    };
    const double before = verdictSendFailures.withLabelValues().value();
    sendVerdict(send, log.logger(), 42, Verdict::kDrop);

    ASSERT_EQ(sent.size(), c.sends);
    for (const auto& [id, v] : sent) {
      EXPECT_EQ(id, 42u);
      EXPECT_EQ(v, Verdict::kDrop);
    }
    // The counter is process-wide, so only its change across this one call is compared.
    EXPECT_EQ(verdictSendFailures.withLabelValues().value() - before, c.lost ? 1 : 0);
    if (c.lost) {
      const std::string line = log.find("Could not send verdict");
      EXPECT_NE(line.find("id=42"), std::string::npos) << line;
      EXPECT_NE(line.find("verdict=\"drop\""), std::string::npos) << line;
      EXPECT_NE(line.find("could not send verdict"), std::string::npos) << line;
    } else {
      EXPECT_EQ(log.text(), "");
    }
  }
}

}  // namespace
}  // namespace quellbar
