/*
 * Finds the program's data folder and executable, and creates folders and files readable by their
 * owner alone. To replace a file so that it survives a power cut, the new content goes to a second
 * file with writeFileDurably, and replaceFileDurably then renames that over the target. Failures
 * come back as a Status built from errno, an empty path or a null FILE pointer.
 */
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "platform/linux/posix_error.hpp"
#include "platform/platform.hpp"

namespace qa::platform {

namespace fs = std::filesystem;

std::filesystem::path dataDir() {
  // An empty variable counts as unset, here and for HOME; with neither, the folder is relative to
  // the working directory.
  if (const char* xdg = std::getenv("XDG_CONFIG_HOME"); xdg != nullptr && *xdg != '\0') {
    return fs::path(xdg) / "QalveroAds";
  }
  if (const char* home = std::getenv("HOME"); home != nullptr && *home != '\0') {
    return fs::path(home) / ".config" / "QalveroAds";
  }
  return fs::path("QalveroAdsData");
}

std::filesystem::path executablePath() {
  std::error_code ec;
  auto p = fs::read_symlink("/proc/self/exe", ec);
  return ec ? fs::path() : p;
}

Status makeOwnerOnlyDirs(const std::filesystem::path& dir) {
  std::error_code ec;
  fs::path built;
  for (const auto& part : dir) {
    built /= part;
    // Folders that exist already keep the mode they have.
    if (built.empty() || fs::is_directory(built, ec)) continue;
    if (::mkdir(built.c_str(), 0700) != 0 && errno != EEXIST) return posixError("mkdir " + built.string());
  }
  return {};
}

Status writeFileDurably(const std::filesystem::path& path, std::string_view bytes) {
  const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  if (fd < 0) return posixError("open " + path.string());
  std::size_t done = 0;
  while (done < bytes.size()) {
    // write may take fewer bytes than offered, so the loop goes on from done.
    const ssize_t n = ::write(fd, bytes.data() + done, bytes.size() - done);
    if (n < 0) {
      if (errno == EINTR) continue;
      // The error is built before close, which could change errno.
      auto err = posixError("write " + path.string());
      ::close(fd);
      return err;
    }
    done += static_cast<std::size_t>(n);
  }
  if (::fsync(fd) != 0) {
    auto err = posixError("sync " + path.string());
    ::close(fd);
    return err;
  }
  if (::close(fd) != 0) return posixError("close " + path.string());
  return {};
}

std::FILE* openOwnerOnlyForWriting(const std::filesystem::path& path) {
  const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  if (fd < 0) return nullptr;
  // The mode given to open applies only to a file it creates; one left by an
  // older version may be readable by others. A file of ours always takes it.
  (void)::fchmod(fd, 0600);
  std::FILE* file = ::fdopen(fd, "w");
  // After a successful fdopen the stream owns the descriptor, and fclose closes both.
  if (file == nullptr) ::close(fd);
  return file;
}

Status replaceFileDurably(const std::filesystem::path& from, const std::filesystem::path& to) {
  if (::rename(from.c_str(), to.c_str()) != 0) return posixError("rename " + from.string());
  // The rename only survives a power cut once the folder entry is on disk.
  fs::path folder = to.parent_path();
  // A bare file name has an empty parent path, which open would reject.
  if (folder.empty()) folder = ".";
  const int dfd = ::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (dfd < 0) return posixError("open " + folder.string());
  const int rc = ::fsync(dfd);
  ::close(dfd);
  // A failure here comes after the rename, so the new file is already in place.
  if (rc != 0) return posixError("sync " + folder.string());
  return {};
}

}  // namespace qa::platform
