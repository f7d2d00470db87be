// Keys, status and business settings against the fake services.

#include <filesystem>
#include <fstream>

#include "integration/support/app_fixture.hpp"

namespace qa::testing {
namespace {

using fakes::jsonAnswer;

// Posts keys and business settings to the app and checks what it answers, what it asks of the fake
// services and what ends up in config.json. Submitted keys are first tried against Zernio and then
// Gemini, and are sealed and stored only when both pass. The tests read the result through
// stored() and unseal(), or from the raw file when the point is that a key is not legible there.
// Most start from an empty installation; the one about replacing keys connects everything first.
class Setup : public AppFixture {};

// Reads in binary mode so the bytes arrive unchanged. A file that cannot be opened gives an empty
// string rather than an error.
std::string slurp(const std::filesystem::path& p) {
  std::ifstream in(p, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

TEST_F(Setup, StatusOfAFreshInstallation) {
  const auto j = get("/api/status").json();
  EXPECT_FALSE(j["hasZernio"]);
  EXPECT_FALSE(j["configured"]);
  EXPECT_EQ(j["unseenAdvice"], 0);
  EXPECT_TRUE(j["update"].is_null());
  EXPECT_EQ(j["version"], "1.0.0");
  EXPECT_EQ(j["dataDir"], dir.string());
  EXPECT_EQ(j["target"], 0.6);
  EXPECT_EQ(j["cap"], 10);
  const char* keys[] = {"hasZernio", "hasGemini",      "model",         "adsReady",     "configured",
                        "business",  "adAccountId",    "adAccountName", "adsAccountId", "currency",
                        "pageId",    "pageName",       "targetCost",    "dailyCap",     "target",
                        "cap",       "unseenAdvice",   "lastDaily",     "reviewing",    "update",
                        "updating",  "updateCritical", "version",       "dataDir"};
  // Together with the loop below this fixes the exact set of 24 fields: a field added to the
  // answer fails the size, a renamed one fails the lookup. Any change to the status answer must be
  // mirrored in this list.
  EXPECT_EQ(j.size(), std::size(keys));
  EXPECT_EQ(j["updateCritical"], false);
  for (const char* k : keys) EXPECT_TRUE(j.contains(k)) << k;
}

TEST_F(Setup, CheckKeyAnswersEachCase) {
  struct Case {
    const char* body;
    int status;
    const char* error;
  };
  // The first case is wrong in two ways and gets the message about the key, so a blank key is
  // noticed before an unknown service. Service names are case sensitive, which is why "Zernio" is
  // refused, while blanks around a key are trimmed. The last body is JSON that breaks off.
  const Case cases[] = {
      {R"({"service":"nope","key":"  "})", 400, "الصق المفتاح أولًا"},
      {R"({"service":"Zernio","key":"zk"})", 400, "طلب غير صالح"},
      {R"({"service":"zernio","key":"bad-key"})", 400, "المفتاح غير صحيح. تأكد أنك نسخته كاملًا من Zernio."},
      {R"({"service":"gemini","key":"bad-key"})", 400, "المفتاح غير صحيح. تأكد أنك نسخته كاملًا من Gemini."},
      {R"({"service":"zernio","key":" zk-good "})", 200, nullptr},
      {R"({"service":"gemini","key":"gk-good"})", 200, nullptr},
      {R"({"service":"zernio","key":)", 400, "طلب غير صالح"},
  };
  for (const auto& c : cases) {
    const auto r = post("/api/check-key", c.body);
    EXPECT_EQ(r.status, c.status) << c.body;
    // Accepted cases carry a null error, so only their status is compared.
    if (c.error) {
      EXPECT_EQ(r.error(), c.error) << c.body;
    }
  }
  EXPECT_FALSE(std::filesystem::exists(dir / "config.json"));  // nothing stored
}

TEST_F(Setup, SavingKeysSealsThemAndReportsTheModel) {
  const auto r = post("/api/keys", R"({"zernioKey":"zk-good","geminiKey":"gk-good"})");
  ASSERT_EQ(r.status, 200) << r.body;
  EXPECT_EQ(r.json()["model"], std::string(fakes::data::kPreferredModel));
  const std::string config = slurp(dir / "config.json");
  EXPECT_EQ(config.find("zk-good"), std::string::npos);
  EXPECT_EQ(config.find("gk-good"), std::string::npos);
  EXPECT_EQ(app->unseal(stored().ZernioKeySealed), "zk-good");
  // Only headers carry keys.
  for (const auto& rq : fakes.zernio().requests()) EXPECT_EQ(rq.target.find("zk-good"), std::string::npos);
  for (const auto& rq : fakes.gemini().requests()) EXPECT_EQ(rq.target.find("gk-good"), std::string::npos);
}

TEST_F(Setup, KeyFailuresStoreNothing) {
  // Nothing is stored yet, so the absent Gemini key has no earlier value to fall back on.
  EXPECT_EQ(post("/api/keys", R"({"zernioKey":"zk-good"})").error(), "أدخل مفتاحي Zernio وGemini");
  auto r = post("/api/keys", R"({"zernioKey":"bad-z","geminiKey":"gk-good"})");
  EXPECT_EQ(r.error(), "مفتاح Zernio لم يعمل: المفتاح غير صحيح. تأكد أنك نسخته كاملًا من Zernio.");
  EXPECT_TRUE(fakes.gemini().requests().empty()) << "the Gemini key must not be tested after a Zernio refusal";
  // Zernio accepts its key here, but the Gemini refusal must keep both from being saved.
  r = post("/api/keys", R"({"zernioKey":"zk-good","geminiKey":"bad-g"})");
  EXPECT_EQ(r.error(), "مفتاح Gemini لم يعمل: المفتاح غير صحيح. تأكد أنك نسخته كاملًا من Gemini.");
  // A rate limit also counts as a failed key test, but its message asks for a wait instead of
  // calling the key wrong.
  fakes.zernio().script("GET", "/accounts", jsonAnswer(R"({"error":"slow down"})", 429));
  r = post("/api/keys", R"({"zernioKey":"zk-good","geminiKey":"gk-good"})");
  EXPECT_EQ(r.error(), "مفتاح Zernio لم يعمل: بلغ Zernio حدّه مؤقتًا. أعد المحاولة بعد 30 ثانية.");
  EXPECT_FALSE(std::filesystem::exists(dir / "config.json"));
}

TEST_F(Setup, StoredKeysAreReusedAndOnlyADifferentZernioKeyDropsTheConnection) {
  connectEverything();
  ASSERT_TRUE(stored().adsReady());

  // Both empty: the stored keys are tested again and sealed anew.
  const std::string sealedBefore = stored().ZernioKeySealed;
  ASSERT_EQ(post("/api/keys", R"({"zernioKey":"","geminiKey":" "})").status, 200);
  EXPECT_TRUE(stored().adsReady());
  // Sealing the same key again gives different sealed text. Whether a key has changed can
  // therefore only be judged on the unsealed values, as the surviving connection shows.
  EXPECT_NE(stored().ZernioKeySealed, sealedBefore);
  EXPECT_EQ(app->unseal(stored().ZernioKeySealed), "zk-good");

  // Same Zernio key, new Gemini key: the connection stays.
  ASSERT_EQ(post("/api/keys", R"({"zernioKey":"zk-good","geminiKey":"gk-other"})").status, 200);
  EXPECT_TRUE(stored().adsReady());

  // Saved before the key changes, so the checks at the end can show that business settings survive
  // when the connection is dropped.
  ASSERT_EQ(post("/api/business", R"({"name":"متجر","targetCost":150,"dailyCap":3000})").status, 200);
  // The new Zernio key clears the account and page fields, while the empty Gemini key means that
  // the stored one is used.
  ASSERT_EQ(post("/api/keys", R"({"zernioKey":"zk-new","geminiKey":""})").status, 200);
  const Config c = stored();
  EXPECT_FALSE(c.adsReady());
  for (const auto* field : {&c.AdsAccountID, &c.AdAccountID, &c.AdAccountName, &c.Currency, &c.PageID, &c.PageName}) {
    EXPECT_TRUE(field->empty());
  }
  EXPECT_EQ(c.business.Name, "متجر");
  EXPECT_EQ(c.TargetCost, 150);
  EXPECT_EQ(c.DailyCap, 3000);
}

TEST_F(Setup, BusinessBoundsAndCuts) {
  struct Case {
    const char* body;
    int status;
    const char* error;
  };
  // The upper bounds are inclusive: a target cost of 1000000 passes and 1000000.01 does not, and a
  // daily cap of 10000000 passes and 10000000.5 does not. An amount sent as text is a malformed
  // request, not a wrong amount.
  const Case cases[] = {
      {R"({"name":"  "})", 400, "اكتب اسم نشاطك"},
      {R"({"name":"x","targetCost":-0.01})", 400, "المبلغ غير صحيح"},
      {R"({"name":"x","targetCost":1000000.01})", 400, "المبلغ غير صحيح"},
      {R"({"name":"x","dailyCap":-1})", 400, "المبلغ غير صحيح"},
      {R"({"name":"x","dailyCap":10000000.5})", 400, "المبلغ غير صحيح"},
      {R"({"name":"x","targetCost":"5"})", 400, "طلب غير صالح"},
      {R"({"name":"x","targetCost":1000000,"dailyCap":10000000})", 200, nullptr},
  };
  for (const auto& c : cases) {
    const auto r = post("/api/business", c.body);
    EXPECT_EQ(r.status, c.status) << c.body;
    if (c.error) {
      EXPECT_EQ(r.error(), c.error) << c.body;
    }
  }
  std::string name;
  for (int i = 0; i < 130; ++i) name += "ب";
  std::string sells(4100, 'x');
  ASSERT_EQ(post("/api/business", Json{{"name", " " + name + " "}, {"sells", sells}}.dump()).status, 200);
  // The limit counts characters, not bytes. Each letter takes two bytes in UTF-8, so 130 letters
  // are 260 bytes and the 120 kept are 240. Blanks are trimmed before the cut, otherwise the
  // leading one would use up a place.
  EXPECT_EQ(stored().business.Name, name.substr(0, 120 * 2));
  EXPECT_EQ(stored().business.Sells.size(), 4000u);
  ASSERT_EQ(post("/api/business", R"({"name":"x","sells":"   "})").status, 200);
  // Unlike the name, this text may be blank: it is trimmed to nothing and replaces the 4000
  // characters stored just before.
  EXPECT_EQ(stored().business.Sells, "");
}

}  // namespace
}  // namespace qa::testing
