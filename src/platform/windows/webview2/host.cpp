/*
 * Builds the native window first and embeds the web control in later steps: create asks for an
 * environment, onEnvironment asks for a controller, and onController takes the view from it, wires
 * the events and loads the waiting address. One State, owned by the Window, is shared by these
 * steps, the window procedure and the runtime's handlers. Its hwnd turns null when the window is
 * destroyed, which tells a late step to stop. Bindings and an address given before the view exists
 * wait in the State for onController. Page calls go from bridgeScript's functions through
 * onMessage to the bindings.
 */
#include "platform/windows/webview2/host.hpp"

#include <exception>
#include <map>
#include <nlohmann/json.hpp>
#include <system_error>

#include "platform/log_writer.hpp"
#include "platform/windows/webview2/handlers.hpp"
#include "platform/windows/webview2/loader.hpp"
#include "platform/windows/win_text.hpp"

namespace qa::platform::win::webview2 {

namespace fs = std::filesystem;

namespace {

// Work handed to the window's thread: the message carries a heap function,
// which the window procedure runs and frees.
constexpr UINT kPostedWork = WM_APP + 1;

using EnvironmentHandler = Handler<ICoreWebView2CreateCoreWebView2EnvironmentCompletedHandler>;
using ControllerHandler = Handler<ICoreWebView2CreateCoreWebView2ControllerCompletedHandler>;
using MessageHandler = Handler<ICoreWebView2WebMessageReceivedEventHandler>;
using NewWindowHandler = Handler<ICoreWebView2NewWindowRequestedEventHandler>;

std::string hresultText(HRESULT hr) { return systemMessage(static_cast<DWORD>(hr)); }

// "scheme://host[:port]" of an address, the part a document's origin shows.
std::wstring originOf(const std::string& address) {
  const auto scheme = address.find("://");
  if (scheme == std::string::npos) return {};
  const auto end = address.find_first_of("/?#", scheme + 3);
  return wide(address.substr(0, end));
}

void runPosted(LPARAM lp) {
  // Ownership is taken before the call, so the function is freed even when it throws. Exceptions
  // must end here, because the window procedure that calls this is noexcept and one passing
  // through would terminate the program.
  std::unique_ptr<std::function<void()>> fn(reinterpret_cast<std::function<void()>*>(lp));
  try {
    if (fn && *fn) (*fn)();
  } catch (const std::exception& e) {
    logLine(std::string("window: ") + e.what());
  } catch (...) {
    logLine("window: posted work failed");
  }
}

}  // namespace

// Must be owned by a shared_ptr, since the handlers get their weak pointers from weak_from_this.
// The window itself holds only a raw pointer to it, so the State has to outlive the native window.
struct Window::State : std::enable_shared_from_this<Window::State> {
  WindowSettings settings;
  HWND hwnd = nullptr;
  SIZE minSize{1, 1};
  ComPtr<ICoreWebView2Environment> environment;
  ComPtr<ICoreWebView2Controller> controller;
  ComPtr<ICoreWebView2> view;
  EventToken messageToken{};
  EventToken newWindowToken{};
  std::map<std::string, std::function<void(const std::string&)>> bindings;
  std::function<void(const std::string&)> newWindow;
  std::string pendingAddress;
  std::wstring origin;

  // DestroyWindow runs the WM_DESTROY case before it returns, so the view, controller and
  // environment are already released and hwnd is null afterwards. Callers therefore return at
  // once. The quit message posted there also ends run.
  void fail(const std::string& line) {
    // The log sink turns these lines into the message with the log's path.
    logLine(line);
    if (hwnd != nullptr) ::DestroyWindow(hwnd);
  }

  void resize() {
    if (!controller || hwnd == nullptr) return;
    RECT r{};
    ::GetClientRect(hwnd, &r);
    controller->put_Bounds(r);
  }

  void addScript(const std::vector<std::string>& names) {
    // Does nothing before the view exists; onController then registers the collected names. A
    // registered script runs in documents created later, not in the one already showing.
    if (view) view->AddScriptToExecuteOnDocumentCreated(bridgeScript(names).c_str(), nullptr);
  }

