// Per-user installation on Linux: the executable in $XDG_DATA_HOME/QalveroAds,
// a desktop entry in the menu (which also carries the Uninstall action, so it
// is the program's entry among the installed ones) and a copy of it on the
// desktop when the user has a desktop folder.

#include <dirent.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "platform/linux/desktop_entry.hpp"
#include "platform/linux/embedded_shell.hpp"
#include "platform/linux/posix_error.hpp"
#include "platform/log_writer.hpp"
#include "platform/platform.hpp"

namespace qa::platform {

namespace fs = std::filesystem;

namespace {

constexpr const char* kEntryName = "qalvero-ads.desktop";
constexpr const char* kIconName = "qalvero-ads.png";

std::string env(const char* name) {
  const char* v = std::getenv(name);
  return v != nullptr ? v : "";
}

// $XDG_DATA_HOME, else ~/.local/share; empty when neither can be told.
fs::path dataHome() {
  if (const std::string xdg = env("XDG_DATA_HOME"); !xdg.empty()) return xdg;
  if (const std::string home = env("HOME"); !home.empty()) return fs::path(home) / ".local" / "share";
  return {};
}

fs::path menuEntryPath() {
  const fs::path base = dataHome();
  return base.empty() ? fs::path() : base / "applications" / kEntryName;
}

fs::path desktopFolder() {
  const std::string home = env("HOME");
  if (home.empty()) return {};
  fs::path config = env("XDG_CONFIG_HOME");
  if (config.empty()) config = fs::path(home) / ".config";
  std::ifstream in(config / "user-dirs.dirs");
  if (in) {
    std::stringstream text;
    text << in.rdbuf();
    if (fs::path named = desktopFolderFromUserDirs(text.str(), home); !named.empty()) return named;
  }
  return fs::path(home) / "Desktop";
}

// The desktop copy is made only where the user has a desktop folder.
fs::path desktopEntryPath() {
  const fs::path folder = desktopFolder();
  std::error_code ec;
  return !folder.empty() && fs::is_directory(folder, ec) ? folder / kEntryName : fs::path();
}

// Writes a whole file through a temporary name beside it, so a reader never
// sees half of it and a running executable is replaced, not overwritten.
Status writeWhole(const fs::path& path, std::string_view bytes, mode_t mode) {
  const fs::path temp = path.string() + ".new-" + std::to_string(::getpid());
  const int fd = ::open(temp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, mode);
  if (fd < 0) return posixError("open " + temp.string());
  std::size_t done = 0;
  while (done < bytes.size()) {
    const ssize_t n = ::write(fd, bytes.data() + done, bytes.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      auto err = posixError("write " + temp.string());
      ::close(fd);
      ::unlink(temp.c_str());
      return err;
    }
    done += static_cast<std::size_t>(n);
  }
  if (::fchmod(fd, mode) != 0 || ::fsync(fd) != 0) {
    auto err = posixError("write " + temp.string());
    ::close(fd);
    ::unlink(temp.c_str());
    return err;
  }
  ::close(fd);
  if (::rename(temp.c_str(), path.c_str()) != 0) {
    auto err = posixError("rename " + temp.string());
    ::unlink(temp.c_str());
    return err;
  }
  return {};
}

Status makeFolders(const fs::path& folder) {
  std::error_code ec;
  fs::create_directories(folder, ec);
  if (ec) return std::unexpected(Error("mkdir " + folder.string() + ": " + ec.message()));
  return {};
}

// The processes of this user that run the installed executable (also after
// it was replaced, when the system marks the old file " (deleted)").
std::vector<pid_t> otherCopies() {
  std::vector<pid_t> pids;
  const fs::path installed = installedExe();
  if (installed.empty()) return pids;
  std::error_code ec;
  const std::string target = fs::weakly_canonical(installed, ec).string();
  if (ec) return pids;
  DIR* proc = ::opendir("/proc");
  if (proc == nullptr) return pids;
  const pid_t self = ::getpid();
  while (const dirent* e = ::readdir(proc)) {
    char* end = nullptr;
    const long pid = std::strtol(e->d_name, &end, 10);
    if (end == e->d_name || *end != '\0' || pid <= 0 || pid == self) continue;
    const std::string dir = std::string("/proc/") + e->d_name;
    struct stat st {};
    if (::stat(dir.c_str(), &st) != 0 || st.st_uid != ::getuid()) continue;
    std::string exe = fs::read_symlink(dir + "/exe", ec).string();
    if (ec) continue;
    constexpr std::string_view kDeleted = " (deleted)";
    if (exe.size() > kDeleted.size() && exe.ends_with(kDeleted)) exe.resize(exe.size() - kDeleted.size());
    if (exe == target) pids.push_back(static_cast<pid_t>(pid));
  }
  ::closedir(proc);
  return pids;
}

bool gone(pid_t pid) {
  if (::kill(pid, 0) != 0) return true;
  // A copy that ended but was not yet collected by its parent is gone too.
  std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
  std::string line;
  std::getline(stat, line);
  const auto close = line.rfind(')');
  return close != std::string::npos && close + 2 < line.size() && line[close + 2] == 'Z';
}

bool waitGone(const std::vector<pid_t>& pids, std::chrono::milliseconds limit) {
  const auto until = std::chrono::steady_clock::now() + limit;
  for (;;) {
    bool all = true;
    for (const pid_t p : pids) all = all && gone(p);
    if (all) return true;
    if (std::chrono::steady_clock::now() >= until) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
}

}  // namespace

fs::path installedExe() {
  const fs::path base = dataHome();
  return base.empty() ? fs::path() : base / "QalveroAds" / "QalveroAds";
}

bool runningInstalled() {
  const fs::path running = executablePath();
  const fs::path installed = installedExe();
  if (running.empty() || installed.empty()) return false;
  // The same file, however the folders on the way are linked: comparing
  // spellings could make an installed copy relaunch itself forever.
  std::error_code ec;
  return fs::equivalent(running, installed, ec) && !ec;
}

void endOtherCopies() {
  const std::vector<pid_t> pids = otherCopies();
  if (pids.empty()) return;
  // A copy ends at once and with status 0 on SIGTERM; one that does not is
  // made to.
  for (const pid_t p : pids) ::kill(p, SIGTERM);
  if (waitGone(pids, std::chrono::seconds(3))) return;
  for (const pid_t p : pids) ::kill(p, SIGKILL);
  waitGone(pids, std::chrono::seconds(2));
}

Status replaceFile(const fs::path& path, std::string_view bytes) {
  if (auto s = makeFolders(path.parent_path()); !s) return s;
  Status last;
  for (int attempt = 0; attempt < 15; ++attempt) {
    last = writeWhole(path, bytes, 0755);
    if (last) return last;
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
  }
  return last;
}

void makeShortcuts(const fs::path& exe) {
  const fs::path folder = exe.parent_path();
  const fs::path icon = folder / kIconName;
  const auto png = largestIconPng();
  Status s = writeWhole(icon, std::string_view(reinterpret_cast<const char*>(png.data()), png.size()), 0644);
  const std::string entry = desktopEntry(exe, folder, icon);
  if (s) {
    const fs::path menu = menuEntryPath();
    if (menu.empty()) {
      s = std::unexpected(Error("no folder for the menu entry"));
    } else if (s = makeFolders(menu.parent_path()); s) {
      s = writeWhole(menu, entry, 0644);
    }
  }
  if (s) {
    // File managers open a desktop file only when it may be executed.
    if (const fs::path desk = desktopEntryPath(); !desk.empty()) s = writeWhole(desk, entry, 0755);
  }
  if (!s) logLine("shortcuts: " + s.error().message());
}

void registerUninstall(const fs::path& exe, std::uintmax_t size) {
  // The menu entry carries the Uninstall action: it is the program's entry
  // among the installed ones, so it is written again with the file's size
  // (after an update, for the new file).
  const fs::path folder = exe.parent_path();
  const fs::path menu = menuEntryPath();
  Status s =
      menu.empty() ? Status(std::unexpected(Error("no folder for the menu entry"))) : makeFolders(menu.parent_path());
  if (s) s = writeWhole(menu, desktopEntry(exe, folder, folder / kIconName, size), 0644);
  if (!s) logLine("uninstall entry: " + s.error().message());
}

void removeShortcuts() {
  std::error_code ec;
  if (const fs::path menu = menuEntryPath(); !menu.empty()) fs::remove(menu, ec);
  if (const fs::path desk = desktopEntryPath(); !desk.empty()) fs::remove(desk, ec);
}

void removeUninstallEntry() {
  // Removed with the menu entry (removeShortcuts).
}

Status startInstalled(const fs::path& exe) {
  (void)std::fflush(stdout);
  (void)std::fflush(stderr);
  std::string program = exe.string();
  char* argv[] = {program.data(), nullptr};
  // Same process, same terminal: the installed copy takes this one's place.
  ::execv(program.c_str(), argv);
  return posixError("exec");
}

void removeInstallFolder(const fs::path& folder) {
  // A running executable's file may be removed here, so there is nothing to
  // wait for.
  std::error_code ec;
  fs::remove_all(folder, ec);
}

}  // namespace qa::platform
