// The check-in stores on their own, the same tests against SQLite and
// PostgreSQL: what a later check-in keeps of an earlier one, the activity
// windows of the statistics, and the schema's version.

#include <gtest/gtest.h>
#include <sqlite3.h>

#include <map>

#include "support.hpp"

namespace qa::home {
namespace {

// Runs each test once for SQLite and once for PostgreSQL, with the kind as the parameter. Within
// one test, repeated calls of open() reach the same database, through dir or through the
// remembered url.
class Store : public ::testing::TestWithParam<std::string> {
 protected:
  Result<std::unique_ptr<CheckInStore>> open() {
    if (GetParam() == "sqlite") return openSqlite(dir.path());
    // A new database is made only on the first call. Without this check, a second open() would
    // find an empty database, and the test of reopening could not see the earlier data.
    if (url.empty()) url = test::freshPostgresDatabase();
    return openPostgres(url, 2);
  }
  // Pretends a later program already migrated this database further.
  void setSchemaVersion(int v) {
    // Goes past the store and straight to the table. There is no WHERE, so it sets every row of
    // schema_version.
    const std::string sql = "UPDATE schema_version SET version = " + std::to_string(v);
    if (GetParam() == "sqlite") {
      sqlite3* db = nullptr;
      ASSERT_EQ(sqlite3_open((dir.path() / "home.sqlite").c_str(), &db), SQLITE_OK);
      // EXPECT and not ASSERT: a failed statement must still reach sqlite3_close below.
      EXPECT_EQ(sqlite3_exec(db, sql.c_str(), nullptr, nullptr, nullptr), SQLITE_OK);
      sqlite3_close(db);
    } else {
      // The statement holds no single quote, so it can stand inside the shell's quotes as it is.
      ASSERT_EQ(test::run("psql -q -X '" + url + "' -c '" + sql + "' >/dev/null"), 0);
    }
  }

