// The fake Zernio: a default profile, a Facebook page and a Meta ads
// connection with one DZD ad account, four campaigns whose figures are made up
// per day (so any date range and the daily rows agree), presigned uploads on
// the fake itself, videos that finish processing after a few polls, region
// search, validation, creation and previews. Ids and names: fake_data.hpp.
//
// It is strict where a real service would be: unknown ids answer 404, bodies
// must be declared as JSON, required keys must be there, a presigned address
// only takes the content type it was made for.

#include <chrono>
#include <cmath>
#include <cstdio>
#include <ctime>
#include <map>
#include <mutex>
#include <set>

#include "core/text.hpp"
#include "fakes/fake_data.hpp"
#include "fakes/fake_internal.hpp"
#include "platform/platform.hpp"

namespace qa::fakes {
namespace {

using json = nlohmann::json;
using ojson = nlohmann::ordered_json;
namespace chr = std::chrono;

// ---- Answers ------------------------------------------------------------------

Answer fail(int status, const std::string& message, const std::string& code = {}) {
  ojson body = {{"error", message}};
  if (!code.empty()) body["code"] = code;
  return jsonValue(body, status);
}

// The shape Zernio uses for a refused field: a message object and the field.
Answer invalid(const std::string& message, const std::string& param) {
  return jsonValue({{"error", {{"message", message}, {"type", "validation_error"}}}, {"param", param}}, 400);
}

// ---- Dates --------------------------------------------------------------------

chr::sys_days today() {
  const auto local = platform::localTime(std::time(nullptr)).fields;
  return chr::sys_days(chr::year_month_day(chr::year(local.tm_year + 1900),
                                           chr::month(static_cast<unsigned>(local.tm_mon + 1)),
                                           chr::day(static_cast<unsigned>(local.tm_mday))));
}

std::string dateText(chr::sys_days d) {
  const chr::year_month_day ymd(d);
  char buf[16];
  std::snprintf(buf, sizeof buf, "%04d-%02u-%02u", static_cast<int>(ymd.year()), static_cast<unsigned>(ymd.month()),
                static_cast<unsigned>(ymd.day()));
  return buf;
}

std::optional<chr::sys_days> parseDate(const std::string& s) {
  int y = 0;
  unsigned m = 0, d = 0;
  char extra = 0;
  if (s.size() != 10 || std::sscanf(s.c_str(), "%4d-%2u-%2u%c", &y, &m, &d, &extra) != 3) return std::nullopt;
  const chr::year_month_day ymd{chr::year{y}, chr::month{m}, chr::day{d}};
  if (!ymd.ok()) return std::nullopt;
  return chr::sys_days(ymd);
}

// An instant `ageDays` days and one hour ago, as Zernio writes it.
std::string createdTimeText(int ageDays) {
  const auto t = chr::floor<chr::seconds>(chr::system_clock::now()) - chr::hours(24 * ageDays + 1);
  const auto day = chr::floor<chr::days>(t);
  const chr::hh_mm_ss hms(t - day);
  char buf[40];
  std::snprintf(buf, sizeof buf, "%sT%02d:%02d:%02d.000Z", dateText(day).c_str(), static_cast<int>(hms.hours().count()),
                static_cast<int>(hms.minutes().count()), static_cast<int>(hms.seconds().count()));
  return buf;
}

// ---- Campaigns ------------------------------------------------------------------

struct Day {
  double spend = 0;
  long impressions = 0, reach = 0, clicks = 0, conversations = 0;
};

struct CampaignData {
  std::string id, name, adSetId, adId, adName;
  std::string status, platformStatus;
  std::vector<std::pair<std::string, std::string>> issues;  // summary, message
  double budget = 0;
  std::string budgetType, budgetLevel;
  std::string createdTime;
  int ageDays = 0;
  int deliveryStopsDaysAgo = -1;  // no delivery on this day and later; -1 never
  // Daily figures.
  double spendPerDay = 0, cpm = 0, ctr = 0, frequency = 1, costPerConversation = 1;
  bool conversationsInActionsOnly = false;
};

std::vector<CampaignData> seedCampaigns() {
  std::vector<CampaignData> out;
  {
    CampaignData c;
    c.id = data::kIssueCampaign;
    c.name = "Chaussures sport - question";
    c.adSetId = data::kIssueAdSet;
    c.adId = "120210000000000303";
    c.adName = "Chaussures - photo 1";
    c.status = "active";
    c.platformStatus = "WITH_ISSUES";
    c.issues = {{"Ad rejected",
                 "Your ad wasn't approved because it doesn't follow our Advertising Standards on "
                 "misleading claims."}};
    c.budget = 800;
    c.budgetType = "daily";
    c.budgetLevel = "adset";
    c.ageDays = 3;
    c.deliveryStopsDaysAgo = 1;
    c.spendPerDay = 800, c.cpm = 160, c.ctr = 1.1, c.frequency = 1.3, c.costPerConversation = 140;
    out.push_back(c);
  }
  {
    CampaignData c;
    c.id = data::kPoorCampaign;
    c.name = "Robe ete - WhatsApp";
    c.adSetId = data::kPoorAdSet;
    c.adId = "120210000000000302";
    c.adName = "Robe - prix";
    c.status = "active";
    c.platformStatus = "ACTIVE";
    c.budget = 700;
    c.budgetType = "daily";
    c.budgetLevel = "adset";
    c.ageDays = 6;
    c.spendPerDay = 700, c.cpm = 140, c.ctr = 0.5, c.frequency = 1.6, c.costPerConversation = 250;
    out.push_back(c);
  }
  {
    CampaignData c;
    c.id = data::kGoodCampaign;
    c.name = "Tapis salon - prix";
    c.adSetId = data::kGoodAdSet;
    c.adId = "120210000000000301";
    c.adName = "Tapis - prix 4500";
    c.status = "active";
    c.platformStatus = "ACTIVE";
    c.budget = 1000;
    c.budgetType = "daily";
    c.budgetLevel = "campaign";
    c.ageDays = 12;
    c.spendPerDay = 950, c.cpm = 180, c.ctr = 1.6, c.frequency = 1.9, c.costPerConversation = 80;
    out.push_back(c);
  }
  {
    CampaignData c;
    c.id = data::kPausedCampaign;
    c.name = "Promo Ramadan - Messenger";
    c.adSetId = data::kPausedAdSet;
    c.adId = "120210000000000304";
    c.adName = "Ramadan - video";
    c.status = "paused";
    c.platformStatus = "PAUSED";
    c.budget = 30000;
    c.budgetType = "lifetime";
    c.budgetLevel = "campaign";
    c.ageDays = 20;
    c.deliveryStopsDaysAgo = 5;
    c.spendPerDay = 1200, c.cpm = 150, c.ctr = 1.2, c.frequency = 2.4, c.costPerConversation = 110;
    c.conversationsInActionsOnly = true;
    out.push_back(c);
  }
  for (auto& c : out) c.createdTime = createdTimeText(c.ageDays);
  return out;
}

Day dayOf(const CampaignData& c, chr::sys_days d, chr::sys_days now) {
  if (c.spendPerDay <= 0) return {};
  const chr::sys_days first = now - chr::days(c.ageDays);
  if (d < first || d > now) return {};
  if (c.deliveryStopsDaysAgo >= 0 && d >= now - chr::days(c.deliveryStopsDaysAgo)) return {};
  static constexpr double kWeek[] = {1.0, 0.9, 1.1, 0.95, 1.05, 0.85, 1.15};
  const long n = d.time_since_epoch().count();
  double factor = kWeek[((n % 7) + 7) % 7];
  if (d == now) factor *= 0.4;  // the day is not over yet
  Day day;
  day.spend = round2(c.spendPerDay * factor);
  day.impressions = static_cast<long>(day.spend / c.cpm * 1000);
  day.reach = static_cast<long>(static_cast<double>(day.impressions) / c.frequency);
  day.clicks = static_cast<long>(static_cast<double>(day.impressions) * c.ctr / 100);
  day.conversations = std::lround(day.spend / c.costPerConversation);
  return day;
}

ojson metricsJson(const CampaignData& c, const Day& m) {
  const std::string conversations = std::to_string(m.conversations);
  ojson out = {
      {"spend", m.spend},
      {"impressions", m.impressions},
      {"reach", m.reach},
      {"clicks", m.clicks},
      {"ctr",
       m.impressions > 0 ? round2(static_cast<double>(m.clicks) * 100 / static_cast<double>(m.impressions)) : 0.0},
      {"cpm", m.impressions > 0 ? round2(m.spend * 1000 / static_cast<double>(m.impressions)) : 0.0},
      {"funnel", {{"messagingConversationsStarted", c.conversationsInActionsOnly ? 0 : m.conversations}}},
      // Meta writes action counts as decimal texts.
      {"actions",
       {{"link_click", std::to_string(m.clicks)},
        {"onsite_conversion.messaging_conversation_started_7d", conversations}}},
  };
  return out;
}

// ---- Uploads and videos -------------------------------------------------------------

struct Presigned {
  std::string filename, contentType;
  std::uint64_t size = 0;
  std::uint64_t received = 0;
  bool uploaded = false;
};

struct Video {
  std::string id, name;
  int polls = 0;
  bool ready = false;
};

struct Created {
  std::string answer;  // the creation answer, repeated for the same idempotency key
};

// ---- The behaviour ----------------------------------------------------------------

class Zernio final : public Behaviour {
 public:
  explicit Zernio(Endpoint self) : self_(std::move(self)) { resetLocked(); }

