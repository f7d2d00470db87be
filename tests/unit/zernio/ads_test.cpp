/*
 * Checks the advertising records and the calls built on them: reading campaigns and metrics from
 * JSON, writing results back, and making the date range, query and body of requests. Most tests
 * compare plain values and need no network, so their Ads objects hold a null client. The RegionKey
 * tests use a stub that gives a prepared answer and keeps the request for inspection. Day ranges
 * get the present moment as an argument, so they do not depend on the day they run.
 */
#include "zernio/ads.hpp"

#include <gtest/gtest.h>

#include <ctime>
#include <string>
#include <vector>

#include "platform/platform.hpp"
#include "stub_client.hpp"

namespace qa {
namespace {

// Goes through fromJson and not by setting fields, so the cases also cover figures that arrive as
// text.
Metrics metrics(const char* json) {
  Metrics m;
  fromJson(Json::parse(json), m);
  return m;
}

TEST(Conversations, FunnelFirstThenFirstPresentActionCounter) {
  struct Case {
    const char* json;
    std::int64_t want;
  };
  // The funnel figure counts only when it is above zero; at 0 or -3 the action counters are asked.
  // Fractions are cut off, so "2.9" gives 2, and 1e300 stops at the largest 64-bit value because
  // converting it directly would be undefined.
  const std::vector<Case> cases = {
      {R"({"funnel":{"messagingConversationsStarted":7},
           "actions":{"onsite_conversion.messaging_conversation_started_7d":40}})",
       7},
      {R"({"funnel":{"messagingConversationsStarted":"2.9"}})", 2},
      {R"({"funnel":{"messagingConversationsStarted":0},
           "actions":{"onsite_conversion.messaging_conversation_started_7d":4,"messaging_conversation_started_7d":9}})",
       4},
      // The first counter wins even at 0; the two are never added.
      {R"({"actions":{"onsite_conversion.messaging_conversation_started_7d":"0","messaging_conversation_started_7d":9}})",
       0},
      {R"({"actions":{"messaging_conversation_started_7d":"9.8"}})", 9},
      {R"({"funnel":{"messagingConversationsStarted":-3},"actions":{"messaging_conversation_started_7d":5}})", 5},
      {R"({"actions":{"link_click":12}})", 0},
      {R"({})", 0},
      {R"({"funnel":{"messagingConversationsStarted":1e300}})", INT64_MAX},
  };
  for (const auto& c : cases) EXPECT_EQ(metrics(c.json).conversations(), c.want) << c.json;
}

TEST(CampaignRecord, ReadsTreeEntry) {
  Campaign c;
  fromJson(Json::parse(R"({
    "platformCampaignId":"120000001","campaignName":"Shoes","status":"active","platformCampaignStatus":"ACTIVE",
    "campaignIssuesInfo":[{"error_summary":"   ","error_message":"Payment failed"},
                          {"error_summary":" ","error_message":"\t"},
                          {"error_summary":" Low reach ","error_message":"ignored"}],
    "budget":{"amount":"1500.5","type":"daily"},"budgetLevel":"campaign","campaignBudget":{"daily_budget":"150050"},
    "adSets":[{"platformAdSetId":"9","ads":[{"platformAdId":"8","name":"A","status":"active"}]}],
    "adCount":1,
    "metrics":{"spend":"12.5","impressions":1000,"reach":"800","clicks":null,"actions":{"x":"bad"}},
    "daily":[{"date":"2025-01-02","spend":3,"funnel":{"messagingConversationsStarted":2}}],
    "unknown":{"deep":[1,2,3]}
  })"),
           c);
  EXPECT_EQ(c.ID, "120000001");
  // A blank summary gives way to the message, an issue with both blank is dropped, and a summary
  // with text wins over its message. The chosen text keeps its outer spaces.
  EXPECT_EQ(c.issueTexts(), (std::vector<std::string>{"Payment failed", " Low reach "}));
  ASSERT_TRUE(c.Budget.has_value());
  EXPECT_EQ(c.Budget->Amount, 1500.5);
  EXPECT_EQ(c.Budget->Type, "daily");
  EXPECT_FALSE(c.CampaignBudget.is_null());
  ASSERT_EQ(c.AdSets.size(), 1u);
  ASSERT_EQ(c.AdSets[0].Ads.size(), 1u);
  EXPECT_EQ(c.AdSets[0].Ads[0].PlatformAdID, "8");
  EXPECT_EQ(c.Metrics.Spend, 12.5);
  EXPECT_EQ(c.Metrics.Reach, 800);
  // Figures are read leniently: null and text that is no number become 0, so one bad figure does
  // not lose the campaign.
  EXPECT_EQ(c.Metrics.Clicks, 0);
  EXPECT_EQ(c.Metrics.Actions.at("x"), 0);
  ASSERT_EQ(c.Daily.size(), 1u);
  EXPECT_EQ(c.Daily[0].Date, "2025-01-02");
  EXPECT_EQ(c.Daily[0].conversations(), 2);

  // A null budget reads like a missing one.
  Campaign bare;
  fromJson(Json::parse(R"({"platformCampaignId":"1","budget":null,"campaignBudget":null})"), bare);
  EXPECT_FALSE(bare.Budget.has_value());
  EXPECT_TRUE(bare.CampaignBudget.is_null());
  EXPECT_TRUE(bare.issueTexts().empty());
}

