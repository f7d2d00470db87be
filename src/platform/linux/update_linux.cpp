// The self-update's platform steps on Linux: the executable is swapped by
// renames (a running program's file may be renamed and replaced freely) and
// the trial's watcher is started as a process of its own; it starts the new
// copy, which waits for this one's single-instance lock.

#include "platform/linux/update_linux.hpp"

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <memory>
#include <optional>
#include <string>

#include "platform/end_process.hpp"
#include "platform/linux/posix_error.hpp"
#include "platform/log_writer.hpp"
#include "platform/platform.hpp"

extern char** environ;

namespace qa::platform {

namespace fs = std::filesystem;

namespace {

// Puts the ".old" file back in place of whatever is at `running`.
std::unexpected<Error> rollBack(const fs::path& running, const fs::path& old, Error first) {
  ::unlink(running.c_str());
  if (::rename(old.c_str(), running.c_str()) != 0) {
    const auto back = posixError("roll back: rename " + old.string());
    return std::unexpected(Error(first.message() + "; " + back.error().message()));
  }
  return std::unexpected(std::move(first));
}

// The started copy gets none of this process's descriptors (the listener,
// the page's connection), and neither its blocked signals nor its ignored
// SIGPIPE.
Result<pid_t> startCopy(const fs::path& exe, const std::string& argument) {
  posix_spawn_file_actions_t files;
  posix_spawnattr_t attrs;
  if (const int rc = posix_spawn_file_actions_init(&files); rc != 0) return posixError("start " + exe.string(), rc);
  if (const int rc = posix_spawnattr_init(&attrs); rc != 0) {
    posix_spawn_file_actions_destroy(&files);
    return posixError("start " + exe.string(), rc);
  }
  posix_spawn_file_actions_addclosefrom_np(&files, STDERR_FILENO + 1);
  sigset_t none;
  sigemptyset(&none);
  sigset_t defaults;
  sigemptyset(&defaults);
  sigaddset(&defaults, SIGPIPE);
  sigaddset(&defaults, SIGINT);
  sigaddset(&defaults, SIGTERM);
  posix_spawnattr_setsigmask(&attrs, &none);
  posix_spawnattr_setsigdefault(&attrs, &defaults);
  posix_spawnattr_setflags(&attrs, POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);

  std::string program = exe.string();
  std::string flag = argument;
  char* argv[] = {program.data(), flag.empty() ? nullptr : flag.data(), nullptr};
  pid_t pid = 0;
  const int rc = ::posix_spawn(&pid, program.c_str(), &files, &attrs, argv, environ);
  posix_spawnattr_destroy(&attrs);
  posix_spawn_file_actions_destroy(&files);
  if (rc != 0) return fail(posixError("start " + program, rc).error());
  return pid;
}

class LinuxCopy final : public WatchedCopy {
 public:
  explicit LinuxCopy(pid_t pid) : pid_(pid) {}

  std::optional<CopyEnd> ended() override {
    if (end_) return end_;
    int status = 0;
    const pid_t got = ::waitpid(pid_, &status, WNOHANG);
    if (got == 0) return std::nullopt;
    if (got < 0) {
      end_ = CopyEnd{false, "vanished"};
    } else if (WIFEXITED(status)) {
      end_ = CopyEnd{WEXITSTATUS(status) == 0, "exited with status " + std::to_string(WEXITSTATUS(status))};
    } else {
      end_ = CopyEnd{false, "crashed (signal " + std::to_string(WTERMSIG(status)) + ")"};
    }
    return end_;
  }

  void kill() override {
    if (end_) return;
    ::kill(pid_, SIGKILL);
    int status = 0;
    while (::waitpid(pid_, &status, 0) < 0 && errno == EINTR) {
    }
    end_ = CopyEnd{false, "ended by the watcher"};
  }

 private:
  pid_t pid_;
  std::optional<CopyEnd> end_;
};

// The new file's bytes reach the disk before it takes the executable's name,
// so a power cut cannot leave a cut program in its place.
Status syncFile(const fs::path& path) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return posixError("open " + path.string());
  const int rc = ::fsync(fd);
  const int code = errno;
  ::close(fd);
  if (rc != 0) return posixError("sync " + path.string(), code);
  return {};
}

}  // namespace

Status swapAndStart(const fs::path& running, const fs::path& fresh) {
  return swapAndStart(running, fresh, running, "--updated");
}

Status swapAndStart(const fs::path& running, const fs::path& fresh, const fs::path& program,
                    const std::string& argument) {
  fs::path old = running;
  old += ".old";
  if (auto s = syncFile(fresh); !s) return s;
  ::unlink(old.c_str());
  if (::rename(running.c_str(), old.c_str()) != 0) return posixError("rename " + running.string());
  if (::rename(fresh.c_str(), running.c_str()) != 0) {
    return rollBack(running, old, posixError("rename " + fresh.string()).error());
  }
  if (auto s = startCopy(program, argument); !s) return rollBack(running, old, s.error());
  const fs::path folder = running.has_parent_path() ? running.parent_path() : fs::path(".");
  if (const int dir = ::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC); dir >= 0) {
    (void)::fsync(dir);
    ::close(dir);
  }
  return {};
}

std::string platformName() { return "linux"; }

Result<std::function<void()>> startUpdate(const fs::path& fresh) {
  const fs::path running = executablePath();
  if (running.empty()) return fail("the running executable's path is unknown");
  fs::path old = running;
  old += ".old";
  if (auto s = swapAndStart(running, fresh, old, "--watch-update"); !s) return fail(s.error());
  std::error_code ec;
  if (const auto size = fs::file_size(running, ec); !ec) registerUninstall(running, size);
  logLine("update started, closing this copy");
  return std::function<void()>([] { endProcessNow(); });
}

Result<std::unique_ptr<WatchedCopy>> startWatchedCopy(const fs::path& exe, const std::string& argument) {
  auto pid = startCopy(exe, argument);
  if (!pid) return fail(pid.error());
  return std::unique_ptr<WatchedCopy>(std::make_unique<LinuxCopy>(*pid));
}

Status restoreFile(const fs::path& from, const fs::path& to) {
  // A file that is running may be replaced here: one rename does it.
  if (::rename(from.c_str(), to.c_str()) != 0) return posixError("rename " + from.string());
  const fs::path folder = to.has_parent_path() ? to.parent_path() : fs::path(".");
  if (const int dir = ::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC); dir >= 0) {
    (void)::fsync(dir);
    ::close(dir);
  }
  return {};
}

}  // namespace qa::platform
