#include "app/app.hpp"

#include "core/log.hpp"
#include "core/store.hpp"
#include "platform/platform.hpp"

namespace qa {

Config App::snapshot() {
  std::lock_guard lock(mu);
  return cfg;
}

void App::persistLocked() {
  std::string failures;
  if (auto s = saveJSON(configPath(), cfg); !s) failures += s.error().message();
  if (auto s = saveJSON(statePath(), state); !s) {
    if (!failures.empty()) failures += "\n";
    failures += s.error().message();
  }
  if (!failures.empty()) log::line("save: " + failures);
}

void App::forgetDashboard() {
  std::lock_guard lock(cacheMu);
  dashCache.clear();
}

Result<std::string> App::seal(std::string_view plain) const { return platform::seal(dir, plain); }

std::string App::unseal(std::string_view sealed) const { return platform::unseal(dir, sealed); }

Result<std::unique_ptr<App>> NewApp(const std::filesystem::path& dataDir, const Settings& settings) {
  if (auto made = platform::makeOwnerOnlyDirs(dataDir / "media"); !made) return fail(made.error());
  auto app = std::make_unique<App>();
  app->dir = dataDir;
  app->zernioBase = settings.zernioBase;
  app->geminiBase = settings.geminiBase;
  app->homeBase = settings.homeBase;
  app->caFile = settings.caFile;
  if (auto s = loadJSON(app->configPath(), app->cfg); !s) return fail(s.error());
  if (auto s = loadJSON(app->statePath(), app->state); !s) return fail(s.error());
  return app;
}

}  // namespace qa
