#pragma once
// The application object: everything the running program knows, and the
// shared operations of the local API handlers (each handler is a method).

#include <chrono>
#include <filesystem>
#include <map>
#include <memory>
#include <mutex>
#include <string>

#include "advisor/timing.hpp"
#include "core/error.hpp"
#include "core/records.hpp"
#include "core/settings.hpp"
#include "server/http.hpp"
#include "update/update.hpp"

namespace qa {

class Zernio;
class Ads;
class Gemini;
struct PreparedAd;  // api/newad.hpp
namespace net {
class Client;
}

// One dashboard answer kept for a short while per day count. The answer is
// shared by every request that serves it and never changed once stored.
struct CachedDash {
  std::chrono::steady_clock::time_point at;  // when it was built
  std::shared_ptr<const OrderedJson> data;
};

class App {
 public:
  // Set once by NewApp / the entry before any task can see the object.
  std::filesystem::path dir;
  std::string zernioBase;
  std::string geminiBase;
  std::string homeBase;
  std::string caFile;
  std::string token;  // the session token
  std::string port;   // port text of the listener

  // The application mutex: guards cfg, state, updating, reviewing, dailyTry.
  // Never held during an outside call, never together with cacheMu.
  std::mutex mu;
  std::optional<Update> update;  // guarded by mu; the newer version last offered
  bool updating = false;         // guarded by mu
  Config cfg;             // guarded by mu
  State state;            // guarded by mu
  bool reviewing = false; // guarded by mu
  Instant dailyTry{};     // guarded by mu

  // Guards dashCache only.
  std::mutex cacheMu;
  std::map<int, CachedDash> dashCache;  // guarded by cacheMu

  std::filesystem::path configPath() const { return dir / "config.json"; }
  std::filesystem::path statePath() const { return dir / "state.json"; }
  std::filesystem::path mediaPath(const std::string& id) const { return dir / "media" / (id + ".jpg"); }

  // A copy of cfg taken under mu, for use without the lock.
  Config snapshot();

  // Writes both files; the caller holds mu. Failures are logged, not
  // returned: memory stays as it is and is written again at the next persist.
  void persistLocked();

  // Empties the dashboard cache. Call after mu has been released.
  void forgetDashboard();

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
  // whatever it offered. updateSteps replaces their waits and platform steps
  // in tests.
  void homeLoop(const Context& ctx);
  Status checkIn(const Context& ctx);
  void handleCheckUpdate(ServerRequest& req, ServerResponse& res);
  void handleUpdate(ServerRequest& req, ServerResponse& res);
  UpdateSteps updateSteps;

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
  // region keys, request body. False when it has already answered.
  bool prepare(ServerRequest& req, ServerResponse& res, PreparedAd& out);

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
  AdvisorTiming advisorTiming;  // set before any task starts
};

// Loads config.json and state.json from `dataDir` (missing files mean first
// use) after making its media folder.
Result<std::unique_ptr<App>> NewApp(const std::filesystem::path& dataDir, const Settings& settings);

}  // namespace qa
