#include "platform/shell_geometry.hpp"

#include <gtest/gtest.h>

#include <array>

namespace qa::platform::shell {
namespace {

TEST(UiScale, ScalesByResolutionAndDropsTheFraction) {
  struct Case {
    int length, dpi, want;
  };
  static constexpr auto cases = std::array{
      Case{440, 96, 440}, Case{440, 144, 660}, Case{1180, 144, 1770}, Case{15, 120, 18},  // 18.75
      Case{56, 0, 56},    Case{56, -1, 56},    Case{270, 192, 540},
  };
  for (const auto& c : cases) EXPECT_EQ(uiScale(c.length, c.dpi), c.want) << c.length << " at " << c.dpi;
}

TEST(SplashLayout, PlacesEveryPartAt96And144Dpi) {
  const SplashLayout l = splashLayout(96);
  EXPECT_EQ(l.width, 440);
  EXPECT_EQ(l.height, 270);
  EXPECT_EQ(l.icon, (Rect{192, 38, 56, 56}));
  EXPECT_EQ(l.titleBand, (Rect{0, 104, 440, 46}));
  EXPECT_EQ(l.statusBand, (Rect{0, 152, 440, 34}));
  EXPECT_EQ(l.track, (Rect{90, 208, 260, 4}));
  EXPECT_EQ(l.titleSize, 26);
  EXPECT_EQ(l.statusSize, 15);

  const SplashLayout big = splashLayout(144);
  EXPECT_EQ(big.width, 660);
  EXPECT_EQ(big.height, 405);
  EXPECT_EQ(big.track, (Rect{135, 312, 390, 6}));
  EXPECT_EQ(centred(1920, 1080, big.width, big.height), (Rect{630, 337, 660, 405}));
}

TEST(ProgressBar, SlidesInMovesAndSlidesOutEveryPeriod) {
  // Track 260 wide from x=90: the bar is 78 long and the period 338 steps of 4 ms.
  const Rect track{90, 208, 260, 4};
  struct Case {
    long long ms;
    int from, width;
  };
  static constexpr auto cases = std::array{
      Case{0, 90, 0},        // nothing yet at the left end
      Case{160, 90, 40},     // sliding in
      Case{163, 90, 40},     // whole steps of 4 ms only
      Case{400, 112, 78},    // whole bar
      Case{1200, 312, 38},   // sliding out at the right end
      Case{4 * 338, 90, 0},  // and again from the start
      Case{4 * 338 + 160, 90, 40},
  };
  for (const auto& c : cases) {
    const Rect bar = progressBar(track, c.ms);
    EXPECT_EQ(bar.x, c.from) << c.ms;
    EXPECT_EQ(bar.width, c.width) << c.ms;
    EXPECT_EQ(bar.y, track.y);
    EXPECT_EQ(bar.height, track.height);
  }
}

TEST(RevealedWindow, IsTheScaledSizeCentred) {
  EXPECT_EQ(revealedWindow(1920, 1080, 96), (Rect{370, 130, 1180, 820}));
  EXPECT_EQ(revealedWindow(2560, 1440, 144), (Rect{395, 105, 1770, 1230}));
  EXPECT_EQ(revealedWindow(1920, 1080, 0), (Rect{370, 130, 1180, 820}));
}

}  // namespace
}  // namespace qa::platform::shell
