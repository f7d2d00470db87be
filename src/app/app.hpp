#pragma once
// The application object: everything the running program knows, and the
// shared operations of the local API handlers (each handler is a method).
//
// Its shared state has one door. The configuration, the state and the run
// flags live behind the application mutex and are reached only through
// snapshot, read, changeFlags and change, each of which holds the mutex for
// exactly its own step; the dashboard cache lives behind the cache mutex and
// is reached only through its own operations. Neither mutex is held during an
// outside call, and never both at once.

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <type_traits>
#include <utility>

#include "advisor/timing.hpp"
#include "core/error.hpp"
#include "core/records.hpp"
#include "core/settings.hpp"
#include "core/thread_annotations.hpp"
#include "server/guard.hpp"
#include "server/http.hpp"
#include "update/update.hpp"

namespace qa {

class Zernio;
class Ads;
class Gemini;
struct PreparedAd;  // app/newad.hpp
namespace net {
class Client;
}

// One dashboard answer kept for a short while per day count. The answer is
// shared by every request that serves it and never changed once stored.
struct CachedDash {
  std::chrono::steady_clock::time_point at;  // when it was built
  std::shared_ptr<const OrderedJson> data;
};

// What the application mutex guards beside the two stored records: the
// flags of this run, never written to disk.
struct RunFlags {
  std::optional<Update> update;             // the newer version last offered
  bool updating = false;                    // an update is downloading or being swapped in
  std::string refusedOffer;                 // the last offer refused for its signature, logged once
  bool sendingOutcome = false;              // a check-in carries the update's outcome
  std::set<std::string> withdrawn;          // versions the home server pulled back
  std::optional<std::int64_t> nextCheckIn;  // seconds the last answer asked to wait
  bool reviewing = false;                   // a review run is in progress
  Instant dailyTry{};                       // when the daily loop last started a run
  // Budget raises being sent to Zernio, as "<advice id> <campaign id>": a
  // proposal in this set is no longer open to a second request.
  std::set<std::string> raising;
  // The stored offer is critical (as signed), since when this run has held
  // it, and whether an earlier run held one too (then it is due at once).
  bool updateCritical = false;
  std::optional<Instant> criticalSince;
  bool criticalFromEarlierRun = false;
  std::string criticalTried;  // the version installed without the button this run, tried once
  // Requests that change something at Meta, running now; and, once an
  // automatic update is about to end this copy, no new one may start.
  int metaChanges = 0;
  bool closing = false;
};

// Whether a change empties the dashboard cache (it changed ads data).
enum class Dashboard { Keep, Forget };

class App {
 public:
  // Set once by NewApp / the entry before any task can see the object, and
  // only read afterwards, so they need no lock.
  std::filesystem::path dir;
  std::string zernioBase;
  std::string geminiBase;
  std::string homeBase;
  std::string caFile;
  std::string updateKey;  // PEM; empty when offers are taken unsigned
  std::string token;      // the session token
  std::string port;       // port text of the listener
  // The browser's one-time link, when the page opens in a browser.
  std::shared_ptr<OneTimeCode> onceCode = std::make_shared<OneTimeCode>();

  // Left empty, the real clocks, waits and platform steps; tests replace them
  // before any task starts.
  AdvisorTiming advisorTiming;
  UpdateSteps updateSteps;
  // Called once, after the first request the guard let through was answered
  // (a version on trial shows this way that it serves).
  std::function<void()> firstServed;

  std::filesystem::path configPath() const { return dir / "config.json"; }
  std::filesystem::path statePath() const { return dir / "state.json"; }
  std::filesystem::path mediaPath(const std::string& id) const { return dir / "media" / (id + ".jpg"); }

  // ---- The door to the shared state ----------------------------------------

  // A copy of the configuration.
  Config snapshot() const EXCLUDES(mu_);

  // Runs `look(const Config&, const State&)`, or with `const RunFlags&` as a
  // third parameter, under the application mutex and returns a copy of what
  // it returns.
  template <class F>
  auto read(F&& look) const EXCLUDES(mu_);

  // Runs `step(RunFlags&)`, or `step(const Config&, const State&, RunFlags&)`,
  // under the application mutex and returns what it returns. For the run
  // flags only: nothing is written to disk.
  template <class F>
  auto changeFlags(F&& step) EXCLUDES(mu_);

  // Runs `step(Config&, State&)` under the application mutex and writes both
  // files before releasing it (a failed write is logged; memory stays as
  // changed and is written again by the next change). Then, with
  // Dashboard::Forget, empties the dashboard cache. Returns what `step`
  // returns.
  template <class F>
  auto change(F&& step, Dashboard after = Dashboard::Keep) EXCLUDES(mu_, cacheMu_);