  test::TempDir dir;
  std::string url;
};

// Derives the flag and the other counts from campaigns, so that mixed-up columns show: 5 gives
// configured true, media 10 and advice 15, while 0 gives configured false.
CheckIn checkIn(const std::string& id, const std::string& platform, const std::string& version,
                std::int64_t campaigns) {
  return CheckIn{id, platform, version, campaigns > 0, campaigns, campaigns * 2, campaigns * 3};
}

TEST_P(Store, KeepsTheFirstSeenTimeAndEverythingElseOfTheLatest) {
  auto store = open();
  ASSERT_TRUE(store.has_value()) << store.error().message();
  const std::string id = test::installId(1);
  ASSERT_TRUE((*store)->record(checkIn(id, "windows", "1.0.0", 0), 1000).has_value());
  // Version, flag and counts all differ from the first check-in, so any value kept from it by
  // mistake would show below.
  ASSERT_TRUE((*store)->record(checkIn(id, "windows", "1.0.2", 5), 2000).has_value());
  const auto found = (*store)->find(id);
  ASSERT_TRUE(found.has_value() && found->has_value());
  const Installation& in = **found;
  EXPECT_EQ(in.firstSeen, 1000);
  EXPECT_EQ(in.lastSeen, 2000);
  EXPECT_EQ(in.latest.version, "1.0.2");
  EXPECT_TRUE(in.latest.configured);
  EXPECT_EQ(in.latest.campaigns, 5);
  EXPECT_EQ(in.latest.media, 10);
  EXPECT_EQ(in.latest.advice, 15);
  // An unknown id is not an error: the result holds a value, and that value is an empty optional.
  EXPECT_FALSE((*store)->find(test::installId(2)).value().has_value());
}

TEST_P(Store, CountsInstallationsByVersionWithTheirLastDayAndWeek) {
  auto store = open();
  ASSERT_TRUE(store.has_value()) << store.error().message();
  // A fixed time instead of the clock, so that the edges of the windows can be hit to the second.
  const UnixSeconds now = 1'800'000'000;
  const UnixSeconds day = 24 * 3600;
  struct Seen {
    int n;
    const char* platform;
    const char* version;
    UnixSeconds at;
  };
  // Each window is tried on its edge and one second past it. Installation 2 is exactly a day old
  // and 3 a second older; 4 is exactly a week old and 5 a second older.
  for (const Seen& s : {Seen{1, "linux", "1.0.0", now}, Seen{2, "linux", "1.0.0", now - day},  // a day ago: still in
                        Seen{3, "linux", "1.0.0", now - day - 1}, Seen{4, "linux", "1.0.0", now - 7 * day},
                        Seen{5, "linux", "1.0.0", now - 7 * day - 1}, Seen{6, "windows", "1.0.0", now - 30 * day},
                        Seen{7, "linux", "1.1", now}}) {
    ASSERT_TRUE((*store)->record(checkIn(test::installId(s.n), s.platform, s.version, 1), s.at).has_value());
  }
  // Installation 7 moved on from 1.0.0: it counts only for its latest version.
  ASSERT_TRUE((*store)->record(checkIn(test::installId(7), "linux", "1.0.0", 1), now - 10 * day).has_value());
  // Installation 7 ends on 1.1 again, so 1.0.0 on linux has to stay at five installations and not
  // reach six.
  ASSERT_TRUE((*store)->record(checkIn(test::installId(7), "linux", "1.1", 1), now).has_value());

  // A cutoff of 0 leaves nobody out, since every time recorded here is later.
  auto rows = (*store)->stats(now, 0);
  ASSERT_TRUE(rows.has_value()) << rows.error().message();
  std::map<std::string, VersionCount> by;
  for (const auto& r : *rows) by[r.platform + " " + r.version] = r;
  // Checked before the lookups below, because operator[] on a map would quietly add a row of zeros
  // for a missing key.
  ASSERT_EQ(by.size(), 3u);
  EXPECT_EQ(by["linux 1.0.0"].installations, 5);
  // Installations 1 and 2 are within the day. The week adds 3 and 4, which makes four, and 5
  // counts only in the total.
  EXPECT_EQ(by["linux 1.0.0"].activeDay, 2);
  EXPECT_EQ(by["linux 1.0.0"].activeWeek, 4);
  EXPECT_EQ(by["linux 1.1"].installations, 1);
  EXPECT_EQ(by["linux 1.1"].activeDay, 1);
  EXPECT_EQ(by["windows 1.0.0"].installations, 1);
  // Seen 30 days ago: still an installation, but outside the week.
  EXPECT_EQ(by["windows 1.0.0"].activeWeek, 0);
}

TEST_P(Store, OpeningAgainKeepsTheDataAndANewerSchemaIsRefused) {
  {
    // The inner block closes the store before the next one opens, so the data has to come back
    // from the database and not from memory.
    auto store = open();
    ASSERT_TRUE(store.has_value()) << store.error().message();
    ASSERT_TRUE((*store)->record(checkIn(test::installId(1), "linux", "1.0.0", 1), 1000).has_value());
  }
  {
    auto again = open();
    ASSERT_TRUE(again.has_value()) << again.error().message();
    EXPECT_TRUE((*again)->find(test::installId(1)).value().has_value());
  }
  setSchemaVersion(kSchemaVersion + 1);
  auto newer = open();
  ASSERT_FALSE(newer.has_value());
  // The wording is checked too, so that a failure to open for some other reason does not pass as
  // the refusal.
  EXPECT_NE(newer.error().message().find("newer than this program"), std::string::npos) << newer.error().message();
}

TEST_P(Store, PruneRemovesThoseNotSeenSinceTheCutoffAndStatsCountOnlyTheLive) {
  auto store = open();
  ASSERT_TRUE(store.has_value()) << store.error().message();
  const UnixSeconds now = 1'800'000'000;
  const UnixSeconds cutoff = now - kDefaultKeep;
  // The cutoff itself still counts as live: 1 and 2 stay, while 3, one second earlier, and 4, from
  // long ago, go.
  for (const auto& [n, at] :
       {std::pair{1, now}, std::pair{2, cutoff}, std::pair{3, cutoff - 1}, std::pair{4, UnixSeconds{1000}}}) {
    CheckIn c = checkIn(test::installId(n), "linux", "1.0.0", 1);
    // Every installation reports an outcome, so that pruning has outcomes to remove along with the
    // check-ins.
    c.update = UpdateOutcome{"0.9", "1.0.0", false, ""};
    ASSERT_TRUE((*store)->record(c, at).has_value());
  }
  // Nothing is pruned yet, so all four are still stored and the cutoff alone brings the count down
  // to two.
  auto live = (*store)->stats(now, cutoff);
  ASSERT_TRUE(live.has_value()) << live.error().message();
  ASSERT_EQ(live->size(), 1u);
  EXPECT_EQ(live->front().installations, 2);

  auto removed = (*store)->prune(cutoff);
  ASSERT_TRUE(removed.has_value()) << removed.error().message();
  EXPECT_EQ(*removed, 2);
  EXPECT_TRUE((*store)->find(test::installId(2)).value().has_value());
  EXPECT_FALSE((*store)->find(test::installId(3)).value().has_value());
  // With a cutoff of 0 nothing is filtered, so two here means that the rows are really gone.
  EXPECT_EQ((*store)->stats(now, 0).value().front().installations, 2);
  // Their outcomes went with them.
  EXPECT_EQ((*store)->outcomes("linux", "1.0.0").value().front().installed, 2);
  // Pruning again finds nothing, which is a success with a count of 0.
  EXPECT_EQ((*store)->prune(cutoff).value(), 0);
}

TEST_P(Store, WritesABatchWithAndWithoutOutcomes) {
  auto store = open();
  ASSERT_TRUE(store.has_value()) << store.error().message();
  std::vector<Recorded> plain;
  // The times are 1001, 1002 and 1003, and the campaigns 1, 2 and 3.
  for (int n = 1; n <= 3; ++n) plain.push_back({checkIn(test::installId(n), "windows", "1.2.3", n), 1000 + n});
  ASSERT_TRUE((*store)->recordAll(plain).has_value());
  // The second batch mixes three cases for ids already stored: the first entry is unchanged, the
  // second is newer with another count, and the third now carries an outcome.
  plain[1].checkIn.campaigns = 9;
  plain[1].at = 5000;
  plain[2].checkIn.update = UpdateOutcome{"1.2.2", "1.2.3", true, "crashed"};
  ASSERT_TRUE((*store)->recordAll(plain).has_value());
  const Installation second = (*store)->find(test::installId(2)).value().value();
  EXPECT_EQ(second.latest.campaigns, 9);
  // 1000 + 2 from the first batch; the later time of 5000 moves only lastSeen.
  EXPECT_EQ(second.firstSeen, 1002);
  EXPECT_EQ(second.lastSeen, 5000);
  // Three and not six: the second batch updated the same installations.
  EXPECT_EQ((*store)->stats(6000, 0).value().front().installations, 3);
  const auto outcomes = (*store)->outcomes().value();
  ASSERT_EQ(outcomes.size(), 1u);
  EXPECT_EQ(outcomes.front().rolledBack, 1);
  EXPECT_EQ(outcomes.front().reasons, (std::vector<std::string>{"crashed"}));
}

// The last argument names each run after its store instead of by number. GoogleTest wants such
// names unique and made of plain letters, digits or underscores, which a new kind has to respect.
INSTANTIATE_TEST_SUITE_P(Kind, Store, ::testing::Values("sqlite", "postgres"), [](const auto& p) { return p.param; });

}  // namespace
}  // namespace qa::home
