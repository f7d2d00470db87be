// Check-ins in PostgreSQL: a small pool of connections, each with the upserts
// prepared once, shared by the server's writers. Several serving instances
// may use the same database; each upsert is one statement, so two of them
// recording the same installation at once cannot collide.

#include <libpq-fe.h>

#include <algorithm>
#include <boost/asio/detail/socket_ops.hpp>
#include <chrono>
#include <climits>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <vector>

#include "core/text.hpp"
#include "home/store.hpp"

namespace qa::home {

namespace {

// Each step brings the schema from its index to the next version.
constexpr const char* kMigrations[] = {
    "CREATE TABLE installations ("
    " id TEXT PRIMARY KEY,"
    " platform TEXT NOT NULL,"
    " version TEXT NOT NULL,"
    " configured BOOLEAN NOT NULL,"
    " campaigns BIGINT NOT NULL,"
    " media BIGINT NOT NULL,"
    " advice BIGINT NOT NULL,"
    " first_seen BIGINT NOT NULL,"
    " last_seen BIGINT NOT NULL);"
    "CREATE INDEX installations_last_seen ON installations (last_seen);",
    // One outcome per installation and release, so a program that reports
    // twice counts once. The last-seen index stays: `prune` deletes by it.
    "CREATE TABLE outcomes ("
    " platform TEXT NOT NULL,"
    " version TEXT NOT NULL,"
    " id TEXT NOT NULL,"
    " from_version TEXT NOT NULL,"
    " rolled_back BOOLEAN NOT NULL,"
    " reason TEXT NOT NULL,"
    " at BIGINT NOT NULL,"
    " PRIMARY KEY (platform, version, id));",
};
static_assert(std::size(kMigrations) == kSchemaVersion);

// Any fixed number; it names the lock that serialises migrations.
constexpr const char* kMigrationLock = "SELECT pg_advisory_xact_lock(7240521880)";

constexpr const char* kUpsert =
    "INSERT INTO installations (id, platform, version, configured, campaigns, media, advice, first_seen, last_seen)"
    " VALUES ($1, $2, $3, $4, $5, $6, $7, $8, $8)"
    " ON CONFLICT (id) DO UPDATE SET platform = excluded.platform, version = excluded.version,"
    " configured = excluded.configured, campaigns = excluded.campaigns, media = excluded.media,"
    " advice = excluded.advice, last_seen = excluded.last_seen";

// A whole batch in one statement: one round trip instead of one per row.
// The writers hand over batches sorted by id with one check-in per id, since
// one statement cannot update the same row twice.
constexpr const char* kUpsertMany =
    "INSERT INTO installations (id, platform, version, configured, campaigns, media, advice, first_seen, last_seen)"
    " SELECT id, platform, version, configured, campaigns, media, advice, at, at FROM unnest($1::text[],"
    " $2::text[], $3::text[], $4::boolean[], $5::bigint[], $6::bigint[], $7::bigint[], $8::bigint[])"
    " AS t(id, platform, version, configured, campaigns, media, advice, at)"
    " ON CONFLICT (id) DO UPDATE SET platform = excluded.platform, version = excluded.version,"
    " configured = excluded.configured, campaigns = excluded.campaigns, media = excluded.media,"
    " advice = excluded.advice, last_seen = excluded.last_seen";

constexpr const char* kOutcomeUpsert =
    "INSERT INTO outcomes (platform, version, id, from_version, rolled_back, reason, at)"
    " VALUES ($1, $2, $3, $4, $5, $6, $7)"
    " ON CONFLICT (platform, version, id) DO UPDATE SET from_version = excluded.from_version,"
    " rolled_back = excluded.rolled_back, reason = excluded.reason, at = excluded.at";

using Clock = std::chrono::steady_clock;

struct ConnFree {
  void operator()(PGconn* c) const { PQfinish(c); }
};
using Conn = std::unique_ptr<PGconn, ConnFree>;
struct ResultFree {
  void operator()(PGresult* r) const { PQclear(r); }
};
using PgResult = std::unique_ptr<PGresult, ResultFree>;

// A database that does not answer must not hold a writer for long: the
// connection attempt gives up after two seconds (libpq's least) unless the URL
// sets its own connect_timeout (the URL's values come after, so they win).
Conn open(const std::string& url) {
  const char* keys[] = {"connect_timeout", "dbname", nullptr};
  const char* values[] = {"2", url.c_str(), nullptr};
  Conn c(PQconnectdbParams(keys, values, 1));
  // Notices ("already exists, skipping") are not the home server's log.
  if (c)
    PQsetNoticeProcessor(
        c.get(), [](void*, const char*) {}, nullptr);
  return c;
}

// An integer column of a row the server made, so always well-formed.
std::int64_t integerAt(const PGresult* r, int row, int column) {
  return decimalInteger(PQgetvalue(r, row, column)).value_or(0);
}

std::string reason(PGconn* c) {
  std::string m = PQerrorMessage(c);
  while (!m.empty() && (m.back() == '\n' || m.back() == ' ')) m.pop_back();
  return m;
}

Status command(PGconn* c, const char* sql) {
  PgResult r(PQexec(c, sql));
  const auto st = PQresultStatus(r.get());
  if (st != PGRES_COMMAND_OK && st != PGRES_TUPLES_OK) return fail(reason(c));
  return {};
}

Status migrate(PGconn* c) {
  if (auto s = command(c, "BEGIN"); !s) return s;
  auto run = [&]() -> Status {
    if (auto s = command(c, kMigrationLock); !s) return s;
    if (auto s = command(c, "CREATE TABLE IF NOT EXISTS schema_version (version INTEGER NOT NULL)"); !s) return s;
    PgResult r(PQexec(c, "SELECT version FROM schema_version"));
    if (PQresultStatus(r.get()) != PGRES_TUPLES_OK) return fail(reason(c));
    const std::int64_t current = PQntuples(r.get()) > 0 ? integerAt(r.get(), 0, 0) : 0;
    if (current > kSchemaVersion) {
      return fail("database schema " + std::to_string(current) + " is newer than this program's " +
                  std::to_string(kSchemaVersion));
    }
    for (std::int64_t v = current; v < kSchemaVersion; ++v) {
      if (auto s = command(c, kMigrations[v]); !s)
        return fail(Error::wrap("migrate to " + std::to_string(v + 1) + ": ", s.error()));
    }
    if (current != kSchemaVersion) {
      const std::string set =
          "DELETE FROM schema_version; INSERT INTO schema_version VALUES (" + std::to_string(kSchemaVersion) + ")";
      if (auto s = command(c, set.c_str()); !s) return s;
    }
    return {};
  };
  auto result = run();
  (void)command(c, result ? "COMMIT" : "ROLLBACK");
  return result;
}

// Waits for the answer to what was sent on `c` until `end`. The server's own
// statement_timeout ends a slow statement, but a server that stopped (or a
// network that lost it) answers nothing at all, so the client keeps its own
// limit; a connection that passes it is in an unknown state and is dropped
// (`lost`).
PgResult awaitResult(PGconn* c, Clock::time_point end, bool& lost) {
  namespace ops = boost::asio::detail::socket_ops;
  const auto waitFor = [&](bool reading) {
    const auto now = Clock::now();
    if (now >= end) return false;
    const auto ms = std::chrono::ceil<std::chrono::milliseconds>(end - now).count();
    const int msec = static_cast<int>(std::min<long long>(ms, INT_MAX));
    boost::system::error_code ec;
    const int ready = reading ? ops::poll_read(PQsocket(c), 0, msec, ec) : ops::poll_write(PQsocket(c), 0, msec, ec);
    return ready > 0 || (ready < 0 && ec == boost::asio::error::interrupted);
  };
  for (;;) {
    const int flushed = PQflush(c);
    if (flushed == 0) break;
    if (flushed < 0 || !waitFor(false)) {
      lost = true;
      return nullptr;
    }
  }
  PgResult first;
  for (;;) {
    while (PQisBusy(c) != 0) {
      if (!waitFor(true) || PQconsumeInput(c) == 0) {
        lost = true;
        return nullptr;
      }
    }
    PgResult r(PQgetResult(c));
    if (!r) return first;
    if (!first) first = std::move(r);
  }
}

class PostgresStore final : public CheckInStore {
 public:
  PostgresStore(std::string url, int connections) : url_(std::move(url)), limit_(connections < 1 ? 1 : connections) {}

