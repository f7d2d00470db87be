#pragma once
// The ads client: every call on behalf of one Zernio ads connection and one
// Meta ad account, and the records Zernio's answers are read into. Reporting
// and control calls are in ads.cpp, media uploads in ads_media.cpp, the
// click-to-message ad calls in ads_create.cpp.

#include <cstdint>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/context.hpp"
#include "core/error.hpp"
#include "core/instant.hpp"
#include "core/json.hpp"
#include "core/records.hpp"
#include "zernio/num.hpp"
#include "zernio/zernio.hpp"

namespace qa {

// ---- Reporting records ---------------------------------------------------------

struct Funnel {
  Num Conversations = 0;  // "messagingConversationsStarted"
};

// The figures of a campaign or of one day.
struct Metrics {
  Num Spend = 0;                       // "spend", in the ad account's currency
  Num Impressions = 0;                 // "impressions"
  Num Reach = 0;                       // "reach"
  Num Clicks = 0;                      // "clicks"
  qa::Funnel Funnel;                   // "funnel"
  std::map<std::string, Num> Actions;  // "actions": Meta's action counts by name

  // Started conversations, a whole number: the funnel count when above 0,
  // else the first present of the two "messaging_conversation_started_7d"
  // action counters (the "onsite_conversion." one first, even when 0), else 0.
  std::int64_t conversations() const;
};

// One day of figures; the metrics keys stand next to "date" in the answer.
struct DayRow : Metrics {
  std::string Date;  // "date", YYYY-MM-DD
};

// A delivery problem Meta reports for a campaign.
struct Issue {
  std::string Summary;  // "error_summary"
  std::string Message;  // "error_message"
};

// qa::Budget {Amount, Type} is the shared record of core/records.hpp.

struct TreeAd {
  std::string PlatformAdID;  // "platformAdId"
  std::string Name;          // "name"
  std::string Status;        // "status"
};

struct TreeAdSet {
  std::string PlatformAdSetID;  // "platformAdSetId"
  std::vector<TreeAd> Ads;      // "ads"
};

// One campaign of the ads tree.
struct Campaign {
  std::string ID;                    // "platformCampaignId"
  std::string Name;                  // "campaignName"
  std::string Status;                // "status": "active", "paused", "deleted", ...
  std::string PlatformStatus;        // "platformCampaignStatus"
  std::vector<Issue> Issues;         // "campaignIssuesInfo"
  std::string CreatedTime;           // "createdTime", RFC 3339
  std::optional<qa::Budget> Budget;  // "budget"; absent when Zernio gives none
  std::string BudgetLevel;           // "budgetLevel": "campaign", "adset" or empty
  Json CampaignBudget;               // "campaignBudget", kept raw; null when absent
  std::vector<TreeAdSet> AdSets;     // "adSets"
  std::int64_t AdCount = 0;          // "adCount"
  qa::Metrics Metrics;               // "metrics" over the asked range
  std::vector<DayRow> Daily;         // "daily", when daily rows were asked for

  // For each issue in order, its summary when not blank, else its message
  // when not blank (taken as it is, untrimmed); issues with neither are
  // skipped.
  std::vector<std::string> issueTexts() const;
};

struct AdAccount {
  std::string ID;           // "id"
  std::string Name;         // "name"
  std::string Currency;     // "currency"
  std::int64_t Status = 0;  // "accountStatus", 1 = active
  std::string Timezone;     // "timezoneName"
};

// The money state of the ad account. An absent figure is not 0.
struct Finance {
  std::string Currency;            // "currency"
  std::optional<Num> Balance;      // "balance"
  std::optional<Num> AmountSpent;  // "amountSpent"
  std::optional<Num> SpendCap;     // "spendCap"
  std::string Funding;             // "funding": the payment method, or empty
};

// ---- Media records ---------------------------------------------------------------

struct UploadedImage {
  std::string Hash;  // Meta's image hash; may be empty
  std::string URL;   // the image's address; may be empty
};

// An ad-account video.
struct VideoInfo {
  std::string ID;         // "id"
  std::string Status;     // "status": processing state
  std::string Thumbnail;  // "thumbnailUrl", may be empty
};

// ---- Click-to-message records ----------------------------------------------------

// The new-ad form, as the page sends it to the check and create endpoints.
struct AdForm {
  std::string RequestKey;               // "requestKey"
  std::string Name;                     // "name"
  std::string Destination;              // "destination": "messenger", "whatsapp" or "instagram_direct"
  std::string MediaID;                  // "mediaId"
  std::string Headline;                 // "headline"
  std::string Body;                     // "body"
  std::string Welcome;                  // "welcome"
  std::string Prefill;                  // "prefill"
  double Budget = 0;                    // "budget"
  std::string BudgetType;               // "budgetType": "daily" or "lifetime"
  std::string StartDate;                // "startDate", YYYY-MM-DD or empty
  std::string EndDate;                  // "endDate", YYYY-MM-DD or empty
  std::vector<std::int64_t> WilayaIDs;  // "wilayaIds"
  std::int64_t AgeMin = 0;              // "ageMin"
  std::int64_t AgeMax = 0;              // "ageMax"
  std::string Gender;                   // "gender": "male", "female", anything else for everyone
};

// The outcome of a validation.
struct CheckResult {
  bool OK = false;              // "ok"
  std::string Message;          // "message"
  std::optional<Json> Results;  // "results", raw; left out when absent
};

// The outcome of a creation.
struct Created {
  std::string CampaignID;             // "campaignId"
  std::string AdID;                   // "adId", may be empty
  std::vector<std::string> Warnings;  // "warnings", written as null when empty
};

struct Preview {
  std::string Format;  // "format"
  std::string HTML;    // "html"
};

// ---- JSON forms ---------------------------------------------------------------------

// Readers of Zernio's answer shapes; throw DecodeError (or a nlohmann::json
// exception) on a value of the wrong type, or on an id or address that held
// broken bytes. Figures never fail.
void fromJson(const Json& j, Metrics& m);
void fromJson(const Json& j, DayRow& d);
void fromJson(const Json& j, Campaign& c);
void fromJson(const Json& j, AdAccount& a);
void fromJson(const Json& j, VideoInfo& v);
void fromJson(const Json& j, Preview& p);
// The page's form: strict types, as any request body.
void fromJson(const Json& j, AdForm& f);

// What the program writes, fields in declared order.
OrderedJson toJson(const AdAccount& a);
OrderedJson toJson(const Finance& f);  // absent figures as null
OrderedJson toJson(const VideoInfo& v);
OrderedJson toJson(const CheckResult& r);
OrderedJson toJson(const Created& c);
OrderedJson toJson(const Preview& p);

// ---- Pure helpers -------------------------------------------------------------------

// "fromDate" and "toDate" for the last `days` local calendar days ending
// today: days = 1 gives today twice, 14 today and the 13 days before.
net::QueryValues dayRange(int days, Instant now);

// The amount Zernio is sent for a daily budget: two decimals, halves up.
double budgetAmount(double amount);

// ---- The client -------------------------------------------------------------------

class Ads {
 public:
  // `adAccountID` may be empty (listing the ad accounts of a connection).
  Ads(Zernio z, std::string adsAccountID, std::string adAccountID);

