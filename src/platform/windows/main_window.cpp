#include "platform/windows/main_window.hpp"

#include <atomic>
#include <memory>
#include <nlohmann/json.hpp>
#include <thread>

#include "platform/log_writer.hpp"
#include "platform/platform.hpp"
#include "platform/windows/splash.hpp"
#include "platform/windows/webview2/runtime.hpp"

namespace qa::platform::win {

bool externalAddressAllowed(const std::string& address) { return address.starts_with("https://"); }

void runMainWindow(const std::string& pageAddress, const std::string& windowFailure, const MainWindowOptions& options) {
  if (options.checkRuntime && !webview2::ensureWebView2()) return;
  startSplash("جارٍ فتح البرنامج...");  // again, if the runtime question closed it

  webview2::WindowSettings settings;
  settings.title = L"Qalvero Ads";
  settings.userDataFolder = dataDir() / L"WebView2";
  settings.environment = options.environment;
  auto made = webview2::Window::create(std::move(settings));
  if (!made) {
    logLine("the window could not be created: " + made.error().message());
    ask(windowFailure, Icon::Warning, Buttons::Ok);
    return;
  }
  webview2::Window& window = **made;
  const HWND hwnd = window.handle();
  window.setMinSize(480, 600);

  // The page's call and the timer may both come, from any thread; whichever
  // is first reveals the window, on the window's thread, and the other one
  // does nothing (a window the user has since restored stays as it is).
  auto revealed = std::make_shared<std::atomic<bool>>(false);
  const auto reveal = [hwnd, revealed] {
    webview2::Window::post(hwnd, [hwnd, revealed] {
      if (!revealed->exchange(true)) revealWindow(hwnd);
    });
  };
  const auto openIfAllowed = [open = options.openExternal](const std::string& address) {
    if (!externalAddressAllowed(address)) return;
    if (open) {
      open(address);
    } else {
      openInBrowser(address);
    }
  };
  window.bind("openExternal", [openIfAllowed](const std::string& argumentsJson) {
    const auto args = nlohmann::json::parse(argumentsJson, nullptr, false);
    if (args.is_array() && !args.empty() && args[0].is_string()) openIfAllowed(args[0].get<std::string>());
  });
  window.bind("appReady", [reveal](const std::string&) { reveal(); });
  window.onNewWindow(openIfAllowed);
  std::thread([reveal, after = options.revealAfter] {
    std::this_thread::sleep_for(after);
    reveal();
  }).detach();

  window.navigate(pageAddress);
  window.run();
}

}  // namespace qa::platform::win
