#include "server/router.hpp"

#include "server/embedded_files.hpp"

namespace qa {

namespace {

void plain(ServerResponse& res, int status, const char* text) {
  res.status = status;
  res.set("Content-Type", "text/plain; charset=utf-8");
  res.set("X-Content-Type-Options", "nosniff");
  res.body = text;
}

}  // namespace

void Router::add(const std::string& method, const std::string& path, RequestHandler handler) {
  routes_[path][method] = std::move(handler);
}

void Router::operator()(ServerRequest& req, ServerResponse& res) const {
  const bool get = req.method == "GET" || req.method == "HEAD";
  if (const auto byPath = routes_.find(req.path); byPath != routes_.end()) {
    const auto& methods = byPath->second;
    auto it = methods.find(req.method);
    if (it == methods.end() && req.method == "HEAD") it = methods.find("GET");
    if (it != methods.end()) {
      it->second(req, res);
      return;
    }
    std::string allow;
    for (const auto& [method, handler] : methods) allow += (allow.empty() ? "" : ", ") + method;
    res.set("Allow", allow);
    plain(res, 405, "method not allowed\n");
    return;
  }
  if (get && files_) {
    files_(req, res);
    return;
  }
  res.set("Allow", "GET, HEAD");
  plain(res, 405, "method not allowed\n");
}

void serveEmbedded(const ServerRequest& req, ServerResponse& res) {
  const std::string_view path = req.path == "/" ? std::string_view("/index.html") : std::string_view(req.path);
  for (const auto& file : embeddedFiles()) {
    if (file.path == path) {
      res.status = 200;
      res.set("Content-Type", std::string(file.type));
      res.body.assign(file.bytes);
      return;
    }
  }
  plain(res, 404, "404 page not found\n");
}

}  // namespace qa
