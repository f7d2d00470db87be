// Checking and creating a new ad against the fake Zernio: validation and
// previews, the region cache, and recording a creation once per campaign.

#include <fstream>

#include "core/wilayas.hpp"
#include "integration/support/app_fixture.hpp"

namespace qa::testing {
namespace {

using fakes::jsonAnswer;
namespace data = fakes::data;

// Drives /api/check and /api/create through the running app and looks at four places: the answer,
// the requests that reached the fake, the state in memory and state.json. SetUp connects the
// accounts and seeds three media, form() supplies a request that passes every local rule, and
// with() changes one field of it. A check and a creation post to the same Zernio path, so the
// tests tell them apart by the body and the headers. Answers scripted on the fake must be in place
// before the post they are meant for.
constexpr const char* kPhoto = "aaaaaaaaaaaaaaaaaaaaaaaa";
constexpr const char* kVideo = "bbbbbbbbbbbbbbbbbbbbbbbb";
constexpr const char* kOtherAccount = "cccccccccccccccccccccccc";
// Has the full 8-4-4-4-12 shape that the request key needs; a key cut short is refused as a
// malformed request. The creation test expects it back inside the Idempotency-Key header.
constexpr const char* kKey = "0f8fad5b-d9cb-469f-a165-70867728950e";

// Kind is read back from m because the parameter has already been moved from. Only a video gets a
// VideoID; for an image it stays empty.
Media item(std::string id, std::string kind, std::string status, std::string account) {
  Media m;
  m.ID = std::move(id);
  m.Kind = std::move(kind);
  m.Name = m.Kind;
  m.URL = "https://scontent.example/p.jpg";
  m.Thumb = m.URL;
  m.VideoID = m.Kind == "video" ? "v1" : "";
  m.Status = std::move(status);
  m.AdAccount = std::move(account);
  return m;
}

// Dereferences the lookup directly, so the id must be one that exists. The result is an owned
// string, which lets the tests join it into the expected messages.
std::string arabicName(int id) { return std::string(wilayaByID(id)->NameAr); }

class NewAd : public AppFixture {
 protected:
  void SetUp() override {
    AppFixture::SetUp();
    connectEverything();
    // One medium can be used, one is still processing, and one is ready but belongs to another ad
    // account. The last two each trigger their own refusal.
    app->change([](Config&, State& s) {
      s.Media = std::vector<Media>{item(kPhoto, "image", "ready", std::string(data::kAdAccountId)),
                                   item(kVideo, "video", "processing", std::string(data::kAdAccountId)),
                                   item(kOtherAccount, "image", "ready", "act_other")};
    });
  }

  // Several values are chosen to show cleaning and defaults: the name has blanks around it, the
  // empty prefill is replaced by a standard text, and the empty wilayaIds targets the whole
  // country. The budget of 1000 stays under the daily limit of 2000 that the refusal message
  // quotes.
  static Json form() {
    return {{"requestKey", kKey},
            {"name", "  Shelf - price - nov "},
            {"destination", "messenger"},
            {"mediaId", kPhoto},
            {"headline", "رفّ خشب"},
            {"body", "رفّ خشب متين، التوصيل لـ 58 ولاية."},
            {"welcome", "مرحبا!"},
            {"prefill", ""},
            {"budget", 1000},
            {"budgetType", "daily"},
            {"startDate", ""},
            {"endDate", ""},
            {"wilayaIds", Json::array()},
            {"ageMin", 0},
            {"ageMax", 0},
            {"gender", "all"}};
  }
  // Takes the form by value, so the caller's copy keeps its old field and can be reused for the
  // next variation.
  static Json with(Json j, const char* key, Json value) {
    j[key] = std::move(value);
    return j;
  }

  std::vector<fakes::RecordedRequest> messaging() { return fakes.zernio().requests("POST", "/ads/messaging"); }
  std::vector<fakes::RecordedRequest> searches() { return fakes.zernio().requests("GET", "/ads/targeting/search"); }
  std::vector<fakes::RecordedRequest> previews() { return fakes.zernio().requests("POST", "/ads/preview"); }

