#pragma once
// The advisor's judgement: facts of each campaign from Zernio's figures, the
// fixed expert rules that give it a verdict and maybe a proposed action, and
// the NUMBERS text the model explains. Everything here is a pure function of
// its inputs and the time it is given; the model never changes a verdict.

#include <optional>
#include <set>
#include <string>
#include <vector>

#include "core/instant.hpp"
#include "core/records.hpp"
#include "zernio/ads.hpp"

namespace qa {

// Length of the reporting window a review judges, in days.
inline constexpr int kReviewDays = 14;

// A verdict name ("fix", "ended", "paused", "no_delivery", "stop", "wait",
// "change_creative", "refresh_creative", "wait_after_scale", "scale",
// "continue") with the change it proposes, if any.
struct Judgement {
  std::string verdict;
  std::optional<ProposedAction> action;
};

// The facts of one campaign of the ads tree (with its daily rows) at `now`.
Facts campaignFacts(Instant now, const Campaign& c);

// The first matching rule decides. `target` is the effective target cost per
// conversation; `raisedRecently` whether the budget was raised in the last
// three days.
Judgement verdict(const Facts& f, double target, bool raisedRecently);

// Advice items for every live campaign, in the tree's order: facts, verdict
// and action filled, the model's fields empty. Campaigns without an id and
// cancelled or deleted ones are skipped.
std::vector<AdviceItem> judge(const std::vector<Campaign>& campaigns, const std::set<std::string>& raisedRecently,
                              Instant now, const Config& cfg);

// The compact JSON object the model is given (keys in alphabetical order);
// the finance keys are absent without a finance record.
std::string numbersFor(const std::vector<AdviceItem>& items, const std::optional<Finance>& finance, const Config& cfg);

// Ids of campaigns whose budget the program changed strictly after `since`.
std::set<std::string> scaledSince(const State& s, Instant since);

// The same local time of day `days` calendar days earlier.
Instant localDaysBefore(Instant t, int days);

}  // namespace qa
