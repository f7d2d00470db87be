// The home server over loopback, the same tests against SQLite and
// PostgreSQL: check-ins kept or refused, offers, the staged rollout and the
// download.

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <thread>

#include "support.hpp"
#include "update/offer_signature.hpp"

namespace qa::home {
namespace {

using Json = nlohmann::json;
using test::checkInBody;
using test::installId;

class HomeServer : public ::testing::TestWithParam<std::string> {
 protected:
  Json pingOk(const std::string& body) {
    auto res = server.ping(body);
    EXPECT_EQ(res.status, 200) << res.body;
    return Json::parse(res.body, nullptr, false);
  }
  std::int64_t installations() {
    server.settle();
    auto rows = server.store().stats(unixNow(), 0);
    EXPECT_TRUE(rows.has_value());
    std::int64_t n = 0;
    if (rows) {
      for (const auto& r : *rows) n += r.installations;
    }
    return n;
  }

  test::LiveServer server{GetParam()};
};

TEST_P(HomeServer, KeepsEachInstallationsLatestCheckInAndAnswersNull) {
  const std::string id = installId(1);
  const UnixSeconds before = unixNow();
  EXPECT_EQ(pingOk(checkInBody(id, "linux", "1.0.0")), Json::parse(R"({"latest":null})"));
  server.settle();
  auto first = server.store().find(id);
  ASSERT_TRUE(first.has_value() && first->has_value());
  const Installation a = **first;
  EXPECT_EQ(a.latest.platform, "linux");
  EXPECT_EQ(a.latest.version, "1.0.0");
  EXPECT_TRUE(a.latest.configured);
  EXPECT_EQ(a.latest.campaigns, 3);
  EXPECT_EQ(a.latest.media, 7);
  EXPECT_EQ(a.latest.advice, 2);
  EXPECT_GE(a.firstSeen, before);
  EXPECT_EQ(a.lastSeen, a.firstSeen);

  // A later check-in replaces every field but the first-seen time.
  pingOk(R"({"id":")" + id +
         R"(","platform":"linux","version":"1.0.1","configured":false,"campaigns":0,"media":1,"advice":0})");
  server.settle();
  const Installation b = server.store().find(id).value().value();
  EXPECT_EQ(b.latest.version, "1.0.1");
  EXPECT_FALSE(b.latest.configured);
  EXPECT_EQ(b.latest.campaigns, 0);
  EXPECT_EQ(b.latest.media, 1);
  EXPECT_EQ(b.firstSeen, a.firstSeen);
  EXPECT_GE(b.lastSeen, a.lastSeen);
  EXPECT_EQ(installations(), 1);

  pingOk(checkInBody(installId(2), "windows", "1.0.0"));
  server.settle();
  auto rows = server.store().stats(unixNow(), 0).value();
  ASSERT_EQ(rows.size(), 2u);
  for (const auto& r : rows) {
    EXPECT_EQ(r.installations, 1);
    EXPECT_EQ(r.activeDay, 1);
    EXPECT_EQ(r.activeWeek, 1);
  }
  // Nothing is active a week and a day from now.
  const auto later = server.store().stats(unixNow() + 8 * 24 * 3600, 0).value();
  for (const auto& r : later) EXPECT_EQ(r.activeWeek, 0);
}

TEST_P(HomeServer, RefusesABadCheckInWith400AndStoresNothing) {
  const std::string id = installId(3);
  const std::string good = checkInBody(id);
  auto with = [&](const std::string& from, const std::string& to) {
    std::string b = good;
    b.replace(b.find(from), from.size(), to);
    return b;
  };
  struct Case {
    std::string body;
    std::string reason;
  };
  const Case cases[] = {
      {"not json", "body: not JSON"},
      {with(id, id.substr(0, 31) + "G"), "id: not 32 lower-case hex characters"},
      {with("\"linux\"", "\"android\""), "platform: not windows or linux"},
      {with("\"1.0.0\"", "\"1.0.0 beta\""), "version: not a dotted version"},
      {with("true", "\"yes\""), "configured: not true or false"},
      {with("\"campaigns\":3", "\"campaigns\":-3"), "campaigns: out of range"},
      {with("\"media\":7", "\"media\":7.5"), "media: not a whole number"},
      {with("\"advice\":2", "\"advice\":2000000"), "advice: out of range"},
      {with("}", ",\"padding\":\"" + std::string(5000, 'x') + "\"}"), "body: larger than 4096 bytes"},
  };
  for (const Case& c : cases) {
    auto res = server.ping(c.body);
    EXPECT_EQ(res.status, 400) << c.body.substr(0, 120);
    EXPECT_EQ(Json::parse(res.body, nullptr, false).value("error", ""), c.reason) << c.body.substr(0, 120);
  }
  EXPECT_EQ(installations(), 0);

  // Neither a wrong method nor an unknown path stores anything either.
  EXPECT_EQ(server.get(server.base() + "/api/ping").status, 405);
  EXPECT_EQ(server.get(server.base() + "/api/other").status, 404);
  EXPECT_EQ(installations(), 0);
}

