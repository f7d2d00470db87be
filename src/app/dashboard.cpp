// The dashboard (campaigns, spend per day and finance of the chosen ad
// account, kept two minutes per period) and the campaign on/off switch.

#include <algorithm>
#include <charconv>
#include <cmath>
#include <future>
#include <limits>
#include <set>

#include "app/app.hpp"
#include "app/last_dashboard.hpp"
#include "core/text.hpp"
#include "server/json_io.hpp"
#include "zernio/ads.hpp"

namespace qa {

using namespace std::chrono_literals;

namespace {

constexpr auto kDashboardLife = 120s;

struct SwitchForm {
  std::string ID;
  std::string Status;
  std::string Name;
};
void fromJson(const Json& j, SwitchForm& r) {
  jsonio::requireObject(j, "campaign switch");
  jsonio::read(j, "id", r.ID);
  jsonio::read(j, "status", r.Status);
  jsonio::read(j, "name", r.Name);
}

// 7, 30 or 90; anything else (missing, unreadable, another number) is 30.
int dayCount(const std::string& text) {
  int days = 0;
  const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), days);
  if (ec != std::errc() || end != text.data() + text.size()) return 30;
  return days == 7 || days == 90 ? days : 30;
}

bool isCampaignID(const std::string& id) {
  return id.size() >= 5 && id.size() <= 30 &&
         std::all_of(id.begin(), id.end(), [](char c) { return c >= '0' && c <= '9'; });
}

OrderedJson campaignEntry(const Campaign& c, bool fromApp) {
  const std::int64_t conversations = c.Metrics.conversations();
  OrderedJson j;
  j["id"] = c.ID;
  j["name"] = c.Name;
  j["status"] = c.Status;
  j["platformStatus"] = c.PlatformStatus;
  const auto issues = c.issueTexts();
  j["issues"] = issues.empty() ? OrderedJson(nullptr) : OrderedJson(issues);
  j["budget"] = c.Budget ? toJson(*c.Budget) : OrderedJson(nullptr);
  j["ads"] = c.AdCount;
  j["spend"] = jsonio::number(round2(c.Metrics.Spend));
  j["impressions"] = wholeNumber(c.Metrics.Impressions);
  j["reach"] = wholeNumber(c.Metrics.Reach);
  j["clicks"] = wholeNumber(c.Metrics.Clicks);
  j["conversations"] = conversations;
  j["fromApp"] = fromApp;
  if (conversations > 0) {
    j["costPerConversation"] = jsonio::number(round2(c.Metrics.Spend / static_cast<double>(conversations)));
  }
  return j;
}

OrderedJson dayEntry(const DayRow& d) {
  OrderedJson j;
  j["date"] = d.Date;
  j["spend"] = jsonio::number(round2(d.Spend));
  j["impressions"] = wholeNumber(d.Impressions);
  j["clicks"] = wholeNumber(d.Clicks);
  j["conversations"] = d.conversations();
  return j;
}

OrderedJson okAnswer() {
  OrderedJson j;
  j["ok"] = true;
  return j;
}

}  // namespace

