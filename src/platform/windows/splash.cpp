// The splash: a small borderless window drawn with plain GDI on a thread of
// its own, so that its bar keeps moving while the main thread is busy
// installing, checking the runtime or waiting for the page.

#include "platform/windows/splash.hpp"

#include <atomic>
#include <chrono>
#include <memory>
#include <mutex>
#include <thread>

#include "platform/log_writer.hpp"
#include "platform/platform.hpp"
#include "platform/windows/win_text.hpp"

namespace qa::platform {

namespace {

using Clock = std::chrono::steady_clock;

constexpr const wchar_t* kSplashClass = L"QalveroAdsSplash";
constexpr UINT_PTR kFrameTimer = 1;

// A manual-reset event shared by the splash thread and whoever waits for it.
using Signal = std::shared_ptr<void>;
Signal makeSignal() {
  return Signal(::CreateEventW(nullptr, TRUE, FALSE, nullptr), [](void* h) {
    if (h != nullptr) ::CloseHandle(h);
  });
}

struct Splash {
  std::atomic<std::shared_ptr<const std::wstring>> text{std::make_shared<const std::wstring>()};
  std::mutex mu;
  HWND window = nullptr;  // under mu
  Signal end;             // under mu; present from start until closeSplash takes it
};

Splash& splash() {
  static Splash s;
  return s;
}

// What one splash thread draws with; made once per thread, not per frame.
struct Paint {
  Clock::time_point start;
  int width = 0;
  int height = 0;
  int iconSize = 0;
  HICON icon = nullptr;
  HBRUSH background = nullptr;
  HBRUSH track = nullptr;
  HBRUSH bar = nullptr;
  HFONT title = nullptr;
  HFONT status = nullptr;

  ~Paint() {
    for (HGDIOBJ o : {static_cast<HGDIOBJ>(background), static_cast<HGDIOBJ>(track), static_cast<HGDIOBJ>(bar),
                      static_cast<HGDIOBJ>(title), static_cast<HGDIOBJ>(status)}) {
      if (o != nullptr) ::DeleteObject(o);
    }
    if (icon != nullptr) ::DestroyIcon(icon);
  }
};

HFONT makeFont(int characterHeight, int weight) {
  // A negative height asks for the character height, not the cell height.
  return ::CreateFontW(-characterHeight, 0, 0, 0, weight, FALSE, FALSE, FALSE, DEFAULT_CHARSET, OUT_DEFAULT_PRECIS,
                       CLIP_DEFAULT_PRECIS, CLEARTYPE_QUALITY, DEFAULT_PITCH | FF_DONTCARE, L"Segoe UI");
}

void drawBand(HDC dc, const std::wstring& text, HFONT font, COLORREF colour, int width, int top, int bottom) {
  RECT band{0, top, width, bottom};
  ::SelectObject(dc, font);
  ::SetTextColor(dc, colour);
  ::DrawTextW(dc, text.c_str(), static_cast<int>(text.size()), &band,
              DT_CENTER | DT_VCENTER | DT_SINGLELINE | DT_NOPREFIX | DT_RTLREADING);
}

void paintSplash(HWND hwnd, const Paint& p) {
  PAINTSTRUCT ps;
  HDC dc = ::BeginPaint(hwnd, &ps);
  const RECT all{0, 0, p.width, p.height};
  ::FillRect(dc, &all, p.background);
  if (p.icon != nullptr) {
    ::DrawIconEx(dc, (p.width - p.iconSize) / 2, win::uiScale(38), p.icon, p.iconSize, p.iconSize, 0, nullptr,
                 DI_NORMAL);
  }
  ::SetBkMode(dc, TRANSPARENT);
  drawBand(dc, L"Qalvero Ads", p.title, RGB(0xff, 0xff, 0xff), p.width, win::uiScale(104), win::uiScale(150));
  const auto text = splash().text.load();
  drawBand(dc, *text, p.status, RGB(0xdb, 0xe7, 0xe2), p.width, win::uiScale(152), win::uiScale(186));

  const int left = win::uiScale(90);
  const int right = p.width - win::uiScale(90);
  const int top = win::uiScale(208);
  const int bottom = win::uiScale(212);
  const RECT trackRect{left, top, right, bottom};
  ::FillRect(dc, &trackRect, p.track);
  // One pixel every 4 ms at every DPI: slides in at the left end, out at the
  // right end, and starts again.
  const long long trackWidth = right - left;
  const long long barLength = trackWidth * 3 / 10;
  const long long period = trackWidth + barLength;
  if (period > 0) {
    const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - p.start).count();
    const long long t = left + (ms / 4) % period;
    const RECT barRect{static_cast<int>(std::max<long long>(left, t - barLength)), top,
                       static_cast<int>(std::min<long long>(right, t)), bottom};
    if (barRect.right > barRect.left) ::FillRect(dc, &barRect, p.bar);
  }
  ::EndPaint(hwnd, &ps);
}

LRESULT CALLBACK splashProcedure(HWND hwnd, UINT msg, WPARAM wp, LPARAM lp) noexcept {
  if (msg == WM_NCCREATE) {
    auto* create = reinterpret_cast<CREATESTRUCTW*>(lp);
    ::SetWindowLongPtrW(hwnd, GWLP_USERDATA, reinterpret_cast<LONG_PTR>(create->lpCreateParams));
  }
  switch (msg) {
    case WM_TIMER: ::InvalidateRect(hwnd, nullptr, FALSE); return 0;
    case WM_ERASEBKGND: return 1;  // every frame paints the whole area
    case WM_PAINT:
      if (const auto* p = reinterpret_cast<const Paint*>(::GetWindowLongPtrW(hwnd, GWLP_USERDATA))) {
        paintSplash(hwnd, *p);
        return 0;
      }
      break;
    case WM_CLOSE: ::DestroyWindow(hwnd); return 0;
    case WM_DESTROY: ::PostQuitMessage(0); return 0;
    default: break;
  }
  return ::DefWindowProcW(hwnd, msg, wp, lp);
}

void splashThread(const Signal& ready, const Signal& end) {
  Paint p;
  p.start = Clock::now();
  p.width = win::uiScale(440);
  p.height = win::uiScale(270);
  p.iconSize = win::uiScale(56);
  HINSTANCE instance = ::GetModuleHandleW(nullptr);
  p.icon = static_cast<HICON>(::LoadImageW(instance, MAKEINTRESOURCEW(1), IMAGE_ICON, p.iconSize, p.iconSize, 0));
  p.background = ::CreateSolidBrush(RGB(0x0b, 0x3d, 0x31));
  p.track = ::CreateSolidBrush(RGB(0x1a, 0x56, 0x46));
  p.bar = ::CreateSolidBrush(RGB(0xc9, 0xf2, 0x6b));
  p.title = makeFont(win::uiScale(26), FW_BOLD);
  p.status = makeFont(win::uiScale(15), FW_NORMAL);

  WNDCLASSEXW wc{};
  wc.cbSize = sizeof wc;
  wc.lpfnWndProc = splashProcedure;
  wc.hInstance = instance;
  wc.hCursor = ::LoadCursorW(nullptr, IDC_WAIT);
  wc.lpszClassName = kSplashClass;
  ::RegisterClassExW(&wc);  // a second splash of the process finds it registered

  const int x = (::GetSystemMetrics(SM_CXSCREEN) - p.width) / 2;
  const int y = (::GetSystemMetrics(SM_CYSCREEN) - p.height) / 2;
  HWND hwnd = ::CreateWindowExW(WS_EX_TOPMOST | WS_EX_TOOLWINDOW, kSplashClass, L"Qalvero Ads", WS_POPUP | WS_VISIBLE,
                                x, y, p.width, p.height, nullptr, nullptr, instance, &p);
  const DWORD error = ::GetLastError();
  {
    std::lock_guard lock(splash().mu);
    splash().window = hwnd;
  }
  ::SetEvent(ready.get());
  if (hwnd == nullptr) {
    logLine("loading screen: " + win::systemMessage(error));
    ::SetEvent(end.get());
    return;
  }
  ::SetTimer(hwnd, kFrameTimer, 33, nullptr);
  MSG msg;
  while (::GetMessageW(&msg, nullptr, 0, 0) > 0) {
    ::TranslateMessage(&msg);
    ::DispatchMessageW(&msg);
  }
  ::SetEvent(end.get());
}

}  // namespace

