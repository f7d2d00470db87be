#include "zernio/num.hpp"

#include <gtest/gtest.h>

#include <array>
#include <utility>

namespace qa {
namespace {

TEST(Num, ReadsNumbersAndQuotedDecimalsAndNeverFails) {
  static constexpr auto cases = std::array{
      std::pair{R"(12.5)", 12.5},
      std::pair{R"("12.5")", 12.5},
      std::pair{R"("1e3")", 1000.0},
      std::pair{R"(-4)", -4.0},
      std::pair{R"("+3")", 3.0},
      std::pair{R"(null)", 0.0},
      std::pair{R"("")", 0.0},
      std::pair{R"("abc")", 0.0},
      std::pair{R"(true)", 0.0},
      std::pair{R"("12.5 DZD")", 0.0},
      std::pair{R"(" 7")", 0.0},
      std::pair{R"([1])", 0.0},
      std::pair{R"({"v":1})", 0.0},
      // Escaped quotes are inside the text, not at its ends.
      std::pair{R"("\"12\"")", 0.0},
  };
  for (const auto& [text, want] : cases) {
    EXPECT_DOUBLE_EQ(readNum(nlohmann::json::parse(text)), want) << text;
  }
}

TEST(Num, NonFiniteValuesReadAsZero) {
  // A NaN or infinity would poison every sum and cannot be written as JSON.
  for (const char* text : {R"("NaN")", R"("nan")", R"("Infinity")", R"("-inf")", R"("1e400")", R"("-1e999")"}) {
    EXPECT_EQ(readNum(nlohmann::json::parse(text)), 0.0) << text;
  }
  EXPECT_EQ(readNumText("\"\"12.5\"\""), 12.5);  // every quote at both ends goes
}

}  // namespace
}  // namespace qa
