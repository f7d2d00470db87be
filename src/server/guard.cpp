#include "server/guard.hpp"

#include "core/text.hpp"
#include "server/connected.hpp"

namespace qa {

namespace {

bool allowedHost(std::string_view host, const GuardKeys& keys) {
  return host == "127.0.0.1:" + keys.port || host == "localhost:" + keys.port;
}

}  // namespace

GuardDecision guardDecision(const ServerRequest& req, const GuardKeys& keys) {
  if (!allowedHost(req.header("Host"), keys)) return GuardDecision::Forbidden;
  if (req.method == "GET" && req.path == "/connected") return GuardDecision::Connected;

  if (req.method == "GET" && req.path == "/" && constantTimeEqual(req.queryValue("t"), keys.token)) {
    return GuardDecision::SetSession;
  }
  const auto cookie = req.cookie(kSessionCookie);
  if (!cookie || !constantTimeEqual(*cookie, keys.token)) return GuardDecision::Forbidden;

  if (req.method != "GET") {
    const std::string originHeader = req.header("Origin");
    std::string_view origin = originHeader;
    if (origin.starts_with("http://")) origin.remove_prefix(7);
    if (!allowedHost(origin, keys)) return GuardDecision::Forbidden;
    const std::string type = req.header("Content-Type");
    const bool json = type.starts_with("application/json");
    const bool upload = req.path == "/api/media/upload" && type == "application/octet-stream";
    if (!json && !upload) return GuardDecision::Forbidden;
  }
  return GuardDecision::Pass;
}

RequestHandler guarded(GuardKeys keys, RequestHandler next) {
  return [keys = std::move(keys), next = std::move(next)](ServerRequest& req, ServerResponse& res) {
    switch (guardDecision(req, keys)) {
      case GuardDecision::Forbidden:
        res.status = 403;
        res.set("Content-Type", "text/plain; charset=utf-8");
        res.set("X-Content-Type-Options", "nosniff");
        res.body = "forbidden\n";
        return;
      case GuardDecision::Connected:
        serveConnected(req, res);
        return;
      case GuardDecision::SetSession:
        res.status = 302;
        res.add("Set-Cookie", std::string(kSessionCookie) + "=" + keys.token + "; Path=/; HttpOnly; SameSite=Strict");
        res.set("Location", "/");
        res.set("Cache-Control", "no-store");
        return;
      case GuardDecision::Pass:
        res.set("X-Frame-Options", "DENY");
        res.set("Cache-Control", "no-store");
        next(req, res);
        return;
    }
  };
}

}  // namespace qa
