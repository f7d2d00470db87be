// The WebView2 host against a runtime that knows the control's interfaces
// only by their published slot numbers (fake_webview2.hpp): every call the
// host makes must land on the published slot with the published arguments,
// its handlers must answer their published identifiers and let go of every
// reference, and the main window must reveal itself once and send links out
// only by the https rule.

#include <gtest/gtest.h>

#include <windows.h>

#include <atomic>
#include <future>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "core/log.hpp"
#include "platform/platform.hpp"
#include "platform/windows/main_window.hpp"
#include "platform/windows/splash.hpp"
#include "platform/windows/webview2/handlers.hpp"
#include "platform/windows/webview2/host.hpp"
#include "windows/fake_webview2.hpp"
#include "windows/test_folder.hpp"

namespace qa::platform::win::webview2 {
namespace {

using win::uiScale;
namespace fs = std::filesystem;
namespace wv2 = qa::test::wv2;
namespace slot = qa::test::wv2::slot;

// Log lines written while it lives.
class LogLines {
 public:
  LogLines() {
    platform::setLogWriter([](std::string_view line) { log::line(line); });  // as start-up does
    log::setWatcher([this](std::string_view line) {
      std::lock_guard lock(mu_);
      lines_.emplace_back(line);
    });
  }
  ~LogLines() { log::setWatcher(nullptr); }
  bool has(std::string_view part) {
    std::lock_guard lock(mu_);
    for (const auto& l : lines_) {
      if (l.find(part) != std::string::npos) return true;
    }
    return false;
  }

 private:
  std::mutex mu_;
  std::vector<std::string> lines_;
};

void pump() {
  for (MSG m; ::PeekMessageW(&m, nullptr, 0, 0, PM_REMOVE);) {
    ::TranslateMessage(&m);
    ::DispatchMessageW(&m);
  }
}

using Word = wv2::Word;

template <typename I>
void expectHandlerIdentity(const GUID& published, const GUID& other) {
  const long before = liveHandlers();
  int calls = 0;
  I* h = Handler<I>::make("test", [&calls](auto...) {
    ++calls;
    return S_OK;
  });
  EXPECT_EQ(liveHandlers(), before + 1);

  void* out = nullptr;
  EXPECT_EQ(wv2::callSlot(h, 0, &IID_IUnknown, &out), S_OK);
  EXPECT_EQ(out, static_cast<void*>(h));
  EXPECT_EQ(wv2::callSlot(h, 0, &published, &out), S_OK);
  EXPECT_EQ(out, static_cast<void*>(h));
  EXPECT_EQ(wv2::callSlot(h, 0, &other, &out), E_NOINTERFACE);
  EXPECT_EQ(out, nullptr);

  // The two successful QueryInterface calls added references.
  EXPECT_EQ(wv2::release(h), 2u);
  EXPECT_EQ(wv2::release(h), 1u);
  EXPECT_EQ(wv2::callSlot(h, slot::Invoke, Word{0}, Word{0}), S_OK);
  EXPECT_EQ(calls, 1);
  EXPECT_EQ(wv2::release(h), 0u);
  EXPECT_EQ(liveHandlers(), before);
}

TEST(WebView2Handlers, AnswerTheirPublishedIdentifiersAndCountReferences) {
  expectHandlerIdentity<ICoreWebView2CreateCoreWebView2EnvironmentCompletedHandler>(wv2::kEnvironmentHandler,
                                                                                    wv2::kControllerHandler);
  expectHandlerIdentity<ICoreWebView2CreateCoreWebView2ControllerCompletedHandler>(wv2::kControllerHandler,
                                                                                   wv2::kEnvironmentHandler);
  expectHandlerIdentity<ICoreWebView2WebMessageReceivedEventHandler>(wv2::kMessageHandler, wv2::kNewWindowHandler);
  expectHandlerIdentity<ICoreWebView2NewWindowRequestedEventHandler>(wv2::kNewWindowHandler, wv2::kMessageHandler);
  expectHandlerIdentity<ICoreWebView2AddScriptToExecuteOnDocumentCreatedCompletedHandler>(wv2::kScriptHandler,
                                                                                          wv2::kEnvironmentHandler);
}

TEST(WebView2Handlers, AFailureInsideBecomesALogLineNotAnException) {
  LogLines log;
  auto* h = Handler<ICoreWebView2WebMessageReceivedEventHandler>::make(
      "page message", [](ICoreWebView2*, ICoreWebView2WebMessageReceivedEventArgs*) -> HRESULT {
        throw std::runtime_error("bad message");
      });
  EXPECT_EQ(wv2::callSlot(h, slot::Invoke, Word{0}, Word{0}), E_FAIL);
  EXPECT_TRUE(log.has("web view: page message: bad message"));
  h->Release();
}

// A window embedded in `fake`, with the environment handed over through the
// factory exactly as the runtime's entry point receives it.
struct Hosted {
  wv2::Embedding fake;
  test::TempFolder folder;
  std::unique_ptr<Window> window;
  fs::path userData;
  HWND hwnd = nullptr;

