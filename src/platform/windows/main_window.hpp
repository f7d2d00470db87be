#pragma once
// The program's main window: the page in the web-view control, revealed once,
// and the two functions the page may call.

#include <chrono>
#include <functional>
#include <string>

#include "platform/windows/webview2/host.hpp"

namespace qa::platform::win {

struct MainWindowOptions {
  // Empty: the installed runtime. Tests give a fake one.
  webview2::EnvironmentFactory environment;
  // When the page has not asked for it, the window is revealed anyway after
  // this long.
  std::chrono::milliseconds revealAfter{20000};
  // Whether the runtime is checked (and offered for install) first.
  bool checkRuntime = true;
  // Opens an address the page sent out; empty: the default browser.
  std::function<void(const std::string&)> openExternal;
};

// Makes the window, shows `pageAddress` and runs until the window is closed
// or could not be made (the user is told so with `windowFailure`). Main
// thread.
void runMainWindow(const std::string& pageAddress, const std::string& windowFailure,
                   const MainWindowOptions& options = {});

// Whether the page may have `address` opened in the default browser.
bool externalAddressAllowed(const std::string& address);

}  // namespace qa::platform::win
