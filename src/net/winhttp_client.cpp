// The WinHTTP backend of the HTTP client (Windows).
//
// Requests run in WinHTTP's asynchronous mode: the calling thread issues each
// step and waits for its completion in short slices, looking at the context
// in between, so a deadline or a cancellation from another thread ends the
// transfer within one slice by closing the request. Redirects are followed
// here, not by WinHTTP, so every hop passes the protocol rule and the
// credential rule of http_detail.hpp exactly as with the libcurl backend.

// First: the other system headers need its types.
#include <windows.h>

#include <wincrypt.h>
#include <winhttp.h>

#include <algorithm>
#include <cerrno>
#include <condition_variable>
#include <cstdio>
#include <cstring>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <utility>

#include "core/log.hpp"
#include "core/settings.hpp"
#include "core/text.hpp"
#include "net/http_client.hpp"
#include "net/http_detail.hpp"
#include "platform/windows/win_text.hpp"

namespace qa::net {

namespace {

using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;
namespace win = platform::win;

// A transfer waiting on the network wakes this often to look at its context.
constexpr auto contextPoll = 50ms;
constexpr DWORD uploadChunk = 64u << 10;
constexpr DWORD readChunk = 64u << 10;

// WinHTTP keeps its messages in its own module. The security failures get
// words of our own, which say what failed on every Windows version.
std::string winhttpMessage(DWORD code) {
  switch (code) {
    case ERROR_WINHTTP_SECURE_FAILURE:
    case ERROR_WINHTTP_SECURE_CHANNEL_ERROR:
    case ERROR_WINHTTP_SECURE_INVALID_CA:
    case ERROR_WINHTTP_SECURE_CERT_DATE_INVALID:
    case ERROR_WINHTTP_SECURE_CERT_CN_INVALID:
    case ERROR_WINHTTP_SECURE_INVALID_CERT:
    case ERROR_WINHTTP_SECURE_CERT_REVOKED:
    case ERROR_WINHTTP_SECURE_CERT_WRONG_USAGE:
      return "TLS handshake failed: the server's certificate was not accepted (WinHTTP error " + std::to_string(code) +
             ")";
    default: break;
  }
  if (code >= WINHTTP_ERROR_BASE && code <= WINHTTP_ERROR_LAST) {
    wchar_t* buffer = nullptr;
    const DWORD n =
        ::FormatMessageW(FORMAT_MESSAGE_ALLOCATE_BUFFER | FORMAT_MESSAGE_FROM_HMODULE | FORMAT_MESSAGE_IGNORE_INSERTS,
                         ::GetModuleHandleW(L"winhttp.dll"), code, 0, reinterpret_cast<wchar_t*>(&buffer), 0, nullptr);
    std::wstring text = n > 0 && buffer != nullptr ? std::wstring(buffer, n) : std::wstring();
    if (buffer != nullptr) ::LocalFree(buffer);
    while (!text.empty() &&
           (text.back() == L'\n' || text.back() == L'\r' || text.back() == L' ' || text.back() == L'.')) {
      text.pop_back();
    }
    if (!text.empty()) return win::narrow(text);
    switch (code) {
      case ERROR_WINHTTP_TIMEOUT: return "the operation timed out";
      case ERROR_WINHTTP_NAME_NOT_RESOLVED: return "the server name could not be resolved";
      case ERROR_WINHTTP_CANNOT_CONNECT: return "a connection with the server could not be established";
      case ERROR_WINHTTP_CONNECTION_ERROR: return "the connection with the server was reset or ended";
      case ERROR_WINHTTP_INVALID_SERVER_RESPONSE: return "the server returned an invalid or unrecognised answer";
      case ERROR_WINHTTP_SECURE_FAILURE: return "the server's certificate could not be verified";
      case ERROR_WINHTTP_OPERATION_CANCELLED: return "the operation was cancelled";
      default: return "WinHTTP error " + std::to_string(code);
    }
  }
  return win::systemMessage(code);
}

std::wstring header(HINTERNET request, DWORD query) {
  DWORD size = 0;
  ::WinHttpQueryHeaders(request, query, WINHTTP_HEADER_NAME_BY_INDEX, WINHTTP_NO_OUTPUT_BUFFER, &size,
                        WINHTTP_NO_HEADER_INDEX);
  if (::GetLastError() != ERROR_INSUFFICIENT_BUFFER || size == 0) return {};
  std::wstring out(size / sizeof(wchar_t) + 1, L'\0');
  if (!::WinHttpQueryHeaders(request, query, WINHTTP_HEADER_NAME_BY_INDEX, out.data(), &size,
                             WINHTTP_NO_HEADER_INDEX)) {
    return {};
  }
  out.resize(size / sizeof(wchar_t));
  return out;
}

std::string_view trimField(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t' || s.back() == '\r' || s.back() == '\n'))
    s.remove_suffix(1);
  return s;
}

// The answer's header lines after its status line; folded lines joined.
std::vector<Header> parseHeaders(const std::string& raw) {
  std::vector<Header> out;
  std::size_t start = raw.find('\n');
  while (start != std::string::npos && start + 1 < raw.size()) {
    const std::size_t end = raw.find('\n', start + 1);
    std::string_view line(raw.data() + start + 1, (end == std::string::npos ? raw.size() : end) - start - 1);
    start = end;
    while (!line.empty() && (line.back() == '\r' || line.back() == '\n')) line.remove_suffix(1);
    if (line.empty()) continue;
    if (line.front() == ' ' || line.front() == '\t') {
      if (!out.empty()) {
        out.back().value += ' ';
        out.back().value += trimField(line);
      }
    } else if (const auto colon = line.find(':'); colon != std::string_view::npos) {
      out.push_back({std::string(trimField(line.substr(0, colon))), std::string(trimField(line.substr(colon + 1)))});
    }
  }
  return out;
}

struct FileCloser {
  void operator()(std::FILE* f) const { (void)std::fclose(f); }
};
using File = std::unique_ptr<std::FILE, FileCloser>;

// ---- Extra trusted roots ----------------------------------------------------

// The certificates of a caFile. The chain of a server is built by the system
// against its own roots first; only when that fails may it end at one of
// these, and then the system's SSL policy (host name, validity, usage) must
// still hold. Verification is never switched off: WinHTTP is only told to let
// an unknown root through to this check, which runs before the request is
// sent.
class ExtraRoots {
 public:
  ExtraRoots() = default;
  ExtraRoots(const ExtraRoots&) = delete;
  ExtraRoots& operator=(const ExtraRoots&) = delete;
  ~ExtraRoots() {
    if (store_ != nullptr) ::CertCloseStore(store_, 0);
  }

