// The user-interface operations on Linux. With a display they go to the GTK
// shell module, which is carried inside the executable and loaded from memory
// only then; without one (or without GTK) they take their headless forms. A
// program that never shows a window thus never maps GTK or WebKit.

#include <dlfcn.h>
#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/mman.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <condition_variable>
#include <cstdio>
#include <cstring>
#include <mutex>
#include <string>
#include <thread>

#include "platform/linux/embedded_shell.hpp"
#include "platform/linux/gtk/shell_abi.h"
#include "platform/linux/linux_ui.hpp"
#include "platform/log_writer.hpp"
#include "platform/open_page.hpp"
#include "platform/platform.hpp"

extern char** environ;

namespace qa::platform {

namespace {

constexpr const char* kOpeningText = "جارٍ فتح البرنامج...";

// Shown instead of the window when WebKitGTK cannot be loaded. Installing a
// system library needs the administrator, so this explains rather than asks.
constexpr const char* kRuntimeMissingText =
    "يحتاج Qalvero مكتبة WebKitGTK لفتح نافذته، وهي غير مثبّتة على هذا الجهاز.\n"
    "اطلب من مسؤول الجهاز تثبيت الحزمة libwebkit2gtk-4.1-0.\n"
    "إلى ذلك الحين تُفتح واجهة Qalvero في متصفحك.";

void hostLog(const char* message) { logLine(message); }
void hostOpen(const char* address) { openInBrowser(address); }

struct Shell {
  const QaShell* api = nullptr;  // the module's table, when it loaded
  std::string loadFailure;       // why the module did not load
  std::string startFailure;      // why it cannot show windows (display)
  bool canShow() const { return api != nullptr && startFailure.empty(); }
};

QaShellHost makeHost() {
  const auto icons = embeddedIcons();
  QaShellHost h{};
  h.log = hostLog;
  h.openInBrowser = hostOpen;
  h.iconCount = icons.count;
  h.iconPixels = icons.pixels;
  h.iconData = icons.data;
  h.iconSizes = icons.sizes;
  return h;
}

#ifndef MFD_EXEC
#define MFD_EXEC 0x0010U
#endif

// Loads the module from memory: no file is unpacked anywhere.
const QaShell* loadModule(std::string& failure) {
  const auto module = embeddedShellModule();
  int fd = ::memfd_create("qalvero-shell", MFD_CLOEXEC | MFD_EXEC);
  if (fd < 0 && errno == EINVAL) fd = ::memfd_create("qalvero-shell", MFD_CLOEXEC);  // kernels before 6.3
  if (fd < 0) {
    failure = std::string("memfd: ") + std::strerror(errno);
    return nullptr;
  }
  std::size_t done = 0;
  while (done < module.size()) {
    const ssize_t n = ::write(fd, module.data() + done, module.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      failure = std::string("memfd: ") + std::strerror(errno);
      ::close(fd);
      return nullptr;
    }
    done += static_cast<std::size_t>(n);
  }
  const std::string path = "/proc/self/fd/" + std::to_string(fd);
  void* lib = ::dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL);
  ::close(fd);  // the mapping keeps what it needs
  if (lib == nullptr) {
    const char* why = ::dlerror();
    failure = why != nullptr ? why : "the shell module could not be loaded";
    return nullptr;
  }
  auto entry = reinterpret_cast<QaShellEntry>(::dlsym(lib, QA_SHELL_ENTRY));
  if (entry == nullptr) {
    failure = "the shell module has no entry";
    return nullptr;
  }
  static const QaShellHost host = makeHost();
  return entry(&host);
}

// Loaded on first use, and only when there is a display.
Shell& shell() {
  static Shell s = [] {
    Shell r;
    r.api = loadModule(r.loadFailure);
    if (r.api != nullptr) {
      char why[512] = {};
      if (r.api->start(why, sizeof why) != 0) r.startFailure = why;
    } else {
      r.startFailure = r.loadFailure;
    }
    return r;
  }();
  return s;
}

// The shell when it can show windows now, else null. With UiMode::None the
// program shows nothing even where it could.
const QaShell* gui() {
  if (!hasDisplay() || uiMode() == UiMode::None) return nullptr;
  Shell& s = shell();
  return s.canShow() ? s.api : nullptr;
}

struct CloseSignal {
  std::mutex mu;
  std::condition_variable cv;
  bool closed = false;
};

CloseSignal& closeSignal() {
  static CloseSignal c;
  return c;
}

void markClosed(void*) {
  auto& c = closeSignal();
  {
    std::lock_guard lock(c.mu);
    c.closed = true;
  }
  c.cv.notify_all();
}

}  // namespace

Answer ask(const std::string& text, Icon icon, Buttons buttons, Answer preselected) {
  if (const QaShell* s = gui()) {
    s->closeSplash();
    return static_cast<Answer>(
        s->ask(text.c_str(), static_cast<int>(icon), static_cast<int>(buttons), static_cast<int>(preselected)));
  }
  return headlessAsk(text, buttons, preselected);
}

void startSplash(const std::string& text) {
  // Nothing to show while starting, and no window to wait for in the
  // browser's form.
  if (!hasDisplay() || uiMode() != UiMode::Window) return;
  if (const QaShell* s = gui()) {
    s->startSplash(text.c_str());
    return;
  }
  static std::once_flag logged;
  std::call_once(logged, [] { logLine("loading screen: " + shell().startFailure); });
}