  Result<Conn> connect() {
    Conn c = open(url_);
    if (!c) return fail("postgresql: out of memory");
    if (PQstatus(c.get()) != CONNECTION_OK) return fail("postgresql: " + reason(c.get()));
    // A check-in is acknowledged before its commit reaches the disk: a crash
    // of the database loses at most the last fraction of a second of them,
    // never the table, and each installation checks in again fifteen minutes
    // later. Waiting for a disk flush per check-in would cap the rate at the
    // disk's flush rate. A statement that waits on a lock or a slow disk
    // ends at the limit rather than holding the connection.
    const std::string settings =
        "SET synchronous_commit = off; SET statement_timeout = " + std::to_string(kStatementLimit.count());
    if (auto s = command(c.get(), settings.c_str()); !s) return fail("postgresql: " + s.error().message());
    PgResult r(PQprepare(c.get(), "upsert", kUpsert, 8, nullptr));
    if (PQresultStatus(r.get()) != PGRES_COMMAND_OK) return fail("postgresql: " + reason(c.get()));
    PgResult m(PQprepare(c.get(), "upsert_many", kUpsertMany, 8, nullptr));
    if (PQresultStatus(m.get()) != PGRES_COMMAND_OK) return fail("postgresql: " + reason(c.get()));
    PgResult o(PQprepare(c.get(), "outcome", kOutcomeUpsert, 7, nullptr));
    if (PQresultStatus(o.get()) != PGRES_COMMAND_OK) return fail("postgresql: " + reason(c.get()));
    return c;
  }