  static Result<std::shared_ptr<const ExtraRoots>> load(const std::string& file) {
    const File f(::_wfopen(win::wide(file).c_str(), L"rb"));
    if (!f) return fail(std::strerror(errno));
    std::string pem;
    char chunk[4096];
    for (std::size_t n; (n = std::fread(chunk, 1, sizeof chunk, f.get())) > 0;) pem.append(chunk, n);
    if (std::ferror(f.get()) != 0) return fail(std::strerror(errno));
    auto roots = std::make_shared<ExtraRoots>();
    roots->store_ = ::CertOpenStore(CERT_STORE_PROV_MEMORY, 0, 0, 0, nullptr);
    if (roots->store_ == nullptr) return fail("out of memory");
    constexpr std::string_view begin = "-----BEGIN CERTIFICATE-----";
    constexpr std::string_view end = "-----END CERTIFICATE-----";
    int count = 0;
    for (std::size_t at = pem.find(begin); at != std::string::npos; at = pem.find(begin, at)) {
      const std::size_t stop = pem.find(end, at);
      if (stop == std::string::npos) return fail("a certificate in it cannot be read");
      const std::string block = pem.substr(at, stop + end.size() - at);
      DWORD size = 0;
      if (!::CryptStringToBinaryA(block.c_str(), static_cast<DWORD>(block.size()), CRYPT_STRING_BASE64HEADER, nullptr,
                                  &size, nullptr, nullptr)) {
        return fail("a certificate in it cannot be read");
      }
      std::vector<BYTE> der(size);
      if (!::CryptStringToBinaryA(block.c_str(), static_cast<DWORD>(block.size()), CRYPT_STRING_BASE64HEADER,
                                  der.data(), &size, nullptr, nullptr) ||
          !::CertAddEncodedCertificateToStore(roots->store_, X509_ASN_ENCODING, der.data(), size,
                                              CERT_STORE_ADD_USE_EXISTING, nullptr)) {
        return fail("a certificate in it cannot be read");
      }
      ++count;
      at = stop + end.size();
    }
    if (count == 0) return fail("it holds no PEM certificate");
    return std::shared_ptr<const ExtraRoots>(std::move(roots));
  }

  // Empty when the server's certificate is good for `host`.
  std::optional<std::string> verify(PCCERT_CONTEXT cert, const std::wstring& host) const {
    HCERTSTORE extra = ::CertOpenStore(CERT_STORE_PROV_COLLECTION, 0, 0, 0, nullptr);
    if (extra == nullptr) return "certificate check: out of memory";
    // Intermediates the server sent, and ours.
    if (cert->hCertStore != nullptr) ::CertAddStoreToCollection(extra, cert->hCertStore, 0, 0);
    ::CertAddStoreToCollection(extra, store_, 0, 0);

    char serverAuth[] = szOID_PKIX_KP_SERVER_AUTH;
    LPSTR usages[] = {serverAuth};
    CERT_CHAIN_PARA para{};
    para.cbSize = sizeof para;
    para.RequestedUsage.dwType = USAGE_MATCH_TYPE_AND;
    para.RequestedUsage.Usage.cUsageIdentifier = 1;
    para.RequestedUsage.Usage.rgpszUsageIdentifier = usages;
    PCCERT_CHAIN_CONTEXT chain = nullptr;
    const BOOL built = ::CertGetCertificateChain(nullptr, cert, nullptr, extra, &para, 0, nullptr, &chain);
    ::CertCloseStore(extra, 0);
    if (!built || chain == nullptr) return "certificate check: no chain could be built";

    // The chain's own trust errors are looked at first: a policy check alone
    // does not refuse every broken chain everywhere (Wine's accepts a chain
    // that stops short of any root).
    constexpr DWORD revocationUnknown = CERT_TRUST_REVOCATION_STATUS_UNKNOWN | CERT_TRUST_IS_OFFLINE_REVOCATION;
    const DWORD errors = chain->TrustStatus.dwErrorStatus & ~revocationUnknown;
    DWORD status = 0;
    if (errors == 0) {
      status = policyStatus(chain, host, 0);  // a root the system trusts
    } else if (errors == CERT_TRUST_IS_UNTRUSTED_ROOT && endsAtExtraRoot(chain)) {
      // Anchored at one of ours: the system does not know that root, and
      // everything else the SSL policy checks must still hold.
      status = policyStatus(chain, host, SECURITY_FLAG_IGNORE_UNKNOWN_CA);
    } else {
      status = static_cast<DWORD>((errors & CERT_TRUST_IS_NOT_TIME_VALID) != 0  ? CERT_E_EXPIRED
                                  : (errors & CERT_TRUST_IS_PARTIAL_CHAIN) != 0 ? CERT_E_CHAINING
                                                                                : CERT_E_UNTRUSTEDROOT);
    }
    std::optional<std::string> problem;
    if (status != 0) problem = "certificate verify failed: " + win::systemMessage(status);
    ::CertFreeCertificateChain(chain);
    return problem;
  }

