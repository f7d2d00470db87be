// Check-ins in SQLite: one connection behind a mutex (SQLite writes one at a
// time anyway), write-ahead logging so `stats` can read while `serve` writes.

#include <sqlite3.h>

#include <chrono>
#include <memory>
#include <mutex>
#include <optional>

#include "home/store.hpp"

namespace qa::home {

namespace {

// Each step brings the schema from its index to the next version.
constexpr const char* kMigrations[] = {
    "CREATE TABLE installations ("
    " id TEXT PRIMARY KEY,"
    " platform TEXT NOT NULL,"
    " version TEXT NOT NULL,"
    " configured INTEGER NOT NULL,"
    " campaigns INTEGER NOT NULL,"
    " media INTEGER NOT NULL,"
    " advice INTEGER NOT NULL,"
    " first_seen INTEGER NOT NULL,"
    " last_seen INTEGER NOT NULL);"
    "CREATE INDEX installations_last_seen ON installations (last_seen);",
    // One outcome per installation and release, so a program that reports
    // twice counts once. The last-seen index stays: `prune` deletes by it.
    "CREATE TABLE outcomes ("
    " platform TEXT NOT NULL,"
    " version TEXT NOT NULL,"
    " id TEXT NOT NULL,"
    " from_version TEXT NOT NULL,"
    " rolled_back INTEGER NOT NULL,"
    " reason TEXT NOT NULL,"
    " at INTEGER NOT NULL,"
    " PRIMARY KEY (platform, version, id));",
};
// migrate indexes kMigrations with every version below kSchemaVersion, so a shorter array would be
// read past its end and a longer one would leave its last steps unrun. Adding a step means raising
// the constant with it.
static_assert(std::size(kMigrations) == kSchemaVersion);

// ?8 fills both first_seen and last_seen on insert, but the update list leaves first_seen out, so
// the first date survives. Check-ins at 1000 and 1900 leave one row with first_seen 1000 and
// last_seen 1900.
constexpr const char* kUpsert =
    "INSERT INTO installations (id, platform, version, configured, campaigns, media, advice, first_seen, last_seen)"
    " VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8, ?8)"
    " ON CONFLICT (id) DO UPDATE SET platform = excluded.platform, version = excluded.version,"
    " configured = excluded.configured, campaigns = excluded.campaigns, media = excluded.media,"
    " advice = excluded.advice, last_seen = excluded.last_seen";

// A second report for the same platform, release and id replaces the first, time included: a
// rollback followed by a success leaves one row with rolled_back 0.
constexpr const char* kOutcomeUpsert =
    "INSERT INTO outcomes (platform, version, id, from_version, rolled_back, reason, at)"
    " VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7)"
    " ON CONFLICT (platform, version, id) DO UPDATE SET from_version = excluded.from_version,"
    " rolled_back = excluded.rolled_back, reason = excluded.reason, at = excluded.at";

// Owns one prepared statement for as long as the object lives. The constructor cannot return an
// error, so it keeps the code and callers ask ok() before they bind. Copying is barred because two
// owners would finalise the same statement twice.
class Statement {
 public:
  Statement(sqlite3* db, const char* sql) { rc_ = sqlite3_prepare_v2(db, sql, -1, &stmt_, nullptr); }
  // Finalising a null statement does nothing, so this also holds after a failed prepare.
  ~Statement() { sqlite3_finalize(stmt_); }
  Statement(const Statement&) = delete;
  Statement& operator=(const Statement&) = delete;
  bool ok() const { return rc_ == SQLITE_OK; }
  sqlite3_stmt* get() const { return stmt_; }

 private:
  sqlite3_stmt* stmt_ = nullptr;
  int rc_ = SQLITE_ERROR;
};

// Takes over the connection it is given. The two upserts are compiled once and reused for every
// check-in, while the other queries are compiled per call. Each override holds mu_ from start to
// end, since they share one connection with its transaction state and its last error.
class SqliteStore final : public CheckInStore {
 public:
  // Compiling needs both tables to exist, so migrate must have finished on this connection first.
  // A failure stays in the statements until prepare() reports it.
  explicit SqliteStore(sqlite3* db) : db_(db), upsert_(db, kUpsert), outcome_(db, kOutcomeUpsert) {}

  Status prepare() {
    if (!upsert_.ok() || !outcome_.ok()) return failed("prepare");
    return {};
  }