// The leniency ends at the figures: "reach":"800" is read as 800, but a count given as text, an id
// given as a number or a list in place of an object throws.
TEST(CampaignRecord, WrongTypesOutsideFiguresAreDecodingErrors) {
  for (const char* json : {R"({"adCount":"3"})", R"({"adCount":2.5})", R"({"platformCampaignId":12})",
                           R"({"budget":"daily"})", R"({"metrics":{"funnel":[1]}})", R"({"daily":{}})"}) {
    Campaign c;
    EXPECT_ANY_THROW(fromJson(Json::parse(json), c)) << json;
  }
}

TEST(FinanceJSON, AbsentFiguresAreNullAndZeroStaysZero) {
  Finance f;
  f.Currency = "DZD";
  f.Balance = 0.0;
  f.SpendCap = 2500.75;
  // An absent figure must stay apart from a balance of zero, hence null and 0. Whole amounts are
  // written without a decimal part, so 0.0 comes out as 0.
  EXPECT_EQ(toJson(f).dump(), R"({"currency":"DZD","balance":0,"amountSpent":null,"spendCap":2500.75,"funding":""})");
}

TEST(CreatedJSON, WarningsNullWhenNone) {
  // Warnings keep their key even when there are none, while results, below, disappear altogether
  // when absent.
  EXPECT_EQ(toJson(Created{"1", "", {}}).dump(), R"({"campaignId":"1","adId":"","warnings":null})");
  EXPECT_EQ(toJson(Created{"1", "2", {"w"}}).dump(), R"({"campaignId":"1","adId":"2","warnings":["w"]})");
  EXPECT_EQ(toJson(CheckResult{true, "ok", std::nullopt}).dump(), R"({"ok":true,"message":"ok"})");
  // The keys inside results come out sorted by name, although they were given as b, then a.
  EXPECT_EQ(toJson(CheckResult{false, "", Json::parse(R"({"b":1,"a":2})")}).dump(),
            R"({"ok":false,"message":"","results":{"a":2,"b":1}})");
}

// An instant at the given local wall-clock time.
Instant localInstant(int y, int mon, int d, int h, int min, int s) {
  std::tm tm{};
  // tm counts years from 1900 and months from 0, so March 2024 is stored as 124 and 2.
  tm.tm_year = y - 1900;
  tm.tm_mon = mon - 1;
  tm.tm_mday = d;
  tm.tm_hour = h;
  tm.tm_min = min;
  tm.tm_sec = s;
  // A negative value leaves it to the time zone's rules whether summer time applies on that date.
  tm.tm_isdst = -1;
  return Instant(std::chrono::seconds(platform::fromLocalTime(tm)));
}

