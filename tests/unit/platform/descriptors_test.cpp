#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <set>
#include <string>
#include <thread>

#include "core/log.hpp"
#include "platform/platform.hpp"
#include "support/temp_folder.hpp"

namespace qa::platform {
namespace {

namespace fs = std::filesystem;

class DescriptorTest : public ::testing::Test {
 protected:
  void TearDown() override { log::close(); }
  test::TempFolder temp{"qa-fd"};
  const fs::path dir = temp.path();
};

// Descriptors of this process that a started program would inherit.
std::set<int> inheritable() {
  std::set<int> out;
  for (const auto& entry : fs::directory_iterator("/proc/self/fd")) {
    const int fd = std::stoi(entry.path().filename().string());
    const int flags = ::fcntl(fd, F_GETFD);
    if (fd > STDERR_FILENO && flags >= 0 && (flags & FD_CLOEXEC) == 0) out.insert(fd);
  }
  return out;
}

mode_t modeOf(const fs::path& p) {
  struct stat st {};
  return ::stat(p.c_str(), &st) == 0 ? st.st_mode & 07777 : 0;
}

// The log tells what the program did with the owner's shop; it is theirs
// alone, whatever the umask, and also when an older version left it readable.
TEST_F(DescriptorTest, LogIsOwnerOnly) {
  const mode_t oldMask = ::umask(022);
  const fs::path fresh = dir / "fresh.log";
  const fs::path old = dir / "old.log";
  std::ofstream(old) << "earlier run\n";
  fs::permissions(old, fs::perms::owner_read | fs::perms::owner_write | fs::perms::group_read | fs::perms::others_read);
  for (const fs::path& file : {fresh, old}) {
    log::open(file);
    log::line("started");
    log::close();
    EXPECT_EQ(modeOf(file), 0600u) << file;
    const std::string text = test::readFile(file);
    EXPECT_TRUE(text.ends_with(" started\n")) << text;
    EXPECT_EQ(text.find("earlier run"), std::string::npos) << "the log holds the current run only";
  }
  ::umask(oldMask);
}

// Everything the platform layer opens and keeps, or holds while it works, is
// closed on exec.
TEST_F(DescriptorTest, PlatformDescriptorsAreCloseOnExec) {
  const std::set<int> before = inheritable();
  log::open(dir / "qalvero.log");
  ASSERT_EQ(acquireSingleInstance(dir, false), InstanceLock::Acquired);
  EXPECT_EQ(inheritable(), before) << "log or single-instance lock";
  std::FILE* f = openOwnerOnlyForWriting(dir / "other.txt");
  ASSERT_NE(f, nullptr);
  EXPECT_EQ(inheritable(), before) << "owner-only file";
  std::fclose(f);
}

// The browser (and xdg-open before it) gets no descriptor of ours, even one
// a library opened without close-on-exec: a browser holding the listener or
// a connection would keep it open after the program ends.
TEST_F(DescriptorTest, BrowserInheritsNoDescriptor) {
  // A stand-in for xdg-open that lists its descriptors into the file it is
  // asked to open.
  const fs::path bin = dir / "bin";
  fs::create_directories(bin);
  const fs::path opener = bin / "xdg-open";
  std::ofstream(opener) << "#!/bin/sh\nls -l /proc/self/fd/ > \"$1.part\" && mv \"$1.part\" \"$1\"\n";
  fs::permissions(opener, fs::perms::owner_all);

  int leaked[2];
  ASSERT_EQ(::pipe(leaked), 0);
  const int socket = ::socket(AF_INET, SOCK_STREAM, 0);
  ASSERT_GE(socket, 0);
  log::open(dir / "qalvero.log");

  const std::string path = std::getenv("PATH") != nullptr ? std::getenv("PATH") : "";
  ::setenv("PATH", (bin.string() + ":" + path).c_str(), 1);
  const fs::path listing = dir / "listing.txt";
  openInBrowser(listing.string());
  ::setenv("PATH", path.c_str(), 1);

  for (int i = 0; i < 600 && !fs::exists(listing); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(50));
  ::close(leaked[0]);
  ::close(leaked[1]);
  ::close(socket);
  const std::string text = test::readFile(listing);
  ASSERT_FALSE(text.empty()) << "the stand-in browser did not run";
  // Standard streams on /dev/null, plus the folder ls itself reads.
  std::set<std::string> fds;
  std::size_t at = 0;
  while ((at = text.find(" -> ", at)) != std::string::npos) {
    const std::size_t start = text.rfind(' ', at - 1) + 1;
    fds.insert(text.substr(start, at - start));
    at += 4;
  }
  EXPECT_EQ(fds, (std::set<std::string>{"0", "1", "2", "3"})) << text;
  EXPECT_EQ(text.find("pipe:"), std::string::npos) << text;
  EXPECT_EQ(text.find("socket:"), std::string::npos) << text;
  EXPECT_EQ(text.find("qalvero.log"), std::string::npos) << text;
}

}  // namespace
}  // namespace qa::platform
