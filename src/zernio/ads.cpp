/*
 * Reads JSON answers about ads into records, writes records back as JSON, and runs the reporting
 * and control calls of the Ads client. Finance, Tree and Timeline build their query string with
 * Ads::query, while AdAccounts writes its own; each hands callAndDecode a reader for the whole
 * answer, and the list readers pass every entry on to the matching fromJson. The two control calls
 * send a small JSON body and fill no record. All client methods here are const and only read the
 * stored account ids, so they need no order among themselves.
 */
#include "zernio/ads.hpp"

#include <chrono>
#include <cmath>

#include "core/text.hpp"
#include "zernio/json_read.hpp"

namespace qa {

namespace {

bool isBlank(const std::string& s) { return trim(s).empty(); }

// DayRow derives from Metrics, so a day passes here as its base and both kinds of record share one
// reader. The conversation count sits one level down, inside "funnel"; an answer without that
// object leaves the count as it was.
void readMetricsInto(const Json& j, Metrics& m) {
  jsonio::readFigure(j, "spend", m.Spend);
  jsonio::readFigure(j, "impressions", m.Impressions);
  jsonio::readFigure(j, "reach", m.Reach);
  jsonio::readFigure(j, "clicks", m.Clicks);
  if (const Json* f = jsonio::member(j, "funnel")) {
    jsonio::requireObject(*f, "funnel");
    jsonio::readFigure(*f, "messagingConversationsStarted", m.Funnel.Conversations);
  }
  jsonio::readFigures(j, "actions", m.Actions);
}

// Both callers' rules stay outside: this reader expects a real object, and the campaign reader
// calls it only after finding the member.
void readBudget(const Json& j, Budget& b) {
  jsonio::requireObject(j, "budget");
  jsonio::readFigure(j, "amount", b.Amount);
  jsonio::read(j, "type", b.Type);
}

// An empty optional becomes JSON null, while a present 0 is written as a number, so the page can
// tell "no spend cap given" from a cap of 0.
OrderedJson optionalNumber(const std::optional<Num>& v) {
  if (!v) return nullptr;
  return jsonio::number(*v);
}

}  // namespace

// ---- Records ------------------------------------------------------------------------

std::int64_t Metrics::conversations() const {
  // A funnel count of 0 does not end the search, but an action counter that is present does. With
  // funnel 0, no "onsite_conversion." counter and 3 in the plain one the result is 3; with the
  // first counter present at 0 it is 0, and the 3 is not looked at.
  if (Funnel.Conversations > 0) return wholeNumber(Funnel.Conversations);
  for (const char* key : {"onsite_conversion.messaging_conversation_started_7d", "messaging_conversation_started_7d"}) {
    if (const auto it = Actions.find(key); it != Actions.end()) return wholeNumber(it->second);
  }
  return 0;
}

std::vector<std::string> Campaign::issueTexts() const {
  std::vector<std::string> out;
  for (const auto& issue : Issues) {
    if (!isBlank(issue.Summary)) {
      out.push_back(issue.Summary);
    } else if (!isBlank(issue.Message)) {
      out.push_back(issue.Message);
    }
  }
  return out;
}

void fromJson(const Json& j, Metrics& m) {
  // The early return leaves the record with the values it came with, which for a fresh one are the
  // zeros of its declaration.
  if (!jsonio::objectOrNull(j, "metrics")) return;
  readMetricsInto(j, m);
}

void fromJson(const Json& j, DayRow& d) {
  if (!jsonio::objectOrNull(j, "day row")) return;
  jsonio::read(j, "date", d.Date);
  readMetricsInto(j, d);
}

// Fills one campaign with its nested ad sets, ads and daily rows in one pass. The nested lists
// have their own lambdas because those records have no fromJson of their own, while metrics and
// daily rows go through the functions above.
void fromJson(const Json& j, Campaign& c) {
  if (!jsonio::objectOrNull(j, "campaign")) return;
  jsonio::readID(j, "platformCampaignId", c.ID);
  jsonio::read(j, "campaignName", c.Name);
  jsonio::read(j, "status", c.Status);
  jsonio::read(j, "platformCampaignStatus", c.PlatformStatus);
  jsonio::readList(j, "campaignIssuesInfo", c.Issues, [](const Json& e, Issue& issue) {
    jsonio::requireObject(e, "issue");
    jsonio::read(e, "error_summary", issue.Summary);
    jsonio::read(e, "error_message", issue.Message);
  });
  jsonio::read(j, "createdTime", c.CreatedTime);
  if (const Json* b = jsonio::member(j, "budget")) {
    // The budget is read into a local first and stored only once complete, so c.Budget holds a
    // value exactly when the member was found and read without an exception.
    Budget budget;
    readBudget(*b, budget);
    c.Budget = std::move(budget);
  }
  jsonio::read(j, "budgetLevel", c.BudgetLevel);
  // This uses find and a plain copy, with no check of the type, so whatever JSON stands there is
  // kept. An explicit null and a missing key both end as null.
  if (const auto it = j.find("campaignBudget"); it != j.end()) c.CampaignBudget = *it;
  jsonio::readList(j, "adSets", c.AdSets, [](const Json& e, TreeAdSet& set) {
    jsonio::requireObject(e, "ad set");
    jsonio::readID(e, "platformAdSetId", set.PlatformAdSetID);
    jsonio::readList(e, "ads", set.Ads, [](const Json& a, TreeAd& ad) {
      jsonio::requireObject(a, "ad");
      jsonio::readID(a, "platformAdId", ad.PlatformAdID);
      jsonio::read(a, "name", ad.Name);
      jsonio::read(a, "status", ad.Status);
    });
  });
  jsonio::read(j, "adCount", c.AdCount);
  if (const Json* m = jsonio::member(j, "metrics")) fromJson(*m, c.Metrics);
  jsonio::readList(j, "daily", c.Daily, [](const Json& e, DayRow& d) { fromJson(e, d); });
}

void fromJson(const Json& j, AdAccount& a) {
  if (!jsonio::objectOrNull(j, "ad account")) return;
  jsonio::readID(j, "id", a.ID);
  jsonio::read(j, "name", a.Name);
  jsonio::read(j, "currency", a.Currency);
  jsonio::read(j, "accountStatus", a.Status);
  jsonio::read(j, "timezoneName", a.Timezone);
}

void fromJson(const Json& j, VideoInfo& v) {
  if (!jsonio::objectOrNull(j, "video")) return;
  jsonio::readID(j, "id", v.ID);
  jsonio::read(j, "status", v.Status);
  // The address is read with readID, as ids are, so that one with broken bytes fails instead of
  // being passed on damaged.
  jsonio::readID(j, "thumbnailUrl", v.Thumbnail);
}

void fromJson(const Json& j, Preview& p) {
  if (!jsonio::objectOrNull(j, "preview")) return;
  jsonio::read(j, "format", p.Format);
  jsonio::read(j, "html", p.HTML);
}

// The form must be an object: there is no early return as in the answer records, which would let a
// form through with its defaults. Range and content rules are not checked here.
void fromJson(const Json& j, AdForm& f) {
  jsonio::requireObject(j, "ad form");
  jsonio::read(j, "requestKey", f.RequestKey);
  jsonio::read(j, "name", f.Name);
  jsonio::read(j, "destination", f.Destination);
  jsonio::read(j, "mediaId", f.MediaID);
  jsonio::read(j, "headline", f.Headline);
  jsonio::read(j, "body", f.Body);
  jsonio::read(j, "welcome", f.Welcome);
  jsonio::read(j, "prefill", f.Prefill);
  jsonio::read(j, "budget", f.Budget);
  jsonio::read(j, "budgetType", f.BudgetType);
  jsonio::read(j, "startDate", f.StartDate);
  jsonio::read(j, "endDate", f.EndDate);
  jsonio::readIntegers(j, "wilayaIds", f.WilayaIDs);
  jsonio::read(j, "ageMin", f.AgeMin);
  jsonio::read(j, "ageMax", f.AgeMax);
  jsonio::read(j, "gender", f.Gender);
}

// OrderedJson keeps keys in the order they are added, so in the toJson functions the order of the
// assignments is the order of the output.
OrderedJson toJson(const AdAccount& a) {
  OrderedJson j = OrderedJson::object();
  j["id"] = a.ID;
  j["name"] = a.Name;
  j["currency"] = a.Currency;
  j["accountStatus"] = a.Status;
  j["timezoneName"] = a.Timezone;
  return j;
}

OrderedJson toJson(const Finance& f) {
  OrderedJson j = OrderedJson::object();
  j["currency"] = f.Currency;
  j["balance"] = optionalNumber(f.Balance);
  j["amountSpent"] = optionalNumber(f.AmountSpent);
  j["spendCap"] = optionalNumber(f.SpendCap);
  j["funding"] = f.Funding;
  return j;
}

OrderedJson toJson(const VideoInfo& v) {
  OrderedJson j = OrderedJson::object();
  j["id"] = v.ID;
  j["status"] = v.Status;
  j["thumbnailUrl"] = v.Thumbnail;
  return j;
}

OrderedJson toJson(const CheckResult& r) {
  OrderedJson j = OrderedJson::object();
  j["ok"] = r.OK;
  j["message"] = r.Message;
  // The test is on the optional, not on the JSON inside: results that were given as null are still
  // written, as null, and only absent ones leave the key out.
  if (r.Results) j["results"] = OrderedJson(*r.Results);
  return j;
}

OrderedJson toJson(const Created& c) {
  OrderedJson j = OrderedJson::object();
  j["campaignId"] = c.CampaignID;
  j["adId"] = c.AdID;
  // Assigning the empty vector would write an empty array, so null is set by hand.
  if (c.Warnings.empty()) {
    j["warnings"] = nullptr;
  } else {
    j["warnings"] = c.Warnings;
  }
  return j;
}

OrderedJson toJson(const Preview& p) {
  OrderedJson j = OrderedJson::object();
  j["format"] = p.Format;
  j["html"] = p.HTML;
  return j;
}

// ---- Pure helpers ---------------------------------------------------------------------

net::QueryValues dayRange(int days, Instant now) {
  // Counting whole days on sys_days crosses month ends correctly and is not shifted by clock
  // changes. Both ends belong to the range, hence days - 1: 7 days ending on 3 May start on 27
  // April. `days` must be at least 1, since 0 would put the start after the end.
  const std::chrono::sys_days to = localDay(now);
  const std::chrono::sys_days from = to - std::chrono::days{days - 1};
  return {{"fromDate", {dateText(from)}}, {"toDate", {dateText(to)}}};
}

// Works in hundredths: 2.125 becomes 212.5, plus 0.5 is 213, cut and divided gives 2.13. Cutting
// after adding one half rounds halves up for amounts of 0 and more.
double budgetAmount(double amount) { return std::trunc(amount * 100 + 0.5) / 100; }

// ---- The client ---------------------------------------------------------------------

Ads::Ads(Zernio z, std::string adsAccountID, std::string adAccountID)
    : z_(std::move(z)), adsAccountID_(std::move(adsAccountID)), adAccountID_(std::move(adAccountID)) {}

std::string Ads::query(const net::QueryValues& extra) const {
  net::QueryValues values{{"accountId", {adsAccountID_}}};
  if (!adAccountID_.empty()) values["adAccountId"] = {adAccountID_};
  // `extra` is written last, so that its keys win over the two account ids.
  for (const auto& [key, list] : extra) values[key] = list;
  return "?" + net::formEncode(values);
}

namespace {

// Readers of whole answers, one per operation.

void readAdAccounts(const Json& answer, std::vector<AdAccount>& accounts) {
  // The lambda names the record type and so picks one of the overloaded fromJson functions.
  jsonio::readList(answer, "accounts", accounts, [](const Json& e, AdAccount& a) { fromJson(e, a); });
}

void readFinance(const Json& answer, Finance& f) {
  jsonio::read(answer, "currency", f.Currency);
  jsonio::readFigure(answer, "balance", f.Balance);
  jsonio::readFigure(answer, "amountSpent", f.AmountSpent);
  jsonio::readFigure(answer, "spendCap", f.SpendCap);
  // The payment method is nested as "displayString" here, but toJson writes it flat as "funding";
  // without the object Funding stays empty.
  if (const Json* src = jsonio::member(answer, "fundingSource")) {
    jsonio::requireObject(*src, "fundingSource");
    jsonio::read(*src, "displayString", f.Funding);
  }
}

void readTree(const Json& answer, std::vector<Campaign>& campaigns) {
  jsonio::readList(answer, "campaigns", campaigns, [](const Json& e, Campaign& c) { fromJson(e, c); });
}

void readTimeline(const Json& answer, std::vector<DayRow>& rows) {
  jsonio::readList(answer, "rows", rows, [](const Json& e, DayRow& d) { fromJson(e, d); });
}

}  // namespace

Result<std::vector<AdAccount>> Ads::AdAccounts(const Context& ctx) const {
  // The query is built by hand because Ads::query would add the stored ad account, and this call
  // asks about the whole connection.
  const net::QueryValues q{{"accountId", {adsAccountID_}}, {"inScopeOnly", {"true"}}};
  QA_TRY(accounts, z_.callAndDecode<std::vector<AdAccount>>(ctx, "GET", "/ads/accounts?" + net::formEncode(q), nullptr,
                                                            readAdAccounts));
  // An account without an id could not be named in any later call.
  std::erase_if(accounts, [](const AdAccount& a) { return a.ID.empty(); });
  return accounts;
}

Result<qa::Finance> Ads::Finance(const Context& ctx) const {
  // Inside the class, Finance alone means this method, so the record needs its qa:: prefix.
  return z_.callAndDecode<qa::Finance>(ctx, "GET", "/ads/accounts/finance" + query(), nullptr, readFinance);
}

Result<std::vector<Campaign>> Ads::Tree(const Context& ctx, int days, bool daily) const {
  net::QueryValues extra = dayRange(days, now());
  extra["limit"] = {"50"};
  // The key is left out, not sent as 0, when no daily rows are wanted.
  if (daily) extra["timeIncrement"] = {"1"};
  return z_.callAndDecode<std::vector<Campaign>>(ctx, "GET", "/ads/tree" + query(extra), nullptr, readTree);
}

Result<std::vector<DayRow>> Ads::Timeline(const Context& ctx, int days) const {
  return z_.callAndDecode<std::vector<DayRow>>(ctx, "GET", "/ads/timeline" + query(dayRange(days, now())), nullptr,
                                               readTimeline);
}

Status Ads::SetCampaignStatus(const Context& ctx, const std::string& campaignID, const std::string& status) const {
  const Json body = {{"status", status}, {"platform", "facebook"}};
  // Escaping keeps an id with a slash or question mark inside its own path segment.
  return z_.call(ctx, "PUT", "/ads/campaigns/" + net::escapePathSegment(campaignID) + "/status", {}, &body);
}

Status Ads::SetDailyBudget(const Context& ctx, const std::string& level, const std::string& id, double amount) const {
  // The comparison is exact, so "adset", an empty level and even "Campaign" all lead to the ad-set
  // path; `id` must belong to the level that was chosen.
  const std::string path = (level == "campaign" ? "/ads/campaigns/" : "/ads/ad-sets/") + net::escapePathSegment(id);
  const Json body = {{"platform", "facebook"},
                     {"budget", {{"amount", Json(jsonio::number(budgetAmount(amount)))}, {"type", "daily"}}}};
  return z_.call(ctx, "PUT", path, {}, &body);
}

}  // namespace qa
