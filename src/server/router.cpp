#include "server/router.hpp"

#include <string>

#include "core/text.hpp"
#include "server/embedded_files.hpp"

namespace qa {

namespace {

void plain(ServerResponse& res, int status, const char* text) {
  res.status = status;
  res.set("Content-Type", "text/plain; charset=utf-8");
  res.set("X-Content-Type-Options", "nosniff");
  res.body = text;
}

// The items of a list header ("a, b;q=0.5"), blanks around each trimmed.
template <class Step>
void eachItem(std::string_view list, Step step) {
  while (!list.empty()) {
    const auto comma = list.find(',');
    std::string_view item = list.substr(0, comma);
    list = comma == std::string_view::npos ? std::string_view() : list.substr(comma + 1);
    while (!item.empty() && (item.front() == ' ' || item.front() == '\t')) item.remove_prefix(1);
    while (!item.empty() && (item.back() == ' ' || item.back() == '\t')) item.remove_suffix(1);
    if (!item.empty()) step(item);
  }
}

bool sameWord(std::string_view a, std::string_view b) { return asciiLower(a) == asciiLower(b); }

// Whether an Accept-Encoding header names gzip with a weight above zero.
bool acceptsGzip(std::string_view header) {
  bool yes = false;
  eachItem(header, [&](std::string_view item) {
    const auto semi = item.find(';');
    std::string_view coding = item.substr(0, semi);
    while (!coding.empty() && (coding.back() == ' ' || coding.back() == '\t')) coding.remove_suffix(1);
    if (!sameWord(coding, "gzip") && !sameWord(coding, "x-gzip")) return;
    bool zero = false;
    if (semi != std::string_view::npos) {
      std::string params = asciiLower(item.substr(semi + 1));
      std::erase_if(params, [](char c) { return c == ' ' || c == '\t'; });
      if (const auto q = params.find("q="); q != std::string::npos) {
        std::string_view weight = std::string_view(params).substr(q + 2);
        weight = weight.substr(0, weight.find(';'));
        zero = !weight.empty() && weight.find_first_not_of("0.") == std::string_view::npos;
      }
    }
    yes = !zero;
  });
  return yes;
}

// Whether If-None-Match names `etag` (or any tag, "*"): the client's copy is
// current. The comparison is the weak one the header calls for, so a "W/"
// in front of the client's tag does not matter.
bool clientCopyCurrent(std::string_view header, std::string_view etag) {
  bool match = false;
  eachItem(header, [&](std::string_view tag) {
    if (tag.starts_with("W/")) tag.remove_prefix(2);
    if (tag == "*" || tag == etag) match = true;
  });
  return match;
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
    if (file.path != path) continue;
    const bool gzip = !file.gzip.empty() && acceptsGzip(req.header("Accept-Encoding"));
    const std::string_view etag = gzip ? file.gzipEtag : file.etag;
    res.set("ETag", std::string(etag));
    if (!file.gzip.empty()) res.set("Vary", "Accept-Encoding");
    // Kept, but asked after each time: a reload then costs a 304 and no
    // body, and a new build's files are never taken from an old copy.
    res.set("Cache-Control", "no-cache");
    if (clientCopyCurrent(req.header("If-None-Match"), etag)) {
      res.status = 304;
      return;
    }
    res.status = 200;
    res.set("Content-Type", std::string(file.type));
    if (gzip) res.set("Content-Encoding", "gzip");
    res.staticBody = gzip ? file.gzip : file.bytes;
    return;
  }
  plain(res, 404, "404 page not found\n");
}

}  // namespace qa
