// Page and ad-account connection against the fake services.

#include "integration/support/app_fixture.hpp"

namespace qa::testing {
namespace {

using fakes::jsonAnswer;

// Starts without stored keys, so a test can check the refusal first; the others call saveKeys
// before they talk to the fakes.
class Connect : public AppFixture {
 protected:
  // ASSERT_EQ needs a void function and, when it fails, leaves only this helper: the calling test
  // runs on.
  void saveKeys() { ASSERT_EQ(post("/api/keys", R"({"zernioKey":"zk-good","geminiKey":"gk-good"})").status, 200); }
};

TEST_F(Connect, NeedsStoredKeysFirst) {
  // The kind is invalid too, yet the answer is about the keys: they are checked before the body is
  // judged.
  EXPECT_EQ(post("/api/connect", R"({"kind":"whatever"})").error(), "احفظ المفتاحين أولًا");
  EXPECT_EQ(get("/api/connections").error(), "احفظ المفتاحين أولًا");
}

TEST_F(Connect, StartsASignInWithTheLocalReturnAddress) {
  saveKeys();
  auto r = post("/api/connect", R"({"kind":"page"})");
  ASSERT_EQ(r.status, 200) << r.body;
  EXPECT_TRUE(r.json()["authUrl"].get<std::string>().starts_with("https://"));
  const auto calls = fakes.zernio().requests("GET", "/api/v1/connect/facebook");
  ASSERT_FALSE(calls.empty());
  EXPECT_NE(calls.back().target.find("127.0.0.1%3A4321%2Fconnected"), std::string::npos) << calls.back().target;

  // The kind is matched with its case, so "Page" is a bad request although "page" was accepted
  // above.
  EXPECT_EQ(post("/api/connect", R"({"kind":"Page"})").error(), "طلب غير صالح");

  // A failure at the service becomes a 502 whose sentence ends with the service's own words; the
  // log line names the kind as well.
  fakes.zernio().script("GET", "/api/v1/connect/facebook/ads", jsonAnswer(R"({"error":"nope"})", 500));
  r = post("/api/connect", R"({"kind":"ads"})");
  EXPECT_EQ(r.status, 502);
  EXPECT_EQ(r.error(), "تعذّر بدء الربط: nope");
  EXPECT_NE(logText().find("connect ads: nope"), std::string::npos);
}

TEST_F(Connect, ListsPagesAndAdsConnectionsAndFallsBackToTheLastConnection) {
  saveKeys();
  // The two ads connections stand first and last, so taking the last one cannot be mistaken for
  // taking the first. pg2 has no selected page and ig is on another platform; neither may appear
  // among the pages.
  fakes.zernio().script("GET", "/api/v1/accounts", jsonAnswer(R"({"accounts":[
      {"_id":"ads1","platform":"metaads","displayName":"First ads"},
      {"_id":"pg1","platform":"facebook","platformUserId":"x:page:555","metadata":{"selectedPageName":"Shop"}},
      {"_id":"pg2","platform":"facebook","displayName":"No page"},
      {"_id":"ig","platform":"instagram","username":"shop"},
      {"_id":"ads2","platform":"metaads","username":"second"}]})"),
                        -1);
  fakes.zernio().script("GET", "/api/v1/ads/accounts", jsonAnswer(R"({"accounts":[
      {"id":"act_9","name":"Nine","currency":"dzd","accountStatus":1,"timezoneName":"Africa/Algiers"}]})"),
                        -1);
  const auto j = get("/api/connections").json();
  ASSERT_EQ(j["pages"].size(), 1u);
  // The page id is the tail of platformUserId: "x:page:555" gives "555". The name comes from the
  // selected page.
  EXPECT_EQ(j["pages"][0], (Json{{"id", "pg1"}, {"name", "Shop"}, {"pageId", "555"}}));
  ASSERT_EQ(j["adsConnections"].size(), 2u);
  // An ads connection leaves the key out altogether instead of carrying an empty page id.
  EXPECT_FALSE(j["adsConnections"][0].contains("pageId"));
  EXPECT_EQ(j["adsAccountId"], "ads2");  // nothing stored: the last one
  EXPECT_EQ(j["adAccounts"][0]["id"], "act_9");
  EXPECT_EQ(j["adProblem"], "");

  // A page choice, and an ads connection chosen as a page is refused.
  EXPECT_EQ(post("/api/choose-page", R"({"accountId":"ads1"})").error(), "هذه الصفحة غير مربوطة في Zernio.");
  // A Facebook connection without a selected page gets the same refusal as an ads connection.
  EXPECT_EQ(post("/api/choose-page", R"({"accountId":"pg2"})").error(), "هذه الصفحة غير مربوطة في Zernio.");
  auto r = post("/api/choose-page", R"({"accountId":"pg1"})");
  EXPECT_EQ(r.json()["pageName"], "Shop");
  // What is stored is the page's own id, not the connection id "pg1" that the request carried.
  EXPECT_EQ(stored().PageID, "555");

  // One refusal, which takes precedence over the standing answer scripted above.
  fakes.zernio().script("GET", "/api/v1/ads/accounts", jsonAnswer(R"({"error":"expired"})", 401), 1);
  // A failed read of the ad accounts does not fail the whole listing: the reason goes into
  // adProblem and adAccounts stays an array, not null.
  const auto failed = get("/api/connections").json();
  EXPECT_EQ(failed["adProblem"], "المفتاح غير صحيح. تأكد أنك نسخته كاملًا من Zernio.");
  EXPECT_TRUE(failed["adAccounts"].is_array());
}

