#pragma once
// Whether Microsoft's WebView2 runtime is installed, and installing it with
// the user's leave through Microsoft's small online installer.

#include <windows.h>

#include <chrono>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>

#include "core/error.hpp"
#include "platform/platform.hpp"

namespace qa::platform::win::webview2 {

// The installed runtime's version from the updater's records (machine-wide,
// then the user's); nothing when neither holds a usable one ("0.0.0.0" is
// what a removed runtime leaves behind).
std::optional<std::string> installedVersion();

// installedVersion, logged as "WebView2 <version>" when there is one.
bool webView2Installed();

// Yes when the runtime is there, possibly after the user agreed to install
// it; no (after telling the user, unless they declined) when the window
// cannot be opened. The registry decides after an install, not the
// installer's outcome.
bool ensureWebView2();

// The same with the question and the install step given (for tests).
using AskUser = std::function<Answer(const std::string& text, Icon icon, Buttons buttons, Answer preselected)>;
bool ensureWebView2(const AskUser& askUser, const std::function<Status()>& install);

// Where the installer is downloaded from: the installation setting
// "webView2Download" of settings.json in `dataDir` (https, or http on a
// loopback host), else Microsoft's published link.
std::string downloadAddress(const std::filesystem::path& dataDir);

// Downloads the installer from `address` under a fresh name of its own in the
// temporary folder, runs it with "/install" only when it carries a valid
// Authenticode signature of `signer`, waits for it and deletes it. An error
// for a failed download, a refused file (deleted, never started), or a run
// that failed to start, ended with a non-zero status, or was still running
// after `installerLimit` (Microsoft's installer takes a minute or two).
Status installWebView2(const std::string& address, const std::wstring& signer = L"Microsoft Corporation",
                       std::chrono::milliseconds installerLimit = std::chrono::minutes(15));

// Ok when the open file `file` (at `path`) carries a valid Authenticode
// signature, from a trusted root, whose signing certificate is named `signer`.
Status verifySigner(HANDLE file, const std::filesystem::path& path, const std::wstring& signer);

}  // namespace qa::platform::win::webview2
