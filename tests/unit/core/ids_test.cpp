/*
 * Checks the form of randomID, that fifty results in a row differ, and that a source reporting
 * failure ends the process.
 */
#include "core/ids.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <set>

namespace qa {
namespace {

TEST(RandomID, TwentyFourLowerCaseHexCharactersThatDiffer) {
  std::set<std::string> seen;
  for (int i = 0; i < 50; ++i) {
    const std::string id = randomID();
    ASSERT_EQ(id.size(), 24u) << id;
    EXPECT_TRUE(std::all_of(id.begin(), id.end(), [](char c) {
      return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f');
    })) << id;
    seen.insert(id);
  }
  EXPECT_EQ(seen.size(), 50u);
}

TEST(RandomID, AFailingSourceEndsTheProcessInsteadOfGivingAnIDThatIsNotRandom) {
  // The threadsafe style starts the test program anew for the dying statement instead of only
  // forking, so other threads cannot disturb it.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  const RandomSource broken = [](std::span<std::uint8_t>) -> Status { return fail("no entropy"); };
  EXPECT_DEATH((void)randomID(broken), "random source failed: no entropy");
}

}  // namespace
}  // namespace qa