  Status recordAll(const std::vector<Recorded>& batch) override {
    return withConnection([&](PGconn* conn, Clock::time_point end, bool& lost) -> Status {
      auto step = [&](const char* what, auto send) -> Status {
        if (send() == 0) return fail(std::string(what) + ": " + reason(conn));
        PgResult r = awaitResult(conn, end, lost);
        if (lost) return fail(std::string(what) + ": no answer within the time limit");
        if (PQresultStatus(r.get()) != PGRES_COMMAND_OK) return fail(std::string(what) + ": " + reason(conn));
        return {};
      };
      const bool outcomes = std::any_of(batch.begin(), batch.end(), [](const Recorded& r) { return r.checkIn.update; });
      const bool several = outcomes && batch.size() > 1;
      if (several) {
        if (auto s = step("begin", [&] { return PQsendQuery(conn, "BEGIN"); }); !s) return s;
      }
      // Every value is one the checks let through: hex ids, platform words,
      // dotted versions and numbers, so none needs quoting inside an array.
      if (batch.size() > 1) {
        std::string arrays[8];
        for (auto& a : arrays) a = "{";
        for (const Recorded& rec : batch) {
          const CheckIn& c = rec.checkIn;
          const std::string fields[8] = {c.id,
                                         c.platform,
                                         c.version,
                                         c.configured ? "t" : "f",
                                         std::to_string(c.campaigns),
                                         std::to_string(c.media),
                                         std::to_string(c.advice),
                                         std::to_string(rec.at)};
          for (int i = 0; i < 8; ++i) {
            if (arrays[i].size() > 1) arrays[i] += ',';
            arrays[i] += fields[i];
          }
        }
        const char* values[8];
        for (int i = 0; i < 8; ++i) {
          arrays[i] += '}';
          values[i] = arrays[i].c_str();
        }
        if (auto s = step("store check-ins",
                          [&] { return PQsendQueryPrepared(conn, "upsert_many", 8, values, nullptr, nullptr, 0); });
            !s) {
          if (several && !lost) (void)step("rollback", [&] { return PQsendQuery(conn, "ROLLBACK"); });
          return s;
        }
      }
      auto rows = [&]() -> Status {
        for (const Recorded& rec : batch) {
          const CheckIn& c = rec.checkIn;
          const std::string counts[] = {std::to_string(c.campaigns), std::to_string(c.media), std::to_string(c.advice),
                                        std::to_string(rec.at)};
          const char* values[] = {
              c.id.c_str(),      c.platform.c_str(), c.version.c_str(), c.configured ? "true" : "false",
              counts[0].c_str(), counts[1].c_str(),  counts[2].c_str(), counts[3].c_str()};
          if (batch.size() == 1) {
            if (auto s = step("store check-in",
                              [&] { return PQsendQueryPrepared(conn, "upsert", 8, values, nullptr, nullptr, 0); });
                !s) {
              return s;
            }
          }
          if (!c.update) continue;
          const UpdateOutcome& u = *c.update;
          const char* outcome[] = {
              c.platform.c_str(), u.to.c_str(),     c.id.c_str(), u.from.c_str(), u.rolledBack ? "true" : "false",
              u.reason.c_str(),   counts[3].c_str()};
          if (auto s = step("store outcome",
                            [&] { return PQsendQueryPrepared(conn, "outcome", 7, outcome, nullptr, nullptr, 0); });
              !s) {
            return s;
          }
        }
        return {};
      };
      auto s = rows();
      if (several && !lost) {
        auto end2 = step(s ? "commit" : "rollback", [&] { return PQsendQuery(conn, s ? "COMMIT" : "ROLLBACK"); });
        if (s && !end2) return end2;
      }
      return s;
    });
  }

