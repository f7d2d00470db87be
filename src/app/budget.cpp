// Applying a budget raise the advisor proposed: only on the owner's request,
// only within the owner's daily limit, and journalled so that later reviews
// wait three days before proposing another one.

#include "app/app.hpp"
#include "core/text.hpp"
#include "server/json_io.hpp"
#include "zernio/ads.hpp"

namespace qa {

using namespace std::chrono_literals;

namespace {

struct BudgetForm {
  std::string AdviceID;
  std::string CampaignID;
};
void fromJson(const Json& j, BudgetForm& f) {
  jsonio::requireObject(j, "budget request");
  jsonio::read(j, "adviceId", f.AdviceID);
  jsonio::read(j, "campaignId", f.CampaignID);
}

}  // namespace

void App::handleCampaignBudget(ServerRequest& req, ServerResponse& res) {
  const auto c = requireAds(res);
  if (!c) return;
  BudgetForm body;
  if (!decode(res, req, 2048, body)) return;

  // The proposal is taken under the same lock that finds it open, so a
  // second request (a double click, another window) finds it taken and no
  // second raise reaches Zernio. It is given back when the raise fails.
  const std::string key = body.AdviceID + " " + body.CampaignID;
  std::optional<ProposedAction> proposal;
  std::string name;
  changeFlags([&](const Config&, const State& state, RunFlags& run) {
    if (!state.Advice || run.raising.contains(key)) return;
    for (const auto& advice : *state.Advice) {
      if (advice.ID != body.AdviceID || !advice.Items) continue;
      for (const auto& item : *advice.Items) {
        if (item.Facts.ID == body.CampaignID && item.Action && item.Action->Type == "budget" && !item.Done) {
          proposal = item.Action;  // the last open one counts
          name = item.Facts.Name;
        }
      }
    }
    if (proposal) run.raising.insert(key);
  });
  if (!proposal) return writeError(res, 400, "هذا الاقتراح لم يعد صالحًا. شغّل المستشار من جديد.");
  // Given back on every way out: marked done first when the raise was made.
  struct GiveBack {
    App& app;
    const std::string& key;
    ~GiveBack() {
      app.changeFlags([&](RunFlags& run) { run.raising.erase(key); });
    }
  } giveBack{*this, key};
  if (proposal->Amount > c->dailyCap()) {
    return writeError(res, 400,
                      "الميزانية الجديدة (" + plainNumber(proposal->Amount) + " " + c->Currency +
                          ") أكثر من حدك اليومي (" + plainNumber(c->dailyCap()) + "). غيّر الحد في الإعدادات إذا أردت.");
  }

  const Context ctx = req.ctx.withTimeout(90s);
  if (auto sent = ads(*c).SetDailyBudget(ctx, proposal->Level, proposal->ID, proposal->Amount); !sent) {
    return writeError(res, 502, problem("Zernio", sent.error()));
  }

  change(
      [&](Config&, State& state) {
        if (state.Advice) {
          for (auto& advice : *state.Advice) {
            if (advice.ID != body.AdviceID || !advice.Items) continue;
            for (auto& item : *advice.Items) {
              if (item.Facts.ID == body.CampaignID) item.Done = true;
            }
          }
        }
        appendAction(state, Action{.At = advisorTiming.clock(),
                                   .Kind = "budget",
                                   .CampaignID = body.CampaignID,
                                   .Name = name,
                                   .Detail = plainNumber(proposal->From) + " → " + plainNumber(proposal->Amount)});
      },
      Dashboard::Forget);
  OrderedJson j;
  j["amount"] = jsonio::number(proposal->Amount);
  writeJSON(res, 200, j);
}

}  // namespace qa