void closeSplash() {
  if (const QaShell* s = gui()) s->closeSplash();
}

void runUI(const std::string& pageAddress, const std::string& windowFailure, const OnceAddress& onceAddress) {
  switch (uiMode()) {
    case UiMode::Window: runWindow(pageAddress, windowFailure, std::chrono::seconds(20), onceAddress); return;
    case UiMode::Browser:
      // Without a display there is no browser to open either.
      if (hasDisplay()) {
        openPageInBrowser(onceAddress);
        setShowRequestHandler([onceAddress] { openPageInBrowser(onceAddress); });
      }
      serveHeadless(pageAddress);
      return;
    case UiMode::None: serveHeadless(pageAddress); return;
  }
}

// WebKitGTK reports a failed window to the shell, which tells the user itself.
LogLineTest windowFailureLineTest() { return nullptr; }

void runWindow(const std::string& pageAddress, const std::string& windowFailure, std::chrono::seconds revealAfter,
               const OnceAddress& onceAddress) {
  if (!hasDisplay()) {
    serveHeadless(pageAddress);
    return;
  }
  Shell& s = shell();

  // The web-view runtime check: WebKitGTK (and GTK under it) must load.
  std::string runtime = s.loadFailure;
  bool haveRuntime = false;
  if (s.api != nullptr) {
    char out[512] = {};
    haveRuntime = s.api->loadWebView(out, sizeof out) == 0;
    runtime = out;
  }
  if (!haveRuntime) {
    logLine("WebKitGTK is missing: " + runtime);
    ask(kRuntimeMissingText, Icon::Information, Buttons::Ok);
    openPageInBrowser(onceAddress);
    // The browser's session ends with the browser; starting the program again
    // is how the owner gets back in, with a fresh one-time address.
    setShowRequestHandler([onceAddress] { openPageInBrowser(onceAddress); });
    serveHeadless(pageAddress);
    return;
  }
  logLine("WebKitGTK " + runtime);

  startSplash(kOpeningText);
  std::string failure = s.startFailure;
  if (failure.empty()) {
    const std::filesystem::path webData = dataDir() / "WebView2";
    (void)makeOwnerOnlyDirs(webData);
    // The web view writes the address it opens into its disk cache, so it
    // opens a one-time address too; the token stays in memory.
    std::string windowAddress = onceAddress ? onceAddress({}) : std::string();
    if (windowAddress.empty()) windowAddress = pageAddress;
    char why[512] = {};
    if (s.api->openWindow(windowAddress.c_str(), webData.c_str(), static_cast<unsigned>(revealAfter.count()),
                          markClosed, nullptr, why, sizeof why) != 0) {
      failure = why;
    }
  }
  if (!failure.empty()) {
    logLine("window: " + failure);
    logLine("the window could not be created");
    ask(windowFailure, Icon::Warning, Buttons::Ok);
    return;
  }

  const QaShell* api = s.api;
  setShowRequestHandler([api] { api->raiseWindow(); });
  // SIGINT and SIGTERM end a windowed program as they end a headless one.
  std::thread([] {
    waitForStopSignal();
    markClosed(nullptr);
  }).detach();
  auto& c = closeSignal();
  std::unique_lock lock(c.mu);
  c.cv.wait(lock, [&c] { return c.closed; });
}

void openInBrowser(const std::string& address) {
  posix_spawnattr_t attr;
  posix_spawn_file_actions_t files;
  if (posix_spawnattr_init(&attr) != 0) return;
  if (posix_spawn_file_actions_init(&files) != 0) {
    posix_spawnattr_destroy(&attr);
    return;
  }
  // The browser owes nothing to this process: its own session, default
  // signal handling, and none of our standard streams (the headless address
  // line must stay the only thing on standard output).
  sigset_t none;
  sigemptyset(&none);
  sigset_t reset;
  sigemptyset(&reset);
  for (int sig : {SIGINT, SIGTERM, SIGPIPE, SIGHUP}) sigaddset(&reset, sig);
  posix_spawnattr_setsigmask(&attr, &none);
  posix_spawnattr_setsigdefault(&attr, &reset);
  posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF | POSIX_SPAWN_SETSID);
  for (int stream : {STDIN_FILENO, STDOUT_FILENO, STDERR_FILENO}) {
    posix_spawn_file_actions_addopen(&files, stream, "/dev/null", stream == STDIN_FILENO ? O_RDONLY : O_WRONLY, 0);
  }
  // Nor any other descriptor: libraries (the server's sockets, the HTTP
  // client's) may open some that survive an exec, and a browser holding the
  // listener or a connection would keep them alive after this process ends.
  posix_spawn_file_actions_addclosefrom_np(&files, STDERR_FILENO + 1);
  std::string program = "xdg-open";
  std::string arg = address;
  char* argv[] = {program.data(), arg.data(), nullptr};
  pid_t pid = 0;
  const int rc = posix_spawnp(&pid, "xdg-open", &files, &attr, argv, environ);
  posix_spawn_file_actions_destroy(&files);
  posix_spawnattr_destroy(&attr);
  if (rc != 0) return;
  std::thread([pid] {
    int status = 0;
    while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
  }).detach();
}

}  // namespace qa::platform