void App::handleDashboard(ServerRequest& req, ServerResponse& res) {
  // Taken before the configuration and Zernio are read: a change after this
  // point makes the answer unfit to keep (it is still sent).
  const std::uint64_t generation = dashboardGeneration();
  const auto c = requireAds(res);
  if (!c) return;
  const int days = dayCount(req.queryValue("days"));

  if (req.queryValue("fresh").empty()) {
    const auto cached = cachedDashboard(days);
    if (cached && std::chrono::steady_clock::now() - cached->at < kDashboardLife)
      return writeJSON(res, 200, *cached->data);
  }

  const Context ctx = req.ctx.withTimeout(90s);
  const Ads client = ads(*c);
  // The three reads do not depend on each other, so they wait on Zernio
  // together. When the tree fails the other two are called off: their
  // answers would not be used.
  const Context sideCtx = ctx.withCancel();
  auto timelineRead = std::async(std::launch::async, [&] { return client.Timeline(sideCtx, days); });
  auto financeRead = std::async(std::launch::async, [&] { return client.Finance(sideCtx); });
  auto tree = client.Tree(ctx, days, false);
  if (!tree) {
    sideCtx.cancel();
    return writeFailedDashboard(res, dir, days, c->AdAccountID, tree.error());
  }
  // The page can do without the spend per day and the money state; the
  // campaigns are the dashboard.
  auto timeline = timelineRead.get();
  auto finance = financeRead.get();

  const std::set<std::string> ours = read([](const Config&, const State& state) {
    std::set<std::string> ids;
    if (state.Campaigns) {
      for (const auto& mc : *state.Campaigns) ids.insert(mc.CampaignID);
    }
    return ids;
  });

  OrderedJson campaigns = OrderedJson::array();
  for (const auto& camp : *tree) {
    if (camp.ID.empty() || camp.Status == "deleted") continue;
    campaigns.push_back(campaignEntry(camp, ours.contains(camp.ID)));
  }
  OrderedJson rows = OrderedJson::array();
  if (timeline) {
    for (const auto& d : *timeline) rows.push_back(dayEntry(d));
  }

  auto answer = std::make_shared<OrderedJson>();
  OrderedJson& j = *answer;
  j["days"] = days;
  j["currency"] = c->Currency;
  j["campaigns"] = std::move(campaigns);
  j["timeline"] = std::move(rows);
  j["finance"] = finance ? toJson(*finance) : OrderedJson(nullptr);
  j["target"] = jsonio::number(c->target());
  j["cap"] = jsonio::number(c->dailyCap());

  std::shared_ptr<const OrderedJson> stored = std::move(answer);
  // A read that raced a change holds numbers from before it: neither the
  // cache nor the copy on disk keeps it.
  if (keepDashboard(days, CachedDash{std::chrono::steady_clock::now(), stored}, generation)) {
    keepLastDashboard(dir, days, c->AdAccountID, *stored, now());
  }
  writeJSON(res, 200, *stored);
}

bool App::knownCampaign(const Context& ctx, const std::string& id, const Config& c) {
  const bool ours = read([&](const Config&, const State& state) {
    return state.Campaigns && std::any_of(state.Campaigns->begin(), state.Campaigns->end(),
                                          [&](const MyCampaign& mc) { return mc.CampaignID == id; });
  });
  if (ours) return true;
  const auto tree = ads(c).Tree(ctx, 30, false);
  if (!tree) return false;
  return std::any_of(tree->begin(), tree->end(), [&](const Campaign& camp) { return camp.ID == id; });
}

void App::handleCampaignStatus(ServerRequest& req, ServerResponse& res) {
  const auto c = requireAds(res);
  if (!c) return;
  SwitchForm body;
  if (!decode(res, req, 2048, body)) return;
  if (!isCampaignID(body.ID) || (body.Status != "active" && body.Status != "paused")) {
    return writeError(res, 400, kBadRequest);
  }

  const Context ctx = req.ctx.withTimeout(90s);
  if (!knownCampaign(ctx, body.ID, *c)) return writeError(res, 404, "هذه الحملة ليست في حسابك الإعلاني.");
  if (auto s = ads(*c).SetCampaignStatus(ctx, body.ID, body.Status); !s) {
    return writeError(res, 502, problem("Zernio", s.error()));
  }

  const bool launch = body.Status == "active";
  change(
      [&](Config&, State& state) {
        const Instant at = now();
        appendAction(state,
                     Action{at, launch ? "launched" : "paused", body.ID, cutCodePoints(trim(body.Name), 200), ""});
        if (launch && state.Campaigns) {
          for (auto& mc : *state.Campaigns) {
            if (mc.CampaignID == body.ID && isZero(mc.LaunchedAt)) mc.LaunchedAt = at;
          }
        }
      },
      Dashboard::Forget);
  writeJSON(res, 200, okAnswer());
}

}  // namespace qa
