// The home server over loopback, the same tests against SQLite and
// PostgreSQL: check-ins kept or refused, offers, the staged rollout and the
// download.

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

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
  EXPECT_EQ(keys, (std::vector<std::string>{"version", "url", "sha256", "size", "notes", "signature"}));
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

INSTANTIATE_TEST_SUITE_P(Store, HomeServer, ::testing::Values("sqlite", "postgres"),
                         [](const auto& p) { return p.param; });

}  // namespace
}  // namespace qa::home