  void onEnvironment(HRESULT hr, ICoreWebView2Environment* env) {
    if (hwnd == nullptr) return;  // closed in the meantime
    if (FAILED(hr) || env == nullptr) {
      // A success code with a null object is still a failure, and is reported as E_POINTER because
      // hr itself would read as success.
      fail("Creating environment failed: " + hresultText(FAILED(hr) ? hr : E_POINTER));
      return;
    }
    environment = ComPtr<ICoreWebView2Environment>::share(env);
    // Captured weakly, so a pending request does not keep the State alive after its Window is
    // gone.
    std::weak_ptr<State> self = weak_from_this();
    auto* handler = ControllerHandler::make("controller", [self](HRESULT code, ICoreWebView2Controller* c) {
      if (auto s = self.lock()) s->onController(code, c);
      return S_OK;
    });
    const HRESULT started = environment->CreateCoreWebView2Controller(hwnd, handler);
    // Gives up the reference that make returned. The runtime holds its own for as long as it needs
    // the handler; if it took none, the handler is deleted here.
    handler->Release();
    if (FAILED(started)) fail("Creating controller failed: " + hresultText(started));
  }

  void onController(HRESULT hr, ICoreWebView2Controller* c) {
    if (hwnd == nullptr) {
      // The window went away while the controller was being made. Nothing has stored this
      // controller, so closeControl will not see it and it is closed here.
      if (c != nullptr) c->Close();
      return;
    }
    if (FAILED(hr) || c == nullptr) {
      fail("Creating controller failed: " + hresultText(FAILED(hr) ? hr : E_POINTER));
      return;
    }
    controller = ComPtr<ICoreWebView2Controller>::share(c);
    // The controller is already stored at this point, so a failure below still gets it closed,
    // through fail and WM_DESTROY.
    if (const HRESULT got = controller->get_CoreWebView2(view.out()); FAILED(got) || !view) {
      fail("Creating controller failed: no web view: " + hresultText(FAILED(got) ? got : E_POINTER));
      return;
    }
    ComPtr<ICoreWebView2Settings> prefs;
    if (SUCCEEDED(view->get_Settings(prefs.out())) && prefs) {
      prefs->put_IsScriptEnabled(TRUE);
      prefs->put_IsWebMessageEnabled(TRUE);
      prefs->put_AreDevToolsEnabled(settings.devTools ? TRUE : FALSE);
      prefs->put_AreDefaultContextMenusEnabled(settings.devTools ? TRUE : FALSE);
      // The page reaches the program only through the bound functions.
      prefs->put_AreHostObjectsAllowed(FALSE);
    }

    // Functions bound before the view existed are registered together here. This has to come
    // before Navigate, or the first document would start without them.
    std::vector<std::string> names;
    for (const auto& [name, fn] : bindings) names.push_back(name);
    if (!names.empty()) addScript(names);

    // The view holds the handlers and this State holds the view, so a strong pointer in a handler
    // would close a cycle and nothing would be freed.
    std::weak_ptr<State> self = weak_from_this();
    auto* onMessage =
        MessageHandler::make("page message", [self](ICoreWebView2*, ICoreWebView2WebMessageReceivedEventArgs* a) {
          // The locked pointer keeps the State alive until the call returns, even if the bound
          // function destroys the Window.
          if (auto s = self.lock(); s && a != nullptr) s->onMessage(a);
          return S_OK;
        });
    view->add_WebMessageReceived(onMessage, &messageToken);
    onMessage->Release();
    auto* onNew =
        NewWindowHandler::make("new window", [self](ICoreWebView2*, ICoreWebView2NewWindowRequestedEventArgs* a) {
          if (auto s = self.lock(); s && a != nullptr) s->onNewWindow(a);
          return S_OK;
        });
    view->add_NewWindowRequested(onNew, &newWindowToken);
    onNew->Release();

    // Sizes and focus that arrived before the controller existed had nothing to act on, so both
    // are caught up here.
    resize();
    controller->put_IsVisible(TRUE);
    if (::GetFocus() == hwnd) controller->MoveFocus(kMoveFocusProgrammatic);
    // Comes last, once the scripts, settings and event handlers are in place for the first
    // document.
    if (!pendingAddress.empty()) view->Navigate(wide(std::exchange(pendingAddress, {})).c_str());
  }

