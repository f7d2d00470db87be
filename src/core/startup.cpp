#include "core/startup.hpp"

#include <array>
#include <cstdint>
#include <cstdlib>

#include "core/log.hpp"
#include "core/text.hpp"
#include "platform/platform.hpp"

namespace qa {

bool isWindowFailureLine(std::string_view line) {
  return line.find("Creating environment") != std::string_view::npos ||
         line.find("Creating controller") != std::string_view::npos;
}

std::string windowFailureMessage() {
  return "تعذّر فتح نافذة البرنامج.\nأرسل لنا هذا الملف لنحلّ المشكلة:\n" + log::path().string();
}

Result<std::string> makeSessionToken() {
  std::array<std::uint8_t, 32> bytes{};
  if (auto s = platform::randomBytes(bytes); !s) return fail(s.error());
  return hexLower(bytes);
}

namespace {

void startLog(const std::filesystem::path& dataDir) {
  (void)platform::makeOwnerOnlyDirs(dataDir);  // a log that cannot be opened is silently lost
  log::open(dataDir / "qalvero.log");
  log::setWatcher([](std::string_view line) {
    if (isWindowFailureLine(line)) {
      platform::ask(windowFailureMessage(), platform::Icon::Warning, platform::Buttons::Ok);
    }
  });
  log::line(std::string(kProductName) + " " + kVersion + " started from " + platform::executablePath().string());
}

}  // namespace

Result<StartInfo> platformStart(const std::vector<std::string>& args) {
  StartInfo info;
  info.dataDir = platform::dataDir();
  startLog(info.dataDir);

  const std::string first = args.empty() ? std::string() : args.front();
  // FIXME: "--uninstall" and the first-start install join here with the
  // installer; until then the program runs from wherever it was started.

  const bool updated = first == "--updated";
  if (platform::acquireSingleInstance(info.dataDir, updated) == platform::InstanceLock::HeldElsewhere) {
    platform::showRunningInstance(info.dataDir);
    std::exit(0);
  }
  platform::startSplash("جارٍ فتح البرنامج...");
  // FIXME: the removal of a replaced version's file starts here with the updater.

  auto token = makeSessionToken();
  if (!token) return fail(token.error());
  info.token = std::move(*token);
  return info;
}

}  // namespace qa