  Result<std::optional<Installation>> find(const std::string& id) override {
    std::optional<Installation> found;
    auto s = withConnection([&](PGconn* conn, Clock::time_point end, bool& lost) -> Status {
      const char* values[] = {id.c_str()};
      PgResult r = query(conn, end, lost,
                         "SELECT platform, version, configured, campaigns, media, advice, first_seen, last_seen"
                         " FROM installations WHERE id = $1",
                         1, values);
      if (PQresultStatus(r.get()) != PGRES_TUPLES_OK) return fail("find: " + failure(conn, lost));
      if (PQntuples(r.get()) == 0) return {};
      Installation in;
      in.latest.id = id;
      in.latest.platform = PQgetvalue(r.get(), 0, 0);
      in.latest.version = PQgetvalue(r.get(), 0, 1);
      in.latest.configured = std::string_view(PQgetvalue(r.get(), 0, 2)) == "t";
      in.latest.campaigns = integerAt(r.get(), 0, 3);
      in.latest.media = integerAt(r.get(), 0, 4);
      in.latest.advice = integerAt(r.get(), 0, 5);
      in.firstSeen = integerAt(r.get(), 0, 6);
      in.lastSeen = integerAt(r.get(), 0, 7);
      found = std::move(in);
      return {};
    });
    if (!s) return fail(s.error());
    return found;
  }

