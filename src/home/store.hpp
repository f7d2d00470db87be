#pragma once
// Where check-ins are kept: each installation's latest one, and nothing else
// (never the caller's address). SQLite in the data folder by default;
// PostgreSQL for several serving instances sharing one database.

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

class CheckInStore {
 public:
  virtual ~CheckInStore() = default;
  // Keeps `c` as the installation's latest check-in, seen at `at`; the first
  // check-in of an id also sets its first-seen time. Safe from any thread.
  virtual Status record(const CheckIn& c, UnixSeconds at) = 0;
  virtual Result<std::optional<Installation>> find(const std::string& id) = 0;
  // Installations by platform and version, activity measured back from `at`.
  virtual Result<std::vector<VersionCount>> stats(UnixSeconds at) = 0;
};

// The schema version the stores migrate to; stored in the table
// schema_version so that an older or newer binary can tell.
inline constexpr int kSchemaVersion = 1;

// Opens (creating on first use, migrating when older) <data>/home.sqlite.
Result<std::unique_ptr<CheckInStore>> openSqlite(const std::filesystem::path& data);
// Opens a PostgreSQL database given as a libpq connection URL
// (postgresql://…); migrates it under an advisory lock, so instances that
// start together migrate it once. At most `connections` are opened.
Result<std::unique_ptr<CheckInStore>> openPostgres(const std::string& url, int connections = 8);

// openPostgres when `dbUrl` is given, else openSqlite.
Result<std::unique_ptr<CheckInStore>> openStore(const std::filesystem::path& data, const std::string& dbUrl);

}  // namespace qa::home
