// Finding the WebView2 runtime through the registry, the download setting,
// and the installer download: refused unless Microsoft's signature holds,
// and a refused file is deleted without ever running.

#include <gtest/gtest.h>

// First: the other system headers need its types.
#include <windows.h>

#include <wincrypt.h>
#include <winsock2.h>

#include <algorithm>
#include <atomic>
#include <fstream>
#include <iterator>
#include <mutex>
#include <thread>

#include "core/log.hpp"
#include "platform/platform.hpp"
#include "platform/windows/webview2/loader.hpp"
#include "platform/windows/webview2/runtime.hpp"
#include "windows/test_folder.hpp"

namespace qa::platform::win::webview2 {
namespace {

namespace fs = std::filesystem;

const std::wstring kId = L"{F3017226-FE2A-4295-8BDF-00C3A9A7E4C5}";
const std::wstring kMachineClients = L"SOFTWARE\\WOW6432Node\\Microsoft\\EdgeUpdate\\Clients\\" + kId;
const std::wstring kUserClients = L"Software\\Microsoft\\EdgeUpdate\\Clients\\" + kId;
const std::wstring kClientState = L"SOFTWARE\\Microsoft\\EdgeUpdate\\ClientState\\" + kId;

// Registry values of one test; the keys are removed afterwards.
class Registry {
 public:
  // Starts from none of the runtime's records (a prefix may hold some from
  // an earlier run).
  Registry() {
    ::RegDeleteKeyExW(HKEY_LOCAL_MACHINE, kMachineClients.c_str(), 0, 0);
    ::RegDeleteKeyExW(HKEY_CURRENT_USER, kUserClients.c_str(), 0, 0);
    ::RegDeleteKeyExW(HKEY_CURRENT_USER, kClientState.c_str(), KEY_WOW64_32KEY, 0);
    ::RegDeleteKeyExW(HKEY_LOCAL_MACHINE, kClientState.c_str(), KEY_WOW64_32KEY, 0);
  }
  ~Registry() {
    for (const auto& [root, key, view] : made_) {
      ::RegDeleteKeyExW(root, key.c_str(), view, 0);
    }
  }
  void set(HKEY root, const std::wstring& key, const wchar_t* name, const std::wstring& value, REGSAM view = 0) {
    HKEY k = nullptr;
    ASSERT_EQ(::RegCreateKeyExW(root, key.c_str(), 0, nullptr, 0, KEY_SET_VALUE | view, nullptr, &k, nullptr),
              ERROR_SUCCESS);
    ::RegSetValueExW(k, name, 0, REG_SZ, reinterpret_cast<const BYTE*>(value.c_str()),
                     static_cast<DWORD>((value.size() + 1) * sizeof(wchar_t)));
    ::RegCloseKey(k);
    made_.emplace_back(root, key, view);
  }