  // ---- The dashboard cache -------------------------------------------------

  // The answer kept for that day count, if any (however old).
  std::optional<CachedDash> cachedDashboard(int days) const EXCLUDES(cacheMu_);
  // Every emptying of the cache moves the generation on. A read takes the
  // generation before it asks Zernio and passes it as `startedUnder`: its
  // answer is kept only if no change emptied the cache meanwhile, since it
  // may hold numbers from before that change. Returns whether it was kept.
  std::uint64_t dashboardGeneration() const EXCLUDES(cacheMu_);
  bool keepDashboard(int days, CachedDash answer, std::optional<std::uint64_t> startedUnder = std::nullopt)
      EXCLUDES(cacheMu_);
  // Empties the cache and moves the generation on.
  void forgetDashboard() EXCLUDES(cacheMu_);
  // How many answers are kept.
  std::size_t dashboardsKept() const EXCLUDES(cacheMu_);

  // Whether the application mutex / the cache mutex is free at this moment:
  // the test that no outside call is made under a lock.
  bool mutexFree() const EXCLUDES(mu_);
  bool cacheMutexFree() const EXCLUDES(cacheMu_);

  // ---- Shared operations of the handlers -----------------------------------

  // Seals a key for storage / opens a stored one (empty when it cannot be).
  Result<std::string> seal(std::string_view plain) const;
  std::string unseal(std::string_view sealed) const;

  // The route table wrapped in the guard; token and port must be set.
  RequestHandler routes();

  // Outside-service clients, built afresh on every call so that a changed key
  // or account takes effect at once. Every one has a 120-second overall limit.
  std::shared_ptr<net::Client> httpClient() const;
  Zernio zernio(const std::string& key) const;
  Ads ads(const Config& c) const;
  Gemini gemini(const Config& c) const;
  Gemini gemini(const std::string& key, const std::string& model) const;

  // ---- Local API handlers --------------------------------------------------
  void handleStatus(ServerRequest& req, ServerResponse& res);
  void handleCheckKey(ServerRequest& req, ServerResponse& res);
  void handleKeys(ServerRequest& req, ServerResponse& res);
  void handleBusiness(ServerRequest& req, ServerResponse& res);
  void handleConnect(ServerRequest& req, ServerResponse& res);
  void handleConnections(ServerRequest& req, ServerResponse& res);
  void handleChoosePage(ServerRequest& req, ServerResponse& res);
  void handleChooseAdAccount(ServerRequest& req, ServerResponse& res);

  // Check-in and self-update. The loop runs for the rest of the process;
  // checkIn succeeds when the home server answered 200 with a readable body,
  // whatever it offered.
  void homeLoop(const Context& ctx);
  Status checkIn(const Context& ctx);
  void handleCheckUpdate(ServerRequest& req, ServerResponse& res);
  void handleUpdate(ServerRequest& req, ServerResponse& res);
  // Installs a stored critical offer without the button once it is due (the
  // next start, or kCriticalWait after it was stored), after the requests
  // that change something at Meta have ended; at most once per run.
  void installCriticalIfDue(const Context& ctx);

  // `handler` counted in RunFlags::metaChanges while it runs, for a route
  // that changes something at Meta; answered 503 once an automatic update
  // is ending this copy.
  RequestHandler changesAtMeta(RequestHandler handler);

  // Lets ads operations through only once keys, page and ad account are set:
  // otherwise answers 409 and returns nothing. Call before reading a body.
  std::optional<Config> requireAds(ServerResponse& res);

  // Dashboard and campaign switch.
  void handleDashboard(ServerRequest& req, ServerResponse& res);
  void handleCampaignStatus(ServerRequest& req, ServerResponse& res);
  // Whether a campaign may be switched: made by the program, or listed in the
  // ad account's last 30 days (a failed read counts as not listed).
  bool knownCampaign(const Context& ctx, const std::string& id, const Config& c);

  // Media library.
  void handleMedia(ServerRequest& req, ServerResponse& res);
  void handleMediaUpload(ServerRequest& req, ServerResponse& res);
  void handleMediaDelete(ServerRequest& req, ServerResponse& res);
  // A copy of the item with this id in the snapshot's ad account.
  std::optional<Media> mediaByID(const std::string& id, const Config& c);
  // The bytes of an item's photo: its local file, else its https thumbnail
  // when that is a JPEG. Nothing when no photo is available; never an error.
  std::optional<std::string> photoFor(const Context& ctx, const Media& m) const;

