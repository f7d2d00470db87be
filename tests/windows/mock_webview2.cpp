// A test-only WebView2 runtime: EmbeddedBrowserWebView.dll with the entry
// point the program calls, answering through the slot-number fake of
// fake_webview2.hpp. Wine cannot run the real runtime; this one lets the real
// program open its window under Wine, and plays the page:
//
//   QA_MOCK_STEPS    steps run one after another on the window's thread once
//                    the page is loaded, 300 ms apart, separated by ';':
//                    appReady, openExternal:<address>, newWindow:<address>,
//                    wait:<ms>, block:<file> (the window's thread sleeps
//                    until the file exists), until:<file> (the steps pause,
//                    the window's messages go on, until the file exists),
//                    report, minimize, close. The two waits for a file let a
//                    test hold the page at a state for as long as it needs on
//                    a loaded machine; each gives up after two minutes.
//   QA_MOCK_FAIL     "environment" or "controller": that creation fails
//   QA_MOCK_JOURNAL  the file (a Windows path) every event is appended to
//
// Journal lines: "environment <user data folder>", "controller <class>
// <title>", "navigate <address>", "script <text>", "window <w>x<h>
// zoomed=<0|1> iconic=<0|1> bounds=<0|1>" (bounds: the control covers the
// client area), "new-window handled=<0|1>", "closed handlers-left=<c>,<m>,<n>"
// (references left on the program's controller, message and new-window
// handlers once the runtime let go of them) and, as the process ends,
// "released environment-handler=<n> objects=<0|1>".

#include <windows.h>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "windows/fake_webview2.hpp"

namespace {

namespace wv2 = qa::test::wv2;
namespace slot = qa::test::wv2::slot;
using wv2::Word;

std::string narrow(const std::wstring& w) {
  if (w.empty()) return {};
  const int n = ::WideCharToMultiByte(CP_UTF8, 0, w.data(), static_cast<int>(w.size()), nullptr, 0, nullptr, nullptr);
  std::string out(static_cast<std::size_t>(n), '\0');
  ::WideCharToMultiByte(CP_UTF8, 0, w.data(), static_cast<int>(w.size()), out.data(), n, nullptr, nullptr);
  return out;
}

std::wstring wide(const std::string& s) {
  if (s.empty()) return {};
  const int n = ::MultiByteToWideChar(CP_UTF8, 0, s.data(), static_cast<int>(s.size()), nullptr, 0);
  std::wstring out(static_cast<std::size_t>(n), L'\0');
  ::MultiByteToWideChar(CP_UTF8, 0, s.data(), static_cast<int>(s.size()), out.data(), n);
  return out;
}

std::wstring env(const wchar_t* name) {
  wchar_t buf[4096];
  const DWORD n = ::GetEnvironmentVariableW(name, buf, 4096);
  return n > 0 && n < 4096 ? std::wstring(buf, n) : std::wstring();
}

struct Mock {
  wv2::Embedding fake;
  std::wstring journalPath = env(L"QA_MOCK_JOURNAL");
  std::wstring failing = env(L"QA_MOCK_FAIL");
  std::vector<std::string> steps;
  std::size_t next = 0;
  HWND parent = nullptr;
  std::wstring page;
  RECT bounds{};
  void* environmentHandler = nullptr;
  long environmentHandlerLeft = -1;
  bool closed = false;
  ULONGLONG waitingSince = 0;  // of an until: step, while it waits

