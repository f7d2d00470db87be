#include "core/text.hpp"

#include <gtest/gtest.h>

#include <array>

namespace qa {
namespace {

TEST(Trim, RemovesUnicodeSpaceAtBothEnds) {
  static constexpr auto cases = std::array{
      std::pair{"  abc  ", "abc"},
      std::pair{"\t\n\v\f\r x \r\n", "x"},
      std::pair{"\u00a0\u3000مرحبا\u2009\u202f", "مرحبا"},
      std::pair{"\u2028\u2029\u205f\u1680\u0085", ""},
      std::pair{"a b", "a b"},
      std::pair{"\u200b", "\u200b"},  // zero-width space is not white space
  };
  for (const auto& [in, want] : cases) EXPECT_EQ(trim(in), want) << in;
}

TEST(Cut, CountsCodePointsNotBytes) {
  EXPECT_EQ(cutCodePoints("مرحبا", 3), "مرح");
  EXPECT_EQ(cutCodePoints("abc", 10), "abc");
  EXPECT_EQ(codePoints("مرحبا"), 5u);
  // A byte cut never splits a two-byte letter.
  EXPECT_EQ(cutBytes("aمر", 2), "a");
  EXPECT_EQ(cutBytes("aمر", 3), "aم");
}

TEST(Numbers, RoundHalfAwayFromZeroAndPlainText) {
  EXPECT_DOUBLE_EQ(round2(7.125), 7.13);
  EXPECT_DOUBLE_EQ(round2(-7.125), -7.13);
  EXPECT_DOUBLE_EQ(round2(3.333), 3.33);
  static constexpr auto cases = std::array{
      std::pair{1000.0, "1000"}, std::pair{7.25, "7.25"}, std::pair{0.1, "0.1"},
      std::pair{1e21, "1000000000000000000000"}, std::pair{1.5e-7, "0.00000015"},
      std::pair{-2.5, "-2.5"},
  };
  for (const auto& [in, want] : cases) EXPECT_EQ(plainNumber(in), want) << in;
}

TEST(ConstantTimeEqual, EqualOnlyForSameBytes) {
  EXPECT_TRUE(constantTimeEqual("abc", "abc"));
  EXPECT_FALSE(constantTimeEqual("abc", "abd"));
  EXPECT_FALSE(constantTimeEqual("abc", "abcd"));
  EXPECT_TRUE(constantTimeEqual("", ""));
}

}  // namespace
}  // namespace qa
