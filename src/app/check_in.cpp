// The check-in with the home server, its loop, and the two update handlers.

#include <algorithm>
#include <array>
#include <cstdint>
#include <fstream>
#include <iterator>
#include <random>
#include <thread>
#include <tuple>
#include <utility>

#include "app/app.hpp"
#include "app/startup.hpp"
#include "core/log.hpp"
#include "core/store.hpp"
#include "core/text.hpp"
#include "net/http_client.hpp"
#include "platform/platform.hpp"
#include "server/json_io.hpp"
#include "update/schedule.hpp"
#include "update/trial.hpp"
#include "update/update.hpp"

namespace qa {

using namespace std::chrono_literals;

namespace {

constexpr const char* kCheckFailed = "تعذّر التحقق من وجود تحديث. تحقق من الإنترنت وأعد المحاولة.";
constexpr const char* kNoUpdate = "لا يوجد تحديث جاهز الآن.";
constexpr const char* kUpdateFailed = "تعذّر التحديث. تحقق من الإنترنت وأعد المحاولة، والبرنامج يعمل كما هو.";

constexpr const char* kUpdating = "البرنامج راهو يتحدّث دُرك. عاود بعد دقيقة.";

constexpr std::size_t kCheckInAnswerLimit = std::size_t{64} * 1024;

template <class T>
std::int64_t count(const List<T>& list) {
  return list ? static_cast<std::int64_t>(list->size()) : 0;
}

void waitOn(const Context& ctx, std::chrono::milliseconds d) {
  // The loop's context is never cancelled in the program; the slices only let
  // a cancelled one end the wait within a second.
  const auto until = std::chrono::steady_clock::now() + d;
  while (!ctx.done()) {
    const auto left = until - std::chrono::steady_clock::now();
    if (left <= 0s) return;
    std::this_thread::sleep_for(std::min<std::chrono::steady_clock::duration>(left, 1s));
  }
}

// An outside text in a log line stays on its line.
std::string oneLine(std::string text) {
  for (char& c : text) {
    if (static_cast<unsigned char>(c) < 0x20 || c == 0x7f) c = '?';
  }
  return text;
}

// The home server is reached with no overall limit of the client's own; the
// caller's context bounds every exchange.
std::shared_ptr<net::Client> homeClient(const std::string& caFile) {
  return net::makeClient(net::ClientConfig{std::chrono::milliseconds(0), caFile});
}

// The critical offer an earlier run stored: its version, when it names one
// newer than this program (an installed one is done with).
std::optional<std::string> criticalFromEarlierRun(const std::filesystem::path& file) {
  std::ifstream in(file, std::ios::binary);
  if (!in) return std::nullopt;
  const std::string text(std::istreambuf_iterator<char>(in), {});
  auto j = parseJson(text);
  if (!j || !j->is_object()) return std::nullopt;
  const std::string version = jsonio::textOrEmpty(*j, "version");
  if (!newerVersion(version, kVersion)) return std::nullopt;
  return version;
}

bool sameEndorsements(std::vector<Endorsement> a, std::vector<Endorsement> b) {
  const auto tie = [](const Endorsement& e) { return std::tie(e.pem, e.endorsedBy, e.signature); };
  const auto less = [&](const Endorsement& x, const Endorsement& y) { return tie(x) < tie(y); };
  std::sort(a.begin(), a.end(), less);
  std::sort(b.begin(), b.end(), less);
  return std::equal(a.begin(), a.end(), b.begin(), b.end(),
                    [&](const Endorsement& x, const Endorsement& y) { return tie(x) == tie(y); });
}

}  // namespace

TrustedKeys App::trustUpdateKeys(const std::vector<Endorsement>& offered) {
  if (updateKey.empty()) return {};
  const std::vector<Endorsement> remembered = loadEndorsements(dir / kTrustedKeysFile);
  std::vector<Endorsement> all = remembered;
  all.insert(all.end(), offered.begin(), offered.end());
  std::vector<Endorsement> used;
  TrustedKeys trusted = trustedKeys(updateKey, all, &used);
  // Only what made a key trusted is kept, so the file never grows with
  // what an answer carried beside it.
  if (!sameEndorsements(used, remembered)) {
    if (auto s = saveEndorsements(dir / kTrustedKeysFile, used); !s) log::line("update keys: " + s.error().message());
  }
  return trusted;
}

void App::noteCritical(const Update& u) {
  const Instant at = updateSteps.now ? updateSteps.now() : now();
  // Told by the file before this run writes it.
  const bool earlier = criticalFromEarlierRun(dir / kCriticalFile).has_value();
  const bool first = changeFlags([&](RunFlags& run) {
    if (run.criticalSince) return false;
    run.criticalSince = at;
    run.criticalFromEarlierRun = earlier;
    return true;
  });
  if (!first || earlier) return;
  OrderedJson j;
  j["version"] = u.Version;
  j["storedAt"] = std::chrono::duration_cast<std::chrono::seconds>(at.time_since_epoch()).count();
  if (auto s = writeFileAtomic(dir / kCriticalFile, j.dump() + "\n"); !s)
    log::line("critical update: " + s.error().message());
}

void App::homeLoop(const Context& ctx) {
  const auto wait = [this, &ctx](std::chrono::milliseconds d) {
    if (updateSteps.wait) {
      updateSteps.wait(ctx, d);
    } else {
      waitOn(ctx, d);
    }
  };
  const auto chance = [this] {
    if (updateSteps.chance) return updateSteps.chance();
    thread_local std::mt19937_64 spread{std::random_device{}()};
    return std::uniform_real_distribution<double>(0.0, 1.0)(spread);
  };
  wait(updateSteps.firstCheckIn);
  int failures = 0;
  FailureLog failureLog;
  while (!ctx.done()) {
    std::optional<std::int64_t> asked;
    if (auto s = checkIn(ctx)) {
      failures = 0;
      asked = read([](const Config&, const State&, const RunFlags& run) { return run.nextCheckIn; });
    } else {
      // Being offline is normal; one line an hour says it without filling
      // the log.
      ++failures;
      if (auto line = failureLog.failed(std::chrono::steady_clock::now(), s.error().message())) log::line(*line);
    }
    installCriticalIfDue(ctx);
    // A critical offer's 24 hours may end before the next check-in: the
    // check-in and the install come then.
    auto between = checkInWait(failures, asked, chance());
    const auto since = read([](const Config&, const State&, const RunFlags& run) {
      return run.update && run.updateCritical && run.criticalTried.empty() ? run.criticalSince : std::nullopt;
    });
    if (since) {
      const Instant at = updateSteps.now ? updateSteps.now() : now();
      const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(*since + kCriticalWait - at);
      between = std::clamp(std::chrono::duration_cast<decltype(between)>(left), decltype(between)(0), between);
    }
    wait(between);
  }
}

Status App::checkIn(const Context& ctx) {
  if (read([](const Config& cfg, const State&) { return cfg.InstallID.empty(); })) {
    std::array<std::uint8_t, 16> bytes{};
    if (auto s = platform::randomBytes(bytes); !s) return s;
    // Made once: a check-in that ran meanwhile may have stored one already.
    change([&](Config& cfg, State&) {
      if (cfg.InstallID.empty()) cfg.InstallID = hexLower(bytes);
    });
  }
  // An update's outcome rides on one check-in at a time, until one is
  // answered 200: then the home server has it, and it is never sent again.
  std::optional<UpdateOutcome> outcome = pendingOutcome(dir);
  if (outcome && !changeFlags([](RunFlags& run) { return !std::exchange(run.sendingOutcome, true); })) {
    outcome.reset();
  }
  struct OutcomeSent {
    App& app;
    bool carried;
    ~OutcomeSent() {
      if (carried) app.changeFlags([](RunFlags& run) { run.sendingOutcome = false; });
    }
  } sending{*this, outcome.has_value()};

  OrderedJson body = read([](const Config& cfg, const State& state) {
    OrderedJson b;
    b["id"] = cfg.InstallID;
    b["platform"] = platform::platformName();
    b["version"] = kVersion;
    b["configured"] = cfg.configured();
    b["campaigns"] = count(state.Campaigns);
    b["media"] = count(state.Media);
    b["advice"] = count(state.Advice);
    return b;
  });
  if (outcome) {
    OrderedJson u;
    u["from"] = outcome->from;
    u["to"] = outcome->to;
    u["result"] = outcome->result;
    u["reason"] = outcome->reason;
    body["update"] = std::move(u);
  }

  net::ClientRequest request;
  request.method = "POST";
  request.url = homeBase + "/api/ping";
  request.headers.push_back({"Content-Type", "application/json"});
  request.body = body.dump(-1, ' ', false, OrderedJson::error_handler_t::replace);
  net::ReceiveOptions receive;
  receive.maxBody = kCheckInAnswerLimit;
  auto answer = homeClient(caFile)->send(ctx.withTimeout(30s), request, receive);
  if (!answer) return fail(answer.error());
  if (answer->status != 200) return fail("check-in: HTTP " + std::to_string(answer->status));
  if (outcome) forgetOutcome(dir, *outcome);
  auto latest = readCheckInAnswer(answer->body);
  if (!latest) return fail(Error::wrap("check-in: ", latest.error()));

  // A version pulled back is dropped from the page at once, and stays out
  // for the rest of the run.
  const CheckInHints hints = readCheckInHints(answer->body);
  changeFlags([&](RunFlags& run) {
    run.nextCheckIn = hints.nextCheckIn;
    for (const std::string& v : hints.withdrawn) {
      run.withdrawn.insert(v);
      if (run.update && sameVersion(run.update->Version, v)) run.update.reset();
    }
  });

  // Endorsements are learned from every answer that carries them, offer or
  // not, so a key stays trusted after the server stops handing them out.
  const std::vector<Endorsement> offeredKeys = readAnswerKeys(answer->body);
  std::optional<Offer>& offered = *latest;
  // A version that failed its trial here is never offered again.
  if (!offered || !acceptableUpdate(offered->update, kVersion, homeBase) ||
      refusedVersion(dir, offered->update.Version)) {
    if (!offeredKeys.empty()) (void)trustUpdateKeys(offeredKeys);
    return {};
  }
  Offer& offer = *offered;
  const TrustedKeys trusted = trustUpdateKeys(offeredKeys);
  auto signedBy = offerSigned(offer, platform::platformName(), trusted);
  if (!signedBy) {
    // The same offer comes back every fifteen minutes; one line tells it.
    const std::string seen = offer.update.Version + "\n" + offer.signature + "\n" + offer.signature2.value_or("");
    const bool first = changeFlags([&](RunFlags& run) { return std::exchange(run.refusedOffer, seen) != seen; });
    if (first) log::line("update offer " + oneLine(offer.update.Version) + " refused: " + signedBy.error().message());
    return {};
  }
  const bool critical = *signedBy;
  const Update update = offer.update;
  const bool stored = changeFlags([&](RunFlags& run) {
    const bool withdrawn = std::any_of(run.withdrawn.begin(), run.withdrawn.end(),
                                       [&](const std::string& v) { return sameVersion(v, offer.update.Version); });
    if (withdrawn) return false;
    run.update = std::move(offer.update);
    run.updateCritical = critical;
    return true;
  });
  if (stored && critical) noteCritical(update);
  return {};
}

void App::handleCheckUpdate(ServerRequest& req, ServerResponse& res) {
  if (!checkIn(req.ctx)) return writeError(res, 502, kCheckFailed);
  OrderedJson j;
  j["update"] = read([](const Config&, const State&, const RunFlags& run) {
    return run.update ? toJson(*run.update) : OrderedJson(nullptr);
  });
  writeJSON(res, 200, j);
}

Result<std::function<void()>> App::installUpdate(const Update& u, bool waitForMeta) {
  // The page may go away while the new version downloads; the update goes on.
  const Context ctx = Context::background().withTimeout(5min);
  auto target = updateSteps.target ? updateSteps.target() : updatePath();
  if (!target) return fail(target.error());
  if (auto s = downloadUpdate(*homeClient(caFile), ctx, u, *target); !s) return fail(s.error());
  if (waitForMeta) {
    // A change at Meta cut off by the end of this copy would leave the owner
    // not knowing what was done: the swap waits until none runs, and none
    // starts after it (the routes answer 503 meanwhile).
    const auto until = std::chrono::steady_clock::now() + 10min;
    const auto closed = [this] {
      return changeFlags([](RunFlags& run) {
        if (run.metaChanges > 0) return false;
        run.closing = true;
        return true;
      });
    };
    while (!closed()) {
      if (std::chrono::steady_clock::now() >= until) return fail("changes at Meta still running after 10 minutes");
      if (updateSteps.wait) {
        updateSteps.wait(Context::background(), 1s);
      } else {
        waitOn(Context::background(), 1s);
      }
    }
  }
  // Both files hold the latest values before the program is replaced.
  change([](Config&, State&) {});
  // The watcher learns from it which version is on trial.
  const auto reopen = [this] { changeFlags([](RunFlags& run) { run.closing = false; }); };
  if (auto s = beginTrial(dir, kVersion, u.Version); !s) {
    reopen();
    return fail(s.error());
  }
  auto exitStep = updateSteps.swap ? updateSteps.swap(*target) : platform::startUpdate(*target);
  if (!exitStep) {
    endTrial(dir);
    reopen();
  }
  return exitStep;
}

void App::installCriticalIfDue(const Context&) {
  const Instant at = updateSteps.now ? updateSteps.now() : now();
  const std::optional<Update> due = changeFlags([&](RunFlags& run) -> std::optional<Update> {
    if (!run.update || !run.updateCritical || !run.criticalSince || run.updating) return std::nullopt;
    if (run.criticalTried == run.update->Version) return std::nullopt;
    if (!run.criticalFromEarlierRun && at - *run.criticalSince < kCriticalWait) return std::nullopt;
    run.updating = true;
    run.criticalTried = run.update->Version;
    return run.update;
  });
  if (!due) return;
  log::line("critical update to " + due->Version + ": installing it without the button");
  auto exitStep = installUpdate(*due, true);
  if (!exitStep) {
    // The next start tries again.
    log::line("update to " + due->Version + ": " + exitStep.error().message());
    changeFlags([](RunFlags& flags) { flags.updating = false; });
    return;
  }
  std::thread([step = std::move(*exitStep)] {
    std::this_thread::sleep_for(200ms);
    step();
  }).detach();
}

void App::handleUpdate(ServerRequest&, ServerResponse& res) {
  const std::optional<Update> offered = changeFlags([](RunFlags& run) -> std::optional<Update> {
    if (!run.update || run.updating) return std::nullopt;
    run.updating = true;
    return run.update;
  });
  if (!offered) return writeError(res, 409, kNoUpdate);
  const Update& u = *offered;

  auto exitStep = installUpdate(u, false);

  if (!exitStep) {
    log::line("update to " + u.Version + ": " + exitStep.error().message());
    changeFlags([](RunFlags& flags) { flags.updating = false; });
    return writeError(res, 502, kUpdateFailed);
  }
  // `updating` stays set: this copy ends in a moment, and a second request in
  // between must not swap the files that were just swapped.
  OrderedJson j;
  j["ok"] = true;
  writeJSON(res, 200, j);
  res.afterSent = [step = std::move(*exitStep)] {
    std::thread([step] {
      std::this_thread::sleep_for(200ms);
      step();
    }).detach();
  };
}

RequestHandler App::changesAtMeta(RequestHandler handler) {
  return [this, handler = std::move(handler)](ServerRequest& req, ServerResponse& res) {
    const bool admitted = changeFlags([](RunFlags& run) {
      if (run.closing) return false;
      ++run.metaChanges;
      return true;
    });
    if (!admitted) return writeError(res, 503, kUpdating);
    struct Ended {
      App* app;
      ~Ended() {
        app->changeFlags([](RunFlags& run) { --run.metaChanges; });
      }
    } ended{this};
    handler(req, res);
  };
}

}  // namespace qa
