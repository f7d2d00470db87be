#include "home/service.hpp"

#include <algorithm>
#include <cstdio>

#include "core/instant.hpp"

namespace qa::home {

namespace {

using OrderedJson = nlohmann::ordered_json;

void answerJson(ServerResponse& res, int status, const OrderedJson& j) {
  res.status = status;
  res.set("Content-Type", "application/json");
  res.set("Cache-Control", "no-store");
  res.body = j.dump(-1, ' ', false, OrderedJson::error_handler_t::replace);
}

void answerError(ServerResponse& res, int status, std::string reason) {
  OrderedJson j;
  j["error"] = std::move(reason);
  answerJson(res, status, j);
}

std::vector<std::string_view> splitPath(std::string_view path) {
  std::vector<std::string_view> parts;
  while (!path.empty()) {
    if (path.front() == '/') {
      path.remove_prefix(1);
      continue;
    }
    const auto slash = path.find('/');
    parts.push_back(path.substr(0, slash));
    if (slash == std::string_view::npos) break;
    path.remove_prefix(slash);
  }
  return parts;
}

std::int64_t steadyMs() {
  return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now().time_since_epoch())
      .count();
}

}  // namespace

void logLine(std::string_view message) {
  static std::mutex mu;
  const std::string line = formatInstant(now()) + " " + std::string(message) + "\n";
  std::lock_guard lock(mu);
  (void)std::fwrite(line.data(), 1, line.size(), stderr);
  (void)std::fflush(stderr);
}

Result<std::string> normalisePublicUrl(std::string_view url) {
  while (!url.empty() && url.back() == '/') url.remove_suffix(1);
  std::string_view rest;
  if (url.starts_with("https://")) {
    rest = url.substr(8);
  } else if (url.starts_with("http://")) {
    rest = url.substr(7);
  } else {
    return fail("public url: must begin with https:// (or http:// for a test on this machine)");
  }
  if (rest.empty() || rest.find_first_of("/?#@ ") != std::string_view::npos) {
    return fail("public url: a scheme and host (and port) only, as the programs' home address");
  }
  return std::string(url);
}

Service::Service(ServiceOptions options, std::unique_ptr<CheckInStore> store)
    : options_(std::move(options)), store_(std::move(store)) {
  reload();
}

void Service::reload() {
  Catalogue c = loadCatalogue(options_.data);
  auto fresh = std::make_shared<const std::vector<Release>>(std::move(c.releases));
  std::vector<std::string> newProblems;
  {
    std::lock_guard lock(releasesMu_);
    releases_ = std::move(fresh);
    for (const auto& p : c.problems) {
      if (std::find(problems_.begin(), problems_.end(), p) == problems_.end()) newProblems.push_back(p);
    }
    problems_ = std::move(c.problems);
  }
  for (const auto& p : newProblems) logLine("release skipped: " + p);
  nextReload_ = steadyMs() + options_.refresh.count();
}

std::shared_ptr<const std::vector<Release>> Service::releases() {
  // One request thread at a time reads the store again; the others go on
  // with the list they have.
  auto due = nextReload_.load();
  const auto t = steadyMs();
  if (t >= due && nextReload_.compare_exchange_strong(due, t + options_.refresh.count())) reload();
  std::lock_guard lock(releasesMu_);
  return releases_;
}

void Service::handle(ServerRequest& req, ServerResponse& res) {
  if (req.path == "/api/ping") {
    if (req.method != "POST") {
      res.set("Allow", "POST");
      return answerError(res, 405, "method not allowed");
    }
    return ping(req, res);
  }
  if (req.path.starts_with("/releases/")) {
    if (req.method != "GET" && req.method != "HEAD") {
      res.set("Allow", "GET, HEAD");
      return answerError(res, 405, "method not allowed");
    }
    return download(req, res);
  }
  answerError(res, 404, "not found");
}

void Service::ping(ServerRequest& req, ServerResponse& res) {
  auto body = req.readBody(kCheckInLimit);
  if (!body) {
    return answerError(
        res, 400,
        req.bodyOverLimit() ? "body: larger than " + std::to_string(kCheckInLimit) + " bytes" : "body: unreadable");
  }
  auto c = parseCheckIn(*body);
  if (!c) return answerError(res, 400, c.error().message());

  // The offer does not depend on the database: a program must still learn
  // of an update while the check-ins cannot be kept.
  if (auto s = store_->record(*c, unixNow()); !s) storeFailed(s.error());

  OrderedJson j;
  const auto offer = chooseOffer(*releases(), *c);
  j["latest"] = offer ? offerJson(*offer, options_.publicUrl) : OrderedJson(nullptr);
  answerJson(res, 200, j);
}

void Service::storeFailed(const Error& e) {
  // A database that is down fails every check-in; one line every ten
  // seconds says so without flooding the log.
  std::int64_t skipped = 0;
  {
    std::lock_guard lock(failMu_);
    const auto t = std::chrono::steady_clock::now();
    if (t - lastFailLog_ < std::chrono::seconds(10)) {
      ++unloggedFailures_;
      return;
    }
    lastFailLog_ = t;
    skipped = unloggedFailures_;
    unloggedFailures_ = 0;
  }
  std::string line = "check-in not stored: " + e.message();
  if (skipped > 0) line += " (and " + std::to_string(skipped) + " more since the last such line)";
  logLine(line);
}

void Service::download(ServerRequest& req, ServerResponse& res) {
  const auto parts = splitPath(req.path);
  if (parts.size() != 4) return answerError(res, 404, "not found");
  for (const Release& r : *releases()) {
    if (r.platform == parts[1] && r.version == parts[2] && r.name == parts[3]) {
      res.status = 200;
      res.set("Content-Type", "application/octet-stream");
      // A release is never replaced, so caches may keep it.
      res.set("Cache-Control", "public, max-age=31536000, immutable");
      res.bodyFile = releaseFolder(options_.data, r.platform, r.version) / r.name;
      return;
    }
  }
  answerError(res, 404, "not found");
}

}  // namespace qa::home
