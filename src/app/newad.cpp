// New-ad checking and creation: the local form rules, the wilaya-to-region
// resolution with its cache in the state, and the check and create handlers
// that share one preparation, so every rule that guards the check also
// guards the creation.

#include "app/newad.hpp"

#include <chrono>
#include <cstdint>
#include <limits>
#include <optional>
#include <string_view>

#include "app/app.hpp"
#include "core/text.hpp"
#include "core/wilayas.hpp"
#include "server/json_io.hpp"
#include "zernio/ads.hpp"

namespace qa {

using namespace std::chrono_literals;

namespace {

constexpr std::int64_t kBodyLimit = 65536;
constexpr std::size_t kMaxWilayas = 58;
constexpr double kMinBudget = 1;
constexpr double kMaxBudget = 10'000'000;

// Accepts 16 to 64 lowercase hex digits and hyphens, so a lowercase UUID with its 36 characters
// passes and one with capitals does not. The key ends up in the string handleCreate gives to
// Create.
bool requestKeyOK(std::string_view key) {
  if (key.size() < 16 || key.size() > 64) return false;
  for (const char c : key) {
    const bool ok = (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || c == '-';
    if (!ok) return false;
  }
  return true;
}

bool digit(char c) { return c >= '0' && c <= '9'; }

// Four digits, hyphen, two digits, hyphen, two digits.
bool dateForm(std::string_view s) {
  if (s.size() != 10 || s[4] != '-' || s[7] != '-') return false;
  // Every position except the hyphens at 4 and 7. This judges the form alone: 2025-02-30 passes
  // and is left to calendarDay.
  for (const std::size_t i : {0, 1, 2, 3, 5, 6, 8, 9}) {
    if (!digit(s[i])) return false;
  }
  return true;
}

// Expects digits that dateForm has already checked. The callers pass at most four of them, so the
// int cannot overflow.
int number(std::string_view s) {
  int n = 0;
  for (const char c : s) n = n * 10 + (c - '0');
  return n;
}

// The calendar day of a date of the right form. A date that names no day
// (the 30th of February, month 13, day 00) is carried over the way a
// calendar counts on: 2025-02-30 is 2025-03-02, 2025-13-01 is 2026-01-01.
std::chrono::sys_days calendarDay(std::string_view s) {
  using namespace std::chrono;
  int y = number(s.substr(0, 4));
  int m = number(s.substr(5, 2));  // 0..99
  const int d = number(s.substr(8, 2));
  // Month 0 is December of the year before; months past 12 run on.
  const int months = y * 12 + (m - 1);
  // Division in C++ cuts toward zero, so negative month counts are rounded down by hand. Month 00
  // of year 0000 gives months = -1, then y = -1 and m = 12; plain division would give year 0.
  y = months >= 0 ? months / 12 : -((-months + 11) / 12);
  // Lands in 1..12 whatever was typed. For 2025-13, months is 24312, y is 2026 and m is 1.
  m = months - y * 12 + 1;
  const sys_days first = year_month_day{year{y}, month{static_cast<unsigned>(m)}, day{1}};
  // Counting from the first of the month carries odd days over: day 00 steps back one day, so
  // 2025-03-00 is 2025-02-28.
  return first + days{d - 1};
}

bool oneOf(const std::string& s, std::initializer_list<std::string_view> words) {
  for (const auto w : words) {
    if (s == w) return true;
  }
  return false;
}

std::string trimCut(const std::string& s, std::size_t chars) { return cutCodePoints(trim(s), chars); }

}  // namespace

// Returns the sentence for the first broken rule, or an empty string when the form passes. It also
// trims and shortens the texts in place, and prepare builds the ad from that same form, so what
// was checked is what is sent. The order matters for media, whose status is read after mediaFound
// has been confirmed.
std::string formProblem(AdForm& form, bool mediaFound, Instant now, const Config& cfg, const Media& media) {
  form.Name = trimCut(form.Name, 120);
  form.Headline = trimCut(form.Headline, 100);
  form.Body = trimCut(form.Body, 1000);
  form.Welcome = trimCut(form.Welcome, 300);
  form.Prefill = trimCut(form.Prefill, 200);

  if (!requestKeyOK(form.RequestKey)) return kBadRequest;
  if (form.Name.empty() || form.Headline.empty() || form.Body.empty()) return "اكتب اسم الحملة والعنوان والنص.";
  if (!oneOf(form.Destination, {"messenger", "whatsapp", "instagram_direct"})) return "اختر أين يكتب لك الزبون.";
  if (!mediaFound) return "اختر صورة أو فيديو.";
  if (media.Status != "ready") return "الفيديو مازال يتجهّز عند فيسبوك. استنى دقيقة.";
  if (!oneOf(form.BudgetType, {"daily", "lifetime"})) return "اختر نوع الميزانية.";
  // Written as a negated range so that NaN, which fails both comparisons, is refused too.
  if (!(form.Budget >= kMinBudget && form.Budget <= kMaxBudget)) return "الميزانية غير صحيحة.";

  // Zero stands for a bound that is not set, so the order of the two is compared when both are
  // set: 0 and 40 pass, 30 and 25 do not.
  const auto ageOK = [](std::int64_t age) { return age == 0 || (age >= 18 && age <= 65); };
  if (!ageOK(form.AgeMin) || !ageOK(form.AgeMax) || (form.AgeMin > 0 && form.AgeMax > 0 && form.AgeMax < form.AgeMin)) {
    return "العمر بين 18 و65.";
  }

  if (form.WilayaIDs.size() > kMaxWilayas) return kBadRequest;
  for (const std::int64_t id : form.WilayaIDs) {
    // The range is tested before the narrowing cast. Without it 4294967297 would become 1 in a
    // 32-bit int and pass as a known wilaya.
    if (id < 1 || id > std::numeric_limits<int>::max() || wilayaByID(static_cast<int>(id)) == nullptr) {
      return "ولاية غير معروفة.";
    }
  }

  const std::string today = localDate(now);
  for (const std::string* date : {&form.StartDate, &form.EndDate}) {
    // The form is checked first because comparing dates as text follows the calendar when both are
    // zero-padded with the year in front. An empty date is allowed here.
    if (!date->empty() && (!dateForm(*date) || *date < today)) return "التاريخ لازم يكون اليوم أو بعده.";
  }

  // Stays 1 for a daily budget, so the division further down leaves that budget as it is.
  std::int64_t days = 1;
  if (form.BudgetType == "lifetime") {
    if (form.EndDate.empty()) return "الميزانية الكلية تحتاج تاريخ النهاية.";
    const auto start = calendarDay(form.StartDate.empty() ? std::string_view(today) : std::string_view(form.StartDate));
    const auto end = calendarDay(form.EndDate);
    // Compares days after carrying over, which text comparison would miss: a start of 2025-02-30
    // is 2 March, so an end of 2025-03-01 is refused. An equal day is refused as well, so a
    // lifetime budget spans at least two days.
    if (end <= start) return "تاريخ النهاية لازم يكون بعد البداية.";
    // Whole calendar days apart, so the hours are an exact multiple of 24;
    // both the first and the last day are counted.
    days = (end - start).count() + 1;
  }

  const double cap = cfg.dailyCap();
  // A lifetime budget is spread evenly: 3000 from 1 to 3 March is 3 days, so 1000 is held against
  // the cap. Exactly the cap passes.
  if (form.Budget / static_cast<double>(days) > cap) {
    return "أكثر من حدك اليومي (" + plainNumber(cap) + " " + cfg.Currency + " في اليوم). غيّره في الإعدادات إذا أردت.";
  }
  return {};
}

// Gives one key per id, in the order of the ids, or the user's sentence for the first id that
// fails. Keys found before a failure stay in the state, so a retry does not ask for them again.
std::expected<std::vector<std::string>, std::string> App::regionKeys(const Context& ctx, const Ads& client,
                                                                     const std::vector<std::int64_t>& wilayaIDs) {
  std::vector<std::string> keys;
  keys.reserve(wilayaIDs.size());
  for (const std::int64_t id : wilayaIDs) {
    const std::string cacheKey = std::to_string(id);
    // An empty string means there is no key yet. The lookup at Zernio runs after this read has
    // ended and before the change that stores its result, not inside either.
    std::string key = read([&](const Config&, const State& state) {
      const auto it = state.Regions.find(cacheKey);
      return it != state.Regions.end() ? it->second : std::string();
    });
    if (key.empty()) {
      const Wilaya* w = id >= 1 && id <= std::numeric_limits<int>::max() ? wilayaByID(static_cast<int>(id)) : nullptr;
      if (w == nullptr) return std::unexpected(std::string("ولاية غير معروفة."));
      auto found = client.RegionKey(ctx, w->NameFr);
      if (!found) {
        return std::unexpected("ما قدرناش نلقاو ولاية " + std::string(w->NameAr) +
                               " عند فيسبوك: " + problem("Zernio", found.error()));
      }
      // The lookup succeeded but named no region. Nothing is cached, so the next try asks again.
      if (found->empty()) {
        return std::unexpected("فيسبوك ما يعرفش ولاية " + std::string(w->NameAr) + " كمنطقة. نحّيها وجرّب.");
      }
      key = std::move(*found);
      // Copies the key into the state, which has to happen before the key is moved into the list
      // below.
      change([&](Config&, State& state) { state.Regions[cacheKey] = key; });
    }
    keys.push_back(std::move(key));
  }
  return keys;
}

// An empty result means the error answer has already been written, so callers just return. The
// configuration is copied once, and the media, the rules and the ad body all use that one copy.
std::optional<PreparedAd> App::prepare(ServerRequest& req, ServerResponse& res) {
  auto cfgCopy = requireAds(res);
  if (!cfgCopy) return std::nullopt;
  AdForm form;
  if (!decode(res, req, kBodyLimit, form)) return std::nullopt;
  const std::optional<Media> media = mediaByID(form.MediaID, *cfgCopy);
  // An empty Media fills in when none was found; formProblem learns of that through its flag and
  // refuses the form before looking at the media.
  const Media chosen = media.value_or(Media{});
  if (const std::string why = formProblem(form, media.has_value(), now(), *cfgCopy, chosen); !why.empty()) {
    writeError(res, 400, why);
    return std::nullopt;
  }
  Ads client = ads(*cfgCopy);
  auto keys = regionKeys(req.ctx, client, form.WilayaIDs);
  if (!keys) {
    writeError(res, 502, keys.error());
    return std::nullopt;
  }
  Json body = client.messagingBody(cfgCopy->PageID, cfgCopy->Currency, *keys, form, chosen);
  return PreparedAd{std::move(client), std::move(body), std::move(*cfgCopy), std::move(form), chosen};
}

// A check that finds problems is still answered with 200, and the page reads the outcome from
// "check". Previews are requested after a good check, and if they fail the list stays empty while
// the check is still sent.
void App::handleCheck(ServerRequest& req, ServerResponse& res) {
  auto p = prepare(req, res);
  if (!p) return;
  const Context ctx = req.ctx.withTimeout(120s);
  const CheckResult check = p->client.Validate(ctx, p->body);
  OrderedJson previews = OrderedJson::array();
  if (check.OK) {
    if (auto list = p->client.Previews(ctx, p->cfg.PageID, p->form, p->media)) {
      for (const auto& preview : *list) previews.push_back(toJson(preview));
    }
  }
  OrderedJson j;
  j["check"] = toJson(check);
  j["previews"] = std::move(previews);
  writeJSON(res, 200, j);
}

void App::handleCreate(ServerRequest& req, ServerResponse& res) {
  auto p = prepare(req, res);
  if (!p) return;
  const Context ctx = req.ctx.withTimeout(180s);
  // Built from the form's own key, so sending the same form again gives Create the same string.
  auto created = p->client.Create(ctx, p->body, "qalvero-ads-" + p->form.RequestKey);
  if (!created) return writeError(res, 502, problem("Zernio", created.error()));
  change(
      [&](Config&, State& state) {
        const std::string& id = created->CampaignID;
        bool known = false;
        if (state.Campaigns) {
          for (const auto& c : *state.Campaigns) known = known || c.CampaignID == id;
        }
        // A campaign that is already listed adds neither a second entry nor a second "created"
        // action. The answer is still 201 in that case, and also when the id is empty.
        if (id.empty() || known) return;
        const Instant at = now();
        // LaunchedAt is left unset here; handleCampaignStatus fills it in when the campaign is
        // first switched to active.
        MyCampaign c;
        c.CampaignID = id;
        c.AdID = created->AdID;
        c.Name = p->form.Name;
        c.Destination = p->form.Destination;
        c.MediaID = p->form.MediaID;
        c.Budget = p->form.Budget;
        c.BudgetType = p->form.BudgetType;
        c.CreatedAt = at;
        if (!state.Campaigns) state.Campaigns.emplace();
        state.Campaigns->push_back(std::move(c));

        Action a;
        a.At = at;
        a.Kind = "created";
        a.CampaignID = id;
        a.Name = p->form.Name;
        appendAction(state, std::move(a));
      },
      Dashboard::Forget);
  writeJSON(res, 201, toJson(*created));
}

}  // namespace qa