  // One transaction for the whole batch: SQLite's cost is the commit, not
  // the row.
  Status recordAll(const std::vector<Recorded>& batch) override {
    // Held until the transaction ends: a statement from another thread on this connection would
    // otherwise run inside it, and a second BEGIN would fail.
    std::lock_guard lock(mu_);
    // A plain BEGIN takes no write lock yet; the first upsert does, so a wait for another process
    // happens in recordOne. An empty batch commits nothing and succeeds.
    if (sqlite3_exec(db_.get(), "BEGIN", nullptr, nullptr, nullptr) != SQLITE_OK) return failed("store check-in");
    for (const Recorded& r : batch) {
      auto s = recordOne(r.checkIn, r.at);
      // One failed row undoes the whole batch, so the caller can treat it as not stored at all.
      if (!s) {
        (void)sqlite3_exec(db_.get(), "ROLLBACK", nullptr, nullptr, nullptr);
        return s;
      }
    }
    // A COMMIT that fails, for instance because the file is busy, can leave the transaction open.
    // The rollback closes it so that the next batch can begin.
    if (sqlite3_exec(db_.get(), "COMMIT", nullptr, nullptr, nullptr) != SQLITE_OK) {
      // The text is taken before the ROLLBACK, which would replace the connection's last error.
      auto e = failed("store check-in");
      (void)sqlite3_exec(db_.get(), "ROLLBACK", nullptr, nullptr, nullptr);
      return e;
    }
    return {};
  }

  // Runs inside recordAll's transaction with mu_ already held. It must not lock again, as the
  // mutex is not recursive.
  Status recordOne(const CheckIn& c, UnixSeconds at) {
    sqlite3_stmt* s = upsert_.get();
    // SQLite refuses to bind to a statement that has been stepped and not reset. All eight
    // parameters are bound again below, so no value carries over from the row before.
    sqlite3_reset(s);
    // SQLITE_TRANSIENT makes SQLite copy the text, so the statement never points into a check-in
    // that may be gone by its next use.
    sqlite3_bind_text(s, 1, c.id.data(), static_cast<int>(c.id.size()), SQLITE_TRANSIENT);
    sqlite3_bind_text(s, 2, c.platform.data(), static_cast<int>(c.platform.size()), SQLITE_TRANSIENT);
    sqlite3_bind_text(s, 3, c.version.data(), static_cast<int>(c.version.size()), SQLITE_TRANSIENT);
    sqlite3_bind_int(s, 4, c.configured ? 1 : 0);
    sqlite3_bind_int64(s, 5, c.campaigns);
    sqlite3_bind_int64(s, 6, c.media);
    sqlite3_bind_int64(s, 7, c.advice);
    sqlite3_bind_int64(s, 8, at);
    // The step's code decides the result. After a failed step the reset reports the same error
    // again, so failed() still finds its text.
    const int rc = sqlite3_step(s);
    sqlite3_reset(s);
    if (rc != SQLITE_DONE) return failed("store check-in");
    if (!c.update) return {};
    const UpdateOutcome& u = *c.update;
    sqlite3_stmt* o = outcome_.get();
    sqlite3_reset(o);
    sqlite3_bind_text(o, 1, c.platform.data(), static_cast<int>(c.platform.size()), SQLITE_TRANSIENT);
    // The version column takes the release the update aimed at, not the one the check-in runs. A
    // failed update from 1.4 to 1.5 therefore counts against 1.5.
    sqlite3_bind_text(o, 2, u.to.data(), static_cast<int>(u.to.size()), SQLITE_TRANSIENT);
    sqlite3_bind_text(o, 3, c.id.data(), static_cast<int>(c.id.size()), SQLITE_TRANSIENT);
    sqlite3_bind_text(o, 4, u.from.data(), static_cast<int>(u.from.size()), SQLITE_TRANSIENT);
    sqlite3_bind_int(o, 5, u.rolledBack ? 1 : 0);
    sqlite3_bind_text(o, 6, u.reason.data(), static_cast<int>(u.reason.size()), SQLITE_TRANSIENT);
    sqlite3_bind_int64(o, 7, at);
    const int orc = sqlite3_step(o);
    sqlite3_reset(o);
    // The installation row written above is undone as well, by the rollback in recordAll.
    if (orc != SQLITE_DONE) return failed("store outcome");
    return {};
  }