 private:
  static DWORD policyStatus(PCCERT_CHAIN_CONTEXT chain, const std::wstring& host, DWORD ignore) {
    std::wstring name = host;
    SSL_EXTRA_CERT_CHAIN_POLICY_PARA ssl{};
    ssl.cbSize = sizeof ssl;
    ssl.dwAuthType = AUTHTYPE_SERVER;
    ssl.fdwChecks = ignore;
    ssl.pwszServerName = name.data();
    CERT_CHAIN_POLICY_PARA policy{};
    policy.cbSize = sizeof policy;
    policy.pvExtraPolicyPara = &ssl;
    CERT_CHAIN_POLICY_STATUS result{};
    result.cbSize = sizeof result;
    if (!::CertVerifyCertificateChainPolicy(CERT_CHAIN_POLICY_SSL, chain, &policy, &result)) return ::GetLastError();
    return result.dwError;
  }

  bool endsAtExtraRoot(PCCERT_CHAIN_CONTEXT chain) const {
    if (chain->cChain == 0 || chain->rgpChain[0]->cElement == 0) return false;
    const CERT_SIMPLE_CHAIN* simple = chain->rgpChain[0];
    PCCERT_CONTEXT root = simple->rgpElement[simple->cElement - 1]->pCertContext;
    PCCERT_CONTEXT found = nullptr;
    while ((found = ::CertEnumCertificatesInStore(store_, found)) != nullptr) {
      if (found->cbCertEncoded == root->cbCertEncoded &&
          std::memcmp(found->pbCertEncoded, root->pbCertEncoded, root->cbCertEncoded) == 0) {
        ::CertFreeCertificateContext(found);
        return true;
      }
    }
    return false;
  }

