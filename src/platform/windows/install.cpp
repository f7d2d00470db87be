// Per-user installation on Windows: the executable in
// %LOCALAPPDATA%\Programs\QalveroAds, shortcuts on the Desktop and in the
// Start menu's Programs made through the shell-link interface, and the entry
// in the current user's list of installed programs.
//
// No path is ever put into a script or a shell's command: a user folder may
// hold quotes, '&', '%' or '^', which a command interpreter would read.

#include <objbase.h>
#include <objidl.h>
#include <shlobj.h>
#include <shobjidl.h>
#include <tlhelp32.h>

#include <chrono>
#include <thread>
#include <vector>

#include "platform/log_writer.hpp"
#include "platform/platform.hpp"
#include "platform/windows/win_text.hpp"

namespace qa::platform {

namespace fs = std::filesystem;
using win::pathText;
using win::winError;

namespace {

constexpr const wchar_t* kImageName = L"QalveroAds.exe";
constexpr const wchar_t* kShortcutName = L"Qalvero Ads.lnk";
constexpr const wchar_t* kUninstallKey = L"Software\\Microsoft\\Windows\\CurrentVersion\\Uninstall\\QalveroAds";

std::string hresultText(HRESULT hr) { return win::systemMessage(static_cast<DWORD>(hr)); }

// COM for the calling thread for as long as the value lives.
class ComScope {
 public:
  ComScope() : hr_(::CoInitializeEx(nullptr, COINIT_APARTMENTTHREADED | COINIT_DISABLE_OLE1DDE)) {}
  ~ComScope() {
    if (SUCCEEDED(hr_)) ::CoUninitialize();
  }
  ComScope(const ComScope&) = delete;
  ComScope& operator=(const ComScope&) = delete;

