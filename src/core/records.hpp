#pragma once
// The stored records: the configuration (config.json) and the state
// (state.json) with everything inside them. Field names follow the names the
// rest of the program uses for them; JSON keys and order are fixed because
// the files outlive program versions.

#include <map>
#include <optional>
#include <string>
#include <vector>

#include "core/error.hpp"
#include "core/instant.hpp"
#include "core/json.hpp"

namespace qa {

struct Business {
  std::string Name;
  std::string Sells;
};

struct Config {
  std::string ZernioKeySealed;
  std::string GeminiKeySealed;
  std::string Model;
  Business business;
  std::string AdsAccountID;
  std::string AdAccountID;
  std::string AdAccountName;
  std::string Currency;
  std::string PageID;
  std::string PageName;
  double TargetCost = 0;
  double DailyCap = 0;
  std::string InstallID;

  bool hasKeys() const;
  bool adsReady() const;
  bool configured() const;
  // Effective target cost per conversation and daily cap: the stored value
  // when above 0, else the currency's default.
  double target() const;
  double dailyCap() const;
};

// Defaults by currency code (any case); unknown codes get the USD values.
struct CurrencyDefaults {
  double target;
  double dailyCap;
};
CurrencyDefaults currencyDefaults(const std::string& currency);

struct Media {
  std::string ID;
  std::string Kind;  // "image" or "video"
  std::string Name;
  std::string Hash;
  std::string URL;
  std::string VideoID;
  std::string Thumb;
  std::string Status;  // "ready", "processing" or "error"
  std::string Error;
  std::string AdAccount;
  Instant CreatedAt{};
};

struct MyCampaign {
  std::string CampaignID;
  std::string AdID;
  std::string Name;
  std::string Destination;
  std::string MediaID;
  double Budget = 0;
  std::string BudgetType;
  Instant CreatedAt{};
  Instant LaunchedAt{};  // zero until first switched on
};

struct Action {
  Instant At{};
  std::string Kind;  // "created", "launched", "paused", "budget"
  std::string CampaignID;
  std::string Name;
  std::string Detail;
};

// A campaign budget as the ads service reports it.
struct Budget {
  double Amount = 0;
  std::string Type;  // "daily", or a budget for the whole run
};

// Where a daily budget change must be sent; never written to JSON.
struct BudgetTarget {
  std::string Level;  // "campaign" or "adset"
  std::string ID;
};

struct ProposedAction {
  std::string Type;  // "pause", "new_ad" or "budget"
  double Amount = 0;
  double From = 0;
  std::string Level;
  std::string ID;
};

// What the verdict rules know about one campaign.
struct Facts {
  std::string ID;
  std::string Name;
  std::string Status;
  std::string MetaStatus;
  std::vector<std::string> Issues;  // never null
  std::int64_t DaysRunning = 0;
  std::optional<qa::Budget> Budget;
  std::optional<qa::BudgetTarget> BudgetTarget;
  double Spend = 0;
  std::int64_t Impressions = 0;
  std::int64_t Reach = 0;
  std::optional<double> Frequency;
  std::optional<double> CTR;
  std::optional<double> CPM;
  std::int64_t Conversations = 0;
  std::optional<double> CostPerConv;
  std::optional<double> CostLast3Days;
  std::optional<double> CostDaysBefore;
  std::optional<std::int64_t> ImpressionsLast;
};

struct AdviceItem {
  qa::Facts Facts;
  std::string Verdict;
  std::optional<ProposedAction> Action;
  std::string Title;
  std::string Explanation;
  List<std::string> Steps;
  bool Done = false;
};

struct Advice {
  std::string ID;
  Instant At{};
  std::string Source;  // "daily", "manual" or "question"
  std::string Question;
  std::string Summary;
  List<AdviceItem> Items;
  List<std::string> Plan;
  bool Seen = false;
  std::string Problem;
};

struct State {
  List<qa::Media> Media;
  List<MyCampaign> Campaigns;
  List<qa::Action> Actions;
  List<qa::Advice> Advice;
  std::string LastDaily;
  std::map<std::string, std::string> Regions;
};

// The journal keeps its newest entries only.
inline constexpr std::size_t kMaxActions = 300;
// Adds `a` to the journal (making it when it was never filled), dropping the
// oldest entries beyond kMaxActions.
void appendAction(State& s, Action a);

// A newer version offered by the home server.
struct Update {
  std::string Version;
  std::string URL;
  std::string SHA256;
  std::int64_t Size = 0;
  std::string Notes;
};

// JSON forms, fields in declared order.
OrderedJson toJson(const Config& c);
OrderedJson toJson(const State& s);
OrderedJson toJson(const Media& m);
OrderedJson toJson(const MyCampaign& c);
OrderedJson toJson(const Action& a);
OrderedJson toJson(const Budget& b);
OrderedJson toJson(const ProposedAction& a);
OrderedJson toJson(const AdviceItem& item);
OrderedJson toJson(const Advice& a);
OrderedJson toJson(const Update& u);

// Readers: throw DecodeError on a value of the wrong type (use parseRecord).
void fromJson(const Json& j, Config& c);
void fromJson(const Json& j, State& s);
void fromJson(const Json& j, Media& m);
void fromJson(const Json& j, Budget& b);
void fromJson(const Json& j, ProposedAction& a);
void fromJson(const Json& j, AdviceItem& item);
void fromJson(const Json& j, Advice& a);
void fromJson(const Json& j, Update& u);

}  // namespace qa
