#pragma once
// Sizes and places of the splash and of the revealed main window, shared by
// every system's shell. Lengths are given at 96 dots per inch and scaled by
// the display's resolution.

#include <algorithm>
#include <cstdint>

namespace qa::platform::shell {

// `length` × dpi / 96, the fraction dropped; unchanged when the system
// reports no resolution (0 or less).
constexpr int uiScale(int length, int dpi) {
  if (dpi <= 0) return length;
  return static_cast<int>(static_cast<std::int64_t>(length) * dpi / 96);
}

struct Rect {
  int x = 0;
  int y = 0;
  int width = 0;
  int height = 0;
  friend constexpr bool operator==(const Rect&, const Rect&) = default;
};

// A `width` × `height` rectangle centred on a screen of the given size.
constexpr Rect centred(int screenWidth, int screenHeight, int width, int height) {
  return {(screenWidth - width) / 2, (screenHeight - height) / 2, width, height};
}

// The splash's parts, relative to its own top-left corner.
struct SplashLayout {
  int width = 0;
  int height = 0;
  Rect icon;
  Rect titleBand;
  Rect statusBand;
  Rect track;
  int titleSize = 0;   // character height of the title, in pixels
  int statusSize = 0;  // character height of the status line
};

constexpr SplashLayout splashLayout(int dpi) {
  auto s = [dpi](int v) { return uiScale(v, dpi); };
  SplashLayout l;
  l.width = s(440);
  l.height = s(270);
  const int iconSize = s(56);
  l.icon = {(l.width - iconSize) / 2, s(38), iconSize, iconSize};
  l.titleBand = {0, s(104), l.width, s(150) - s(104)};
  l.statusBand = {0, s(152), l.width, s(186) - s(152)};
  l.track = {s(90), s(208), l.width - s(90) - s(90), s(212) - s(208)};
  l.titleSize = s(26);
  l.statusSize = s(15);
  return l;
}

// The moving part of the endless progress bar `elapsedMs` after the splash
// started: a bar three tenths of the track long that slides in at the left
// end, moves right one pixel every 4 ms and slides out at the right end.
// Its width is 0 when nothing is to be drawn.
constexpr Rect progressBar(const Rect& track, std::int64_t elapsedMs) {
  const int left = track.x;
  const int right = track.x + track.width;
  const int bar = track.width * 3 / 10;
  const std::int64_t period = track.width + bar;
  if (period <= 0) return {left, track.y, 0, track.height};
  const int t = left + static_cast<int>((std::max<std::int64_t>(elapsedMs, 0) / 4) % period);
  const int from = std::max(left, t - bar);
  const int to = std::min(right, t);
  return {from, track.y, std::max(0, to - from), track.height};
}

// The main window's restored size once revealed, centred on the screen.
constexpr Rect revealedWindow(int screenWidth, int screenHeight, int dpi) {
  return centred(screenWidth, screenHeight, uiScale(1180, dpi), uiScale(820, dpi));
}

inline constexpr int kMinWindowWidth = 480;
inline constexpr int kMinWindowHeight = 600;

}  // namespace qa::platform::shell
