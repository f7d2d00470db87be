/*
 * Checks when the next check-in is due and how often a failing one is logged. checkInWait turns
 * the count of failures, the wait the server asked for and a chance between 0 and 1 into a wait,
 * keeping no state. FailureLog does keep state: the tests feed it made-up times in rising order,
 * and what it returns depends on the calls before.
 */
#include "update/schedule.hpp"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

namespace qa {
namespace {

using namespace std::chrono_literals;
using std::chrono::milliseconds;

TEST(CheckInWait, BeatClampedBackoffDoubledAndEveryWaitSpreadByAFifth) {
  struct Case {
    const char* name;
    int failures;
    std::optional<std::int64_t> asked;
    milliseconds base;
  };
  // A failure starts at one minute and doubles: the sixth gives 1 * 2^5 = 32 minutes, and the
  // seventh would give 64 but stops at an hour. A thousand failures must reach that same cap
  // without the doubling overflowing.
  const std::vector<Case> cases = {
      {"no wish: fifteen minutes", 0, std::nullopt, 15min},
      {"a wish inside the bounds", 0, 3600, 3600s},
      {"the shortest allowed", 0, 300, 300s},
      {"too short", 0, 299, 300s},
      {"zero", 0, 0, 300s},
      {"negative", 0, -5, 300s},
      {"the longest allowed", 0, 86400, 86400s},
      {"too long", 0, 86401, 86400s},
      {"absurdly long", 0, std::int64_t{1} << 40, 86400s},
      {"first failure: a minute", 1, std::nullopt, 1min},
      {"second: two", 2, std::nullopt, 2min},
      {"sixth: 32 minutes", 6, std::nullopt, 32min},
      {"seventh: capped at an hour", 7, std::nullopt, 1h},
      {"many failures", 1000, std::nullopt, 1h},
      {"a failure ignores the last wish", 1, 86400, 1min},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(checkInWait(c.failures, c.asked, 0.5), c.base);
    // The chance moves the wait in a straight line from 0.8 to 1.2 times the base: fifteen minutes
    // becomes 12 at 0 and nearly 18 just below 1.
    EXPECT_EQ(checkInWait(c.failures, c.asked, 0.0), c.base * 8 / 10);
    const milliseconds top = checkInWait(c.failures, c.asked, 0.999999);
    EXPECT_LE(top, c.base * 12 / 10);
    EXPECT_GT(top, c.base * 119 / 100);
    // A chance out of its range cannot push a wait out of its bounds.
    EXPECT_EQ(checkInWait(c.failures, c.asked, -1.0), c.base * 8 / 10);
    EXPECT_EQ(checkInWait(c.failures, c.asked, 7.0), c.base * 12 / 10);
  }
}

TEST(FailureLog, OneLineAnHourCountingTheOthers) {
  FailureLog log;
  // The hour runs from the last line written, not the last failure. A line names the newest error,
  // even when the ones it counts had another cause.
  const auto t0 = std::chrono::steady_clock::time_point{} + 100h;
  EXPECT_EQ(log.failed(t0, "HTTP 503"), "check-in failed: HTTP 503");
  EXPECT_EQ(log.failed(t0 + 1min, "HTTP 503"), std::nullopt);
  EXPECT_EQ(log.failed(t0 + 59min, "timeout"), std::nullopt);
  EXPECT_EQ(log.failed(t0 + 60min, "timeout"), "check-in failed: timeout (2 more failed since the last line)");
  EXPECT_EQ(log.failed(t0 + 61min, "timeout"), std::nullopt);
  EXPECT_EQ(log.failed(t0 + 200min, "refused"), "check-in failed: refused (1 more failed since the last line)");
  EXPECT_EQ(log.failed(t0 + 300min, "refused"), "check-in failed: refused");
}

}  // namespace
}  // namespace qa
