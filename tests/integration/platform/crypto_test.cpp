#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <latch>
#include <string>
#include <thread>
#include <vector>

#include "core/error.hpp"
#include "platform/platform.hpp"
#include "support/temp_folder.hpp"

namespace qa::platform {
namespace {

namespace fs = std::filesystem;

class SealTest : public ::testing::Test {
 protected:
  test::TempFolder temp{"qa-seal"};
  const fs::path base = temp.path();
};

TEST_F(SealTest, OpensWhatItSealedAndNothingElse) {
  const fs::path dir = base / "data";
  auto sealed = seal(dir, "sk_live_secret");
  ASSERT_TRUE(sealed) << sealed.error().message();
  EXPECT_EQ(sealed->find("sk_live_secret"), std::string::npos);
  EXPECT_EQ(unseal(dir, *sealed), "sk_live_secret");
  EXPECT_EQ(fs::status(dir / "seal.key").permissions() & fs::perms::all,
            fs::perms::owner_read | fs::perms::owner_write);

  // Another folder has another key; broken text opens to nothing.
  EXPECT_EQ(unseal(base / "other", *sealed), "");
  ASSERT_TRUE(seal(base / "other", "x"));
  EXPECT_EQ(unseal(base / "other", *sealed), "");
  for (const std::string& broken : {std::string(), std::string("not base64!"), sealed->substr(0, 20),
                                    sealed->substr(0, sealed->size() - 4) + "AAA="}) {
    EXPECT_EQ(unseal(dir, broken), "") << broken;
  }
}

// The first saves of a fresh installation may come at once (two tabs, a
// double click): exactly one key may be made, every caller must seal with
// it, and what each sealed must open after a restart, which reads the key
// from the file again.
TEST_F(SealTest, ConcurrentFirstSealsShareOneKey) {
  constexpr int kThreads = 12;
  for (int round = 0; round < 25; ++round) {
    const fs::path dir = base / ("round-" + std::to_string(round));
    std::latch go(kThreads);
    std::vector<Result<std::string>> sealed(kThreads, fail("not run"));
    std::vector<std::thread> threads;
    for (int i = 0; i < kThreads; ++i) {
      threads.emplace_back([&, i] {
        go.arrive_and_wait();
        sealed[i] = seal(dir, "key-" + std::to_string(i));
      });
    }
    for (auto& t : threads) t.join();
    for (int i = 0; i < kThreads; ++i) {
      ASSERT_TRUE(sealed[i]) << "round " << round << ": " << sealed[i].error().message();
      EXPECT_EQ(unseal(dir, *sealed[i]), "key-" + std::to_string(i)) << "round " << round;
    }
    // Nothing but the key is left behind.
    std::vector<std::string> names;
    for (const auto& entry : fs::directory_iterator(dir)) names.push_back(entry.path().filename().string());
    EXPECT_EQ(names, std::vector<std::string>{"seal.key"}) << "round " << round;
  }
}

}  // namespace
}  // namespace qa::platform
