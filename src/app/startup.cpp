#include "app/startup.hpp"

#include <array>
#include <cstdint>
#include <thread>

#include "app/install.hpp"
#include "core/log.hpp"
#include "core/text.hpp"
#include "platform/end_process.hpp"
#include "platform/platform.hpp"
#include "update/trial.hpp"
#include "update/update.hpp"

namespace qa {

std::string windowFailureMessage() {
  return "تعذّر فتح نافذة البرنامج.\nأرسل لنا هذا الملف لنحلّ المشكلة:\n" + log::path().string();
}

Result<std::string> makeSessionToken() {
  std::array<std::uint8_t, 32> bytes{};
  if (auto s = platform::randomBytes(bytes); !s) return fail(s.error());
  return hexLower(bytes);
}

void startLog(const std::filesystem::path& dataDir) {
  (void)platform::makeOwnerOnlyDirs(dataDir);  // a log that cannot be opened is silently lost
  log::hold();
  platform::setLogWriter([](std::string_view line) { log::line(line); });
  // Only where the window library's last word is a log line: elsewhere an
  // outside text with the same words must not raise the message.
  if (const platform::LogLineTest isWindowFailure = platform::windowFailureLineTest()) {
    log::setWatcher([isWindowFailure](std::string_view line) {
      if (isWindowFailure(line)) platform::ask(windowFailureMessage(), platform::Icon::Warning, platform::Buttons::Ok);
    });
  }
  log::line(std::string(kProductName) + " " + kVersion + " started from " + platform::executablePath().string());
}

namespace {

// The trial's watcher runs as the previous executable at "<installed>.old".
int watchFromOldPath(const std::filesystem::path& dataDir) {
  std::filesystem::path exe = platform::executablePath();
  std::string name = exe.filename().string();
  if (!name.ends_with(".old")) return 1;
  platform::stopOnRequest();
  name.resize(name.size() - 4);
  return watchUpdate(dataDir, exe.parent_path() / name);
}

}  // namespace

Result<StartInfo> platformStart(const std::vector<std::string>& args) {
  StartInfo info;
  info.dataDir = platform::dataDir();
  startLog(info.dataDir);
  info.settings = loadSettings(info.dataDir);
  platform::setUiMode(info.settings.ui == "none"      ? platform::UiMode::None
                      : info.settings.ui == "browser" ? platform::UiMode::Browser
                                                      : platform::UiMode::Window);

  const std::string first = args.empty() ? std::string() : args.front();
  if (first == "--watch-update") platform::endProcessNow(watchFromOldPath(info.dataDir));
  if (first == "--uninstall") {
    uninstall(info.dataDir);
    platform::endProcessNow();
  }
  if (!platform::runningInstalled()) {
    platform::startSplash("جارٍ التثبيت...");
    if (installAndRelaunch()) platform::endProcessNow();
  }

  const bool updated = first == "--updated";
  if (platform::acquireSingleInstance(info.dataDir, updated) == platform::InstanceLock::HeldElsewhere) {
    platform::showRunningInstance(info.dataDir);
    platform::endProcessNow();
  }
  // This copy is the one that runs: its log may now replace the last run's.
  log::open(info.dataDir / "qalvero.log");
  platform::startSplash("جارٍ فتح البرنامج...");
  info.onTrial = updated && onTrial(info.dataDir, kVersion);
  if (const auto outcome = pendingOutcome(info.dataDir); outcome && outcome->result == "rolled_back") {
    log::line("update to " + outcome->to + " rolled back: " + outcome->reason);
  }
  // On trial, the previous version's file is the way back until the watcher
  // has passed this copy.
  std::thread([dataDir = info.dataDir, trial = info.onTrial] {
    if (trial) {
      if (!waitForTrialEnd(dataDir, trialTimes().deadline + std::chrono::seconds(30))) return;
    } else {
      settleLeftoverTrial(dataDir, kVersion);
    }
    removeOldVersion();
  }).detach();

  auto token = makeSessionToken();
  if (!token) return fail(token.error());
  info.token = std::move(*token);
  return info;
}

}  // namespace qa
