/*
 * Checks three separate pieces of the updater: reading the server's answer to a check-in,
 * comparing versions, and removing the program file left by the previous version. The first two
 * are tables of input and expected result. The removal works on real files in a temporary folder,
 * but its waits go to a function that records them, so the retries take no real time.
 */
#include "update/update.hpp"
#include "support/temp_folder.hpp"

#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

namespace qa {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

TEST(CheckInAnswer, FirstValueReadBrokenLettersReplacedAndNestingLimited) {
  struct Case {
    std::string body;
    bool ok;
    bool offered;
  };
  // 100,000 levels could exhaust the stack of a reader that calls itself for each one. Such
  // nesting is refused even under "pad", a key that would otherwise be ignored.
  const std::string deep = std::string(100'000, '[') + std::string(100'000, ']');
  const std::vector<Case> cases = {
      {R"({"latest":{"version":"1.2.0","url":"https://h/x","sha256":"ab","size":5}})", true, true},
      {R"({"latest":null,"other":1} and more)", true, false},  // only the first value counts
      {R"({})", true, false},
      {R"([])", false, false},
      {R"({"latest":"1.2.3"})", false, false},
      {R"({"latest":{"size":"5"}})", false, false},
      {R"({"latest":{"version":"1.2.0","signature":null}})", true, true},
      {R"({"latest":{"version":"1.2.0","signature":["MEUC"]}})", false, false},
      {"{\"latest\":{\"version\":\"1.2.0\",\"notes\":\"Mise \xe0 jour\"}}", true, true},
      {"{\"latest\":{\"url\":\"https://h/\xff\"}}", false, false},  // an address is not repaired
      {R"({"latest":{"notes":)" + deep + "}}", false, false},
      {R"({"pad":)" + deep + R"(,"latest":null})", false, false},
  };
  for (const auto& c : cases) {
    auto latest = readCheckInAnswer(c.body);
    ASSERT_EQ(latest.has_value(), c.ok) << c.body.substr(0, 80);
    if (c.ok) {
      // Two layers: the outer one says whether the answer could be read, the inner one whether it
      // offers an update. An answer of {} is read well and offers nothing.
      EXPECT_EQ(latest->has_value(), c.offered) << c.body.substr(0, 80);
    }
  }
  // 0xe0 followed by a space is not valid UTF-8. In notes, which are only text for people, it
  // becomes one replacement character and the offer stays usable.
  auto notes = readCheckInAnswer("{\"latest\":{\"notes\":\"Mise \xe0 jour\",\"signature\":\"MEUCIQ==\"}}");
  ASSERT_TRUE(notes.has_value());
  EXPECT_EQ((*notes)->update.Notes, "Mise \uFFFD jour");
  EXPECT_EQ((*notes)->signature, "MEUCIQ==");
}

TEST(NewerVersion, ComparesPartByPartAsWholeNumbers) {
  struct Case {
    const char* a;
    const char* b;
    bool newer;
  };
  // Several pairs appear in both orders, since equal versions must not be newer either way. The
  // 20-digit number is beyond 64 bits and counts as 0, so it is not newer than 1.
  const Case cases[] = {
      {"1.0.1", "1.0.0", true},  {"1.0.0", "1.0.0", false},
      {"1.0.0", "1.0.1", false}, {"1.10", "1.9", true},  // numbers, not text
      {"1.9", "1.10", false},    {"2", "1.99.99", true},
      {"1.0", "1.0.0", false},  // missing parts count as 0
      {"1.0.0", "1.0", false},   {"1.0.0.1", "1.0", true},
      {"1.0.x", "1.0.0", false},  // unreadable parts count as 0
      {"1.1.x", "1.0.9", true},  {"1.0.1b", "1.0.0", false},
      {"", "0", false},          {"0.0.1", "", true},
      {"01.2", "1.1", true},     {"99999999999999999999", "1", false},  // too large to read: 0
  };
  for (const auto& c : cases) EXPECT_EQ(newerVersion(c.a, c.b), c.newer) << c.a << " vs " << c.b;
}

class RemoveOldVersion : public ::testing::Test {
 protected:
  std::vector<std::chrono::milliseconds> run() {
    std::vector<std::chrono::milliseconds> waits;
    // The function gets the path of the current program and finds the old file by adding ".old".
    // The waits are noted in place of sleeping, so an empty result means it was done at the first
    // try.
    removeOldVersion(dir / "QalveroAds", [&](std::chrono::milliseconds d) { waits.push_back(d); });
    return waits;
  }

  test::TempFolder temp{"qa-old"};
  const fs::path dir = temp.path();
};

TEST_F(RemoveOldVersion, RemovesTheOldFileAtOnceAndLeavesTheRest) {
  // The unnamed stream closes at the end of the statement, so the file is complete and no longer
  // open when the removal runs.
  std::ofstream(dir / "QalveroAds.old") << "previous";
  std::ofstream(dir / "QalveroAds") << "current";
  EXPECT_TRUE(run().empty());
  EXPECT_FALSE(fs::exists(dir / "QalveroAds.old"));
  EXPECT_TRUE(fs::exists(dir / "QalveroAds"));
}

TEST_F(RemoveOldVersion, NothingToRemoveIsNotRetried) { EXPECT_TRUE(run().empty()); }

TEST_F(RemoveOldVersion, GivesUpAfterTenTriesASecondApart) {
  // A folder with something in it cannot be removed as a file can.
  fs::create_directories(dir / "QalveroAds.old" / "busy");
  const auto waits = run();
  // Ten tries have nine gaps between them; nothing is waited for after the last one.
  EXPECT_EQ(waits, std::vector<std::chrono::milliseconds>(9, 1s));
  EXPECT_TRUE(fs::exists(dir / "QalveroAds.old"));
}

}  // namespace
}  // namespace qa
