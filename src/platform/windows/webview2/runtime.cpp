/*
 * Makes sure the WebView2 runtime is installed, and offers to download and install it when it is
 * not. ensureWebView2 checks the registry, asks the user, runs the install step and checks the
 * registry again; that second check, not the installer's result, decides the answer.
 * installWebView2 takes the file through a fixed order: fresh file, download, reopening for
 * reading, signature check, run, delete. Steps report failure through Status or Result, and
 * ensureWebView2 writes it to the log.
 */
#include "platform/windows/webview2/runtime.hpp"

// First: the other system headers need its types.
#include <windows.h>

#include <softpub.h>
#include <wincrypt.h>
#include <winhttp.h>
#include <wintrust.h>

#include <array>
#include <chrono>
#include <cstdint>
#include <fstream>
#include <iterator>
#include <nlohmann/json.hpp>
#include <vector>

#include "platform/log_writer.hpp"
#include "platform/platform.hpp"
#include "platform/windows/webview2/loader.hpp"
#include "platform/windows/win_text.hpp"

namespace qa::platform::win::webview2 {

namespace fs = std::filesystem;

namespace {

// Serves both as the timeout of the single WinHTTP steps and as the deadline for the whole read
// loop in download.
constexpr auto kDownloadLimit = std::chrono::seconds(180);

// The owner of an open WinHTTP handle.
struct Internet {
  HINTERNET h = nullptr;
  explicit Internet(HINTERNET handle) : h(handle) {}
  Internet(const Internet&) = delete;
  Internet& operator=(const Internet&) = delete;
  ~Internet() {
    if (h != nullptr) ::WinHttpCloseHandle(h);
  }
};

std::string lower(std::string s) {
  // Changes ASCII letters only, so the result does not depend on the locale.
  for (char& c : s) c = (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c;
  return s;
}

// https, or plain http to this machine only.
bool acceptableAddress(const std::string& address) {
  const auto rest = address.find("://");
  if (rest == std::string::npos) return false;
  const std::string scheme = lower(address.substr(0, rest));
  std::string host = address.substr(rest + 3);
  host = host.substr(0, host.find_first_of("/?#"));
  // Text before an '@' is a user name, not the host: in "localhost@other" the host is other. Such
  // addresses are refused under either scheme.
  if (host.empty() || host.find('@') != std::string::npos) return false;
  if (scheme == "https") return true;
  if (scheme != "http") return false;
  // Cuts off the port. "localhost:8080" becomes "localhost", and "[::1]:8080" becomes "[::1]"
  // because a bracketed address has colons of its own. With the closing bracket missing, npos + 1
  // wraps to 0, the host becomes empty and is refused.
  host = lower(host.starts_with("[") ? host.substr(0, host.find(']') + 1) : host.substr(0, host.find(':')));
  return host == "127.0.0.1" || host == "localhost" || host == "[::1]";
}

// A new file of a name nobody could have guessed or planted, open for
// writing by this process alone.
Result<std::pair<fs::path, Handle>> freshFile() {
  wchar_t temp[MAX_PATH + 1] = {};
  const DWORD n = ::GetTempPathW(MAX_PATH + 1, temp);
  // A result above MAX_PATH is the size that would have been needed, not the length of a path that
  // was written.
  if (n == 0 || n > MAX_PATH) return winError("temporary folder");
  std::array<std::uint8_t, 12> bytes{};
  if (auto r = randomBytes(bytes); !r) return fail(r.error());
  std::wstring name = L"qalvero-webview2-";
  // Each byte becomes two hex digits, high half first, so 0xA7 gives "a7" and the 12 bytes give 24
  // characters.
  for (const auto b : bytes) {
    constexpr wchar_t digits[] = L"0123456789abcdef";
    name += digits[b >> 4];
    name += digits[b & 15];
  }
  const fs::path path = fs::path(temp) / (name + L".exe");
  // CREATE_NEW fails if the name already exists, so an existing file is never opened or
  // overwritten. The share mode of 0 keeps others from opening the file until the writer is
  // closed.
  Handle h(::CreateFileW(path.c_str(), GENERIC_WRITE, 0, nullptr, CREATE_NEW, FILE_ATTRIBUTE_TEMPORARY, nullptr));
  if (!h.valid()) return winError("create " + pathText(path));
  return std::pair{path, std::move(h)};
}

Status download(const std::string& address, HANDLE file) {
  const auto deadline = std::chrono::steady_clock::now() + kDownloadLimit;
  const std::wstring url = wide(address);
  URL_COMPONENTS parts{};
  parts.dwStructSize = sizeof parts;
  // A length of -1 asks WinHttpCrackUrl for pointers into url instead of copies. The parts are not
  // null-terminated, so they are copied below by length, and url must stay unchanged until then.
  parts.dwSchemeLength = parts.dwHostNameLength = parts.dwUrlPathLength = parts.dwExtraInfoLength = DWORD(-1);
  if (!::WinHttpCrackUrl(url.c_str(), 0, 0, &parts)) return winError("download");
  const std::wstring host(parts.lpszHostName, parts.dwHostNameLength);
  // The extra part holds the query, which would be lost if only the path were requested.
  const std::wstring target = std::wstring(parts.lpszUrlPath, parts.dwUrlPathLength) +
                              std::wstring(parts.lpszExtraInfo, parts.dwExtraInfoLength);

  // The system's proxy settings (Windows 8.1 and later), else the machine's.
  Internet session(::WinHttpOpen(L"Qalvero Ads", WINHTTP_ACCESS_TYPE_AUTOMATIC_PROXY, WINHTTP_NO_PROXY_NAME,
                                 WINHTTP_NO_PROXY_BYPASS, 0));
  if (session.h == nullptr) {
    session.h = ::WinHttpOpen(L"Qalvero Ads", WINHTTP_ACCESS_TYPE_DEFAULT_PROXY, WINHTTP_NO_PROXY_NAME,
                              WINHTTP_NO_PROXY_BYPASS, 0);
  }
  if (session.h == nullptr) return winError("download");
  // The 180 seconds become 180000 milliseconds and apply separately to resolving, connecting,
  // sending and receiving.
  const int limit = static_cast<int>(std::chrono::milliseconds(kDownloadLimit).count());
  ::WinHttpSetTimeouts(session.h, limit, limit, limit, limit);
  Internet connection(::WinHttpConnect(session.h, host.c_str(), parts.nPort, 0));
  if (connection.h == nullptr) return winError("download");
  // Declared after the session and the connection, so it is closed before them when the function
  // returns.
  Internet request(::WinHttpOpenRequest(connection.h, L"GET", target.c_str(), nullptr, WINHTTP_NO_REFERER,
                                        WINHTTP_DEFAULT_ACCEPT_TYPES,
                                        parts.nScheme == INTERNET_SCHEME_HTTPS ? WINHTTP_FLAG_SECURE : 0));
  if (request.h == nullptr) return winError("download");
  // Microsoft's link redirects to its download servers; WinHTTP follows
  // that itself, never from https down to http.
  if (!::WinHttpSendRequest(request.h, WINHTTP_NO_ADDITIONAL_HEADERS, 0, WINHTTP_NO_REQUEST_DATA, 0, 0, 0) ||
      !::WinHttpReceiveResponse(request.h, nullptr)) {
    return winError("download");
  }
  DWORD status = 0;
  DWORD size = sizeof status;
  if (!::WinHttpQueryHeaders(request.h, WINHTTP_QUERY_STATUS_CODE | WINHTTP_QUERY_FLAG_NUMBER,
                             WINHTTP_HEADER_NAME_BY_INDEX, &status, &size, WINHTTP_NO_HEADER_INDEX)) {
    return winError("download");
  }
  // Anything but 200 is refused, or the body of an error page would be saved as the installer.
  if (status != 200) return fail("download: HTTP " + std::to_string(status));
  std::vector<char> buf(64 * 1024);
  for (;;) {
    // The WinHTTP timeouts restart with each step, so a server sending a little at a time could go
    // on for long without this check.
    if (std::chrono::steady_clock::now() > deadline) return fail("download: timed out");
    DWORD got = 0;
    if (!::WinHttpReadData(request.h, buf.data(), static_cast<DWORD>(buf.size()), &got)) return winError("download");
    // A successful read of zero bytes marks the end of the body.
    if (got == 0) return {};
    DWORD written = 0;
    if (!::WriteFile(file, buf.data(), got, &written, nullptr) || written != got) return winError("download: write");
  }
}

// Runs the installer and waits for it, at most `limit`; its exit status
// decides the outcome. One still running then is left to finish by itself
// (the registry decides afterwards): the window's start never waits without
// end on another program.
Status runInstaller(const fs::path& exe, std::chrono::milliseconds limit) {
  // The path is quoted because the temporary folder may contain spaces. The line is a non-const
  // string because CreateProcessW may write to its buffer.
  std::wstring line = quoteArgument(exe.native()) + L" /install";
  STARTUPINFOW si{};
  si.cb = sizeof si;
  PROCESS_INFORMATION pi{};
  if (!::CreateProcessW(exe.c_str(), line.data(), nullptr, nullptr, FALSE, 0, nullptr, nullptr, &si, &pi)) {
    return winError("start the installer");
  }
  // The owners close both handles on every return. Closing them does not stop the installer, which
  // is why it can go on after a timeout.
  Handle process(pi.hProcess);
  Handle thread(pi.hThread);
  const DWORD waited = ::WaitForSingleObject(process.get(), static_cast<DWORD>(limit.count()));
  // For a limit of 90000 milliseconds the message says 90 s; the division drops any part of a
  // second.
  if (waited == WAIT_TIMEOUT) {
    return fail("installer: still running after " + std::to_string(limit.count() / 1000) + " s");
  }
  if (waited != WAIT_OBJECT_0) return winError("installer: wait");
  DWORD code = 0;
  if (!::GetExitCodeProcess(process.get(), &code)) return winError("installer");
  if (code != 0) return fail("installer: exit status " + std::to_string(code));
  return {};
}

}  // namespace

std::optional<std::string> installedVersion() {
  const std::wstring id = kRuntimeClientId;
  // The machine's record is read first, then the user's. The 32-bit registry branch is written
  // into the first key, so registryText is called without a view flag.
  const std::pair<HKEY, std::wstring> places[] = {
      {HKEY_LOCAL_MACHINE, L"SOFTWARE\\WOW6432Node\\Microsoft\\EdgeUpdate\\Clients\\" + id},
      {HKEY_CURRENT_USER, L"Software\\Microsoft\\EdgeUpdate\\Clients\\" + id},
  };
  for (const auto& [root, key] : places) {
    const auto pv = registryText(root, key, L"pv");
    // Only the record is read; whether the files exist is not checked here.
    if (pv && !pv->empty() && *pv != L"0.0.0.0") return narrow(*pv);
  }
  return std::nullopt;
}

bool webView2Installed() {
  const auto version = installedVersion();
  if (version) logLine("WebView2 " + *version);
  return version.has_value();
}

std::string downloadAddress(const fs::path& dataDir) {
  const std::string fallback = QA_WEBVIEW2_DOWNLOAD;
  std::ifstream in(dataDir / L"settings.json", std::ios::binary);
  if (!in) return fallback;
  // With exceptions off, broken JSON gives a discarded value, which is not an object and leads to
  // the fallback.
  const auto j = nlohmann::json::parse(std::istreambuf_iterator<char>(in), {}, nullptr, false);
  if (!j.is_object()) return fallback;
  const auto it = j.find("webView2Download");
  // A missing file, a missing key and null mean no choice was made, so the fallback is used
  // silently. A value of the wrong type or an unacceptable address is logged as well.
  if (it == j.end() || it->is_null()) return fallback;
  if (it->is_string() && acceptableAddress(it->get<std::string>())) return it->get<std::string>();
  logLine("settings.json: webView2Download must be https (or http on a loopback host); using " + fallback);
  return fallback;
}

Status verifySigner(HANDLE file, const fs::path& path, const std::wstring& signer) {
  WINTRUST_FILE_INFO info{};
  info.cbStruct = sizeof info;
  info.pcwszFilePath = path.c_str();
  // The check reads through the handle the caller holds open, so it covers the same file that is
  // run later.
  info.hFile = file;
  WINTRUST_DATA data{};
  data.cbStruct = sizeof data;
  data.dwUIChoice = WTD_UI_NONE;
  // Revocation lists are not fetched: a proxy that blocks them would refuse
  // Microsoft's own installer, and the chain and its timestamps still count.
  data.fdwRevocationChecks = WTD_REVOKE_NONE;
  data.dwUnionChoice = WTD_CHOICE_FILE;
  data.pFile = &info;
  // Leaves the result in hWVTStateData so the signer can be read from it. The provider, signer and
  // certificate pointers below belong to that state and are valid only until the close call.
  data.dwStateAction = WTD_STATEACTION_VERIFY;
  GUID action = WINTRUST_ACTION_GENERIC_VERIFY_V2;
  const LONG trust = ::WinVerifyTrust(static_cast<HWND>(INVALID_HANDLE_VALUE), &action, &data);

  // A default Status means success, so it stays that way only if none of the checks below sets an
  // error.
  Status outcome;
  if (trust != ERROR_SUCCESS) {
    outcome = winError("signature", static_cast<DWORD>(trust));
  } else {
    std::wstring name;
    CRYPT_PROVIDER_DATA* provider = ::WTHelperProvDataFromStateData(data.hWVTStateData);
    CRYPT_PROVIDER_SGNR* signerInfo =
        provider != nullptr ? ::WTHelperGetProvSignerFromChain(provider, 0, FALSE, 0) : nullptr;
    if (signerInfo != nullptr && signerInfo->csCertChain > 0 && signerInfo->pasCertChain != nullptr &&
        signerInfo->pasCertChain[0].pCert != nullptr) {
      PCCERT_CONTEXT cert = signerInfo->pasCertChain[0].pCert;
      // The length counts the closing null. The name "Ab" gives 3, is read into 3 characters and
      // then cut to 2; an empty name gives 1 and is skipped.
      const DWORD n = ::CertGetNameStringW(cert, CERT_NAME_SIMPLE_DISPLAY_TYPE, 0, nullptr, nullptr, 0);
      if (n > 1) {
        name.resize(n);
        ::CertGetNameStringW(cert, CERT_NAME_SIMPLE_DISPLAY_TYPE, 0, nullptr, name.data(), n);
        name.resize(n - 1);
      }
    }
    // The chain's own trust errors are looked at too: Wine's policy check
    // lets a self-signed certificate through, which Windows refuses.
    constexpr DWORD kUnchecked = CERT_TRUST_REVOCATION_STATUS_UNKNOWN | CERT_TRUST_IS_OFFLINE_REVOCATION;
    // The two revocation bits are masked out because no revocation lists were asked for, and they
    // would otherwise fail the check. A missing chain counts as a partial one, so it is refused
    // too.
    const DWORD chainErrors = signerInfo != nullptr && signerInfo->pChainContext != nullptr
                                  ? signerInfo->pChainContext->TrustStatus.dwErrorStatus & ~kUnchecked
                                  : CERT_TRUST_IS_PARTIAL_CHAIN;
    if (chainErrors != CERT_TRUST_NO_ERROR) {
      outcome =
          fail("signature: the signer's certificate is not trusted (chain status " + std::to_string(chainErrors) + ")");
    } else if (name != signer) {
      // The comparison is exact, including case and spaces. A certificate with a valid chain but
      // another name ends here.
      outcome = fail("signature: signed by \"" + narrow(name) + "\", not " + narrow(signer));
    }
  }
  // Frees the state kept by the verify call. It is reached after failures as well, since the
  // branches above set outcome instead of returning.
  data.dwStateAction = WTD_STATEACTION_CLOSE;
  ::WinVerifyTrust(static_cast<HWND>(INVALID_HANDLE_VALUE), &action, &data);
  return outcome;
}

Status installWebView2(const std::string& address, const std::wstring& signer,
                       std::chrono::milliseconds installerLimit) {
  // Checked again although downloadAddress has done so, because callers can pass any address.
  if (!acceptableAddress(address)) return fail("download: not an https address");
  auto fresh = freshFile();
  if (!fresh) return fail(fresh.error());
  auto& [path, writer] = *fresh;
  // Call this only after the file's handle is closed. Neither the writer nor the reader shares
  // deletion, so DeleteFileW would fail while one of them is open.
  const auto removeFile = [&path] { ::DeleteFileW(path.c_str()); };

  if (auto got = download(address, writer.get()); !got) {
    writer.reset();
    removeFile();
    return got;
  }
  // The writer must be closed first: the reader below does not share writing, so it could not be
  // opened beside a handle that writes.
  writer.reset();
  // Read-only from here, and nobody else may write or swap the file until it
  // has run: what is checked is what runs.
  Handle reader(::CreateFileW(path.c_str(), GENERIC_READ, FILE_SHARE_READ, nullptr, OPEN_EXISTING, 0, nullptr));
  if (!reader.valid()) {
    auto err = winError("open " + pathText(path));
    removeFile();
    return err;
  }
  if (auto trusted = verifySigner(reader.get(), path, signer); !trusted) {
    reader.reset();
    removeFile();
    return trusted;
  }
  // The reader stays open during the run and still shares reading, which lets the system load the
  // program from the file.
  Status ran = runInstaller(path, installerLimit);
  reader.reset();
  removeFile();
  return ran;
}

// The question and the install step are passed in, so this sequence can run without a real dialog
// or download. It returns true only when the registry shows a version.
bool ensureWebView2(const AskUser& askUser, const std::function<Status()>& install) {
  if (webView2Installed()) return true;
  logLine("WebView2 is missing");
  const Answer answer = askUser("يحتاج Qalvero مكوّنًا مجانيًا من Microsoft لفتح نافذته (WebView2).\nهل تريد تثبيته الآن؟",
                                Icon::Information, Buttons::YesNo, Answer::Yes);
  if (answer != Answer::Yes) return false;
  // A failure is only logged. An installer that timed out or gave a nonzero status may still have
  // registered the runtime, which the next check finds out.
  if (auto installed = install(); !installed) logLine("WebView2 install: " + installed.error().message());
  if (webView2Installed()) return true;
  askUser("لم يكتمل تثبيت مكوّن WebView2. تحقق من الإنترنت ثم أعد فتح Qalvero.", Icon::Warning, Buttons::Ok, Answer::Ok);
  return false;
}

bool ensureWebView2() {
  // The settings are read inside the function passed as install, so only after the user has
  // agreed.
  return ensureWebView2(&ask, [] { return installWebView2(downloadAddress(dataDir())); });
}

}  // namespace qa::platform::win::webview2
