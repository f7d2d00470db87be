// The libcurl backend of the HTTP client (Linux).

#include <curl/curl.h>
#include <openssl/err.h>
#include <openssl/pem.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>
#include <openssl/x509_vfy.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstdint>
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

namespace qa::net {

namespace {

using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

// A transfer waiting on the network wakes this often to look at its context,
// so a cancellation from another thread ends it promptly.
constexpr auto contextPoll = 50ms;
// The body of a redirect answer is read and dropped so the connection stays
// usable, but only this much of it.
constexpr std::size_t maxRedirectBody = 64u << 10;
// Idle handles a pool keeps; each holds one open connection.
constexpr std::size_t maxIdleHandles = 8;

CURLcode globalInit() {
  static std::once_flag once;
  static CURLcode result = CURLE_OK;
  std::call_once(once, [] { result = curl_global_init(CURL_GLOBAL_DEFAULT); });
  return result;
}

struct FileCloser {
  void operator()(std::FILE* f) const { (void)std::fclose(f); }
};
using File = std::unique_ptr<std::FILE, FileCloser>;

// ---- Trusted roots ------------------------------------------------------------

// Extra trusted roots (PEM) beside the system's store.
Result<std::vector<X509*>> parseRoots(const std::string& pem) {
  std::vector<X509*> certs;
  BIO* bio = BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size()));
  if (bio == nullptr) return fail("out of memory");
  while (X509* cert = PEM_read_bio_X509(bio, nullptr, nullptr, nullptr)) certs.push_back(cert);
  // Reading stops at the end of the text ("no start line") or at a damaged
  // certificate; only the first is fine.
  const unsigned long last = ERR_peek_last_error();
  BIO_free(bio);
  ERR_clear_error();
  const bool atEnd = ERR_GET_LIB(last) == ERR_LIB_PEM && ERR_GET_REASON(last) == PEM_R_NO_START_LINE;
  if (!atEnd || certs.empty()) {
    for (X509* c : certs) X509_free(c);
    return fail(atEnd ? "it holds no PEM certificate" : "a certificate in it cannot be read");
  }
  return certs;
}

// The roots TLS connections verify against: the system's, from where this
// curl would read them, plus any extra roots. OpenSSL takes tens of
// milliseconds to parse the system's bundle, more than a whole call to a near
// service, and curl would do it again for every new connection; so one store
// is built per set of roots and shared by every connection of the process
// (OpenSSL locks a store shared between threads). It is rebuilt once a day,
// for a program left running while the system's roots are updated.
class Trust {
 public:
  explicit Trust(std::vector<X509*> extra) : extra_(std::move(extra)) {}
  Trust(const Trust&) = delete;
  Trust& operator=(const Trust&) = delete;
  ~Trust() {
    if (store_ != nullptr) X509_STORE_free(store_);
    for (X509* c : extra_) X509_free(c);
  }

  // Puts the shared store into a TLS context that curl has just made, with
  // nothing loaded into the context's own store.
  bool install(SSL_CTX* ctx) {
    const std::lock_guard lock(mutex_);
    const auto now = Clock::now();
    if (store_ == nullptr || now - builtAt_ > rebuildAfter) {
      X509_STORE* fresh = build();
      if (fresh == nullptr) return false;
      if (store_ != nullptr) X509_STORE_free(store_);  // contexts using it hold their own reference
      store_ = fresh;
      builtAt_ = now;
    }
    SSL_CTX_set1_cert_store(ctx, store_);
    return true;
  }

 private:
  static constexpr auto rebuildAfter = std::chrono::hours(24);

  X509_STORE* build() const {
    X509_STORE* store = X509_STORE_new();
    if (store == nullptr) return nullptr;
    const auto& [file, dir] = systemRoots();
    bool loaded = false;
    if (!file.empty() && X509_STORE_load_file(store, file.c_str()) == 1) loaded = true;
    if (!dir.empty() && X509_STORE_load_path(store, dir.c_str()) == 1) loaded = true;
    if (!loaded) X509_STORE_set_default_paths(store);
    // A certificate already in the store is accepted as it is.
    for (X509* c : extra_) X509_STORE_add_cert(store, c);
    ERR_clear_error();
    // As curl sets up the store it would have used.
    X509_STORE_set_flags(store, X509_V_FLAG_PARTIAL_CHAIN | X509_V_FLAG_TRUSTED_FIRST);
    return store;
  }

