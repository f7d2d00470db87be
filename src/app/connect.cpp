// Connecting the Facebook page and the Meta ad account through Zernio, and
// the readiness guard of every ads operation.

#include "app/app.hpp"
#include "core/log.hpp"
#include "core/text.hpp"
#include "server/json_io.hpp"
#include "zernio/ads.hpp"
#include "zernio/zernio.hpp"

namespace qa {

using namespace std::chrono_literals;

namespace {

// Links the owner's Facebook page and ad account to the program by way of Zernio. A connect
// request yields the address where the owner grants access; the connections request then lists
// what Zernio holds, and the two choose handlers store one page and one ad account in the
// configuration. Each handler works on a snapshot of the configuration and calls Zernio before it
// writes anything, so a failed call leaves the stored choice as it was. The guard for ads
// operations reads that same configuration.
struct ConnectForm {
  std::string Kind;
};
void fromJson(const Json& j, ConnectForm& r) {
  jsonio::requireObject(j, "connect");
  jsonio::read(j, "kind", r.Kind);
}

struct PageChoice {
  std::string AccountID;
};
void fromJson(const Json& j, PageChoice& r) {
  jsonio::requireObject(j, "page choice");
  jsonio::read(j, "accountId", r.AccountID);
}

struct AdAccountChoice {
  std::string AdsAccountID;
  std::string AdAccountID;
};
void fromJson(const Json& j, AdAccountChoice& r) {
  jsonio::requireObject(j, "ad account choice");
  jsonio::read(j, "adsAccountId", r.AdsAccountID);
  jsonio::read(j, "adAccountId", r.AdAccountID);
}

// The page id is left out when it is not asked for or is empty, so a reader must not count on the
// field.
OrderedJson option(const Account& a, bool withPage) {
  OrderedJson j;
  j["id"] = a.ID;
  j["name"] = a.Name();
  if (withPage && !a.PageID().empty()) j["pageId"] = a.PageID();
  return j;
}

constexpr const char* kSaveKeysFirst = "احفظ المفتاحين أولًا";

}  // namespace

// On nullopt the 409 is already written and the caller only has to return. Otherwise the caller
// gets its own copy, which later settings changes do not touch.
std::optional<Config> App::requireAds(ServerResponse& res) {
  Config c = snapshot();
  if (!c.adsReady()) {
    writeError(res, 409, "أكمل ربط الحساب الإعلاني والصفحة أولًا.");
    return std::nullopt;
  }
  return c;
}

void App::handleConnect(ServerRequest& req, ServerResponse& res) {
  ConnectForm body;
  if (!decode(res, req, 1024, body)) return;
  const Config c = snapshot();
  if (!c.hasKeys()) return writeError(res, 400, kSaveKeysFirst);

  const Context ctx = req.ctx.withTimeout(30s);
  const std::string returnURL = "http://127.0.0.1:" + port + "/connected";
  const Zernio z = zernio(unseal(c.ZernioKeySealed));
  // Starts as a failure because a Result needs a value; an unknown kind returns 400 before this
  // one is read.
  Result<std::string> url = fail("unknown kind");
  if (body.Kind == "page") {
    url = z.PageConnectURL(ctx, returnURL);
  } else if (body.Kind == "ads") {
    url = z.AdsConnectURL(ctx, c.PageID, returnURL);
  } else {
    return writeError(res, 400, kBadRequest);
  }
  if (!url) {
    // Only "page" or "ads" can reach this log line, since any other kind has already returned.
    log::line("connect " + body.Kind + ": " + url.error().message());
    return writeError(res, 502, "تعذّر بدء الربط: " + problem("Zernio", url.error()));
  }
  OrderedJson j;
  j["authUrl"] = *url;
  writeJSON(res, 200, j);
}

void App::handleConnections(ServerRequest& req, ServerResponse& res) {
  const Config c = snapshot();
  if (!c.hasKeys()) return writeError(res, 400, kSaveKeysFirst);

  const Context ctx = req.ctx.withTimeout(60s);
  const Zernio z = zernio(unseal(c.ZernioKeySealed));
  auto accounts = z.Accounts(ctx);
  if (!accounts) return writeError(res, 502, problem("Zernio", accounts.error()));

  OrderedJson pages = OrderedJson::array();
  OrderedJson adsConnections = OrderedJson::array();
  std::string listed;  // the ads connection whose ad accounts are listed
  bool storedStillThere = false;
  for (const auto& a : *accounts) {
    if (a.Platform == "metaads") {
      adsConnections.push_back(option(a, false));
      listed = a.ID;  // the last one, unless the stored one is found
      storedStillThere = storedStillThere || a.ID == c.AdsAccountID;
    } else if (a.Platform == "facebook" && !a.PageID().empty()) {
      pages.push_back(option(a, true));
    }
  }
  // With A, B and C connected and B stored, the loop ends on C and this puts B back; if B is gone
  // from Zernio, C stays.
  if (storedStillThere) listed = c.AdsAccountID;

  OrderedJson adAccounts = OrderedJson::array();
  std::string adProblem;
  // With no ads connection there is nothing to ask, and the page gets an empty list and no problem
  // text.
  if (!listed.empty()) {
    auto list = Ads(z, listed, "").AdAccounts(ctx);
    if (list) {
      for (const auto& a : *list) adAccounts.push_back(toJson(a));
    } else {
      // A failure here does not fail the request: the pages and connections already found are
      // still sent with 200, beside the problem text.
      adProblem = problem("Zernio", list.error());
    }
  }
  OrderedJson j;
  j["pages"] = std::move(pages);
  j["adsConnections"] = std::move(adsConnections);
  j["adsAccountId"] = listed;
  j["adAccounts"] = std::move(adAccounts);
  j["adProblem"] = adProblem;
  j["chosenPage"] = c.PageID;
  j["chosenAdAccount"] = c.AdAccountID;
  writeJSON(res, 200, j);
}

// The request supplies only an account id; the page id and name that get stored come from Zernio's
// current list.
void App::handleChoosePage(ServerRequest& req, ServerResponse& res) {
  PageChoice body;
  if (!decode(res, req, 1024, body)) return;
  const Config c = snapshot();
  auto accounts = zernio(unseal(c.ZernioKeySealed)).Accounts(req.ctx);
  if (!accounts) return writeError(res, 502, problem("Zernio", accounts.error()));

  // Points into the accounts list, which must outlive the change below.
  const Account* page = nullptr;
  for (const auto& a : *accounts) {
    if (a.ID == body.AccountID && a.Platform == "facebook") {
      page = &a;
      break;
    }
  }
  // A Facebook account without a page id is refused just like an unknown one; the connections list
  // leaves it out too.
  if (page == nullptr || page->PageID().empty()) return writeError(res, 400, "هذه الصفحة غير مربوطة في Zernio.");
  const std::string name = page->Name();
  change([&](Config& cfg, State&) {
    cfg.PageID = page->PageID();
    cfg.PageName = name;
  });
  OrderedJson j;
  j["pageName"] = name;
  writeJSON(res, 200, j);
}

// The ad account is looked up through the ads connection named in the same request, so the two
// stored ids belong together.
void App::handleChooseAdAccount(ServerRequest& req, ServerResponse& res) {
  AdAccountChoice body;
  if (!decode(res, req, 1024, body)) return;
  const Config c = snapshot();
  auto list = Ads(zernio(unseal(c.ZernioKeySealed)), body.AdsAccountID, "").AdAccounts(req.ctx);
  if (!list) return writeError(res, 502, problem("Zernio", list.error()));

  const AdAccount* chosen = nullptr;
  for (const auto& a : *list) {
    if (a.ID == body.AdAccountID) {
      chosen = &a;
      break;
    }
  }
  if (chosen == nullptr) return writeError(res, 400, "هذا ليس من الحسابات الإعلانية التي سمحت بها.");
  // The comparison uses the configuration inside the change, not the snapshot from before the
  // Zernio call, so a choice saved meanwhile counts.
  change(
      [&](Config& cfg, State&) {
        // Money limits belong to an ad account and its currency; a new account
        // starts from the currency defaults.
        if (cfg.AdAccountID != chosen->ID) {
          cfg.TargetCost = 0;
          cfg.DailyCap = 0;
        }
        cfg.AdsAccountID = body.AdsAccountID;
        cfg.AdAccountID = chosen->ID;
        // A blank name falls back to the id: "  " with id "123" is stored as "123".
        cfg.AdAccountName = !trim(chosen->Name).empty() ? chosen->Name : (!trim(chosen->ID).empty() ? chosen->ID : "");
        cfg.Currency = asciiUpper(chosen->Currency);
      },
      Dashboard::Forget);
  OrderedJson j;
  j["name"] = chosen->Name;
  j["currency"] = chosen->Currency;
  writeJSON(res, 200, j);
}

}  // namespace qa
