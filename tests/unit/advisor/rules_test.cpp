/*
 * Checks how campaign figures become verdicts: judge runs over a table of campaigns that each
 * start from one healthy base, and campaignFacts, numbersFor and scaledSince are then checked on
 * their own. Verdicts rest on the derived ratios, the age and the daily rows, and the first rule
 * that matches decides, so a case often carries numbers that a later rule would also catch.
 * numbersFor turns the judged items, the account's finance and the settings into JSON text. Ages
 * and "yesterday" are measured from one fixed noon, so results do not depend on the day the tests
 * run.
 */
#include "advisor/rules.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <functional>

namespace qa {
namespace {

// Dates and "yesterday" are local; pin a zone without daylight saving.
class Rules : public ::testing::Test {
 protected:
  // The member `now` is built before SetUp runs, so it cannot rely on the zone set here; its text
  // carries its own offset instead.
  void SetUp() override {
    ::setenv("TZ", "Africa/Algiers", 1);
    ::tzset();
  }
  // The parse result is dereferenced unchecked, so pass only text that parseInstant can read.
  static Instant at(const char* text) { return *parseInstant(text); }
  const Instant now = at("2025-03-14T12:00:00+01:00");
};

// Leaves the row's Actions empty, so its conversations come from the funnel figure alone.
DayRow row(const char* date, double spend, double impressions, double conversations) {
  DayRow d;
  d.Date = date;
  d.Spend = spend;
  d.Impressions = impressions;
  d.Funnel.Conversations = conversations;
  return d;
}

// Ten days old, cost 100 per conversation, CTR 2, frequency 2.5, daily
// budget 1000 on the campaign: with target 120 this one is to be scaled.
Campaign goodCampaign() {
  Campaign c;
  c.ID = "c1";
  c.Name = "Tapis";
  c.Status = "active";
  c.PlatformStatus = "ACTIVE";
  c.CreatedTime = "2025-03-04T11:00:00+01:00";
  c.Budget = Budget{1000, "daily"};
  // CampaignBudget stays unset, which matters once a case blanks BudgetLevel: the budget is then
  // taken to sit on the ad set.
  c.BudgetLevel = "campaign";
  // A single ad set with an id, so a budget held at ad-set level still has one clear target.
  c.AdSets = {TreeAdSet{"as1", {}}};
  c.Metrics.Spend = 1000;
  c.Metrics.Impressions = 50000;
  c.Metrics.Reach = 20000;
  c.Metrics.Clicks = 1000;
  c.Metrics.Funnel.Conversations = 10;
  return c;
}

// Spend, impressions, reach, clicks and conversations at once.
void figures(Campaign& c, double spend, double impressions, double reach, double clicks, double conversations) {
  // Replaces the five together because the rules read their ratios: changing spend alone would
  // also move the cost per conversation. Daily rows, age and budget stay as they were.
  c.Metrics.Spend = spend;
  c.Metrics.Impressions = impressions;
  c.Metrics.Reach = reach;
  c.Metrics.Clicks = clicks;
  c.Metrics.Funnel.Conversations = conversations;
}

// Works for 0 to 13 days, since the day of the month is 14 minus `days` and must stay within
// March. Being an hour before noon, the creation is just over `days` full days old.
std::string daysAgo(int days) {
  // Created at 11:00 local, `days` days before the test's noon.
  char buf[40];
  std::snprintf(buf, sizeof buf, "2025-03-%02dT11:00:00+01:00", 14 - days);
  return buf;
}

TEST_F(Rules, VerdictTableWithTargetOf120) {
  struct Case {
    const char* what;
    std::function<void(Campaign&)> change;
    // Puts the campaign's id into the set of recently raised budgets handed to judge.
    bool raised;
    const char* verdict;
    const char* action;  // nullptr: none
    // These defaults are checked too: a new_ad or pause action must carry zero amounts and an
    // empty level and id.
    double amount = 0, from = 0;
    const char* level = "";
    const char* id = "";
  };
  const Case cases[] = {
      {"the base campaign", [](Campaign&) {}, false, "scale", "budget", 1200, 1000, "campaign", "c1"},
      // 1-3: statuses and issues come first, whatever the numbers.
      {"active with an issue and big spend",
       [](Campaign& c) {
         // 50000 spent without a conversation would mean "stop" by the spend rule, so "fix" shows
         // that the issue is looked at first.
         c.Issues = {{"Ad rejected", ""}};
         figures(c, 50000, 100000, 50000, 100, 0);
       },
       false, "fix", "new_ad"},
      {"rejected without issues", [](Campaign& c) { c.Status = "rejected"; }, false, "fix", "new_ad"},
      {"error status", [](Campaign& c) { c.Status = "error"; }, false, "fix", "new_ad"},
      {"issue with only a message",
       [](Campaign& c) {
         // A title of spaces does not hide the issue; its message is enough to make it count.
         c.Issues = {{"  ", "Payment failed"}};
       },
       false, "fix", "new_ad"},
      {"blank issue counts as none",
       [](Campaign& c) {
         c.Issues = {{" ", ""}};
       },
       false, "scale", "budget", 1200, 1000, "campaign", "c1"},
      {"paused whatever its numbers",
       [](Campaign& c) {
         // Without the status, 5000 spent and no conversation would be a "stop".
         c.Status = "paused";
         figures(c, 5000, 100, 100, 0, 0);
       },
       false, "paused", nullptr},
      {"completed", [](Campaign& c) { c.Status = "completed"; }, false, "ended", nullptr},
      {"paused with an issue",
       [](Campaign& c) {
         // An issue outranks the paused status, so the two rules cannot trade places.
         c.Status = "paused";
         c.Issues = {{"Ad rejected", ""}};
       },
       false, "fix", "new_ad"},
      {"completed with an issue",
       [](Campaign& c) {
         c.Status = "completed";
         c.Issues = {{"Ad rejected", ""}};
       },
       false, "fix", "new_ad"},
      {"status compared exactly", [](Campaign& c) { c.Status = "Paused"; }, false, "scale", "budget", 1200, 1000,
       "campaign", "c1"},
      // 4: no delivery yesterday or today, before any spend rule.
      {"no delivery with daily rows",
       [](Campaign& c) {
         // The newest row with impressions is from the 12th, so yesterday and today add up to 0.
         // The 1000 spent would otherwise reach the stop rule at 360.
         c.CreatedTime = daysAgo(5);
         figures(c, 1000, 5000, 2000, 50, 0);
         c.Daily = {row("2025-03-10", 500, 2500, 0), row("2025-03-12", 500, 2500, 0), row("2025-03-13", 0, 0, 0)};
       },
       false, "no_delivery", nullptr},
      {"no daily rows at all is not no delivery",
       [](Campaign& c) {
         // Same figures as the case above but no rows: recent impressions are then unknown rather
         // than 0, and the spend rule gets its turn.
         c.CreatedTime = daysAgo(5);
         figures(c, 1000, 5000, 2000, 50, 0);
       },
       false, "stop", "pause"},
      {"no delivery needs two days",
       [](Campaign& c) {
         // Recent impressions are 0 here as well, but the campaign is only one day old; 100 spent
         // is under 360, so it waits.
         c.CreatedTime = daysAgo(1);
         figures(c, 100, 0, 0, 0, 0);
         c.Daily = {row("2025-03-12", 100, 0, 0)};
       },
       false, "wait", nullptr},
      // 5-6: spend without conversations, and the learning phase.
      {"spend 360 without conversation on day 0",
       [](Campaign& c) {
         // The limit is 3 × 120 = 360 and is inclusive. Being new does not protect a campaign from
         // it.
         c.CreatedTime = daysAgo(0);
         figures(c, 360, 9000, 4000, 90, 0);
       },
       false, "stop", "pause"},
      {"spend 359.99 on day 1",
       [](Campaign& c) {
         // One hundredth under the limit, so the campaign is still learning.
         c.CreatedTime = daysAgo(1);
         figures(c, 359.99, 9000, 4000, 90, 0);
       },
       false, "wait", nullptr},
      {"unreadable createdTime counts as day 0",
       [](Campaign& c) {
         // The text lacks the "T" and the offset. Cost is 300 / 3 = 100, which would be scaled at
         // ten days old; as day 0 with less than 360 spent it waits.
         c.CreatedTime = "2025-03-04 11:00:00";
         figures(c, 300, 9000, 4000, 90, 3);
       },
       false, "wait", nullptr},
      {"unreadable createdTime after 3 x target spent",
       [](Campaign& c) {
         // Spending 400 ends the wait even on day 0. The cost of 400 / 4 = 100 is good, yet
         // scaling needs day 4, so the verdict is "continue".
         c.CreatedTime = "last week";
         figures(c, 400, 9000, 4000, 90, 4);
       },
       false, "continue", nullptr},
      {"createdTime beyond what an instant holds",
       [](Campaign& c) {
         // Well-formed but out of range, so it is handled like unreadable text and not as a very
         // old campaign.
         c.CreatedTime = "0002-01-01T00:00:00Z";
         figures(c, 300, 9000, 4000, 90, 3);
       },
       false, "wait", nullptr},
      // 7-9: cost above 1.5 x target, one branch.
      {"cost 200 with CTR 0.5",
       [](Campaign& c) {
         // Cost 200 / 1 is above 1.5 × 120 = 180. CTR is 100 / 20000 = 0.5 %, so the creative is
         // blamed before frequency is considered.
         c.CreatedTime = daysAgo(3);
         figures(c, 200, 20000, 10000, 100, 1);
       },
       false, "change_creative", "new_ad"},
      {"cost 200 with CTR 1.2 and frequency 3.6",
       [](Campaign& c) {
         // CTR is 216 / 18000 = 1.2 %, good enough to pass, and frequency is 18000 / 5000 = 3.6,
         // so the audience has seen the ad too often.
         c.CreatedTime = daysAgo(3);
         figures(c, 200, 18000, 5000, 216, 1);
       },
       false, "refresh_creative", "new_ad"},
      {"cost 200 with CTR 1.2 and frequency 2",
       [](Campaign& c) {
         // Frequency is now 18000 / 9000 = 2. Neither the creative nor repetition explains the
         // cost, which leaves stopping.
         c.CreatedTime = daysAgo(3);
         figures(c, 200, 18000, 9000, 216, 1);
       },
       false, "stop", "pause"},
      {"cost 200 never reaches the budget rules", [](Campaign& c) { figures(c, 2000, 100000, 50000, 2000, 10); }, false,
       "stop", "pause"},
      {"cost exactly 1.5 x target is not above it",
       [](Campaign& c) {
         // Cost is 360 / 2 = 180, right on the limit. The CTR of 0.5 % would have given
         // "change_creative" had the comparison been inclusive.
         c.CreatedTime = daysAgo(3);
         figures(c, 360, 18000, 9000, 90, 2);
       },
       false, "continue", nullptr},
      // 10: frequency with a rising cost.
      {"cost 150, frequency 4, last three 160 against 100",
       [](Campaign& c) {
         // Cost 600 / 4 = 150 lies between 120 and 180, so the costly branch is skipped. Frequency
         // is 4, and 160 for the last three days is above 1.25 × 100 = 125.
         c.CreatedTime = daysAgo(3);
         figures(c, 600, 20000, 5000, 400, 4);
         c.Daily = {row("2025-03-11", 100, 5000, 1), row("2025-03-12", 160, 5000, 1), row("2025-03-13", 160, 5000, 1),
                    row("2025-03-14", 160, 5000, 1)};
       },
       false, "refresh_creative", "new_ad"},
      {"the same against 140",
       [](Campaign& c) {
         // The threshold is now 1.25 × 140 = 175, which 160 does not reach.
         c.CreatedTime = daysAgo(3);
         figures(c, 620, 20000, 5000, 400, 4);
         c.Daily = {row("2025-03-11", 140, 5000, 1), row("2025-03-12", 160, 5000, 1), row("2025-03-13", 160, 5000, 1),
                    row("2025-03-14", 160, 5000, 1)};
       },
       false, "continue", nullptr},
      {"exactly 1.25 x earlier is not rising",
       [](Campaign& c) {
         // The last three days cost 375 / 3 = 125, equal to 1.25 × 100; the comparison is strict.
         c.CreatedTime = daysAgo(3);
         figures(c, 500, 20000, 5000, 400, 4);
         c.Daily = {row("2025-03-11", 100, 5000, 1), row("2025-03-12", 125, 5000, 1), row("2025-03-13", 125, 5000, 1),
                    row("2025-03-14", 125, 5000, 1)};
       },
       false, "continue", nullptr},
      {"three rows have no earlier group, so never rising",
       [](Campaign& c) {
         // Costs climb from 100 to 190, but all three rows belong to the recent group and there is
         // nothing to compare them with.
         c.CreatedTime = daysAgo(3);
         figures(c, 450, 20000, 5000, 400, 3);
         c.Daily = {row("2025-03-12", 100, 5000, 1), row("2025-03-13", 160, 5000, 1), row("2025-03-14", 190, 5000, 1)};
       },
       false, "continue", nullptr},
      {"rising cost with frequency 3.5 is not fatigue",
       [](Campaign& c) {
         // Frequency is 17500 / 5000 = 3.5, exactly on the limit, so the rise from 100 to 160 is
         // not enough by itself.
         c.CreatedTime = daysAgo(3);
         figures(c, 580, 17500, 5000, 400, 4);
         c.Daily = {row("2025-03-11", 100, 5000, 1), row("2025-03-12", 160, 5000, 1), row("2025-03-13", 160, 5000, 1),
                    row("2025-03-14", 160, 2500, 1)};
       },
       false, "continue", nullptr},
      // 11-13: growing a good campaign.
      {"day 4, cost 100", [](Campaign& c) { c.CreatedTime = daysAgo(4); }, false, "scale", "budget", 1200, 1000,
       "campaign", "c1"},
      {"day 3, cost 100", [](Campaign& c) { c.CreatedTime = daysAgo(3); }, false, "continue", nullptr},
      {"cost exactly the target", [](Campaign& c) { figures(c, 1200, 50000, 20000, 1000, 10); }, false, "scale",
       "budget", 1200, 1000, "campaign", "c1"},
      {"cost just above the target", [](Campaign& c) { figures(c, 1201, 50000, 20000, 1000, 10); }, false, "continue",
       nullptr},
      {"lifetime budget",
       [](Campaign& c) {
         // Only a daily budget is raised; a lifetime one leaves the good campaign at "continue".
         c.Budget = Budget{30000, "lifetime"};
       },
       false, "continue", nullptr},
      {"no budget reported", [](Campaign& c) { c.Budget.reset(); }, false, "continue", nullptr},
      {"two ad sets with ad-set budgets",
       [](Campaign& c) {
         // With two ad sets holding budgets there is no single one to raise, so no action is
         // offered.
         c.BudgetLevel = "adset";
         c.AdSets = {TreeAdSet{"as1", {}}, TreeAdSet{"as2", {}}};
       },
       false, "continue", nullptr},
      {"one ad set with its budget", [](Campaign& c) { c.BudgetLevel = "adset"; }, false, "scale", "budget", 1200, 1000,
       "adset", "as1"},
      {"one ad set without an id",
       [](Campaign& c) {
         // An action has to name what it changes, so an ad set with an empty id cannot be a
         // target.
         c.BudgetLevel = "adset";
         c.AdSets = {TreeAdSet{"", {}}};
       },
       false, "continue", nullptr},
      {"no level, campaignBudget null: the ad set", [](Campaign& c) { c.BudgetLevel = ""; }, false, "scale", "budget",
       1200, 1000, "adset", "as1"},
      {"no level, campaignBudget set: the campaign",
       [](Campaign& c) {
         // A CampaignBudget that is present settles the blank level. Emptying the ad sets shows
         // that the campaign is found without them.
         c.BudgetLevel = "";
         c.CampaignBudget = Json{{"dailyBudget", 1000}};
         c.AdSets = {};
       },
       false, "scale", "budget", 1200, 1000, "campaign", "c1"},
      {"budget raised two days ago", [](Campaign&) {}, true, "wait_after_scale", nullptr},
      {"7.5 scales to 9",
       [](Campaign& c) {
         // 7.5 × 1.2 = 9; the amount is compared exactly, so no floating-point residue may remain.
         c.Budget = Budget{7.5, "daily"};
       },
       false, "scale", "budget", 9, 7.5, "campaign", "c1"},
      {"3.33 scales to 4",
       [](Campaign& c) {
         // 3.33 × 1.2 = 3.996, which has to come out rounded as 4.
         c.Budget = Budget{3.33, "daily"};
       },
       false, "scale", "budget", 4, 3.33, "campaign", "c1"},
      {"no impressions and no reach", [](Campaign& c) { figures(c, 0, 0, 0, 0, 0); }, false, "continue", nullptr},
  };
  // TargetCost is left unset, so the currency's default of 120 applies to the whole table.
  Config cfg;
  cfg.Currency = "DZD";
  for (const auto& k : cases) {
    SCOPED_TRACE(k.what);
    // A fresh base for each case keeps one change from leaking into the next.
    Campaign c = goodCampaign();
    k.change(c);
    std::set<std::string> raised;
    if (k.raised) raised.insert(c.ID);
    const auto items = judge({c}, raised, now, cfg);
    // Stops the test on failure, because items[0] is read next.
    ASSERT_EQ(items.size(), 1u);
    EXPECT_EQ(items[0].Verdict, k.verdict);
    if (k.action == nullptr) {
      // Verdicts without an action must leave it unset, not present with an empty type.
      EXPECT_FALSE(items[0].Action);
      continue;
    }
    ASSERT_TRUE(items[0].Action);
    const ProposedAction& a = *items[0].Action;
    EXPECT_EQ(a.Type, k.action);
    EXPECT_EQ(a.Amount, k.amount);
    EXPECT_EQ(a.From, k.from);
    EXPECT_EQ(a.Level, k.level);
    EXPECT_EQ(a.ID, k.id);
  }
}

TEST_F(Rules, FactsFromFiguresAndDailyRows) {
  Campaign c = goodCampaign();
  // Gives two lines: the title where there is one, else the message; the blank third entry is
  // dropped.
  c.Issues = {{"Ad rejected", "long text"}, {"", "Payment failed"}, {" ", " "}};
  c.PlatformStatus = "WITH_ISSUES";
  c.CreatedTime = "2025-03-11T11:00:00.5Z";  // half a second short of 3 days
  // Counts are cut to whole numbers, 10001.9 to 10001, while spend keeps its decimals and is
  // rounded to 1234.13.
  figures(c, 1234.125, 10001.9, 3000.7, 123.9, 0);
  // With 0 conversations in the funnel, the count is taken from this action entry.
  c.Metrics.Actions = {{"messaging_conversation_started_7d", 7}};
  // Out of order on purpose: the recent and earlier groups depend on date order, so campaignFacts
  // has to sort the rows itself.
  c.Daily = {row("2025-03-14", 40, 100, 1), row("2025-03-11", 30, 200, 0),   row("2025-03-12", 10, 300, 2),
             row("2025-03-13", 25, 400, 0), row("2025-03-10", 12.5, 500, 1), row("2025-03-15", 1, 50, 0)};
  // This row, the 14th, gets its 2 conversations from Actions under a longer key, so daily rows
  // need the same fallback as the totals.
  c.Daily[0].Funnel.Conversations = 0;
  c.Daily[0].Actions = {{"onsite_conversion.messaging_conversation_started_7d", 2}};

  const Facts f = campaignFacts(now, c);
  EXPECT_EQ(f.ID, "c1");
  EXPECT_EQ(f.MetaStatus, "WITH_ISSUES");
  EXPECT_EQ(f.Issues, (std::vector<std::string>{"Ad rejected", "Payment failed"}));
  EXPECT_EQ(f.DaysRunning, 2);
  EXPECT_EQ(f.Spend, 1234.13);
  EXPECT_EQ(f.Impressions, 10001);
  EXPECT_EQ(f.Reach, 3000);
  EXPECT_EQ(f.Conversations, 7);
  EXPECT_EQ(f.Frequency, 3.33);     // 10001 / 3000
  EXPECT_EQ(f.CTR, 1.23);           // 123 / 10001 × 100
  EXPECT_EQ(f.CPM, 123.4);          // 1234.125 / 10001 × 1000 = 123.3951…
  EXPECT_EQ(f.CostPerConv, 176.3);  // 1234.125 / 7 = 176.3036…
  // Sorted: 10, 11, 12 | 13, 14, 15. Recent 66 / 2 conversations; earlier
  // 52.5 / 3.
  EXPECT_EQ(f.CostLast3Days, 33);
  // Each group is total spend over total conversations, not a mean of daily costs; that way days
  // without conversations still count their spend.
  EXPECT_EQ(f.CostDaysBefore, 17.5);
  EXPECT_EQ(f.ImpressionsLast, 400 + 100 + 50);  // yesterday, today, and a later date
  ASSERT_TRUE(f.BudgetTarget);
  EXPECT_EQ(f.BudgetTarget->Level, "campaign");

  // Rows in any order give the same facts.
  Campaign sorted = c;
  // Dates written as YYYY-MM-DD sort by time when compared as plain text.
  std::sort(sorted.Daily.begin(), sorted.Daily.end(), [](const DayRow& a, const DayRow& b) { return a.Date < b.Date; });
  AdviceItem fromShuffled, fromSorted;
  fromShuffled.Facts = f;
  fromSorted.Facts = campaignFacts(now, sorted);
  // Comparing the JSON text covers the serialised facts at once.
  EXPECT_EQ(toJson(fromShuffled).dump(), toJson(fromSorted).dump());
}

TEST_F(Rules, FactsEdgeCases) {
  {
    SCOPED_TRACE("four rows: the first alone is the earlier group");
    Campaign c = goodCampaign();
    c.Daily = {row("2025-03-11", 100, 1, 1), row("2025-03-12", 200, 1, 1), row("2025-03-13", 300, 1, 1),
               row("2025-03-14", 400, 1, 1)};
    const Facts f = campaignFacts(now, c);
    // (200 + 300 + 400) / 3 conversations = 300.
    EXPECT_EQ(f.CostLast3Days, 300);
    EXPECT_EQ(f.CostDaysBefore, 100);
  }
  {
    SCOPED_TRACE("three rows: no earlier group; rows without conversations give none");
    Campaign c = goodCampaign();
    c.Daily = {row("2025-03-12", 100, 0, 0), row("2025-03-13", 200, 0, 0), row("2025-03-11", 300, 0, 0)};
    const Facts f = campaignFacts(now, c);
    EXPECT_FALSE(f.CostLast3Days);
    EXPECT_FALSE(f.CostDaysBefore);
    // Zero, not null: rows exist but show nothing for yesterday or today. The no-delivery rule
    // depends on this difference.
    EXPECT_EQ(f.ImpressionsLast, 0);
  }
  {
    SCOPED_TRACE("no rows, no impressions, no reach, a creation in the future");
    Campaign c = goodCampaign();
    // A creation after `now` must give 0 days, not a negative age.
    c.CreatedTime = "2025-03-20T00:00:00Z";
    c.Budget.reset();
    figures(c, 50, 0, 0, 0, 0);
    AdviceItem item;
    item.Facts = campaignFacts(now, c);
    EXPECT_EQ(item.Facts.DaysRunning, 0);
    // Written out and parsed back, so the check is on the text a reader gets. Unknown values must
    // be there as null, not left out.
    const Json j = Json::parse(toJson(item).dump());
    for (const char* key : {"frequency", "ctr", "cpm", "cost_per_conversation", "cost_last_3_days", "cost_days_before",
                            "impressions_last_2_days", "budget"}) {
      ASSERT_TRUE(j.contains(key)) << key;
      EXPECT_TRUE(j[key].is_null()) << key;
    }
    // No issues means an empty array, not null.
    EXPECT_EQ(j["issues"], Json::array());
  }
}

TEST_F(Rules, JudgeSkipsCampaignsThatAreGoneAndKeepsTreeOrder) {
  Campaign a = goodCampaign(), noID = goodCampaign(), cancelled = goodCampaign(), deleted = goodCampaign(),
           b = goodCampaign();
  // Only "a" and "b" should survive: an empty id, "cancelled" and "deleted" are skipped, while a
  // paused campaign keeps its place.
  a.ID = "a";
  noID.ID = "";
  cancelled.ID = "x";
  cancelled.Status = "cancelled";
  deleted.ID = "y";
  deleted.Status = "deleted";
  b.ID = "b";
  b.Status = "paused";
  Config cfg;
  cfg.Currency = "DZD";
  cfg.TargetCost = 50;  // the stored target wins over the currency's
  const auto items = judge({a, noID, cancelled, deleted, b}, {}, now, cfg);
  ASSERT_EQ(items.size(), 2u);
  EXPECT_EQ(items[0].Facts.ID, "a");
  EXPECT_EQ(items[0].Verdict, "stop");  // 100 per conversation > 1.5 × 50
  EXPECT_EQ(items[1].Facts.ID, "b");
  EXPECT_EQ(items[1].Verdict, "paused");
  // judge decides the verdict and action only; title, steps and done are left at their defaults.
  EXPECT_TRUE(items[0].Title.empty());
  EXPECT_FALSE(items[0].Steps);
  EXPECT_FALSE(items[0].Done);
}

TEST_F(Rules, NumbersText) {
  Config cfg;
  cfg.Currency = "DZD";
  cfg.business = {"Boutique Amina", "tapis"};
  Finance fin;
  fin.Balance = 12500;
  fin.Funding = "Visa";
  const auto items = judge({goodCampaign()}, {}, now, cfg);

  const std::string text = numbersFor(items, fin, cfg);
  EXPECT_EQ(text.find('\n'), std::string::npos);  // compact
  // ordered_json keeps keys as written, whereas the default nlohmann type would sort them and hide
  // a wrong order.
  const auto j = nlohmann::ordered_json::parse(text);
  std::vector<std::string> keys;
  for (const auto& [k, v] : j.items()) keys.push_back(k);
  EXPECT_EQ(keys, (std::vector<std::string>{"account_balance", "business", "campaigns", "currency", "daily_limit",
                                            "days", "funding", "target_cost_per_conversation", "target_is_default"}));
  EXPECT_EQ(j["account_balance"], 12500);
  EXPECT_EQ(j["business"].dump(), R"({"name":"Boutique Amina","sells":"tapis"})");
  EXPECT_EQ(j["currency"], "DZD");
  // No limit is stored in cfg, so this is the default for the currency.
  EXPECT_EQ(j["daily_limit"], 2000);
  EXPECT_EQ(j["days"], 14);
  EXPECT_EQ(j["funding"], "Visa");
  EXPECT_EQ(j["target_cost_per_conversation"], 120);
  EXPECT_EQ(j["target_is_default"], true);
  ASSERT_EQ(j["campaigns"].size(), 1u);
  const auto& item = j["campaigns"][0];
  EXPECT_EQ(item["verdict"], "scale");
  // Compared as text, so the order of the keys inside the action is fixed too.
  EXPECT_EQ(item["action"].dump(), R"({"type":"budget","amount":1200,"from":1000,"level":"campaign","id":"c1"})");
  EXPECT_EQ(item["title"], "");
  EXPECT_TRUE(item["steps"].is_null());
  EXPECT_EQ(item["done"], false);
  // The budget target serves the rules and stays out of the text.
  EXPECT_FALSE(item.contains("budget_target"));

  cfg.TargetCost = 150;
  fin.Balance.reset();
  // An empty list of items is written as null, and so is a balance that is not known.
  const auto withoutBalance = Json::parse(numbersFor({}, fin, cfg));
  EXPECT_TRUE(withoutBalance["account_balance"].is_null());
  EXPECT_TRUE(withoutBalance["campaigns"].is_null());
  EXPECT_EQ(withoutBalance["target_is_default"], false);
  EXPECT_EQ(withoutBalance["target_cost_per_conversation"], 150);

  // Without finance both keys are absent; this is distinct from finance that is present with an
  // unknown balance.
  const auto noFinance = Json::parse(numbersFor({}, std::nullopt, cfg));
  EXPECT_FALSE(noFinance.contains("account_balance"));
  EXPECT_FALSE(noFinance.contains("funding"));
}

TEST_F(Rules, ScaledSinceCountsBudgetEntriesStrictlyAfter) {
  // Steps back by calendar days and keeps the local time, so noon stays noon.
  const Instant since = localDaysBefore(now, 3);
  EXPECT_EQ(formatInstant(since), "2025-03-11T12:00:00+01:00");
  EXPECT_TRUE(scaledSince(State{}, since).empty());

  State s;
  // The entry at the limit itself is left out and one nanosecond later counts. Other kinds and
  // older entries are ignored, and the repeated id collapses in the set.
  s.Actions = std::vector<Action>{
      {since, "budget", "at-the-limit", "", ""}, {since + std::chrono::nanoseconds(1), "budget", "just-after", "", ""},
      {now, "paused", "other-kind", "", ""},     {since - std::chrono::hours(1), "budget", "before", "", ""},
      {now, "budget", "just-after", "", ""},
  };
  EXPECT_EQ(scaledSince(s, since), (std::set<std::string>{"just-after"}));
}

}  // namespace
}  // namespace qa