TEST_P(HomeServer, OffersTheNewestSignedReleaseOfThePlatformOnly) {
  server.publishBytes("linux", "1.0.1", "linux 1.0.1");
  const Release newest = server.publishBytes("linux", "1.2.0", "linux 1.2.0");
  server.publishBytes("windows", "9.0.0", "windows 9");

  const Json answer = pingOk(checkInBody(installId(4), "linux", "1.0.0"));
  const Json& latest = answer.at("latest");
  const auto written = nlohmann::ordered_json::parse(server.ping(checkInBody(installId(4), "linux", "1.0.0")).body);
  std::vector<std::string> keys;  // in the order written
  for (const auto& [k, v] : written.at("latest").items()) keys.push_back(k);
  EXPECT_EQ(keys, (std::vector<std::string>{"version", "url", "sha256", "size", "notes", "signature", "critical",
                                            "keyId", "signature2"}));
  EXPECT_EQ(latest.at("critical"), false);
  EXPECT_EQ(latest.at("version"), "1.2.0");
  EXPECT_EQ(latest.at("url"), server.base() + "/releases/linux/1.2.0/QalveroAds");
  EXPECT_EQ(latest.at("sha256"), newest.sha256);
  EXPECT_EQ(latest.at("size"), 11);
  EXPECT_EQ(latest.at("notes"), "notes for 1.2.0");
  EXPECT_TRUE(offer::verify("linux", "1.2.0", 11, newest.sha256, latest.at("signature").get<std::string>(),
                            test::readFile(server.publicKey()))
                  .has_value());

  // Up to date, or ahead of every release: nothing. Windows gets its own.
  EXPECT_TRUE(pingOk(checkInBody(installId(5), "linux", "1.2.0")).at("latest").is_null());
  EXPECT_TRUE(pingOk(checkInBody(installId(6), "linux", "3.0")).at("latest").is_null());
  EXPECT_EQ(pingOk(checkInBody(installId(7), "windows", "1.0.0")).at("latest").at("version"), "9.0.0");
  EXPECT_TRUE(pingOk(checkInBody(installId(8), "windows", "9.0")).at("latest").is_null());
}

TEST_P(HomeServer, RolloutSharesFollowTheStableHashOfEachInstallation) {
  server.publishBytes("linux", "2.0", "two", 0);
  const int population = 200;
  auto offered = [&](int i) { return !pingOk(checkInBody(installId(i), "linux", "1.0.0")).at("latest").is_null(); };

  for (int i = 0; i < population; ++i) ASSERT_FALSE(offered(i)) << i;

  server.setShare("linux", "2.0", 50);
  int included = 0;
  for (int i = 0; i < population; ++i) {
    const bool expected = rolloutBucket(installId(i), "linux", "2.0") < 50;
    ASSERT_EQ(offered(i), expected) << i;
    ASSERT_EQ(offered(i), expected) << i << " asked again";  // no flipping between answers
    included += expected ? 1 : 0;
  }
  // About half, not all or none: the hash spreads the ids.
  EXPECT_GT(included, 70);
  EXPECT_LT(included, 130);

  server.setShare("linux", "2.0", 100);
  for (int i = 0; i < population; ++i) ASSERT_TRUE(offered(i)) << i;
}

