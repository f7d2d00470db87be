/*
 * Checks the stored records and their JSON: instants as local-time text, the defaults and
 * readiness steps of Config, the output of encodeStored and toJson, and the way back through
 * fromJson. The expected strings fix key order, indentation and which fields are left out, so a
 * change of the stored form fails here. The last test covers the limit appendAction keeps on the
 * list of actions.
 */
#include "core/records.hpp"

#include <gtest/gtest.h>

#include <array>
#include <cstdlib>
#include <optional>
#include <string>

#include "core/store.hpp"

namespace qa {
namespace {

// setenv alone changes only the environment; tzset makes the C library take up the new zone.
// Algiers keeps +01:00 all year, so the expected texts need no summer time. The zone is not put
// back, so it also holds for later tests in the same process.
class InAlgiers : public ::testing::Test {
 protected:
  // Instants are written in local time; pin the zone so the texts are stable.
  void SetUp() override {
    ::setenv("TZ", "Africa/Algiers", 1);
    ::tzset();
  }
};

TEST_F(InAlgiers, InstantsUseLocalOffsetAndOnlyNeededDigits) {
  // A fraction keeps only the digits it needs: .52 stays two digits long, a whole second has none,
  // and the last text shows that a single nanosecond survives the round trip.
  static constexpr auto cases = std::array{
      "2025-03-14T09:26:53.52+01:00",
      "2025-03-14T09:26:53+01:00",
      "2025-03-14T09:26:53.000000001+01:00",
  };
  for (const char* text : cases) {
    auto t = parseInstant(text);
    ASSERT_TRUE(t) << text;
    EXPECT_EQ(formatInstant(*t), text);
  }
  auto utc = parseInstant("2025-03-14T08:26:53Z");
  ASSERT_TRUE(utc);
  EXPECT_EQ(formatInstant(*utc), "2025-03-14T09:26:53+01:00");
  EXPECT_EQ(localDate(*utc), "2025-03-14");
  // The date and time must be joined by T, and the day must exist: February 30 is refused rather
  // than moved into March.
  EXPECT_FALSE(parseInstant("2025-03-14 09:26:53"));
  EXPECT_FALSE(parseInstant("2025-02-30T00:00:00Z"));
  EXPECT_FALSE(parseInstant("0002-01-01T00:00:00Z"));  // beyond what an Instant holds
  EXPECT_FALSE(parseInstant("9999-12-31T23:59:59Z"));
}

TEST(Config, EffectiveTargetAndCapFollowCurrencyDefaults) {
  struct Case {
    const char* currency;
    double target, cap, wantTarget, wantCap;
  };
  // A value above zero is used as it stands; zero or less takes the default of the currency. "dzd"
  // in small letters still finds 120 and 2000, while the other currencies here, and an empty one,
  // get 0.6 and 10.
  static constexpr Case cases[] = {
      {"dzd", 0, 0, 120, 2000}, {"DZD", 150, 5000, 150, 5000}, {"USD", 0, 0, 0.6, 10},
      {"EUR", -5, -1, 0.6, 10}, {"MAD", 0, 0, 0.6, 10},        {"", 0, 0, 0.6, 10},
  };
  for (const auto& c : cases) {
    Config cfg;
    cfg.Currency = c.currency;
    cfg.TargetCost = c.target;
    cfg.DailyCap = c.cap;
    EXPECT_EQ(cfg.target(), c.wantTarget) << c.currency;
    EXPECT_EQ(cfg.dailyCap(), c.wantCap) << c.currency;
  }
}

TEST(Config, ReadinessNeedsKeysThenAccountsThenName) {
  Config c;
  c.ZernioKeySealed = "a";
  // One field is filled between a false and a true answer, which shows what was still needed: the
  // second key for hasKeys, and the page after both account ids for adsReady.
  EXPECT_FALSE(c.hasKeys());
  c.GeminiKeySealed = "b";
  EXPECT_TRUE(c.hasKeys());
  c.AdsAccountID = "x";
  c.AdAccountID = "act_1";
  EXPECT_FALSE(c.adsReady());
  c.PageID = "p";
  EXPECT_TRUE(c.adsReady());
  // A name made only of spaces, the no-break space among them, counts as no name.
  c.business.Name = " \u00a0 ";
  EXPECT_FALSE(c.configured());
  c.business.Name = "متجر";
  EXPECT_TRUE(c.configured());
}

TEST(StoredForm, FreshStateHasNullListsAndEmptyRegions) {
  // A list that was never filled is written as null and an emptied one as [], so the stored text
  // keeps the two apart.
  State s;
  EXPECT_EQ(encodeStored(s),
            "{\n \"media\": null,\n \"campaigns\": null,\n \"actions\": null,\n \"advice\": null,\n"
            " \"lastDaily\": \"\",\n \"regions\": {}\n}");
  s.Media.emplace();  // emptied by deleting the last item
  EXPECT_NE(encodeStored(s).find("\"media\": []"), std::string::npos);
}

TEST_F(InAlgiers, ConfigIsWrittenInFieldOrder) {
  Config c;
  c.ZernioKeySealed = "zs";
  c.Currency = "DZD";
  c.DailyCap = 2500;
  c.TargetCost = 99.5;
  // Each level is indented by one space. The whole amount is written as 2500, where nlohmann on
  // its own would write a double as 2500.0.
  EXPECT_EQ(encodeStored(c),
            "{\n \"zernioKey\": \"zs\",\n \"geminiKey\": \"\",\n \"model\": \"\",\n"
            " \"business\": {\n  \"name\": \"\",\n  \"sells\": \"\"\n },\n"
            " \"adsAccountId\": \"\",\n \"adAccountId\": \"\",\n \"adAccountName\": \"\",\n"
            " \"currency\": \"DZD\",\n \"pageId\": \"\",\n \"pageName\": \"\",\n"
            " \"targetCost\": 99.5,\n \"dailyCap\": 2500,\n \"installId\": \"\"\n}");
}

TEST_F(InAlgiers, RecordsLeaveOutEmptyOptionalFields) {
  MyCampaign c;
  c.CampaignID = "120";
  c.CreatedAt = *parseInstant("2025-03-14T09:00:00+01:00");
  EXPECT_FALSE(toJson(c).contains("launchedAt"));
  c.LaunchedAt = *parseInstant("2025-03-15T10:00:00.5+01:00");
  EXPECT_EQ(toJson(c)["launchedAt"], "2025-03-15T10:00:00.5+01:00");

  Media m;
  m.ID = "abc";
  const auto mj = toJson(m);
  for (const char* key : {"hash", "url", "videoId", "thumb", "error"}) EXPECT_FALSE(mj.contains(key)) << key;

  // Zero amounts and empty texts are left out, so pause keeps only its type; raise has every field
  // filled and shows the full order.
  ProposedAction pause{"pause", 0, 0, "", ""};
  EXPECT_EQ(toJson(pause).dump(), R"({"type":"pause"})");
  ProposedAction raise{"budget", 1200, 1000, "campaign", "120"};
  EXPECT_EQ(toJson(raise).dump(), R"({"type":"budget","amount":1200,"from":1000,"level":"campaign","id":"120"})");
}

TEST_F(InAlgiers, AdviceItemFlattensFactsAndRoundTrips) {
  AdviceItem item;
  item.Facts.ID = "120";
  item.Facts.Budget = Budget{1000, "daily"};
  // The key list below has no entry for this field, so writing it into the JSON would fail the
  // test.
  item.Facts.BudgetTarget = BudgetTarget{"campaign", "120"};
  item.Facts.CostPerConv = 95.5;
  item.Verdict = "scale";
  const auto j = toJson(item);
  // The facts stand at the top level, from id to impressions_last_2_days, and the item's own
  // fields follow from verdict on.
  const char* keys[] = {"id",
                        "name",
                        "status",
                        "meta_status",
                        "issues",
                        "days_running",
                        "budget",
                        "spend",
                        "impressions",
                        "reach",
                        "frequency",
                        "ctr",
                        "cpm",
                        "conversations",
                        "cost_per_conversation",
                        "cost_last_3_days",
                        "cost_days_before",
                        "impressions_last_2_days",
                        "verdict",
                        "action",
                        "title",
                        "explanation",
                        "steps",
                        "done"};
  std::size_t i = 0;
  // This comparison relies on Json keeping keys in the order they were added. ASSERT_LT stops a
  // longer object from reading past the end of keys, and the count after the loop catches a
  // shorter one.
  for (const auto& [k, v] : j.items()) {
    ASSERT_LT(i, std::size(keys));
    EXPECT_EQ(k, keys[i++]);
  }
  EXPECT_EQ(i, std::size(keys));
  // Missing values keep their keys: issues is an empty list, while frequency and steps, which were
  // never set, are null.
  EXPECT_TRUE(j["issues"].is_array());
  EXPECT_TRUE(j["frequency"].is_null());
  EXPECT_TRUE(j["steps"].is_null());

  AdviceItem back;
  // The round trip goes through text and compares JSON with JSON, so a field that is not written
  // is not compared either.
  fromJson(Json::parse(j.dump()), back);
  EXPECT_EQ(toJson(back), j);
}

TEST(Reading, IgnoresUnknownKeysAcceptsNullAndRefusesWrongTypes) {
  State s;
  ASSERT_TRUE(parseRecord(R"({"media":null,"campaigns":[],"future":1,"regions":null,"lastDaily":"2025-03-14"})", s,
                          [](const Json& j, State& r) { fromJson(j, r); }));
  EXPECT_FALSE(s.Media.has_value());
  ASSERT_TRUE(s.Campaigns.has_value());
  EXPECT_TRUE(s.Campaigns->empty());
  EXPECT_EQ(s.LastDaily, "2025-03-14");

  Config c;
  // A number given as text is refused, not converted.
  EXPECT_FALSE(parseRecord(R"({"targetCost":"120"})", c, [](const Json& j, Config& r) { fromJson(j, r); }));
  EXPECT_FALSE(parseRecord(R"([1,2])", c, [](const Json& j, Config& r) { fromJson(j, r); }));
}

TEST(Journal, KeepsTheNewestEntriesUpToItsCap) {
  struct Case {
    const char* name;
    std::optional<std::size_t> before;  // entries already there; none: never filled
    std::size_t size;                   // after one more
    const char* oldest;                 // campaign id of the first entry kept
  };
  // Ids count up from 0, so the oldest one left shows how many were dropped. With kMaxActions + 5
  // entries and one more there are six too many: 0 to 5 go and "6" is first.
  const Case cases[] = {
      {"never filled", std::nullopt, 1, "new"},
      {"one short of the cap", kMaxActions - 1, kMaxActions, "0"},
      {"at the cap", kMaxActions, kMaxActions, "1"},
      {"over the cap (an older file)", kMaxActions + 5, kMaxActions, "6"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    State s;
    if (c.before) {
      s.Actions.emplace();
      for (std::size_t i = 0; i < *c.before; ++i) s.Actions->push_back(Action{{}, "paused", std::to_string(i), "", ""});
    }
    appendAction(s, Action{{}, "launched", "new", "", ""});
    ASSERT_TRUE(s.Actions);
    EXPECT_EQ(s.Actions->size(), c.size);
    EXPECT_EQ(s.Actions->front().CampaignID, c.oldest);
    EXPECT_EQ(s.Actions->back().CampaignID, "new");
  }
}

}  // namespace
}  // namespace qa
