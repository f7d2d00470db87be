// Keys, status and business settings: the setup state the page reads and
// writes. None of these needs the setup to be complete.

#include "app/app.hpp"
#include "app/startup.hpp"
#include "core/log.hpp"
#include "core/text.hpp"
#include "gemini/gemini.hpp"
#include "server/json_io.hpp"
#include "zernio/zernio.hpp"

namespace qa {

using namespace std::chrono_literals;

namespace {

struct KeyTest {
  std::string Service;
  std::string Key;
};
void fromJson(const Json& j, KeyTest& r) {
  jsonio::requireObject(j, "key test");
  jsonio::read(j, "service", r.Service);
  jsonio::read(j, "key", r.Key);
}

struct Keys {
  std::string ZernioKey;
  std::string GeminiKey;
};
void fromJson(const Json& j, Keys& r) {
  jsonio::requireObject(j, "keys");
  jsonio::read(j, "zernioKey", r.ZernioKey);
  jsonio::read(j, "geminiKey", r.GeminiKey);
}

struct BusinessForm {
  std::string Name;
  std::string Sells;
  // Both amounts start at 0, a value handleBusiness accepts.
  double TargetCost = 0;
  double DailyCap = 0;
};
void fromJson(const Json& j, BusinessForm& r) {
  jsonio::requireObject(j, "business");
  jsonio::read(j, "name", r.Name);
  jsonio::read(j, "sells", r.Sells);
  jsonio::read(j, "targetCost", r.TargetCost);
  jsonio::read(j, "dailyCap", r.DailyCap);
}

OrderedJson okAnswer() {
  OrderedJson j;
  j["ok"] = true;
  return j;
}

}  // namespace

// The answer is built inside one read callback, so its fields come from the same Config, State and
// RunFlags; it is written only after the callback has returned.
void App::handleStatus(ServerRequest&, ServerResponse& res) {
  const OrderedJson answer = read([&](const Config& cfg, const State& state, const RunFlags& run) {
    // Stays 0 when there is no advice at all; three items of which one is seen give 2.
    std::int64_t unseen = 0;
    if (state.Advice) {
      for (const auto& a : *state.Advice) unseen += a.Seen ? 0 : 1;
    }
    OrderedJson j;
    // Only the presence of the sealed text is reported. The key is not opened here, so true does
    // not prove that it still opens.
    j["hasZernio"] = !cfg.ZernioKeySealed.empty();
    j["hasGemini"] = !cfg.GeminiKeySealed.empty();
    j["model"] = cfg.Model;
    j["adsReady"] = cfg.adsReady();
    j["configured"] = cfg.configured();
    j["business"] = {{"name", cfg.business.Name}, {"sells", cfg.business.Sells}};
    j["adAccountId"] = cfg.AdAccountID;
    j["adAccountName"] = cfg.AdAccountName;
    j["adsAccountId"] = cfg.AdsAccountID;
    j["currency"] = cfg.Currency;
    j["pageId"] = cfg.PageID;
    j["pageName"] = cfg.PageName;
    // The first two are the stored amounts, the next two what target() and dailyCap() of Config
    // return; the page gets both pairs.
    j["targetCost"] = jsonio::number(cfg.TargetCost);
    j["dailyCap"] = jsonio::number(cfg.DailyCap);
    j["target"] = jsonio::number(cfg.target());
    j["cap"] = jsonio::number(cfg.dailyCap());
    j["unseenAdvice"] = unseen;
    j["lastDaily"] = state.LastDaily;
    j["reviewing"] = run.reviewing;
    j["update"] = run.update ? toJson(*run.update) : OrderedJson(nullptr);
    j["updating"] = run.updating;
    // The page says beforehand that this one installs without the button.
    j["updateCritical"] = run.update.has_value() && run.updateCritical;
    j["version"] = kVersion;
    j["dataDir"] = dir.string();
    return j;
  });
  writeJSON(res, 200, answer);
}

// Tries a single key with a real call to its service and stores nothing. The model or account list
// that comes back is dropped: only success counts.
void App::handleCheckKey(ServerRequest& req, ServerResponse& res) {
  KeyTest body;
  if (!decode(res, req, 4096, body)) return;
  const std::string key = trim(body.Key);
  if (key.empty()) return writeError(res, 400, "الصق المفتاح أولًا");

  // Derived from the request's context, so cancelling that one also ends the outside call before
  // the 60 seconds are up.
  const Context ctx = req.ctx.withTimeout(60s);
  if (body.Service == "gemini") {
    if (auto model = gemini(key, "").PickModel(ctx); !model) {
      return writeError(res, 400, problem("Gemini", model.error()));
    }
  } else if (body.Service == "zernio") {
    if (auto accounts = zernio(key).Accounts(ctx); !accounts) {
      return writeError(res, 400, problem("Zernio", accounts.error()));
    }
  } else {
    return writeError(res, 400, kBadRequest);
  }
  writeJSON(res, 200, okAnswer());
}

// Nothing is stored until both keys have passed a real call and both have been sealed, so each
// early return leaves the old settings as they were.
void App::handleKeys(ServerRequest& req, ServerResponse& res) {
  Keys body;
  if (!decode(res, req, 8192, body)) return;
  const Config before = snapshot();
  std::string zernioKey = trim(body.ZernioKey);
  std::string geminiKey = trim(body.GeminiKey);
  // An empty field means keep the stored key, so one key can be replaced alone. If unsealing also
  // gives empty text, the next check asks for both.
  if (zernioKey.empty()) zernioKey = unseal(before.ZernioKeySealed);
  if (geminiKey.empty()) geminiKey = unseal(before.GeminiKeySealed);
  if (zernioKey.empty() || geminiKey.empty()) return writeError(res, 400, "أدخل مفتاحي Zernio وGemini");

  // One limit for both calls: if Zernio takes 30 seconds, Gemini has 60 left.
  const Context ctx = req.ctx.withTimeout(90s);
  if (auto accounts = zernio(zernioKey).Accounts(ctx); !accounts) {
    return writeError(res, 400, "مفتاح Zernio لم يعمل: " + problem("Zernio", accounts.error()));
  }
  auto model = gemini(geminiKey, "").PickModel(ctx);
  if (!model) return writeError(res, 400, "مفتاح Gemini لم يعمل: " + problem("Gemini", model.error()));

  auto zernioSealed = seal(zernioKey);
  auto geminiSealed = seal(geminiKey);
  if (!zernioSealed || !geminiSealed) {
    // Logs one error only: Zernio's if that seal failed, otherwise Gemini's.
    log::line("seal keys: " + (zernioSealed ? geminiSealed.error() : zernioSealed.error()).message());
    return writeError(res, 500, "تعذّر حفظ المفاتيح بأمان.");
  }
  // The comparison reads cfg as it is now, not the earlier snapshot, since the outside calls may
  // have taken a while. A first Zernio key, or a new Gemini key alone, clears nothing.
  change(
      [&](Config& cfg, State&) {
        // A different Zernio key may reach other pages and ad accounts, so the
        // connection must be chosen again; a stored key that no longer opens
        // counts as different.
        if (!cfg.ZernioKeySealed.empty() && unseal(cfg.ZernioKeySealed) != zernioKey) {
          cfg.AdsAccountID.clear();
          cfg.AdAccountID.clear();
          cfg.AdAccountName.clear();
          cfg.Currency.clear();
          cfg.PageID.clear();
          cfg.PageName.clear();
        }
        cfg.ZernioKeySealed = *zernioSealed;
        cfg.GeminiKeySealed = *geminiSealed;
        cfg.Model = *model;
      },
      Dashboard::Forget);
  OrderedJson j;
  j["model"] = *model;
  writeJSON(res, 200, j);
}

void App::handleBusiness(ServerRequest& req, ServerResponse& res) {
  BusinessForm body;
  if (!decode(res, req, 65536, body)) return;
  const std::string name = trim(body.Name);
  if (name.empty()) return writeError(res, 400, "اكتب اسم نشاطك");
  // Written as a negated range so that NaN, for which these comparisons are false, is refused too.
  // Zero and both upper limits are accepted.
  if (!(body.TargetCost >= 0 && body.TargetCost <= 1'000'000) || !(body.DailyCap >= 0 && body.DailyCap <= 10'000'000)) {
    return writeError(res, 400, "المبلغ غير صحيح");
  }
  change([&](Config& cfg, State&) {
    // Over-long texts are shortened, not refused; counting code points keeps a multi-byte Arabic
    // letter from being cut in half.
    cfg.business.Name = cutCodePoints(name, 120);
    cfg.business.Sells = cutCodePoints(trim(body.Sells), 4000);
    cfg.TargetCost = body.TargetCost;
    cfg.DailyCap = body.DailyCap;
  });
  writeJSON(res, 200, okAnswer());
}

}  // namespace qa
