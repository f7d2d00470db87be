// The Windows platform layer: text at the system boundary, sealing, hashing,
// durable files, the single-instance lock, local time and the message box
// styles.

#include "platform/platform.hpp"

#include <gtest/gtest.h>

// First: the other system headers need its types.
#include <windows.h>

#include <shellapi.h>
#include <wincrypt.h>

#include <chrono>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <thread>

#include "platform/windows/win_text.hpp"
#include "platform/windows/win_ui.hpp"
#include "windows/test_folder.hpp"

namespace qa::platform {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

std::string readAll(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

TEST(WindowsText, Utf8AndUtf16RoundTrip) {
  for (const std::string s : {"", "plain", "مرحبا بالعالم", "a'b&c%d^e f", "😀 outside the basic plane"}) {
    EXPECT_EQ(win::narrow(win::wide(s)), s);
  }
  EXPECT_EQ(win::wide("é"), std::wstring(L"\u00e9"));

  // The core writes paths into texts with path::string(), which must give
  // UTF-8 here too. (It only ever appends plain ASCII names to the folders
  // the platform layer gives it; a path made from other narrow text would
  // not be read as UTF-8.)
  const std::string arabic = "C:\\مستخدم 'a&b%c^d'\\QalveroAds";
  EXPECT_EQ((fs::path(win::wide(arabic)) / "config.json").string(), arabic + "\\config.json");
}

TEST(WindowsText, QuotedArgumentsReadBackUnchanged) {
  const std::wstring args[] = {L"plain",        L"two words",         L"",           L"trailing\\", L"in \"quotes\"",
                               L"C:\\a b\\c\\", L"\\\\server\\share", L"%PATH% & ^", L"مستخدم 'x'"};
  for (const auto& arg : args) {
    const std::wstring line = L"prog.exe " + win::quoteArgument(arg);
    int n = 0;
    LPWSTR* argv = ::CommandLineToArgvW(line.c_str(), &n);
    ASSERT_NE(argv, nullptr);
    ASSERT_EQ(n, 2) << win::narrow(line);
    EXPECT_EQ(std::wstring(argv[1]), arg) << win::narrow(line);
    ::LocalFree(argv);
  }
}

TEST(WindowsText, PathsCompareIgnoringLetterCase) {
  EXPECT_TRUE(win::samePathIgnoringCase(L"C:\\Users\\Amina\\AppData\\x.exe", L"c:\\users\\AMINA\\appdata\\X.EXE"));
  EXPECT_TRUE(win::samePathIgnoringCase(L"C:\\a\\.\\b\\..\\x.exe", L"C:\\a\\x.exe"));
  EXPECT_FALSE(win::samePathIgnoringCase(L"C:\\a\\x.exe", L"C:\\a\\x.exe.old"));
}

TEST(WindowsFolders, DataFolderFollowsAppDataWithAnyLetters) {
  test::TempFolder tmp;
  const fs::path roaming = tmp.path() / L"مستخدم 'a&b%c^d'" / L"Roaming";
  test::ScopedEnv env(L"APPDATA", roaming.native());
  EXPECT_EQ(dataDir(), roaming / L"QalveroAds");
  ASSERT_TRUE(makeOwnerOnlyDirs(dataDir()));
  EXPECT_TRUE(fs::is_directory(dataDir()));
  ASSERT_TRUE(writeFileDurably(dataDir() / L"config.json", "{}"));
  EXPECT_EQ(readAll(dataDir() / L"config.json"), "{}");

  test::ScopedEnv none(L"APPDATA", L"");
  EXPECT_EQ(dataDir(), fs::path(L"QalveroAdsData"));
}

TEST(WindowsSealing, RoundTripsAndStoresOnlyTheProtectedBlob) {
  for (const std::string& plain : {std::string("sk-live-123"), std::string("مفتاح سري"), std::string(500, 'k')}) {
    auto sealed = seal({}, plain);
    ASSERT_TRUE(sealed) << sealed.error().message();
    EXPECT_EQ(sealed->find(plain), std::string::npos);
    EXPECT_EQ(unseal({}, *sealed), plain);

    // Standard Base64 of what the system protected for this user, nothing
    // around it: the system opens it with the same single flag.
    DWORD size = 0;
    ASSERT_TRUE(::CryptStringToBinaryA(sealed->c_str(), 0, CRYPT_STRING_BASE64, nullptr, &size, nullptr, nullptr));
    std::vector<BYTE> blob(size);
    ASSERT_TRUE(::CryptStringToBinaryA(sealed->c_str(), 0, CRYPT_STRING_BASE64, blob.data(), &size, nullptr, nullptr));
    DATA_BLOB in{size, blob.data()};
    DATA_BLOB out{};
    ASSERT_TRUE(::CryptUnprotectData(&in, nullptr, nullptr, nullptr, nullptr, CRYPTPROTECT_UI_FORBIDDEN, &out));
    EXPECT_EQ(std::string(reinterpret_cast<char*>(out.pbData), out.cbData), plain);
    ::LocalFree(out.pbData);
  }
  // Two seals of one key differ, so the file does not show that keys repeat.
  EXPECT_NE(*seal({}, "same"), *seal({}, "same"));
}

TEST(WindowsSealing, WhatCannotBeOpenedHereUnsealsToEmpty) {
  auto good = seal({}, "sk-live-123");
  ASSERT_TRUE(good);
  std::string damaged = *good;
  damaged[damaged.size() / 2] = damaged[damaged.size() / 2] == 'A' ? 'B' : 'A';

  // A blob protected under other conditions than ours (here: with entropy)
  // stands for another user's or another machine's.
  std::string other = "sk-other";
  BYTE salt[] = {1, 2, 3, 4};
  DATA_BLOB in{static_cast<DWORD>(other.size()), reinterpret_cast<BYTE*>(other.data())};
  DATA_BLOB entropy{sizeof salt, salt};
  DATA_BLOB out{};
  ASSERT_TRUE(::CryptProtectData(&in, nullptr, &entropy, nullptr, nullptr, CRYPTPROTECT_UI_FORBIDDEN, &out));
  DWORD n = 0;
  ::CryptBinaryToStringA(out.pbData, out.cbData, CRYPT_STRING_BASE64 | CRYPT_STRING_NOCRLF, nullptr, &n);
  std::string foreign(n, '\0');
  ::CryptBinaryToStringA(out.pbData, out.cbData, CRYPT_STRING_BASE64 | CRYPT_STRING_NOCRLF, foreign.data(), &n);
  foreign.resize(n);
  ::LocalFree(out.pbData);

  for (const std::string& s : {damaged, foreign, std::string("not base64!"), std::string(), std::string("AAAA"),
                               good->substr(0, good->size() - 4), " " + *good}) {
    EXPECT_EQ(unseal({}, s), "") << s;
  }
}

TEST(WindowsCrypto, Sha256AndRandomBytes) {
  struct Case {
    std::string input;
    int repeat;
    const char* digest;
  };
  const Case cases[] = {
      {"", 1, "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855"},
      {"abc", 1, "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad"},
      {std::string(1000, 'a'), 1000, "cdc76e5c9914fb9281a1c7e284d73e67f1809a48a497200e046d39ccc7112cd0"},
  };
  for (const auto& c : cases) {
    Sha256 h;
    for (int i = 0; i < c.repeat; ++i) h.update(c.input);
    EXPECT_EQ(h.finishHex(), c.digest);
  }
  std::array<std::uint8_t, 32> a{}, b{};
  ASSERT_TRUE(randomBytes(a));
  ASSERT_TRUE(randomBytes(b));
  EXPECT_NE(a, b);
}

// A reader that holds a file open without letting it be replaced, as a virus
// scanner does for a moment after a write.
win::Handle holdOpen(const fs::path& p) {
  return win::Handle(::CreateFileW(p.c_str(), GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr, OPEN_EXISTING,
                                   FILE_ATTRIBUTE_NORMAL, nullptr));
}

TEST(WindowsFiles, ReplaceWaitsForABriefReaderButNotForever) {
  test::TempFolder tmp;
  const fs::path target = tmp.path() / L"state.json";
  const fs::path next = tmp.path() / L"state.json.tmp";
  ASSERT_TRUE(writeFileDurably(target, "old"));

  // Let go while the replace is retrying: the replace then succeeds.
  ASSERT_TRUE(writeFileDurably(next, "new"));
  win::Handle reader = holdOpen(target);
  ASSERT_TRUE(reader.valid());
  std::thread release([&] {
    std::this_thread::sleep_for(300ms);
    reader.reset();
  });
  const Status replaced = replaceFileDurably(next, target);
  release.join();
  ASSERT_TRUE(replaced) << replaced.error().message();
  EXPECT_EQ(readAll(target), "new");
  EXPECT_FALSE(fs::exists(next));

  // Held throughout: the replace gives up, and both files stay as they were.
  ASSERT_TRUE(writeFileDurably(next, "newer"));
  win::Handle stubborn = holdOpen(target);
  ASSERT_TRUE(stubborn.valid());
  const Status refused = replaceFileDurably(next, target);
  ASSERT_FALSE(refused);
  EXPECT_TRUE(refused.error().message().starts_with("rename ")) << refused.error().message();
  stubborn.reset();
  EXPECT_EQ(readAll(target), "new");
  EXPECT_EQ(readAll(next), "newer");
}

TEST(WindowsFiles, DurableWriteReportsAFolderThatIsNotThere) {
  test::TempFolder tmp;
  const Status s = writeFileDurably(tmp.path() / L"missing" / L"x.json", "{}");
  ASSERT_FALSE(s);
  EXPECT_TRUE(s.error().message().starts_with("open ")) << s.error().message();
}

// A copy of this user in another session, as this session sees it: its
// session-wide names are out of reach, the lock in the shared data folder is
// not. Lock and unlock as such a copy would, through a handle of its own.
class CopyInAnotherSession {
 public:
  explicit CopyInAnotherSession(const fs::path& dataDir)
      : file_(::CreateFileW((dataDir / L"app.lock").c_str(), GENERIC_READ | GENERIC_WRITE,
                            FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr, OPEN_ALWAYS,
                            FILE_ATTRIBUTE_NORMAL, nullptr)) {}
  bool lock() {
    OVERLAPPED at{};
    return ::LockFileEx(file_.get(), LOCKFILE_EXCLUSIVE_LOCK | LOCKFILE_FAIL_IMMEDIATELY, 0, 1, 0, &at) != FALSE;
  }
  void unlock() {
    OVERLAPPED at{};
    ::UnlockFileEx(file_.get(), 0, 1, 0, &at);
  }

 private:
  win::Handle file_;
};

// Acquired once, the lock stays for the process's life: one test walks
// through the cases in the order that allows.
TEST(WindowsProcess, SingleInstancePerUserAcrossSessionsAndWithOlderCopies) {
  test::TempFolder data;
  CopyInAnotherSession elsewhere(data.path());
  ASSERT_TRUE(elsewhere.lock());
  EXPECT_EQ(acquireSingleInstance(data.path(), false), InstanceLock::HeldElsewhere);
  elsewhere.unlock();

  // An older copy in this session holds only the session's name.
  win::Handle other(::CreateMutexW(nullptr, FALSE, L"Local\\QalveroAds.App"));
  ASSERT_TRUE(other.valid());
  EXPECT_EQ(acquireSingleInstance(data.path(), false), InstanceLock::HeldElsewhere);
  // Finding it, this copy let go of the folder's lock again.
  ASSERT_TRUE(elsewhere.lock());
  elsewhere.unlock();

  // A freshly updated copy waits for the previous one to end.
  std::thread previousEnds([&] {
    std::this_thread::sleep_for(600ms);
    other.reset();
  });
  EXPECT_EQ(acquireSingleInstance(data.path(), true), InstanceLock::Acquired);
  previousEnds.join();

  // Held now: another session's copy finds the folder's lock, an older copy
  // here the session's name, taken yet not owned (any thread of another
  // copy could wait on it).
  EXPECT_FALSE(elsewhere.lock());
  win::Handle probe(::OpenMutexW(SYNCHRONIZE, FALSE, L"Local\\QalveroAds.App"));
  ASSERT_TRUE(probe.valid());
  std::thread older([&] { EXPECT_EQ(::WaitForSingleObject(probe.get(), 0), WAIT_OBJECT_0); });
  older.join();
  ::ReleaseMutex(probe.get());
  EXPECT_EQ(acquireSingleInstance(data.path(), false), InstanceLock::HeldElsewhere);
  EXPECT_EQ(acquireSingleInstance({}, false), InstanceLock::HeldElsewhere);
}

TEST(WindowsTime, LocalTimeFollowsTz) {
  struct Case {
    const wchar_t* tz;
    long offset;
    int hour;
  };
  // 2001-09-09 01:46:40 UTC
  constexpr std::time_t instant = 1'000'000'000;
  for (const Case c : {Case{L"CET-1", 3600, 2}, Case{L"EST5", -18000, 20}, Case{L"UTC0", 0, 1}}) {
    test::ScopedEnv env(L"TZ", c.tz);
    ::_tzset();
    const LocalTime t = localTime(instant);
    EXPECT_EQ(t.offsetSeconds, c.offset) << win::narrow(c.tz);
    EXPECT_EQ(t.fields.tm_hour, c.hour) << win::narrow(c.tz);
    EXPECT_EQ(fromLocalTime(t.fields), instant) << win::narrow(c.tz);
  }
  ::_tzset();
}

TEST(WindowsMessageBoxes, StylesOfEachQuestion) {
  struct Case {
    Icon icon;
    Buttons buttons;
    Answer preselected;
    UINT style;
  };
  const UINT rtl = MB_RIGHT | MB_RTLREADING;
  const Case cases[] = {
      {Icon::Warning, Buttons::Ok, Answer::Ok, MB_ICONWARNING | MB_OK | rtl},
      {Icon::Warning, Buttons::YesNo, Answer::No, MB_YESNO | MB_ICONWARNING | MB_DEFBUTTON2 | rtl},
      {Icon::Information, Buttons::YesNo, Answer::Yes, MB_YESNO | MB_ICONINFORMATION | rtl},
      {Icon::Error, Buttons::Ok, Answer::Ok, MB_ICONERROR | rtl},
  };
  for (const auto& c : cases) EXPECT_EQ(win::messageBoxStyle(c.icon, c.buttons, c.preselected), c.style);
}

TEST(WindowsMessageBoxes, HeadlessFormTakesThePreselectedAnswer) {
  // Standard input is no console here (a pipe or nothing).
  EXPECT_EQ(win::headlessAsk("هل تريد إزالة Qalvero Ads من هذا الجهاز؟", Buttons::YesNo, Answer::No), Answer::No);
  EXPECT_EQ(win::headlessAsk("question", Buttons::YesNo, Answer::Yes), Answer::Yes);
  EXPECT_EQ(win::headlessAsk("warning", Buttons::Ok, Answer::Ok), Answer::Ok);
}

}  // namespace
}  // namespace qa::platform
