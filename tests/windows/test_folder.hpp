#pragma once
// Small fixtures of the Windows tests: a folder of their own (the shared one),
// environment variables set for one test, and a wait for another process.

#include <windows.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <optional>
#include <string>
#include <thread>

#include "platform/windows/win_text.hpp"
#include "support/temp_folder.hpp"

namespace qa::test {

// Waits for something another process or thread does, for at most `limit`.
template <class F>
bool eventually(F done, std::chrono::seconds limit = std::chrono::seconds(20)) {
  const auto until = std::chrono::steady_clock::now() + limit;
  while (!done()) {
    if (std::chrono::steady_clock::now() >= until) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  return true;
}

// Sets a variable for the system and the C runtime alike (TZ is read by the
// runtime); an empty value removes it. The old value comes back afterwards.
class ScopedEnv {
 public:
  ScopedEnv(std::wstring name, const std::wstring& value) : name_(std::move(name)) {
    const std::wstring old = platform::win::environment(name_.c_str());
    if (!old.empty()) old_ = old;
    set(value);
  }
  ~ScopedEnv() { set(old_.value_or(L"")); }
  ScopedEnv(const ScopedEnv&) = delete;
  ScopedEnv& operator=(const ScopedEnv&) = delete;

 private:
  void set(const std::wstring& value) {
    ::_wputenv_s(name_.c_str(), value.c_str());
    ::SetEnvironmentVariableW(name_.c_str(), value.empty() ? nullptr : value.c_str());
  }
  std::wstring name_;
  std::optional<std::wstring> old_;
};

}  // namespace qa::test
