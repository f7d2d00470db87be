// The self-update's platform steps on Linux: the executable is swapped by
// renames (a running program's file may be renamed and replaced freely) and
// the new copy is started as a process of its own, which waits for this one's
// single-instance lock.

#include "platform/linux/update_linux.hpp"

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <unistd.h>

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

// The new copy gets none of this process's descriptors (the listener, the
// page's connection), and neither its blocked signals nor its ignored SIGPIPE.
Status startUpdated(const fs::path& exe) {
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
  std::string flag = "--updated";
  char* argv[] = {program.data(), flag.data(), nullptr};
  pid_t pid = 0;
  const int rc = ::posix_spawn(&pid, program.c_str(), &files, &attrs, argv, environ);
  posix_spawnattr_destroy(&attrs);
  posix_spawn_file_actions_destroy(&files);
  if (rc != 0) return posixError("start " + program, rc);
  return {};
}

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
  fs::path old = running;
  old += ".old";
  if (auto s = syncFile(fresh); !s) return s;
  ::unlink(old.c_str());
  if (::rename(running.c_str(), old.c_str()) != 0) return posixError("rename " + running.string());
  if (::rename(fresh.c_str(), running.c_str()) != 0) {
    return rollBack(running, old, posixError("rename " + fresh.string()).error());
  }
  if (auto s = startUpdated(running); !s) return rollBack(running, old, s.error());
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
  if (auto s = swapAndStart(running, fresh); !s) return fail(s.error());
  std::error_code ec;
  if (const auto size = fs::file_size(running, ec); !ec) registerUninstall(running, size);
  logLine("update started, closing this copy");
  return std::function<void()>([] { endProcessNow(); });
}

}  // namespace qa::platform