  // Reads the file anew on each call, so it proves what was written to disk, while state() shows
  // what the app holds.
  Json stateFile() const {
    std::ifstream in(dir / "state.json", std::ios::binary);
    return Json::parse(std::string(std::istreambuf_iterator<char>(in), {}));
  }
};

TEST_F(NewAd, CheckValidatesTheCleanedFormAndRendersPreviews) {
  const auto r = post("/api/check", form().dump());
  ASSERT_EQ(r.status, 200) << r.body;
  const Json j = r.json();
  EXPECT_TRUE(j["check"]["ok"].get<bool>());
  EXPECT_EQ(j["check"]["message"], "Validation passed. No objects were created.");
  EXPECT_TRUE(j["check"]["results"].is_object());
  ASSERT_EQ(j["previews"].size(), 2u);
  EXPECT_EQ(j["previews"][0]["format"], "MOBILE_FEED_STANDARD");

  ASSERT_EQ(messaging().size(), 1u);
  const Json sent = Json::parse(messaging()[0].body);
  // These two fields separate a check from a creation: a check sends validateOnly and no status, a
  // creation sends status PAUSED and no validateOnly.
  EXPECT_EQ(sent["validateOnly"], true);
  EXPECT_FALSE(sent.contains("status"));
  EXPECT_EQ(sent["name"], "Shelf - price - nov");
  // With no wilaya chosen the ad targets the country code, and regions is left out altogether.
  // Choosing wilayas reverses this: regions is sent and countries is absent.
  EXPECT_EQ(sent["countries"], Json::array({"DZ"}));
  EXPECT_FALSE(sent.contains("regions"));
  EXPECT_EQ(sent["imageUrl"], "https://scontent.example/p.jpg");
  EXPECT_EQ(sent["welcomeMessage"]["prefillText"], "السلام، نحب نعرف أكثر");
  EXPECT_TRUE(messaging()[0].header("Idempotency-Key").empty());
  EXPECT_FALSE(state().Campaigns.has_value());
}

// Zernio's 400 becomes a 200 with ok set to false, because a refusal is a valid result of a check.
// The same kind of refusal during a creation answers 502.
TEST_F(NewAd, ARefusedCheckIsAnAnswerWithoutPreviews) {
  // The scripted answer serves one request. The second check below gets the fake's normal
  // acceptance again.
  fakes.zernio().script("POST", "/ads/messaging", jsonAnswer(R"({"error":"Budget too low for this placement"})", 400));
  auto r = post("/api/check", form().dump());
  ASSERT_EQ(r.status, 200) << r.body;
  EXPECT_EQ(r.json(), (Json{{"check", {{"ok", false}, {"message", "Budget too low for this placement"}}},
                            {"previews", Json::array()}}));
  EXPECT_TRUE(previews().empty());

  // Accepted, but the previews fail: still an answer, with an empty list.
  fakes.zernio().script("POST", "/ads/preview", jsonAnswer(R"({"error":"down"})", 503));
  r = post("/api/check", form().dump());
  ASSERT_EQ(r.status, 200) << r.body;
  EXPECT_TRUE(r.json()["check"]["ok"].get<bool>());
  EXPECT_EQ(r.json()["previews"], Json::array());
}

TEST_F(NewAd, LocalRulesAnswer400BeforeAnyOutsideCall) {
  struct Case {
    Json body;
    int status;
    std::string error;
  };
  // Each case spoils one field, and the last body is the JSON value null rather than an object. A
  // single unknown id is enough to refuse a list, as 59 does beside the valid 16, and 2000.5 is
  // refused for passing the limit of 2000 by half a dinar.
  const Case cases[] = {
      {with(form(), "requestKey", "0F8FAD5B-D9CB-469F"), 400, "طلب غير صالح"},
      {with(form(), "name", "   "), 400, "اكتب اسم الحملة والعنوان والنص."},
      {with(form(), "mediaId", kVideo), 400, "الفيديو مازال يتجهّز عند فيسبوك. استنى دقيقة."},
      {with(form(), "mediaId", kOtherAccount), 400, "اختر صورة أو فيديو."},
      {with(form(), "wilayaIds", {16, 59}), 400, "ولاية غير معروفة."},
      {with(form(), "budget", 2000.5), 400, "أكثر من حدك اليومي (2000 DZD في اليوم). غيّره في الإعدادات إذا أردت."},
      {with(form(), "wilayaIds", "16"), 400, "طلب غير صالح"},
      {nullptr, 400, "طلب غير صالح"},
  };
  for (const char* route : {"/api/check", "/api/create"}) {
    for (const auto& c : cases) {
      SCOPED_TRACE(std::string(route) + " " + c.body.dump());
      const auto r = post(route, c.body.dump());
      EXPECT_EQ(r.status, c.status);
      EXPECT_EQ(r.error(), c.error);
    }
  }
  // Holds after all sixteen posts. Even {16, 59} caused no search for 16, so the whole list is
  // validated before the first region lookup.
  EXPECT_TRUE(messaging().empty());
  EXPECT_TRUE(searches().empty());

  // The form is unchanged and valid, so the 409 comes from the missing ad account alone.
  app->change([](Config& c, State&) { c.AdAccountID.clear(); });
  for (const char* route : {"/api/check", "/api/create"}) {
    const auto r = post(route, form().dump());
    EXPECT_EQ(r.status, 409);
    EXPECT_EQ(r.error(), "أكمل ربط الحساب الإعلاني والصفحة أولًا.");
  }
}

// The list 16, 31, 16 needs two searches, since the repeated 16 finds its key already cached. The
// request still carries three regions in the order given, duplicate included.
TEST_F(NewAd, RegionKeysAreSearchedOnceAndKeptInTheState) {
  const Json body = with(form(), "wilayaIds", {16, 31, 16});
  ASSERT_EQ(post("/api/check", body.dump()).status, 200);
  ASSERT_EQ(searches().size(), 2u);
  EXPECT_EQ(searches()[0].query("q"), "Alger");
  EXPECT_EQ(searches()[1].query("q"), "Oran");

  const auto regions = state().Regions;
  ASSERT_EQ(regions.size(), 2u);
  const std::string alger = regions.at("16"), oran = regions.at("31");
  EXPECT_FALSE(alger.empty());
  EXPECT_NE(alger, oran);
  const Json sent = Json::parse(messaging().back().body);
  EXPECT_EQ(sent["regions"], (Json{{{"key", alger}}, {{"key", oran}}, {{"key", alger}}}));
  EXPECT_FALSE(sent.contains("countries"));
  EXPECT_EQ(stateFile()["regions"], (Json{{"16", alger}, {"31", oran}}));

  // The check and the creation that follow use the cache only.
  ASSERT_EQ(post("/api/check", body.dump()).status, 200);
  ASSERT_EQ(post("/api/create", body.dump()).status, 201);
  // Still two after another check and a creation, so both routes share one cache.
  EXPECT_EQ(searches().size(), 2u);
  EXPECT_EQ(Json::parse(messaging().back().body)["regions"], sent["regions"]);
}

TEST_F(NewAd, ARegionFailureNamesTheWilayaAndKeepsEarlierKeys) {
  const std::string oranFr(wilayaByID(31)->NameFr);
  // The count of -1 keeps the handler answering for every search, since one request looks up
  // several wilayas.
  fakes.zernio().scriptHandler(
      "GET", "/ads/targeting/search",
      [oranFr](const fakes::RecordedRequest& r) {
        // A match in another country does not count: the MA result is treated as if nothing had
        // been found, and the check fails for wilaya 31.
        if (r.query("q") == oranFr) return jsonAnswer(R"({"results":[{"id":"9931","key":"9931","countryCode":"MA"}]})");
        // This result has no key field, so its id is what gets cached: 16 maps to 9916.
        return jsonAnswer(R"({"results":[{"id":"9916","countryCode":"DZ"}]})");
      },
      -1);
  auto r = post("/api/check", with(form(), "wilayaIds", {16, 31}).dump());
  EXPECT_EQ(r.status, 502);
  EXPECT_EQ(r.error(), "فيسبوك ما يعرفش ولاية " + arabicName(31) + " كمنطقة. نحّيها وجرّب.");
  // The key found before the failure is kept in memory and on disk, so a retry does not have to
  // search for it again.
  EXPECT_EQ(state().Regions, (std::map<std::string, std::string>{{"16", "9916"}}));
  EXPECT_EQ(stateFile()["regions"], (Json{{"16", "9916"}}));

  // Every search now fails, yet the error names 31 and not 16. That shows 16 was served from the
  // cache left by the failed check.
  fakes.zernio().script("GET", "/ads/targeting/search", jsonAnswer(R"({"error":"down"})", 503), -1);
  r = post("/api/create", with(form(), "wilayaIds", {16, 31}).dump());
  EXPECT_EQ(r.status, 502);
  EXPECT_EQ(r.error(), "ما قدرناش نلقاو ولاية " + arabicName(31) + " عند فيسبوك: down");
  EXPECT_TRUE(messaging().empty());
  EXPECT_FALSE(state().Campaigns.has_value());
}

TEST_F(NewAd, CreatingTwiceWithOneKeyRecordsOnce) {
  // Puts one dashboard in the cache, so that the zero expected after the creation proves that it
  // was dropped.
  app->keepDashboard(30, CachedDash{});
  // The name is 200 letters long; both the request to Zernio and the stored campaign must hold the
  // first 120.
  const Json body = with(form(), "name", std::string(200, 'n'));
  auto r = post("/api/create", body.dump());
  ASSERT_EQ(r.status, 201) << r.body;
  const Json created = r.json();
  EXPECT_EQ(created["campaignId"], data::kFirstCreatedCampaign);
  EXPECT_FALSE(created["adId"].get<std::string>().empty());
  EXPECT_TRUE(created["warnings"].is_null());
  EXPECT_EQ(app->dashboardsKept(), 0u);

  ASSERT_EQ(messaging().size(), 1u);
  EXPECT_EQ(messaging()[0].header("Idempotency-Key"), std::string("qalvero-ads-") + kKey);
  const Json sent = Json::parse(messaging()[0].body);
  EXPECT_EQ(sent["status"], "PAUSED");
  EXPECT_FALSE(sent.contains("validateOnly"));
  EXPECT_EQ(sent["name"], std::string(120, 'n'));

  // The same form again (a lost answer): Zernio answers with the same ids.
  r = post("/api/create", body.dump());
  ASSERT_EQ(r.status, 201) << r.body;
  EXPECT_EQ(r.json(), created);

  // Held in a named copy because c and a below are references into it.
  const State s = state();
  // The repeated post returned the same campaign id, so neither the campaign list nor the journal
  // gained a second entry.
  ASSERT_EQ(s.Campaigns->size(), 1u);
  const MyCampaign& c = s.Campaigns->front();
  EXPECT_EQ(c.CampaignID, data::kFirstCreatedCampaign);
  EXPECT_EQ(c.AdID, created["adId"]);
  EXPECT_EQ(c.Name, std::string(120, 'n'));
  EXPECT_EQ(c.Destination, "messenger");
  EXPECT_EQ(c.MediaID, kPhoto);
  EXPECT_EQ(c.Budget, 1000);
  EXPECT_EQ(c.BudgetType, "daily");
  EXPECT_FALSE(isZero(c.CreatedAt));
  // The campaign is created paused, so it has a creation time but no launch time yet.
  EXPECT_TRUE(isZero(c.LaunchedAt));
  ASSERT_EQ(s.Actions->size(), 1u);
  const Action& a = s.Actions->front();
  EXPECT_EQ(a.Kind, "created");
  EXPECT_EQ(a.CampaignID, data::kFirstCreatedCampaign);
  EXPECT_EQ(a.Name, std::string(120, 'n'));
  EXPECT_EQ(a.Detail, "");
  EXPECT_EQ(stateFile()["campaigns"].size(), 1u);

  // A new key makes a new campaign.
  ASSERT_EQ(post("/api/create", with(body, "requestKey", "11111111-2222-3333-4444-555555555555").dump()).status, 201);
  EXPECT_EQ(state().Campaigns->size(), 2u);
  EXPECT_EQ(state().Actions->size(), 2u);
}

TEST_F(NewAd, TheJournalKeepsTheNewest300) {
  // Fills the journal to its limit with old0 to old299. The creation adds a 301st entry at the
  // back, so old0 drops off the front and old1 becomes the first.
  app->change([](Config&, State& s) {
    s.Actions = std::vector<Action>(300);
    for (std::size_t i = 0; i < 300; ++i) (*s.Actions)[i].CampaignID = "old" + std::to_string(i);
  });
  ASSERT_EQ(post("/api/create", form().dump()).status, 201);
  const auto actions = *state().Actions;
  ASSERT_EQ(actions.size(), 300u);
  EXPECT_EQ(actions.front().CampaignID, "old1");
  EXPECT_EQ(actions.back().Kind, "created");
  EXPECT_EQ(actions.back().CampaignID, data::kFirstCreatedCampaign);
}

// A refusal by Zernio answers 502 with its own message and leaves both lists unset, not merely
// empty.
TEST_F(NewAd, AFailedOrEmptyCreationRecordsNothing) {
  fakes.zernio().script("POST", "/ads/messaging", jsonAnswer(R"({"error":"Page not eligible"})", 400));
  auto r = post("/api/create", form().dump());
  EXPECT_EQ(r.status, 502);
  EXPECT_EQ(r.error(), "Page not eligible");
  EXPECT_FALSE(state().Campaigns.has_value());
  EXPECT_FALSE(state().Actions.has_value());

  // Created, but Zernio names no campaign: answered, nothing to record.
  fakes.zernio().script("POST", "/ads/messaging",
                        jsonAnswer(R"({"platformCampaignId":"","warnings":["check later", 7]})", 201));
  r = post("/api/create", form().dump());
  ASSERT_EQ(r.status, 201) << r.body;
  // Only text warnings are passed on, so the number 7 is dropped. A creation without warnings
  // answers null here.
  EXPECT_EQ(r.json()["warnings"], Json::array({"check later"}));
  EXPECT_FALSE(state().Campaigns.has_value());
}

}  // namespace
}  // namespace qa::testing