int win::uiScale(int length) {
  using GetDpiForSystemFn = UINT(WINAPI*)();
  static const auto getDpi = reinterpret_cast<GetDpiForSystemFn>(
      reinterpret_cast<void*>(::GetProcAddress(::GetModuleHandleW(L"user32.dll"), "GetDpiForSystem")));
  const UINT dpi = getDpi != nullptr ? getDpi() : 0;
  if (dpi == 0) return length;
  return static_cast<int>(static_cast<long long>(length) * dpi / 96);
}

HWND win::splashWindow() {
  std::lock_guard lock(splash().mu);
  return splash().window;
}

void startSplash(const std::string& text) {
  if (uiMode() == UiMode::None) return;
  auto& s = splash();
  s.text.store(std::make_shared<const std::wstring>(win::wide(text)));
  Signal ready;
  {
    std::lock_guard lock(s.mu);
    if (s.end) return;  // running or starting: it shows the new text at its next frame
    ready = makeSignal();
    s.end = makeSignal();
    if (!ready || !s.end) {
      s.end.reset();
      return;
    }
    std::thread(splashThread, ready, s.end).detach();
  }
  ::WaitForSingleObject(ready.get(), INFINITE);
}

void closeSplash() {
  HWND window = nullptr;
  Signal end;
  {
    std::lock_guard lock(splash().mu);
    window = std::exchange(splash().window, nullptr);
    end = std::exchange(splash().end, nullptr);
  }
  if (!end) return;
  if (window != nullptr) ::PostMessageW(window, WM_CLOSE, 0, 0);
  // Destroying the splash may send messages to this thread's windows (the
  // activation moves on), so messages sent to it are answered while it
  // waits; posted ones stay queued.
  const auto deadline = Clock::now() + std::chrono::seconds(2);
  HANDLE ended = end.get();
  for (;;) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
    if (left <= 0) return;
    const DWORD r = ::MsgWaitForMultipleObjectsEx(1, &ended, static_cast<DWORD>(left), QS_SENDMESSAGE, 0);
    if (r != WAIT_OBJECT_0 + 1) return;  // ended, timed out or failed
    MSG m;
    ::PeekMessageW(&m, nullptr, 0, 0, PM_NOREMOVE | PM_QS_SENDMESSAGE);
  }
}

void win::revealWindow(HWND window) {
  const int width = uiScale(1180);
  const int height = uiScale(820);
  const int x = (::GetSystemMetrics(SM_CXSCREEN) - width) / 2;
  const int y = (::GetSystemMetrics(SM_CYSCREEN) - height) / 2;
  ::SetWindowPos(window, nullptr, x, y, width, height, SWP_NOZORDER | SWP_NOACTIVATE);
  ::ShowWindow(window, SW_MAXIMIZE);
  ::SetForegroundWindow(window);
  closeSplash();
}

}  // namespace qa::platform