  Result<std::vector<VersionCount>> stats(UnixSeconds at, UnixSeconds liveSince) override {
    std::vector<VersionCount> rows;
    auto s = withConnection([&](PGconn* conn, Clock::time_point end, bool& lost) -> Status {
      const std::string day = std::to_string(at - kSecondsPerDay);
      const std::string week = std::to_string(at - 7 * kSecondsPerDay);
      const std::string live = std::to_string(liveSince);
      const char* values[] = {day.c_str(), week.c_str(), live.c_str()};
      PgResult r = query(conn, end, lost,
                         "SELECT platform, version, COUNT(*),"
                         " COUNT(*) FILTER (WHERE last_seen >= $1::bigint),"
                         " COUNT(*) FILTER (WHERE last_seen >= $2::bigint)"
                         " FROM installations WHERE last_seen >= $3::bigint GROUP BY platform, version",
                         3, values);
      if (PQresultStatus(r.get()) != PGRES_TUPLES_OK) return fail("stats: " + failure(conn, lost));
      rows.clear();
      for (int i = 0; i < PQntuples(r.get()); ++i) {
        rows.push_back({PQgetvalue(r.get(), i, 0), PQgetvalue(r.get(), i, 1), integerAt(r.get(), i, 2),
                        integerAt(r.get(), i, 3), integerAt(r.get(), i, 4)});
      }
      return {};
    });
    if (!s) return fail(s.error());
    return rows;
  }

  Result<std::vector<OutcomeCount>> outcomes(const std::string& platform, const std::string& version) override {
    std::vector<OutcomeCount> rows;
    auto s = withConnection([&](PGconn* conn, Clock::time_point end, bool& lost) -> Status {
      const char* values[] = {platform.c_str(), version.c_str()};
      PgResult r = query(conn, end, lost,
                         "SELECT platform, version, COUNT(*) FILTER (WHERE NOT rolled_back),"
                         " COUNT(*) FILTER (WHERE rolled_back) FROM outcomes"
                         " WHERE $1 = '' OR (platform = $1 AND version = $2) GROUP BY platform, version",
                         2, values);
      if (PQresultStatus(r.get()) != PGRES_TUPLES_OK) return fail("outcomes: " + failure(conn, lost));
      rows.clear();
      for (int i = 0; i < PQntuples(r.get()); ++i) {
        rows.push_back({PQgetvalue(r.get(), i, 0),
                        PQgetvalue(r.get(), i, 1),
                        integerAt(r.get(), i, 2),
                        integerAt(r.get(), i, 3),
                        {}});
      }
      const std::string shown = std::to_string(kReasonsShown);
      for (auto& row : rows) {
        const char* which[] = {row.platform.c_str(), row.version.c_str(), shown.c_str()};
        PgResult q = query(conn, end, lost,
                           "SELECT reason FROM outcomes WHERE platform = $1 AND version = $2 AND rolled_back"
                           " AND reason <> '' ORDER BY at DESC LIMIT $3::int",
                           3, which);
        if (PQresultStatus(q.get()) != PGRES_TUPLES_OK) return fail("outcomes: " + failure(conn, lost));
        for (int i = 0; i < PQntuples(q.get()); ++i) row.reasons.emplace_back(PQgetvalue(q.get(), i, 0));
      }
      return {};
    });
    if (!s) return fail(s.error());
    return rows;
  }

  Result<std::int64_t> prune(UnixSeconds before) override {
    std::int64_t removed = 0;
    // Deleting a large share of the table takes longer than a check-in's
    // statement may: this session lifts the limit for itself.
    auto s = withConnection(
        [&](PGconn* conn, Clock::time_point end, bool& lost) -> Status {
          const std::string cutoff = std::to_string(before);
          const char* values[] = {cutoff.c_str()};
          PgResult none = query(conn, end, lost, "SET statement_timeout = 0", 0, nullptr);
          if (PQresultStatus(none.get()) != PGRES_COMMAND_OK) return fail("prune: " + failure(conn, lost));
          PgResult r = query(conn, end, lost, "DELETE FROM installations WHERE last_seen < $1::bigint", 1, values);
          if (PQresultStatus(r.get()) != PGRES_COMMAND_OK) return fail("prune: " + failure(conn, lost));
          removed = decimalInteger(PQcmdTuples(r.get())).value_or(0);
          PgResult o = query(conn, end, lost, "DELETE FROM outcomes WHERE at < $1::bigint", 1, values);
          if (PQresultStatus(o.get()) != PGRES_COMMAND_OK) return fail("prune: " + failure(conn, lost));
          // The connection goes back to the pool: the check-ins' limit again.
          const std::string limit = "SET statement_timeout = " + std::to_string(kStatementLimit.count());
          PgResult back = query(conn, end, lost, limit.c_str(), 0, nullptr);
          if (PQresultStatus(back.get()) != PGRES_COMMAND_OK) lost = true;
          return {};
        },
        std::chrono::hours(24));
    if (!s) return fail(s.error());
    return removed;
  }

