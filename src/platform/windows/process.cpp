// Process-level operations on Windows: the console events that end a
// headless copy, and the single-instance lock.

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

void stopOnRequest() { ::SetConsoleCtrlHandler(onConsoleEvent, FALSE); }

void returnFreedMemory() {
  // The C runtime's heap gives its free blocks back to the system, and so
  // does the process heap that the system's own libraries allocate from.
  ::_heapmin();
  ::HeapCompact(::GetProcessHeap(), 0);
}

namespace {

// One try at both marks of a running copy; on success they stay held until
// the process ends.
InstanceLock tryInstanceLock(const fs::path& dataDir) {
  // Per data folder, and so per user across sessions (fast user switching, a
  // remote session): a lock on the first byte of a file there, which the
  // system lets go of when the process ends however it ends. A byte lock,
  // not an open without sharing, so that a virus scanner or a backup looking
  // at the file is never taken for a running copy.
  bool locked = false;
  win::Handle file;
  if (!dataDir.empty()) {
    const fs::path path = dataDir / L"app.lock";
    file.reset(::CreateFileW(path.c_str(), GENERIC_READ | GENERIC_WRITE,
                             FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr, OPEN_ALWAYS,
                             FILE_ATTRIBUTE_NORMAL, nullptr));
    if (file.valid()) {
      OVERLAPPED at{};
      if (::LockFileEx(file.get(), LOCKFILE_EXCLUSIVE_LOCK | LOCKFILE_FAIL_IMMEDIATELY, 0, 1, 0, &at)) {
        locked = true;
      } else if (::GetLastError() == ERROR_LOCK_VIOLATION) {
        return InstanceLock::HeldElsewhere;
      }
    }
  }
  const auto unlock = [&] {
    OVERLAPPED at{};
    if (locked) ::UnlockFileEx(file.get(), 0, 1, 0, &at);
  };
  // Per session, the name older versions use and look for: a copy of either
  // kind in this session finds the other.
  HANDLE mutex = ::CreateMutexW(nullptr, FALSE, kMutexName);
  const DWORD code = ::GetLastError();
  if (mutex != nullptr && code == ERROR_ALREADY_EXISTS) {
    ::CloseHandle(mutex);
    unlock();
    return InstanceLock::HeldElsewhere;
  }
  if (mutex == nullptr && !locked) return InstanceLock::Unavailable;
  // Created, not owned: the mutex only has to exist while this copy runs.
  // Both handles stay open until the process ends.
  (void)file.release();
  return InstanceLock::Acquired;
}

}  // namespace

InstanceLock acquireSingleInstance(const fs::path& dataDir, bool waitForPrevious) {
  for (int waits = 0;; ++waits) {
    const InstanceLock got = tryInstanceLock(dataDir);
    if (got != InstanceLock::HeldElsewhere) return got;
    if (!waitForPrevious || waits >= 60) return got;
    std::this_thread::sleep_for(std::chrono::milliseconds(250));
  }
}

}  // namespace qa::platform