  HCERTSTORE store_ = nullptr;
};

// ---- Addresses --------------------------------------------------------------

// An address as WinHTTP will use it, checked against the protocol rule.
struct Target {
  std::string scheme;
  std::wstring host;  // as WinHTTP connects to it (IPv6 without brackets)
  INTERNET_PORT port = 0;
  std::wstring pathAndQuery;
  detail::Authority authority;
  bool loopback = false;
};

std::string schemeOf(const std::string& address) {
  const auto s = address.find("://");
  if (s == std::string::npos)
    return address.find(':') == std::string::npos ? "" : asciiLower(address.substr(0, address.find(':')));
  return asciiLower(address.substr(0, s));
}

Result<Target> parseTarget(const std::string& address, std::string_view method) {
  const std::string prefix = detail::failurePrefix(method, address);
  const std::string scheme = schemeOf(address);
  if (scheme != "http" && scheme != "https") {
    if (scheme.empty()) return fail(prefix + "unsupported protocol scheme \"\"");
    return fail(prefix + "unsupported protocol scheme \"" + scheme + "\"");
  }
  // The parts are read here and handed to WinHTTP one by one (host and port
  // to WinHttpConnect, path and query to WinHttpOpenRequest), so what is
  // checked below is exactly what is connected to.
  std::string rest = address.substr(address.find("://") + 3);
  const auto pathStart = rest.find_first_of("/?#");
  std::string authority = rest.substr(0, pathStart);
  std::string path = pathStart == std::string::npos ? std::string() : rest.substr(pathStart);
  path = path.substr(0, path.find('#'));  // the fragment is never sent
  if (path.empty() || path.front() != '/') path.insert(0, "/");
  if (const auto at = authority.rfind('@'); at != std::string::npos) authority = authority.substr(at + 1);

  std::string host;
  std::string portText;
  bool hostOk = true;
  if (authority.starts_with("[")) {
    const auto close = authority.find(']');
    if (close == std::string::npos) return fail(prefix + "malformed address");
    host = asciiLower(authority.substr(0, close + 1));
    if (close + 1 < authority.size()) {
      if (authority[close + 1] != ':') return fail(prefix + "malformed address");
      portText = authority.substr(close + 2);
    }
    hostOk = host.size() > 2 && host.find_first_not_of("0123456789abcdef:.", 1) == host.size() - 1;
  } else {
    const auto colon = authority.find(':');
    host = asciiLower(authority.substr(0, colon));
    if (colon != std::string::npos) portText = authority.substr(colon + 1);
    hostOk = host.find_first_not_of("abcdefghijklmnopqrstuvwxyz0123456789-._") == std::string::npos;
  }
  if (!hostOk) return fail(prefix + "malformed address");
  unsigned long port = scheme == "https" ? 443 : 80;
  if (!portText.empty()) {
    if (portText.size() > 5 || portText.find_first_not_of("0123456789") != std::string::npos) {
      return fail(prefix + "malformed address");
    }
    port = std::stoul(portText);
    if (port == 0 || port > 65535) return fail(prefix + "malformed address");
  }
  for (const char c : path) {
    if (static_cast<unsigned char>(c) <= 0x20 || c == 0x7f) return fail(prefix + "malformed address");
  }

  Target t;
  t.scheme = scheme;
  t.host = win::wide(host.starts_with("[") ? host.substr(1, host.size() - 2) : host);
  t.port = static_cast<INTERNET_PORT>(port);
  t.pathAndQuery = win::wide(path);
  t.authority.host = host;
  t.authority.port = std::to_string(port);
  if (host.empty()) return fail(prefix + "no host in the address");
  // Both WinHTTP's reading of the host and the settings' rule must agree that
  // this is the machine itself.
  t.loopback = isLoopbackAddress(address) && (host == "127.0.0.1" || host == "localhost" || host == "[::1]");
  if (t.scheme == "https") return t;
  if (t.loopback) return t;
  return fail(prefix + "plain http is allowed only to a loopback address");
}

// A redirect's Location, made absolute against the address that answered.
std::string resolveLocation(const std::string& base, const std::string& location) {
  if (location.find("://") != std::string::npos) return location;
  const std::string scheme = schemeOf(base);
  if (location.starts_with("//")) return scheme + ":" + location;
  const auto authorityStart = base.find("://") + 3;
  const auto pathStart = base.find_first_of("/?#", authorityStart);
  const std::string origin = base.substr(0, pathStart);
  if (location.starts_with("/")) return origin + location;
  std::string path = pathStart == std::string::npos ? "/" : base.substr(pathStart);
  path = path.substr(0, path.find_first_of("?#"));
  if (location.starts_with("?")) return origin + path + location;
  return origin + path.substr(0, path.rfind('/') + 1) + location;
}

// ---- One asynchronous request -----------------------------------------------

// What the status callback and the waiting thread share for one request
// handle. The callback holds it (`self`) until WinHTTP reports the handle
// closed, so the waiting thread may leave at once after closing it, even
// while WinHTTP still finishes an operation in flight: a certificate check
// may run after the call ended (a handshake that outlived its deadline), and
// finds the exchange, and through it the roots, still there.
struct Exchange {
  std::shared_ptr<Exchange> self;
  std::mutex mu;
  std::condition_variable cv;
  bool completed = false;     // the step in flight has finished
  DWORD error = 0;            // its failure, 0 for success
  DWORD bytes = 0;            // bytes it moved or found available
  bool closed = false;        // WinHTTP let go of the handle
  bool closeClaimed = false;  // one side (waiting thread or check) closes the handle, once

  // Set before the request is sent when extra roots must be checked; shared
  // with the client, which may be gone by the time the check runs.
  std::shared_ptr<const ExtraRoots> roots;
  std::wstring host;
  std::optional<std::string> certificateProblem;

  // Whether the caller is the one to close the handle now; a handle is
  // closed once, and a closed handle's number may already be another's.
  bool claimClose() {
    std::lock_guard lock(mu);
    return !std::exchange(closeClaimed, true);
  }

