/*
 * Holds the application's guarded state and builds it from disk. NewApp makes the media folder,
 * loads both records and fills the plain fields before handing the object out. From then on the
 * configuration leaves as copies, persistLocked writes both records, and the dashboard cache has
 * its own mutex and a generation count that turns away outdated answers.
 */
#include "app/app.hpp"

#include "core/log.hpp"
#include "core/store.hpp"
#include "platform/platform.hpp"

namespace qa {

App::App(Config cfg, State state) : cfg_(std::move(cfg)), state_(std::move(state)) {}

Config App::snapshot() const {
  MutexLock lock(mu_);
  return cfg_;
}

void App::persistLocked() {
  std::string failures;
  // The saves are independent: a failed configuration write does not stop the state write, and
  // both messages share one log entry.
  if (auto s = saveJSON(configPath(), cfg_); !s) failures += s.error().message();
  if (auto s = saveJSON(statePath(), state_); !s) {
    if (!failures.empty()) failures += "\n";
    failures += s.error().message();
  }
  if (!failures.empty()) log::line("save: " + failures);
}

std::optional<CachedDash> App::cachedDashboard(int days) const {
  MutexLock lock(cacheMu_);
  const auto it = dashCache_.find(days);
  if (it == dashCache_.end()) return std::nullopt;
  return it->second;
}

bool App::keepDashboard(int days, CachedDash answer, std::optional<std::uint64_t> startedUnder) {
  MutexLock lock(cacheMu_);
  // Tested and stored under one lock, so no emptying slips in between. An answer begun under
  // generation 4 is refused once forgetDashboard has moved it to 5.
  if (startedUnder && *startedUnder != dashGeneration_) return false;
  dashCache_[days] = std::move(answer);
  return true;
}

std::uint64_t App::dashboardGeneration() const {
  MutexLock lock(cacheMu_);
  return dashGeneration_;
}

void App::forgetDashboard() {
  MutexLock lock(cacheMu_);
  dashCache_.clear();
  // Moves on even when the cache was empty, since a read may be under way.
  ++dashGeneration_;
}

std::size_t App::dashboardsKept() const {
  MutexLock lock(cacheMu_);
  return dashCache_.size();
}

bool App::mutexFree() const {
  if (!mu_.try_lock()) return false;
  mu_.unlock();
  return true;
}

bool App::cacheMutexFree() const {
  if (!cacheMu_.try_lock()) return false;
  cacheMu_.unlock();
  return true;
}

Result<std::string> App::seal(std::string_view plain) const { return platform::seal(dir, plain); }

std::string App::unseal(std::string_view sealed) const { return platform::unseal(dir, sealed); }

Result<std::unique_ptr<App>> NewApp(const std::filesystem::path& dataDir, const Settings& settings) {
  if (auto made = platform::makeOwnerOnlyDirs(dataDir / "media"); !made) return fail(made.error());
  Config cfg;
  State state;
  // A failed load ends the start before an App exists, so no later save can overwrite that file.
  if (auto s = loadJSON(dataDir / "config.json", cfg); !s) return fail(s.error());
  if (auto s = loadJSON(dataDir / "state.json", state); !s) return fail(s.error());
  // The constructor is private and open to this friend, but not to std::make_unique.
  std::unique_ptr<App> app(new App(std::move(cfg), std::move(state)));
  app->dir = dataDir;
  app->zernioBase = settings.zernioBase;
  app->geminiBase = settings.geminiBase;
  app->homeBase = settings.homeBase;
  app->caFile = settings.caFile;
  app->updateKey = settings.updateKey;
  return app;
}

}  // namespace qa