  void reset() override {
    std::lock_guard lock(mu_);
    resetLocked();
  }

  Answer answer(const RecordedRequest& r) override {
    const std::string path = r.path();
    std::lock_guard lock(mu_);
    if (auto rest = after(path, "/uploads/")) return upload(r, *rest);
    if (auto rest = after(path, "/files/")) return file(r, *rest);
    if (auto rest = after(path, "/oauth/")) return signIn(r, *rest);
    auto api = after(path, self_.basePath + "/");
    if (!api) return notFound(r);
    if (auto refused = checkKey(r)) return *refused;
    return route(r, "/" + *api);
  }

 private:
  // ---- Routing ----

  Answer route(const RecordedRequest& r, const std::string& p) {
    const std::string& m = r.method;
    if (m == "GET" && p == "/profiles") return profiles();
    if (m == "GET" && p == "/accounts") return accounts();
    if (m == "GET" && p == "/connect/facebook") return connect(r, "facebook");
    if (m == "GET" && p == "/connect/facebook/ads") return connect(r, "metaads");
    if (m == "POST" && p == "/media/presign") return presign(r);
    if (m == "GET" && p == "/ads/accounts") return adAccounts(r);
    if (m == "GET" && p == "/ads/accounts/finance") return finance(r);
    if (m == "GET" && p == "/ads/tree") return tree(r);
    if (m == "GET" && p == "/ads/timeline") return timeline(r);
    if (m == "GET" && p == "/ads/targeting/search") return regionSearch(r);
    if (m == "POST" && p == "/ads/images") return uploadImage(r);
    if (m == "POST" && p == "/ads/videos") return uploadVideo(r);
    if (m == "POST" && p == "/ads/messaging") return messaging(r);
    if (m == "POST" && p == "/ads/preview") return previews(r);
    if (auto rest = after(p, "/ads/videos/"); rest && m == "GET") return videoStatus(r, percentDecode(*rest));
    if (auto rest = after(p, "/ads/campaigns/"); rest && m == "PUT") {
      if (rest->ends_with("/status")) {
        return setStatus(r, percentDecode(rest->substr(0, rest->size() - std::string_view("/status").size())));
      }
      return setBudget(r, percentDecode(*rest), "campaign");
    }
    if (auto rest = after(p, "/ads/ad-sets/"); rest && m == "PUT") return setBudget(r, percentDecode(*rest), "adset");
    return fail(404, "Not found: " + m + " " + p, "not_found");
  }