  // Ad writer, new-ad checking and creation.
  void handleWrite(ServerRequest& req, ServerResponse& res);
  void handleCheck(ServerRequest& req, ServerResponse& res);
  void handleCreate(ServerRequest& req, ServerResponse& res);
  // Meta's region keys of these wilaya numbers, in the same order, through
  // the state's region cache; or the user's sentence for the first failure
  // (keys found before it stay cached).
  std::expected<std::vector<std::string>, std::string> regionKeys(const Context& ctx, const Ads& ads,
                                                                  const std::vector<std::int64_t>& wilayaIDs);
  // The preparation both new-ad handlers share: readiness, body, form rules,
  // region keys, request body. Empty when it has already answered.
  std::optional<PreparedAd> prepare(ServerRequest& req, ServerResponse& res);

  // Advisor: review runs, the daily loop, the advice and budget handlers.
  // runReview fails only when nothing was stored (a model failure is stored
  // as the advice's problem); dailyLoop returns when ctx ends.
  Result<Advice> runReview(const Context& ctx, const std::string& source, const std::string& question);
  void dailyLoop(const Context& ctx);
  void handleAdvice(ServerRequest& req, ServerResponse& res);
  void handleAdviceRun(ServerRequest& req, ServerResponse& res);
  void handleAdviceAsk(ServerRequest& req, ServerResponse& res);
  void handleAdviceSeen(ServerRequest& req, ServerResponse& res);
  void handleCampaignBudget(ServerRequest& req, ServerResponse& res);

 private:
  friend Result<std::unique_ptr<App>> NewApp(const std::filesystem::path& dataDir, const Settings& settings);
  App(Config cfg, State state);

  // The release keys offers may be signed with: the build's and those
  // endorsed from it, by the answer's endorsements or remembered ones (which
  // are brought up to date).
  TrustedKeys trustUpdateKeys(const std::vector<Endorsement>& offered);
  // Notes a critical offer just stored (its first time in this run).
  void noteCritical(const Update& u);
  // Downloads, waits for the changes at Meta when `waitForMeta`, persists
  // and swaps: the exit step, or the first failure.
  Result<std::function<void()>> installUpdate(const Update& u, bool waitForMeta);

  // Writes both files. Failures are logged, not returned: memory stays as it
  // is and is written again at the next persist.
  void persistLocked() REQUIRES(mu_);

  // The application mutex. Never held during an outside call, never
  // together with cacheMu_.
  mutable Mutex mu_;
  Config cfg_ GUARDED_BY(mu_);
  State state_ GUARDED_BY(mu_);
  RunFlags run_ GUARDED_BY(mu_);

  // The cache mutex: guards the dashboard cache only.
  mutable Mutex cacheMu_;
  std::map<int, CachedDash> dashCache_ GUARDED_BY(cacheMu_);
  std::uint64_t dashGeneration_ GUARDED_BY(cacheMu_) = 0;
};

// Loads config.json and state.json from `dataDir` (missing files mean first
// use) after making its media folder.
Result<std::unique_ptr<App>> NewApp(const std::filesystem::path& dataDir, const Settings& settings);

template <class F>
auto App::read(F&& look) const {
  MutexLock lock(mu_);
  if constexpr (std::is_invocable_v<F&, const Config&, const State&>) {
    return look(std::as_const(cfg_), std::as_const(state_));
  } else {
    return look(std::as_const(cfg_), std::as_const(state_), std::as_const(run_));
  }
}

template <class F>
auto App::changeFlags(F&& step) {
  MutexLock lock(mu_);
  if constexpr (std::is_invocable_v<F&, RunFlags&>) {
    return step(run_);
  } else {
    return step(std::as_const(cfg_), std::as_const(state_), run_);
  }
}

template <class F>
auto App::change(F&& step, Dashboard after) {
  using R = std::invoke_result_t<F&, Config&, State&>;
  if constexpr (std::is_void_v<R>) {
    {
      MutexLock lock(mu_);
      step(cfg_, state_);
      persistLocked();
    }
    if (after == Dashboard::Forget) forgetDashboard();
  } else {
    std::optional<R> result;
    {
      MutexLock lock(mu_);
      result.emplace(step(cfg_, state_));
      persistLocked();
    }
    if (after == Dashboard::Forget) forgetDashboard();
    return std::move(*result);
  }
}

// Removes the temporary files of uploads that were cut off (the program ended
// mid-upload) from `dataDir`: every upload-*.tmp last written before
// `startedAt`, so none of a running upload. Called once at start.
void removeLeftoverUploads(const std::filesystem::path& dataDir,
                           std::filesystem::file_time_type startedAt = std::filesystem::file_time_type::clock::now());

}  // namespace qa