  void journal(const std::string& line) const {
    if (journalPath.empty()) return;
    std::ofstream(std::filesystem::path(journalPath), std::ios::app | std::ios::binary) << line << "\n";
  }
};

Mock* mock = nullptr;

void after(UINT ms, TIMERPROC fn) { ::SetTimer(nullptr, 0, ms, fn); }

constexpr ULONGLONG kFileWaitLimitMs = 120000;
bool exists(const std::string& windowsPath) {
  return ::GetFileAttributesW(wide(windowsPath).c_str()) != INVALID_FILE_ATTRIBUTES;
}

void CALLBACK runStep(HWND, UINT, UINT_PTR id, DWORD) {
  ::KillTimer(nullptr, id);
  Mock& m = *mock;
  if (m.closed || m.next >= m.steps.size()) return;
  const std::string step = m.steps[m.next++];
  UINT delay = 300;
  const auto arg = [&step] { return step.substr(step.find(':') + 1); };
  if (step.starts_with("wait:")) {
    delay = static_cast<UINT>(std::stoul(arg()));
  } else if (step.starts_with("block:")) {
    m.journal("blocking");
    for (const ULONGLONG end = ::GetTickCount64() + kFileWaitLimitMs; !exists(arg()) && ::GetTickCount64() < end;) {
      ::Sleep(50);
    }
    m.journal("unblocked");
  } else if (step.starts_with("until:")) {
    if (m.waitingSince == 0) m.waitingSince = ::GetTickCount64();
    if (!exists(arg()) && ::GetTickCount64() - m.waitingSince < kFileWaitLimitMs) {
      --m.next;  // this step again
      delay = 100;
    } else {
      m.waitingSince = 0;
    }
  } else if (step == "appReady") {
    m.fake.postMessage(m.page, LR"({"name":"appReady","args":[]})");
  } else if (step.starts_with("openExternal:")) {
    m.fake.postMessage(m.page, L"{\"name\":\"openExternal\",\"args\":[\"" + wide(arg()) + L"\"]}");
  } else if (step.starts_with("newWindow:")) {
    m.fake.requestNewWindow(wide(arg()));
    const auto& last = m.fake.rt.calls.back();
    m.journal("new-window handled=" + std::to_string(last.slot == slot::newWindow::putHandled && last.a == TRUE));
  } else if (step == "report") {
    RECT w{};
    RECT c{};
    ::GetWindowRect(m.parent, &w);
    ::GetClientRect(m.parent, &c);
    const bool covered = EqualRect(&c, &m.bounds) != FALSE;
    m.journal("window " + std::to_string(w.right - w.left) + "x" + std::to_string(w.bottom - w.top) +
              " zoomed=" + std::to_string(::IsZoomed(m.parent) != FALSE) +
              " iconic=" + std::to_string(::IsIconic(m.parent) != FALSE) + " bounds=" + std::to_string(covered));
  } else if (step == "minimize") {
    ::ShowWindow(m.parent, SW_MINIMIZE);
    m.journal("minimized");
  } else if (step == "close") {
    ::PostMessageW(m.parent, WM_CLOSE, 0, 0);
  }
  after(delay, runStep);
}

void CALLBACK completeController(HWND, UINT, UINT_PTR id, DWORD) {
  ::KillTimer(nullptr, id);
  mock->fake.completeController();
}

void CALLBACK completeEnvironment(HWND, UINT, UINT_PTR id, DWORD) {
  ::KillTimer(nullptr, id);
  Mock& m = *mock;
  const bool fails = m.failing == L"environment";
  wv2::callSlot(m.environmentHandler, slot::Invoke, fails ? E_FAIL : S_OK,
                fails ? nullptr : static_cast<void*>(m.fake.environment));
  m.environmentHandlerLeft = static_cast<long>(wv2::release(m.environmentHandler));
}

void setUp(Mock& m) {
  std::wstringstream list(env(L"QA_MOCK_STEPS"));
  for (std::wstring s; std::getline(list, s, L';');) {
    if (!s.empty()) m.steps.push_back(narrow(s));
  }
  if (m.failing == L"controller") m.fake.controllerResult = E_FAIL;

  auto& env = m.fake.environment->slots[slot::environment::CreateController];
  env = [&m, inner = env](wv2::Object& self, Word hwnd, Word handler, Word c) {
    m.parent = reinterpret_cast<HWND>(hwnd);
    wchar_t cls[64] = {};
    wchar_t title[64] = {};
    ::GetClassNameW(m.parent, cls, 64);
    ::GetWindowTextW(m.parent, title, 64);
    m.journal("controller " + narrow(cls) + " " + narrow(title));
    const HRESULT hr = inner(self, hwnd, handler, c);
    after(100, completeController);
    return hr;
  };
  auto& navigate = m.fake.view->slots[slot::webview::Navigate];
  navigate = [&m, inner = navigate](wv2::Object& self, Word uri, Word b, Word c) {
    m.page = reinterpret_cast<const wchar_t*>(uri);
    m.journal("navigate " + narrow(m.page));
    after(300, runStep);
    return inner(self, uri, b, c);
  };
  auto& script = m.fake.view->slots[slot::webview::AddScriptOnDocumentCreated];
  script = [&m, inner = script](wv2::Object& self, Word text, Word b, Word c) {
    std::string line = narrow(reinterpret_cast<const wchar_t*>(text));
    for (char& ch : line) {
      if (ch == '\n') ch = ' ';
    }
    m.journal("script " + line);
    return inner(self, text, b, c);
  };
  m.fake.controller->slots[slot::controller::putBounds] = [&m](wv2::Object&, Word rect, Word, Word) {
    m.bounds = *reinterpret_cast<const RECT*>(rect);
    return S_OK;
  };
  m.fake.controller->slots[slot::controller::Close] = [&m](wv2::Object&, Word, Word, Word) {
    m.closed = true;
    m.journal("closed handlers-left=" + std::to_string(m.fake.controllerHandlerLeft) + "," +
              std::to_string(m.fake.messageHandlerLeft) + "," + std::to_string(m.fake.newWindowHandlerLeft));
    return S_OK;
  };
}

}  // namespace

extern "C" __declspec(dllexport) HRESULT STDAPICALLTYPE
    CreateWebViewEnvironmentWithOptionsInternal(BOOL, int, PCWSTR userDataFolder, IUnknown*, IUnknown* handler) {
  mock = new Mock();
  setUp(*mock);
  mock->journal("environment " + narrow(userDataFolder != nullptr ? userDataFolder : L""));
  mock->environmentHandler = handler;
  wv2::addRef(handler);
  after(100, completeEnvironment);
  return S_OK;
}

BOOL WINAPI DllMain(HINSTANCE, DWORD reason, LPVOID) {
  if (reason == DLL_PROCESS_DETACH && mock != nullptr) {
    bool allBack = true;
    for (const auto& o : mock->fake.rt.objects) allBack = allBack && o->refs == 1;
    mock->journal("released environment-handler=" + std::to_string(mock->environmentHandlerLeft) +
                  " objects=" + std::to_string(allBack));
  }
  return TRUE;
}