  // Where this curl finds the system's roots: distributions differ.
  static const std::pair<std::string, std::string>& systemRoots() {
    static const std::pair<std::string, std::string> roots = [] {
      std::pair<std::string, std::string> r;
      CURL* easy = curl_easy_init();
      if (easy == nullptr) return r;
      char* text = nullptr;
      if (curl_easy_getinfo(easy, CURLINFO_CAINFO, &text) == CURLE_OK && text != nullptr) r.first = text;
      text = nullptr;
      if (curl_easy_getinfo(easy, CURLINFO_CAPATH, &text) == CURLE_OK && text != nullptr) r.second = text;
      curl_easy_cleanup(easy);
      return r;
    }();
    return roots;
  }

  const std::vector<X509*> extra_;
  std::mutex mutex_;
  X509_STORE* store_ = nullptr;
  Clock::time_point builtAt_;
};

// The Trust of a set of extra roots ("" for none), one per distinct content so
// that a file rewritten in place is read anew. Kept for the process.
Result<Trust*> trustFor(const std::string& pem) {
  static std::mutex mutex;
  static auto* known = new std::map<std::string, std::unique_ptr<Trust>>();  // lives for the process
  {
    const std::lock_guard lock(mutex);
    if (const auto it = known->find(pem); it != known->end()) return it->second.get();
  }
  std::vector<X509*> certs;
  if (!pem.empty()) {
    auto parsed = parseRoots(pem);
    if (!parsed) return fail(std::move(parsed.error()));
    certs = std::move(*parsed);
  }
  auto made = std::make_unique<Trust>(std::move(certs));
  const std::lock_guard lock(mutex);
  auto& slot = (*known)[pem];
  if (!slot) slot = std::move(made);  // else another thread was first
  return slot.get();
}

CURLcode installTrust(CURL*, void* sslContext, void* trust) {
  return static_cast<Trust*>(trust)->install(static_cast<SSL_CTX*>(sslContext)) ? CURLE_OK : CURLE_SSL_CACERT_BADFILE;
}

// One easy handle with its own multi handle: the multi handle keeps the
// handle's connection open between transfers and lets a transfer wait in
// short steps.
struct Handle {
  CURL* easy = curl_easy_init();
  CURLM* multi = curl_multi_init();

  Handle() = default;
  Handle(const Handle&) = delete;
  Handle& operator=(const Handle&) = delete;
  ~Handle() {
    if (easy != nullptr) curl_easy_cleanup(easy);
    if (multi != nullptr) curl_multi_cleanup(multi);
  }
};

// ---- Connection pools -------------------------------------------------------

// The open connections to one origin (scheme, host, port) under one set of
// trusted roots, kept for the whole process so that clients, made per call,
// stay cheap while their calls reuse warm connections. libcurl cannot share a
// connection cache between threads, so the pool hands out whole handles, each
// holding its own connection and serving one transfer at a time. The handles
// share TLS sessions and name lookups, so a second connection opened while the
// first is busy resumes the session instead of a full handshake. Nothing of a
// request stays in a handle: its options are reset after every transfer.
class Pool {
 public:
  Pool() {
    share_ = curl_share_init();
    if (share_ == nullptr) return;
    curl_share_setopt(share_, CURLSHOPT_LOCKFUNC, &Pool::lock);
    curl_share_setopt(share_, CURLSHOPT_UNLOCKFUNC, &Pool::unlock);
    curl_share_setopt(share_, CURLSHOPT_USERDATA, static_cast<void*>(this));
    curl_share_setopt(share_, CURLSHOPT_SHARE, CURL_LOCK_DATA_SSL_SESSION);
    curl_share_setopt(share_, CURLSHOPT_SHARE, CURL_LOCK_DATA_DNS);
  }
  Pool(const Pool&) = delete;
  Pool& operator=(const Pool&) = delete;

