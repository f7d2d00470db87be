// The self-update's platform steps on Windows. A running program's file can
// be renamed but not overwritten, so it moves aside to ".old" and the new file
// takes its name; the new copy removes ".old" once this one has ended.

#include <cstdio>

#include "platform/end_process.hpp"
#include "platform/log_writer.hpp"
#include "platform/platform.hpp"
#include "platform/windows/update_windows.hpp"
#include "platform/windows/win_text.hpp"

namespace qa::platform {

namespace fs = std::filesystem;
using win::pathText;
using win::winError;

namespace {

// Puts the ".old" file back in place of whatever is at `running`.
std::unexpected<Error> rollBack(const fs::path& running, const fs::path& old, Error first) {
  ::DeleteFileW(running.c_str());
  if (!::MoveFileExW(old.c_str(), running.c_str(), MOVEFILE_WRITE_THROUGH)) {
    const auto back = winError("roll back: rename " + pathText(old));
    return std::unexpected(Error(first.message() + "; " + back.error().message()));
  }
  return std::unexpected(std::move(first));
}

// The new file's bytes reach the disk before it takes the executable's name.
Status syncFile(const fs::path& path) {
  win::Handle f(::CreateFileW(path.c_str(), GENERIC_WRITE, FILE_SHARE_READ, nullptr, OPEN_EXISTING,
                              FILE_ATTRIBUTE_NORMAL, nullptr));
  if (!f.valid()) return winError("open " + pathText(path));
  if (!::FlushFileBuffers(f.get())) return winError("sync " + pathText(path));
  return {};
}

}  // namespace

Status win::swapAndStart(const fs::path& running, const fs::path& fresh) {
  fs::path old = running;
  old += L".old";
  if (auto s = syncFile(fresh); !s) return s;
  ::DeleteFileW(old.c_str());
  if (!::MoveFileExW(running.c_str(), old.c_str(), MOVEFILE_WRITE_THROUGH)) {
    return winError("rename " + pathText(running));
  }
  if (!::MoveFileExW(fresh.c_str(), running.c_str(), MOVEFILE_REPLACE_EXISTING | MOVEFILE_WRITE_THROUGH)) {
    return rollBack(running, old, winError("rename " + pathText(fresh)).error());
  }
  (void)std::fflush(stdout);
  (void)std::fflush(stderr);
  win::StartOptions options;
  options.inheritStandardHandles = true;
  if (auto s = win::startProcess(running, win::quoteArgument(running.native()) + L" --updated", options); !s) {
    return rollBack(running, old, s.error());
  }
  return {};
}

std::string platformName() { return "windows"; }

Result<std::function<void()>> startUpdate(const fs::path& fresh) {
  const fs::path running = executablePath();
  if (running.empty()) return fail("the running executable's path is unknown");
  if (auto s = win::swapAndStart(running, fresh); !s) return fail(s.error());
  std::error_code ec;
  if (const auto size = fs::file_size(running, ec); !ec) registerUninstall(running, size);
  logLine("update started, closing this copy");
  return std::function<void()>([] { endProcessNow(); });
}

}  // namespace qa::platform