  std::optional<Answer> checkKey(const RecordedRequest& r) const {
    const std::string auth = r.header("Authorization");
    const std::string key = auth.starts_with("Bearer ") ? trim(auth.substr(7)) : std::string{};
    if (key.empty()) return fail(401, "Missing API key", "unauthorized");
    if (key.starts_with(data::kRefusedKeyPrefix)) return fail(401, "Invalid API key", "unauthorized");
    return std::nullopt;
  }

  // The ads connection and, when `needAdAccount`, the ad account of the query.
  std::optional<Answer> checkAccount(const RecordedRequest& r, bool needAdAccount) const {
    const std::string account = r.query("accountId");
    if (account.empty()) return fail(400, "accountId is required", "invalid_request");
    if (account != data::kAdsAccountId) return fail(404, "Ads account not found", "not_found");
    const std::string adAccount = r.query("adAccountId");
    if (adAccount.empty() && needAdAccount) return fail(400, "adAccountId is required", "invalid_request");
    if (!adAccount.empty() && adAccount != data::kAdAccountId) return fail(404, "Ad account not found", "not_found");
    return std::nullopt;
  }

  std::optional<Answer> checkBodyAccount(const json& body) const {
    if (text(body, "accountId") != data::kAdsAccountId) return invalid("Unknown ads account", "accountId");
    if (text(body, "adAccountId") != data::kAdAccountId) return invalid("Unknown ad account", "adAccountId");
    return std::nullopt;
  }

  // ---- Account level ----

  Answer profiles() const {
    return jsonValue({{"profiles",
                       {{{"_id", data::kProfileId},
                         {"name", "Default Profile"},
                         {"description", ""},
                         {"color", "#ffeda0"},
                         {"isDefault", true},
                         {"createdAt", "2024-07-24T09:12:01.000Z"}}}}});
  }

  Answer accounts() const {
    ojson page = {{"_id", data::kPageAccountId},
                  {"platform", "facebook"},
                  {"profileId", data::kProfileId},
                  {"username", "boutique.amina"},
                  {"displayName", "Amina Benali"},
                  {"platformUserId", std::string(data::kPageId)},
                  {"isActive", true},
                  {"metadata",
                   {{"selectedPageId", data::kPageId},
                    {"selectedPageName", data::kPageName},
                    {"pageCategory", "Clothing store"}}}};
    ojson ads = {{"_id", data::kAdsAccountId},
                 {"platform", "metaads"},
                 {"profileId", data::kProfileId},
                 {"username", ""},
                 {"displayName", data::kAdsAccountName},
                 {"platformUserId", "10229876543210987"},
                 {"isActive", true},
                 {"metadata", ojson::object()}};
    return jsonValue({{"accounts", {page, ads}}});
  }

  Answer connect(const RecordedRequest& r, const std::string& platform) const {
    if (r.query("profileId") != data::kProfileId) return fail(404, "Profile not found", "not_found");
    const std::string redirect = r.query("redirect_url");
    if (redirect.empty()) return fail(400, "redirect_url is required", "invalid_request");
    std::string q = "platform=" + platform + "&profileId=" + percentEncode(r.query("profileId")) +
                    "&redirect_url=" + percentEncode(redirect);
    if (platform == "metaads") {
      if (r.query("loginMode").empty() || r.query("permissionLevel").empty()) {
        return fail(400, "loginMode and permissionLevel are required", "invalid_request");
      }
      const std::string pageId = r.query("pageId");
      if (!pageId.empty()) q += "&pageId=" + percentEncode(pageId);
    }
    // A sign-in address on the fake itself; the program only takes https ones,
    // so it is written https even when the fake runs plain (it then works in
    // https mode only, and never leaves the machine either way).
    const std::string host = self_.origin.substr(self_.origin.find("://") + 3);
    return jsonValue({{"authUrl", "https://" + host + "/oauth/authorize?" + q}});
  }

  // The sign-in page: agrees at once and sends the browser back.
  Answer signIn(const RecordedRequest& r, const std::string& rest) const {
    if (rest != "authorize" || r.method != "GET") return notFound(r);
    const std::string redirect = r.query("redirect_url");
    if (redirect.empty()) return fail(400, "redirect_url is required", "invalid_request");
    Answer a;
    a.status = 302;
    a.headers.push_back({"Location", redirect + (redirect.find('?') == std::string::npos ? "?" : "&") +
                                         "connected=" + percentEncode(r.query("platform"))});
    return a;
  }

