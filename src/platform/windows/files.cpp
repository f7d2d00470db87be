// Folders and durable files on Windows. Paths are UTF-16 for every system
// call; std::filesystem::path already holds them that way here.

#include <chrono>
#include <cstdio>
#include <thread>

#include "platform/platform.hpp"
#include "platform/windows/win_text.hpp"

namespace qa::platform {

namespace fs = std::filesystem;
using win::pathText;
using win::winError;

namespace {

// A virus scanner or indexer opens a file the moment it is written, and for
// that moment it cannot be replaced. Waits this long for it to let go.
constexpr auto kReplaceRetryFor = std::chrono::milliseconds(1000);
constexpr auto kReplaceRetryStep = std::chrono::milliseconds(50);

bool transientlyBusy(DWORD code) {
  return code == ERROR_SHARING_VIOLATION || code == ERROR_ACCESS_DENIED || code == ERROR_LOCK_VIOLATION;
}

}  // namespace

fs::path dataDir() {
  const std::wstring appData = win::environment(L"APPDATA");
  if (appData.empty()) return fs::path(L"QalveroAdsData");
  return fs::path(appData) / L"QalveroAds";
}

fs::path executablePath() {
  std::wstring buffer(MAX_PATH, L'\0');
  for (;;) {
    const DWORD n = ::GetModuleFileNameW(nullptr, buffer.data(), static_cast<DWORD>(buffer.size()));
    if (n == 0) return {};
    if (n < buffer.size()) {
      buffer.resize(n);
      return fs::path(buffer);
    }
    buffer.resize(buffer.size() * 2);  // long paths
  }
}

Status makeOwnerOnlyDirs(const fs::path& dir) {
  // The folders below the user's profile already belong to the user alone.
  std::error_code ec;
  fs::create_directories(dir, ec);
  if (ec)
    return std::unexpected(Error("mkdir " + pathText(dir) + ": " + win::systemMessage(static_cast<DWORD>(ec.value()))));
  return {};
}

std::FILE* openOwnerOnlyForWriting(const fs::path& path) {
  // The folders below the user's profile already keep others out; "N" keeps
  // the handle out of the programs this process starts.
  return ::_wfopen(path.c_str(), L"wbN");
}

Status writeFileDurably(const fs::path& path, std::string_view bytes) {
  win::Handle file(
      ::CreateFileW(path.c_str(), GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr));
  if (!file.valid()) return winError("open " + pathText(path));
  std::size_t done = 0;
  while (done < bytes.size()) {
    const DWORD chunk = static_cast<DWORD>(std::min<std::size_t>(bytes.size() - done, 1u << 30));
    DWORD written = 0;
    if (!::WriteFile(file.get(), bytes.data() + done, chunk, &written, nullptr))
      return winError("write " + pathText(path));
    done += written;
  }
  if (!::FlushFileBuffers(file.get())) return winError("sync " + pathText(path));
  if (!::CloseHandle(file.release())) return winError("close " + pathText(path));
  return {};
}

Status replaceFileDurably(const fs::path& from, const fs::path& to) {
  const auto until = std::chrono::steady_clock::now() + kReplaceRetryFor;
  for (;;) {
    // Write-through: the call returns once the new name is on the disk.
    if (::MoveFileExW(from.c_str(), to.c_str(), MOVEFILE_REPLACE_EXISTING | MOVEFILE_WRITE_THROUGH)) return {};
    const DWORD code = ::GetLastError();
    if (!transientlyBusy(code) || std::chrono::steady_clock::now() >= until) {
      return winError("rename " + pathText(from), code);
    }
    std::this_thread::sleep_for(kReplaceRetryStep);
  }
}

}  // namespace qa::platform
