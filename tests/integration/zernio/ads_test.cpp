// The ads client against the fake Zernio service over loopback, through the
// real HTTP client: what is sent (paths, queries, bodies, headers) and how
// the answers are read.

#include "zernio/ads.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <vector>

#include "fakes/fake_data.hpp"
#include "fakes/fake_services.hpp"

namespace qa {
namespace {

using namespace std::chrono_literals;
using fakes::data::kAdAccountId;
using fakes::data::kAdsAccountId;

// GoogleTest builds a new fixture for each test, so scripted answers and recorded requests never
// carry over from one test to the next. Members go in reverse order of declaration: the fixture
// lets go of its HTTP client before the fake service is torn down.
class AdsAgainstFake : public ::testing::Test {
 protected:
  // Every call builds a new client, so what persists between two calls of ads() in a test is held
  // by the fake. Mind the two similar names: kAdsAccountId is sent as accountId, kAdAccountId as
  // adAccountId. An empty argument gives a client that has no ad account.
  Ads ads(std::string adAccount = std::string(kAdAccountId)) {
    return Ads(Zernio(http, fake().base(), "zk_test"), std::string(kAdsAccountId), std::move(adAccount));
  }
  fakes::FakeService& fake() { return services.zernio(); }
  const Context ctx = Context::background();