  Answer presign(const RecordedRequest& r) {
    const auto body = jsonObjectBody(r);
    if (!body) return invalid("A JSON body is required", "body");
    const std::string filename = text(*body, "filename");
    const std::string contentType = text(*body, "contentType");
    if (filename.empty()) return invalid("filename is required", "filename");
    if (contentType.empty()) return invalid("contentType is required", "contentType");
    const auto size = body->find("size");
    if (size == body->end() || !size->is_number_integer() || size->get<std::int64_t>() <= 0) {
      return invalid("size must be a positive whole number of bytes", "size");
    }
    if (size->get<std::int64_t>() > (std::int64_t{5} << 30)) return invalid("File too large", "size");
    const std::string token = nextToken();
    presigned_[token] =
        Presigned{filename, contentType, static_cast<std::uint64_t>(size->get<std::int64_t>()), 0, false};
    const std::string name = percentEncode(filename);
    return jsonValue({{"uploadUrl", self_.origin + "/uploads/" + token + "/" + name},
                      {"publicUrl", self_.origin + "/files/" + token + "/" + name},
                      {"key", "uploads/" + token + "/" + filename},
                      {"expiresIn", 3600}});
  }

  // PUT of the bytes to a presigned address (never recorded whole: the
  // server hashed them while they came in).
  Answer upload(const RecordedRequest& r, const std::string& rest) {
    const std::string token = rest.substr(0, rest.find('/'));
    const auto it = presigned_.find(token);
    auto s3Error = [](int status, const std::string& code, const std::string& message) {
      Answer a;
      a.status = status;
      a.headers.push_back({"Content-Type", "application/xml"});
      a.body = "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<Error><Code>" + code + "</Code><Message>" + message +
               "</Message></Error>";
      return a;
    };
    if (r.method != "PUT") return s3Error(405, "MethodNotAllowed", "The specified method is not allowed.");
    if (it == presigned_.end())
      return s3Error(403, "AccessDenied",
                     "Request has expired or was never signed. (Fake: POST /media/presign first, or script this PUT.)");
    if (!r.header("Authorization").empty()) {
      return s3Error(400, "InvalidArgument", "Only one auth mechanism allowed.");
    }
    if (r.header("Content-Type") != it->second.contentType) {
      return s3Error(403, "SignatureDoesNotMatch",
                     "The request signature we calculated does not match the signature you provided.");
    }
    it->second.received = r.bodySize;
    it->second.uploaded = true;
    Answer a;
    a.headers.push_back({"ETag", "\"" + r.bodySha256.substr(0, 32) + "\""});
    return a;
  }

  // Files handed out as public or thumbnail addresses.
  Answer file(const RecordedRequest& r, const std::string& rest) const {
    if (r.method != "GET") return notFound(r);
    Answer a;
    if (auto image = after(rest, "images/")) {
      const std::string hash = image->substr(0, image->find('.'));
      const auto it = images_.find(hash);
      if (it == images_.end()) return notFound(r);
      a.headers.push_back({"Content-Type", "image/jpeg"});
      a.body = it->second;
      return a;
    }
    if (after(rest, "thumbs/")) {
      a.headers.push_back({"Content-Type", "image/jpeg"});
      a.body = tinyJpeg();
      return a;
    }
    // Uploaded files are not kept; their size tells that they arrived.
    const auto it = presigned_.find(rest.substr(0, rest.find('/')));
    if (it == presigned_.end() || !it->second.uploaded) return notFound(r);
    a.headers.push_back({"Content-Type", it->second.contentType});
    a.headers.push_back({"X-Fake-Upload-Size", std::to_string(it->second.received)});
    return a;
  }

  // ---- Reporting ----

  Answer adAccounts(const RecordedRequest& r) const {
    if (auto refused = checkAccount(r, false)) return *refused;
    ojson list = ojson::array();
    list.push_back({{"id", data::kAdAccountId},
                    {"name", data::kAdAccountName},
                    {"currency", data::kCurrency},
                    {"accountStatus", 1},
                    {"timezoneName", data::kTimezone},
                    {"businessName", "Boutique Amina SARL"}});
    if (r.query("inScopeOnly") != "true") {
      // Outside the scope the user granted.
      list.push_back({{"id", "act_3141592653589793"},
                      {"name", "Old shop (USD)"},
                      {"currency", "USD"},
                      {"accountStatus", 2},
                      {"timezoneName", "Europe/Paris"}});
    }
    return jsonValue({{"accounts", list}});
  }

  Answer finance(const RecordedRequest& r) const {
    if (auto refused = checkAccount(r, true)) return *refused;
    return jsonValue({{"adAccountId", data::kAdAccountId},
                      {"currency", data::kCurrency},
                      {"balance", "12500.00"},
                      {"amountSpent", "48730.50"},
                      {"spendCap", nullptr},
                      {"fundingSource", {{"displayString", data::kFunding}, {"type", "CREDIT_CARD"}}}});
  }

  struct Range {
    chr::sys_days from, to;
  };

  std::variant<Range, Answer> range(const RecordedRequest& r) const {
    const chr::sys_days now = today();
    const std::string fromText = r.query("fromDate"), toText = r.query("toDate");
    Range out{now - chr::days(6), now};
    if (!fromText.empty()) {
      const auto d = parseDate(fromText);
      if (!d) return fail(400, "fromDate must be YYYY-MM-DD", "invalid_request");
      out.from = *d;
    }
    if (!toText.empty()) {
      const auto d = parseDate(toText);
      if (!d) return fail(400, "toDate must be YYYY-MM-DD", "invalid_request");
      out.to = *d;
    }
    if (out.from > out.to) return fail(400, "fromDate is after toDate", "invalid_request");
    if (out.to - out.from > chr::days(400)) return fail(400, "The date range is too long", "invalid_request");
    return out;
  }

