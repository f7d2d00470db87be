// The self-update's platform steps on Windows. A running program's file can
// be renamed but not overwritten, so it moves aside to ".old" and the new file
// takes its name; the trial's watcher runs from ".old", so the new copy
// removes it only once the watcher has passed it and ended.

#include <cstdio>
#include <memory>
#include <optional>
#include <string>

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
  return swapAndStart(running, fresh, running, L"--updated");
}

Status win::swapAndStart(const fs::path& running, const fs::path& fresh, const fs::path& program,
                         const std::wstring& argument) {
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
  if (auto s = win::startProcess(program, win::quoteArgument(program.native()) + L" " + argument, options); !s) {
    return rollBack(running, old, s.error());
  }
  return {};
}

std::string platformName() { return "windows"; }

Result<std::function<void()>> startUpdate(const fs::path& fresh) {
  const fs::path running = executablePath();
  if (running.empty()) return fail("the running executable's path is unknown");
  fs::path old = running;
  old += L".old";
  if (auto s = win::swapAndStart(running, fresh, old, L"--watch-update"); !s) return fail(s.error());
  std::error_code ec;
  if (const auto size = fs::file_size(running, ec); !ec) registerUninstall(running, size);
  logLine("update started, closing this copy");
  return std::function<void()>([] { endProcessNow(); });
}

namespace {

class WindowsCopy final : public WatchedCopy {
 public:
  explicit WindowsCopy(win::Handle process) : process_(std::move(process)) {}

  std::optional<CopyEnd> ended() override {
    if (end_) return end_;
    if (::WaitForSingleObject(process_.get(), 0) != WAIT_OBJECT_0) return std::nullopt;
    DWORD code = 0;
    if (!::GetExitCodeProcess(process_.get(), &code)) {
      end_ = CopyEnd{false, "vanished"};
    } else if (code >= 0xC0000000u) {
      // An exception ended it: an access violation, a stack overflow, an abort.
      char text[16];
      std::snprintf(text, sizeof text, "0x%08lx", static_cast<unsigned long>(code));
      end_ = CopyEnd{false, std::string("crashed (") + text + ")"};
    } else {
      end_ = CopyEnd{code == 0, "exited with status " + std::to_string(code)};
    }
    return end_;
  }

  void kill() override {
    if (end_) return;
    ::TerminateProcess(process_.get(), 1);
    ::WaitForSingleObject(process_.get(), 30000);
    end_ = CopyEnd{false, "ended by the watcher"};
  }

 private:
  win::Handle process_;
  std::optional<CopyEnd> end_;
};

}  // namespace

Result<std::unique_ptr<WatchedCopy>> startWatchedCopy(const fs::path& exe, const std::string& argument) {
  (void)std::fflush(stdout);
  (void)std::fflush(stderr);
  win::StartOptions options;
  options.inheritStandardHandles = true;
  win::Handle process;
  if (auto s = win::startProcess(
          exe, win::quoteArgument(exe.native()) + (argument.empty() ? std::wstring() : L" " + win::wide(argument)),
          options, &process);
      !s) {
    return fail(s.error());
  }
  return std::unique_ptr<WatchedCopy>(std::make_unique<WindowsCopy>(std::move(process)));
}

Status restoreFile(const fs::path& from, const fs::path& to) {
  // The ended copy's file stays locked for a moment after its process is
  // gone.
  for (int tries = 1;; ++tries) {
    if (::MoveFileExW(from.c_str(), to.c_str(), MOVEFILE_REPLACE_EXISTING | MOVEFILE_WRITE_THROUGH)) return {};
    const DWORD code = ::GetLastError();
    if (tries == 40) return winError("rename " + pathText(from), code);
    ::Sleep(250);
  }
}

}  // namespace qa::platform