  void complete(DWORD err, DWORD n) {
    {
      std::lock_guard lock(mu);
      completed = true;
      error = err;
      bytes = n;
    }
    cv.notify_all();
  }
};

void CALLBACK onStatus(HINTERNET handle, DWORD_PTR context, DWORD status, LPVOID info, DWORD length) {
  auto* x = reinterpret_cast<Exchange*>(context);
  if (x == nullptr) return;
  switch (status) {
    case WINHTTP_CALLBACK_STATUS_SENDING_REQUEST: {
      // The TLS handshake is done and nothing of the request has left yet.
      // The check holds what it uses for as long as it runs, and is not made
      // for a request already closed (its caller has gone on).
      std::shared_ptr<Exchange> hold;
      std::shared_ptr<const ExtraRoots> roots;
      {
        std::lock_guard lock(x->mu);
        if (x->closeClaimed) break;
        hold = x->self;
        roots = x->roots;
      }
      if (!roots) break;
      PCCERT_CONTEXT cert = nullptr;
      DWORD size = sizeof cert;
      std::optional<std::string> problem;
      if (!::WinHttpQueryOption(handle, WINHTTP_OPTION_SERVER_CERT_CONTEXT, &cert, &size) || cert == nullptr) {
        problem = "certificate verify failed: the server's certificate cannot be read";
      } else {
        problem = roots->verify(cert, x->host);
        ::CertFreeCertificateContext(cert);
      }
      if (problem) {
        {
          std::lock_guard lock(x->mu);
          x->certificateProblem = std::move(problem);
        }
        // Closing the handle here stops the request before it is sent,
        // unless the waiting thread closed it meanwhile.
        if (x->claimClose()) ::WinHttpCloseHandle(handle);
      }
      break;
    }
    case WINHTTP_CALLBACK_STATUS_SENDREQUEST_COMPLETE:
    case WINHTTP_CALLBACK_STATUS_HEADERS_AVAILABLE: x->complete(0, 0); break;
    case WINHTTP_CALLBACK_STATUS_WRITE_COMPLETE:
    case WINHTTP_CALLBACK_STATUS_DATA_AVAILABLE:
      x->complete(0, info != nullptr ? *static_cast<DWORD*>(info) : 0);
      break;
    case WINHTTP_CALLBACK_STATUS_READ_COMPLETE: x->complete(0, length); break;
    case WINHTTP_CALLBACK_STATUS_REQUEST_ERROR: {
      const auto* result = static_cast<WINHTTP_ASYNC_RESULT*>(info);
      x->complete(result != nullptr && result->dwError != 0 ? result->dwError : ERROR_WINHTTP_INTERNAL_ERROR, 0);
      break;
    }
    case WINHTTP_CALLBACK_STATUS_HANDLE_CLOSING: {
      // The last call for this handle: our hold on the exchange ends here.
      std::shared_ptr<Exchange> hold;
      {
        std::lock_guard lock(x->mu);
        x->closed = true;
        x->completed = true;
        if (x->error == 0) x->error = ERROR_WINHTTP_OPERATION_CANCELLED;
        hold = std::move(x->self);
      }
      x->cv.notify_all();
      break;
    }
    default: break;
  }
}

// WinHTTP handles closed when they go out of scope.
struct InternetHandle {
  HINTERNET h = nullptr;
  InternetHandle() = default;
  explicit InternetHandle(HINTERNET x) : h(x) {}
  InternetHandle(const InternetHandle&) = delete;
  InternetHandle& operator=(const InternetHandle&) = delete;
  ~InternetHandle() {
    if (h != nullptr) ::WinHttpCloseHandle(h);
  }
};

// WinHTTP keeps its open connections per session, so the clients, made per
// call, share one session for the life of the process and a warm call finds
// its connection (and TLS session) waiting. A connection accepted while
// trusting extra roots is offered only to clients that trust the same roots:
// one session per `caFile`.
HINTERNET sharedSession(const std::string& caFile) {
  static std::mutex mu;
  static auto* sessions = new std::map<std::string, HINTERNET>();  // outlives every client
  std::lock_guard lock(mu);
  HINTERNET& session = (*sessions)[caFile];
  if (session != nullptr) return session;
  const std::wstring agent = L"QalveroAds/" + win::wide(QA_VERSION);
  // The system's proxy settings (Windows 8.1 and later), else the machine's
  // WinHTTP proxy.
  session = ::WinHttpOpen(agent.c_str(), WINHTTP_ACCESS_TYPE_AUTOMATIC_PROXY, WINHTTP_NO_PROXY_NAME,
                          WINHTTP_NO_PROXY_BYPASS, WINHTTP_FLAG_ASYNC);
  if (session == nullptr) {
    session = ::WinHttpOpen(agent.c_str(), WINHTTP_ACCESS_TYPE_DEFAULT_PROXY, WINHTTP_NO_PROXY_NAME,
                            WINHTTP_NO_PROXY_BYPASS, WINHTTP_FLAG_ASYNC);
  }
  // Limits are the contexts' and the client's, enforced while waiting.
  if (session != nullptr) ::WinHttpSetTimeouts(session, 0, 0, 0, 0);
  return session;  // a failed open is tried again by the next client
}

// One request handle with its exchange.
class Request {
 public:
  Request() : x_(std::make_shared<Exchange>()) {}
  Request(const Request&) = delete;
  Request& operator=(const Request&) = delete;
  ~Request() { close(); }

  bool open(HINTERNET connect, const std::wstring& verb, const std::wstring& path, bool secure) {
    h_ = ::WinHttpOpenRequest(connect, verb.c_str(), path.c_str(), nullptr, WINHTTP_NO_REFERER,
                              WINHTTP_DEFAULT_ACCEPT_TYPES,
                              (secure ? WINHTTP_FLAG_SECURE : 0) | WINHTTP_FLAG_ESCAPE_DISABLE);
    if (h_ == nullptr) return false;
    DWORD_PTR context = reinterpret_cast<DWORD_PTR>(x_.get());
    ::WinHttpSetOption(h_, WINHTTP_OPTION_CONTEXT_VALUE, &context, sizeof context);
    const auto cb = ::WinHttpSetStatusCallback(
        h_, onStatus,
        WINHTTP_CALLBACK_FLAG_ALL_COMPLETIONS | WINHTTP_CALLBACK_FLAG_HANDLES | WINHTTP_CALLBACK_FLAG_SEND_REQUEST, 0);
    if (cb == WINHTTP_INVALID_STATUS_CALLBACK) return false;
    x_->self = x_;
    return true;
  }