  // The most recently returned handle first: its connection is the likeliest
  // to be still open at the other end.
  std::unique_ptr<Handle> take() {
    {
      const std::lock_guard lock(mutex_);
      if (!idle_.empty()) {
        auto h = std::move(idle_.back());
        idle_.pop_back();
        return h;
      }
    }
    auto h = std::make_unique<Handle>();
    if (h->easy != nullptr && share_ != nullptr) curl_easy_setopt(h->easy, CURLOPT_SHARE, share_);
    return h;
  }

  void give(std::unique_ptr<Handle> h) {
    {
      const std::lock_guard lock(mutex_);
      if (idle_.size() < maxIdleHandles) {
        idle_.push_back(std::move(h));
        return;
      }
    }
    h.reset();  // closes its connection, outside the lock
  }

 private:
  static void lock(CURL*, curl_lock_data data, curl_lock_access, void* self) {
    static_cast<Pool*>(self)->locks_.at(static_cast<std::size_t>(data)).lock();
  }
  static void unlock(CURL*, curl_lock_data data, void* self) {
    static_cast<Pool*>(self)->locks_.at(static_cast<std::size_t>(data)).unlock();
  }

  CURLSH* share_ = nullptr;
  std::array<std::mutex, CURL_LOCK_DATA_LAST> locks_;
  std::mutex mutex_;
  std::vector<std::unique_ptr<Handle>> idle_;
};

// The pool of an origin under a set of trusted roots (none for plain http).
// Pools are never dropped: a handful of origins for the life of the program.
Pool& poolFor(const std::string& scheme, const detail::Authority& at, const Trust* trust) {
  static std::mutex mutex;
  static auto* pools = new std::map<std::string, std::unique_ptr<Pool>>();  // lives for the process
  std::string key = scheme + "://" + at.host + ":" + at.port + " ";
  key += std::to_string(reinterpret_cast<std::uintptr_t>(trust));
  const std::lock_guard lock(mutex);
  auto& slot = (*pools)[key];
  if (!slot) slot = std::make_unique<Pool>();
  return *slot;
}

struct UrlFree {
  void operator()(CURLU* u) const { curl_url_cleanup(u); }
};
using Url = std::unique_ptr<CURLU, UrlFree>;

// An address as curl will use it, checked against the protocol rule.
struct Target {
  Url url;
  std::string scheme;
  detail::Authority authority;
  bool loopback = false;
};

std::string urlPart(CURLU* url, CURLUPart part, unsigned flags = 0) {
  char* text = nullptr;
  if (curl_url_get(url, part, &text, flags) != CURLUE_OK || text == nullptr) return {};
  std::string out = text;
  curl_free(text);
  return out;
}

Result<Target> parseTarget(const std::string& address, std::string_view method) {
  const std::string prefix = detail::failurePrefix(method, address);
  Target t;
  t.url.reset(curl_url());
  if (!t.url) return fail(prefix + "out of memory");
  if (const CURLUcode rc = curl_url_set(t.url.get(), CURLUPART_URL, address.c_str(), 0); rc != CURLUE_OK) {
    return fail(prefix + curl_url_strerror(rc));
  }
  t.scheme = asciiLower(urlPart(t.url.get(), CURLUPART_SCHEME));
  t.authority.host = asciiLower(urlPart(t.url.get(), CURLUPART_HOST));
  t.authority.port = urlPart(t.url.get(), CURLUPART_PORT, CURLU_DEFAULT_PORT);
  // Both curl's reading of the host and the settings' rule must agree that
  // this is the machine itself.
  const std::string& host = t.authority.host;
  t.loopback = isLoopbackAddress(address) && (host == "127.0.0.1" || host == "localhost" || host == "[::1]");
  if (t.scheme == "https" && !host.empty()) return t;
  if (t.scheme == "http") {
    if (t.loopback) return t;
    return fail(prefix + "plain http is allowed only to a loopback address");
  }
  return fail(prefix + "unsupported protocol scheme \"" + t.scheme + "\"");
}

