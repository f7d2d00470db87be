/*
 * Moves the program into its installed place, or takes it off the machine after two separate
 * questions. Installing compares the running and the installed file byte for byte, so a matching
 * copy is started without being rewritten. The reads hand their errors back as values, and
 * installing turns a failure that stops it into false. Removal deals with other copies, shortcuts
 * and the uninstall entry first, then the data if the user agrees, and the install folder last.
 */
#include "app/install.hpp"

#include <chrono>
#include <fstream>
#include <iterator>
#include <string>
#include <system_error>
#include <thread>

#include "core/error.hpp"
#include "core/log.hpp"
#include "platform/platform.hpp"

namespace qa {

namespace fs = std::filesystem;

namespace {

constexpr const char* kRemoveQuestion = "هل تريد إزالة Qalvero Ads من هذا الجهاز؟";
constexpr const char* kRemoveDataQuestion =
    "هل تريد حذف بياناتك أيضًا (المفاتيح وسجل الإعلانات)؟\n"
    "اختر «لا» إذا كنت ستعيد تثبيت البرنامج.\n"
    "إعلاناتك تبقى في حسابك الإعلاني عند فيسبوك.";

// An empty file gives an empty string, not an error. The check after the read keeps a file that
// broke off halfway from passing for a whole one.
Result<std::string> readWhole(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return std::unexpected(Error("open " + path.string() + ": cannot read"));
  std::string bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  if (in.bad()) return std::unexpected(Error("read " + path.string() + ": failed"));
  return bytes;
}

}  // namespace

bool installAndRelaunch() {
  const fs::path running = platform::executablePath();
  const fs::path installed = platform::installedExe();
  // The installed copy stops here when it calls this itself; otherwise it would start itself again
  // and again.
  if (running.empty() || installed.empty() || platform::runningInstalled()) return false;

  auto mine = readWhole(running);
  if (!mine) {
    log::line("install: " + mine.error().message());
    return false;
  }
  auto current = readWhole(installed);
  // An installed file that cannot be read counts as different, so a first install takes the same
  // path as an update. Other copies end before the replacement because Windows refuses to
  // overwrite an executable that is running.
  if (!current || *current != *mine) {
    platform::endOtherCopies();
    if (auto s = platform::replaceFile(installed, *mine); !s) {
      log::line("install: " + s.error().message());
      return false;
    }
    platform::makeShortcuts(installed);
    platform::registerUninstall(installed, mine->size());
    log::line("installed to " + installed.string());
  }
  if (auto s = platform::startInstalled(installed); !s) {
    log::line("install: could not start " + installed.string() + ": " + s.error().message());
    return false;
  }
  return true;
}

void uninstall(const fs::path& dataDir) {
  using platform::Answer;
  using platform::Buttons;
  using platform::Icon;
  if (platform::ask(kRemoveQuestion, Icon::Warning, Buttons::YesNo, Answer::No) != Answer::Yes) return;
  platform::endOtherCopies();
  platform::removeShortcuts();
  platform::removeUninstallEntry();
  if (platform::ask(kRemoveDataQuestion, Icon::Warning, Buttons::YesNo, Answer::No) == Answer::Yes) {
    // The log lives in the data folder.
    log::close();
    std::this_thread::sleep_for(std::chrono::seconds(1));
    std::error_code ec;
    // With an error code the call does not throw on a file it cannot delete, so the install folder
    // below still gets its turn.
    fs::remove_all(dataDir, ec);
  }
  // An empty path has an empty parent, which must not be passed on as the folder to remove.
  if (const fs::path installed = platform::installedExe(); !installed.empty()) {
    platform::removeInstallFolder(installed.parent_path());
  }
}

}  // namespace qa