TEST_P(HomeServer, DownloadIsTheSameBytesWithItsLength) {
  std::string bytes(3 * 1024 * 1024 + 17, '\0');
  for (std::size_t i = 0; i < bytes.size(); ++i) bytes[i] = static_cast<char>((i * 2654435761u) >> 13);
  server.publishBytes("windows", "1.1", bytes, 100, "QalveroAds.exe");
  const std::string url = pingOk(checkInBody(installId(9), "windows", "1.0")).at("latest").at("url");

  auto res = server.get(url);
  EXPECT_EQ(res.status, 200);
  EXPECT_EQ(res.header("Content-Length"), std::to_string(bytes.size()));
  EXPECT_EQ(res.header("Content-Type"), "application/octet-stream");
  EXPECT_TRUE(res.body == bytes) << "the download differs from the published file";
  auto head = server.get(url, "HEAD");
  EXPECT_EQ(head.status, 200);
  EXPECT_EQ(head.header("Content-Length"), std::to_string(bytes.size()));

  // Only published files, under their exact address.
  for (const std::string path :
       {"/releases/windows/1.1/release.json", "/releases/windows/1.1/QalveroAds", "/releases/linux/1.1/QalveroAds.exe",
        "/releases/windows/1.1/QalveroAds.exe/more", "/releases/windows/1.1"}) {
    EXPECT_EQ(server.get(server.base() + path).status, 404) << path;
  }
}

std::string withOutcome(const std::string& id, const std::string& to, const std::string& result,
                        const std::string& reason) {
  std::string b = checkInBody(id, "linux", result == "installed" ? to : "1.0.0");
  b.pop_back();
  return b + R"(,"update":{"from":"1.0.0","to":")" + to + R"(","result":")" + result + R"(","reason":")" + reason +
         "\"}}";
}

TEST_P(HomeServer, AnswersCarryTheWithdrawnTheBeatTheEndorsementsAndTheSecondSignature) {
  test::ServerSetup setup;
  setup.nextCheckIn = 3600;
  test::LiveServer s(GetParam(), setup);
  s.publishBytes("linux", "1.0.1", "linux 1.0.1");
  s.publishBytes("linux", "1.0.2", "linux 1.0.2");
  s.publishBytes("windows", "1.0.1", "windows 1.0.1");
  // A release published before the second signature existed.
  const auto older = releaseFolder(s.data(), "windows", "1.0.1") / "release.json";
  auto o = nlohmann::ordered_json::parse(test::readFile(older));
  for (const char* k : {"critical", "keyId", "signature2"}) o.erase(k);
  test::writeFile(older, o.dump());
  // Facts of its own for one release, written by hand here.
  const auto description = releaseFolder(s.data(), "linux", "1.0.2") / "release.json";
  auto j = nlohmann::ordered_json::parse(test::readFile(description));
  j["critical"] = true;
  j["keyId"] = std::string(64, 'a');
  j["signature2"] = "c2lnbmF0dXJlMg==";
  test::writeFile(description, j.dump());
  test::writeFile(s.data() / "keys" / "bbbb.json", R"({"pem":"PEM B","endorsedBy":"aaaa","signature":"c2lnQg=="})");
  test::writeFile(s.data() / "keys" / "aaaa.json", R"({"pem":"PEM A","endorsedBy":"0000","signature":"c2lnQQ=="})");
  test::writeFile(s.data() / "keys" / "notes.txt", "not an endorsement");
  ASSERT_TRUE(withdraw(s.data(), "linux", "1.0.1", Withdrawal{1, "by hand"}).has_value());
  s.reload();

  const auto answer = nlohmann::ordered_json::parse(s.ping(checkInBody(installId(1), "linux", "1.0.0")).body);
  std::vector<std::string> keys;
  for (const auto& [k, v] : answer.items()) keys.push_back(k);
  EXPECT_EQ(keys, (std::vector<std::string>{"latest", "withdrawn", "nextCheckIn", "keys"}));
  std::vector<std::string> offerKeys;
  for (const auto& [k, v] : answer.at("latest").items()) offerKeys.push_back(k);
  EXPECT_EQ(offerKeys, (std::vector<std::string>{"version", "url", "sha256", "size", "notes", "signature", "critical",
                                                 "keyId", "signature2"}));
  EXPECT_EQ(answer.at("latest").at("critical"), true);
  EXPECT_EQ(answer.at("latest").at("keyId"), std::string(64, 'a'));
  EXPECT_EQ(answer.at("latest").at("signature2"), "c2lnbmF0dXJlMg==");
  EXPECT_EQ(answer.at("withdrawn"), nlohmann::ordered_json::parse(R"(["1.0.1"])"));
  EXPECT_EQ(answer.at("nextCheckIn"), 3600);
  EXPECT_EQ(answer.at("keys"), nlohmann::ordered_json::parse(
                                   R"([{"pem":"PEM A","endorsedBy":"0000","signature":"c2lnQQ=="},
                                       {"pem":"PEM B","endorsedBy":"aaaa","signature":"c2lnQg=="}])"));

  // Withdrawn means never offered, whatever the share; other platforms hear
  // nothing of it; a release without the new fields has none.
  const auto below = Json::parse(s.ping(checkInBody(installId(2), "linux", "1.0.0")).body);
  EXPECT_EQ(below.at("latest").at("version"), "1.0.2");
  ASSERT_TRUE(withdraw(s.data(), "linux", "1.0.2", Withdrawal{2, "by hand"}).has_value());
  s.reload();
  const auto none = Json::parse(s.ping(checkInBody(installId(2), "linux", "1.0.0")).body);
  EXPECT_TRUE(none.at("latest").is_null());
  EXPECT_EQ(none.at("withdrawn").size(), 2u);
  const auto windows = Json::parse(s.ping(checkInBody(installId(3), "windows", "1.0.0")).body);
  EXPECT_FALSE(windows.contains("withdrawn"));
  EXPECT_FALSE(windows.at("latest").contains("critical"));
  EXPECT_FALSE(windows.at("latest").contains("signature2"));
  // The plain answer stays as it was for a server without any of it.
  EXPECT_EQ(pingOk(checkInBody(installId(4), "windows", "1.0.1")), Json::parse(R"({"latest":null})"));
}

