#pragma once
// A native top-level window hosting Microsoft's WebView2 control: the small
// window-shell the main window is made with. Another backend could stand in
// for it by offering the same operations.
//
// All operations run on the thread that made the window, except `post`,
// which any thread may call. That thread must run `run` for anything to
// happen: the control is embedded asynchronously, and the page's calls, the
// control's events and posted work all arrive through its message loop.

#include <windows.h>

#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "core/error.hpp"
#include "platform/windows/webview2/com.hpp"

namespace qa::platform::win::webview2 {

// Starts making a WebView2 environment for `userDataFolder`; the handler is
// called with it (or an error) later on the calling thread. `createEnvironment`
// of loader.hpp is the real one; tests give their own.
using EnvironmentFactory = std::function<Status(const std::filesystem::path& userDataFolder,
                                                ICoreWebView2CreateCoreWebView2EnvironmentCompletedHandler* handler)>;

struct WindowSettings {
  // The window class; a second copy of the program finds the window by it.
  std::wstring className = L"webview";
  std::wstring title;
  // The executable's icon resource shown in the caption and the task bar.
  int iconResource = 1;
  // The first size, centred on the primary screen.
  int width = 1;
  int height = 1;
  // Cookies, storage and caches of the control; must be writable.
  std::filesystem::path userDataFolder;
  // Developer tools and the control's own context menu.
  bool devTools = true;
  EnvironmentFactory environment;  // empty: the installed runtime
};

class Window {
 public:
  // Makes and shows the native window and starts embedding the control. An
  // error when the window cannot be made. Failing to make the control is
  // reported later by a log line that begins "Creating environment" or
  // "Creating controller", after which the window closes itself.
  static Result<std::unique_ptr<Window>> create(WindowSettings settings);

  // Destroys the control and the window.
  ~Window();
  Window(const Window&) = delete;
  Window& operator=(const Window&) = delete;

  HWND handle() const;

  // The user cannot make the window smaller than this.
  void setMinSize(int width, int height);

  // Offers `name` as a global function to the page's script (from the next
  // document on). A call runs `fn` on the window's thread with the call's
  // arguments as a JSON array's text. Only the page loaded by `navigate`
  // (its origin) can reach these functions.
  void bind(const std::string& name, std::function<void(const std::string& argumentsJson)> fn);

  // Where a link that would open a new window goes: the control opens none;
  // `fn` gets the address instead.
  void onNewWindow(std::function<void(const std::string& address)> fn);

  // Loads `address` in the control (once it exists).
  void navigate(const std::string& address);

  // Runs the message loop until the window is destroyed (the user closed it,
  // or the control could not be made).
  void run();

  // Runs `fn` on the thread of `window`'s message loop. Any thread may call
  // it; when the window is gone, `fn` is dropped without running.
  static void post(HWND window, std::function<void()> fn);

  struct State;

 private:
  explicit Window(std::shared_ptr<State> state);
  std::shared_ptr<State> state_;
};

// The script that defines the bound functions in the page: each sends
// {"name": …, "args": […]} through the control's message channel.
std::wstring bridgeScript(const std::vector<std::string>& names);

}  // namespace qa::platform::win::webview2