  void onMessage(ICoreWebView2WebMessageReceivedEventArgs* args) {
    // A document of another origin (a page the user was led to) must not
    // reach the program.
    LPWSTR source = nullptr;
    if (FAILED(args->get_Source(&source))) return;
    const std::wstring from = takeText(source);
    // The character after the origin must be a slash, because a prefix alone is not enough: with
    // an origin ending in port 808, a page on port 8080 also starts with it but has '0' in that
    // place and is refused.
    if (origin.empty() || !(from.size() > origin.size() && from.starts_with(origin) && from[origin.size()] == L'/')) {
      return;
    }
    LPWSTR text = nullptr;
    if (FAILED(args->TryGetWebMessageAsString(&text))) return;  // not a text: not ours
    // Parsing with exceptions off turns bad text into a discarded value, which is not an object
    // and so is dropped by the next line. A message {"name":"save","args":[1,"a"]} reaches the
    // function bound as save with the text [1,"a"]. Unknown names and wrong shapes are dropped
    // without a log line.
    const auto message = nlohmann::json::parse(narrow(takeText(text)), nullptr, false);
    if (!message.is_object()) return;
    const auto name = message.find("name");
    const auto callArgs = message.find("args");
    if (name == message.end() || !name->is_string() || callArgs == message.end() || !callArgs->is_array()) return;
    const auto binding = bindings.find(name->get<std::string>());
    if (binding == bindings.end()) return;
    binding->second(callArgs->dump());
  }

  void onNewWindow(ICoreWebView2NewWindowRequestedEventArgs* args) {
    LPWSTR uri = nullptr;
    const HRESULT got = args->get_Uri(&uri);
    const std::wstring address = takeText(uri);
    // Set even when reading the address failed, so the control opens no window in that case
    // either.
    args->put_Handled(TRUE);  // the control opens no window of its own
    if (SUCCEEDED(got) && newWindow) newWindow(narrow(address));
  }

  // Lets go of the control while the window still exists; the runtime then
  // releases the handlers it holds.
  void closeControl() {
    // The event handlers are removed while the view is still held, and Close comes before the
    // controller's last reference here is dropped. A second call finds null pointers and does
    // nothing.
    if (view) {
      view->remove_WebMessageReceived(messageToken);
      view->remove_NewWindowRequested(newWindowToken);
    }
    view.reset();
    if (controller) controller->Close();
    controller.reset();
    environment.reset();
  }