// Having no ads connection is an ordinary state: the lists are empty arrays, the chosen id is
// empty and no problem is reported.
TEST_F(Connect, NoAdsConnectionListsNothing) {
  saveKeys();
  fakes.zernio().script("GET", "/api/v1/accounts", jsonAnswer(R"({"accounts":[]})"));
  const auto j = get("/api/connections").json();
  EXPECT_EQ(j["adsConnections"], Json::array());
  EXPECT_EQ(j["adAccounts"], Json::array());
  EXPECT_EQ(j["adsAccountId"], "");
  EXPECT_EQ(j["adProblem"], "");
}

TEST_F(Connect, ChoosingAnAdAccountStoresNameCurrencyAndResetsLimitsOnlyOnChange) {
  saveKeys();
  // act_1 has a blank name and a lower-case currency, to show what is tidied before it is stored.
  fakes.zernio().script("GET", "/api/v1/ads/accounts", jsonAnswer(R"({"accounts":[
      {"id":"act_1","name":"  ","currency":"dzd"},{"id":"act_2","name":"Two","currency":"EUR"}]})"),
                        -1);
  auto r = post("/api/choose-ad-account", R"({"adsAccountId":"ads1","adAccountId":"act_1"})");
  ASSERT_EQ(r.status, 200) << r.body;
  // The answer repeats the service's values as they came, while the stored record is tidied: the
  // blank name becomes the id "act_1" and "dzd" becomes "DZD".
  EXPECT_EQ(r.json()["name"], "  ");
  EXPECT_EQ(r.json()["currency"], "dzd");
  EXPECT_EQ(stored().AdAccountName, "act_1");
  EXPECT_EQ(stored().Currency, "DZD");

  // Limits other than zero are needed here, or the reset further down could not be seen.
  ASSERT_EQ(post("/api/business", R"({"name":"x","targetCost":99,"dailyCap":999})").status, 200);
  // Choosing the account that is already chosen must not count as a change, so the target of 99
  // survives.
  ASSERT_EQ(post("/api/choose-ad-account", R"({"adsAccountId":"ads1","adAccountId":"act_1"})").status, 200);
  EXPECT_EQ(stored().TargetCost, 99);
  ASSERT_EQ(post("/api/choose-ad-account", R"({"adsAccountId":"ads1","adAccountId":"act_2"})").status, 200);
  // Moving from act_1 to act_2 clears both limits, 99 and 999, which were set while another
  // account and currency were in use.
  EXPECT_EQ(stored().TargetCost, 0);
  EXPECT_EQ(stored().DailyCap, 0);

  // act_3 is missing from the list the service gives, so the choice is refused even though the id
  // has the usual form.
  EXPECT_EQ(post("/api/choose-ad-account", R"({"adsAccountId":"ads1","adAccountId":"act_3"})").error(),
            "هذا ليس من الحسابات الإعلانية التي سمحت بها.");
}

}  // namespace
}  // namespace qa::testing