// One hop of a request: what is sent now, changed by redirects.
struct Hop {
  std::string method;
  std::string url;
  std::vector<Header> headers;
  bool withBody = false;
};

// State the callbacks of one hop share.
struct Transfer {
  Transfer(const Context& c, const ReceiveOptions& o, std::string_view m) : ctx(c), options(o), method(m) {}

  const Context& ctx;
  const ReceiveOptions& options;
  std::string_view method;

  int status = 0;
  std::vector<Header> headers;
  bool redirectBody = false;  // this answer is a redirect to follow
  std::size_t dropped = 0;

  std::string body;
  std::size_t received = 0;
  bool truncated = false;
  std::optional<Error> sinkError;

  // The body, from a file or from memory (what is left of it).
  std::FILE* upload = nullptr;
  std::string_view memoryBody;
  std::optional<int> uploadErrno;
  bool resendRefused = false;  // curl wanted to send the body a second time

  std::array<char, CURL_ERROR_SIZE> errorText{};
};

std::string_view trimField(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t' || s.back() == '\r' || s.back() == '\n')) {
    s.remove_suffix(1);
  }
  return s;
}

size_t onHeader(char* data, size_t size, size_t count, void* state) {
  auto& t = *static_cast<Transfer*>(state);
  const size_t n = size * count;
  std::string_view line(data, n);
  while (!line.empty() && (line.back() == '\n' || line.back() == '\r')) line.remove_suffix(1);
  if (line.starts_with("HTTP/")) {
    // Every answer (an interim 100, each redirect) starts afresh; only the
    // last one's headers are kept.
    t.headers.clear();
    t.redirectBody = false;
    t.status = 0;
    const auto space = line.find(' ');
    if (space != std::string_view::npos) {
      for (std::size_t i = space + 1; i < line.size() && line[i] >= '0' && line[i] <= '9'; ++i) {
        t.status = t.status * 10 + (line[i] - '0');
      }
    }
  } else if (line.empty()) {
    t.redirectBody =
        detail::redirectStep(t.status, t.method).has_value() && detail::findHeader(t.headers, "Location") != nullptr;
  } else if (line.front() == ' ' || line.front() == '\t') {
    if (!t.headers.empty()) {
      t.headers.back().value += ' ';
      t.headers.back().value += trimField(line);
    }
  } else if (const auto colon = line.find(':'); colon != std::string_view::npos) {
    t.headers.push_back(
        {std::string(trimField(line.substr(0, colon))), std::string(trimField(line.substr(colon + 1)))});
  }
  return n;
}

size_t onBody(char* data, size_t size, size_t count, void* state) {
  auto& t = *static_cast<Transfer*>(state);
  const size_t n = size * count;
  if (t.redirectBody) {
    t.dropped += n;
    return t.dropped > maxRedirectBody ? 0 : n;
  }
  const std::size_t room = t.options.maxBody - t.received;
  const std::size_t take = std::min(n, room);
  if (take > 0) {
    const std::string_view chunk(data, take);
    if (t.options.sink) {
      // An exception must not unwind through curl.
      try {
        if (auto st = t.options.sink(chunk); !st) {
          t.sinkError = std::move(st.error());
          return 0;
        }
      } catch (const std::exception& e) {
        t.sinkError = Error(std::string("answer body: ") + e.what());
        return 0;
      }
    } else {
      t.body.append(chunk);
    }
    t.received += take;
  }
  if (take < n) {
    t.truncated = true;
    return 0;
  }
  return n;
}

size_t onUpload(char* buffer, size_t size, size_t count, void* state) {
  auto& t = *static_cast<Transfer*>(state);
  if (t.ctx.done()) return CURL_READFUNC_ABORT;
  if (t.upload == nullptr) {
    const size_t n = std::min(size * count, t.memoryBody.size());
    if (n > 0) std::memcpy(buffer, t.memoryBody.data(), n);
    t.memoryBody.remove_prefix(n);
    return n;
  }
  const size_t got = std::fread(buffer, 1, size * count, t.upload);
  if (got == 0 && std::ferror(t.upload) != 0) {
    t.uploadErrno = errno;
    return CURL_READFUNC_ABORT;
  }
  return got;
}