  static LRESULT CALLBACK procedure(HWND hwnd, UINT msg, WPARAM wp, LPARAM lp) noexcept {
    // The State pointer arrives as the last argument of CreateWindowExW and is stored with the
    // window. Messages sent before this one, such as the first WM_GETMINMAXINFO, find null, hence
    // the checks of s below.
    if (msg == WM_NCCREATE) {
      auto* create = reinterpret_cast<CREATESTRUCTW*>(lp);
      ::SetWindowLongPtrW(hwnd, GWLP_USERDATA, reinterpret_cast<LONG_PTR>(create->lpCreateParams));
    }
    auto* s = reinterpret_cast<State*>(::GetWindowLongPtrW(hwnd, GWLP_USERDATA));
    switch (msg) {
      case WM_GETMINMAXINFO: {
        // Also asked before the window exists: the first size may be below
        // the system's own minimum for a framed window. A window still
        // smaller than the minimum (made tiny on purpose, not yet shown at
        // its size) keeps its size when the system or a window manager
        // moves it; once it is as large, the user cannot shrink it below.
        auto* info = reinterpret_cast<MINMAXINFO*>(lp);
        SIZE least{1, 1};
        RECT r{};
        // Both sides must have reached the minimum. With a minimum of 800 by 600, a window of 300
        // by 700 may still take any size from 1 by 1, while one of 800 by 600 can no longer
        // shrink.
        if (s != nullptr && s->hwnd != nullptr && ::GetWindowRect(hwnd, &r) && r.right - r.left >= s->minSize.cx &&
            r.bottom - r.top >= s->minSize.cy) {
          least = s->minSize;
        }
        info->ptMinTrackSize.x = least.cx;
        info->ptMinTrackSize.y = least.cy;
        return 0;
      }
      case WM_SIZE:
        if (s != nullptr) s->resize();
        break;
      case WM_MOVE:
      case WM_MOVING:
        if (s != nullptr && s->controller) s->controller->NotifyParentWindowPositionChanged();
        break;
      case WM_SETFOCUS:
        // Hands the keyboard on to the control; otherwise typing would stay with the frame window.
        if (s != nullptr && s->controller) s->controller->MoveFocus(kMoveFocusProgrammatic);
        return 0;
      case kPostedWork: runPosted(lp); return 0;
      case WM_CLOSE: ::DestroyWindow(hwnd); return 0;
      case WM_DESTROY:
        if (s != nullptr) {
          // The control is closed while the window handle is still valid. Clearing hwnd afterwards
          // stops late completions and keeps the Window destructor from destroying the window
          // twice.
          s->closeControl();
          s->hwnd = nullptr;
        }
        // Work posted but not run is freed, not run.
        for (MSG m; ::PeekMessageW(&m, hwnd, kPostedWork, kPostedWork, PM_REMOVE);) {
          delete reinterpret_cast<std::function<void()>*>(m.lParam);
        }
        ::PostQuitMessage(0);
        return 0;
      default: break;
    }
    return ::DefWindowProcW(hwnd, msg, wp, lp);
  }
};

// The names are dumped as a JSON array, which is also a JavaScript array literal, so quotes inside
// a name are escaped. The dump is kept to ASCII by escaping other characters. The page's functions
// only post a message and return nothing to their caller.
std::wstring bridgeScript(const std::vector<std::string>& names) {
  const std::string list = nlohmann::json(names).dump(-1, ' ', true);
  return wide(
      "(() => {\n"
      "  for (const name of " +
      list +
      ") {\n"
      "    window[name] = (...args) => {\n"
      "      window.chrome.webview.postMessage(JSON.stringify({name, args}));\n"
      "    };\n"
      "  }\n"
      "})();\n");
}

Result<std::unique_ptr<Window>> Window::create(WindowSettings settings) {
  // The control's completion handlers arrive through this thread's message
  // loop, which it requires to be a single-threaded apartment. (A thread
  // already initialised so answers S_FALSE, which is fine.)
  const HRESULT com = ::CoInitializeEx(nullptr, COINIT_APARTMENTTHREADED);
  // Fails when the thread was already initialised as multithreaded, since its apartment kind
  // cannot be changed.
  if (FAILED(com)) return winError("COM", static_cast<DWORD>(com));

  HINSTANCE instance = ::GetModuleHandleW(nullptr);
  auto state = std::make_shared<State>();
  state->settings = std::move(settings);
  const WindowSettings& ws = state->settings;

  WNDCLASSEXW wc{};
  wc.cbSize = sizeof wc;
  wc.lpfnWndProc = &State::procedure;
  wc.hInstance = instance;
  wc.hCursor = ::LoadCursorW(nullptr, IDC_ARROW);
  wc.hbrBackground = reinterpret_cast<HBRUSH>(COLOR_WINDOW + 1);
  wc.lpszClassName = ws.className.c_str();
  wc.hIcon = static_cast<HICON>(
      ::LoadImageW(instance, MAKEINTRESOURCEW(ws.iconResource), IMAGE_ICON, 0, 0, LR_DEFAULTSIZE | LR_SHARED));
  wc.hIconSm =
      static_cast<HICON>(::LoadImageW(instance, MAKEINTRESOURCEW(ws.iconResource), IMAGE_ICON,
                                      ::GetSystemMetrics(SM_CXSMICON), ::GetSystemMetrics(SM_CYSMICON), LR_SHARED));
  // A class left by an earlier window of this process is reused, so a second create with the same
  // name works.
  if (::RegisterClassExW(&wc) == 0 && ::GetLastError() != ERROR_CLASS_ALREADY_EXISTS) {
    return winError("register the window class");
  }

  // On a screen 1920 wide, a window 1200 wide starts at 360. One wider than the screen gets a
  // negative start and overhangs both sides equally.
  const int x = (::GetSystemMetrics(SM_CXSCREEN) - ws.width) / 2;
  const int y = (::GetSystemMetrics(SM_CYSCREEN) - ws.height) / 2;
  HWND hwnd = ::CreateWindowExW(0, ws.className.c_str(), ws.title.c_str(), WS_OVERLAPPEDWINDOW, x, y, ws.width,
                                ws.height, nullptr, nullptr, instance, state.get());
  if (hwnd == nullptr) return winError("create the window");
  // Set only now, so sizing messages sent during creation see a null hwnd and are ignored by
  // resize.
  state->hwnd = hwnd;
  ::ShowWindow(hwnd, SW_SHOW);
  ::UpdateWindow(hwnd);

  // The handlers hold the state weakly: a late completion after the window
  // has gone finds nothing to act on.
  std::unique_ptr<Window> window(new Window(state));

  std::error_code ec;
  fs::create_directories(ws.userDataFolder, ec);  // the runtime reports a folder it cannot use
  std::weak_ptr<State> self = state;
  auto* handler = EnvironmentHandler::make("environment", [self](HRESULT hr, ICoreWebView2Environment* env) {
    if (auto s = self.lock()) s->onEnvironment(hr, env);
    return S_OK;
  });
  // The conditional makes a temporary function, which this const reference keeps alive to the end
  // of create.
  const EnvironmentFactory& factory = ws.environment ? ws.environment : EnvironmentFactory(&createEnvironment);
  const Status started = factory(ws.userDataFolder, handler);
  handler->Release();
  // The caller still gets a Window, but its handle is null and run returns as soon as it reaches
  // the quit message.
  if (!started) state->fail("Creating environment failed: " + started.error().message());
  return window;
}

Window::Window(std::shared_ptr<State> state) : state_(std::move(state)) {}

Window::~Window() {
  // Runs while state_ is still held, because the window procedure uses the State through its raw
  // pointer during destruction.
  if (state_->hwnd != nullptr) ::DestroyWindow(state_->hwnd);
}

HWND Window::handle() const { return state_->hwnd; }

// Only stores the size. It takes effect the next time the system asks for the limits and does not
// resize the window now.
void Window::setMinSize(int width, int height) { state_->minSize = SIZE{width, height}; }

void Window::bind(const std::string& name, std::function<void(const std::string&)> fn) {
  // Binding a name again replaces its function, and calls from the current page then reach the new
  // one.
  state_->bindings[name] = std::move(fn);
  state_->addScript({name});  // once the control exists; before, it gets them all at once
}

void Window::onNewWindow(std::function<void(const std::string&)> fn) { state_->newWindow = std::move(fn); }

void Window::navigate(const std::string& address) {
  // The origin changes at once, so messages from the page still showing are refused if it has
  // another origin. Before the view exists, a later address replaces an earlier one.
  state_->origin = originOf(address);
  if (state_->view) {
    state_->view->Navigate(wide(address).c_str());
  } else {
    state_->pendingAddress = address;
  }
}

void Window::run() {
  MSG msg;
  // GetMessage gives 0 for the quit message and -1 for an error; both end the loop.
  while (::GetMessageW(&msg, nullptr, 0, 0) > 0) {
    ::TranslateMessage(&msg);
    ::DispatchMessageW(&msg);
  }
}

void Window::post(HWND window, std::function<void()> fn) {
  // The message carries the only pointer to this function. Whoever takes the message frees it: the
  // window procedure after running it, or the WM_DESTROY case without running it. If posting
  // fails, it is freed here.
  auto* work = new std::function<void()>(std::move(fn));
  if (window == nullptr || !::PostMessageW(window, kPostedWork, 0, reinterpret_cast<LPARAM>(work))) delete work;
}

}  // namespace qa::platform::win::webview2
