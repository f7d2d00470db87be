#pragma once
// The loading window shown while the program installs itself or starts, and
// the step that reveals the main window and takes the loading window away.
// startSplash and closeSplash are declared in platform.hpp.

#include <windows.h>

namespace qa::platform::win {

// `length` (pixels at 96 DPI) at the system's DPI, the fraction dropped; the
// length unchanged where the system cannot tell its DPI.
int uiScale(int length);

// Sizes the main window to its revealed size (1180 × 820 scaled) centred on
// the primary screen, maximises it, brings it to the front and closes the
// splash. Runs on the main window's thread.
void revealWindow(HWND window);

// The splash window, or none: for tests.
HWND splashWindow();

}  // namespace qa::platform::win