  fakes::FakeServices services;
  std::shared_ptr<net::Client> http = net::makeClient({.timeout = 120s, .caFile = ""});
};

// The form the tests start from; one that needs another destination changes its own copy. The
// accented body text also has to come through the JSON encoding intact, which the video preview
// checks.
AdForm form() {
  AdForm f;
  f.Name = "Robes printemps";
  f.Destination = "whatsapp";
  f.Headline = "Nouvelle collection";
  f.Body = "Écrivez-nous";
  f.Budget = 1000;
  f.BudgetType = "daily";
  f.Gender = "all";
  return f;
}

// A picture is given by its address, whereas the video in the preview test is given by VideoID.
Media photo() {
  Media m;
  m.Kind = "image";
  m.URL = "https://cdn.example/p.jpg";
  return m;
}

TEST_F(AdsAgainstFake, ReportingReadsTheDefaultAccount) {
  auto accounts = ads("").AdAccounts(ctx);
  ASSERT_TRUE(accounts.has_value()) << accounts.error().message();
  ASSERT_EQ(accounts->size(), 1u);
  EXPECT_EQ(accounts->at(0).ID, kAdAccountId);
  EXPECT_EQ(accounts->at(0).Status, 1);
  // The listing never names an ad account, even when the client has one.
  ASSERT_TRUE(ads().AdAccounts(ctx));
  EXPECT_EQ(fake().requests("GET", "/ads/accounts").back().target,
            "/api/v1/ads/accounts?accountId=" + std::string(kAdsAccountId) + "&inScopeOnly=true");

  // The last argument asks for a split by day: true sends timeIncrement=1, false leaves the
  // parameter out.
  auto tree = ads().Tree(ctx, 14, true);
  ASSERT_TRUE(tree.has_value()) << tree.error().message();
  EXPECT_EQ(tree->size(), 4u);
  for (const auto& c : *tree) EXPECT_FALSE(c.ID.empty());
  const auto treeSent = fake().requests("GET", "/ads/tree").back();
  // The expected dates come from dayRange itself, so this shows that the range reaches the query,
  // not that its arithmetic is right.
  const net::QueryValues range = dayRange(14, now());
  EXPECT_EQ(treeSent.query("fromDate"), range.at("fromDate")[0]);
  EXPECT_EQ(treeSent.query("toDate"), range.at("toDate")[0]);
  EXPECT_EQ(treeSent.query("limit"), "50");
  EXPECT_EQ(treeSent.query("timeIncrement"), "1");
  EXPECT_EQ(treeSent.query("adAccountId"), kAdAccountId);
  ASSERT_TRUE(ads().Tree(ctx, 30, false));
  // Searching the raw target proves the parameter is absent, not merely empty.
  EXPECT_EQ(fake().requests("GET", "/ads/tree").back().target.find("timeIncrement"), std::string::npos);

  auto timeline = ads().Timeline(ctx, 7);
  ASSERT_TRUE(timeline.has_value()) << timeline.error().message();
  EXPECT_FALSE(timeline->empty());
}

TEST_F(AdsAgainstFake, AdAccountsWithoutIdAreDroppedAndWrongTypesFail) {
  // A scripted answer serves one request. Of the three entries one has an empty id and one has
  // none, so only act_1 is left, and neither of the bad ones fails the whole call.
  fake().script(
      "GET", "/ads/accounts",
      fakes::jsonAnswer(R"({"accounts":[{"id":"","name":"x"},{"id":"act_1","accountStatus":1},{"name":"y"}]})"));
  auto accounts = ads("").AdAccounts(ctx);
  ASSERT_TRUE(accounts.has_value());
  ASSERT_EQ(accounts->size(), 1u);
  EXPECT_EQ(accounts->at(0).ID, "act_1");

  fake().script("GET", "/ads/accounts", fakes::jsonAnswer(R"({"accounts":[{"id":"act_1","accountStatus":"1"}]})"));
  auto wrong = ads("").AdAccounts(ctx);
  ASSERT_FALSE(wrong.has_value());
  // A status sent as text where a number is expected fails the listing instead of being converted.
  // The answer came with a success status, so the error must not be an HTTPError, the type kept
  // for refusals.
  EXPECT_EQ(wrong.error().find<HTTPError>(), nullptr);
}

TEST_F(AdsAgainstFake, FinanceKeepsAbsentApartFromZero) {
  auto f = ads().Finance(ctx);
  ASSERT_TRUE(f.has_value()) << f.error().message();
  EXPECT_EQ(f->Currency, fakes::data::kCurrency);
  EXPECT_EQ(f->Balance, fakes::data::kBalance);
  EXPECT_EQ(f->AmountSpent, 48730.5);
  EXPECT_FALSE(f->SpendCap.has_value());
  EXPECT_EQ(f->Funding, fakes::data::kFunding);

  // Here balance is null and spendCap is missing: both read as no value. amountSpent is a real 0
  // and must stay one, or an account that spent nothing would look like one whose spending is
  // unknown.
  fake().script("GET", "/ads/accounts/finance",
                fakes::jsonAnswer(R"({"currency":"DZD","balance":null,"amountSpent":0})"));
  f = ads().Finance(ctx);
  ASSERT_TRUE(f.has_value());
  EXPECT_FALSE(f->Balance.has_value());
  ASSERT_TRUE(f->AmountSpent.has_value());
  EXPECT_EQ(*f->AmountSpent, 0);
  EXPECT_EQ(f->Funding, "");
  // Funding is plain text, so a missing one is written as "" and not as null. The comparison is on
  // the dumped text, which fixes the order of the keys too.
  EXPECT_EQ(toJson(*f).dump(), R"({"currency":"DZD","balance":null,"amountSpent":0,"spendCap":null,"funding":""})");
}

TEST_F(AdsAgainstFake, ControlCallsEscapeIdsAndRoundTheBudget) {
  (void)ads().SetCampaignStatus(ctx, "12/34?x", "paused");
  // The call's outcome is ignored, since only the request matters here. Unescaped, the slash in
  // the id would add a path segment and the question mark would start a query; as %2F and %3F they
  // stay inside one segment.
  auto sent = fake().requests();
  ASSERT_FALSE(sent.empty());
  EXPECT_EQ(sent.back().method, "PUT");
  EXPECT_EQ(sent.back().target, "/api/v1/ads/campaigns/12%2F34%3Fx/status");
  EXPECT_EQ(Json::parse(sent.back().body), Json::parse(R"({"status":"paused","platform":"facebook"})"));

  ASSERT_TRUE(ads().SetCampaignStatus(ctx, std::string(fakes::data::kGoodCampaign), "paused"));

  struct Case {
    const char* level;
    double amount;
    std::string target;
    double sent;
  };
  // Amounts are rounded to two decimals: 12.3456 goes out as 12.35 and 12.344 as 12.34. Only the
  // exact word "campaign" selects the campaigns path; "Campaign" with a capital goes to ad-sets
  // like "adset", so callers must pass the level in lower case.
  const std::vector<Case> cases = {
      {"campaign", 12.3456, "/api/v1/ads/campaigns/" + std::string(fakes::data::kGoodCampaign), 12.35},
      {"adset", 12.344, "/api/v1/ads/ad-sets/" + std::string(fakes::data::kGoodCampaign), 12.34},
      {"Campaign", 1500, "/api/v1/ads/ad-sets/" + std::string(fakes::data::kGoodCampaign), 1500},
  };
  for (const auto& c : cases) {
    (void)ads().SetDailyBudget(ctx, c.level, std::string(fakes::data::kGoodCampaign), c.amount);
    const auto last = fake().requests().back();
    EXPECT_EQ(last.method, "PUT");
    EXPECT_EQ(last.target, c.target) << c.level;
    const Json body = Json::parse(last.body);
    EXPECT_EQ(body.at("platform"), "facebook");
    EXPECT_EQ(body.at("budget").at("type"), "daily");
    EXPECT_DOUBLE_EQ(body.at("budget").at("amount").get<double>(), c.sent) << c.level;
  }
  // The amount rounds to 1200, and this time the service's acceptance is checked as well as the
  // request.
  ASSERT_TRUE(ads().SetDailyBudget(ctx, "campaign", std::string(fakes::data::kGoodCampaign), 1200.004));
}

TEST_F(AdsAgainstFake, MediaCalls) {
  fake().script("POST", "/ads/images", fakes::jsonAnswer(R"({"success":true})"));
  // The three bytes stand in a literal of their own because a hex escape takes in every hex digit
  // that follows, and a, b, c and d are all hex digits. The answer holds no image data, which
  // still counts as success with an empty hash and address.
  auto image = ads().UploadImage(ctx, std::string("\xff\xd8\xff", 3) + "abcd", "qalvero-1.jpg");
  ASSERT_TRUE(image.has_value()) << image.error().message();
  EXPECT_EQ(image->Hash, "");
  EXPECT_EQ(image->URL, "");
  const Json sentImage = Json::parse(fake().requests("POST", "/ads/images").back().body);
  // Seven bytes in base64: FF D8 FF gives "/9j/", "abc" gives "YWJj", and the lone "d" gives
  // "ZA==" with its padding.
  EXPECT_EQ(sentImage.at("imageBase64"), "/9j/YWJjZA==");
  EXPECT_EQ(sentImage.at("adAccountId"), kAdAccountId);
  EXPECT_EQ(sentImage.at("filename"), "qalvero-1.jpg");

  // An upload whose status comes back empty is reported as "processing", so the caller sees a
  // video still being worked on. A status that is present, such as "ready" below, is passed
  // through.
  fake().script("POST", "/ads/videos", fakes::jsonAnswer(R"({"video":{"id":"v1","status":""}})"));
  auto video = ads().UploadVideo(ctx, "https://files/x.mp4", "clip");
  ASSERT_TRUE(video.has_value());
  EXPECT_EQ(video->Status, "processing");
  EXPECT_EQ(Json::parse(fake().requests("POST", "/ads/videos").back().body).at("async"), true);
  fake().script("POST", "/ads/videos", fakes::jsonAnswer(R"({"video":{"id":"v1","status":"ready"}})"));
  EXPECT_EQ(ads().UploadVideo(ctx, "https://files/x.mp4", "clip")->Status, "ready");

  struct Case {
    const char* body;
    const char* status;
    const char* thumb;
  };
  // The video may come inside "video" or at the top level. When both are there the inner one wins,
  // as in the third case, where "ready" beats the outer "error". A missing status stays empty
  // here, unlike after an upload, where it becomes "processing".
  const std::vector<Case> cases = {
      {R"({"video":{"id":"v/1","status":"ready","thumbnailUrl":"https://t"}})", "ready", "https://t"},
      {R"({"id":"v/1","status":"ready","thumbnailUrl":"https://t"})", "ready", "https://t"},
      {R"({"id":"v/1","status":"error","video":{"id":"v/1","status":"ready"}})", "ready", ""},
      {R"({"id":"v/1"})", "", ""},
  };
  for (const auto& c : cases) {
    // The path is scripted in its escaped form, the form in which the id v/1 travels.
    fake().script("GET", "/ads/videos/v%2F1", fakes::jsonAnswer(c.body));
    auto st = ads().VideoStatus(ctx, "v/1");
    EXPECT_EQ(fake().requests().back().target, "/api/v1/ads/videos/v%2F1?accountId=" + std::string(kAdsAccountId) +
                                                   "&adAccountId=" + std::string(kAdAccountId));
    ASSERT_TRUE(st.has_value()) << c.body << ": " << st.error().message();
    EXPECT_EQ(st->ID, "v/1");
    EXPECT_EQ(st->Status, c.status) << c.body;
    EXPECT_EQ(st->Thumbnail, c.thumb) << c.body;
  }
}

TEST_F(AdsAgainstFake, ValidateNeverFailsAndLeavesTheBodyAsItWas) {
  Json body = ads().messagingBody(std::string(fakes::data::kPageId), "DZD", {}, form(), photo());
  // Validate sends validateOnly, but the caller's body must not gain it: the same body can be
  // passed to Create afterwards, and a leftover flag would go out with it. The copy is compared
  // again after every outcome.
  const Json before = body;

  CheckResult ok = ads().Validate(ctx, body);
  EXPECT_TRUE(ok.OK) << ok.Message;
  EXPECT_EQ(ok.Message, "Validation passed. No objects were created.");
  ASSERT_TRUE(ok.Results.has_value());
  EXPECT_EQ(Json::parse(fake().requests("POST", "/ads/messaging").back().body).at("validateOnly"), true);
  EXPECT_EQ(body, before);

  struct Case {
    fakes::Answer answer;
    std::string message;
  };
  // Validate returns a plain CheckResult, so each failure has to show up as OK false with a
  // message. A 400 gives the service's own text, 599 has no standard phrase and falls back to its
  // number, and 90 seconds is written as 1m30s.
  const std::vector<Case> cases = {
      {fakes::jsonAnswer(R"({"error":"Budget too low"})", 400), "Budget too low"},
      {{.status = 599, .headers = {}, .body = ""}, "HTTP 599"},
      {{.status = 429, .headers = {{"Retry-After", "90"}}, .body = ""}, "Zernio rate limited for 1m30s"},
      {fakes::jsonAnswer(R"({"message":5})"), ""},  // a decoding failure: its own text
  };
  for (const auto& c : cases) {
    fake().script("POST", "/ads/messaging", c.answer);
    CheckResult r = ads().Validate(ctx, body);
    EXPECT_FALSE(r.OK);
    if (!c.message.empty()) {
      EXPECT_EQ(r.Message, c.message);
    }
    EXPECT_FALSE(r.Message.empty());
    EXPECT_FALSE(r.Results.has_value());
    EXPECT_EQ(body, before);
  }
  // Even a transport failure is an outcome, not an error.
  CheckResult late = ads().Validate(Context::background().withTimeout(0ms), body);
  EXPECT_FALSE(late.OK);
  EXPECT_EQ(body, before);
}

TEST_F(AdsAgainstFake, CreateSendsPausedWithTheIdempotencyKey) {
  Json body = ads().messagingBody(std::string(fakes::data::kPageId), "DZD", {}, form(), photo());
  // Create is held to the same rule as Validate: whatever it sets on the request, the caller's
  // body equals this copy afterwards, even when the service refuses. That lets the same body be
  // sent again with the same key.
  const Json before = body;
  auto created = ads().Create(ctx, body, "qalvero-ads-0f1e2d3c-aaaa-bbbb-cccc-111122223333");
  ASSERT_TRUE(created.has_value()) << created.error().message();
  EXPECT_EQ(created->CampaignID, fakes::data::kFirstCreatedCampaign);
  EXPECT_FALSE(created->AdID.empty());
  EXPECT_EQ(body, before);
  const auto sent = fake().requests("POST", "/ads/messaging").back();
  EXPECT_EQ(sent.header("Idempotency-Key"), "qalvero-ads-0f1e2d3c-aaaa-bbbb-cccc-111122223333");
  EXPECT_EQ(Json::parse(sent.body).at("status"), "PAUSED");

  // The same key again gives the same campaign, not a second one.
  auto again = ads().Create(ctx, body, "qalvero-ads-0f1e2d3c-aaaa-bbbb-cccc-111122223333");
  ASSERT_TRUE(again.has_value());
  EXPECT_EQ(again->CampaignID, created->CampaignID);

  fake().script("POST", "/ads/messaging", fakes::jsonAnswer(R"({"error":"Page not connected"})", 400));
  auto refused = ads().Create(ctx, body, "k");
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(problem("Zernio", refused.error()), "Page not connected");
  EXPECT_EQ(body, before);
}

TEST_F(AdsAgainstFake, CreatedIdsAndWarnings) {
  struct Case {
    const char* answer;
    const char* campaign;
    const char* ad;
    std::vector<std::string> warnings;
  };
  // The campaign id is taken from the top level, then from "ad", then from the first entry of
  // "ads". An id of nothing but white space counts as missing, so "  " falls through to "c-first";
  // yet " c " is kept with its spaces. If every candidate is blank the call still succeeds with an
  // empty id. Warnings keep plain strings and objects whose message is a string; other entries are
  // skipped without failing the answer.
  const std::vector<Case> cases = {
      {R"({"ad":{"platformCampaignId":"c-ad","platformAdId":"a1"}})", "c-ad", "a1", {}},
      {R"({"platformCampaignId":"c-top","ad":{"platformCampaignId":"c-ad","platformAdId":"a1"}})", "c-top", "a1", {}},
      {R"({"platformCampaignId":"  ","ads":[{"platformCampaignId":"c-first","platformAdId":"a1"},{"platformCampaignId":"c2"}]})",
       "c-first",
       "a1",
       {}},
      {R"({"platformCampaignId":" ","ad":{"platformCampaignId":"\t","platformAdId":"a1"}})", "", "a1", {}},
      {R"({"platformCampaignId":" c ","ads":[]})", " c ", "", {}},
      {R"({"platformCampaignId":"c","warnings":["plain",{"message":"from object"},7,{"code":"X"},{"message":3},null]})",
       "c",
       "",
       {"plain", "from object"}},
  };
  for (const auto& c : cases) {
    fake().script("POST", "/ads/messaging", fakes::jsonAnswer(c.answer, 201));
    Json body = ads().messagingBody(std::string(fakes::data::kPageId), "DZD", {}, form(), photo());
    auto created = ads().Create(ctx, body, "k");
    ASSERT_TRUE(created.has_value()) << c.answer;
    EXPECT_EQ(created->CampaignID, c.campaign) << c.answer;
    EXPECT_EQ(created->AdID, c.ad) << c.answer;
    EXPECT_EQ(created->Warnings, c.warnings) << c.answer;
  }
}

TEST_F(AdsAgainstFake, PreviewsDescribeTheStoryAndKeepOnlyRenderedOnes) {
  auto previews = ads().Previews(ctx, std::string(fakes::data::kPageId), form(), photo());
  ASSERT_TRUE(previews.has_value()) << previews.error().message();
  EXPECT_EQ(previews->size(), 2u);
  const Json photoBody = Json::parse(fake().requests("POST", "/ads/preview").back().body);
  // A picture is described under link_data, a video under video_data, and the link points at the
  // page itself. This reference looks into photoBody, which must outlive it.
  const Json& link = photoBody.at("creativeSpec").at("object_story_spec").at("link_data");
  EXPECT_EQ(link.at("link"), "https://www.facebook.com/" + std::string(fakes::data::kPageId));
  EXPECT_EQ(link.at("picture"), "https://cdn.example/p.jpg");
  EXPECT_EQ(link.at("call_to_action"),
            Json::parse(R"({"type":"WHATSAPP_MESSAGE","value":{"app_destination":"WHATSAPP"}})"));
  EXPECT_EQ(photoBody.at("formats"), Json::parse(R"(["MOBILE_FEED_STANDARD","INSTAGRAM_STANDARD"])"));

  // The destination decides the button: "whatsapp" gave WHATSAPP_MESSAGE above, "instagram_direct"
  // gives MESSAGE_PAGE with INSTAGRAM_DIRECT as its app.
  AdForm f = form();
  f.Destination = "instagram_direct";
  Media video;
  video.Kind = "video";
  video.VideoID = "v1";
  // Format A comes back with empty html, so it is dropped and only B is left.
  fake().script("POST", "/ads/preview",
                fakes::jsonAnswer(R"({"previews":[{"format":"A","html":""},{"format":"B","html":"<iframe>"}]})"));
  previews = ads().Previews(ctx, "p1", f, video);
  ASSERT_TRUE(previews.has_value());
  ASSERT_EQ(previews->size(), 1u);
  EXPECT_EQ(previews->at(0).Format, "B");
  const Json videoBody = Json::parse(fake().requests("POST", "/ads/preview").back().body);
  // The whole story is compared, so any extra field would fail the test too. The form's Body
  // becomes "message" and its Headline "title".
  EXPECT_EQ(videoBody.at("creativeSpec").at("object_story_spec"), Json::parse(R"({"page_id":"p1","video_data":{
      "video_id":"v1","message":"Écrivez-nous","title":"Nouvelle collection",
      "call_to_action":{"type":"MESSAGE_PAGE","value":{"app_destination":"INSTAGRAM_DIRECT"}}}})"));
}

TEST_F(AdsAgainstFake, RegionKeyFromTheSearch) {
  auto key = ads().RegionKey(ctx, "Alger");
  ASSERT_TRUE(key.has_value()) << key.error().message();
  EXPECT_FALSE(key->empty());
  // The error text in the body is used even for a 500; the standard phrase is only for bodies that
  // give no message.
  fake().script("GET", "/ads/targeting/search", fakes::jsonAnswer(R"({"error":"boom"})", 500));
  auto failed = ads().RegionKey(ctx, "Alger");
  ASSERT_FALSE(failed.has_value());
  EXPECT_EQ(failed.error().message(), "boom");
}

}  // namespace
}  // namespace qa
