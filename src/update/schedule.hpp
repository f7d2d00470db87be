#pragma once
// When the check-in loop calls home next, and which failures it logs. Every
// program in the field runs this loop, so the home server can slow the whole
// fleet down, each wait is spread by chance so that programs started together
// do not call together for ever after, and a server that is down is called
// less and less often.

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace qa {

inline constexpr std::chrono::seconds kFirstCheckIn{10};
inline constexpr std::chrono::seconds kUsualBeat{15 * 60};
inline constexpr std::chrono::seconds kShortestBeat{300};
inline constexpr std::chrono::seconds kLongestBeat{86400};
inline constexpr std::chrono::seconds kFirstBackoff{60};
inline constexpr std::chrono::seconds kLongestBackoff{3600};

// The wait after a check-in. After a success: the server's "nextCheckIn"
// (`asked`, seconds, clamped to 300 … 86,400) or else fifteen minutes. After
// the n-th failure in a row (`failuresInARow` ≥ 1): one minute doubled n − 1
// times, at most an hour. Either way spread by ±20 %: `chance` in [0, 1) maps
// onto 0.8 … 1.2 times the wait.
std::chrono::milliseconds checkInWait(int failuresInARow, std::optional<std::int64_t> asked, double chance);

// Failed check-ins are logged at most once an hour: the first one at once,
// and then the first after an hour, with a count of those left out:
// "check-in failed: %v" and " (%d more failed since the last line)".
class FailureLog {
 public:
  // The line to log for a failure at `now`, if any.
  std::optional<std::string> failed(std::chrono::steady_clock::time_point now, std::string_view error);

 private:
  std::optional<std::chrono::steady_clock::time_point> lastLine_;
  std::int64_t leftOut_ = 0;
};

}  // namespace qa