int onUploadSeek(void* state, curl_off_t offset, int origin) {
  auto& t = *static_cast<Transfer*>(state);
  return fseeko(t.upload, static_cast<off_t>(offset), origin) == 0 ? CURL_SEEKFUNC_OK : CURL_SEEKFUNC_FAIL;
}

// curl sends a request again by itself when a reused connection turns out to
// be closed before any answer came. That is right for a GET, but a POST or
// PUT may have arrived and been acted on before the connection broke, so for
// them the body is never handed out twice and the failure is returned.
int refuseResend(void* state, curl_off_t, int) {
  static_cast<Transfer*>(state)->resendRefused = true;
  return CURL_SEEKFUNC_FAIL;
}

// Methods whose request may be repeated without harm.
bool repeatable(std::string_view method) { return method == "GET" || method == "HEAD"; }

int onProgress(void* state, curl_off_t, curl_off_t, curl_off_t, curl_off_t) {
  return static_cast<Transfer*>(state)->ctx.done() ? 1 : 0;
}

class CurlClient final : public Client {
 public:
  explicit CurlClient(ClientConfig config) : config_(std::move(config)) {
    // The file is read for every client, so a changed file counts from the
    // next call; it is parsed only when its content is new to the process.
    if (!config_.caFile.empty()) {
      auto pem = readRoots(config_.caFile);
      Result<Trust*> trust = !pem           ? fail(std::move(pem.error()))
                             : pem->empty() ? fail("it holds no PEM certificate")
                                            : trustFor(*pem);
      if (trust) {
        trust_ = *trust;
      } else {
        log::line("caFile " + config_.caFile + ": " + trust.error().message() +
                  "; only the system's trusted roots are used");
      }
    }
    if (trust_ == nullptr) {
      if (auto system = trustFor("")) trust_ = *system;
    }
  }

  Result<ClientResponse> send(const Context& ctx, const ClientRequest& request, const ReceiveOptions& options) override;

 private:
  struct Outcome {
    ClientResponse response;
    std::string redirectTo;  // set when the answer is a redirect to follow
  };

  static Result<std::string> readRoots(const std::string& file) {
    const File f(std::fopen(file.c_str(), "rb"));
    if (!f) return fail(std::strerror(errno));
    std::string pem;
    std::array<char, 16384> buffer{};
    while (const std::size_t n = std::fread(buffer.data(), 1, buffer.size(), f.get())) pem.append(buffer.data(), n);
    if (std::ferror(f.get()) != 0) return fail(std::strerror(errno));
    return pem;
  }

  Result<Outcome> perform(Handle& handle, const Context& ctx, const ClientRequest& request, const Hop& hop,
                          const Target& target, const ReceiveOptions& options,
                          std::optional<Clock::time_point> clientDeadline);

  ClientConfig config_;
  Trust* trust_ = nullptr;  // null only when not even the system's roots could be set up
};

