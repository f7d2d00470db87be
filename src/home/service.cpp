/*
 * Answers check-ins and downloads from an in-memory picture of the data folder, so neither waits
 * for the database. handle routes a request to ping or download, and both take the current
 * snapshot, which is swapped whole when a reload falls due. ping fills in the answer first and
 * only then queues the check-in with the recorder. After a batch is stored the recorder calls
 * written, which may withdraw a release and reload, changing what later check-ins are offered.
 * releasesMu_ guards the snapshot pointer and problem list, failMu_ the log limits.
 */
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
  // By default nlohmann's dump throws on invalid UTF-8; the replace handler writes U+FFFD instead,
  // so a stray byte in release notes can't turn an answer into an exception.
  res.body = j.dump(-1, ' ', false, OrderedJson::error_handler_t::replace);
}

void answerError(ServerResponse& res, int status, std::string reason) {
  OrderedJson j;
  j["error"] = std::move(reason);
  answerJson(res, status, j);
}

// Empty segments are skipped, so doubled, leading and trailing slashes make no difference:
// "/releases//p/1.0/f" gives releases, p, 1.0 and f. The views point into the caller's string,
// which has to outlive them.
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

bool shouldHalt(const OutcomeCount& c) {
  const std::int64_t total = c.installed + c.rolledBack;
  // Multiplying keeps the share in whole numbers and avoids dividing by a zero total. With 1
  // roll-back in 20 outcomes, 100 >= 100 halts; with 1 in 21, 100 >= 105 doesn't; 19 roll-backs
  // out of 19 are still below the minimum.
  return total >= kHaltMinimum && c.rolledBack * 100 >= kHaltPercent * total;
}

Service::Service(ServiceOptions options, std::unique_ptr<CheckInStore> store)
    : options_(std::move(options)), store_(std::move(store)) {
  // The first snapshot must exist before the recorder does, since the recorder's callback reaches
  // it through written, and the readers don't check it for null.
  reload();
  recorder_ = std::make_unique<Recorder>(
      *store_, options_.recorder, [this](const std::vector<Recorded>& batch) { written(batch); },
      [this](const Error& e, std::size_t n) {
        std::lock_guard lock(failMu_);
        logRated(lastFailLog_, unloggedFailures_, "check-ins not stored: " + e.message(), static_cast<std::int64_t>(n));
      });
}

void Service::reload() {
  Catalogue c = loadCatalogue(options_.data);
  auto fresh = std::make_shared<Snapshot>();
  for (const Release& r : c.releases) {
    if (r.withdrawn) fresh->withdrawn[r.platform].push_back(r.version);
  }
  // The move empties c.releases, so the withdrawn versions are collected before it.
  fresh->releases = std::move(c.releases);
  // Files skipped here join the same list as the broken releases, so this call comes before the
  // comparison with problems_.
  const auto endorsements = loadEndorsements(options_.data, c.problems);
  if (!endorsements.empty()) {
    fresh->keys = nlohmann::ordered_json::array();
    for (const Endorsement& e : endorsements) {
      nlohmann::ordered_json k;
      k["pem"] = e.pem;
      k["endorsedBy"] = e.endorsedBy;
      k["signature"] = e.signature;
      fresh->keys.push_back(std::move(k));
    }
  }
  std::vector<std::string> newProblems;
  {
    std::lock_guard lock(releasesMu_);
    snapshot_ = std::move(fresh);
    // Only problems absent from the previous load are logged, so a lasting one isn't repeated at
    // every refresh; one that clears and returns is logged again.
    for (const auto& p : c.problems) {
      if (std::find(problems_.begin(), problems_.end(), p) == problems_.end()) newProblems.push_back(p);
    }
    problems_ = std::move(c.problems);
  }
  for (const auto& p : newProblems) logLine("release skipped: " + p);
  nextReload_ = steadyMs() + options_.refresh.count();
}