  // Works in two passes: the first counts successes and rollbacks per platform and version, the
  // second adds the latest rollback reasons to each group. An empty platform selects all groups,
  // whatever the version.
  Result<std::vector<OutcomeCount>> outcomes(const std::string& platform, const std::string& version) override {
    std::lock_guard lock(mu_);
    // Each row adds 1 to exactly one of the two sums: three installations with rolled_back 0, 0
    // and 1 give 2 and 1. With no matching rows GROUP BY yields no group, so the result is an
    // empty list.
    Statement q(db_.get(),
                "SELECT platform, version, SUM(CASE WHEN rolled_back THEN 0 ELSE 1 END),"
                " SUM(CASE WHEN rolled_back THEN 1 ELSE 0 END) FROM outcomes"
                " WHERE ?1 = '' OR (platform = ?1 AND version = ?2) GROUP BY platform, version");
    // Blank reasons are filtered out before the limit applies, so they do not use up places among
    // those shown.
    Statement reasons(db_.get(),
                      "SELECT reason FROM outcomes WHERE platform = ?1 AND version = ?2 AND rolled_back"
                      " AND reason <> '' ORDER BY at DESC LIMIT ?3");
    if (!q.ok() || !reasons.ok()) return fail(failed("outcomes").error());
    sqlite3_bind_text(q.get(), 1, platform.data(), static_cast<int>(platform.size()), SQLITE_TRANSIENT);
    sqlite3_bind_text(q.get(), 2, version.data(), static_cast<int>(version.size()), SQLITE_TRANSIENT);
    std::vector<OutcomeCount> rows;
    int rc;
    while ((rc = sqlite3_step(q.get())) == SQLITE_ROW) {
      rows.push_back({column(q.get(), 0),
                      column(q.get(), 1),
                      sqlite3_column_int64(q.get(), 2),
                      sqlite3_column_int64(q.get(), 3),
                      {}});
    }
    // The loop ends on any code but SQLITE_ROW; only SQLITE_DONE means that all groups were read.
    if (rc != SQLITE_DONE) return fail(failed("outcomes").error());
    for (auto& row : rows) {
      // One statement serves every group, and it must be reset before the next group's values can
      // be bound.
      sqlite3_reset(reasons.get());
      sqlite3_bind_text(reasons.get(), 1, row.platform.data(), static_cast<int>(row.platform.size()), SQLITE_TRANSIENT);
      sqlite3_bind_text(reasons.get(), 2, row.version.data(), static_cast<int>(row.version.size()), SQLITE_TRANSIENT);
      sqlite3_bind_int(reasons.get(), 3, kReasonsShown);
      while ((rc = sqlite3_step(reasons.get())) == SQLITE_ROW) row.reasons.push_back(column(reasons.get(), 0));
      if (rc != SQLITE_DONE) return fail(failed("outcomes").error());
    }
    return rows;
  }

  // Removes rows strictly older than the cutoff; a row dated exactly `before` stays. Each DELETE
  // commits by itself, so an error in the second leaves the installations already removed. The
  // result counts installations only, not outcomes.
  Result<std::int64_t> prune(UnixSeconds before) override {
    std::lock_guard lock(mu_);
    Statement gone(db_.get(), "DELETE FROM installations WHERE last_seen < ?1");
    Statement old(db_.get(), "DELETE FROM outcomes WHERE at < ?1");
    // Both statements are checked before either runs, so one that does not compile deletes
    // nothing.
    if (!gone.ok() || !old.ok()) return fail(failed("prune").error());
    sqlite3_bind_int64(gone.get(), 1, before);
    sqlite3_bind_int64(old.get(), 1, before);
    if (sqlite3_step(gone.get()) != SQLITE_DONE) return fail(failed("prune").error());
    // Read before the second DELETE, which would overwrite the connection's change count.
    const std::int64_t removed = sqlite3_changes64(db_.get());
    if (sqlite3_step(old.get()) != SQLITE_DONE) return fail(failed("prune").error());
    return removed;
  }

