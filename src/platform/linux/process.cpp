// Process-level operations on Linux: signals, the single-instance lock and the
// channel through which a second copy asks the first to come forward, and the
// headless forms of the user-interface operations (used when there is no
// display, or no shell to show one with).

#include <fcntl.h>
#include <malloc.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <cstring>
#include <iostream>
#include <mutex>
#include <string>
#include <thread>

#include "platform/linux/linux_ui.hpp"
#include "platform/platform.hpp"

namespace qa::platform {

namespace fs = std::filesystem;

namespace {

sigset_t stopSignals() {
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, SIGINT);
  sigaddset(&set, SIGTERM);
  return set;
}

std::mutex showMu;
std::function<void()> showHandler;  // guarded by showMu

bool socketAddress(const fs::path& dataDir, sockaddr_un& addr) {
  const std::string path = (dataDir / "app.sock").string();
  std::memset(&addr, 0, sizeof addr);
  addr.sun_family = AF_UNIX;
  if (path.size() >= sizeof addr.sun_path) return false;
  std::memcpy(addr.sun_path, path.c_str(), path.size() + 1);
  return true;
}

// Listens for "show" requests from later copies. Only the lock holder runs
// this, so replacing a stale socket file is safe. The folder is owner-only,
// so only this user can reach the socket.
void listenForShowRequests(const fs::path& dataDir) {
  sockaddr_un addr;
  if (!socketAddress(dataDir, addr)) return;
  const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return;
  ::unlink(addr.sun_path);
  if (::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 || ::listen(fd, 4) != 0) {
    ::close(fd);
    return;
  }
  std::thread([fd] {
    for (;;) {
      const int client = ::accept4(fd, nullptr, nullptr, SOCK_CLOEXEC);
      if (client < 0) {
        if (errno == EINTR || errno == ECONNABORTED) continue;
        return;
      }
      char buf[16];
      const ssize_t n = ::read(client, buf, sizeof buf);
      ::close(client);
      if (n > 0) {
        std::function<void()> handler;
        {
          std::lock_guard lock(showMu);
          handler = showHandler;
        }
        if (handler) handler();
      }
    }
  }).detach();
}

}  // namespace

void setShowRequestHandler(std::function<void()> handler) {
  std::lock_guard lock(showMu);
  showHandler = std::move(handler);
}

bool hasDisplay() {
  const char* x = std::getenv("DISPLAY");
  const char* w = std::getenv("WAYLAND_DISPLAY");
  return (x != nullptr && *x != '\0') || (w != nullptr && *w != '\0');
}

void prepareProcess() {
#ifdef __GLIBC__
  // Blocks of a mebibyte or more (a photo's base64 body) get pages of their
  // own, given back when freed. Left to itself glibc raises this threshold
  // after the first such free, and later bodies then come from a thread's
  // heap, whose free top malloc_trim does not give back.
  ::mallopt(M_MMAP_THRESHOLD, 1024 * 1024);
#endif
  // Writes to a closed socket must fail with an error, not end the process.
  (void)::signal(SIGPIPE, SIG_IGN);
  // SIGINT and SIGTERM are taken by sigwait in the headless loop; blocking
  // them here, before any thread starts, keeps every thread from dying of them.
  const sigset_t set = stopSignals();
  ::pthread_sigmask(SIG_BLOCK, &set, nullptr);
}

void stopOnRequest() {
  const sigset_t set = stopSignals();
  ::pthread_sigmask(SIG_UNBLOCK, &set, nullptr);
}

void returnFreedMemory() {
#ifdef __GLIBC__
  // The free pages inside every heap, and the main heap's free top; what a
  // large body left behind in smaller blocks (its JSON, the answer).
  ::malloc_trim(0);
#endif
}

InstanceLock acquireSingleInstance(const fs::path& dataDir, bool waitForPrevious) {
  const fs::path path = dataDir / "app.lock";
  const int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
  if (fd < 0) return InstanceLock::Unavailable;
  for (int waits = 0;; ++waits) {
    if (::flock(fd, LOCK_EX | LOCK_NB) == 0) {
      // The descriptor stays open, and so the lock held, until the process ends.
      listenForShowRequests(dataDir);
      return InstanceLock::Acquired;
    }
    if (errno != EWOULDBLOCK) {
      ::close(fd);
      return InstanceLock::Unavailable;
    }
    if (!waitForPrevious || waits >= 60) {
      ::close(fd);
      return InstanceLock::HeldElsewhere;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(250));
  }
}

void showRunningInstance(const fs::path& dataDir) {
  sockaddr_un addr;
  if (!socketAddress(dataDir, addr)) return;
  const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return;
  if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0) {
    const char msg[] = "show\n";
    (void)!::write(fd, msg, sizeof msg - 1);
  }
  ::close(fd);
}

Answer headlessAsk(const std::string& text, Buttons buttons, Answer preselected) {
  std::cerr << "Qalvero Ads: " << text << std::endl;
  if (buttons == Buttons::Ok) return Answer::Ok;
  if (!::isatty(STDIN_FILENO)) return preselected;
  std::cerr << "[y/n] " << std::flush;
  std::string reply;
  if (!std::getline(std::cin, reply) || reply.empty()) return preselected;
  return (reply[0] == 'y' || reply[0] == 'Y') ? Answer::Yes : Answer::No;
}

void serveHeadless(const std::string& pageAddress) {
  std::cout << "Qalvero Ads is running at " << pageAddress << std::endl;
  waitForStopSignal();
}

void waitForStopSignal() {
  const sigset_t set = stopSignals();
  int sig = 0;
  while (::sigwait(&set, &sig) != 0) {
  }
}

}  // namespace qa::platform