std::shared_ptr<const Service::Snapshot> Service::snapshot() {
  // One request thread at a time reads the store again; the others go on
  // with the list they have.
  auto due = nextReload_.load();
  const auto t = steadyMs();
  // The winner moves the deadline on before it reads the store, so threads arriving meanwhile find
  // t < due, and a thread that loses the exchange just carries on. reload sets the deadline again
  // when it ends, counting from then.
  if (t >= due && nextReload_.compare_exchange_strong(due, t + options_.refresh.count())) reload();
  std::lock_guard lock(releasesMu_);
  return snapshot_;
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

  // The offer comes from the release catalogue alone and the answer never
  // waits on the database: a program must still learn of an update (or a
  // withdrawal) while the check-ins cannot be kept.
  const auto snap = snapshot();
  OrderedJson j;
  const auto offer = chooseOffer(snap->releases, *c);
  j["latest"] = offer ? offerJson(*offer, options_.publicUrl) : OrderedJson(nullptr);
  if (const auto w = snap->withdrawn.find(c->platform); w != snap->withdrawn.end()) j["withdrawn"] = w->second;
  if (options_.nextCheckIn) j["nextCheckIn"] = *options_.nextCheckIn;
  if (!snap->keys.is_null()) j["keys"] = snap->keys;
  answerJson(res, 200, j);

  // The answer is complete by now, so c can be moved from, and a full queue costs the record of
  // this check-in but not its 200.
  if (!recorder_->submit(Recorded{std::move(*c), unixNow()})) {
    std::lock_guard lock(failMu_);
    logRated(lastDropLog_, unloggedDrops_, "check-ins dropped: the store is behind and the queue is full", 1);
  }
}

// A database that is down fails every check-in; one line every ten seconds
// says so without flooding the log. Called under failMu_.
void Service::logRated(std::chrono::steady_clock::time_point& last, std::int64_t& unlogged, const std::string& line,
                       std::int64_t count) {
  const auto t = std::chrono::steady_clock::now();
  // A zero time point means nothing has been logged yet, so the first failure is reported at once.
  // If counts of 4 and 2 then fall inside the ten seconds, a later count of 1 is logged as 7.
  if (last != std::chrono::steady_clock::time_point{} && t - last < std::chrono::seconds(10)) {
    unlogged += count;
    return;
  }
  last = t;
  std::string text = line + " (" + std::to_string(count + unlogged) + " since the last such line)";
  unlogged = 0;
  logLine(text);
}

// After outcomes are stored: a release whose updates roll back too often is
// withdrawn here, by whichever instance sees the threshold first (the file is
// written atomically, and a second withdrawal keeps the first record).
void Service::written(const std::vector<Recorded>& batch) {
  std::vector<std::pair<std::string, std::string>> touched;
  for (const Recorded& r : batch) {
    // An installed outcome can bring the count up to the minimum too.
    if (!r.checkIn.update) continue;
    std::pair key{r.checkIn.platform, r.checkIn.update->to};
    if (std::find(touched.begin(), touched.end(), key) == touched.end()) touched.push_back(std::move(key));
  }
  if (touched.empty()) return;
  const auto snap = snapshot();
  bool changed = false;
  for (const auto& [platform, version] : touched) {
    const auto release = std::find_if(snap->releases.begin(), snap->releases.end(),
                                      [&](const Release& r) { return r.platform == platform && r.version == version; });
    if (release == snap->releases.end() || release->withdrawn) continue;
    auto counts = store_->outcomes(platform, version);
    // The counts cover the stored outcomes of the release, not just this batch. When they can't be
    // read the release is left as it is, and the next batch that names it tries again.
    if (!counts || counts->empty() || !shouldHalt(counts->front())) continue;
    const OutcomeCount& c = counts->front();
    const std::string why = "halted by the server: " + std::to_string(c.rolledBack) + " of " +
                            std::to_string(c.installed + c.rolledBack) + " updates rolled back";
    if (auto s = withdraw(options_.data, platform, version, Withdrawal{unixNow(), why}); !s) {
      logLine("halt " + platform + " " + version + ": " + s.error().message());
      continue;
    }
    logLine("release " + platform + " " + version + " " + why +
            (c.reasons.empty() ? std::string() : "; latest reason: " + c.reasons.front()));
    changed = true;
  }
  // One reload serves all the withdrawals, so this instance stops offering them now and not at the
  // next refresh.
  if (changed) reload();
}

void Service::download(ServerRequest& req, ServerResponse& res) {
  const auto parts = splitPath(req.path);
  if (parts.size() != 4) return answerError(res, 404, "not found");
  const auto snap = snapshot();
  for (const Release& r : snap->releases) {
    // The request is only compared with the catalogue, and the file path is built from the
    // catalogue's own strings. parts[0] needs no test because handle has checked the prefix. A
    // withdrawn release still matches and can be downloaded.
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