  explicit Hosted(HRESULT environmentResult = S_OK, Status factoryResult = {}) {
    WindowSettings s;
    s.title = L"Qalvero Ads test";
    s.className = L"QalveroAdsTestWindow";
    s.userDataFolder = folder.path() / L"WebView2";
    s.environment = [this, environmentResult, factoryResult](
                        const fs::path& data, ICoreWebView2CreateCoreWebView2EnvironmentCompletedHandler* handler) {
      userData = data;
      if (!factoryResult) return factoryResult;
      // The runtime answers later, through the window thread's message loop.
      wv2::addRef(handler);
      Window::post(::FindWindowW(L"QalveroAdsTestWindow", L"Qalvero Ads test"), [handler, environmentResult, this] {
        wv2::callSlot(handler, slot::Invoke, environmentResult,
                      SUCCEEDED(environmentResult) ? static_cast<void*>(fake.environment) : nullptr);
        wv2::release(handler);
      });
      return Status{};
    };
    auto made = Window::create(std::move(s));
    EXPECT_TRUE(made.has_value());
    if (made) window = std::move(*made);
  }
};

TEST(WebView2Window, EmbedsTheControlThroughThePublishedSlots) {
  const long handlersBefore = liveHandlers();
  Hosted h;
  ASSERT_TRUE(h.window);
  const HWND hwnd = h.window->handle();
  EXPECT_EQ(h.userData, h.folder.path() / L"WebView2");
  EXPECT_TRUE(fs::is_directory(h.userData));

  std::vector<std::string> calls;
  h.window->bind("appReady", [&calls](const std::string& args) { calls.push_back("appReady " + args); });
  h.window->bind("openExternal", [&calls](const std::string& args) { calls.push_back("openExternal " + args); });
  std::vector<std::string> opened;
  h.window->onNewWindow([&opened](const std::string& a) { opened.push_back(a); });
  h.window->navigate("http://127.0.0.1:4321/?t=abc");

  pump();  // the environment arrives
  ASSERT_EQ(h.fake.rt.slotsOf("environment"), std::vector<int>{slot::environment::CreateController});
  EXPECT_EQ(reinterpret_cast<HWND>(h.fake.rt.calls.front().a), hwnd);
  h.fake.completeController();

  using V = std::vector<int>;
  namespace c = slot::controller;
  namespace w = slot::webview;
  namespace s = slot::settings;
  V controllerSlots{c::getCoreWebView2, c::putBounds, c::putIsVisible};
  if (::GetFocus() == hwnd) controllerSlots.push_back(c::MoveFocus);  // the focus goes on into the control
  EXPECT_EQ(h.fake.rt.slotsOf("controller"), controllerSlots);
  EXPECT_EQ(h.fake.rt.slotsOf("settings"),
            (V{s::putIsScriptEnabled, s::putIsWebMessageEnabled, s::putAreDevToolsEnabled,
               s::putAreDefaultContextMenusEnabled, s::putAreHostObjectsAllowed}));
  EXPECT_EQ(h.fake.rt.slotsOf("webview"), (V{w::getSettings, w::AddScriptOnDocumentCreated, w::addWebMessageReceived,
                                             w::addNewWindowRequested, w::Navigate}));

  // The arguments: BOOL flags, the script with both names and no handler,
  // the client rectangle, the address.
  RECT client{};
  ::GetClientRect(hwnd, &client);
  for (const auto& call : h.fake.rt.calls) {
    if (call.object == "settings") {
      const Word want = call.slot == s::putAreHostObjectsAllowed ? FALSE : TRUE;
      EXPECT_EQ(call.a, want) << "settings slot " << call.slot;
    }
    if (call.object == "webview" && call.slot == w::AddScriptOnDocumentCreated) {
      EXPECT_EQ(call.b, Word{0});
    }
    if (call.object == "controller" && call.slot == c::putIsVisible) {
      EXPECT_EQ(call.a, Word{TRUE});
    }
  }
  ASSERT_EQ(h.fake.scripts.size(), 1u);
  EXPECT_NE(h.fake.scripts[0].find(L"[\"appReady\",\"openExternal\"]"), std::wstring::npos)
      << narrow(h.fake.scripts[0]);
  EXPECT_NE(h.fake.scripts[0].find(L"window.chrome.webview.postMessage"), std::wstring::npos);
  EXPECT_EQ(h.fake.navigated, std::vector<std::wstring>{L"http://127.0.0.1:4321/?t=abc"});
  ASSERT_NE(h.fake.messageHandler, nullptr);
  ASSERT_NE(h.fake.newWindowHandler, nullptr);

  // The window's size, place and focus reach the control.
  h.fake.rt.calls.clear();
  ::SetWindowPos(hwnd, nullptr, 10, 20, 640, 700, SWP_NOZORDER | SWP_NOACTIVATE);
  ::SendMessageW(hwnd, WM_SETFOCUS, 0, 0);
  ::GetClientRect(hwnd, &client);
  bool resized = false;
  for (const auto& call : h.fake.rt.calls) {
    if (call.object == "controller" && call.slot == c::putBounds) {
      const RECT r = *reinterpret_cast<const RECT*>(call.a);
      resized = r.left == 0 && r.top == 0 && r.right == client.right && r.bottom == client.bottom;
    }
  }
  EXPECT_TRUE(resized) << "the control follows the client area";
  const V after = h.fake.rt.slotsOf("controller");
  EXPECT_NE(std::find(after.begin(), after.end(), c::NotifyParentWindowPositionChanged), after.end());
  EXPECT_NE(std::find(after.begin(), after.end(), c::MoveFocus), after.end());

  // The page's calls, from its own origin only and only as text.
  struct Case {
    std::wstring source;
    std::wstring text;
    bool isText;
    const char* reached;  // nullptr: nothing
  };
  const Case cases[] = {
      {L"http://127.0.0.1:4321/?t=abc", LR"({"name":"appReady","args":[]})", true, "appReady []"},
      {L"http://127.0.0.1:4321/#/media", LR"({"name":"openExternal","args":["https://x.test/ا"]})", true,
       "openExternal [\"https://x.test/ا\"]"},
      {L"http://127.0.0.1:43210/", LR"({"name":"appReady","args":[]})", true, nullptr},
      {L"https://evil.test/", LR"({"name":"appReady","args":[]})", true, nullptr},
      {L"http://127.0.0.1:4321/", LR"({"name":"appReady","args":[]})", false, nullptr},
      {L"http://127.0.0.1:4321/", LR"({"name":"eval","args":[]})", true, nullptr},
      {L"http://127.0.0.1:4321/", LR"(not json)", true, nullptr},
      {L"http://127.0.0.1:4321/", LR"({"name":"appReady","args":"x"})", true, nullptr},
  };
  for (const auto& k : cases) {
    calls.clear();
    EXPECT_EQ(h.fake.postMessage(k.source, k.text, k.isText), S_OK);
    if (k.reached != nullptr) {
      EXPECT_EQ(calls, std::vector<std::string>{k.reached}) << narrow(k.source) << " " << narrow(k.text);
    } else {
      EXPECT_TRUE(calls.empty()) << narrow(k.source) << " " << narrow(k.text);
    }
  }

  // A new window is never opened by the control; the address goes out.
  wv2::Object* args = h.fake.requestNewWindow(L"https://example.test/حملة");
  EXPECT_EQ(h.fake.rt.slotsOf("newWindow"), (V{slot::newWindow::getUri, slot::newWindow::putHandled}));
  EXPECT_EQ(h.fake.rt.calls.back().a, Word{TRUE});
  EXPECT_EQ(opened, std::vector<std::string>{"https://example.test/حملة"});
  EXPECT_EQ(args->refs, 1);

  // Closing lets go of everything: the handlers are removed with their
  // tokens, the controller is closed, and every reference comes back.
  h.fake.rt.calls.clear();
  h.window.reset();
  EXPECT_FALSE(::IsWindow(hwnd));
  EXPECT_EQ(h.fake.rt.slotsOf("webview"), (V{w::removeWebMessageReceived, w::removeNewWindowRequested}));
  EXPECT_EQ(h.fake.rt.slotsOf("controller"), V{c::Close});
  for (const auto& o : h.fake.rt.objects) EXPECT_EQ(o->refs, 1) << o->name;
  EXPECT_EQ(liveHandlers(), handlersBefore);
  pump();
}

TEST(WebView2Window, AControlThatCannotBeMadeIsLoggedForTheUserAndClosesTheWindow) {
  struct Case {
    const char* what;
    HRESULT environment;
    Status factory;
    HRESULT controller;
    const char* line;
  };
  const Case cases[] = {
      {"no runtime", S_OK, fail("no WebView2 runtime found"), S_OK, "Creating environment failed: no WebView2"},
      {"environment refused", E_ACCESSDENIED, {}, S_OK, "Creating environment failed"},
      {"controller refused", S_OK, {}, E_FAIL, "Creating controller failed"},
  };
  for (const auto& k : cases) {
    SCOPED_TRACE(k.what);
    const long handlersBefore = liveHandlers();
    LogLines log;
    Hosted h(k.environment, k.factory);
    ASSERT_TRUE(h.window);
    h.fake.controllerResult = k.controller;
    pump();
    h.fake.completeController();
    EXPECT_TRUE(log.has(k.line));
    EXPECT_FALSE(::IsWindow(h.window->handle()));
    h.window.reset();
    pump();  // and the quit message the closed window left
    EXPECT_EQ(liveHandlers(), handlersBefore);
  }
}

// The main window on the test's thread, driven from another one as the page
// and the user would.
struct MainWindowRun {
  wv2::Embedding fake;
  std::mutex mu;
  std::vector<std::string> opened;