  Answer tree(const RecordedRequest& r) const {
    if (auto refused = checkAccount(r, true)) return *refused;
    auto asked = range(r);
    if (auto* a = std::get_if<Answer>(&asked)) return *a;
    const Range span = std::get<Range>(asked);
    const bool daily = r.query("timeIncrement") == "1";
    std::size_t limit = 50;
    if (const std::string l = r.query("limit"); !l.empty()) {
      limit = static_cast<std::size_t>(std::max(1L, std::min(100L, std::strtol(l.c_str(), nullptr, 10))));
    }
    const chr::sys_days now = today();
    ojson list = ojson::array();
    for (const auto& c : campaigns_) {
      if (list.size() >= limit) break;
      Day total;
      ojson rows = ojson::array();
      for (chr::sys_days d = span.from; d <= span.to; d += chr::days(1)) {
        const Day day = dayOf(c, d, now);
        if (day.impressions == 0) continue;
        total.spend += day.spend;
        total.impressions += day.impressions;
        total.clicks += day.clicks;
        total.conversations += day.conversations;
        if (daily) {
          ojson row = {{"date", dateText(d)}};
          row.update(metricsJson(c, day));
          rows.push_back(row);
        }
      }
      total.spend = round2(total.spend);
      total.reach = static_cast<long>(static_cast<double>(total.impressions) / (c.frequency * 1.15));
      ojson issues = ojson::array();
      for (const auto& [summary, message] : c.issues) {
        issues.push_back({{"error_code", 2446173}, {"error_summary", summary}, {"error_message", message}});
      }
      ojson campaignBudget = nullptr;
      if (c.budgetLevel == "campaign") {
        campaignBudget = {{c.budgetType == "daily" ? "dailyBudget" : "lifetimeBudget", c.budget}};
      }
      ojson entry = {{"platformCampaignId", c.id},
                     {"campaignName", c.name},
                     {"status", c.status},
                     {"platformCampaignStatus", c.platformStatus},
                     {"objective", "OUTCOME_ENGAGEMENT"},
                     {"campaignIssuesInfo", issues},
                     {"createdTime", c.createdTime},
                     {"budget", {{"amount", c.budget}, {"type", c.budgetType}}},
                     {"budgetLevel", c.budgetLevel},
                     {"campaignBudget", campaignBudget},
                     {"adSets",
                      {{{"platformAdSetId", c.adSetId},
                        {"name", c.name + " - ad set"},
                        {"ads", {{{"platformAdId", c.adId}, {"name", c.adName}, {"status", c.status}}}}}}},
                     {"adCount", 1},
                     {"metrics", metricsJson(c, total)}};
      if (daily) entry["daily"] = rows;
      list.push_back(entry);
    }
    return jsonValue({{"campaigns", list}, {"hasMore", false}});
  }

  Answer timeline(const RecordedRequest& r) const {
    if (auto refused = checkAccount(r, true)) return *refused;
    auto asked = range(r);
    if (auto* a = std::get_if<Answer>(&asked)) return *a;
    const Range span = std::get<Range>(asked);
    const chr::sys_days now = today();
    ojson rows = ojson::array();
    for (chr::sys_days d = span.from; d <= span.to; d += chr::days(1)) {
      Day sum;
      for (const auto& c : campaigns_) {
        const Day day = dayOf(c, d, now);
        sum.spend += day.spend;
        sum.impressions += day.impressions;
        sum.reach += day.reach;
        sum.clicks += day.clicks;
        sum.conversations += day.conversations;
      }
      sum.spend = round2(sum.spend);
      CampaignData plain;
      ojson row = {{"date", dateText(d)}};
      row.update(metricsJson(plain, sum));
      rows.push_back(row);
    }
    return jsonValue({{"rows", rows}});
  }

  // ---- Control ----

  CampaignData* campaign(const std::string& id) {
    for (auto& c : campaigns_) {
      if (c.id == id) return &c;
    }
    return nullptr;
  }

  Answer setStatus(const RecordedRequest& r, const std::string& id) {
    CampaignData* c = campaign(id);
    if (!c) return fail(404, "Campaign not found", "not_found");
    const auto body = jsonObjectBody(r);
    if (!body) return invalid("A JSON body is required", "body");
    if (text(*body, "platform") != "facebook") return invalid("platform must be facebook", "platform");
    const std::string status = text(*body, "status");
    if (status != "active" && status != "paused") return invalid("status must be active or paused", "status");
    c->status = status;
    c->platformStatus = c->issues.empty() ? asciiUpper(status) : "WITH_ISSUES";
    return jsonValue({{"success", true}, {"platformCampaignId", c->id}, {"status", status}});
  }