  HINTERNET get() const { return h_; }
  Exchange& exchange() { return *x_; }

  // Marks a step as in flight; call before issuing it.
  void arm() {
    std::lock_guard lock(x_->mu);
    x_->completed = false;
    x_->error = 0;
    x_->bytes = 0;
  }

  // Waits for the step in flight. A context that ends, or the hop's limit,
  // closes the request first. nullopt on success; else the failure code, or
  // ERROR_WINHTTP_TIMEOUT for the limit and ERROR_CANCELLED for the context.
  std::optional<DWORD> wait(const Context& ctx, std::optional<Clock::time_point> limit, DWORD* bytes = nullptr) {
    std::unique_lock lock(x_->mu);
    for (;;) {
      if (x_->completed) {
        if (bytes != nullptr) *bytes = x_->bytes;
        if (x_->error != 0) return x_->error;
        return std::nullopt;
      }
      auto slice = std::chrono::duration_cast<Clock::duration>(contextPoll);
      if (limit) slice = std::min(slice, std::max<Clock::duration>(*limit - Clock::now(), 0ms));
      if (const auto left = ctx.remaining()) slice = std::min(slice, std::max<Clock::duration>(*left, 0ms));
      x_->cv.wait_for(lock, slice + 1ms);
      if (x_->completed) continue;
      const bool stopped = ctx.done();
      const bool late = limit && Clock::now() >= *limit;
      if (stopped || late) {
        lock.unlock();
        close();
        return stopped ? DWORD{ERROR_CANCELLED} : DWORD{ERROR_WINHTTP_TIMEOUT};
      }
    }
  }

  // Closes the request; WinHTTP ends what is in flight on its own time, and
  // nothing here waits for it. A handle the certificate check closed (or is
  // closing) is not closed again.
  void close() {
    if (h_ == nullptr) return;
    if (x_->claimClose()) ::WinHttpCloseHandle(h_);
    h_ = nullptr;
  }

  std::optional<std::string> certificateProblem() {
    std::lock_guard lock(x_->mu);
    return x_->certificateProblem;
  }

 private:
  std::shared_ptr<Exchange> x_;
  HINTERNET h_ = nullptr;
};

// One hop of a request: what is sent now, changed by redirects.
struct Hop {
  std::string method;
  std::string url;
  std::vector<Header> headers;
  bool withBody = false;
};

class WinHttpClient final : public Client {
 public:
  explicit WinHttpClient(ClientConfig config) : config_(std::move(config)) {
    session_ = sharedSession(config_.caFile);
    if (!config_.caFile.empty()) {
      auto roots = ExtraRoots::load(config_.caFile);
      if (roots) {
        roots_ = std::move(*roots);
      } else {
        log::line("caFile " + config_.caFile + ": " + roots.error().message() +
                  "; only the system's trusted roots are used");
      }
    }
  }

  Result<ClientResponse> send(const Context& ctx, const ClientRequest& request, const ReceiveOptions& options) override;

 private:
  struct Outcome {
    ClientResponse response;
    std::string redirectTo;  // set when the answer is a redirect to follow
  };

  Result<Outcome> perform(const Context& ctx, const ClientRequest& request, const Hop& hop, const Target& target,
                          const ReceiveOptions& options, std::optional<Clock::time_point> clientDeadline);

