#pragma once
// What a check-in says, and the checks a body must pass before anything of it
// is stored.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "core/error.hpp"

namespace qa::home {

// The largest check-in body read; the program's is under 200 bytes.
inline constexpr std::size_t kCheckInLimit = 4096;
// Counts above this are not a shop's numbers but a broken or hostile sender.
inline constexpr std::int64_t kCountLimit = 1'000'000;

// The longest reason an update outcome may give.
inline constexpr std::size_t kReasonLimit = 200;

// How the first start of a new version went, as the program reports it once
// after a swap.
struct UpdateOutcome {
  std::string from;         // the version it left
  std::string to;           // the version it tried: the release the outcome counts for
  bool rolledBack = false;  // "rolled_back"; else "installed"
  std::string reason;       // short English words, at most kReasonLimit bytes
};

struct CheckIn {
  std::string id;        // 32 lower-case hex characters
  std::string platform;  // "windows" or "linux"
  std::string version;   // dotted whole numbers
  bool configured = false;
  std::int64_t campaigns = 0;
  std::int64_t media = 0;
  std::int64_t advice = 0;
  std::optional<UpdateOutcome> update{};
};

bool validInstallId(std::string_view id);
bool validPlatform(std::string_view platform);
// One to eight parts of one to nine digits, separated by single dots.
bool validVersion(std::string_view version);

// Reads one JSON object with every key of a check-in (unknown keys are
// ignored, so a newer program may send more), and its "update" outcome when
// it carries one. The error is a short reason
// fit for the 400 answer, e.g. "id: not 32 lower-case hex characters".
Result<CheckIn> parseCheckIn(std::string_view body);

}  // namespace qa::home
