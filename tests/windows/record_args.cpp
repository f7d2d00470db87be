// A stand-in for the program in tests that start it: writes the command line
// it was given, as UTF-8, to its own path + ".args" and ends; with "--stay"
// anywhere on the line it then stays until it is ended.

#include <windows.h>

#include <string>

int main() {
  wchar_t self[4096];
  const DWORD n = ::GetModuleFileNameW(nullptr, self, 4096);
  if (n == 0 || n >= 4096) return 1;
  const std::wstring out = std::wstring(self, n) + L".args";
  const wchar_t* line = ::GetCommandLineW();
  const int size = ::WideCharToMultiByte(CP_UTF8, 0, line, -1, nullptr, 0, nullptr, nullptr);
  std::string text(static_cast<std::size_t>(size > 0 ? size - 1 : 0), '\0');
  ::WideCharToMultiByte(CP_UTF8, 0, line, -1, text.data(), size, nullptr, nullptr);
  HANDLE f = ::CreateFileW(out.c_str(), GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr);
  if (f == INVALID_HANDLE_VALUE) return 1;
  DWORD written = 0;
  ::WriteFile(f, text.data(), static_cast<DWORD>(text.size()), &written, nullptr);
  ::CloseHandle(f);
  if (std::wstring(line).find(L" --stay") != std::wstring::npos) ::Sleep(INFINITE);
  return 0;
}
