/*
 * Checks the text and number helpers at their edges: trimming and cutting UTF-8 text, repairing
 * broken bytes, writing and rounding numbers, and turning doubles or text into 64-bit integers.
 * Most tests walk a table of input and expected result, and the rows next to a limit matter most.
 */
#include "core/text.hpp"

#include <gtest/gtest.h>

#include <array>
#include <cstdint>
#include <limits>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace qa {
namespace {

TEST(Trim, RemovesUnicodeSpaceAtBothEnds) {
  // Several of these spaces take two or three bytes in UTF-8, so looking at single bytes would not
  // find them. A text made only of spaces becomes empty, and a space between letters stays.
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
  // The word has 5 letters of two bytes each, so 3 keeps three letters, or six bytes. A limit
  // beyond the end returns the whole text.
  EXPECT_EQ(cutCodePoints("مرحبا", 3), "مرح");
  EXPECT_EQ(cutCodePoints("abc", 10), "abc");
  EXPECT_EQ(codePoints("مرحبا"), 5u);
  // A byte cut never splits a two-byte letter.
  EXPECT_EQ(cutBytes("aمر", 2), "a");
  // a takes one byte and the next letter two: a limit of 2 falls inside that letter and backs up
  // to 1, while 3 just fits.
  EXPECT_EQ(cutBytes("aمر", 3), "aم");
}

TEST(Numbers, RoundHalfAwayFromZeroAndPlainText) {
  // 7.125 is exact in binary, so this is a true half: 712.5 hundredths become 713, and -712.5
  // become -713.
  EXPECT_DOUBLE_EQ(round2(7.125), 7.13);
  EXPECT_DOUBLE_EQ(round2(-7.125), -7.13);
  EXPECT_DOUBLE_EQ(round2(3.333), 3.33);
  // Very large and very small values are written out in full digits, not with an exponent, and
  // whole ones get no ".0".
  static constexpr auto cases = std::array{
      std::pair{1000.0, "1000"},       std::pair{7.25, "7.25"},
      std::pair{0.1, "0.1"},           std::pair{1e21, "1000000000000000000000"},
      std::pair{1.5e-7, "0.00000015"}, std::pair{-2.5, "-2.5"},
  };
  for (const auto& [in, want] : cases) EXPECT_EQ(plainNumber(in), want) << in;
}

TEST(Utf8, EachMaximalIllFormedPartBecomesOneReplacement) {
  struct Case {
    std::string in;
    std::string want;
  };
  // Bytes that could still begin a valid letter are replaced together: E2 82 lacks only its last
  // byte and gives one mark. After E0 the next byte must be at least A0, so E0 80 80 begins
  // nothing and each byte gets its own mark.
  const std::vector<Case> cases = {
      {"plain مرحبا 😀", "plain مرحبا 😀"},
      {"a\xff"
       "b",
       "a\uFFFDb"},
      {"\xE2\x82"
       "b",
       "\uFFFDb"},                                       // cut short: one replacement
      {"\xF0\x9F\x98", "\uFFFD"},                        // cut short at the very end
      {"\xC0\xAF", "\uFFFD\uFFFD"},                      // overlong: no valid lead at all
      {"\xE0\x80\x80", "\uFFFD\uFFFD\uFFFD"},            // overlong three-byte form
      {"\xED\xA0\x80", "\uFFFD\uFFFD\uFFFD"},            // an encoded surrogate
      {"\xF4\x90\x80\x80", "\uFFFD\uFFFD\uFFFD\uFFFD"},  // above U+10FFFF
      {"\x80\xBF", "\uFFFD\uFFFD"},                      // stray continuation bytes
      {"\xF5", "\uFFFD"},
      {"\xEF\xBF\xBD", "\uFFFD"},  // a real U+FFFD is kept
      {"", ""},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(repairUtf8(c.in), c.want) << c.in;
    // Text is valid exactly when repair leaves it unchanged, so one table serves both functions.
    // The real U+FFFD shows that finding that mark in a text does not make it invalid.
    EXPECT_EQ(validUtf8(c.in), c.in == c.want) << c.in;
  }
}

TEST(WholeNumber, DropsTheFractionAndSaturatesAtTheEnds) {
  constexpr auto max = std::numeric_limits<std::int64_t>::max();
  constexpr auto min = std::numeric_limits<std::int64_t>::min();
  constexpr double inf = std::numeric_limits<double>::infinity();
  // A double cannot hold max, 2^63 - 1: its neighbours there are 2^63, which saturates, and 2^63 -
  // 1024, which converts exactly. -2^63 is a double and equals min. NaN has no whole part and
  // gives 0.
  static constexpr auto cases = std::array{
      std::pair{2.9, std::int64_t{2}},
      std::pair{-2.9, std::int64_t{-2}},
      std::pair{-0.5, std::int64_t{0}},
      std::pair{std::numeric_limits<double>::quiet_NaN(), std::int64_t{0}},
      std::pair{inf, max},
      std::pair{-inf, min},
      std::pair{1e300, max},
      std::pair{-1e300, min},
      std::pair{9223372036854775808.0, max},                                // 2^63, just past the end
      std::pair{-9223372036854775808.0, min},                               // -2^63, the end itself
      std::pair{9223372036854774784.0, std::int64_t{9223372036854774784}},  // the largest double inside
  };
  for (const auto& [in, want] : cases) EXPECT_EQ(wholeNumber(in), want) << in;
}

TEST(DecimalInteger, OnlyTheWholeTextAsADecimalInteger) {
  // Nothing is skipped or read in part: a space at either end, a plus sign, a fraction or letters
  // after the digits give no value at all, and so does a number outside 64 bits.
  const std::pair<std::string_view, std::optional<std::int64_t>> cases[] = {
      {"0", 0},
      {"42", 42},
      {"-7", -7},
      {"9223372036854775807", std::numeric_limits<std::int64_t>::max()},
      {"9223372036854775808", std::nullopt},  // one past the range
      {"", std::nullopt},
      {" 7", std::nullopt},
      {"7 ", std::nullopt},
      {"+7", std::nullopt},
      {"12abc", std::nullopt},
      {"0x10", std::nullopt},
      {"3.0", std::nullopt},
  };
  for (const auto& [in, want] : cases) EXPECT_EQ(decimalInteger(in), want) << in;
}

TEST(ConstantTimeEqual, EqualOnlyForSameBytes) {
  EXPECT_TRUE(constantTimeEqual("abc", "abc"));
  EXPECT_FALSE(constantTimeEqual("abc", "abd"));
  // A shared beginning is not enough when the lengths differ. These checks cover the answer only,
  // not the time taken.
  EXPECT_FALSE(constantTimeEqual("abc", "abcd"));
  EXPECT_TRUE(constantTimeEqual("", ""));
}

}  // namespace
}  // namespace qa
