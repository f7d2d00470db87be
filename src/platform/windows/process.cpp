// Process-level operations on Windows: the console events that end a
// headless copy, and the single-instance mutex.

#include <fcntl.h>
#include <io.h>

#include <chrono>
#include <cstdio>
#include <thread>

#include "platform/platform.hpp"
#include "platform/windows/win_text.hpp"
#include "platform/windows/win_ui.hpp"

namespace qa::platform {

namespace fs = std::filesystem;

namespace {

constexpr const wchar_t* kMutexName = L"Local\\QalveroAds.App";

HANDLE stopEvent() {
  static const HANDLE e = ::CreateEventW(nullptr, TRUE, FALSE, nullptr);
  return e;
}

// Ctrl+C, Ctrl+Break and the console closing end a headless copy with status
// 0; nothing needs saving, every change was written when it was made.
BOOL WINAPI onConsoleEvent(DWORD event) {
  switch (event) {
    case CTRL_C_EVENT:
    case CTRL_BREAK_EVENT:
    case CTRL_CLOSE_EVENT:
    case CTRL_LOGOFF_EVENT:
    case CTRL_SHUTDOWN_EVENT: ::SetEvent(stopEvent()); return TRUE;
    default: return FALSE;
  }
}

}  // namespace

void prepareProcess() {
  // Lines end in "\n" alone, as on every other system: whatever reads the
  // headless line (a test, a script) reads the same bytes.
  // (A program started from the desktop has no standard streams at all.)
  for (std::FILE* stream : {stdout, stderr}) {
    if (const int fd = ::_fileno(stream); fd >= 0) ::_setmode(fd, _O_BINARY);
  }
  stopEvent();
  ::SetConsoleCtrlHandler(onConsoleEvent, TRUE);
  // A missing disk or a crash must not stop the program behind a system
  // dialog that nobody expects.
  ::SetErrorMode(SEM_FAILCRITICALERRORS | SEM_NOOPENFILEERRORBOX);
}

void win::waitForStop() { ::WaitForSingleObject(stopEvent(), INFINITE); }

void returnFreedMemory() {
  // The C runtime's heap gives its free blocks back to the system, and so
  // does the process heap that the system's own libraries allocate from.
  ::_heapmin();
  ::HeapCompact(::GetProcessHeap(), 0);
}

InstanceLock acquireSingleInstance(const fs::path&, bool waitForPrevious) {
  for (int waits = 0;; ++waits) {
    // Created, not owned: the mutex only has to exist while this copy runs,
    // so its handle stays open until the process ends.
    HANDLE h = ::CreateMutexW(nullptr, FALSE, kMutexName);
    const DWORD code = ::GetLastError();
    if (h == nullptr) return InstanceLock::Unavailable;
    if (code != ERROR_ALREADY_EXISTS) return InstanceLock::Acquired;
    ::CloseHandle(h);
    if (!waitForPrevious || waits >= 60) return InstanceLock::HeldElsewhere;
    std::this_thread::sleep_for(std::chrono::milliseconds(250));
  }
}

}  // namespace qa::platform
