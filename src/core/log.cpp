#include "core/log.hpp"

#include <chrono>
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
  std::string held GUARDED_BY(mu);  // the lines written while holding
};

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
  if (s.file != nullptr) (void)std::fclose(s.file);
  s.file = platform::openOwnerOnlyForWriting(file);
  s.path = s.file != nullptr ? file : std::filesystem::path();
  if (s.file != nullptr && !s.held.empty()) {
    (void)std::fwrite(s.held.data(), 1, s.held.size(), s.file);
    (void)std::fflush(s.file);
  }
  s.holding = false;
  s.held.clear();
}

void hold() {
  auto& s = sink();
  MutexLock lock(s.mu);
  if (s.file != nullptr) (void)std::fclose(s.file);
  s.file = nullptr;
  s.path.clear();
  s.holding = true;
  s.held.clear();
}

void close() {
  auto& s = sink();
  MutexLock lock(s.mu);
  if (s.file != nullptr) (void)std::fclose(s.file);
  s.file = nullptr;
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
      // A failed write is ignored; later lines still try.
      (void)std::fwrite(text.data(), 1, text.size(), s.file);
      (void)std::fflush(s.file);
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
