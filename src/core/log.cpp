#include "core/log.hpp"

#include <chrono>
#include <cstdio>
#include <mutex>

#include "platform/platform.hpp"

namespace qa::log {
namespace {

struct Sink {
  std::mutex mu;
  std::FILE* file = nullptr;
  std::filesystem::path path;
  std::function<void(std::string_view)> watcher;
};

Sink& sink() {
  static Sink s;
  return s;
}

std::string timestamp() {
  const auto now = std::chrono::system_clock::to_time_t(std::chrono::system_clock::now());
  const auto local = platform::localTime(now);
  char buf[32];
  std::strftime(buf, sizeof buf, "%Y/%m/%d %H:%M:%S", &local.fields);
  return buf;
}

}  // namespace

void open(const std::filesystem::path& file) {
  auto& s = sink();
  std::lock_guard lock(s.mu);
  if (s.file != nullptr) std::fclose(s.file);
  s.file = platform::openOwnerOnlyForWriting(file);
  s.path = s.file != nullptr ? file : std::filesystem::path();
}

void close() {
  auto& s = sink();
  std::lock_guard lock(s.mu);
  if (s.file != nullptr) std::fclose(s.file);
  s.file = nullptr;
  s.path.clear();
}

void setWatcher(std::function<void(std::string_view)> watcher) {
  auto& s = sink();
  std::lock_guard lock(s.mu);
  s.watcher = std::move(watcher);
}

void line(std::string_view message) {
  std::string text = timestamp() + " " + std::string(message) + "\n";
  std::function<void(std::string_view)> watcher;
  {
    auto& s = sink();
    std::lock_guard lock(s.mu);
    if (s.file != nullptr) {
      std::fwrite(text.data(), 1, text.size(), s.file);
      std::fflush(s.file);
    }
    watcher = s.watcher;
  }
  // Outside the lock: the watcher may block on a message box that logs.
  if (watcher) watcher(text);
}

std::filesystem::path path() {
  auto& s = sink();
  std::lock_guard lock(s.mu);
  return s.path;
}

}  // namespace qa::log
