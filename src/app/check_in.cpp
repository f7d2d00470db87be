// The check-in with the home server, its loop, and the two update handlers.

#include <algorithm>
#include <array>
#include <cstdint>
#include <random>
#include <thread>
#include <utility>

#include "app/app.hpp"
#include "app/startup.hpp"
#include "core/log.hpp"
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

}  // namespace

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
    wait(checkInWait(failures, asked, chance()));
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

  std::optional<Offer>& offered = *latest;
  if (!offered || !acceptableUpdate(offered->update, kVersion, homeBase)) return {};
  // A version that failed its trial here is never offered again.
  if (refusedVersion(dir, offered->update.Version)) return {};
  Offer& offer = *offered;
  if (auto signedBy = offerSigned(offer, platform::platformName(), updateKey); !signedBy) {
    // The same offer comes back every fifteen minutes; one line tells it.
    const std::string seen = offer.update.Version + "\n" + offer.signature;
    const bool first = changeFlags([&](RunFlags& run) { return std::exchange(run.refusedOffer, seen) != seen; });
    if (first) log::line("update offer " + oneLine(offer.update.Version) + " refused: " + signedBy.error().message());
    return {};
  }
  changeFlags([&](RunFlags& run) {
    const bool withdrawn = std::any_of(run.withdrawn.begin(), run.withdrawn.end(),
                                       [&](const std::string& v) { return sameVersion(v, offer.update.Version); });
    if (!withdrawn) run.update = std::move(offer.update);
  });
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

void App::handleUpdate(ServerRequest&, ServerResponse& res) {
  const std::optional<Update> offered = changeFlags([](RunFlags& run) -> std::optional<Update> {
    if (!run.update || run.updating) return std::nullopt;
    run.updating = true;
    return run.update;
  });
  if (!offered) return writeError(res, 409, kNoUpdate);
  const Update& u = *offered;

  // The page may go away while the new version downloads; the update goes on.
  const Context ctx = Context::background().withTimeout(5min);
  const auto run = [&]() -> Result<std::function<void()>> {
    auto target = updateSteps.target ? updateSteps.target() : updatePath();
    if (!target) return fail(target.error());
    if (auto s = downloadUpdate(*homeClient(caFile), ctx, u, *target); !s) return fail(s.error());
    // Both files hold the latest values before the program is replaced.
    change([](Config&, State&) {});
    // The watcher learns from it which version is on trial.
    if (auto s = beginTrial(dir, kVersion, u.Version); !s) return fail(s.error());
    auto step = updateSteps.swap ? updateSteps.swap(*target) : platform::startUpdate(*target);
    if (!step) endTrial(dir);
    return step;
  };
  auto exitStep = run();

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

}  // namespace qa
