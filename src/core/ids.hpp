#pragma once
// Identifiers the program makes for its own records (media, advice).

#include <cstdint>
#include <functional>
#include <span>
#include <string>

#include "core/error.hpp"

namespace qa {

// Fills its argument with random bytes, or fails.
using RandomSource = std::function<Status(std::span<std::uint8_t>)>;

// 24 lower-case hex characters from 12 bytes of the system's random source.
//
// That source made the session token at start, so it worked then; if it
// fails now the system is broken, and an id that is not random (all zeros,
// say) would mix up records. No caller could go on sensibly, so the process
// ends: the cause goes to the log and to standard error, then abort.
std::string randomID();
// The same from `source`.
std::string randomID(const RandomSource& source);

}  // namespace qa