TEST_P(HomeServer, OutcomesAreCountedPerReleaseAndTooManyRollBacksHaltIt) {
  server.publishBytes("linux", "1.0.1", "linux 1.0.1");
  server.publishBytes("linux", "1.0.2", "linux 1.0.2");
  // 1 roll-back in 19: under the minimum of 20, nothing halts; the same
  // installation reporting again counts once.
  for (int i = 0; i < 18; ++i) pingOk(withOutcome(installId(i), "1.0.1", "installed", ""));
  pingOk(withOutcome(installId(18), "1.0.1", "rolled_back", "exited with 3 at start"));
  pingOk(withOutcome(installId(18), "1.0.1", "rolled_back", "crashed after serving"));
  pingOk(withOutcome(installId(50), "1.0.2", "rolled_back", "never answered"));
  server.settle();
  auto counts = server.store().outcomes("linux", "1.0.1");
  ASSERT_TRUE(counts.has_value()) << counts.error().message();
  ASSERT_EQ(counts->size(), 1u);
  EXPECT_EQ(counts->front().installed, 18);
  EXPECT_EQ(counts->front().rolledBack, 1);
  EXPECT_EQ(counts->front().reasons, (std::vector<std::string>{"crashed after serving"}));
  EXPECT_EQ(server.store().outcomes().value().size(), 2u);
  EXPECT_FALSE(pingOk(checkInBody(installId(99), "linux", "1.0.0")).contains("withdrawn"));

  // The twentieth outcome makes 1 in 20: 5 %, and the server halts 1.0.1.
  pingOk(withOutcome(installId(19), "1.0.1", "installed", ""));
  server.settle();
  auto halted = [&] {
    auto a = pingOk(checkInBody(installId(99), "linux", "1.0.0"));
    return a.contains("withdrawn") && a["withdrawn"] == Json::parse(R"(["1.0.1"])");
  };
  EXPECT_TRUE(halted());
  const auto j = Json::parse(test::readFile(releaseFolder(server.data(), "linux", "1.0.1") / "release.json"));
  EXPECT_EQ(j.at("rollout"), 0);
  EXPECT_EQ(j.at("withdrawn").at("reason"), "halted by the server: 1 of 20 updates rolled back");
  // The newer release, with one roll-back in one, is still offered.
  EXPECT_EQ(pingOk(checkInBody(installId(99), "linux", "1.0.0")).at("latest").at("version"), "1.0.2");

  // A broken outcome is refused with its reason and nothing is kept.
  auto res = server.ping(withOutcome(installId(60), "1.0.3", "broke", ""));
  EXPECT_EQ(res.status, 400);
  EXPECT_EQ(Json::parse(res.body).at("error"), "update: result not installed or rolled_back");
}

