#pragma once
// The advisor's clock and the daily loop's wait. Left empty, each is the real
// one; tests replace them (before any task starts) so that nothing waits a
// minute and "10:00 local" can be any moment.

#include <chrono>
#include <functional>

#include "core/context.hpp"
#include "core/instant.hpp"

namespace qa {

struct AdvisorTiming {
  std::function<Instant()> now;
  // Waits `d`, or less when ctx ends first; false when ctx has ended.
  std::function<bool(const Context& ctx, std::chrono::milliseconds d)> wait;

  Instant clock() const { return now ? now() : qa::now(); }
};

// The real wait: sleeps in short slices so that an ended context stops it
// almost at once.
bool waitOrEnd(const Context& ctx, std::chrono::milliseconds d);

}  // namespace qa