  const Zernio& zernio() const { return z_; }
  const std::string& adsAccountID() const { return adsAccountID_; }
  const std::string& adAccountID() const { return adAccountID_; }

  // "?" + form encoding of accountId, adAccountId (when set) and `extra`
  // (which replaces keys of the same name).
  std::string query(const net::QueryValues& extra = {}) const;

  // Reporting. Lists keep Zernio's order.
  Result<std::vector<AdAccount>> AdAccounts(const Context& ctx) const;  // entries without id dropped
  Result<qa::Finance> Finance(const Context& ctx) const;
  Result<std::vector<Campaign>> Tree(const Context& ctx, int days, bool daily) const;  // at most 50
  Result<std::vector<DayRow>> Timeline(const Context& ctx, int days) const;

  // Control. `status` is sent as given ("active" or "paused"). A daily
  // budget goes to the campaign when `level` is exactly "campaign", else to
  // the ad set `id`; the amount is rounded with budgetAmount.
  Status SetCampaignStatus(const Context& ctx, const std::string& campaignID, const std::string& status) const;
  Status SetDailyBudget(const Context& ctx, const std::string& level, const std::string& id, double amount) const;

  // Media.
  Result<UploadedImage> UploadImage(const Context& ctx, std::string_view bytes, const std::string& filename) const;
  // The same with the photo read from `file` and encoded while it is read,
  // so that its bytes are never held beside their base64 form.
  Result<UploadedImage> UploadImageFile(const Context& ctx, const std::filesystem::path& file,
                                        const std::string& filename) const;
  // Status "processing" when Zernio gives none.
  Result<VideoInfo> UploadVideo(const Context& ctx, const std::string& publicURL, const std::string& name) const;
  // No default status here: an answer without one gives an empty status.
  Result<VideoInfo> VideoStatus(const Context& ctx, const std::string& videoID) const;

  // Click-to-message ads.
  // Meta's region key for a wilaya, searched by its French name (`NameFr` of
  // the wilaya table); empty with no error when Meta knows none in Algeria.
  Result<std::string> RegionKey(const Context& ctx, std::string_view wilayaNameFr) const;
  // The request body for validation and creation; `form` as cleaned by the
  // new-ad rules.
  Json messagingBody(const std::string& pageID, const std::string& currency, const std::vector<std::string>& regionKeys,
                     const AdForm& form, const Media& media) const;
  // Never an error: a failure is OK false with the failure's text. `body`
  // gets "validateOnly" for the call only.
  CheckResult Validate(const Context& ctx, Json& body) const;
  // Creates the ad paused; `body` gets "status" for the call only.
  Result<Created> Create(const Context& ctx, Json& body, const std::string& idempotencyKey) const;
  // Rendered previews with non-empty markup, in Zernio's order.
  Result<std::vector<Preview>> Previews(const Context& ctx, const std::string& pageID, const AdForm& form,
                                        const Media& media) const;

 private:
  Zernio z_;
  std::string adsAccountID_;
  std::string adAccountID_;
};

}  // namespace qa
