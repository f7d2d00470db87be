/*
 * Carries text, error codes, paths and command lines across the Win32 boundary and starts
 * processes. The two converters underlie the rest: system messages come back through narrow, and a
 * failed start is reported through winError, which asks the system for its wording. A caller
 * quotes the arguments, joins them into a command line and hands that to startProcess, which
 * passes it on unchanged.
 */
#include "platform/windows/win_text.hpp"

#include <algorithm>
#include <cwchar>
#include <mutex>
#include <tuple>
#include <utility>

#include "platform/platform.hpp"

namespace qa::platform::win {

// Converts in two passes, the first only measuring. The length is passed explicitly, so the count
// includes no terminator and embedded nulls survive. Empty text returns early because the system
// call treats a zero length as an error.
std::wstring wide(std::string_view utf8) {
  if (utf8.empty()) return {};
  const int n = ::MultiByteToWideChar(CP_UTF8, 0, utf8.data(), static_cast<int>(utf8.size()), nullptr, 0);
  std::wstring out(static_cast<std::size_t>(n), L'\0');
  ::MultiByteToWideChar(CP_UTF8, 0, utf8.data(), static_cast<int>(utf8.size()), out.data(), n);
  return out;
}

std::string narrow(std::wstring_view utf16) {
  if (utf16.empty()) return {};
  const int n =
      ::WideCharToMultiByte(CP_UTF8, 0, utf16.data(), static_cast<int>(utf16.size()), nullptr, 0, nullptr, nullptr);
  std::string out(static_cast<std::size_t>(n), '\0');
  ::WideCharToMultiByte(CP_UTF8, 0, utf16.data(), static_cast<int>(utf16.size()), out.data(), n, nullptr, nullptr);
  return out;
}

// The system allocates the buffer, so it must go back through LocalFree. Trailing line ends,
// blanks and full stops are cut so that the text fits inside a longer message. A code without a
// system text gives its number, as in "error 12345".
std::string systemMessage(DWORD code) {
  wchar_t* buffer = nullptr;
  const DWORD n =
      ::FormatMessageW(FORMAT_MESSAGE_ALLOCATE_BUFFER | FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS,
                       nullptr, code, 0, reinterpret_cast<wchar_t*>(&buffer), 0, nullptr);
  std::wstring text = n > 0 && buffer != nullptr ? std::wstring(buffer, n) : std::wstring();
  if (buffer != nullptr) ::LocalFree(buffer);
  while (!text.empty() &&
         (text.back() == L'\n' || text.back() == L'\r' || text.back() == L' ' || text.back() == L'.')) {
    text.pop_back();
  }
  if (text.empty()) return "error " + std::to_string(code);
  return narrow(text);
}

std::unexpected<Error> winError(const std::string& context, DWORD code) {
  return std::unexpected(Error(context + ": " + systemMessage(code)));
}

// An unset and an empty variable both give empty text. A return value below the buffer size is the
// length without the terminator; otherwise it is the size needed with it, and the loop retries
// because the variable may have grown meanwhile.
std::wstring environment(const wchar_t* name) {
  std::wstring value(256, L'\0');
  for (;;) {
    const DWORD n = ::GetEnvironmentVariableW(name, value.data(), static_cast<DWORD>(value.size()));
    if (n == 0) return {};
    if (n < value.size()) {
      value.resize(n);
      return value;
    }
    value.resize(n);
  }
}

// Backslashes are counted and written only once the next character is known. One backslash before
// a quote becomes three and the quote, 1 * 2 + 1, which reads back as one of each. An empty
// argument becomes a pair of quotes, since it would otherwise vanish from the command line.
std::wstring quoteArgument(std::wstring_view arg) {
  if (!arg.empty() && arg.find_first_of(L" \t\n\v\"") == std::wstring_view::npos) return std::wstring(arg);
  std::wstring out = L"\"";
  std::size_t backslashes = 0;
  for (const wchar_t c : arg) {
    if (c == L'\\') {
      ++backslashes;
      continue;
    }
    // Backslashes are literal unless they stand before a quote.
    if (c == L'"')
      out.append(backslashes * 2 + 1, L'\\');
    else
      out.append(backslashes, L'\\');
    backslashes = 0;
    out.push_back(c);
  }
  out.append(backslashes * 2, L'\\');  // the closing quote must stay a quote
  out.push_back(L'"');
  return out;
}

// Compares spelling only and never asks the disk: "C:\a\..\b" equals "c:\B", but a link and its
// target differ, as do a relative path and its absolute form.
bool samePathIgnoringCase(const std::filesystem::path& a, const std::filesystem::path& b) {
  const std::wstring x = a.lexically_normal().native();
  const std::wstring y = b.lexically_normal().native();
  return ::CompareStringOrdinal(x.c_str(), static_cast<int>(x.size()), y.c_str(), static_cast<int>(y.size()), TRUE) ==
         CSTR_EQUAL;
}

Status startProcess(const std::filesystem::path& exe, const std::wstring& commandLine, const StartOptions& options,
                    Handle* process) {
  STARTUPINFOEXW info{};
  info.StartupInfo.cb = sizeof info;
  DWORD flags = 0;
  if (options.hidden) {
    info.StartupInfo.dwFlags |= STARTF_USESHOWWINDOW;
    info.StartupInfo.wShowWindow = SW_HIDE;
    flags |= CREATE_NO_WINDOW;
  }

  // Only the standard handles may pass: the listening socket and open files
  // of this process must not live on in the new one.
  std::vector<HANDLE> inherited;
  // Backs the attribute list that info points to, so it must outlive both attempts to create the
  // process.
  std::vector<char> attributes;
  if (options.inheritStandardHandles) {
    for (const DWORD which : {STD_INPUT_HANDLE, STD_OUTPUT_HANDLE, STD_ERROR_HANDLE}) {
      HANDLE h = ::GetStdHandle(which);
      if (h != nullptr && h != INVALID_HANDLE_VALUE &&
          ::SetHandleInformation(h, HANDLE_FLAG_INHERIT, HANDLE_FLAG_INHERIT)) {
        // Output and error often share one handle, which may stand in the list only once.
        if (std::find(inherited.begin(), inherited.end(), h) == inherited.end()) inherited.push_back(h);
      }
    }
    info.StartupInfo.dwFlags |= STARTF_USESTDHANDLES;
    info.StartupInfo.hStdInput = ::GetStdHandle(STD_INPUT_HANDLE);
    info.StartupInfo.hStdOutput = ::GetStdHandle(STD_OUTPUT_HANDLE);
    info.StartupInfo.hStdError = ::GetStdHandle(STD_ERROR_HANDLE);
    // The first call is expected to fail; it only reports how many bytes the list needs.
    SIZE_T size = 0;
    ::InitializeProcThreadAttributeList(nullptr, 1, 0, &size);
    attributes.resize(size);
    auto* list = reinterpret_cast<LPPROC_THREAD_ATTRIBUTE_LIST>(attributes.data());
    if (!inherited.empty() && size > 0 && ::InitializeProcThreadAttributeList(list, 1, 0, &size) &&
        ::UpdateProcThreadAttribute(list, 0, PROC_THREAD_ATTRIBUTE_HANDLE_LIST, inherited.data(),
                                    inherited.size() * sizeof(HANDLE), nullptr, nullptr)) {
      info.lpAttributeList = list;
      flags |= EXTENDED_STARTUPINFO_PRESENT;
    }
  }

  const auto create = [&](PROCESS_INFORMATION& pi) {
    std::wstring line = commandLine;  // CreateProcessW may write into it
    const BOOL created = ::CreateProcessW(
        exe.c_str(), line.data(), nullptr, nullptr, inherited.empty() ? FALSE : TRUE, flags, nullptr,
        options.workingFolder.empty() ? nullptr : options.workingFolder.c_str(), &info.StartupInfo, &pi);
    // The error code is read at once, because the cleanup calls that follow could overwrite it.
    return std::pair{created, ::GetLastError()};
  };
  PROCESS_INFORMATION pi{};
  auto [ok, code] = create(pi);
  if (!ok && code == ERROR_INVALID_PARAMETER && info.lpAttributeList != nullptr) {
    // Windows 7 refuses its console handles in the list. There the standard
    // handles pass as every inheritable handle does, which includes open
    // sockets: a new copy may then keep the old one's port open until it
    // ends, which delays nothing it does.
    ::DeleteProcThreadAttributeList(info.lpAttributeList);
    info.lpAttributeList = nullptr;
    flags &= ~static_cast<DWORD>(EXTENDED_STARTUPINFO_PRESENT);
    std::tie(ok, code) = create(pi);
  }
  if (info.lpAttributeList != nullptr) ::DeleteProcThreadAttributeList(info.lpAttributeList);
  if (!ok) return winError("start " + pathText(exe), code);
  Handle started(pi.hProcess);
  // Closing the thread handle on return does not affect the running process.
  Handle thread(pi.hThread);
  if (process != nullptr) *process = std::move(started);
  return {};
}

}  // namespace qa::platform::win
