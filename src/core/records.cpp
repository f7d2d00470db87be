/*
 * Turns the stored records into JSON and back, and derives the few values that rest on the
 * configuration. Writers build an ordered object key by key; readers fill a record passed in by
 * the caller and throw when a value has the wrong type. Nested records hand over to one another: a
 * state goes through its media, campaigns, actions and advice, an advice through its items, an
 * item through its budget and proposed action. A key must have the same name in the writer and the
 * reader of a record, or its value is lost at the next load.
 */
#include "core/records.hpp"

#include "core/text.hpp"

namespace qa {

using jsonio::number;
using jsonio::read;

// ---- Config ---------------------------------------------------------------

CurrencyDefaults currencyDefaults(const std::string& currency) {
  // Upper case comes first, so "dzd" and "DZD" both give {120, 2000}. The whole text must match: a
  // code with blanks around it gets the general values.
  const std::string code = asciiUpper(currency);
  if (code == "DZD") return {120, 2000};
  return {0.6, 10};  // USD, EUR and every currency without defaults of its own
}

// Checks only that both sealed texts are present. Nothing is unsealed here, so true does not mean
// that the keys work.
bool Config::hasKeys() const { return !ZernioKeySealed.empty() && !GeminiKeySealed.empty(); }

// Names and the currency are not required, as an unknown currency still has defaults to fall back
// on.
bool Config::adsReady() const { return hasKeys() && !AdsAccountID.empty() && !AdAccountID.empty() && !PageID.empty(); }

// The three checks form a chain: configured implies adsReady, which implies hasKeys. The trim
// makes a name of blanks only count as missing.
bool Config::configured() const { return adsReady() && !trim(business.Name).empty(); }

// Zero and negative values both mean "not set": TargetCost 0 with Currency "dzd" gives 120, while
// TargetCost 95 gives 95 in any currency.
double Config::target() const { return TargetCost > 0 ? TargetCost : currencyDefaults(Currency).target; }

double Config::dailyCap() const { return DailyCap > 0 ? DailyCap : currencyDefaults(Currency).dailyCap; }

OrderedJson toJson(const Config& c) {
  OrderedJson j;
  j["zernioKey"] = c.ZernioKeySealed;
  j["geminiKey"] = c.GeminiKeySealed;
  j["model"] = c.Model;
  j["business"] = {{"name", c.business.Name}, {"sells", c.business.Sells}};
  j["adsAccountId"] = c.AdsAccountID;
  j["adAccountId"] = c.AdAccountID;
  j["adAccountName"] = c.AdAccountName;
  j["currency"] = c.Currency;
  j["pageId"] = c.PageID;
  j["pageName"] = c.PageName;
  // The raw fields are written, not target() and dailyCap(). A stored 0 stays 0, so the default
  // still follows a later change of currency; writing the effective value would freeze it.
  j["targetCost"] = number(c.TargetCost);
  j["dailyCap"] = number(c.DailyCap);
  j["installId"] = c.InstallID;
  return j;
}

// Fields are assigned one after another, so a throw halfway leaves the earlier ones already
// changed.
void fromJson(const Json& j, Config& c) {
  jsonio::requireObject(j, "config");
  read(j, "zernioKey", c.ZernioKeySealed);
  read(j, "geminiKey", c.GeminiKeySealed);
  read(j, "model", c.Model);
  // Without this member the business texts keep what `c` held before.
  if (const Json* b = jsonio::member(j, "business")) {
    jsonio::requireObject(*b, "business");
    read(*b, "name", c.business.Name);
    read(*b, "sells", c.business.Sells);
  }
  read(j, "adsAccountId", c.AdsAccountID);
  read(j, "adAccountId", c.AdAccountID);
  read(j, "adAccountName", c.AdAccountName);
  read(j, "currency", c.Currency);
  read(j, "pageId", c.PageID);
  read(j, "pageName", c.PageName);
  read(j, "targetCost", c.TargetCost);
  read(j, "dailyCap", c.DailyCap);
  read(j, "installId", c.InstallID);
}

// ---- State records --------------------------------------------------------

namespace {

// Leaves the key out for an empty text, so in the file "empty" and "absent" are the same thing.
void putIfNotEmpty(OrderedJson& j, const char* key, const std::string& value) {
  if (!value.empty()) j[key] = value;
}

// Unlike putIfNotEmpty, this writes the key in both cases: null says that there is no figure,
// which differs from a measured 0.
void putOptional(OrderedJson& j, const char* key, const std::optional<double>& v) {
  j[key] = v ? number(*v) : OrderedJson(nullptr);
}

}  // namespace

OrderedJson toJson(const Media& m) {
  OrderedJson j;
  j["id"] = m.ID;
  j["kind"] = m.Kind;
  j["name"] = m.Name;
  putIfNotEmpty(j, "hash", m.Hash);
  putIfNotEmpty(j, "url", m.URL);
  putIfNotEmpty(j, "videoId", m.VideoID);
  putIfNotEmpty(j, "thumb", m.Thumb);
  j["status"] = m.Status;
  putIfNotEmpty(j, "error", m.Error);
  j["adAccount"] = m.AdAccount;
  j["createdAt"] = formatInstant(m.CreatedAt);
  return j;
}

void fromJson(const Json& j, Media& m) {
  jsonio::requireObject(j, "media");
  read(j, "id", m.ID);
  read(j, "kind", m.Kind);
  read(j, "name", m.Name);
  read(j, "hash", m.Hash);
  read(j, "url", m.URL);
  read(j, "videoId", m.VideoID);
  read(j, "thumb", m.Thumb);
  read(j, "status", m.Status);
  read(j, "error", m.Error);
  read(j, "adAccount", m.AdAccount);
  read(j, "createdAt", m.CreatedAt);
}

OrderedJson toJson(const MyCampaign& c) {
  OrderedJson j;
  j["campaignId"] = c.CampaignID;
  j["adId"] = c.AdID;
  j["name"] = c.Name;
  j["destination"] = c.Destination;
  j["mediaId"] = c.MediaID;
  j["budget"] = number(c.Budget);
  j["budgetType"] = c.BudgetType;
  j["createdAt"] = formatInstant(c.CreatedAt);
  // A zero instant means never launched. The key is then left out, and a new record read from this
  // object keeps its zero default.
  if (!isZero(c.LaunchedAt)) j["launchedAt"] = formatInstant(c.LaunchedAt);
  return j;
}

// Static because the header does not declare it: the State reader below is its user, and it must
// stay above that function to be found there.
static void fromJson(const Json& j, MyCampaign& c) {
  jsonio::requireObject(j, "campaign");
  read(j, "campaignId", c.CampaignID);
  read(j, "adId", c.AdID);
  read(j, "name", c.Name);
  read(j, "destination", c.Destination);
  read(j, "mediaId", c.MediaID);
  read(j, "budget", c.Budget);
  read(j, "budgetType", c.BudgetType);
  read(j, "createdAt", c.CreatedAt);
  read(j, "launchedAt", c.LaunchedAt);
}

OrderedJson toJson(const Action& a) {
  OrderedJson j;
  j["at"] = formatInstant(a.At);
  j["kind"] = a.Kind;
  j["campaignId"] = a.CampaignID;
  j["name"] = a.Name;
  putIfNotEmpty(j, "detail", a.Detail);
  return j;
}

static void fromJson(const Json& j, Action& a) {
  jsonio::requireObject(j, "action");
  read(j, "at", a.At);
  read(j, "kind", a.Kind);
  read(j, "campaignId", a.CampaignID);
  read(j, "name", a.Name);
  read(j, "detail", a.Detail);
}

OrderedJson toJson(const Budget& b) {
  OrderedJson j;
  j["amount"] = number(b.Amount);
  j["type"] = b.Type;
  return j;
}

void fromJson(const Json& j, Budget& b) {
  jsonio::requireObject(j, "budget");
  read(j, "amount", b.Amount);
  read(j, "type", b.Type);
}

OrderedJson toJson(const ProposedAction& a) {
  OrderedJson j;
  j["type"] = a.Type;
  // An amount of 0 stands for "none" and is left out. Both numbers start at 0 in a new
  // ProposedAction, so the record still survives a round trip.
  if (a.Amount != 0) j["amount"] = number(a.Amount);
  if (a.From != 0) j["from"] = number(a.From);
  putIfNotEmpty(j, "level", a.Level);
  putIfNotEmpty(j, "id", a.ID);
  return j;
}

void fromJson(const Json& j, ProposedAction& a) {
  jsonio::requireObject(j, "action");
  read(j, "type", a.Type);
  read(j, "amount", a.Amount);
  read(j, "from", a.From);
  read(j, "level", a.Level);
  read(j, "id", a.ID);
}

// The facts and the item's own fields go into one flat object, so a new key must not clash with
// either group. BudgetTarget is left out on purpose, so an item read back from a file has none.
OrderedJson toJson(const AdviceItem& item) {
  const Facts& f = item.Facts;
  OrderedJson j;
  j["id"] = f.ID;
  j["name"] = f.Name;
  j["status"] = f.Status;
  j["meta_status"] = f.MetaStatus;
  j["issues"] = f.Issues;
  j["days_running"] = f.DaysRunning;
  j["budget"] = f.Budget ? toJson(*f.Budget) : OrderedJson(nullptr);
  j["spend"] = number(f.Spend);
  j["impressions"] = f.Impressions;
  j["reach"] = f.Reach;
  putOptional(j, "frequency", f.Frequency);
  putOptional(j, "ctr", f.CTR);
  putOptional(j, "cpm", f.CPM);
  j["conversations"] = f.Conversations;
  putOptional(j, "cost_per_conversation", f.CostPerConv);
  putOptional(j, "cost_last_3_days", f.CostLast3Days);
  putOptional(j, "cost_days_before", f.CostDaysBefore);
  // A whole number, so it stays an integer here instead of passing through putOptional, which
  // takes doubles.
  j["impressions_last_2_days"] = f.ImpressionsLast ? OrderedJson(*f.ImpressionsLast) : OrderedJson(nullptr);
  j["verdict"] = item.Verdict;
  j["action"] = item.Action ? toJson(*item.Action) : OrderedJson(nullptr);
  j["title"] = item.Title;
  j["explanation"] = item.Explanation;
  j["steps"] = jsonio::writeTexts(item.Steps);
  j["done"] = item.Done;
  return j;
}

void fromJson(const Json& j, AdviceItem& item) {
  jsonio::requireObject(j, "advice item");
  Facts& f = item.Facts;
  read(j, "id", f.ID);
  read(j, "name", f.Name);
  read(j, "status", f.Status);
  read(j, "meta_status", f.MetaStatus);
  // Issues is a plain vector while readTexts fills a List, which may be unset. The detour through
  // a local keeps Issues a real list: when nothing was read it stays as it was.
  List<std::string> issues;
  jsonio::readTexts(j, "issues", issues);
  if (issues) f.Issues = std::move(*issues);
  read(j, "days_running", f.DaysRunning);
  // emplace first puts a default Budget in place, dropping any earlier one, and the reader then
  // fills it. Without the member the optional is left alone.
  if (const Json* b = jsonio::member(j, "budget")) fromJson(*b, f.Budget.emplace());
  read(j, "spend", f.Spend);
  read(j, "impressions", f.Impressions);
  read(j, "reach", f.Reach);
  read(j, "frequency", f.Frequency);
  read(j, "ctr", f.CTR);
  read(j, "cpm", f.CPM);
  read(j, "conversations", f.Conversations);
  read(j, "cost_per_conversation", f.CostPerConv);
  read(j, "cost_last_3_days", f.CostLast3Days);
  read(j, "cost_days_before", f.CostDaysBefore);
  read(j, "impressions_last_2_days", f.ImpressionsLast);
  read(j, "verdict", item.Verdict);
  // Same pattern as the budget: the action is created only when the member is there, so an item
  // without a proposal keeps an unset Action.
  if (const Json* a = jsonio::member(j, "action")) fromJson(*a, item.Action.emplace());
  read(j, "title", item.Title);
  read(j, "explanation", item.Explanation);
  jsonio::readTexts(j, "steps", item.Steps);
  read(j, "done", item.Done);
}

OrderedJson toJson(const Advice& a) {
  OrderedJson j;
  j["id"] = a.ID;
  j["at"] = formatInstant(a.At);
  j["source"] = a.Source;
  putIfNotEmpty(j, "question", a.Question);
  j["summary"] = a.Summary;
  // The lambda picks the AdviceItem overload; the bare name toJson is overloaded and could not be
  // passed as an argument.
  j["items"] = jsonio::writeList(a.Items, [](const AdviceItem& i) { return toJson(i); });
  j["plan"] = jsonio::writeTexts(a.Plan);
  j["seen"] = a.Seen;
  putIfNotEmpty(j, "problem", a.Problem);
  return j;
}

void fromJson(const Json& j, Advice& a) {
  jsonio::requireObject(j, "advice");
  read(j, "id", a.ID);
  read(j, "at", a.At);
  read(j, "source", a.Source);
  read(j, "question", a.Question);
  read(j, "summary", a.Summary);
  jsonio::readList(j, "items", a.Items, [](const Json& e, AdviceItem& i) { fromJson(e, i); });
  jsonio::readTexts(j, "plan", a.Plan);
  read(j, "seen", a.Seen);
  read(j, "problem", a.Problem);
}

OrderedJson toJson(const Update& u) {
  OrderedJson j;
  j["version"] = u.Version;
  j["url"] = u.URL;
  j["sha256"] = u.SHA256;
  j["size"] = u.Size;
  j["notes"] = u.Notes;
  return j;
}

void fromJson(const Json& j, Update& u) {
  jsonio::requireObject(j, "update");
  read(j, "version", u.Version);
  read(j, "url", u.URL);
  read(j, "sha256", u.SHA256);
  read(j, "size", u.Size);
  read(j, "notes", u.Notes);
}

OrderedJson toJson(const State& s) {
  OrderedJson j;
  j["media"] = jsonio::writeList(s.Media, [](const Media& m) { return toJson(m); });
  j["campaigns"] = jsonio::writeList(s.Campaigns, [](const MyCampaign& c) { return toJson(c); });
  j["actions"] = jsonio::writeList(s.Actions, [](const Action& a) { return toJson(a); });
  j["advice"] = jsonio::writeList(s.Advice, [](const Advice& a) { return toJson(a); });
  j["lastDaily"] = s.LastDaily;
  // Starts as an explicit object, because a default-made JSON value is null: with no regions the
  // file gets {} and not null.
  OrderedJson regions = OrderedJson::object();
  for (const auto& [k, v] : s.Regions) regions[k] = v;  // std::map keeps keys sorted
  j["regions"] = std::move(regions);
  return j;
}

void fromJson(const Json& j, State& s) {
  jsonio::requireObject(j, "state");
  jsonio::readList(j, "media", s.Media, [](const Json& e, Media& m) { fromJson(e, m); });
  jsonio::readList(j, "campaigns", s.Campaigns, [](const Json& e, MyCampaign& c) { fromJson(e, c); });
  jsonio::readList(j, "actions", s.Actions, [](const Json& e, Action& a) { fromJson(e, a); });
  jsonio::readList(j, "advice", s.Advice, [](const Json& e, Advice& a) { fromJson(e, a); });
  read(j, "lastDaily", s.LastDaily);
  read(j, "regions", s.Regions);
}

// Takes the entry by value so that it can be moved into the journal. Entries are kept in the order
// of the calls, the newest last; At is not looked at.
void appendAction(State& s, Action a) {
  if (!s.Actions) s.Actions.emplace();
  auto& journal = *s.Actions;
  journal.push_back(std::move(a));
  // Trims from the front, where the oldest entries are. Usually one goes (301 become 300), but a
  // longer list from a file is cut at once: 350 loaded plus 1 new drops 51.
  if (journal.size() > kMaxActions)
    journal.erase(journal.begin(), journal.end() - static_cast<std::ptrdiff_t>(kMaxActions));
}

}  // namespace qa
