#include "core/log.hpp"

#include <chrono>
#include <cstdint>
#include <cstdio>

#include "core/thread_annotations.hpp"
#include "platform/platform.hpp"

namespace qa::log {
namespace {

constexpr std::size_t kHeldLimit = std::size_t{64} * 1024;

struct Sink {
  Mutex mu;
  std::FILE* file GUARDED_BY(mu) = nullptr;
  std::filesystem::path path GUARDED_BY(mu);
  std::function<void(std::string_view)> watcher GUARDED_BY(mu);
  bool holding GUARDED_BY(mu) = false;
  std::string held GUARDED_BY(mu);           // the lines written while holding
  std::uint64_t written GUARDED_BY(mu) = 0;  // bytes of lines in the open file
  std::uint64_t dropped GUARDED_BY(mu) = 0;  // lines past the file's limit
};

// Past the limit the file ends in one line that counts the lines not
// written, rewritten in place for each of them, so the count is right
// however the process ends. (The count only grows, so each new text covers
// the one before it.)
void writeLocked(Sink& s, std::string_view text) REQUIRES(s.mu) {
  if (s.written + text.size() > kFileLimit) {
    ++s.dropped;
    const std::string note = "log: the log reached its limit of " + std::to_string(kFileLimit >> 20) + " MiB; " +
                             std::to_string(s.dropped) + " later lines were counted, not written\n";
    if (std::fseek(s.file, static_cast<long>(s.written), SEEK_SET) == 0) {
      (void)std::fwrite(note.data(), 1, note.size(), s.file);
      (void)std::fflush(s.file);
    }
    return;
  }
  s.written += text.size();
  // A failed write is ignored; later lines still try.
  (void)std::fwrite(text.data(), 1, text.size(), s.file);
  (void)std::fflush(s.file);
}

void closeLocked(Sink& s) REQUIRES(s.mu) {
  if (s.file != nullptr) (void)std::fclose(s.file);
  s.file = nullptr;
}

Sink& sink() {
  static Sink s;
  return s;
}

std::string timestamp() {
  const auto now = std::chrono::system_clock::to_time_t(std::chrono::system_clock::now());
  const auto local = platform::localTime(now);
  char buf[32];
  (void)std::strftime(buf, sizeof buf, "%Y/%m/%d %H:%M:%S", &local.fields);
  return buf;
}

}  // namespace

void open(const std::filesystem::path& file) {
  auto& s = sink();
  MutexLock lock(s.mu);
  closeLocked(s);
  s.file = platform::openOwnerOnlyForWriting(file);
  s.path = s.file != nullptr ? file : std::filesystem::path();
  s.written = 0;
  s.dropped = 0;
  if (s.file != nullptr && !s.held.empty()) writeLocked(s, s.held);
  s.holding = false;
  s.held.clear();
}

void hold() {
  auto& s = sink();
  MutexLock lock(s.mu);
  closeLocked(s);
  s.path.clear();
  s.holding = true;
  s.held.clear();
}

void close() {
  auto& s = sink();
  MutexLock lock(s.mu);
  closeLocked(s);
  s.path.clear();
  s.holding = false;
  s.held.clear();
}

void setWatcher(std::function<void(std::string_view)> watcher) {
  auto& s = sink();
  MutexLock lock(s.mu);
  s.watcher = std::move(watcher);
}

void line(std::string_view message) {
  std::string text = timestamp() + " " + std::string(message) + "\n";
  std::function<void(std::string_view)> watcher;
  {
    auto& s = sink();
    MutexLock lock(s.mu);
    if (s.file != nullptr) {
      writeLocked(s, text);
    } else if (s.holding && s.held.size() + text.size() <= kHeldLimit) {
      s.held += text;
    }
    watcher = s.watcher;
  }
  // Outside the lock: the watcher may block on a message box that logs.
  if (watcher) watcher(text);
}

std::filesystem::path path() {
  auto& s = sink();
  MutexLock lock(s.mu);
  return s.path;
}

}  // namespace qa::log
