#pragma once
// A review: the fixed rules judge the campaigns, the model explains the
// verdicts (or answers the owner's question) in Darija, and the result is one
// Advice entry. Runs, the daily loop and the advice handlers belong to the
// application (app/advice.cpp); this header holds the parts that need no App.

#include <optional>
#include <set>
#include <string>
#include <vector>

#include "core/context.hpp"
#include "core/instant.hpp"
#include "core/json.hpp"
#include "core/records.hpp"
#include "gemini/gemini.hpp"
#include "zernio/ads.hpp"

namespace qa {

// Stored advice entries kept at most.
inline constexpr std::size_t kMaxAdvice = 40;

// The model's answer.
struct WrittenCampaign {
  std::string ID;
  std::string Title;
  std::string Explanation;
  std::vector<std::string> Steps;
};
struct Written {
  std::string Summary;
  std::vector<WrittenCampaign> Campaigns;
  std::vector<std::string> Plan;
};
void fromJson(const Json& j, Written& w);

// The system texts: the review instructions, or the same with the owner's
// question (trimmed, first 600 characters) as the last paragraph.
std::string reviewInstructions();
std::string questionInstructions(const std::string& question);

// The response schema of the model's answer.
OrderedJson reviewSchema();

// Judges the campaigns at `at` and has the model explain them. Never fails:
// a model failure leaves the verdicts with an empty explanation and the
// error's text in `Problem`. `Seen` is left to the caller.
Advice review(const Context& ctx, const Gemini& model, const std::vector<Campaign>& campaigns,
              const std::optional<Finance>& finance, const std::set<std::string>& raisedRecently, const Config& cfg,
              const std::string& source, const std::string& question, Instant at);

}  // namespace qa
