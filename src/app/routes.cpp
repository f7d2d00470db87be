// The route table of the local API, wrapped in the guard. Each handler's
// route is added here together with the handler.

#include <memory>
#include <mutex>

#include "app/app.hpp"
#include "core/wilayas.hpp"
#include "server/guard.hpp"
#include "server/json_io.hpp"
#include "server/router.hpp"

namespace qa {

namespace {

// GET /api/wilayas: the whole table as a JSON list. The table is fixed, so
// its text is made once and every answer points at it.
void serveWilayas(ServerResponse& res) {
  static const std::string text = [] {
    OrderedJson list = OrderedJson::array();
    for (const auto& w : wilayas()) {
      OrderedJson item;
      item["id"] = w.ID;
      item["ar"] = w.NameAr;
      item["fr"] = w.NameFr;
      list.push_back(std::move(item));
    }
    ServerResponse made;
    writeJSON(made, 200, list);
    return made.body;
  }();
  res.status = 200;
  res.set("Content-Type", "application/json");
  res.staticBody = text;
}

}  // namespace

RequestHandler App::routes() {
  auto router = std::make_shared<Router>();
  router->setFiles(serveEmbedded);
  // Handlers are methods of the application object, which lives as long as
  // the process.
  const auto method = [this](void (App::*handler)(ServerRequest&, ServerResponse&)) {
    return [this, handler](ServerRequest& req, ServerResponse& res) { (this->*handler)(req, res); };
  };
  router->add("GET", "/api/status", method(&App::handleStatus));
  router->add("POST", "/api/check-key", method(&App::handleCheckKey));
  router->add("POST", "/api/keys", method(&App::handleKeys));
  router->add("POST", "/api/business", method(&App::handleBusiness));
  router->add("POST", "/api/connect", method(&App::handleConnect));
  router->add("GET", "/api/connections", method(&App::handleConnections));
  router->add("POST", "/api/choose-page", method(&App::handleChoosePage));
  router->add("POST", "/api/choose-ad-account", method(&App::handleChooseAdAccount));
  router->add("GET", "/api/dashboard", method(&App::handleDashboard));
  router->add("POST", "/api/campaign/status", changesAtMeta(method(&App::handleCampaignStatus)));
  router->add("GET", "/api/media", method(&App::handleMedia));
  router->add("POST", "/api/media/upload", changesAtMeta(method(&App::handleMediaUpload)));
  router->add("POST", "/api/media/delete", method(&App::handleMediaDelete));
  router->add("POST", "/api/write", method(&App::handleWrite));
  router->add("POST", "/api/check", method(&App::handleCheck));
  router->add("POST", "/api/create", changesAtMeta(method(&App::handleCreate)));
  router->add("POST", "/api/check-update", method(&App::handleCheckUpdate));
  router->add("POST", "/api/update", method(&App::handleUpdate));
  router->add("GET", "/api/advice", method(&App::handleAdvice));
  router->add("POST", "/api/advice/run", method(&App::handleAdviceRun));
  router->add("POST", "/api/advice/ask", method(&App::handleAdviceAsk));
  router->add("POST", "/api/advice/seen", method(&App::handleAdviceSeen));
  router->add("POST", "/api/campaign/budget", changesAtMeta(method(&App::handleCampaignBudget)));
  router->add("GET", "/api/wilayas", [](ServerRequest&, ServerResponse& res) { serveWilayas(res); });
  auto first = std::make_shared<std::once_flag>();
  return guarded(GuardKeys{port, token, onceCode}, [this, router, first](ServerRequest& req, ServerResponse& res) {
    (*router)(req, res);
    if (firstServed) {
      std::call_once(*first, [&res, this] {
        // Chained after whatever the handler runs once the answer is out.
        res.afterSent = [then = std::move(res.afterSent), served = firstServed] {
          if (then) then();
          served();
        };
      });
    }
  });
}

}  // namespace qa