  Answer setBudget(const RecordedRequest& r, const std::string& id, const std::string& level) {
    CampaignData* c = nullptr;
    for (auto& each : campaigns_) {
      if ((level == "campaign" ? each.id : each.adSetId) == id) c = &each;
    }
    if (!c) return fail(404, level == "campaign" ? "Campaign not found" : "Ad set not found", "not_found");
    const auto body = jsonObjectBody(r);
    if (!body) return invalid("A JSON body is required", "body");
    if (text(*body, "platform") != "facebook") return invalid("platform must be facebook", "platform");
    const auto budget = body->find("budget");
    if (budget == body->end() || !budget->is_object()) return invalid("budget is required", "budget");
    const auto amount = budget->find("amount");
    if (amount == budget->end() || !amount->is_number() || amount->get<double>() <= 0) {
      return invalid("budget.amount must be a positive number", "budget");
    }
    const std::string type = text(*budget, "type");
    if (type != "daily" && type != "lifetime") return invalid("budget.type must be daily or lifetime", "budget");
    if (c->budgetLevel != level) {
      return fail(400,
                  level == "campaign" ? "This campaign has no campaign budget; change the ad set budget instead"
                                      : "This ad set uses the campaign budget; change the campaign budget instead",
                  "budget_level");
    }
    if (type != c->budgetType) return fail(400, "The budget type cannot be changed", "budget_type");
    c->budget = amount->get<double>();
    return jsonValue({{"success", true}, {"id", id}, {"budget", {{"amount", c->budget}, {"type", type}}}});
  }

  // ---- Media ----

  Answer uploadImage(const RecordedRequest& r) {
    const auto body = jsonObjectBody(r);
    if (!body) return invalid("A JSON body is required", "body");
    if (auto refused = checkBodyAccount(*body)) return *refused;
    const auto bytes = base64Decode(text(*body, "imageBase64"));
    if (!bytes || bytes->empty()) return invalid("imageBase64 must be standard Base64 image data", "imageBase64");
    const std::string filename = text(*body, "filename");
    if (filename.empty()) return invalid("filename is required", "filename");
    const bool jpeg = bytes->size() >= 3 && bytes->compare(0, 3, "\xFF\xD8\xFF") == 0;
    const bool png = bytes->starts_with("\x89PNG");
    if (!jpeg && !png) {
      return fail(400, "Meta could not read the image", "invalid_image");
    }
    const std::string hash = sha256Hex(*bytes).substr(0, 32);
    images_[hash] = *bytes;
    return jsonValue(
        {{"image", {{"hash", hash}, {"url", self_.origin + "/files/images/" + hash + ".jpg"}, {"name", filename}}}});
  }

  Answer uploadVideo(const RecordedRequest& r) {
    const auto body = jsonObjectBody(r);
    if (!body) return invalid("A JSON body is required", "body");
    if (auto refused = checkBodyAccount(*body)) return *refused;
    const std::string url = text(*body, "videoUrl");
    if (url.empty()) return invalid("videoUrl is required", "videoUrl");
    const auto rest = after(url, self_.origin + "/files/");
    const auto it = rest ? presigned_.find(rest->substr(0, rest->find('/'))) : presigned_.end();
    if (it == presigned_.end() || !it->second.uploaded || it->second.received == 0) {
      return fail(400, "Could not fetch the video from videoUrl", "video_fetch_failed");
    }
    Video v;
    v.id = std::to_string(1020000000000001ULL + videos_.size());
    v.name = text(*body, "name");
    const auto async = body->find("async");
    v.ready = !(async != body->end() && async->is_boolean() && async->get<bool>());
    videos_[v.id] = v;
    return jsonValue({{"video", videoJson(v)}});
  }

  ojson videoJson(const Video& v) const {
    return {{"id", v.id},
            {"title", v.name},
            {"status", v.ready ? "ready" : "processing"},
            {"thumbnailUrl", v.ready ? self_.origin + "/files/thumbs/" + v.id + ".jpg" : ""}};
  }

  Answer videoStatus(const RecordedRequest& r, const std::string& id) {
    if (auto refused = checkAccount(r, false)) return *refused;
    const auto it = videos_.find(id);
    if (it == videos_.end()) return fail(404, "Video not found", "not_found");
    Video& v = it->second;
    if (!v.ready && ++v.polls >= data::kVideoReadyAfterPolls) v.ready = true;
    return jsonValue(videoJson(v));
  }

  // ---- Ads ----

  Answer regionSearch(const RecordedRequest& r) const {
    if (auto refused = checkAccount(r, false)) return *refused;
    if (r.query("dimension") != "geo") return fail(400, "Only the geo dimension is supported", "invalid_request");
    const std::string q = fold(r.query("q"));
    if (q.empty()) return fail(400, "q is required", "invalid_request");
    const std::string country = r.query("countryCode");
    ojson results = ojson::array();
    if (country.empty() || country == "DZ") {
      for (std::size_t i = 0; i < std::size(kWilayaNames); ++i) {
        if (fold(kWilayaNames[i]).find(q) == std::string::npos) continue;
        const int key = 2380 + static_cast<int>(i) + 1;
        results.push_back({{"id", key},
                           {"key", std::to_string(key)},
                           {"name", kWilayaNames[i]},
                           {"type", "region"},
                           {"countryCode", "DZ"},
                           {"countryName", "Algeria"}});
      }
    }
    std::size_t limit = 25;
    if (const std::string l = r.query("limit"); !l.empty()) limit = std::strtoul(l.c_str(), nullptr, 10);
    if (results.size() > limit) results.erase(results.begin() + static_cast<std::ptrdiff_t>(limit), results.end());
    return jsonValue({{"results", results}});
  }

