#pragma once
// Small fixtures of the Windows tests: a folder of their own (the shared one)
// and environment variables set for one test.

#include <windows.h>

#include <cstdlib>
#include <filesystem>
#include <optional>
#include <string>

#include "platform/windows/win_text.hpp"
#include "support/temp_folder.hpp"

namespace qa::test {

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
