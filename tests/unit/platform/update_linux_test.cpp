/*
 * Tests the step that puts a downloaded executable in place of the running one and starts it,
 * using shell scripts as the executables. Each test works in its own temporary folder with the
 * files QalveroAds, .new and .old; the started script reports back through a file named started,
 * which the test waits for.
 */
#include "platform/linux/update_linux.hpp"
#include "support/temp_folder.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <thread>

namespace qa::platform {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

class SwapAndStart : public ::testing::Test {
 protected:
  void SetUp() override {
    running = dir / "QalveroAds";
    fresh = dir / "QalveroAds.new";
    old = dir / "QalveroAds.old";
    write(running, "#!/bin/sh\necho previous\n", fs::perms::owner_all);
  }
  // The mode is set after writing, because a file created by a stream has no execute bit.
  static void write(const fs::path& p, const std::string& text, fs::perms perms) {
    std::ofstream(p, std::ios::binary) << text;
    fs::permissions(p, perms, fs::perm_options::replace);
  }

  // The new copy records its arguments and whether it was handed descriptor 57.
  std::string freshScript() const {
    // The report is written under another name and then renamed, so waitForStart can't read it
    // half finished.
    return "#!/bin/sh\n{ printf '%s\\n' \"$@\"; if [ -e /proc/$$/fd/57 ]; then echo fd-open; else echo fd-closed; fi; "
           "} > '" +
           (dir / "started.tmp").string() + "'\nmv '" + (dir / "started.tmp").string() + "' '" +
           (dir / "started").string() + "'\n";
  }

  // Gives the script, which runs on its own, up to about ten seconds: 200 waits of 50 ms.
  std::string waitForStart() const {
    for (int i = 0; i < 200 && !fs::exists(dir / "started"); ++i) std::this_thread::sleep_for(50ms);
    return test::readFile(dir / "started");
  }

  test::TempFolder temp{"qa-swap"};
  // Must stay below temp, since members are initialised in the order they are declared.
  const fs::path dir = temp.path();
  fs::path running, fresh, old;
};

TEST_F(SwapAndStart, SwapsTheFilesAndStartsTheNewCopyWithNothingOfOurs) {
  write(old, "an earlier update's leftover", fs::perms::owner_all);
  write(fresh, freshScript(), fs::perms::owner_all);
  // A descriptor that is not closed on exec, like a listening socket.
  const int null = ::open("/dev/null", O_RDONLY);
  // A copy made by dup2 has close-on-exec cleared, so 57 would reach the new program unless
  // swapAndStart prevents it.
  const int leaked = ::dup2(null, 57);
  ::close(null);
  ASSERT_EQ(leaked, 57);

  const auto s = swapAndStart(running, fresh);
  ::close(leaked);
  ASSERT_TRUE(s) << s.error().message();

  EXPECT_EQ(test::readFile(running), freshScript());
  EXPECT_EQ(test::readFile(old), "#!/bin/sh\necho previous\n");
  EXPECT_FALSE(fs::exists(fresh));
  EXPECT_EQ(waitForStart(), "--updated\nfd-closed\n");
}

TEST_F(SwapAndStart, AFailureLeavesTheRunningExecutableInPlace) {
  struct Case {
    const char* name;
    bool makeFresh;
    fs::perms perms;
    const char* error;
  };
  const Case cases[] = {
      {"the new file cannot be started", true, fs::perms::owner_read | fs::perms::owner_write, "start "},
      {"there is no new file", false, fs::perms::none, "QalveroAds.new"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Both cases share one folder, so the second must not find the first one's file.
    fs::remove(fresh);
    if (c.makeFresh) write(fresh, freshScript(), c.perms);

    const auto s = swapAndStart(running, fresh);
    ASSERT_FALSE(s);
    EXPECT_NE(s.error().message().find(c.error), std::string::npos) << s.error().message();
    EXPECT_EQ(test::readFile(running), "#!/bin/sh\necho previous\n");
    EXPECT_EQ(fs::status(running).permissions() & fs::perms::owner_exec, fs::perms::owner_exec);
    // No backup remains after a failure, so a later run starts from the same state as this one.
    EXPECT_FALSE(fs::exists(old));
    EXPECT_FALSE(fs::exists(dir / "started"));
  }
}

}  // namespace
}  // namespace qa::platform
