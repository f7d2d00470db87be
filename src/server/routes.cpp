// The route table of the local API, wrapped in the guard. Each handler's
// route is added here together with the handler.

#include "core/app.hpp"
#include "server/guard.hpp"
#include "server/router.hpp"
#include "server/wilayas.hpp"

namespace qa {

RequestHandler App::routes() {
  auto router = std::make_shared<Router>();
  router->setFiles(serveEmbedded);
  router->add("GET", "/api/wilayas", [](Request&, Response& res) { serveWilayas(res); });
  return guarded(GuardKeys{port, token}, [router](Request& req, Response& res) { (*router)(req, res); });
}

}  // namespace qa
