/*
 * Works out the next wait from the failure count, the server's wish and a random number, and thins
 * failure lines to one an hour. The wait is computed without stored state; the log keeps its last
 * line's time and a count between calls.
 */
#include "update/schedule.hpp"

#include <algorithm>
#include <cmath>

namespace qa {

using namespace std::chrono;

milliseconds checkInWait(int failuresInARow, std::optional<std::int64_t> asked, double chance) {
  seconds base = kUsualBeat;
  if (failuresInARow > 0) {
    // Doubling past an hour needs no more than seven steps from a minute.
    const int doublings = std::min(failuresInARow - 1, 7);
    // The third failure gives 60 s × 4 = 240 s; the seventh would give 3,840 s and is cut to 3,600
    // s.
    base = std::min(kFirstBackoff * (std::int64_t{1} << doublings), kLongestBackoff);
  } else if (asked) {
    base = seconds(std::clamp<std::int64_t>(*asked, kShortestBeat.count(), kLongestBeat.count()));
  }
  if (!(chance >= 0.0)) chance = 0.0;  // also NaN
  chance = std::min(chance, 1.0);
  const double factor = 0.8 + 0.4 * chance;
  // The spread follows the clamp, so a wait of 86,400 s can become 103,680 s.
  return milliseconds(static_cast<std::int64_t>(std::floor(static_cast<double>(milliseconds(base).count()) * factor)));
}

std::optional<std::string> FailureLog::failed(steady_clock::time_point now, std::string_view error) {
  // Failures left out do not move lastLine_, so the hour runs from the last line returned.
  if (lastLine_ && now - *lastLine_ < hours(1)) {
    ++leftOut_;
    return std::nullopt;
  }
  std::string line = "check-in failed: " + std::string(error);
  if (leftOut_ > 0) line += " (" + std::to_string(leftOut_) + " more failed since the last line)";
  lastLine_ = now;
  leftOut_ = 0;
  return line;
}

}  // namespace qa
