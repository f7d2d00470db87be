/*
 * Turns the ads tree into advice items and the text the model reads. judge takes the campaigns in
 * turn, has campaignFacts reduce their figures to Facts, and passes those to verdict, whose
 * ordered rules give a name and maybe an action. A figure that cannot be computed stays an empty
 * optional, and the rules test for that before reading it. numbersFor then serialises the finished
 * items, while scaledSince supplies the ids that hold back a second raise. Nothing is kept between
 * calls; the time comes in as an argument.
 */
#include "advisor/rules.hpp"

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdint>

#include "core/text.hpp"
#include "platform/platform.hpp"

namespace qa {

namespace chr = std::chrono;

namespace {

// Whole days from `from` to `to`, never below 0.
std::int64_t wholeDaysBetween(Instant from, Instant to) {
  constexpr std::int64_t kNanosPerDay = 86'400'000'000'000;
  std::int64_t diff = 0;
  // A plain signed subtraction would be undefined on overflow, so it is checked. Division drops
  // the started day: 47 hours count as 1.
  if (!__builtin_sub_overflow(to.time_since_epoch().count(), from.time_since_epoch().count(), &diff)) {
    return diff > 0 ? diff / kNanosPerDay : 0;
  }
  // Only instants centuries apart get here; whole seconds are exact enough.
  const auto secs = chr::floor<chr::seconds>(to).time_since_epoch().count() -
                    chr::floor<chr::seconds>(from).time_since_epoch().count();
  return secs > 0 ? secs / 86'400 : 0;
}

// Amount per counted thing, times `scale`, rounded once at the end; none for a count of zero or
// less. 30 clicks over 2,000 impressions at scale 100 give 1.5.
std::optional<double> perUnit(double amount, std::int64_t count, double scale = 1) {
  if (count <= 0) return std::nullopt;
  return round2(amount / static_cast<double>(count) * scale);
}

// Spend per conversation over a group of daily rows; none without any
// conversation in them.
template <class It>
std::optional<double> groupCost(It first, It last) {
  // Sums first and divides once, so days weigh by their conversations: 10 spent for 1 and 10 for 4
  // give 20 / 5 = 4, not the mean of 10 and 2.5.
  std::int64_t conversations = 0;
  double spend = 0;
  for (It it = first; it != last; ++it) {
    conversations += it->conversations();
    spend += it->Spend;
  }
  if (conversations == 0) return std::nullopt;
  return round2(spend / static_cast<double>(conversations));
}

// Where a budget raise would be sent. Several ad sets, or a single one without a platform id,
// leave no clear target, and verdict then cannot propose "scale".
std::optional<BudgetTarget> budgetTarget(const Campaign& c) {
  std::string level = c.BudgetLevel;
  // Without a stated level, a null campaign budget means the budget sits on the ad set.
  if (level.empty()) level = c.CampaignBudget.is_null() ? "adset" : "campaign";
  if (level == "campaign") return BudgetTarget{"campaign", c.ID};
  if (c.AdSets.size() == 1 && !c.AdSets.front().PlatformAdSetID.empty()) {
    return BudgetTarget{"adset", c.AdSets.front().PlatformAdSetID};
  }
  return std::nullopt;
}

Judgement just(const char* name) { return {name, std::nullopt}; }
// Fills only the action's type; the budget raise needs more fields and is built in verdict.
Judgement with(const char* name, const char* actionType) {
  ProposedAction a;
  a.Type = actionType;
  return {name, a};
}

}  // namespace

Instant localDaysBefore(Instant t, int days) {
  const auto secs = chr::floor<chr::seconds>(t);
  const auto local = platform::localTime(static_cast<std::time_t>(secs.time_since_epoch().count()));
  std::tm fields = local.fields;
  // Moving the calendar day instead of subtracting 24-hour blocks keeps the local hour across a
  // clock change. The day may fall to zero or below, which fromLocalTime has to carry into the
  // previous month.
  fields.tm_mday -= days;
  const std::time_t back = platform::fromLocalTime(fields);
  // The conversion failed: fixed 24-hour days are the fallback, and may be an hour off across a
  // clock change.
  if (back == static_cast<std::time_t>(-1)) return t - chr::hours(24 * days);
  return Instant(chr::seconds(back)) + (t - secs);
}

Facts campaignFacts(Instant now, const Campaign& c) {
  Facts f;
  f.ID = c.ID;
  f.Name = c.Name;
  f.Status = c.Status;
  f.MetaStatus = c.PlatformStatus;
  f.Issues = c.issueTexts();
  f.Budget = c.Budget;
  f.BudgetTarget = budgetTarget(c);

  const Metrics& m = c.Metrics;
  f.Conversations = m.conversations();
  f.Spend = round2(m.Spend);
  f.Impressions = wholeNumber(m.Impressions);
  f.Reach = wholeNumber(m.Reach);

  if (auto created = parseInstant(c.CreatedTime)) f.DaysRunning = wholeDaysBetween(*created, now);

  if (f.Reach > 0) f.Frequency = perUnit(static_cast<double>(f.Impressions), f.Reach);
  if (f.Impressions > 0) {
    f.CTR = perUnit(static_cast<double>(wholeNumber(m.Clicks)), f.Impressions, 100);
    f.CPM = perUnit(m.Spend, f.Impressions, 1000);
  }
  // Divides the unrounded spend, not f.Spend, so that rounding happens once.
  f.CostPerConv = perUnit(m.Spend, f.Conversations);

  if (!c.Daily.empty()) {
    std::vector<DayRow> rows = c.Daily;
    // "Last three" must mean the latest dates whatever order the rows came in. Dates are compared
    // as text, so their text order has to be their time order.
    std::stable_sort(rows.begin(), rows.end(), [](const DayRow& a, const DayRow& b) { return a.Date < b.Date; });
    // Five rows split into the last three and the two before. With three or fewer the earlier
    // group is empty, CostDaysBefore stays empty, and verdict sees no rising cost.
    const auto recent = rows.size() > 3 ? rows.end() - 3 : rows.begin();
    f.CostLast3Days = groupCost(recent, rows.end());
    f.CostDaysBefore = groupCost(rows.begin(), recent);

    const std::string yesterday = localDate(localDaysBefore(now, 1));
    std::int64_t last = 0;
    for (const auto& row : rows) {
      // Counts yesterday and today. Rows that all end earlier give 0, which can mean
      // "no_delivery"; no rows at all leave ImpressionsLast empty, and that rule stays silent.
      if (row.Date >= yesterday) last += wholeNumber(row.Impressions);
    }
    f.ImpressionsLast = last;
  }
  return f;
}

Judgement verdict(const Facts& f, double target, bool raisedRecently) {
  // Comes before the state checks, so a paused campaign with a reported issue still gets "fix".
  if (f.Status == "rejected" || f.Status == "error" || !f.Issues.empty()) return with("fix", "new_ad");
  if (f.Status == "completed") return just("ended");
  if (f.Status == "paused") return just("paused");
  if (f.DaysRunning >= 2 && f.ImpressionsLast && *f.ImpressionsLast == 0) return just("no_delivery");
  // Must precede the "wait" rule: at a target of 2, a campaign that spent 6 without a conversation
  // is stopped even on its first day.
  if (f.Conversations == 0 && f.Spend >= 3 * target) return with("stop", "pause");
  if (f.DaysRunning < 3 && f.Spend < 3 * target) return just("wait");

  // Too expensive: the click rate and the frequency tell why; the budget
  // rules below are never reached.
  if (f.CostPerConv && *f.CostPerConv > 1.5 * target) {
    // At a target of 2 this branch starts above 3. A weak click rate is tested first and so wins
    // over a high frequency; a missing figure skips its test.
    if (f.CTR && *f.CTR < 0.8) return with("change_creative", "new_ad");
    if (f.Frequency && *f.Frequency > 3.5) return with("refresh_creative", "new_ad");
    return with("stop", "pause");
  }

  // Needs a cost for both groups: 2.00 before means more than 2.50 now.
  const bool costRising = f.CostLast3Days && f.CostDaysBefore && *f.CostLast3Days > 1.25 * *f.CostDaysBefore;
  if (f.Frequency && *f.Frequency > 3.5 && costRising) return with("refresh_creative", "new_ad");

  // A cost above the target but within 1.5 times it fails here and ends as "continue".
  if (f.CostPerConv && *f.CostPerConv <= target && f.DaysRunning >= 4 && f.Budget && f.Budget->Type == "daily" &&
      f.BudgetTarget) {
    if (raisedRecently) return just("wait_after_scale");
    ProposedAction raise;
    raise.Type = "budget";
    // A raise of a fifth: 10 becomes 12.
    raise.Amount = round2(1.2 * f.Budget->Amount);
    raise.From = f.Budget->Amount;
    raise.Level = f.BudgetTarget->Level;
    raise.ID = f.BudgetTarget->ID;
    return {"scale", raise};
  }
  return just("continue");
}

std::vector<AdviceItem> judge(const std::vector<Campaign>& campaigns, const std::set<std::string>& raisedRecently,
                              Instant now, const Config& cfg) {
  std::vector<AdviceItem> items;
  const double target = cfg.target();
  for (const auto& c : campaigns) {
    if (c.ID.empty() || c.Status == "cancelled" || c.Status == "deleted") continue;
    AdviceItem item;
    item.Facts = campaignFacts(now, c);
    Judgement j = verdict(item.Facts, target, raisedRecently.contains(c.ID));
    item.Verdict = std::move(j.verdict);
    item.Action = std::move(j.action);
    items.push_back(std::move(item));
  }
  return items;
}

std::string numbersFor(const std::vector<AdviceItem>& items, const std::optional<Finance>& finance, const Config& cfg) {
  // OrderedJson keeps insertion order, so the alphabetical keys depend on the order of the
  // assignments below.
  OrderedJson j;
  // A record without a balance still writes the key, as null.
  if (finance) j["account_balance"] = finance->Balance ? jsonio::number(*finance->Balance) : OrderedJson(nullptr);
  j["business"] = {{"name", cfg.business.Name}, {"sells", cfg.business.Sells}};
  if (items.empty()) {
    j["campaigns"] = nullptr;
  } else {
    OrderedJson list = OrderedJson::array();
    for (const auto& item : items) list.push_back(toJson(item));
    j["campaigns"] = std::move(list);
  }
  j["currency"] = cfg.Currency;
  j["daily_limit"] = jsonio::number(cfg.dailyCap());
  j["days"] = kReviewDays;
  if (finance) j["funding"] = finance->Funding;
  j["target_cost_per_conversation"] = jsonio::number(cfg.target());
  j["target_is_default"] = cfg.TargetCost == 0;
  // Owner and model texts may hold broken UTF-8; the model still gets the rest.
  return j.dump(-1, ' ', false, OrderedJson::error_handler_t::replace);
}

std::set<std::string> scaledSince(const State& s, Instant since) {
  std::set<std::string> ids;
  if (!s.Actions) return ids;
  for (const auto& a : *s.Actions) {
    // Any budget action counts, whatever its direction, and repeats for one campaign collapse into
    // one id.
    if (a.Kind == "budget" && a.At > since) ids.insert(a.CampaignID);
  }
  return ids;
}

}  // namespace qa