  ClientConfig config_;
  HINTERNET session_ = nullptr;  // shared, never closed
  std::shared_ptr<const ExtraRoots> roots_;
};

Result<ClientResponse> WinHttpClient::send(const Context& ctx, const ClientRequest& request,
                                           const ReceiveOptions& options) {
  if (auto e = ctx.err()) return fail(std::move(*e));
  if (auto st = detail::checkRequest(request); !st) {
    return fail(detail::failurePrefix(request.method, request.url) + st.error().message());
  }
  if (session_ == nullptr) return fail(detail::failurePrefix(request.method, request.url) + "WinHTTP cannot start");

  std::optional<Clock::time_point> clientDeadline;
  if (config_.timeout > 0ms) clientDeadline = Clock::now() + config_.timeout;

  Hop hop{request.method, request.url, request.headers, false};
  hop.withBody = !request.body.empty() || !request.bodyFile.empty() || request.method == "POST" ||
                 request.method == "PUT" || request.method == "PATCH";
  if (request.method == "HEAD") hop.withBody = false;

  auto target = parseTarget(hop.url, hop.method);
  if (!target) return fail(std::move(target.error()));
  const detail::Origin first{target->scheme, target->authority, target->loopback};

  for (int redirects = 0;; ++redirects) {
    auto outcome = perform(ctx, request, hop, *target, options, clientDeadline);
    if (!outcome) return fail(std::move(outcome.error()));
    // Only a redirect status with a readable Location comes back with a place to go.
    const auto step = detail::redirectStep(outcome->response.status, hop.method);
    if (!step || outcome->redirectTo.empty()) return std::move(outcome->response);

    if (redirects == detail::maxRedirects) {
      return fail(detail::failurePrefix(hop.method, hop.url) + "stopped after " + std::to_string(detail::maxRedirects) +
                  " redirects");
    }
    auto next = parseTarget(outcome->redirectTo, step->method);
    if (!next) return fail(std::move(next.error()));
    const detail::Origin from{target->scheme, target->authority, target->loopback};
    const detail::Origin to{next->scheme, next->authority, next->loopback};
    if (auto allowed = detail::redirectAllowed(first, from, to); !allowed) {
      return fail(detail::failurePrefix(hop.method, hop.url) + allowed.error().message());
    }
    const bool keepCredentials = detail::credentialsMayFollow(from, to);
    const bool keepBody = step->keepBody && hop.withBody;
    hop.headers = detail::redirectHeaders(hop.headers, keepCredentials, keepBody);
    hop.method = step->method;
    hop.url = std::move(outcome->redirectTo);
    hop.withBody = keepBody;
    target = std::move(next);
  }
}

Result<WinHttpClient::Outcome> WinHttpClient::perform(const Context& ctx, const ClientRequest& request, const Hop& hop,
                                                      const Target& target, const ReceiveOptions& options,
                                                      std::optional<Clock::time_point> clientDeadline) {
  const std::string prefix = detail::failurePrefix(hop.method, hop.url);

  // The earlier of the client's and the context's limits bounds this hop;
  // which of them it was decides the error.
  std::optional<Clock::time_point> limit = clientDeadline;
  bool contextLimits = false;
  if (const auto d = ctx.deadline(); d && (!limit || *d <= *limit)) {
    limit = d;
    contextLimits = true;
  }
  const auto timedOut = [&]() -> Error {
    if (auto e = ctx.err()) return std::move(*e);
    if (contextLimits) return Error::deadlineExceeded();
    return Error::wrap(prefix, Error("operation timed out (client timeout " + durationText(config_.timeout) + ")",
                                     DeadlineExceeded{}));
  };
  if (limit && Clock::now() >= *limit) return fail(timedOut());

  // The body file is opened by the C runtime so that its errors read as they
  // do on every system.
  File upload;
  std::uint64_t uploadSize = 0;
  if (hop.withBody && !request.bodyFile.empty()) {
    upload.reset(::_wfopen(request.bodyFile.c_str(), L"rb"));
    if (!upload) return fail(prefix + "open " + win::pathText(request.bodyFile) + ": " + std::strerror(errno));
    if (::_fseeki64(upload.get(), 0, SEEK_END) != 0) {
      return fail(prefix + "read " + win::pathText(request.bodyFile) + ": " + std::strerror(errno));
    }
    uploadSize = static_cast<std::uint64_t>(::_ftelli64(upload.get()));
    std::rewind(upload.get());
  }
  const std::uint64_t bodySize = !hop.withBody ? 0 : upload ? uploadSize : request.body.size();
  if (bodySize > 0xFFFFFFFFull) return fail(prefix + "the body is larger than 4 GiB");

  InternetHandle connect(::WinHttpConnect(session_, target.host.c_str(), target.port, 0));
  if (connect.h == nullptr) return fail(prefix + winhttpMessage(::GetLastError()));
  Request req;
  if (!req.open(connect.h, win::wide(hop.method), target.pathAndQuery, target.scheme == "https")) {
    return fail(prefix + winhttpMessage(::GetLastError()));
  }
  const HINTERNET h = req.get();

  DWORD never = WINHTTP_OPTION_REDIRECT_POLICY_NEVER;
  ::WinHttpSetOption(h, WINHTTP_OPTION_REDIRECT_POLICY, &never, sizeof never);
  // No cookies kept between calls, and no logon sent on the user's behalf.
  DWORD features = WINHTTP_DISABLE_COOKIES | WINHTTP_DISABLE_AUTHENTICATION;
  ::WinHttpSetOption(h, WINHTTP_OPTION_DISABLE_FEATURE, &features, sizeof features);
  if (target.loopback) {
    // The machine itself is never reached through a proxy.
    WINHTTP_PROXY_INFO direct{WINHTTP_ACCESS_TYPE_NO_PROXY, nullptr, nullptr};
    ::WinHttpSetOption(h, WINHTTP_OPTION_PROXY, &direct, sizeof direct);
  }
  if (detail::findHeader(hop.headers, "Accept-Encoding") == nullptr) {
    DWORD decompress = WINHTTP_DECOMPRESSION_FLAG_ALL;
    ::WinHttpSetOption(h, WINHTTP_OPTION_DECOMPRESSION, &decompress, sizeof decompress);  // Windows 8.1 and later
  }
  if (roots_ && target.scheme == "https") {
    // Let an unknown root through to our own check of the chain, which runs
    // before anything is sent (onStatus); nothing else is relaxed.
    DWORD security = 0;
    DWORD size = sizeof security;
    ::WinHttpQueryOption(h, WINHTTP_OPTION_SECURITY_FLAGS, &security, &size);
    security |= SECURITY_FLAG_IGNORE_UNKNOWN_CA;
    ::WinHttpSetOption(h, WINHTTP_OPTION_SECURITY_FLAGS, &security, sizeof security);
    req.exchange().roots = roots_;
    req.exchange().host = target.host;
  }

  std::wstring lines;
  for (const Header& hd : hop.headers) lines += win::wide(hd.name + ": " + hd.value + "\r\n");
  // WinHTTP states the length of a body it is given, but says nothing of an
  // empty one except for POST.
  if (hop.withBody && bodySize == 0 && hop.method != "POST" &&
      detail::findHeader(hop.headers, "Content-Length") == nullptr) {
    lines += L"Content-Length: 0\r\n";
  }
  if (!lines.empty() &&
      !::WinHttpAddRequestHeaders(h, lines.c_str(), static_cast<DWORD>(lines.size()), WINHTTP_ADDREQ_FLAG_ADD)) {
    return fail(prefix + "headers: " + winhttpMessage(::GetLastError()));
  }

  const auto failed = [&](DWORD code) -> Error {
    if (auto problem = req.certificateProblem()) return Error(prefix + *problem);
    if (code == ERROR_CANCELLED || code == ERROR_WINHTTP_TIMEOUT) return timedOut();
    if (auto e = ctx.err()) return std::move(*e);
    return Error(prefix + winhttpMessage(code));
  };

  // Send the header and, for a body in memory, the body with it.
  const bool inlineBody = hop.withBody && !upload && !request.body.empty();
  req.arm();
  if (!::WinHttpSendRequest(h, WINHTTP_NO_ADDITIONAL_HEADERS, 0,
                            inlineBody ? const_cast<char*>(request.body.data()) : WINHTTP_NO_REQUEST_DATA,
                            inlineBody ? static_cast<DWORD>(request.body.size()) : 0, static_cast<DWORD>(bodySize),
                            reinterpret_cast<DWORD_PTR>(&req.exchange()))) {
    return fail(failed(::GetLastError()));
  }
  if (auto e = req.wait(ctx, limit)) return fail(failed(*e));
  if (auto problem = req.certificateProblem()) return fail(prefix + *problem);

  if (upload) {
    std::vector<char> chunk(uploadChunk);
    for (std::uint64_t sent = 0; sent < uploadSize;) {
      const std::size_t got = std::fread(chunk.data(), 1, chunk.size(), upload.get());
      if (got == 0) {
        const int code = std::ferror(upload.get()) != 0 ? errno : EIO;
        return fail(prefix + "read " + win::pathText(request.bodyFile) + ": " + std::strerror(code));
      }
      req.arm();
      if (!::WinHttpWriteData(h, chunk.data(), static_cast<DWORD>(got), nullptr)) return fail(failed(::GetLastError()));
      if (auto e = req.wait(ctx, limit)) return fail(failed(*e));
      sent += got;
    }
  }

  req.arm();
  if (!::WinHttpReceiveResponse(h, nullptr)) return fail(failed(::GetLastError()));
  if (auto e = req.wait(ctx, limit)) return fail(failed(*e));

  Outcome out;
  DWORD status = 0;
  DWORD size = sizeof status;
  if (!::WinHttpQueryHeaders(h, WINHTTP_QUERY_STATUS_CODE | WINHTTP_QUERY_FLAG_NUMBER, WINHTTP_HEADER_NAME_BY_INDEX,
                             &status, &size, WINHTTP_NO_HEADER_INDEX)) {
    return fail(prefix + "the answer has no status");
  }
  out.response.status = static_cast<int>(status);
  out.response.headers = parseHeaders(win::narrow(header(h, WINHTTP_QUERY_RAW_HEADERS_CRLF)));

  if (detail::redirectStep(out.response.status, hop.method).has_value()) {
    if (const Header* location = detail::findHeader(out.response.headers, "Location")) {
      // Its body is not read: the request closes, and so does its connection.
      out.redirectTo = resolveLocation(hop.url, location->value);
      return out;
    }
  }
  if (hop.method == "HEAD") return out;

  std::vector<char> buffer(readChunk);
  std::size_t received = 0;
  for (;;) {
    req.arm();
    if (!::WinHttpQueryDataAvailable(h, nullptr)) return fail(failed(::GetLastError()));
    DWORD available = 0;
    if (auto e = req.wait(ctx, limit, &available)) return fail(failed(*e));
    if (available == 0) break;  // the whole body has arrived

    DWORD want = std::min<DWORD>(available, readChunk);
    req.arm();
    if (!::WinHttpReadData(h, buffer.data(), want, nullptr)) return fail(failed(::GetLastError()));
    DWORD got = 0;
    if (auto e = req.wait(ctx, limit, &got)) return fail(failed(*e));
    if (got == 0) break;

    const std::size_t room = options.maxBody - received;
    const std::size_t take = std::min<std::size_t>(got, room);
    if (take > 0) {
      const std::string_view chunk(buffer.data(), take);
      if (options.sink) {
        Status st;
        try {
          st = options.sink(chunk);
        } catch (const std::exception& e) {
          st = fail(std::string("answer body: ") + e.what());
        }
        if (!st) return fail(std::move(st.error()));
      } else {
        out.response.body.append(chunk);
      }
      received += take;
    }
    if (take < got) {
      out.response.truncated = true;
      break;  // the rest is never read; the request closes with its connection
    }
  }
  return out;
}

}  // namespace

std::shared_ptr<Client> makeClient(ClientConfig config) { return std::make_shared<WinHttpClient>(std::move(config)); }

}  // namespace qa::net
