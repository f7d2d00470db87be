// The splash: its window, made once and replaced only after closing, and its
// bar, which keeps moving while the thread that started it is blocked.

#include <gtest/gtest.h>

#include <windows.h>

#include <chrono>
#include <set>
#include <thread>

#include "platform/platform.hpp"
#include "platform/windows/splash.hpp"

namespace qa::platform {
namespace {

using win::uiScale;

// The places along the progress track where the bar's colour is drawn.
std::set<int> barPixels(HWND splash) {
  std::set<int> out;
  HDC dc = ::GetDC(splash);
  const int y = uiScale(210);
  for (int x = uiScale(90); x < uiScale(440) - uiScale(90); ++x) {
    if (::GetPixel(dc, x, y) == RGB(0xc9, 0xf2, 0x6b)) out.insert(x);
  }
  ::ReleaseDC(splash, dc);
  return out;
}

TEST(Splash, StandsAloneOnItsThreadAndMovesWhileTheCallerIsBlocked) {
  startSplash("جارٍ التثبيت...");
  const HWND w = win::splashWindow();
  ASSERT_NE(w, nullptr);
  EXPECT_NE(::GetWindowThreadProcessId(w, nullptr), ::GetCurrentThreadId());

  wchar_t cls[64] = {};
  ::GetClassNameW(w, cls, 64);
  EXPECT_STREQ(cls, L"QalveroAdsSplash");
  const LONG_PTR ex = ::GetWindowLongPtrW(w, GWL_EXSTYLE);
  EXPECT_TRUE(ex & WS_EX_TOPMOST);
  EXPECT_TRUE(ex & WS_EX_TOOLWINDOW);
  EXPECT_TRUE(::GetWindowLongPtrW(w, GWL_STYLE) & WS_POPUP);
  RECT r{};
  ::GetWindowRect(w, &r);
  EXPECT_EQ(r.right - r.left, uiScale(440));
  EXPECT_EQ(r.bottom - r.top, uiScale(270));
  EXPECT_EQ(r.left, (::GetSystemMetrics(SM_CXSCREEN) - uiScale(440)) / 2);
  EXPECT_EQ(r.top, (::GetSystemMetrics(SM_CYSCREEN) - uiScale(270)) / 2);

  // A second start only changes the text.
  startSplash("جارٍ فتح البرنامج...");
  EXPECT_EQ(win::splashWindow(), w);

  // This thread sleeps; the bar still moves. (Three looks, because two could
  // fall a whole period apart.)
  std::set<std::set<int>> seen;
  for (int i = 0; i < 3; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(150 + 70 * i));
    seen.insert(barPixels(w));
  }
  EXPECT_GE(seen.size(), 2u) << "the bar did not move";

  closeSplash();
  EXPECT_EQ(win::splashWindow(), nullptr);
  EXPECT_FALSE(::IsWindow(w));
  closeSplash();  // nothing to close: returns at once

  startSplash("جارٍ فتح البرنامج...");
  const HWND again = win::splashWindow();
  EXPECT_NE(again, nullptr);
  EXPECT_TRUE(::IsWindow(again));
  closeSplash();
}

}  // namespace
}  // namespace qa::platform
