#include "app/startup.hpp"

#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <utility>
#include <vector>

#include "core/log.hpp"
#include "platform/platform.hpp"
#include "support/temp_folder.hpp"

namespace qa {
namespace {

namespace fs = std::filesystem;

// The start of the log in a data folder of its own, without a display, so
// that a message shown by mistake lands on standard error where the test
// sees it.
class StartLog : public ::testing::Test {
 protected:
  void SetUp() override {
    for (const char* name : {"DISPLAY", "WAYLAND_DISPLAY"}) {
      if (const char* v = std::getenv(name)) saved.emplace_back(name, v);
      ::unsetenv(name);
    }
  }
  void TearDown() override {
    log::close();
    log::setWatcher(nullptr);
    platform::setLogWriter(nullptr);
    for (const auto& [name, value] : saved) ::setenv(name.c_str(), value.c_str(), 1);
  }

  test::TempFolder temp{"qa-startlog"};
  const fs::path dir = temp.path() / "data";  // made by the code under test
  std::vector<std::pair<std::string, std::string>> saved;
};

TEST_F(StartLog, UntilTheFileIsOpenedNothingReachesTheLastRunsLog) {
  fs::create_directories(dir);
  std::ofstream(dir / "qalvero.log") << "the running copy's line\n";

  startLog(dir);
  log::line("a line before the lock");
  // A second copy ends here: the running copy's log is as it was.
  EXPECT_EQ(test::readFile(dir / "qalvero.log"), "the running copy's line\n");

  log::open(dir / "qalvero.log");
  log::line("a line after the lock");
  const std::string text = test::readFile(dir / "qalvero.log");
  EXPECT_EQ(text.find("the running copy's line"), std::string::npos);
  const std::string first = text.substr(0, text.find('\n'));
  EXPECT_NE(first.find(std::string(" Qalvero Ads ") + kVersion + " started from "), std::string::npos) << text;
  const auto before = text.find(" a line before the lock\n");
  const auto after = text.find(" a line after the lock\n");
  ASSERT_NE(before, std::string::npos) << text;
  ASSERT_NE(after, std::string::npos) << text;
  EXPECT_LT(before, after);
}

TEST_F(StartLog, OnThisSystemNoLogLineRaisesTheWindowFailureMessage) {
  EXPECT_EQ(platform::windowFailureLineTest(), nullptr);
  startLog(dir);
  log::open(dir / "qalvero.log");
  ::testing::internal::CaptureStderr();
  // Outside texts can carry these words (a service's error message, a page
  // name); only the window library's own last line may raise the message.
  log::line("connect page: Creating controller failed");
  log::line("Creating environment 0x80004005");
  const std::string shown = ::testing::internal::GetCapturedStderr();
  EXPECT_EQ(shown, "");
  const std::string text = test::readFile(dir / "qalvero.log");
  EXPECT_NE(text.find(" connect page: Creating controller failed\n"), std::string::npos) << text;
}

}  // namespace
}  // namespace qa