TEST(DayRange, LocalCalendarDaysEndingToday) {
  struct Case {
    int days;
    Instant now;
    const char* from;
    const char* to;
  };
  // Today counts as one of the days, so 1 gives the same date twice. Fourteen days up to 1 March
  // 2024 begin on 17 February: 13 days through the leap day, and 1 March itself. The times close
  // to midnight catch a range taken from the UTC date or from a count of hours.
  const std::vector<Case> cases = {
      {1, localInstant(2024, 3, 1, 12, 0, 0), "2024-03-01", "2024-03-01"},
      {2, localInstant(2024, 3, 1, 12, 0, 0), "2024-02-29", "2024-03-01"},
      {14, localInstant(2024, 3, 1, 12, 0, 0), "2024-02-17", "2024-03-01"},
      {30, localInstant(2025, 1, 10, 9, 0, 0), "2024-12-12", "2025-01-10"},
      {7, localInstant(2024, 3, 1, 0, 0, 30), "2024-02-24", "2024-03-01"},
      {7, localInstant(2024, 2, 29, 23, 59, 59), "2024-02-23", "2024-02-29"},
  };
  for (const auto& c : cases) {
    const net::QueryValues r = dayRange(c.days, c.now);
    EXPECT_EQ(r.at("fromDate"), std::vector<std::string>{c.from}) << c.days << " " << c.to;
    EXPECT_EQ(r.at("toDate"), std::vector<std::string>{c.to}) << c.days << " " << c.to;
  }
}

TEST(BudgetAmount, TwoDecimalsHalfUp) {
  // Rounds in hundredths: 12.3456 is 1234.56 of them, which goes to 1235 and gives 12.35.
  EXPECT_DOUBLE_EQ(budgetAmount(12.3456), 12.35);
  EXPECT_DOUBLE_EQ(budgetAmount(12.344), 12.34);
  EXPECT_DOUBLE_EQ(budgetAmount(1500), 1500);
  EXPECT_DOUBLE_EQ(budgetAmount(0.005), 0.01);
}

TEST(AdsQuery, SharedValuesAndOverrides) {
  // The shared values are escaped, so the space in the connection becomes a plus sign, and an
  // empty ad account is left out.
  const Ads withAccount(Zernio(nullptr, "https://z/api/v1", "k"), "conn 1", "act_9");
  EXPECT_EQ(withAccount.query(), "?accountId=conn+1&adAccountId=act_9");
  const Ads without(Zernio(nullptr, "https://z/api/v1", "k"), "conn1", "");
  EXPECT_EQ(without.query(), "?accountId=conn1");
  // A value passed in replaces the shared one of the same name and is not added beside it.
  EXPECT_EQ(without.query({{"accountId", {"other"}}, {"limit", {"50"}}}), "?accountId=other&limit=50");
}

// ---- messagingBody ------------------------------------------------------------

AdForm baseForm() {
  // Fills what the body needs and leaves the optional fields at their defaults, so a key that
  // appears in a test comes from what that test set.
  AdForm f;
  f.Name = "Spring";
  f.Destination = "whatsapp";
  f.Headline = "H";
  f.Body = "B";
  f.Budget = 1000;
  f.BudgetType = "daily";
  f.Gender = "all";
  return f;
}

Media image() {
  Media m;
  m.Kind = "image";
  m.URL = "https://cdn/x.jpg";
  return m;
}

TEST(MessagingBody, AlwaysPresentKeysAndDefaults) {
  const Ads ads(Zernio(nullptr, "https://z/api/v1", "k"), "conn", "act_1");
  const Json b = ads.messagingBody("", "", {}, baseForm(), image());
  // Comparing the printed text is stricter than comparing values: 1000.0 equals 1000 but prints
  // differently. With no regions given, the whole country is targeted, and the empty page and
  // currency leave no keys.
  EXPECT_EQ(b.dump(), Json::parse(R"({
    "accountId":"conn","adAccountId":"act_1","name":"Spring","destination":"whatsapp","headline":"H","body":"B",
    "budgetAmount":1000,"budgetType":"daily","imageUrl":"https://cdn/x.jpg","countries":["DZ"]})")
                          .dump());
}