  // An unknown id is an empty optional, not an error. The id is the primary key, so a single step
  // gives the only row there can be.
  Result<std::optional<Installation>> find(const std::string& id) override {
    std::lock_guard lock(mu_);
    Statement q(db_.get(),
                "SELECT platform, version, configured, campaigns, media, advice, first_seen, last_seen"
                " FROM installations WHERE id = ?1");
    if (!q.ok()) return fail(failed("find").error());
    sqlite3_bind_text(q.get(), 1, id.data(), static_cast<int>(id.size()), SQLITE_TRANSIENT);
    const int rc = sqlite3_step(q.get());
    if (rc == SQLITE_DONE) return std::optional<Installation>();
    if (rc != SQLITE_ROW) return fail(failed("find").error());
    Installation in;
    in.latest.id = id;
    in.latest.platform = column(q.get(), 0);
    in.latest.version = column(q.get(), 1);
    in.latest.configured = sqlite3_column_int(q.get(), 2) != 0;
    in.latest.campaigns = sqlite3_column_int64(q.get(), 3);
    in.latest.media = sqlite3_column_int64(q.get(), 4);
    in.latest.advice = sqlite3_column_int64(q.get(), 5);
    in.firstSeen = sqlite3_column_int64(q.get(), 6);
    in.lastSeen = sqlite3_column_int64(q.get(), 7);
    return std::optional<Installation>(std::move(in));
  }

  // Counts installations per platform and version: in total, within a day and within seven days of
  // `at`. The WHERE clause applies first, so a liveSince later than a window's start narrows that
  // window too. With `at` 1000000 the windows start at 913600 and 395200; an installation last
  // seen at 500000 adds to the total and the week, not the day.
  Result<std::vector<VersionCount>> stats(UnixSeconds at, UnixSeconds liveSince) override {
    std::lock_guard lock(mu_);
    Statement q(db_.get(),
                "SELECT platform, version, COUNT(*),"
                " SUM(CASE WHEN last_seen >= ?1 THEN 1 ELSE 0 END),"
                " SUM(CASE WHEN last_seen >= ?2 THEN 1 ELSE 0 END)"
                " FROM installations WHERE last_seen >= ?3 GROUP BY platform, version");
    if (!q.ok()) return fail(failed("stats").error());
    sqlite3_bind_int64(q.get(), 1, at - kSecondsPerDay);
    sqlite3_bind_int64(q.get(), 2, at - 7 * kSecondsPerDay);
    sqlite3_bind_int64(q.get(), 3, liveSince);
    std::vector<VersionCount> rows;
    int rc;
    while ((rc = sqlite3_step(q.get())) == SQLITE_ROW) {
      rows.push_back({column(q.get(), 0), column(q.get(), 1), sqlite3_column_int64(q.get(), 2),
                      sqlite3_column_int64(q.get(), 3), sqlite3_column_int64(q.get(), 4)});
    }
    if (rc != SQLITE_DONE) return fail(failed("stats").error());
    return rows;
  }

 private:
  static std::string column(sqlite3_stmt* s, int i) {
    // The text is asked for before its byte count, since the conversion to text can change the
    // length. SQLite's pointer lasts only until the next step or reset, hence the copy. A NULL
    // column becomes an empty string.
    const auto* t = sqlite3_column_text(s, i);
    return t ? std::string(reinterpret_cast<const char*>(t), static_cast<std::size_t>(sqlite3_column_bytes(s, i)))
             : std::string();
  }
  // Reads the connection's last error, so it has to come before any further SQLite call on it.
  std::unexpected<Error> failed(const std::string& what) const { return fail(what + ": " + sqlite3_errmsg(db_.get())); }