  void giveBack(Conn c) {
    {
      std::lock_guard lock(mu_);
      if (c)
        idle_.push_back(std::move(c));
      else
        --open_;
    }
    freed_.notify_one();
  }

 private:
  static PgResult query(PGconn* conn, Clock::time_point end, bool& lost, const char* sql, int n,
                        const char* const* values) {
    if (lost) return nullptr;
    if (PQsendQueryParams(conn, sql, n, nullptr, values, nullptr, nullptr, 0) == 0) return nullptr;
    return awaitResult(conn, end, lost);
  }
  static std::string failure(PGconn* conn, bool lost) {
    return lost ? std::string("no answer within the time limit") : reason(conn);
  }

  // Takes an idle connection, or opens one while under the limit, or waits
  // at most kPoolWait for one to come back. The pool's mutex is never held
  // during a database call.
  Result<Conn> take() {
    {
      std::unique_lock lock(mu_);
      if (!freed_.wait_for(lock, kPoolWait, [&] { return !idle_.empty() || open_ < limit_; })) {
        return fail("postgresql: no connection free within " + std::to_string(kPoolWait.count()) + " ms");
      }
      if (!idle_.empty()) {
        Conn c = std::move(idle_.back());
        idle_.pop_back();
        return c;
      }
      ++open_;
    }
    auto c = connect();
    if (!c) giveBack(nullptr);
    return c;
  }

  // Runs `work` on a pooled connection in non-blocking mode, with a client
  // side limit a little past the server's statement limit. When the
  // connection turns out broken (the database restarted), the work is tried
  // once more on a fresh one; a connection that timed out is dropped.
  template <class Work>
  Status withConnection(Work work, std::chrono::milliseconds limit = kStatementLimit + std::chrono::seconds(1)) {
    for (int attempt = 0;; ++attempt) {
      auto c = take();
      if (!c) return fail(c.error());
      bool lost = PQsetnonblocking(c->get(), 1) != 0;
      auto s = lost ? Status(fail("postgresql: " + reason(c->get()))) : work(c->get(), Clock::now() + limit, lost);
      const bool broken = lost || PQstatus(c->get()) != CONNECTION_OK;
      giveBack(broken ? nullptr : std::move(*c));
      if (s || !broken || lost || attempt == 1) return s;
    }
  }

  std::string url_;
  int limit_;
  std::mutex mu_;
  std::condition_variable freed_;
  std::vector<Conn> idle_;
  int open_ = 0;
};

}  // namespace

Result<std::unique_ptr<CheckInStore>> openPostgres(const std::string& url, int connections) {
  {
    // The upsert can only be prepared once the table exists, so the schema
    // comes first, on a connection of its own.
    Conn plain = open(url);
    if (!plain) return fail("postgresql: out of memory");
    if (PQstatus(plain.get()) != CONNECTION_OK) return fail("postgresql: " + reason(plain.get()));
    if (auto s = migrate(plain.get()); !s) return fail(Error::wrap("postgresql: ", s.error()));
  }
  auto store = std::make_unique<PostgresStore>(url, connections);
  if (auto c = store->connect(); !c) return fail(c.error());
  return std::unique_ptr<CheckInStore>(std::move(store));
}

}  // namespace qa::home