TEST(MessagingBody, OptionalKeys) {
  const Ads ads(Zernio(nullptr, "https://z/api/v1", "k"), "conn", "act_1");
  AdForm f = baseForm();
  f.Budget = 12.5;
  f.Welcome = "Hello";
  // A prefill of spaces counts as none, so the default text takes its place beside the welcome.
  f.Prefill = "  ";
  f.StartDate = "2030-01-01";
  f.EndDate = "2030-01-05";
  f.AgeMin = 18;
  f.AgeMax = 40;
  f.Gender = "female";
  Media video;
  video.Kind = "video";
  video.VideoID = "v1";
  // A video is named by its id, so this address must not turn up in the body.
  video.URL = "https://ignored";
  const Json b = ads.messagingBody("p1", "DZD", {"2402", "2403"}, f, video);
  EXPECT_EQ(b.at("pageId"), "p1");
  EXPECT_EQ(b.at("currency"), "DZD");
  EXPECT_EQ(b.at("budgetAmount"), 12.5);
  EXPECT_EQ(b.at("video"), Json::parse(R"({"id":"v1"})"));
  EXPECT_FALSE(b.contains("imageUrl"));
  EXPECT_EQ(b.at("welcomeMessage"), Json::parse(R"({"text":"Hello","prefillText":"السلام، نحب نعرف أكثر"})"));
  // Chosen regions take the place of the country; sending both would widen the target again.
  EXPECT_EQ(b.at("regions"), Json::parse(R"([{"key":"2402"},{"key":"2403"}])"));
  EXPECT_FALSE(b.contains("countries"));
  EXPECT_EQ(b.at("startDate"), "2030-01-01");
  EXPECT_EQ(b.at("endDate"), "2030-01-05");
  EXPECT_EQ(b.at("ageMin"), 18);
  EXPECT_EQ(b.at("ageMax"), 40);
  EXPECT_EQ(b.at("gender"), "female");

  video.Thumb = "https://t.jpg";
  f.Welcome = " \t";
  f.Prefill = "hi";
  // The gender is compared letter for letter, so "Male" is left out where "female" above was sent.
  f.Gender = "Male";
  const Json c = ads.messagingBody("p1", "DZD", {}, f, video);
  EXPECT_EQ(c.at("video"), Json::parse(R"({"id":"v1","thumbnailUrl":"https://t.jpg"})"));
  EXPECT_FALSE(c.contains("welcomeMessage"));  // a prefill alone is not sent
  EXPECT_FALSE(c.contains("gender"));

  f.Welcome = "W";
  f.Prefill = "  كم السعر؟ ";
  // A prefill with text of its own replaces the default and loses its outer spaces.
  EXPECT_EQ(ads.messagingBody("p1", "", {}, f, video).at("welcomeMessage").at("prefillText"), "كم السعر؟");
}

// ---- RegionKey ------------------------------------------------------------------

TEST(RegionKey, FirstAlgerianResultWithAKey) {
  struct Case {
    const char* answer;
    const char* key;
  };
  // The first usable result wins. A result naming another country is passed over, an empty or
  // missing country is accepted, and "dz" is not DZ. The id is preferred, even as a number, and
  // key steps in when it is null, empty or missing.
  const std::vector<Case> cases = {
      {R"({"results":[{"id":"1","key":"MA1","countryCode":"MA"},{"id":2402,"key":"k","countryCode":""}]})", "2402"},
      {R"({"results":[{"id":"2402","key":"k","countryCode":"DZ"}]})", "2402"},
      {R"({"results":[{"id":null,"key":"k7","countryCode":"DZ"}]})", "k7"},
      {R"({"results":[{"key":"k8"}]})", "k8"},
      {R"({"results":[{"id":"","key":"","countryCode":"DZ"},{"id":"","key":"k9","countryCode":"DZ"}]})", "k9"},
      {R"({"results":[{"id":"5","key":"x","countryCode":"dz"}]})", ""},
      {R"({"results":[]})", ""},
      {R"({})", ""},
  };
  for (const auto& c : cases) {
    auto stub = std::make_shared<testing::StubClient>();
    stub->answer(200, c.answer);
    const Ads ads(Zernio(stub, "https://z/api/v1", "k"), "conn", "act_1");
    auto key = ads.RegionKey(Context::background(), "Béjaïa");
    // Finding no region is a success with an empty key, so a caller has to look at the text as
    // well.
    ASSERT_TRUE(key.has_value()) << c.answer;
    EXPECT_EQ(*key, c.key) << c.answer;
  }
  auto stub = std::make_shared<testing::StubClient>();
  stub->answer(200, "{}");
  const Ads ads(Zernio(stub, "https://z/api/v1", "k"), "conn", "act_1");
  ASSERT_TRUE(ads.RegionKey(Context::background(), "Béjaïa"));
  // The parameters stand in alphabetical order, and the accented letters are escaped as their
  // UTF-8 bytes: é becomes %C3%A9.
  EXPECT_EQ(stub->sent().at(0).url,
            "https://z/api/v1/ads/targeting/search?accountId=conn&adAccountId=act_1&countryCode=DZ&dimension=geo"
            "&geoType=region&limit=5&locale=fr_FR&q=B%C3%A9ja%C3%AFa");
}

}  // namespace
}  // namespace qa
