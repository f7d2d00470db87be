/*
 * Checks what reaches the disk and what comes back: writeFileAtomic and its .tmp file, the start
 * of the app on missing, empty or broken files, and sealing of keys per data folder. The fixture
 * gives each test a temporary folder of its own. Failed writes are provoked with real permissions
 * or a folder in the way, so the path taken depends on the user running the tests.
 */
#include "core/store.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>

#include "app/app.hpp"
#include "platform/platform.hpp"
#include "support/temp_folder.hpp"

namespace qa {
namespace {

namespace fs = std::filesystem;

// temp must stay declared before dir: members are initialised in that order, and dir is taken from
// temp.
class StoreTest : public ::testing::Test {
 protected:
  test::TempFolder temp{"qa-store"};
  const fs::path dir = temp.path();
};

TEST_F(StoreTest, AtomicWriteReplacesAndIsOwnerOnly) {
  const fs::path file = dir / "config.json";
  ASSERT_TRUE(writeFileAtomic(file, "one"));
  ASSERT_TRUE(writeFileAtomic(file, "two"));
  EXPECT_EQ(test::readFile(file), "two");
  EXPECT_FALSE(fs::exists(dir / "config.json.tmp"));
  struct stat st {};
  ASSERT_EQ(::stat(file.c_str(), &st), 0);
  // The mask keeps only the permission bits; 0600 is read and write for the owner and nothing for
  // others.
  EXPECT_EQ(st.st_mode & 0777, 0600u);
}

TEST_F(StoreTest, FailedWriteKeepsOldFileAndNextWriteReplacesBoth) {
  if (::geteuid() == 0) {
    // Root ignores folder permissions, so make the rename fail instead: a
    // folder standing where the file should go.
    const fs::path file = dir / "state.json";
    fs::create_directory(file);
    EXPECT_FALSE(writeFileAtomic(file, "new"));
    EXPECT_TRUE(fs::is_directory(file));
    EXPECT_TRUE(fs::exists(dir / "state.json.tmp"));
    fs::remove(file);
    // The .tmp file of the failed write is still there and must not block this one.
    ASSERT_TRUE(writeFileAtomic(file, "newer"));
    EXPECT_EQ(test::readFile(file), "newer");
    EXPECT_FALSE(fs::exists(dir / "state.json.tmp"));
    return;
  }
  const fs::path file = dir / "state.json";
  ASSERT_TRUE(writeFileAtomic(file, "old"));
  std::ofstream(dir / "state.json.tmp") << "half";
  fs::permissions(dir / "state.json.tmp", fs::perms::owner_read);
  // Without write permission on the folder no file in it can be created, renamed or removed, and
  // the leftover .tmp is read-only, so the write has no way to succeed and the old text must
  // survive.
  fs::permissions(dir, fs::perms::owner_read | fs::perms::owner_exec);
  EXPECT_FALSE(writeFileAtomic(file, "new"));
  EXPECT_EQ(test::readFile(file), "old");
  fs::permissions(dir, fs::perms::owner_all);
  fs::permissions(dir / "state.json.tmp", fs::perms::owner_read | fs::perms::owner_write);
  ASSERT_TRUE(writeFileAtomic(file, "newer"));
  EXPECT_EQ(test::readFile(file), "newer");
  EXPECT_FALSE(fs::exists(dir / "state.json.tmp"));
}

TEST_F(StoreTest, MissingFilesMeanFirstUseButEmptyOrBrokenOnesFail) {
  {
    // The inner block ends this app before its files are replaced by hand below.
    auto app = NewApp(dir, Settings{});
    ASSERT_TRUE(app) << app.error().message();
    EXPECT_TRUE(fs::is_directory(dir / "media"));
    (*app)->change([](Config&, State&) {});  // writes both files
  }
  EXPECT_NE(test::readFile(dir / "state.json").find("\"regions\": {}"), std::string::npos);

  // Opening with trunc leaves a file of zero bytes. That must not pass for first use, and the
  // error must name the file.
  std::ofstream(dir / "config.json", std::ios::trunc).flush();
  auto empty = NewApp(dir, Settings{});
  ASSERT_FALSE(empty);
  EXPECT_NE(empty.error().message().find("config.json"), std::string::npos);

  std::ofstream(dir / "config.json", std::ios::trunc) << "{\"model\": ";
  EXPECT_FALSE(NewApp(dir, Settings{}));
  EXPECT_EQ(test::readFile(dir / "config.json"), "{\"model\": ");  // left untouched
}

TEST_F(StoreTest, SealedKeysOpenOnlyWithTheirOwnSealKey) {
  auto sealed = platform::seal(dir, "sk-secret-key");
  ASSERT_TRUE(sealed);
  EXPECT_EQ(sealed->find("secret"), std::string::npos);
  EXPECT_EQ(platform::unseal(dir, *sealed), "sk-secret-key");
  // unseal answers a failure with an empty text, here for input that is not base64 and below for a
  // wrong or absent seal key.
  EXPECT_EQ(platform::unseal(dir, "not base64!"), "");
  // Another data folder (another machine or user) has another seal key.
  const fs::path other = dir / "other";
  // Sealing something here first gives this folder a seal key, so the next check meets a wrong key
  // and not an absent one; the folder "none" covers the absent case.
  ASSERT_TRUE(platform::seal(other, "x"));
  EXPECT_EQ(platform::unseal(other, *sealed), "");
  EXPECT_EQ(platform::unseal(dir / "none", *sealed), "");
}

}  // namespace
}  // namespace qa
