// The user-interface operations on Windows: message boxes, the running copy's
// window, the default browser, and the page in the main window (or the
// browser). With the installation setting "ui" at "none" every one of them
// takes its headless form, which is what tests and a machine without a
// desktop use.

#include <cstdio>
#include <iostream>

#include "platform/log_writer.hpp"
#include "platform/open_page.hpp"
#include "platform/platform.hpp"
#include "platform/windows/main_window.hpp"
#include "platform/windows/win_text.hpp"
#include "platform/windows/win_ui.hpp"

namespace qa::platform {

namespace fs = std::filesystem;

namespace {

constexpr const wchar_t* kCaption = L"Qalvero Ads";
// The class the window-shell library registers for the main window.
constexpr const wchar_t* kWindowClass = L"webview";

bool isConsole(HANDLE h) {
  DWORD mode = 0;
  return h != nullptr && h != INVALID_HANDLE_VALUE && ::GetConsoleMode(h, &mode);
}

// UTF-8 text to a standard handle: as UTF-16 to a console, which shows it
// whatever its code page, and as the bytes themselves to a file or pipe.
void writeStd(DWORD which, const std::string& text) {
  HANDLE h = ::GetStdHandle(which);
  if (h == nullptr || h == INVALID_HANDLE_VALUE) return;
  if (isConsole(h)) {
    const std::wstring w = win::wide(text);
    DWORD n = 0;
    ::WriteConsoleW(h, w.data(), static_cast<DWORD>(w.size()), &n, nullptr);
    return;
  }
  DWORD n = 0;
  ::WriteFile(h, text.data(), static_cast<DWORD>(text.size()), &n, nullptr);
}

// One line typed at the console; nothing when standard input is no console.
std::optional<std::string> readConsoleLine() {
  HANDLE in = ::GetStdHandle(STD_INPUT_HANDLE);
  if (!isConsole(in)) return std::nullopt;
  wchar_t buf[64];
  DWORD n = 0;
  if (!::ReadConsoleW(in, buf, 63, &n, nullptr)) return std::nullopt;
  return win::narrow(std::wstring_view(buf, n));
}

void serveHeadless(const std::string& pageAddress) {
  std::cout << "Qalvero Ads is running at " << pageAddress << std::endl;
  std::fflush(stdout);
  // A program of the window subsystem gets no console of its own; joining the
  // one it was started from lets Ctrl+C, Ctrl+Break and closing it end this
  // copy, as they end a console program.
  if (::GetConsoleWindow() == nullptr) ::AttachConsole(ATTACH_PARENT_PROCESS);
  win::waitForStop();
}

}  // namespace

unsigned win::messageBoxStyle(Icon icon, Buttons buttons, Answer preselected) {
  unsigned style = MB_RIGHT | MB_RTLREADING;
  switch (icon) {
    case Icon::Warning: style |= MB_ICONWARNING; break;
    case Icon::Error: style |= MB_ICONERROR; break;
    case Icon::Question: style |= MB_ICONQUESTION; break;
    case Icon::Information: style |= MB_ICONINFORMATION; break;
  }
  if (buttons == Buttons::YesNo) {
    style |= MB_YESNO;
    if (preselected == Answer::No) style |= MB_DEFBUTTON2;
  }
  return style;
}

Answer win::headlessAsk(const std::string& text, Buttons buttons, Answer preselected) {
  writeStd(STD_ERROR_HANDLE, "Qalvero Ads: " + text + "\n");
  if (buttons == Buttons::Ok) return Answer::Ok;
  writeStd(STD_ERROR_HANDLE, "[y/n] ");
  const auto reply = readConsoleLine();
  if (!reply || reply->empty() || (*reply)[0] == '\r' || (*reply)[0] == '\n') return preselected;
  return ((*reply)[0] == 'y' || (*reply)[0] == 'Y') ? Answer::Yes : Answer::No;
}

Answer ask(const std::string& text, Icon icon, Buttons buttons, Answer preselected) {
  if (uiMode() == UiMode::None) return win::headlessAsk(text, buttons, preselected);
  closeSplash();
  const int pressed =
      ::MessageBoxW(nullptr, win::wide(text).c_str(), kCaption, win::messageBoxStyle(icon, buttons, preselected));
  if (buttons == Buttons::Ok) return Answer::Ok;
  if (pressed == IDYES) return Answer::Yes;
  if (pressed == IDNO) return Answer::No;
  return preselected;  // the box could not be shown
}

void showRunningInstance(const fs::path&) {
  HWND w = ::FindWindowW(kWindowClass, kCaption);
  if (w == nullptr) return;
  ::ShowWindow(w, SW_RESTORE);
  ::SetForegroundWindow(w);
}

LogLineTest windowFailureLineTest() {
  // WebView2 writes these just before it gives up the process.
  return [](std::string_view line) {
    return line.find("Creating environment") != std::string_view::npos ||
           line.find("Creating controller") != std::string_view::npos;
  };
}

void runUI(const std::string& pageAddress, const std::string& windowFailure, const OnceAddress& onceAddress) {
  switch (uiMode()) {
    case UiMode::None: serveHeadless(pageAddress); return;
    case UiMode::Window: {
      // The web view writes the address it opens into its disk cache, so it
      // opens a one-time address too; the token stays in memory.
      std::string windowAddress = onceAddress ? onceAddress({}) : std::string();
      if (windowAddress.empty()) windowAddress = pageAddress;
      win::runMainWindow(windowAddress, windowFailure);
      return;
    }
    case UiMode::Browser:
      closeSplash();  // no window will reveal itself and take it away
      openPageInBrowser(onceAddress);
      serveHeadless(pageAddress);
      return;
  }
}

void openInBrowser(const std::string& address) {
  // rundll32 hands everything after the entry's name to the handler as one
  // text, so the address is passed as it is; no shell reads it.
  wchar_t system[MAX_PATH] = {};
  const UINT n = ::GetSystemDirectoryW(system, MAX_PATH);
  if (n == 0 || n >= MAX_PATH) return;
  const fs::path rundll = fs::path(system) / L"rundll32.exe";
  const std::wstring line = win::quoteArgument(rundll.native()) + L" url.dll,FileProtocolHandler " + win::wide(address);
  win::StartOptions options;
  options.hidden = true;
  (void)win::startProcess(rundll, line, options);
}

}  // namespace qa::platform
