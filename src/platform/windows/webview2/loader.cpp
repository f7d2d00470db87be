/*
 * Finds a WebView2 library on disk, loads it and asks it to start making an environment.
 * createEnvironment works out the program's folder and passes it to findRuntime, which tries the
 * loader beside the program, then the folder recorded in the registry, then the usual folders for
 * a recorded version. The kind that findRuntime returns decides which exported function is called.
 * The environment itself arrives later through the caller's handler.
 */
#include "platform/windows/webview2/loader.hpp"

#include <mutex>
#include <vector>

#include "platform/windows/win_text.hpp"

namespace qa::platform::win::webview2 {

namespace fs = std::filesystem;

namespace {

// The runtime's updater keeps its records in the 32-bit view of the registry.
const std::wstring kClientStateKey = std::wstring(L"SOFTWARE\\Microsoft\\EdgeUpdate\\ClientState\\") + kRuntimeClientId;
const std::wstring kClientsKey = std::wstring(L"SOFTWARE\\Microsoft\\EdgeUpdate\\Clients\\") + kRuntimeClientId;

// The runtime's own library inside a version folder, for this process's
// architecture.
fs::path embeddedDll(const fs::path& versionFolder) {
  return versionFolder / L"EBWebView" / L"x64" / L"EmbeddedBrowserWebView.dll";
}

// The error_code form does not throw, so a folder that cannot be read counts as having no file.
bool isFile(const fs::path& p) {
  std::error_code ec;
  return fs::is_regular_file(p, ec);
}

using LoaderEntry = HRESULT(STDAPICALLTYPE*)(PCWSTR browserExecutableFolder, PCWSTR userDataFolder,
                                             IUnknown* environmentOptions,
                                             ICoreWebView2CreateCoreWebView2EnvironmentCompletedHandler* handler);
using EmbeddedEntry = HRESULT(STDAPICALLTYPE*)(BOOL checkRunningInstance, int runtimeType, PCWSTR userDataFolder,
                                               IUnknown* environmentOptions,
                                               ICoreWebView2CreateCoreWebView2EnvironmentCompletedHandler* handler);

}  // namespace

// Reads in two steps: the first query gives the type and size, the second the text. Text of type
// REG_EXPAND_SZ is returned as stored, with its variables not expanded.
std::optional<std::wstring> registryText(HKEY root, const std::wstring& key, const wchar_t* value, REGSAM view) {
  HKEY k = nullptr;
  if (::RegOpenKeyExW(root, key.c_str(), 0, KEY_QUERY_VALUE | view, &k) != ERROR_SUCCESS) return std::nullopt;
  std::optional<std::wstring> out;
  DWORD type = 0;
  DWORD bytes = 0;
  if (::RegQueryValueExW(k, value, nullptr, &type, nullptr, &bytes) == ERROR_SUCCESS &&
      (type == REG_SZ || type == REG_EXPAND_SZ)) {
    // One zeroed element more than the stored size ends the text when the registry holds no null.
    // "1.2" stored without one is 6 bytes and gets 4 elements; with one it is 8 bytes and gets 5,
    // and the copy stops at the first null.
    std::vector<wchar_t> buf(bytes / sizeof(wchar_t) + 1, L'\0');
    DWORD got = static_cast<DWORD>(buf.size() * sizeof(wchar_t));
    if (::RegQueryValueExW(k, value, nullptr, &type, reinterpret_cast<BYTE*>(buf.data()), &got) == ERROR_SUCCESS) {
      std::wstring text(buf.data());  // the stored text may or may not end in a null
      out = std::move(text);
    }
  }
  ::RegCloseKey(k);
  return out;
}

Result<RuntimeLibrary> findRuntime(const fs::path& exeFolder) {
  // An empty folder is excluded because the path would then be relative and be looked up in the
  // current directory.
  if (const fs::path beside = exeFolder / L"WebView2Loader.dll"; !exeFolder.empty() && isFile(beside)) {
    return RuntimeLibrary{RuntimeLibrary::Kind::Loader, beside};
  }
  for (const HKEY root : {HKEY_LOCAL_MACHINE, HKEY_CURRENT_USER}) {
    const auto folder = registryText(root, kClientStateKey, L"EBWebView", KEY_WOW64_32KEY);
    // The file is checked too, so a record left behind by a removed runtime is passed over.
    if (folder && !folder->empty() && isFile(embeddedDll(*folder))) {
      return RuntimeLibrary{RuntimeLibrary::Kind::Embedded, embeddedDll(*folder)};
    }
  }
  // Older updaters record only the version; the runtime then sits in its
  // usual folder, machine-wide or the user's own.
  for (const HKEY root : {HKEY_LOCAL_MACHINE, HKEY_CURRENT_USER}) {
    const auto version = registryText(root, kClientsKey, L"pv", KEY_WOW64_32KEY);
    if (!version || version->empty() || *version == L"0.0.0.0") continue;
    // Each recorded version is tried under both bases, whichever root it came from. An unset base
    // is skipped, since the path would otherwise become relative.
    for (const wchar_t* base : {L"ProgramFiles(x86)", L"LOCALAPPDATA"}) {
      const std::wstring dir = environment(base);
      if (dir.empty()) continue;
      const fs::path dll = embeddedDll(fs::path(dir) / L"Microsoft" / L"EdgeWebView" / L"Application" / *version);
      if (isFile(dll)) return RuntimeLibrary{RuntimeLibrary::Kind::Embedded, dll};
    }
  }
  return fail("no WebView2 runtime found");
}

Status createEnvironment(const fs::path& userDataFolder,
                         ICoreWebView2CreateCoreWebView2EnvironmentCompletedHandler* handler) {
  wchar_t exe[MAX_PATH] = {};
  const DWORD n = ::GetModuleFileNameW(nullptr, exe, MAX_PATH);
  // A length equal to MAX_PATH means the path was cut off. The folder is then left empty, and
  // findRuntime skips the loader beside the program.
  const fs::path exeFolder = n > 0 && n < MAX_PATH ? fs::path(exe).parent_path() : fs::path();
  auto runtime = findRuntime(exeFolder);
  if (!runtime) return fail(runtime.error());

  // Its own folder first when it looks for the libraries it needs. Never
  // unloaded: the runtime's objects live as long as the process.
  HMODULE module = ::LoadLibraryExW(runtime->dll.c_str(), nullptr, LOAD_WITH_ALTERED_SEARCH_PATH);
  if (module == nullptr) return winError("load " + pathText(runtime->dll));

  HRESULT hr = E_FAIL;
  // The two libraries export different functions with different parameters, so the kind must match
  // the file that was loaded.
  if (runtime->kind == RuntimeLibrary::Kind::Loader) {
    auto entry = reinterpret_cast<LoaderEntry>(
        reinterpret_cast<void*>(::GetProcAddress(module, "CreateCoreWebView2EnvironmentWithOptions")));
    if (entry == nullptr) return winError("WebView2Loader.dll");
    hr = entry(nullptr, userDataFolder.c_str(), nullptr, handler);
  } else {
    auto entry = reinterpret_cast<EmbeddedEntry>(
        reinterpret_cast<void*>(::GetProcAddress(module, "CreateWebViewEnvironmentWithOptionsInternal")));
    if (entry == nullptr) return winError(pathText(runtime->dll));
    hr = entry(TRUE, 0, userDataFolder.c_str(), nullptr, handler);
  }
  // Success here means only that the work has started; a later failure is reported to the handler.
  if (FAILED(hr)) return winError("the WebView2 runtime", static_cast<DWORD>(hr));
  return {};
}

}  // namespace qa::platform::win::webview2