 private:
  HRESULT hr_;
};

template <class T>
struct ComPtr {
  T* p = nullptr;
  ComPtr() = default;
  ComPtr(const ComPtr&) = delete;
  ComPtr& operator=(const ComPtr&) = delete;
  ~ComPtr() {
    if (p != nullptr) p->Release();
  }
  T* operator->() const { return p; }
};

Result<fs::path> knownFolder(REFKNOWNFOLDERID id) {
  wchar_t* path = nullptr;
  const HRESULT hr = ::SHGetKnownFolderPath(id, KF_FLAG_CREATE, nullptr, &path);
  if (FAILED(hr)) {
    if (path != nullptr) ::CoTaskMemFree(path);
    return fail("known folder: " + hresultText(hr));
  }
  fs::path out(path);
  ::CoTaskMemFree(path);
  return out;
}

std::vector<fs::path> shortcutPaths() {
  std::vector<fs::path> out;
  for (const KNOWNFOLDERID* id : {&FOLDERID_Desktop, &FOLDERID_Programs}) {
    if (auto folder = knownFolder(*id)) out.push_back(*folder / kShortcutName);
  }
  return out;
}

Status writeShortcut(const fs::path& link, const fs::path& exe) {
  ComPtr<IShellLinkW> shell;
  HRESULT hr = ::CoCreateInstance(CLSID_ShellLink, nullptr, CLSCTX_INPROC_SERVER, IID_IShellLinkW,
                                  reinterpret_cast<void**>(&shell.p));
  if (FAILED(hr)) return fail("shell link: " + hresultText(hr));
  const fs::path folder = exe.parent_path();
  if (FAILED(hr = shell->SetPath(exe.c_str())) || FAILED(hr = shell->SetWorkingDirectory(folder.c_str())) ||
      FAILED(hr = shell->SetArguments(L"")) || FAILED(hr = shell->SetIconLocation(exe.c_str(), 0)) ||
      FAILED(hr = shell->SetDescription(L"Qalvero Ads"))) {
    return fail("shell link: " + hresultText(hr));
  }
  ComPtr<IPersistFile> file;
  if (FAILED(hr = shell->QueryInterface(IID_IPersistFile, reinterpret_cast<void**>(&file.p)))) {
    return fail("shell link: " + hresultText(hr));
  }
  if (FAILED(hr = file->Save(link.c_str(), TRUE))) return fail("save " + pathText(link) + ": " + hresultText(hr));
  return {};
}

// Every other process of this user that runs the installed executable. The
// image name alone would also end a copy started from anywhere else (a
// download not yet installed, another program that happens to share the
// name), so the full path of each candidate's image is compared.
std::vector<win::Handle> otherCopies() {
  std::vector<win::Handle> out;
  const fs::path installed = installedExe();
  if (installed.empty()) return out;
  win::Handle snapshot(::CreateToolhelp32Snapshot(TH32CS_SNAPPROCESS, 0));
  if (!snapshot.valid()) return out;
  PROCESSENTRY32W entry{};
  entry.dwSize = sizeof entry;
  const DWORD self = ::GetCurrentProcessId();
  for (BOOL more = ::Process32FirstW(snapshot.get(), &entry); more; more = ::Process32NextW(snapshot.get(), &entry)) {
    if (entry.th32ProcessID == self) continue;
    if (::CompareStringOrdinal(entry.szExeFile, -1, kImageName, -1, TRUE) != CSTR_EQUAL) continue;
    // One handle for the look and the end, so the process looked at is the
    // one ended even if its number is given to another meanwhile.
    win::Handle p(
        ::OpenProcess(PROCESS_QUERY_LIMITED_INFORMATION | PROCESS_TERMINATE | SYNCHRONIZE, FALSE, entry.th32ProcessID));
    if (!p.valid()) continue;
    std::wstring image(32768, L'\0');
    auto size = static_cast<DWORD>(image.size());
    if (!::QueryFullProcessImageNameW(p.get(), 0, image.data(), &size)) continue;
    image.resize(size);
    if (win::samePathIgnoringCase(image, installed)) out.push_back(std::move(p));
  }
  return out;
}

Status setText(HKEY key, const wchar_t* name, const std::wstring& value) {
  const auto bytes = static_cast<DWORD>((value.size() + 1) * sizeof(wchar_t));
  const LSTATUS rc = ::RegSetValueExW(key, name, 0, REG_SZ, reinterpret_cast<const BYTE*>(value.c_str()), bytes);
  if (rc != ERROR_SUCCESS) return winError("set " + win::narrow(name), static_cast<DWORD>(rc));
  return {};
}

Status setNumber(HKEY key, const wchar_t* name, DWORD value) {
  const LSTATUS rc = ::RegSetValueExW(key, name, 0, REG_DWORD, reinterpret_cast<const BYTE*>(&value), sizeof value);
  if (rc != ERROR_SUCCESS) return winError("set " + win::narrow(name), static_cast<DWORD>(rc));
  return {};
}

}  // namespace

fs::path installedExe() {
  const std::wstring local = win::environment(L"LOCALAPPDATA");
  if (local.empty()) return {};
  return fs::path(local) / L"Programs" / L"QalveroAds" / kImageName;
}

bool runningInstalled() {
  const fs::path running = executablePath();
  const fs::path installed = installedExe();
  if (running.empty() || installed.empty()) return false;
  return win::samePathIgnoringCase(running, installed);
}

void endOtherCopies() {
  // Done in-process rather than through "taskkill": only the copies of the
  // installed file end (not this one, those this user may end), and the wait
  // is for them to be gone, not for the tool.
  std::vector<win::Handle> copies = otherCopies();
  if (copies.empty()) return;
  std::vector<HANDLE> handles;
  for (auto& c : copies) {
    ::TerminateProcess(c.get(), 0);
    handles.push_back(c.get());
  }
  for (std::size_t i = 0; i < handles.size(); i += MAXIMUM_WAIT_OBJECTS) {
    const auto n = static_cast<DWORD>(std::min<std::size_t>(handles.size() - i, MAXIMUM_WAIT_OBJECTS));
    ::WaitForMultipleObjects(n, handles.data() + i, TRUE, 5000);
  }
}

Status replaceFile(const fs::path& path, std::string_view bytes) {
  std::error_code ec;
  fs::create_directories(path.parent_path(), ec);
  if (ec)
    return fail("mkdir " + pathText(path.parent_path()) + ": " + win::systemMessage(static_cast<DWORD>(ec.value())));
  // Written beside and moved over, so an interrupted copy never leaves half a
  // program under the installed name.
  fs::path temp = path;
  temp += L".install-" + std::to_wstring(::GetCurrentProcessId());
  Status last;
  for (int attempt = 0; attempt < 15; ++attempt) {
    // A copy that was just ended may hold its file for a moment.
    if (attempt > 0) std::this_thread::sleep_for(std::chrono::milliseconds(300));
    last = writeFileDurably(temp, bytes);
    if (last && !::MoveFileExW(temp.c_str(), path.c_str(), MOVEFILE_REPLACE_EXISTING | MOVEFILE_WRITE_THROUGH)) {
      last = winError("rename " + pathText(temp));
    }
    if (last) return last;
  }
  ::DeleteFileW(temp.c_str());
  return last;
}

void makeShortcuts(const fs::path& exe) {
  ComScope com;
  Status s;
  for (const KNOWNFOLDERID* id : {&FOLDERID_Desktop, &FOLDERID_Programs}) {
    auto folder = knownFolder(*id);
    s = folder ? writeShortcut(*folder / kShortcutName, exe) : Status(fail(folder.error()));
    if (!s) break;
  }
  if (!s) logLine("shortcuts: " + s.error().message());
}

void registerUninstall(const fs::path& exe, std::uintmax_t size) {
  HKEY key = nullptr;
  const LSTATUS rc = ::RegCreateKeyExW(HKEY_CURRENT_USER, kUninstallKey, 0, nullptr, REG_OPTION_NON_VOLATILE,
                                       KEY_SET_VALUE, nullptr, &key, nullptr);
  if (rc != ERROR_SUCCESS) {
    logLine("uninstall entry: " + win::systemMessage(static_cast<DWORD>(rc)));
    return;
  }
  // A failure of a single value leaves the others written.
  fs::path folder = exe.parent_path();
  std::wstring location = folder.native();
  while (location.size() > 3 && (location.back() == L'\\' || location.back() == L'/')) location.pop_back();
  (void)setText(key, L"DisplayName", L"Qalvero Ads");
  (void)setText(key, L"DisplayVersion", win::wide(QA_VERSION));
  (void)setText(key, L"Publisher", L"Qalvero");
  (void)setText(key, L"DisplayIcon", exe.native());
  (void)setText(key, L"InstallLocation", location);
  (void)setText(key, L"UninstallString", L"\"" + exe.native() + L"\" --uninstall");
  (void)setNumber(key, L"NoModify", 1);
  (void)setNumber(key, L"NoRepair", 1);
  (void)setNumber(key, L"EstimatedSize", static_cast<DWORD>(size / 1024));
  ::RegCloseKey(key);
}

void removeShortcuts() {
  ComScope com;  // the known-folder look-up may need it
  for (const fs::path& link : shortcutPaths()) ::DeleteFileW(link.c_str());
}

void removeUninstallEntry() { ::RegDeleteKeyW(HKEY_CURRENT_USER, kUninstallKey); }

Status startInstalled(const fs::path& exe) {
  std::fflush(stdout);
  std::fflush(stderr);
  win::StartOptions options;
  // The installed copy writes to the same output as this one would have (the
  // headless line, a test's pipe).
  options.inheritStandardHandles = true;
  return win::startProcess(exe, win::quoteArgument(exe.native()), options);
}

void removeInstallFolder(const fs::path& folder) {
  // The running file cannot be removed while this process lives, so the
  // command interpreter waits about two seconds and then removes the folder.
  // The interpreter is started in the folder's parent and given only the
  // folder's own name, which is always plain: a user folder on the way may
  // hold '%', '&', '^' or quotes, and no text the interpreter reads carries
  // it.
  const std::wstring name = folder.filename().native();
  const bool plain = !name.empty() && name.find_first_not_of(
                                          L"ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz"
                                          L"0123456789._- ") == std::wstring::npos;
  if (!plain || !folder.has_parent_path()) {
    logLine("uninstall: the folder " + pathText(folder) + " is left in place");
    return;
  }
  // The wait is the system folder's ping, named by its full path: by a bare
  // name the interpreter would look in its working folder first, where any
  // program of the user may have put a "ping.bat".
  wchar_t system[MAX_PATH] = {};
  const UINT n = ::GetSystemDirectoryW(system, MAX_PATH);
  if (n == 0 || n >= MAX_PATH) return;
  const std::wstring systemFolder(system, n);
  if (systemFolder.find_first_of(L" \"%&^!()<>|") != std::wstring::npos) {
    logLine("uninstall: the folder " + pathText(folder) + " is left in place");
    return;
  }
  const fs::path cmd = fs::path(systemFolder) / L"cmd.exe";
  const fs::path ping = fs::path(systemFolder) / L"PING.EXE";
  win::StartOptions options;
  options.hidden = true;
  options.workingFolder = folder.parent_path();
  const std::wstring line = win::quoteArgument(cmd.native()) + L" /C \"" + ping.native() +
                            L" -n 3 127.0.0.1 >nul & rmdir /S /Q \"" + name + L"\"\"";
  (void)win::startProcess(cmd, line, options);
}

}  // namespace qa::platform