  // The reason a messaging body cannot make an ad, or nullopt.
  std::optional<Answer> checkMessaging(const json& b) const {
    if (auto refused = checkBodyAccount(b)) return refused;
    for (const char* key : {"name", "headline", "body"}) {
      if (trim(text(b, key)).empty()) return invalid(std::string(key) + " is required", key);
    }
    const std::string destination = text(b, "destination");
    if (destination != "messenger" && destination != "whatsapp" && destination != "instagram_direct") {
      return invalid("destination must be messenger, whatsapp or instagram_direct", "destination");
    }
    const auto amount = b.find("budgetAmount");
    if (amount == b.end() || !amount->is_number() || amount->get<double>() <= 0) {
      return invalid("budgetAmount must be a positive number", "budgetAmount");
    }
    const std::string budgetType = text(b, "budgetType");
    if (budgetType != "daily" && budgetType != "lifetime") {
      return invalid("budgetType must be daily or lifetime", "budgetType");
    }
    if (budgetType == "lifetime" && text(b, "endDate").empty()) {
      return invalid("A lifetime budget needs an end date", "endDate");
    }
    if (text(b, "pageId") != data::kPageId) return invalid("The Facebook page is not connected", "pageId");
    if (b.contains("currency") && text(b, "currency") != data::kCurrency) {
      return invalid("currency does not match the ad account", "currency");
    }
    const bool image = !text(b, "imageUrl").empty();
    const auto video = b.find("video");
    const bool hasVideo = video != b.end();
    if (image == hasVideo) return invalid("Give either imageUrl or video", image ? "video" : "imageUrl");
    if (hasVideo) {
      const std::string id = text(*video, "id");
      const auto it = videos_.find(id);
      if (it == videos_.end()) return invalid("Unknown video", "video");
      if (!it->second.ready) return invalid("The video is still processing", "video");
    }
    const auto regions = b.find("regions");
    const auto countries = b.find("countries");
    if (regions != b.end()) {
      if (!regions->is_array() || regions->empty()) return invalid("regions must be a non-empty list", "regions");
      for (const auto& region : *regions) {
        if (text(region, "key").empty()) return invalid("Every region needs a key", "regions");
      }
    } else if (countries == b.end() || !countries->is_array() || countries->empty()) {
      return invalid("Give regions or countries", "countries");
    }
    const auto age = [&](const char* key) -> std::optional<long> {
      const auto it = b.find(key);
      if (it == b.end()) return std::nullopt;
      if (!it->is_number_integer()) return -1;
      return it->get<long>();
    };
    const auto ageMin = age("ageMin"), ageMax = age("ageMax");
    if (ageMin && (*ageMin < 13 || *ageMin > 65)) return invalid("ageMin must be between 13 and 65", "ageMin");
    if (ageMax && (*ageMax < 13 || *ageMax > 65)) return invalid("ageMax must be between 13 and 65", "ageMax");
    if (ageMin && ageMax && *ageMin > *ageMax) return invalid("ageMin is above ageMax", "ageMin");
    if (b.contains("gender") && text(b, "gender") != "male" && text(b, "gender") != "female") {
      return invalid("gender must be male or female", "gender");
    }
    if (b.contains("welcomeMessage") && trim(text(b["welcomeMessage"], "text")).empty()) {
      return invalid("welcomeMessage.text is required", "welcomeMessage");
    }
    return std::nullopt;
  }

  Answer messaging(const RecordedRequest& r) {
    const auto body = jsonObjectBody(r);
    if (!body) return invalid("A JSON body is required", "body");
    if (auto refused = checkMessaging(*body)) return *refused;
    const auto dry = body->find("validateOnly");
    if (dry != body->end() && dry->is_boolean() && dry->get<bool>()) {
      return jsonValue({{"success", true},
                        {"message", "Validation passed. No objects were created."},
                        {"results",
                         {{"campaign", {{"valid", true}}},
                          {"adSet", {{"valid", true}}},
                          {"creative", {{"valid", true}}},
                          {"ad", {{"valid", true}}}}}});
    }
    const std::string key = r.header("Idempotency-Key");
    if (!key.empty()) {
      if (const auto it = created_.find(key); it != created_.end()) return jsonAnswer(it->second.answer, 201);
    }
    CampaignData c;
    const std::uint64_t n = nextCreated_++;
    c.id = std::to_string(n);
    c.adSetId = std::to_string(n + 100000);
    c.adId = std::to_string(n + 200000);
    c.name = text(*body, "name");
    c.adName = text(*body, "headline");
    c.status = asciiLower(text(*body, "status"));
    if (c.status.empty()) c.status = "active";
    c.platformStatus = asciiUpper(c.status);
    c.budget = (*body)["budgetAmount"].get<double>();
    c.budgetType = text(*body, "budgetType");
    c.budgetLevel = "campaign";
    c.createdTime = createdTimeText(0);
    campaigns_.insert(campaigns_.begin(), c);
    ojson warnings = ojson::array();
    if (c.budgetType == "daily" && c.budget < 300) {
      warnings.push_back({{"code", "LOW_BUDGET"}, {"message", "The daily budget is low; delivery may be limited."}});
    }
    const std::string answer = ojson{
        {"success", true},
        {"platformCampaignId", c.id},
        {"ad", {{"platformCampaignId", c.id}, {"platformAdSetId", c.adSetId}, {"platformAdId", c.adId}}},
        {"warnings", warnings}}.dump(-1, ' ', false, json::error_handler_t::replace);
    if (!key.empty()) created_[key] = Created{answer};
    return jsonAnswer(answer, 201);
  }

