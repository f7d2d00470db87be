// Installation and the update swap on Windows, in folders whose names hold
// the letters that break quoting: Arabic, blanks, a single quote, '&', '%'
// and '^'.

#include <gtest/gtest.h>

// First: the other system headers need its types.
#include <windows.h>

#include <objbase.h>
#include <objidl.h>
#include <shlobj.h>
#include <shobjidl.h>

#include <chrono>
#include <fstream>
#include <iterator>
#include <thread>

#include "platform/platform.hpp"
#include "platform/windows/update_windows.hpp"
#include "platform/windows/win_text.hpp"
#include "windows/test_folder.hpp"

namespace qa::platform {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using test::eventually;

constexpr const wchar_t* kAwkward = L"مستخدم 'a&b%PATH%c^d'";
constexpr const wchar_t* kUninstallKey = L"Software\\Microsoft\\Windows\\CurrentVersion\\Uninstall\\QalveroAds";

std::string readAll(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

void writeAll(const fs::path& p, const std::string& bytes) { std::ofstream(p, std::ios::binary) << bytes; }

// Points one of the user's shell folders elsewhere for the test, where the
// system keeps the user's choice of that folder.
class ScopedShellFolder {
 public:
  ScopedShellFolder(const wchar_t* name, const fs::path& to) : name_(name) {
    wchar_t old[2048] = {};
    DWORD size = sizeof old;
    if (::RegGetValueW(HKEY_CURRENT_USER, kShellFolders, name, RRF_RT_REG_SZ | RRF_RT_REG_EXPAND_SZ | RRF_NOEXPAND,
                       nullptr, old, &size) == ERROR_SUCCESS) {
      old_ = old;
    }
    fs::create_directories(to);
    ok_ = set(to.native());
  }
  ~ScopedShellFolder() {
    if (!old_.empty()) set(old_);
  }
  ScopedShellFolder(const ScopedShellFolder&) = delete;
  ScopedShellFolder& operator=(const ScopedShellFolder&) = delete;
  bool ok() const { return ok_; }

 private:
  static constexpr const wchar_t* kShellFolders =
      L"Software\\Microsoft\\Windows\\CurrentVersion\\Explorer\\User Shell Folders";
  bool set(const std::wstring& value) {
    return ::RegSetKeyValueW(HKEY_CURRENT_USER, kShellFolders, name_, REG_EXPAND_SZ, value.c_str(),
                             static_cast<DWORD>((value.size() + 1) * sizeof(wchar_t))) == ERROR_SUCCESS;
  }
  const wchar_t* name_;
  std::wstring old_;
  bool ok_ = false;
};

struct LinkInfo {
  std::wstring target, folder, icon, arguments;
  int iconIndex = -1;
};

LinkInfo readShortcut(const fs::path& link) {
  LinkInfo info;
  IShellLinkW* shell = nullptr;
  if (FAILED(::CoCreateInstance(CLSID_ShellLink, nullptr, CLSCTX_INPROC_SERVER, IID_IShellLinkW,
                                reinterpret_cast<void**>(&shell)))) {
    return info;
  }
  IPersistFile* file = nullptr;
  if (SUCCEEDED(shell->QueryInterface(IID_IPersistFile, reinterpret_cast<void**>(&file))) &&
      SUCCEEDED(file->Load(link.c_str(), STGM_READ))) {
    wchar_t buf[MAX_PATH * 4] = {};
    // The target as the shell resolves it from the link's item list, which
    // keeps every letter of the path.
    PIDLIST_ABSOLUTE items = nullptr;
    if (SUCCEEDED(shell->GetIDList(&items)) && items != nullptr) {
      if (::SHGetPathFromIDListW(items, buf)) info.target = buf;
      ::CoTaskMemFree(items);
    }
    if (SUCCEEDED(shell->GetWorkingDirectory(buf, MAX_PATH * 4))) info.folder = buf;
    if (SUCCEEDED(shell->GetArguments(buf, MAX_PATH * 4))) info.arguments = buf;
    if (SUCCEEDED(shell->GetIconLocation(buf, MAX_PATH * 4, &info.iconIndex))) info.icon = buf;
  }
  if (file != nullptr) file->Release();
  shell->Release();
  return info;
}

class WindowsInstall : public ::testing::Test {
 protected:
  void SetUp() override { ::CoInitializeEx(nullptr, COINIT_APARTMENTTHREADED); }
  void TearDown() override {
    ::RegDeleteKeyW(HKEY_CURRENT_USER, kUninstallKey);
    ::CoUninitialize();
  }
  test::TempFolder tmp;
  fs::path profile = tmp.path() / kAwkward;
};

TEST_F(WindowsInstall, InstallsUnderLocalAppDataWithShortcutsAndEntry) {
  test::ScopedEnv local(L"LOCALAPPDATA", (profile / L"AppData" / L"Local").native());
  const fs::path installed = installedExe();
  EXPECT_EQ(installed, profile / L"AppData" / L"Local" / L"Programs" / L"QalveroAds" / L"QalveroAds.exe");
  EXPECT_FALSE(runningInstalled());

  const std::string bytes(5'000'000, 'x');
  ASSERT_TRUE(replaceFile(installed, bytes));
  EXPECT_EQ(readAll(installed), bytes);
  ASSERT_TRUE(replaceFile(installed, "second build"));  // over the first
  EXPECT_EQ(readAll(installed), "second build");

  ScopedShellFolder desktop(L"Desktop", profile / L"Desktop");
  ScopedShellFolder programs(L"Programs", profile / L"Start Menu" / L"Programs");
  ASSERT_TRUE(desktop.ok() && programs.ok());
  makeShortcuts(installed);
  for (const fs::path& link :
       {profile / L"Desktop" / L"Qalvero Ads.lnk", profile / L"Start Menu" / L"Programs" / L"Qalvero Ads.lnk"}) {
    SCOPED_TRACE(win::pathText(link));
    ASSERT_TRUE(fs::exists(link));
    const LinkInfo info = readShortcut(link);
    EXPECT_TRUE(win::samePathIgnoringCase(info.target, installed)) << win::narrow(info.target);
    EXPECT_TRUE(win::samePathIgnoringCase(info.folder, installed.parent_path())) << win::narrow(info.folder);
    EXPECT_TRUE(win::samePathIgnoringCase(info.icon, installed)) << win::narrow(info.icon);
    EXPECT_EQ(info.iconIndex, 0);
    EXPECT_EQ(info.arguments, L"");
  }

  registerUninstall(installed, 5'000'000);
  struct Text {
    const wchar_t* name;
    std::wstring value;
  };
  const Text texts[] = {
      {L"DisplayName", L"Qalvero Ads"},
      {L"DisplayVersion", L"1.0.0"},
      {L"Publisher", L"Qalvero"},
      {L"DisplayIcon", installed.native()},
      {L"InstallLocation", installed.parent_path().native()},
      {L"UninstallString", L"\"" + installed.native() + L"\" --uninstall"},
  };
  for (const auto& t : texts) {
    wchar_t buf[2048] = {};
    DWORD size = sizeof buf;
    DWORD type = 0;
    ASSERT_EQ(::RegGetValueW(HKEY_CURRENT_USER, kUninstallKey, t.name, RRF_RT_ANY | RRF_NOEXPAND, &type, buf, &size),
              ERROR_SUCCESS)
        << win::narrow(t.name);
    EXPECT_EQ(type, static_cast<DWORD>(REG_SZ)) << win::narrow(t.name);
    EXPECT_EQ(std::wstring(buf), t.value) << win::narrow(t.name);
  }
  for (const auto& [name, value] :
       {std::pair{L"NoModify", 1u}, std::pair{L"NoRepair", 1u}, std::pair{L"EstimatedSize", 4882u}}) {
    DWORD got = 0;
    DWORD size = sizeof got;
    DWORD type = 0;
    ASSERT_EQ(::RegGetValueW(HKEY_CURRENT_USER, kUninstallKey, name, RRF_RT_ANY, &type, &got, &size), ERROR_SUCCESS);
    EXPECT_EQ(type, static_cast<DWORD>(REG_DWORD)) << win::narrow(name);
    EXPECT_EQ(got, value) << win::narrow(name);
  }

  removeShortcuts();
  EXPECT_FALSE(fs::exists(profile / L"Desktop" / L"Qalvero Ads.lnk"));
  EXPECT_FALSE(fs::exists(profile / L"Start Menu" / L"Programs" / L"Qalvero Ads.lnk"));
  removeUninstallEntry();
  HKEY key = nullptr;
  EXPECT_EQ(::RegOpenKeyExW(HKEY_CURRENT_USER, kUninstallKey, 0, KEY_READ, &key), ERROR_FILE_NOT_FOUND);

  // The folder goes a moment after this call, by an outside interpreter that
  // must read the name as it is.
  const fs::path sibling = installed.parent_path().parent_path() / L"kept";
  fs::create_directories(sibling);
  removeInstallFolder(installed.parent_path());
  EXPECT_TRUE(eventually([&] { return !fs::exists(installed.parent_path()); }));
  EXPECT_TRUE(fs::exists(sibling));
}

TEST_F(WindowsInstall, InstallFolderRemovalWaitsWithTheSystemsPing) {
  // The interpreter runs in the install folder's parent, where any program of
  // the user may have left a "ping" of its own; it must not be the one run.
  // A plain folder: Wine's interpreter misreads a working folder whose name
  // holds "%PATH%" when it looks there, and so would miss the planted one.
  const std::wstring shared = win::environment(L"PUBLIC");
  ASSERT_FALSE(shared.empty());
  test::TempFolder parent("qa-ping");  // only for a unique name
  const fs::path programs = fs::path(shared) / parent.path().filename();
  const fs::path folder = programs / L"QalveroAds";
  fs::create_directories(folder);
  writeAll(folder / L"QalveroAds.exe", "program");
  writeAll(programs / L"ping.bat", "@echo ran>planted-ping-ran.txt\r\n");
  removeInstallFolder(folder);
  EXPECT_TRUE(eventually([&] { return !fs::exists(folder); }));
  EXPECT_FALSE(fs::exists(programs / L"planted-ping-ran.txt"));
  std::error_code ec;
  fs::remove_all(programs, ec);
}

TEST_F(WindowsInstall, NoInstallPlaceWithoutLocalAppData) {
  test::ScopedEnv local(L"LOCALAPPDATA", L"");
  EXPECT_EQ(installedExe(), fs::path());
  EXPECT_FALSE(runningInstalled());
}

// The stand-in program that records its command line.
fs::path recorder() { return executablePath().parent_path() / L"record_args.exe"; }

// A copy of the stand-in at `exe`, started to stay until it is ended.
class StayingCopy {
 public:
  explicit StayingCopy(const fs::path& exe) {
    fs::create_directories(exe.parent_path());
    fs::copy_file(recorder(), exe, fs::copy_options::overwrite_existing);
    std::wstring line = win::quoteArgument(exe.native()) + L" --stay";
    STARTUPINFOW si{};
    si.cb = sizeof si;
    PROCESS_INFORMATION pi{};
    if (::CreateProcessW(exe.c_str(), line.data(), nullptr, nullptr, FALSE, 0, nullptr, nullptr, &si, &pi)) {
      ::CloseHandle(pi.hThread);
      process_.reset(pi.hProcess);
    }
    // It has run when it has written down its arguments.
    args_ = exe;
    args_ += L".args";
  }
  ~StayingCopy() {
    if (running()) ::TerminateProcess(process_.get(), 0);
    if (process_.valid()) ::WaitForSingleObject(process_.get(), 30'000);
  }
  StayingCopy(const StayingCopy&) = delete;
  StayingCopy& operator=(const StayingCopy&) = delete;

  bool started() const { return process_.valid() && fs::exists(args_) && !readAll(args_).empty(); }
  bool running() const { return process_.valid() && ::WaitForSingleObject(process_.get(), 0) == WAIT_TIMEOUT; }

 private:
  win::Handle process_;
  fs::path args_;
};

TEST_F(WindowsInstall, InstallEndsOnlyCopiesOfTheInstalledFile) {
  test::ScopedEnv local(L"LOCALAPPDATA", (profile / L"AppData" / L"Local").native());
  StayingCopy installed(installedExe());
  // The same image name elsewhere: a download not yet installed.
  StayingCopy download(profile / L"Downloads" / L"QalveroAds.exe");
  ASSERT_TRUE(eventually([&] { return installed.started() && download.started(); }, 60s));

  endOtherCopies();
  // The installed copy is gone once the call returns; the other one runs on.
  EXPECT_FALSE(installed.running());
  EXPECT_TRUE(download.running());
}

TEST_F(WindowsInstall, UpdateSwapStartsTheNewFileAndKeepsTheOldOne) {
  const fs::path folder = profile / L"Programs" / L"QalveroAds";
  fs::create_directories(folder);
  const fs::path running = folder / L"QalveroAds.exe";
  const std::string oldBytes = readAll(recorder());
  ASSERT_FALSE(oldBytes.empty());
  const std::string newBytes = oldBytes + "new build";  // still runs: the end of a program file is free
  writeAll(running, oldBytes);
  fs::path fresh = running;
  fresh += L".new";
  writeAll(fresh, newBytes);
  fs::path old = running;
  old += L".old";
  writeAll(old, "an earlier .old");

  const Status s = win::swapAndStart(running, fresh);
  ASSERT_TRUE(s) << s.error().message();
  EXPECT_EQ(readAll(running), newBytes);
  EXPECT_EQ(readAll(old), oldBytes);
  EXPECT_FALSE(fs::exists(fresh));

  fs::path args = running;
  args += L".args";
  ASSERT_TRUE(eventually([&] { return fs::exists(args) && !readAll(args).empty(); }));
  EXPECT_EQ(readAll(args), "\"" + win::pathText(running) + "\" --updated");
}

TEST_F(WindowsInstall, UpdateSwapRollsBackWhenTheNewFileCannotStart) {
  const fs::path folder = profile / L"Programs" / L"QalveroAds";
  fs::create_directories(folder);
  const fs::path running = folder / L"QalveroAds.exe";
  const std::string oldBytes = readAll(recorder());
  writeAll(running, oldBytes);
  fs::path fresh = running;
  fresh += L".new";
  writeAll(fresh, "not a program");
  fs::path old = running;
  old += L".old";

  const Status s = win::swapAndStart(running, fresh);
  ASSERT_FALSE(s);
  EXPECT_TRUE(s.error().message().starts_with("start ")) << s.error().message();
  EXPECT_EQ(readAll(running), oldBytes);
  EXPECT_FALSE(fs::exists(old));

  // Nothing to swap in: nothing changes at all.
  const Status missing = win::swapAndStart(running, folder / L"none.new");
  ASSERT_FALSE(missing);
  EXPECT_EQ(readAll(running), oldBytes);
  EXPECT_FALSE(fs::exists(old));
}

}  // namespace
}  // namespace qa::platform
