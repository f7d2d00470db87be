#pragma once
// Windows-only helpers shared by the platform layer and the WinHTTP backend:
// text crosses the system boundary as UTF-16 and is UTF-8 everywhere else,
// system error codes become error values in one place, and processes are
// started with exactly the handles they are meant to have.

#include <windows.h>

#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include "core/error.hpp"

namespace qa::platform::win {

// UTF-8 to UTF-16 and back; invalid sequences become U+FFFD.
std::wstring wide(std::string_view utf8);
std::string narrow(std::wstring_view utf16);

// A path as UTF-8 text, whatever the C runtime's code page.
inline std::string pathText(const std::filesystem::path& p) { return narrow(p.native()); }

// The system's text for an error code, without the trailing line end.
std::string systemMessage(DWORD code);

// "<context>: <system message>" for `code` (the thread's last error by default).
std::unexpected<Error> winError(const std::string& context, DWORD code = ::GetLastError());

// The value of an environment variable; empty when unset.
std::wstring environment(const wchar_t* name);

// `arg` quoted for a command line as CommandLineToArgvW and the C runtime
// read it back, so that blanks, quotes and backslashes arrive unchanged.
std::wstring quoteArgument(std::wstring_view arg);

// True when the two paths name the same spelling, ignoring letter case (the
// file system's own rule on Windows).
bool samePathIgnoringCase(const std::filesystem::path& a, const std::filesystem::path& b);

class Handle;

struct StartOptions {
  // Hand this process's standard input, output and error to the new one
  // (and no other handle).
  bool inheritStandardHandles = false;
  // The new process's window stays hidden (outside tools).
  bool hidden = false;
  // The new process's current folder; this process's when empty.
  std::filesystem::path workingFolder;
};

// Starts `exe` with the command line `commandLine` (which must begin with the
// program's own quoted name). Never through a shell.
// With `process`, the started process's handle is kept there (for a caller
// that watches it); otherwise it is closed.
Status startProcess(const std::filesystem::path& exe, const std::wstring& commandLine, const StartOptions& options,
                    Handle* process = nullptr);

// Closes a handle when it goes out of scope.
class Handle {
 public:
  Handle() = default;
  explicit Handle(HANDLE h) : h_(h) {}
  Handle(const Handle&) = delete;
  Handle& operator=(const Handle&) = delete;
  Handle(Handle&& o) noexcept : h_(o.release()) {}
  Handle& operator=(Handle&& o) noexcept {
    reset(o.release());
    return *this;
  }
  ~Handle() { reset(); }
  HANDLE get() const { return h_; }
  bool valid() const { return h_ != nullptr && h_ != INVALID_HANDLE_VALUE; }
  HANDLE release() {
    HANDLE h = h_;
    h_ = nullptr;
    return h;
  }
  void reset(HANDLE h = nullptr) {
    if (valid()) ::CloseHandle(h_);
    h_ = h;
  }

 private:
  HANDLE h_ = nullptr;
};

}  // namespace qa::platform::win
