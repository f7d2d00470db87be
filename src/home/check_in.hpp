#pragma once
// What a check-in says, and the checks a body must pass before anything of it
// is stored.

#include <cstdint>
#include <string>
#include <string_view>

#include "core/error.hpp"

namespace qa::home {

// The largest check-in body read; the program's is under 200 bytes.
inline constexpr std::size_t kCheckInLimit = 4096;
// Counts above this are not a shop's numbers but a broken or hostile sender.
inline constexpr std::int64_t kCountLimit = 1'000'000;

struct CheckIn {
  std::string id;        // 32 lower-case hex characters
  std::string platform;  // "windows" or "linux"
  std::string version;   // dotted whole numbers
  bool configured = false;
  std::int64_t campaigns = 0;
  std::int64_t media = 0;
  std::int64_t advice = 0;
};

bool validInstallId(std::string_view id);
bool validPlatform(std::string_view platform);
// One to eight parts of one to nine digits, separated by single dots.
bool validVersion(std::string_view version);

// Reads one JSON object with every key of a check-in (unknown keys are
// ignored, so a newer program may send more). The error is a short reason
// fit for the 400 answer, e.g. "id: not 32 lower-case hex characters".
Result<CheckIn> parseCheckIn(std::string_view body);

}  // namespace qa::home
