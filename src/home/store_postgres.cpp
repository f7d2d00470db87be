// Check-ins in PostgreSQL: a small pool of connections, each with the upsert
// prepared once, shared by the server's connection threads. Several serving
// instances may use the same database; the upsert is one statement, so two
// of them recording the same installation at once cannot collide.

#include <libpq-fe.h>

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

struct ConnFree {
  void operator()(PGconn* c) const { PQfinish(c); }
};
using Conn = std::unique_ptr<PGconn, ConnFree>;
struct ResultFree {
  void operator()(PGresult* r) const { PQclear(r); }
};
using PgResult = std::unique_ptr<PGresult, ResultFree>;

// A database that does not answer must not hold a check-in forever: the
// connection attempt gives up after ten seconds unless the URL sets its own
// connect_timeout (the URL's values come after, so they win).
Conn open(const std::string& url) {
  const char* keys[] = {"connect_timeout", "dbname", nullptr};
  const char* values[] = {"10", url.c_str(), nullptr};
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
    // disk's flush rate.
    if (auto s = command(c.get(), "SET synchronous_commit = off"); !s)
      return fail("postgresql: " + s.error().message());
    PgResult r(PQprepare(c.get(), "upsert", kUpsert, 8, nullptr));
    if (PQresultStatus(r.get()) != PGRES_COMMAND_OK) return fail("postgresql: " + reason(c.get()));
    return c;
  }

  Status record(const CheckIn& c, UnixSeconds at) override {
    const std::string counts[] = {std::to_string(c.campaigns), std::to_string(c.media), std::to_string(c.advice),
                                  std::to_string(at)};
    const char* values[] = {c.id.c_str(),      c.platform.c_str(), c.version.c_str(), c.configured ? "true" : "false",
                            counts[0].c_str(), counts[1].c_str(),  counts[2].c_str(), counts[3].c_str()};
    return withConnection([&](PGconn* conn) -> Status {
      PgResult r(PQexecPrepared(conn, "upsert", 8, values, nullptr, nullptr, 0));
      if (PQresultStatus(r.get()) != PGRES_COMMAND_OK) return fail("store check-in: " + reason(conn));
      return {};
    });
  }

  Result<std::optional<Installation>> find(const std::string& id) override {
    std::optional<Installation> found;
    auto s = withConnection([&](PGconn* conn) -> Status {
      const char* values[] = {id.c_str()};
      PgResult r(PQexecParams(conn,
                              "SELECT platform, version, configured, campaigns, media, advice, first_seen, last_seen"
                              " FROM installations WHERE id = $1",
                              1, nullptr, values, nullptr, nullptr, 0));
      if (PQresultStatus(r.get()) != PGRES_TUPLES_OK) return fail("find: " + reason(conn));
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

  Result<std::vector<VersionCount>> stats(UnixSeconds at) override {
    std::vector<VersionCount> rows;
    auto s = withConnection([&](PGconn* conn) -> Status {
      const std::string day = std::to_string(at - kSecondsPerDay);
      const std::string week = std::to_string(at - 7 * kSecondsPerDay);
      const char* values[] = {day.c_str(), week.c_str()};
      PgResult r(PQexecParams(conn,
                              "SELECT platform, version, COUNT(*),"
                              " COUNT(*) FILTER (WHERE last_seen >= $1::bigint),"
                              " COUNT(*) FILTER (WHERE last_seen >= $2::bigint)"
                              " FROM installations GROUP BY platform, version",
                              2, nullptr, values, nullptr, nullptr, 0));
      if (PQresultStatus(r.get()) != PGRES_TUPLES_OK) return fail("stats: " + reason(conn));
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
  // Takes an idle connection, or opens one while under the limit, or waits
  // for one to come back. The pool's mutex is never held during a database
  // call.
  Result<Conn> take() {
    {
      std::unique_lock lock(mu_);
      freed_.wait(lock, [&] { return !idle_.empty() || open_ < limit_; });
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

  // Runs `work` on a pooled connection. When the connection turns out broken
  // (the database restarted), the work is tried once more on a fresh one.
  template <class Work>
  Status withConnection(Work work) {
    for (int attempt = 0;; ++attempt) {
      auto c = take();
      if (!c) return fail(c.error());
      auto s = work(c->get());
      const bool broken = PQstatus(c->get()) != CONNECTION_OK;
      giveBack(broken ? nullptr : std::move(*c));
      if (s || !broken || attempt == 1) return s;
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