  Answer previews(const RecordedRequest& r) {
    const auto body = jsonObjectBody(r);
    if (!body) return invalid("A JSON body is required", "body");
    if (auto refused = checkBodyAccount(*body)) return *refused;
    const auto formats = body->find("formats");
    if (formats == body->end() || !formats->is_array() || formats->empty()) {
      return invalid("formats must be a non-empty list", "formats");
    }
    const json spec = body->value("creativeSpec", json::object()).value("object_story_spec", json::object());
    if (text(spec, "page_id") != data::kPageId) return invalid("The Facebook page is not connected", "page_id");
    if (!spec.contains("link_data") && !spec.contains("video_data")) {
      return invalid("object_story_spec needs link_data or video_data", "creativeSpec");
    }
    static const std::set<std::string> kFormats = {"MOBILE_FEED_STANDARD", "DESKTOP_FEED_STANDARD",
                                                   "INSTAGRAM_STANDARD", "INSTAGRAM_STORY", "FACEBOOK_STORY_MOBILE"};
    ojson list = ojson::array();
    for (const auto& f : *formats) {
      if (!f.is_string() || !kFormats.contains(f.get<std::string>())) return invalid("Unknown format", "formats");
      const std::string format = f.get<std::string>();
      const std::string d = base64Encode(format + ":" + std::to_string(++previewCount_));
      std::string token;
      for (char ch : d) token += (ch == '+' ? '-' : ch == '/' ? '_' : ch == '=' ? 'A' : ch);
      const bool instagram = format.starts_with("INSTAGRAM");
      list.push_back(
          {{"format", format},
           {"html", "<iframe src=\"https://www.facebook.com/ads/api/preview_iframe.php?d=AQ" + token + "&amp;t=AQ" +
                        token.substr(0, 12) + "\" width=\"" + (instagram ? "326" : "335") + "\" height=\"" +
                        (instagram ? "540" : "450") + "\" scrolling=\"yes\" style=\"border: none;\"></iframe>"}});
    }
    return jsonValue({{"previews", list}});
  }

  // ---- State ----

  static std::string fold(std::string_view s) {
    static const std::pair<std::string_view, char> kAccents[] = {
        {"é", 'e'}, {"è", 'e'}, {"ê", 'e'}, {"ë", 'e'}, {"É", 'e'}, {"ï", 'i'}, {"î", 'i'},
        {"â", 'a'}, {"à", 'a'}, {"ô", 'o'}, {"ç", 'c'}, {"û", 'u'}, {"ü", 'u'}};
    std::string out;
    for (std::size_t i = 0; i < s.size();) {
      bool replaced = false;
      for (const auto& [from, to] : kAccents) {
        if (s.substr(i).starts_with(from)) {
          out += to;
          i += from.size();
          replaced = true;
          break;
        }
      }
      if (!replaced) out += static_cast<char>(std::tolower(static_cast<unsigned char>(s[i++])));
    }
    return trim(out);
  }

  static constexpr std::string_view kWilayaNames[] = {"Adrar",         "Chlef",
                                                      "Laghouat",      "Oum El Bouaghi",
                                                      "Batna",         "Béjaïa",
                                                      "Biskra",        "Béchar",
                                                      "Blida",         "Bouira",
                                                      "Tamanrasset",   "Tébessa",
                                                      "Tlemcen",       "Tiaret",
                                                      "Tizi Ouzou",    "Alger",
                                                      "Djelfa",        "Jijel",
                                                      "Sétif",         "Saïda",
                                                      "Skikda",        "Sidi Bel Abbès",
                                                      "Annaba",        "Guelma",
                                                      "Constantine",   "Médéa",
                                                      "Mostaganem",    "M'Sila",
                                                      "Mascara",       "Ouargla",
                                                      "Oran",          "El Bayadh",
                                                      "Illizi",        "Bordj Bou Arréridj",
                                                      "Boumerdès",     "El Tarf",
                                                      "Tindouf",       "Tissemsilt",
                                                      "El Oued",       "Khenchela",
                                                      "Souk Ahras",    "Tipaza",
                                                      "Mila",          "Aïn Defla",
                                                      "Naâma",         "Aïn Témouchent",
                                                      "Ghardaïa",      "Relizane",
                                                      "Timimoun",      "Bordj Badji Mokhtar",
                                                      "Ouled Djellal", "Béni Abbès",
                                                      "In Salah",      "In Guezzam",
                                                      "Touggourt",     "Djanet",
                                                      "El M'Ghair",    "El Meniaa"};

  std::string nextToken() {
    std::array<std::uint8_t, 8> random{};
    (void)platform::randomBytes(random);
    return hexLower(random) + std::to_string(++tokenCount_);
  }

  void resetLocked() {
    campaigns_ = seedCampaigns();
    presigned_.clear();
    videos_.clear();
    images_.clear();
    created_.clear();
    nextCreated_ = std::stoull(std::string(data::kFirstCreatedCampaign));
    tokenCount_ = 0;
    previewCount_ = 0;
  }

  const Endpoint self_;
  std::mutex mu_;
  std::vector<CampaignData> campaigns_;
  std::map<std::string, Presigned> presigned_;
  std::map<std::string, Video> videos_;
  std::map<std::string, std::string> images_;  // hash → bytes
  std::map<std::string, Created> created_;     // idempotency key → answer
  std::uint64_t nextCreated_ = 0;
  int tokenCount_ = 0;
  int previewCount_ = 0;
};

}  // namespace

std::unique_ptr<Behaviour> makeZernio(const Endpoint& self) { return std::make_unique<Zernio>(self); }

}  // namespace qa::fakes
