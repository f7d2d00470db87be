#pragma once
// The plain-C boundary between the program and its GTK shell module. The
// module is built as a shared object, carried inside the executable and loaded
// only when a display exists, so that a program without a window never maps
// GTK, and a machine without WebKitGTK can still be told so in a dialog.

#include <cstddef>

extern "C" {

// What the program offers the module.
struct QaShellHost {
  // Writes one line into the program's log.
  void (*log)(const char* message);
  // Opens an https address in the user's default browser.
  void (*openInBrowser)(const char* address);
  // The program's icon as PNG files, smallest first.
  int iconCount;
  const int* iconPixels;
  const unsigned char* const* iconData;
  const std::size_t* iconSizes;
};

// Answers and styles use the numbering of qa::platform's enums.
struct QaShell {
  // Opens the display on the shell's own thread (once). 0 when the shell can
  // show windows; otherwise 1 with the reason in `error`.
  int (*start)(char* error, std::size_t errorSize);
  void (*startSplash)(const char* text);
  void (*closeSplash)(void);
  int (*ask)(const char* text, int icon, int buttons, int preselected);
  // Loads the WebKitGTK library. 0 with its version in `out`, else 1 with the
  // loader's reason.
  int (*loadWebView)(char* out, std::size_t outSize);
  // Makes the main window (after loadWebView succeeded) and starts loading
  // `address`; `onClosed(arg)` is called once the user has closed it.
  // 0 when the window is up, else 1 with the reason in `error`.
  int (*openWindow)(const char* address, const char* webDataDir, unsigned revealAfterSeconds, void (*onClosed)(void*),
                    void* arg, char* error, std::size_t errorSize);
  // Brings the main window to the front, restoring it when minimised.
  void (*raiseWindow)(void);
};

// The module's only exported symbol.
typedef const QaShell* (*QaShellEntry)(const QaShellHost* host);
#define QA_SHELL_ENTRY "qa_shell_v1"
}
