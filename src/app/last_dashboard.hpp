#pragma once
// The last dashboard answer the program received for each period, kept in the
// data folder, so that an owner whose internet is down (in Algeria sometimes
// for days) still sees the numbers and when they were read.
//
// They live in a file of their own, "dashboard-cache.json": config.json and
// state.json keep their forms, and losing this file loses nothing but a copy
// of what Zernio said. Each period's entry names the ad account it belongs
// to, so another account's numbers are never shown.

#include <filesystem>
#include <optional>
#include <string>

#include "core/error.hpp"
#include "core/instant.hpp"
#include "core/json.hpp"
#include "server/http.hpp"

namespace qa {

inline constexpr const char* kLastDashboardsFile = "dashboard-cache.json";

// Writes `answer` as the last one for `days` of that ad account, read at
// `at`, into the file in the data folder `dir` (replaced atomically). Entries
// of other ad accounts are dropped. A failed write is logged, never returned:
// the dashboard itself has been read.
void keepLastDashboard(const std::filesystem::path& dir, int days, const std::string& adAccountID,
                       const OrderedJson& answer, Instant at);

// The answer kept for `days` of that ad account, with "at" (RFC 3339) added;
// nothing when there is none or the file cannot be read.
std::optional<OrderedJson> lastDashboard(const std::filesystem::path& dir, int days, const std::string& adAccountID);

// Whether a failed Zernio read failed for want of a connection: no answer in
// time, or none at all, or not one from Zernio (a captive portal's page). A
// refusal (a wrong key, a missing add-on, an error of Zernio's) or a rate
// limit is an answer, and the owner must act on it.
bool unreachable(const Error& err);

// Answers a failed dashboard read: 502 with the user's sentence, and, when it
// failed for want of a connection and numbers are kept for the period, those
// numbers under "last".
void writeFailedDashboard(ServerResponse& res, const std::filesystem::path& dir, int days,
                          const std::string& adAccountID, const Error& err);

}  // namespace qa
