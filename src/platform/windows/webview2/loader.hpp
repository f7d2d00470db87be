#pragma once
// Finding and loading Microsoft's WebView2 runtime without its SDK.
//
// A WebView2Loader.dll beside the executable is used first (Microsoft's
// documented way in); otherwise the runtime's own EmbeddedBrowserWebView.dll
// is loaded from the folder the registry names for the installed runtime.

#include <windows.h>

#include <filesystem>
#include <optional>
#include <string>

#include "core/error.hpp"
#include "platform/windows/webview2/com.hpp"

namespace qa::platform::win::webview2 {

// Microsoft's client id of the WebView2 runtime in the updater's registry keys.
inline constexpr const wchar_t* kRuntimeClientId = L"{F3017226-FE2A-4295-8BDF-00C3A9A7E4C5}";

// A text value of the registry; nothing when the key or value is missing or
// not text. `view` adds KEY_WOW64_32KEY or KEY_WOW64_64KEY when wanted.
std::optional<std::wstring> registryText(HKEY root, const std::wstring& key, const wchar_t* value, REGSAM view = 0);

struct RuntimeLibrary {
  enum class Kind { Loader, Embedded };
  Kind kind = Kind::Embedded;
  std::filesystem::path dll;
};

// The library to load: `exeFolder`\WebView2Loader.dll when it exists, else
// the runtime folder named by the registry (machine-wide first, then the
// user's), else the version the registry names in the runtime's usual
// install folders. An error when there is none.
Result<RuntimeLibrary> findRuntime(const std::filesystem::path& exeFolder);

// Loads the runtime (kept loaded for the rest of the process) and starts
// making an environment whose browser data lives in `userDataFolder`. The
// handler is called later on this thread's message loop, which must be a
// single-threaded apartment.
Status createEnvironment(const std::filesystem::path& userDataFolder,
                         ICoreWebView2CreateCoreWebView2EnvironmentCompletedHandler* handler);

}  // namespace qa::platform::win::webview2
