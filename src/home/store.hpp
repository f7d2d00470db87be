#pragma once
// Where check-ins are kept: each installation's latest one, and nothing else
// (never the caller's address). SQLite in the data folder by default;
// PostgreSQL for several serving instances sharing one database.

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "core/error.hpp"
#include "home/check_in.hpp"

namespace qa::home {

// Seconds since 1970-01-01 UTC.
using UnixSeconds = std::int64_t;
inline constexpr UnixSeconds kSecondsPerDay = UnixSeconds{24} * 60 * 60;
UnixSeconds unixNow();

struct Installation {
  CheckIn latest;
  UnixSeconds firstSeen = 0;
  UnixSeconds lastSeen = 0;
};

struct VersionCount {
  std::string platform;
  std::string version;
  std::int64_t installations = 0;
  std::int64_t activeDay = 0;   // last seen within 24 hours
  std::int64_t activeWeek = 0;  // last seen within 7 days
};

// Update outcomes counted for one release (the version updated to).
struct OutcomeCount {
  std::string platform;
  std::string version;
  std::int64_t installed = 0;
  std::int64_t rolledBack = 0;
  std::vector<std::string> reasons;  // of the latest roll-backs, newest first
};

// How long an installation that stopped checking in is kept (and counted).
inline constexpr UnixSeconds kDefaultKeep = 180 * kSecondsPerDay;

struct Recorded {
  CheckIn checkIn;
  UnixSeconds at = 0;
};

class CheckInStore {
 public:
  virtual ~CheckInStore() = default;
  // Keeps `c` as the installation's latest check-in, seen at `at`; the first
  // check-in of an id also sets its first-seen time. An update outcome it
  // carries is kept too, one per installation and release (the last one).
  // Safe from any thread.
  Status record(const CheckIn& c, UnixSeconds at) { return recordAll({Recorded{c, at}}); }
  // The same for several check-ins at once, in one transaction.
  virtual Status recordAll(const std::vector<Recorded>& batch) = 0;
  virtual Result<std::optional<Installation>> find(const std::string& id) = 0;
  // Installations seen since `liveSince` by platform and version, activity
  // measured back from `at`.
  virtual Result<std::vector<VersionCount>> stats(UnixSeconds at, UnixSeconds liveSince) = 0;
  // Outcomes by release; with a platform and version, that release's only.
  virtual Result<std::vector<OutcomeCount>> outcomes(const std::string& platform = {},
                                                     const std::string& version = {}) = 0;
  // Removes installations (and their outcomes) last seen before `before`;
  // how many installations went.
  virtual Result<std::int64_t> prune(UnixSeconds before) = 0;
};

// The latest roll-back reasons kept in an OutcomeCount.
inline constexpr int kReasonsShown = 3;

// The schema version the stores migrate to; stored in the table
// schema_version so that an older or newer binary can tell.
inline constexpr int kSchemaVersion = 2;

// Opens (creating on first use, migrating when older) <data>/home.sqlite.
Result<std::unique_ptr<CheckInStore>> openSqlite(const std::filesystem::path& data);
// Opens a PostgreSQL database given as a libpq connection URL
// (postgresql://…); migrates it under an advisory lock, so instances that
// start together migrate it once. At most `connections` are opened.
// Statements are limited to kStatementLimit and taking a pooled connection
// waits at most kPoolWait, so a database that stalls fails the writes rather
// than holding them.
inline constexpr std::chrono::milliseconds kStatementLimit{2000};
inline constexpr std::chrono::milliseconds kPoolWait{1000};
Result<std::unique_ptr<CheckInStore>> openPostgres(const std::string& url, int connections = 8);

// openPostgres when `dbUrl` is given, else openSqlite.
Result<std::unique_ptr<CheckInStore>> openStore(const std::filesystem::path& data, const std::string& dbUrl);

}  // namespace qa::home