Result<ClientResponse> CurlClient::send(const Context& ctx, const ClientRequest& request,
                                        const ReceiveOptions& options) {
  if (auto e = ctx.err()) return fail(std::move(*e));
  if (auto st = detail::checkRequest(request); !st) {
    return fail(detail::failurePrefix(request.method, request.url) + st.error().message());
  }
  if (globalInit() != CURLE_OK) {
    return fail(detail::failurePrefix(request.method, request.url) + "libcurl cannot start");
  }

  std::optional<Clock::time_point> clientDeadline;
  if (config_.timeout > 0ms) clientDeadline = Clock::now() + config_.timeout;

  Hop hop{request.method, request.url, request.headers, false};
  hop.withBody = !request.body.empty() || !request.bodyFile.empty() || request.method == "POST" ||
                 request.method == "PUT" || request.method == "PATCH";
  if (request.method == "HEAD") hop.withBody = false;

  auto target = parseTarget(hop.url, hop.method);
  if (!target) return fail(std::move(target.error()));
  const detail::Origin first{target->scheme, target->authority, target->loopback};

  // A handle of the target's pool for each hop; back to the pool after it.
  struct Lease {
    Pool& pool;
    std::unique_ptr<Handle> handle;
    ~Lease() { pool.give(std::move(handle)); }
  };

  for (int redirects = 0;; ++redirects) {
    Pool& pool = poolFor(target->scheme, target->authority, target->scheme == "https" ? trust_ : nullptr);
    Result<Outcome> outcome = [&]() -> Result<Outcome> {
      const Lease lease{pool, pool.take()};
      if (lease.handle->easy == nullptr || lease.handle->multi == nullptr) {
        return fail(detail::failurePrefix(hop.method, hop.url) + "out of memory");
      }
      return perform(*lease.handle, ctx, request, hop, *target, options, clientDeadline);
    }();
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

Result<CurlClient::Outcome> CurlClient::perform(Handle& handle, const Context& ctx, const ClientRequest& request,
                                                const Hop& hop, const Target& target, const ReceiveOptions& options,
                                                std::optional<Clock::time_point> clientDeadline) {
  const std::string prefix = detail::failurePrefix(hop.method, hop.url);
  CURL* easy = handle.easy;
  curl_easy_reset(easy);

  // The earlier of the client's and the context's limits bounds this hop;
  // which of them it was decides the error.
  std::optional<Clock::time_point> limit = clientDeadline;
  bool contextLimits = false;
  if (const auto d = ctx.deadline(); d && (!limit || *d <= *limit)) {
    limit = d;
    contextLimits = true;
  }
  const auto timedOut = [&](const std::string& text) -> Error {
    if (auto e = ctx.err()) return std::move(*e);
    if (contextLimits) return Error::deadlineExceeded();
    return Error::wrap(prefix,
                       Error(text + " (client timeout " + durationText(config_.timeout) + ")", DeadlineExceeded{}));
  };
  long timeoutMs = 0;
  if (limit) {
    const auto left = std::chrono::ceil<std::chrono::milliseconds>(*limit - Clock::now());
    if (left <= 0ms) return fail(timedOut("no time left"));
    timeoutMs = static_cast<long>(std::min<std::chrono::milliseconds::rep>(left.count(), 1L << 30));
  }

  Transfer t(ctx, options, hop.method);

  File upload;
  curl_off_t uploadSize = 0;
  if (hop.withBody && !request.bodyFile.empty()) {
    upload.reset(std::fopen(request.bodyFile.c_str(), "rb"));
    if (!upload) return fail(prefix + "open " + request.bodyFile.string() + ": " + std::strerror(errno));
    if (fseeko(upload.get(), 0, SEEK_END) != 0) {
      return fail(prefix + "read " + request.bodyFile.string() + ": " + std::strerror(errno));
    }
    uploadSize = static_cast<curl_off_t>(ftello(upload.get()));
    std::rewind(upload.get());
    t.upload = upload.get();
  }

  // Caller's headers as curl takes them; an empty value needs "Name;".
  struct SlistFree {
    void operator()(curl_slist* l) const { curl_slist_free_all(l); }
  };
  std::unique_ptr<curl_slist, SlistFree> headerList;
  bool listFailed = false;
  const auto addHeader = [&](const std::string& line) {
    curl_slist* grown = curl_slist_append(headerList.get(), line.c_str());
    if (grown == nullptr) {
      listFailed = true;
      return;
    }
    (void)headerList.release();
    headerList.reset(grown);
  };
  for (const Header& h : hop.headers) addHeader(h.value.empty() ? h.name + ";" : h.name + ": " + h.value);
  // No waiting for "100 Continue" before a body, and no form type that curl
  // would otherwise put on a body of unnamed type.
  if (detail::findHeader(hop.headers, "Expect") == nullptr) addHeader("Expect:");
  if (hop.withBody && detail::findHeader(hop.headers, "Content-Type") == nullptr) addHeader("Content-Type:");
  if (listFailed) return fail(prefix + "out of memory");

  CURLcode setResult = CURLE_OK;
  const auto set = [&](CURLoption option, auto value) {
    if (setResult == CURLE_OK) setResult = curl_easy_setopt(easy, option, value);
  };
  const char* protocol = target.scheme == "https" ? "https" : "http";
  set(CURLOPT_CURLU, target.url.get());
  set(CURLOPT_PROTOCOLS_STR, protocol);
  set(CURLOPT_REDIR_PROTOCOLS_STR, protocol);
  set(CURLOPT_FOLLOWLOCATION, 0L);
  set(CURLOPT_NOSIGNAL, 1L);
  set(CURLOPT_ERRORBUFFER, t.errorText.data());
  set(CURLOPT_SUPPRESS_CONNECT_HEADERS, 1L);
  // The machine itself is never reached through a proxy.
  if (target.loopback) set(CURLOPT_NOPROXY, "*");
  set(CURLOPT_USERAGENT, "QalveroAds/" QA_VERSION);
  if (detail::findHeader(hop.headers, "Accept-Encoding") == nullptr) set(CURLOPT_ACCEPT_ENCODING, "");
  set(CURLOPT_HTTPHEADER, headerList.get());
  if (timeoutMs > 0) set(CURLOPT_TIMEOUT_MS, timeoutMs);
  if (target.scheme == "https") {
    if (trust_ == nullptr) return fail(prefix + "no trusted roots");
    // curl loads no roots of its own; the process's shared store goes into
    // each new TLS context.
    set(CURLOPT_CAINFO, static_cast<const char*>(nullptr));
    set(CURLOPT_CAPATH, static_cast<const char*>(nullptr));
    set(CURLOPT_SSL_CTX_FUNCTION, &installTrust);
    set(CURLOPT_SSL_CTX_DATA, static_cast<void*>(trust_));
    // HTTP/2 where the service offers it, else HTTP/1.1.
    set(CURLOPT_HTTP_VERSION, static_cast<long>(CURL_HTTP_VERSION_2TLS));
  }
  if (!repeatable(hop.method)) {
    // A request that is never sent twice goes only over a connection used
    // moments ago (or a new one), well inside the shortest idle time after
    // which servers in common use close a connection (5 s), so a closed
    // connection does not fail it.
    set(CURLOPT_MAXAGE_CONN, 3L);
    // Without body bytes to refuse (curl repeats an empty body without
    // asking), only a new connection keeps curl from sending it again.
    const bool noBodyBytes = !hop.withBody || (t.upload != nullptr ? uploadSize == 0 : request.body.empty());
    if (noBodyBytes) set(CURLOPT_FRESH_CONNECT, 1L);
  }

  if (hop.method == "HEAD") {
    set(CURLOPT_NOBODY, 1L);
  } else if (hop.withBody) {
    set(CURLOPT_POST, 1L);
    if (t.upload == nullptr && repeatable(hop.method)) {
      set(CURLOPT_POSTFIELDS, request.body.data());
      set(CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(request.body.size()));
    } else {
      // Through the read callback, so that curl must ask before sending the
      // body again.
      if (t.upload == nullptr) {
        t.memoryBody = request.body;
        uploadSize = static_cast<curl_off_t>(request.body.size());
      }
      set(CURLOPT_READFUNCTION, &onUpload);
      set(CURLOPT_READDATA, static_cast<void*>(&t));
      if (repeatable(hop.method)) {
        set(CURLOPT_SEEKFUNCTION, &onUploadSeek);
      } else {
        set(CURLOPT_SEEKFUNCTION, &refuseResend);
      }
      set(CURLOPT_SEEKDATA, static_cast<void*>(&t));
      set(CURLOPT_POSTFIELDSIZE_LARGE, uploadSize);
    }
    if (hop.method != "POST") set(CURLOPT_CUSTOMREQUEST, hop.method.c_str());
  } else {
    set(CURLOPT_HTTPGET, 1L);
    if (hop.method != "GET") set(CURLOPT_CUSTOMREQUEST, hop.method.c_str());
  }

  set(CURLOPT_HEADERFUNCTION, &onHeader);
  set(CURLOPT_HEADERDATA, static_cast<void*>(&t));
  set(CURLOPT_WRITEFUNCTION, &onBody);
  set(CURLOPT_WRITEDATA, static_cast<void*>(&t));
  set(CURLOPT_XFERINFOFUNCTION, &onProgress);
  set(CURLOPT_XFERINFODATA, static_cast<void*>(&t));
  set(CURLOPT_NOPROGRESS, 0L);
  if (setResult != CURLE_OK) return fail(prefix + curl_easy_strerror(setResult));

  // Drive the transfer in short waits so the context is looked at even while
  // nothing arrives.
  if (const CURLMcode mc = curl_multi_add_handle(handle.multi, easy); mc != CURLM_OK) {
    return fail(prefix + curl_multi_strerror(mc));
  }
  CURLcode code = CURLE_OK;
  std::optional<Error> stopped;
  std::optional<std::string> multiFailure;
  for (bool finished = false; !finished;) {
    int running = 0;
    if (const CURLMcode mc = curl_multi_perform(handle.multi, &running); mc != CURLM_OK) {
      multiFailure = curl_multi_strerror(mc);
      break;
    }
    int queued = 0;
    while (CURLMsg* m = curl_multi_info_read(handle.multi, &queued)) {
      if (m->msg == CURLMSG_DONE && m->easy_handle == easy) {
        code = m->data.result;
        finished = true;
      }
    }
    if (finished) break;
    if (auto e = ctx.err()) {
      stopped = std::move(e);
      break;
    }
    auto wait = std::chrono::duration_cast<std::chrono::milliseconds>(contextPoll);
    if (const auto left = ctx.remaining()) {
      wait = std::clamp(std::chrono::ceil<std::chrono::milliseconds>(*left), 1ms, wait);
    }
    if (const CURLMcode mc = curl_multi_poll(handle.multi, nullptr, 0, static_cast<int>(wait.count()), nullptr);
        mc != CURLM_OK) {
      multiFailure = curl_multi_strerror(mc);
      break;
    }
  }
  // Leaving mid-transfer closes that connection; a finished one stays for
  // reuse. The reset drops the pointers into this hop's state.
  curl_multi_remove_handle(handle.multi, easy);
  long status = 0;
  curl_easy_getinfo(easy, CURLINFO_RESPONSE_CODE, &status);
  std::string location;
  if (char* l = nullptr; curl_easy_getinfo(easy, CURLINFO_REDIRECT_URL, &l) == CURLE_OK && l != nullptr) location = l;
  curl_easy_reset(easy);

  if (stopped) return fail(std::move(*stopped));
  if (multiFailure) return fail(prefix + *multiFailure);

  const std::string text = t.errorText[0] != '\0' ? std::string(t.errorText.data()) : curl_easy_strerror(code);
  const bool cutShort = code == CURLE_WRITE_ERROR && (t.truncated || t.redirectBody);
  if (code != CURLE_OK && !cutShort) {
    if (t.sinkError) return fail(std::move(*t.sinkError));
    if (t.resendRefused) {
      return fail(prefix + "the connection closed before an answer came (not sent again: it may have arrived)");
    }
    if (t.uploadErrno) {
      return fail(prefix + "read " + request.bodyFile.string() + ": " + std::strerror(*t.uploadErrno));
    }
    if (auto e = ctx.err()) return fail(std::move(*e));
    if (code == CURLE_OPERATION_TIMEDOUT) return fail(timedOut(text));
    return fail(prefix + text);
  }

  Outcome out;
  out.response.status = static_cast<int>(status);
  out.response.headers = std::move(t.headers);
  if (t.redirectBody) {
    if (location.empty()) return fail(prefix + "the redirect's Location cannot be read");
    out.redirectTo = std::move(location);
    return out;
  }
  out.response.body = std::move(t.body);
  out.response.truncated = t.truncated;
  return out;
}

}  // namespace

std::shared_ptr<Client> makeClient(ClientConfig config) {
  (void)globalInit();
  return std::make_shared<CurlClient>(std::move(config));
}

}  // namespace qa::net