  MainWindowOptions options(std::chrono::milliseconds revealAfter) {
    fake.synchronous = true;
    MainWindowOptions o;
    o.checkRuntime = false;
    o.revealAfter = revealAfter;
    o.openExternal = [this](const std::string& a) {
      std::lock_guard lock(mu);
      opened.push_back(a);
    };
    o.environment = [this](const fs::path&, ICoreWebView2CreateCoreWebView2EnvironmentCompletedHandler* handler) {
      wv2::callSlot(handler, slot::Invoke, S_OK, static_cast<void*>(fake.environment));
      return Status{};
    };
    return o;
  }

  // Runs `step` on the window's thread and waits for it (a default value
  // and a failure when the window does not run it).
  template <typename F>
  auto onWindow(HWND hwnd, F step) {
    using R = decltype(step());
    auto done = std::make_shared<std::promise<R>>();
    auto result = done->get_future();
    Window::post(hwnd, [done, step] { done->set_value(step()); });
    if (result.wait_for(std::chrono::seconds(60)) != std::future_status::ready) {
      ADD_FAILURE() << "the window's thread did not run the step";
      return R{};
    }
    return result.get();
  }
};

// Closes the main window when the driving thread ends, however it ends, so
// that a failed step cannot leave the test waiting for the window forever.
struct CloseMainWindowAtEnd {
  ~CloseMainWindowAtEnd() {
    if (HWND w = ::FindWindowW(L"webview", L"Qalvero Ads")) ::PostMessageW(w, WM_CLOSE, 0, 0);
  }
};

HWND waitForMainWindow() {
  for (int i = 0; i < 2000; ++i) {
    if (HWND w = ::FindWindowW(L"webview", L"Qalvero Ads")) return w;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return nullptr;
}

TEST(MainWindow, RevealsOnceOnThePagesCallAndSendsOnlyHttpsOut) {
  test::TempFolder data;
  test::ScopedEnv appData(L"APPDATA", data.path().native());
  MainWindowRun run;
  std::thread page([&run] {
    CloseMainWindowAtEnd closing;
    const HWND w = waitForMainWindow();
    ASSERT_NE(w, nullptr);
    const auto size = [&] {
      return run.onWindow(w, [w] {
        RECT r{};
        ::GetWindowRect(w, &r);
        return std::pair{r.right - r.left, r.bottom - r.top};
      });
    };
    // Made 1 × 1, hidden in plain sight until revealed; a window manager
    // may add what its frame needs.
    const auto [hiddenWidth, hiddenHeight] = size();
    EXPECT_LT(hiddenWidth, 40);
    EXPECT_LT(hiddenHeight, 40);
    EXPECT_FALSE(run.onWindow(w, [w] { return ::IsZoomed(w) != FALSE; }));

    const auto call = [&run, w](const std::wstring& message) {
      return run.onWindow(w, [&run, message] { return run.fake.postMessage(L"http://127.0.0.1:5555/?t=x", message); });
    };
    call(LR"({"name":"openExternal","args":["https://example.test/a"]})");
    call(LR"({"name":"openExternal","args":["http://example.test/b"]})");
    call(LR"({"name":"openExternal","args":["HTTPS://example.test/c"]})");
    call(LR"({"name":"openExternal","args":[" https://example.test/d"]})");
    call(LR"({"name":"openExternal","args":[]})");
    run.onWindow(w, [&run] { return run.fake.requestNewWindow(L"https://example.test/new"); });
    run.onWindow(w, [&run] { return run.fake.requestNewWindow(L"javascript:alert(1)"); });

    call(LR"({"name":"appReady","args":[]})");
    // The reveal was posted; this step runs after it.
    EXPECT_TRUE(run.onWindow(w, [w] { return ::IsZoomed(w) != FALSE; }));
    const RECT restored = run.onWindow(w, [w] {
      WINDOWPLACEMENT p{};
      p.length = sizeof p;
      ::GetWindowPlacement(w, &p);
      return p.rcNormalPosition;
    });
    EXPECT_EQ(restored.right - restored.left, uiScale(1180));
    EXPECT_EQ(restored.bottom - restored.top, uiScale(820));

    // The user restores the window; a later call leaves it so. The window
    // manager may still be applying the reveal's maximise, which Wine then
    // copies back onto the window, so it is restored until it stays so.
    for (int restoredLooks = 0, i = 0; restoredLooks < 5 && i < 600; ++i) {
      if (run.onWindow(w, [w] { return ::IsZoomed(w) != FALSE; })) {
        restoredLooks = 0;
        run.onWindow(w, [w] { return ::ShowWindow(w, SW_RESTORE); });
      } else {
        ++restoredLooks;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    call(LR"({"name":"appReady","args":[]})");
    EXPECT_FALSE(run.onWindow(w, [w] { return ::IsZoomed(w) != FALSE; }));

    // It cannot be made smaller than 480 × 600.
    run.onWindow(w, [w] { return ::SetWindowPos(w, nullptr, 0, 0, 200, 300, SWP_NOMOVE | SWP_NOZORDER); });
    const auto shrunk = size();
    EXPECT_GE(shrunk.first, 480);
    EXPECT_GE(shrunk.second, 600);

    ::PostMessageW(w, WM_CLOSE, 0, 0);
  });
  runMainWindow("http://127.0.0.1:5555/?t=x", "window failed", run.options(std::chrono::hours(1)));
  page.join();
  EXPECT_EQ(run.opened, (std::vector<std::string>{"https://example.test/a", "https://example.test/new"}));
  EXPECT_TRUE(fs::is_directory(data.path() / L"QalveroAds" / L"WebView2"));
}

TEST(MainWindow, IsRevealedWithoutThePageAfterItsTime) {
  test::TempFolder data;
  test::ScopedEnv appData(L"APPDATA", data.path().native());
  MainWindowRun run;
  std::thread user([&run] {
    CloseMainWindowAtEnd closing;
    const HWND w = waitForMainWindow();
    ASSERT_NE(w, nullptr);
    bool zoomed = false;
    for (int i = 0; i < 1000 && !zoomed; ++i) {
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
      zoomed = run.onWindow(w, [w] { return ::IsZoomed(w) != FALSE; });
    }
    EXPECT_TRUE(zoomed);
    ::PostMessageW(w, WM_CLOSE, 0, 0);
  });
  runMainWindow("http://127.0.0.1:5555/?t=x", "window failed", run.options(std::chrono::milliseconds(100)));
  user.join();
}

}  // namespace
}  // namespace qa::platform::win::webview2