  struct Close {
    void operator()(sqlite3* db) const { sqlite3_close(db); }
  };
  // Members end in reverse order: the statement is finalised before the
  // connection closes (a connection with a statement left open does not).
  std::unique_ptr<sqlite3, Close> db_;
  Statement upsert_;
  Statement outcome_;
  std::mutex mu_;
};

// Runs one or several statements separated by semicolons and stops at the first that fails. Those
// before it keep their effect unless the caller has a transaction to roll back.
Status exec(sqlite3* db, const std::string& sql) {
  char* message = nullptr;
  if (sqlite3_exec(db, sql.c_str(), nullptr, nullptr, &message) != SQLITE_OK) {
    std::string text = message ? message : sqlite3_errmsg(db);
    // SQLite allocated the message, so it is freed here once copied; freeing null is harmless.
    sqlite3_free(message);
    return fail(text);
  }
  return {};
}

// A table without a row is a new database and counts as version 0. The table itself must exist
// already, which migrate sees to.
Result<int> schemaVersion(sqlite3* db) {
  Statement q(db, "SELECT version FROM schema_version");
  if (!q.ok()) return fail(sqlite3_errmsg(db));
  if (sqlite3_step(q.get()) != SQLITE_ROW) return 0;
  return sqlite3_column_int(q.get(), 0);
}

// Runs in one immediate transaction, so a second process opening the same
// file at the same moment waits and then finds the work done.
Status migrate(sqlite3* db) {
  // Stands outside `run`, because when it fails there is no transaction to roll back.
  if (auto s = exec(db, "BEGIN IMMEDIATE"); !s) return s;
  // As a lambda, each early return inside leads to the one place below that commits or rolls back.
  auto run = [&]() -> Status {
    if (auto s = exec(db, "CREATE TABLE IF NOT EXISTS schema_version (version INTEGER NOT NULL)"); !s) return s;
    auto current = schemaVersion(db);
    if (!current) return fail(current.error());
    // A schema from a later program is refused before any step touches it.
    if (*current > kSchemaVersion) {
      return fail("database schema " + std::to_string(*current) + " is newer than this program's " +
                  std::to_string(kSchemaVersion));
    }
    // A new file starts at 0 and runs both steps; a file at version 1 runs only kMigrations[1],
    // and an error there reads "migrate to 2".
    for (int v = *current; v < kSchemaVersion; ++v) {
      if (auto s = exec(db, kMigrations[v]); !s)
        return fail(Error::wrap("migrate to " + std::to_string(v + 1) + ": ", s.error()));
    }
    // Delete and insert keep the table at a single row, the one schemaVersion reads.
    if (*current != kSchemaVersion) {
      if (auto s = exec(db, "DELETE FROM schema_version; INSERT INTO schema_version VALUES (" +
                                std::to_string(kSchemaVersion) + ")");
          !s) {
        return s;
      }
    }
    return {};
  };
  auto result = run();
  (void)exec(db, result ? "COMMIT" : "ROLLBACK");
  return result;
}

}  // namespace

// Whole seconds since the Unix epoch, the fraction dropped. Stored times are compared across
// restarts, which a steady clock would not allow.
UnixSeconds unixNow() {
  return std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch()).count();
}

// Until SqliteStore takes the handle, each failing path must close it by hand; from then on the
// store does. The order matters: busy timeout, journal settings, schema, then the statements that
// need the tables.
Result<std::unique_ptr<CheckInStore>> openSqlite(const std::filesystem::path& data) {
  std::error_code ec;
  // If the directory cannot be made, opening the file below fails and that error is the one
  // reported.
  std::filesystem::create_directories(data, ec);
  const std::string file = (data / "home.sqlite").string();
  sqlite3* db = nullptr;
  // NOMUTEX turns off SQLite's own locking of the connection; the store's mutex takes its place.
  if (sqlite3_open_v2(file.c_str(), &db, SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE | SQLITE_OPEN_NOMUTEX, nullptr) !=
      SQLITE_OK) {
    // SQLite usually hands back a handle even when opening fails. It carries the message and still
    // has to be closed; it is null only when memory ran out.
    std::string message = db ? sqlite3_errmsg(db) : "out of memory";
    sqlite3_close(db);
    return fail("open " + file + ": " + message);
  }
  // Waits up to five seconds for another process's lock. Set before migrate, whose BEGIN IMMEDIATE
  // would otherwise fail at once on a busy file.
  sqlite3_busy_timeout(db, 5000);
  // Write-ahead logging with NORMAL syncing: a crash loses at most the last
  // few check-ins, never the file; they come again fifteen minutes later.
  auto setup = exec(db, "PRAGMA journal_mode = WAL; PRAGMA synchronous = NORMAL");
  if (setup) setup = migrate(db);
  if (!setup) {
    sqlite3_close(db);
    return fail(Error::wrap(file + ": ", setup.error()));
  }
  auto store = std::make_unique<SqliteStore>(db);
  if (auto s = store->prepare(); !s) return fail(s.error());
  return std::unique_ptr<CheckInStore>(std::move(store));
}

// A database URL takes precedence, and the data directory is then neither created nor used.
Result<std::unique_ptr<CheckInStore>> openStore(const std::filesystem::path& data, const std::string& dbUrl) {
  if (!dbUrl.empty()) return openPostgres(dbUrl);
  return openSqlite(data);
}

}  // namespace qa::home
