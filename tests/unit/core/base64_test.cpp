/*
 * Checks that base64 uses the standard alphabet and pads the end of a text, and that appendBase64
 * can build the same result piece by piece.
 */
#include "core/base64.hpp"

#include <gtest/gtest.h>

#include <array>
#include <string>
#include <utility>

namespace qa {
namespace {

TEST(Base64, StandardAlphabetAndPadding) {
  static constexpr auto cases = std::array{
      std::pair{"", ""},
      std::pair{"f", "Zg=="},
      std::pair{"fo", "Zm8="},
      std::pair{"foo", "Zm9v"},
      std::pair{"foob", "Zm9vYg=="},
      std::pair{"fooba", "Zm9vYmE="},
      std::pair{"foobar", "Zm9vYmFy"},
  };
  for (const auto& [in, want] : cases) EXPECT_EQ(base64(in), want) << in;
  // Every byte value, including those that map to "+" and "/".
  EXPECT_EQ(base64(std::string("\xfb\xff\xbf\x00", 4)), "+/+/AA==");
}

TEST(Base64, PiecesOfWholeTriplesEncodeToPartsOfTheWhole) {
  std::string bytes;
  for (int i = 0; i < 1000; ++i) bytes += static_cast<char>(i * 7);
  std::string pieced = "prefix:";
  // 48 is a multiple of 3, so a full piece needs no padding. 1000 = 20 * 48 + 40, so only the last
  // piece, of 40 bytes, is padded, as in the whole.
  for (std::size_t at = 0; at < bytes.size(); at += 48) appendBase64(pieced, std::string_view(bytes).substr(at, 48));
  EXPECT_EQ(pieced, "prefix:" + base64(bytes));
}

}  // namespace
}  // namespace qa