 private:
  std::vector<std::tuple<HKEY, std::wstring, REGSAM>> made_;
};

void touch(const fs::path& p) {
  fs::create_directories(p.parent_path());
  std::ofstream(p) << "x";
}

TEST(WebView2Runtime, TheRegistryRecordsDecideWhetherItIsInstalled) {
  struct Case {
    const char* what;
    const wchar_t* machine;  // nullptr: no value
    const wchar_t* user;
    std::optional<std::string> version;
  };
  const Case cases[] = {
      {"neither place", nullptr, nullptr, std::nullopt},
      {"removed runtimes leave 0.0.0.0", L"0.0.0.0", L"0.0.0.0", std::nullopt},
      {"an empty version", L"", nullptr, std::nullopt},
      {"the user's own install", nullptr, L"131.0.2903.70", "131.0.2903.70"},
      {"machine-wide", L"130.0.1", nullptr, "130.0.1"},
      {"machine-wide first", L"130.0.1", L"131.0.2", "130.0.1"},
      {"a removed machine-wide one does not hide the user's", L"0.0.0.0", L"131.0.2", "131.0.2"},
  };
  for (const auto& k : cases) {
    SCOPED_TRACE(k.what);
    Registry reg;
    if (k.machine != nullptr) reg.set(HKEY_LOCAL_MACHINE, kMachineClients, L"pv", k.machine);
    if (k.user != nullptr) reg.set(HKEY_CURRENT_USER, kUserClients, L"pv", k.user);
    EXPECT_EQ(installedVersion(), k.version);
  }
}

TEST(WebView2Runtime, TheLoaderBesideTheProgramComesFirstThenTheRegistrysFolder) {
  test::TempFolder tmp;
  const fs::path exeFolder = tmp.path() / L"برنامج";
  const fs::path runtime = tmp.path() / L"EdgeWebView" / L"131.0.2903.70";
  const fs::path embedded = runtime / L"EBWebView" / L"x64" / L"EmbeddedBrowserWebView.dll";
  fs::create_directories(exeFolder);

  Registry reg;
  EXPECT_FALSE(findRuntime(exeFolder).has_value());

  // A folder named but without the runtime's library in it is no runtime.
  reg.set(HKEY_CURRENT_USER, kClientState, L"EBWebView", runtime.native(), KEY_WOW64_32KEY);
  EXPECT_FALSE(findRuntime(exeFolder).has_value());

  touch(embedded);
  auto found = findRuntime(exeFolder);
  ASSERT_TRUE(found.has_value());
  EXPECT_EQ(found->kind, RuntimeLibrary::Kind::Embedded);
  EXPECT_EQ(found->dll, embedded);

  touch(exeFolder / L"WebView2Loader.dll");
  found = findRuntime(exeFolder);
  ASSERT_TRUE(found.has_value());
  EXPECT_EQ(found->kind, RuntimeLibrary::Kind::Loader);
  EXPECT_EQ(found->dll, exeFolder / L"WebView2Loader.dll");
}

TEST(WebView2Runtime, TheDownloadAddressIsAnInstallationSetting) {
  const std::string microsoft = "https://go.microsoft.com/fwlink/p/?LinkId=2124703";
  struct Case {
    const char* settings;  // nullptr: no file
    std::string address;
    bool logged;
  };
  const Case cases[] = {
      {nullptr, microsoft, false},
      {R"({"ui":"window"})", microsoft, false},
      {R"({"webView2Download":"https://mirror.example/wv2.exe"})", "https://mirror.example/wv2.exe", false},
      {R"({"webView2Download":"http://127.0.0.1:8080/download/x"})", "http://127.0.0.1:8080/download/x", false},
      {R"({"webView2Download":"http://mirror.example/wv2.exe"})", microsoft, true},
      {R"({"webView2Download":"http://127.0.0.1@evil.example/"})", microsoft, true},
      {R"({"webView2Download":42})", microsoft, true},
      {R"(not json)", microsoft, false},
  };
  for (const auto& k : cases) {
    SCOPED_TRACE(k.settings == nullptr ? "no file" : k.settings);
    test::TempFolder tmp;
    if (k.settings != nullptr) std::ofstream(tmp.path() / L"settings.json") << k.settings;
    std::atomic<bool> logged{false};
    platform::setLogWriter([](std::string_view line) { log::line(line); });  // as start-up does
    log::setWatcher([&logged](std::string_view line) {
      if (line.find("webView2Download") != std::string_view::npos) logged = true;
    });
    EXPECT_EQ(downloadAddress(tmp.path()), k.address);
    log::setWatcher(nullptr);
    EXPECT_EQ(logged.load(), k.logged);
  }
}

// Signed copies of a small program, made by tests/windows/run with a test
// root of its own (QA_SIGNING_DIR): signed by "Microsoft Corporation" and by
// "Another Signer" under that root, a self-signed "Microsoft Corporation",
// the Microsoft-named one with a byte changed after signing, and the
// program unsigned.
fs::path signingDir() { return environment(L"QA_SIGNING_DIR"); }

// Trusts the test root on this machine for as long as it lives.
class TrustedTestRoot {
 public:
  explicit TrustedTestRoot(const fs::path& der) {
    std::ifstream in(der, std::ios::binary);
    const std::string bytes(std::istreambuf_iterator<char>(in), {});
    store_ = ::CertOpenStore(CERT_STORE_PROV_SYSTEM_W, 0, 0, CERT_SYSTEM_STORE_LOCAL_MACHINE, L"Root");
    if (store_ == nullptr) return;
    ::CertAddEncodedCertificateToStore(store_, X509_ASN_ENCODING, reinterpret_cast<const BYTE*>(bytes.data()),
                                       static_cast<DWORD>(bytes.size()), CERT_STORE_ADD_REPLACE_EXISTING, &cert_);
    if (cert_ == nullptr) return;
    // Wine's chain engine trusts only the build machine's roots, whatever
    // is added to its stores; there a signature under the test root cannot
    // pass, and only the refusals are checked.
    CERT_CHAIN_PARA para{};
    para.cbSize = sizeof para;
    PCCERT_CHAIN_CONTEXT chain = nullptr;
    if (::CertGetCertificateChain(nullptr, cert_, nullptr, nullptr, &para, 0, nullptr, &chain)) {
      trusted_ = (chain->TrustStatus.dwErrorStatus & CERT_TRUST_IS_UNTRUSTED_ROOT) == 0;
      ::CertFreeCertificateChain(chain);
    }
  }
  ~TrustedTestRoot() {
    if (cert_ != nullptr) ::CertDeleteCertificateFromStore(cert_);  // frees it too
    if (store_ != nullptr) ::CertCloseStore(store_, 0);
  }
  bool ok() const { return cert_ != nullptr; }
  bool trusted() const { return trusted_; }

 private:
  bool trusted_ = false;
  HCERTSTORE store_ = nullptr;
  PCCERT_CONTEXT cert_ = nullptr;
};

Status verifyFile(const fs::path& p, const std::wstring& signer) {
  Handle h(::CreateFileW(p.c_str(), GENERIC_READ, FILE_SHARE_READ, nullptr, OPEN_EXISTING, 0, nullptr));
  if (!h.valid()) return fail("cannot open " + pathText(p));
  return verifySigner(h.get(), p, signer);
}

TEST(WebView2Installer, OnlyAValidSignatureOfTheNamedSignerPasses) {
  const fs::path dir = signingDir();
  if (dir.empty()) GTEST_SKIP() << "QA_SIGNING_DIR is not set (tests/windows/run makes the signed files)";
  TrustedTestRoot root(dir / L"root.cer");
  ASSERT_TRUE(root.ok());
  struct Case {
    const wchar_t* file;
    const wchar_t* signer;
    bool passes;
  };
  const Case cases[] = {
      {L"microsoft.exe", L"Microsoft Corporation", true},   {L"microsoft.exe", L"Microsoft", false},
      {L"another.exe", L"Microsoft Corporation", false},    {L"another.exe", L"Another Signer", true},
      {L"selfsigned.exe", L"Microsoft Corporation", false}, {L"tampered.exe", L"Microsoft Corporation", false},
      {L"unsigned.exe", L"Microsoft Corporation", false},
  };
  for (const auto& k : cases) {
    const Status s = verifyFile(dir / k.file, k.signer);
    EXPECT_EQ(s.has_value(), k.passes && root.trusted())
        << narrow(k.file) << " as " << narrow(k.signer) << ": " << (s ? std::string("passed") : s.error().message());
  }
}

// Serves `body` with `status` to every GET on a loopback port until it goes.
// Every wait has a limit: the listener is polled, so the end never depends on
// closing a socket that another thread is blocked on, and a client that
// connects and sends nothing is given up after a few seconds.
class OneFileServer {
 public:
  OneFileServer(std::string body, int status) : body_(std::move(body)), status_(status) {
    WSADATA wsa;
    ::WSAStartup(MAKEWORD(2, 2), &wsa);
    listener_ = ::socket(AF_INET, SOCK_STREAM, IPPROTO_TCP);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::bind(listener_, reinterpret_cast<sockaddr*>(&a), sizeof a);
    ::listen(listener_, 4);
    int len = sizeof a;
    ::getsockname(listener_, reinterpret_cast<sockaddr*>(&a), &len);
    port_ = ntohs(a.sin_port);
    thread_ = std::thread([this] { serve(); });
  }
  ~OneFileServer() {
    stop_ = true;
    thread_.join();
    ::closesocket(listener_);
  }
  std::string address() const { return "http://127.0.0.1:" + std::to_string(port_) + "/download/wv2"; }
  int requests() const { return requests_; }

 private:
  void serve() {
    while (!stop_) {
      fd_set ready;
      FD_ZERO(&ready);
      FD_SET(listener_, &ready);
      timeval tick{0, 100 * 1000};
      if (::select(0, &ready, nullptr, nullptr, &tick) != 1) continue;
      SOCKET c = ::accept(listener_, nullptr, nullptr);
      if (c == INVALID_SOCKET) continue;
      const DWORD limitMs = 10000;
      ::setsockopt(c, SOL_SOCKET, SO_RCVTIMEO, reinterpret_cast<const char*>(&limitMs), sizeof limitMs);
      ::setsockopt(c, SOL_SOCKET, SO_SNDTIMEO, reinterpret_cast<const char*>(&limitMs), sizeof limitMs);
      std::string head;
      char buf[4096];
      while (head.find("\r\n\r\n") == std::string::npos) {
        const int n = ::recv(c, buf, sizeof buf, 0);
        if (n <= 0) break;
        head.append(buf, static_cast<std::size_t>(n));
      }
      ++requests_;
      const std::string answer = "HTTP/1.1 " + std::to_string(status_) +
                                 " X\r\nContent-Length: " + std::to_string(body_.size()) +
                                 "\r\nConnection: close\r\n\r\n" + body_;
      ::send(c, answer.data(), static_cast<int>(answer.size()), 0);
      ::shutdown(c, SD_SEND);
      ::closesocket(c);
    }
  }

  std::string body_;
  int status_;
  SOCKET listener_ = INVALID_SOCKET;
  int port_ = 0;
  std::atomic<int> requests_{0};
  std::atomic<bool> stop_{false};
  std::thread thread_;
};

// What an installer run by the download left in the temporary folder.
std::vector<fs::path> installerTraces() {
  std::vector<fs::path> out;
  for (const auto& e : fs::directory_iterator(fs::temp_directory_path())) {
    if (e.path().filename().wstring().starts_with(L"qalvero-webview2-")) out.push_back(e.path());
  }
  return out;
}

std::string readAll(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

TEST(WebView2Installer, ADownloadedFileRunsOnlyWhenMicrosoftSignedIt) {
  const fs::path dir = signingDir();
  if (dir.empty()) GTEST_SKIP() << "QA_SIGNING_DIR is not set (tests/windows/run makes the signed files)";
  TrustedTestRoot root(dir / L"root.cer");
  ASSERT_TRUE(root.ok());
  for (const auto& old : installerTraces()) fs::remove(old);

  // Each served program writes its command line beside itself when it runs.
  struct Case {
    const wchar_t* file;
    int status;
    const char* error;  // nullptr: runs
  };
  const Case cases[] = {
      {L"unsigned.exe", 200, "signature"},
      {L"tampered.exe", 200, "signature"},
      {L"another.exe", 200, "signature"},
      {L"selfsigned.exe", 200, "signature"},
      {L"microsoft.exe", 404, "download: HTTP 404"},
      {L"microsoft.exe", 200, nullptr},
  };
  for (auto k : cases) {
    if (k.error == nullptr && !root.trusted()) k.error = "signature";
    SCOPED_TRACE(narrow(k.file) + " " + std::to_string(k.status));
    OneFileServer server(readAll(dir / k.file), k.status);
    // A limit far under the real one: an installer that hangs under Wine
    // fails this case instead of holding the whole test program.
    const Status s = installWebView2(server.address(), L"Microsoft Corporation", std::chrono::minutes(2));
    EXPECT_EQ(server.requests(), 1);
    const auto traces = installerTraces();
    if (k.error != nullptr) {
      ASSERT_FALSE(s.has_value());
      EXPECT_NE(s.error().message().find(k.error), std::string::npos) << s.error().message();
      EXPECT_TRUE(traces.empty()) << "refused files are deleted and never run";
    } else {
      EXPECT_TRUE(s.has_value()) << s.error().message();
      // Only the run's own record is left: the installer itself is deleted.
      ASSERT_EQ(traces.size(), 1u);
      EXPECT_EQ(traces[0].extension(), L".args");
      EXPECT_TRUE(readAll(traces[0]).ends_with(" /install")) << readAll(traces[0]);
      // A fresh name every time, never a fixed one.
      EXPECT_EQ(traces[0].filename().wstring().size(), std::wstring(L"qalvero-webview2-").size() + 24 + 9);
      fs::remove(traces[0]);
    }
  }
}

TEST(WebView2Installer, OnlyHttpsOrThisMachineIsAskedForTheInstaller) {
  for (const char* address : {"http://example.com/x.exe", "ftp://example.com/x.exe", "file:///C:/x.exe"}) {
    const Status s = installWebView2(address);
    ASSERT_FALSE(s.has_value()) << address;
    EXPECT_TRUE(installerTraces().empty());
  }
}

TEST(WebView2Runtime, IsOfferedWhenMissingAndTheRegistryDecidesAfterTheInstall) {
  const std::string question = "يحتاج Qalvero مكوّنًا مجانيًا من Microsoft لفتح نافذته (WebView2).\nهل تريد تثبيته الآن؟";
  const std::string unfinished = "لم يكتمل تثبيت مكوّن WebView2. تحقق من الإنترنت ثم أعد فتح Qalvero.";
  struct Case {
    const char* what;
    const wchar_t* before;  // the user's pv before; nullptr: none
    Answer answer;
    const wchar_t* installs;  // the pv the install step leaves; nullptr: none
    bool installFails;
    bool ready;
    std::vector<std::string> asked;  // the texts shown, in order
  };
  const Case cases[] = {
      {"present: nothing asked", L"131.0.1", Answer::Yes, nullptr, false, true, {}},
      {"0.0.0.0 is missing; the user declines", L"0.0.0.0", Answer::No, L"131.0.1", false, false, {question}},
      {"installed although the installer failed", nullptr, Answer::Yes, L"131.0.1", true, true, {question}},
      {"the installer succeeded but nothing is there",
       nullptr,
       Answer::Yes,
       nullptr,
       false,
       false,
       {question, unfinished}},
      {"a failed download", nullptr, Answer::Yes, nullptr, true, false, {question, unfinished}},
  };
  for (const auto& k : cases) {
    SCOPED_TRACE(k.what);
    Registry reg;
    if (k.before != nullptr) reg.set(HKEY_CURRENT_USER, kUserClients, L"pv", k.before);
    std::vector<std::string> asked;
    std::vector<std::string> lines;
    platform::setLogWriter([](std::string_view line) { log::line(line); });  // as start-up does
    log::setWatcher([&lines](std::string_view line) { lines.emplace_back(line); });
    int installs = 0;
    const bool ready = ensureWebView2(
        [&](const std::string& text, Icon icon, Buttons buttons, Answer preselected) {
          asked.push_back(text);
          if (text == question) {
            EXPECT_EQ(icon, Icon::Information);
            EXPECT_EQ(buttons, Buttons::YesNo);
            EXPECT_EQ(preselected, Answer::Yes);
            return k.answer;
          }
          EXPECT_EQ(icon, Icon::Warning);
          EXPECT_EQ(buttons, Buttons::Ok);
          return Answer::Ok;
        },
        [&]() -> Status {
          ++installs;
          if (k.installs != nullptr) reg.set(HKEY_CURRENT_USER, kUserClients, L"pv", k.installs);
          if (k.installFails) return fail("download: HTTP 503");
          return {};
        });
    log::setWatcher(nullptr);
    EXPECT_EQ(ready, k.ready);
    EXPECT_EQ(asked, k.asked);
    EXPECT_EQ(installs, k.answer == Answer::Yes && !asked.empty() ? 1 : 0);
    const auto logged = [&lines](std::string_view part) {
      return std::any_of(lines.begin(), lines.end(),
                         [part](const auto& l) { return l.find(part) != std::string::npos; });
    };
    EXPECT_EQ(logged("WebView2 131.0.1"), k.ready);
    EXPECT_EQ(logged("WebView2 install: download: HTTP 503"), k.installFails);
  }
}

}  // namespace
}  // namespace qa::platform::win::webview2