TEST(HomeHalt, NeedsFivePercentOfAtLeastTwenty) {
  struct Case {
    std::int64_t installed, rolledBack;
    bool halt;
  };
  for (const Case& c : {Case{19, 0, false}, Case{18, 1, false}, Case{19, 1, true}, Case{0, 19, false},
                        Case{0, 20, true}, Case{39, 2, false}, Case{38, 2, true}, Case{1000, 49, false}}) {
    EXPECT_EQ(shouldHalt(OutcomeCount{"linux", "1", c.installed, c.rolledBack, {}}), c.halt)
        << c.installed << " installed, " << c.rolledBack << " rolled back";
  }
}

// A PostgreSQL server of this test's own, since it is stopped on purpose.
class StoppablePostgres {
 public:
  StoppablePostgres() {
    dir_ = "/tmp/qa-pg-stall-" + std::to_string(::getpid());
    url_ = capture(std::string(QA_PG_SERVER) + " start " + dir_ + " fsync=off");
  }
  ~StoppablePostgres() {
    signal("CONT");
    (void)test::run(std::string(QA_PG_SERVER) + " stop " + dir_);
  }
  const std::string& url() const { return url_; }
  // The server and every backend of it, by process id.
  void signal(const std::string& name) {
    const std::string pid = capture("head -n 1 " + dir_ + "/data/postmaster.pid");
    if (pid.empty()) return;
    (void)test::run("kill -" + name + " " + pid + " $(pgrep -P " + pid + ") 2>/dev/null");
  }

 private:
  static std::string capture(const std::string& command) {
    std::string out;
    FILE* p = popen(command.c_str(), "r");
    if (p == nullptr) return out;
    char buf[512];
    while (std::fgets(buf, sizeof buf, p) != nullptr) out += buf;
    pclose(p);
    while (!out.empty() && (out.back() == '\n' || out.back() == ' ')) out.pop_back();
    return out;
  }
  std::string dir_;
  std::string url_;
};

TEST(HomeStalledDatabase, AnswersKeepComingWithTheRightOfferAndStoringResumes) {
  StoppablePostgres pg;
  ASSERT_FALSE(pg.url().empty()) << "no test PostgreSQL server";
  test::ServerSetup setup;
  setup.databaseUrl = pg.url();
  setup.recorder.capacity = 10;
  test::LiveServer server("postgres", setup);
  server.publishBytes("linux", "1.1", "linux 1.1");
  for (int i = 0; i < 3; ++i) EXPECT_EQ(server.ping(checkInBody(installId(i), "linux", "1.0")).status, 200);
  server.settle();
  ASSERT_EQ(server.service().recorder().stored(), 3);

  pg.signal("STOP");
  // Far more check-ins than the queue holds while the writer waits on the
  // stopped database (each attempt up to its time limit): every one is
  // answered with its offer, the extra ones dropped and counted.
  for (int i = 0; i < 60; ++i) {
    const auto t0 = std::chrono::steady_clock::now();
    auto res = server.ping(checkInBody(installId(100 + i), "linux", i % 2 == 0 ? "1.0" : "1.1"));
    ASSERT_EQ(res.status, 200);
    const auto answer = Json::parse(res.body);
    if (i % 2 == 0) {
      EXPECT_EQ(answer.at("latest").at("version"), "1.1");
    } else {
      EXPECT_TRUE(answer.at("latest").is_null());
    }
    EXPECT_LT(std::chrono::steady_clock::now() - t0, std::chrono::seconds(5)) << "an answer waited on the database";
  }
  EXPECT_GT(server.service().recorder().dropped(), 0);

  pg.signal("CONT");
  // Once the queue has room again, a new check-in is stored.
  for (int i = 0; i < 3000 && server.service().recorder().waiting() > 0; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  const std::string later = installId(500);
  EXPECT_EQ(server.ping(checkInBody(later, "linux", "1.1")).status, 200);
  bool stored = false;
  for (int i = 0; i < 3000 && !stored; ++i) {
    auto found = server.store().find(later);
    stored = found.has_value() && found->has_value();
    if (!stored) std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  EXPECT_TRUE(stored) << "storing did not resume";
}

INSTANTIATE_TEST_SUITE_P(Store, HomeServer, ::testing::Values("sqlite", "postgres"),
                         [](const auto& p) { return p.param; });

}  // namespace
}  // namespace qa::home
