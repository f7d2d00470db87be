#include "zernio/zernio.hpp"

#include <algorithm>
#include <charconv>

#include "core/text.hpp"
#include "zernio/json_read.hpp"

namespace qa {

namespace zj = zernio_json;
using json = Json;

namespace {

constexpr std::size_t kMaxAnswer = 16u << 20;
constexpr std::size_t kMaxMessageBytes = 500;
constexpr auto kMinRateLimitWait = std::chrono::seconds(30);
constexpr auto kUploadTimeout = std::chrono::seconds(900);
constexpr const char* kNoSignInLink = "Zernio returned no sign-in link";

bool isUnreserved(unsigned char c) {
  return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' || c == '_' ||
         c == '.' || c == '~';
}

void appendPercent(std::string& out, unsigned char c) {
  static constexpr char hex[] = "0123456789ABCDEF";
  out += '%';
  out += hex[c >> 4];
  out += hex[c & 0x0F];
}

std::string queryEscape(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  for (const char ch : s) {
    const auto c = static_cast<unsigned char>(ch);
    if (isUnreserved(c)) {
      out += ch;
    } else if (c == ' ') {
      out += '+';
    } else {
      appendPercent(out, c);
    }
  }
  return out;
}

bool startsWith(std::string_view s, std::string_view prefix) { return s.substr(0, prefix.size()) == prefix; }

// A secure address with something after the scheme.
bool isSecureURL(const std::string& s) { return s.size() >= 8 && startsWith(s, "https://"); }

void setHeader(std::vector<net::Header>& headers, std::string name, std::string value) {
  for (auto& h : headers) {
    if (asciiLower(h.name) == asciiLower(name)) {
      h.value = std::move(value);
      return;
    }
  }
  headers.push_back({std::move(name), std::move(value)});
}

// Retry-After as whole seconds; a date or anything else unreadable counts
// as 0. Large values are kept, only bounded so they cannot overflow.
std::chrono::milliseconds retryAfterWait(std::string_view header) {
  long long seconds = 0;
  std::string_view digits = header;
  if (!digits.empty() && digits.front() == '+') digits.remove_prefix(1);
  const auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), seconds);
  if (ec != std::errc() || end != digits.data() + digits.size() || digits.empty()) seconds = 0;
  seconds = std::min(seconds, 1'000'000'000'000LL);
  const auto wait = std::chrono::seconds(std::max<long long>(seconds, kMinRateLimitWait.count()));
  return std::chrono::duration_cast<std::chrono::milliseconds>(wait);
}

// A non-empty text at `key` of an object, else empty.
std::string textAt(const json& obj, const char* key) {
  if (!obj.is_object()) return {};
  const auto it = obj.find(key);
  if (it == obj.end() || !it->is_string()) return {};
  return it->get<std::string>();
}

bool isDigit(char c) { return c >= '0' && c <= '9'; }

}  // namespace

std::string formEncode(const QueryValues& values) {
  std::string out;
  for (const auto& [key, list] : values) {
    const std::string k = queryEscape(key);
    for (const auto& v : list) {
      if (!out.empty()) out += '&';
      out += k;
      out += '=';
      out += queryEscape(v);
    }
  }
  return out;
}

std::string escapePathSegment(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  for (const char ch : s) {
    const auto c = static_cast<unsigned char>(ch);
    // Sub-delimiters allowed inside a segment, except the ones ("/", ";",
    // ",", "?") that can give a path another meaning.
    if (isUnreserved(c) || c == ':' || c == '@' || c == '&' || c == '=' || c == '+' || c == '$') {
      out += ch;
    } else {
      appendPercent(out, c);
    }
  }
  return out;
}

std::string canonicalHeaderName(std::string_view name) {
  std::string out(name);
  bool upper = true;
  for (char& c : out) {
    if (upper && c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
    if (!upper && c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    upper = c == '-';
  }
  return out;
}

std::string_view reasonPhrase(int status) {
  switch (status) {
    case 100: return "Continue";
    case 101: return "Switching Protocols";
    case 102: return "Processing";
    case 103: return "Early Hints";
    case 200: return "OK";
    case 201: return "Created";
    case 202: return "Accepted";
    case 203: return "Non-Authoritative Information";
    case 204: return "No Content";
    case 205: return "Reset Content";
    case 206: return "Partial Content";
    case 207: return "Multi-Status";
    case 208: return "Already Reported";
    case 226: return "IM Used";
    case 300: return "Multiple Choices";
    case 301: return "Moved Permanently";
    case 302: return "Found";
    case 303: return "See Other";
    case 304: return "Not Modified";
    case 305: return "Use Proxy";
    case 307: return "Temporary Redirect";
    case 308: return "Permanent Redirect";
    case 400: return "Bad Request";
    case 401: return "Unauthorized";
    case 402: return "Payment Required";
    case 403: return "Forbidden";
    case 404: return "Not Found";
    case 405: return "Method Not Allowed";
    case 406: return "Not Acceptable";
    case 407: return "Proxy Authentication Required";
    case 408: return "Request Timeout";
    case 409: return "Conflict";
    case 410: return "Gone";
    case 411: return "Length Required";
    case 412: return "Precondition Failed";
    case 413: return "Request Entity Too Large";
    case 414: return "Request URI Too Long";
    case 415: return "Unsupported Media Type";
    case 416: return "Requested Range Not Satisfiable";
    case 417: return "Expectation Failed";
    case 418: return "I'm a teapot";
    case 421: return "Misdirected Request";
    case 422: return "Unprocessable Entity";
    case 423: return "Locked";
    case 424: return "Failed Dependency";
    case 425: return "Too Early";
    case 426: return "Upgrade Required";
    case 428: return "Precondition Required";
    case 429: return "Too Many Requests";
    case 431: return "Request Header Fields Too Large";
    case 451: return "Unavailable For Legal Reasons";
    case 500: return "Internal Server Error";
    case 501: return "Not Implemented";
    case 502: return "Bad Gateway";
    case 503: return "Service Unavailable";
    case 504: return "Gateway Timeout";
    case 505: return "HTTP Version Not Supported";
    case 506: return "Variant Also Negotiates";
    case 507: return "Insufficient Storage";
    case 508: return "Loop Detected";
    case 510: return "Not Extended";
    case 511: return "Network Authentication Required";
    default: return {};
  }
}

ZernioProblem problemText(std::string_view body) {
  ZernioProblem p;
  const json doc = json::parse(body.begin(), body.end(), nullptr, /*allow_exceptions=*/false);
  if (!doc.is_object()) return p;  // also a parse failure, which reads as "discarded"

  const json empty;
  const auto pe = doc.find("platformError");
  const json& platformError = pe != doc.end() ? *pe : empty;
  const auto er = doc.find("error");
  const json& error = er != doc.end() ? *er : empty;

  p.Message = textAt(platformError, "error_user_msg");
  if (p.Message.empty()) p.Message = textAt(platformError, "message");
  if (p.Message.empty()) p.Message = error.is_string() ? error.get<std::string>() : textAt(error, "message");
  if (p.Message.empty()) p.Message = textAt(doc, "message");

  if (const std::string param = textAt(doc, "param"); !param.empty() && !p.Message.empty()) {
    p.Message += " (" + param + ")";
  }
  p.Code = textAt(doc, "code");
  p.Reason = textAt(doc, "reason");
  p.DashboardURL = textAt(doc, "dashboard_url");
  return p;
}

// ---- Account ----------------------------------------------------------------

void fromJson(const json& j, Account& a) {
  if (!zj::objectOrNull(j, "account")) return;
  jsonio::read(j, "_id", a.ID);
  jsonio::read(j, "platform", a.Platform);
  jsonio::read(j, "username", a.Username);
  jsonio::read(j, "displayName", a.DisplayName);
  jsonio::read(j, "platformUserId", a.PlatformUserID);
  jsonio::read(j, "selectedPageName", a.SelectedPageName);
  if (const json* m = jsonio::member(j, "metadata")) {
    if (!m->is_object()) jsonio::wrongType("metadata", "object");
    a.Metadata = *m;
  }
}

std::string Account::PageID() const {
  if (std::string id = textAt(Metadata, "selectedPageId"); !id.empty()) return id;

  static constexpr std::string_view marker = ":page:";
  const std::string_view puid = PlatformUserID;
  for (auto at = puid.find(marker); at != std::string_view::npos; at = puid.find(marker, at + 1)) {
    const std::size_t begin = at + marker.size();
    std::size_t end = begin;
    while (end < puid.size() && isDigit(puid[end])) ++end;
    if (end > begin) return std::string(puid.substr(begin, end - begin));
  }

  if (Platform == "facebook" && puid.size() >= 5 && puid.size() <= 30 && std::all_of(puid.begin(), puid.end(), isDigit)) {
    return PlatformUserID;
  }
  return {};
}

std::string Account::Name() const {
  if (std::string name = textAt(Metadata, "selectedPageName"); !name.empty()) return name;
  for (const std::string* s : {&SelectedPageName, &DisplayName, &Username}) {
    if (!s->empty()) return *s;
  }
  return ID;
}

// ---- Zernio -------------------------------------------------------------------

Zernio::Zernio(std::shared_ptr<net::Client> client, std::string base, std::string key)
    : client_(std::move(client)), base_(std::move(base)), key_(std::move(key)) {}

Status Zernio::call(const Context& ctx, std::string_view method, std::string_view path,
                    const std::vector<net::Header>& extraHeaders, const json* body, json* answer) const {
  if (body == nullptr) return exchange(ctx, method, path, extraHeaders, nullptr, answer);
  std::string text;
  try {
    // Text that is not valid UTF-8 is sent with replacement characters
    // rather than failing the whole call.
    text = body->dump(-1, ' ', false, json::error_handler_t::replace);
  } catch (const std::exception& e) {
    return fail(std::string("encode Zernio request: ") + e.what());
  }
  return exchange(ctx, method, path, extraHeaders, &text, answer);
}

Status Zernio::callEncoded(const Context& ctx, std::string_view method, std::string_view path, std::string body,
                           json* answer) const {
  return exchange(ctx, method, path, {}, &body, answer);
}

Status Zernio::exchange(const Context& ctx, std::string_view method, std::string_view path,
                        const std::vector<net::Header>& extraHeaders, std::string* body, json* answer) const {
  if (!client_) return fail("Zernio client has no HTTP client");

  net::ClientRequest req;
  req.method = std::string(method);
  req.url = base_ + std::string(path);
  if (body != nullptr) req.body = std::move(*body);
  setHeader(req.headers, "Authorization", "Bearer " + key_);
  setHeader(req.headers, "Accept", "application/json");
  if (body != nullptr) setHeader(req.headers, "Content-Type", "application/json");
  for (const auto& h : extraHeaders) setHeader(req.headers, canonicalHeaderName(h.name), h.value);

  net::ReceiveOptions options;
  options.maxBody = kMaxAnswer;
  auto sent = client_->send(ctx, req, options);
  if (!sent) return fail(std::move(sent.error()));
  const net::ClientResponse& res = *sent;

  if (res.status == 429) {
    return fail(Error::rateLimited(RateLimited{"Zernio", retryAfterWait(res.header("Retry-After"))}));
  }
  if (res.status < 300) {
    if (answer == nullptr || res.body.empty()) return {};
    try {
      *answer = json::parse(res.body);
    } catch (const std::exception& e) {
      return fail(std::string("decode Zernio answer: ") + e.what());
    }
    return {};
  }

  ZernioProblem p = problemText(res.body);
  if (p.Message.empty()) p.Message = std::string(reasonPhrase(res.status));
  HTTPError he;
  he.status = res.status;
  he.code = std::move(p.Code);
  he.reason = std::move(p.Reason);
  he.dashboardURL = std::move(p.DashboardURL);
  he.message = cutBytes(p.Message, kMaxMessageBytes);
  return fail(Error::http(std::move(he)));
}

Result<std::string> Zernio::defaultProfile(const Context& ctx) const {
  json answer;
  if (auto st = call(ctx, "GET", "/profiles", {}, nullptr, &answer); !st) return fail(std::move(st.error()));
  std::vector<std::pair<std::string, bool>> profiles;
  if (auto st = zj::decodeWith([&] {
        if (!zj::objectOrNull(answer, "answer")) return;
        zj::readVector(answer, "profiles", profiles, [](const json& item, std::pair<std::string, bool>& p) {
          jsonio::requireObject(item, "profile");
          jsonio::read(item, "_id", p.first);
          jsonio::read(item, "isDefault", p.second);
        });
      });
      !st) {
    return fail(std::move(st.error()));
  }
  if (profiles.empty()) return fail(kNoSignInLink);
  std::string id = profiles.front().first;
  for (const auto& [pid, isDefault] : profiles) {
    if (isDefault) id = pid;
  }
  return id;
}

namespace {

Result<std::string> readAuthURL(const json& answer) {
  std::string url;
  if (auto st = zj::decodeWith([&] {
        if (zj::objectOrNull(answer, "answer")) jsonio::read(answer, "authUrl", url);
      });
      !st) {
    return fail(std::move(st.error()));
  }
  if (url.size() <= 7 || !startsWith(url, "https://")) return fail(kNoSignInLink);
  return url;
}

}  // namespace

Result<std::string> Zernio::PageConnectURL(const Context& ctx, const std::string& returnURL) const {
  auto profile = defaultProfile(ctx);
  if (!profile) return fail(std::move(profile.error()));
  const QueryValues q{{"profileId", {*profile}}, {"redirect_url", {returnURL}}};
  json answer;
  if (auto st = call(ctx, "GET", "/connect/facebook?" + formEncode(q), {}, nullptr, &answer); !st) {
    return fail(std::move(st.error()));
  }
  return readAuthURL(answer);
}

Result<std::string> Zernio::AdsConnectURL(const Context& ctx, const std::string& pageID,
                                          const std::string& returnURL) const {
  auto profile = defaultProfile(ctx);
  if (!profile) return fail(std::move(profile.error()));
  QueryValues q{{"profileId", {*profile}},
                {"loginMode", {"business"}},
                {"permissionLevel", {"full"}},
                {"redirect_url", {returnURL}}};
  if (!pageID.empty()) q["pageId"] = {pageID};
  json answer;
  if (auto st = call(ctx, "GET", "/connect/facebook/ads?" + formEncode(q), {}, nullptr, &answer); !st) {
    return fail(std::move(st.error()));
  }
  return readAuthURL(answer);
}

Result<std::vector<Account>> Zernio::Accounts(const Context& ctx) const {
  json answer;
  if (auto st = call(ctx, "GET", "/accounts", {}, nullptr, &answer); !st) return fail(std::move(st.error()));
  std::vector<Account> accounts;
  if (auto st = zj::decodeWith([&] {
        if (zj::objectOrNull(answer, "answer")) {
          zj::readVector(answer, "accounts", accounts, [](const json& item, Account& a) { fromJson(item, a); });
        }
      });
      !st) {
    return fail(std::move(st.error()));
  }
  return accounts;
}

Result<PresignedUpload> Zernio::Presign(const Context& ctx, const std::string& filename,
                                        const std::string& contentType, std::int64_t size) const {
  const json body = {{"filename", filename}, {"contentType", contentType}, {"size", size}};
  json answer;
  if (auto st = call(ctx, "POST", "/media/presign", {}, &body, &answer); !st) return fail(std::move(st.error()));
  PresignedUpload up;
  if (auto st = zj::decodeWith([&] {
        if (!zj::objectOrNull(answer, "answer")) return;
        jsonio::read(answer, "uploadUrl", up.UploadURL);
        jsonio::read(answer, "publicUrl", up.PublicURL);
      });
      !st) {
    return fail(std::move(st.error()));
  }
  if (!isSecureURL(up.UploadURL) || !isSecureURL(up.PublicURL)) return fail("Zernio gave no upload address");
  return up;
}

// ---- Presigned upload ---------------------------------------------------------

Status PutFile(net::Client& client, const Context& ctx, const std::string& uploadURL, const std::string& contentType,
               const std::filesystem::path& file) {
  net::ClientRequest req;
  req.method = "PUT";
  req.url = uploadURL;
  req.headers.push_back({"Content-Type", contentType});
  req.bodyFile = file;
  // The answer is never read: a small cap and a sink that drops it.
  net::ReceiveOptions options;
  options.maxBody = 64u << 10;
  options.sink = [](std::string_view) -> Status { return {}; };
  auto sent = client.send(ctx, req, options);
  if (!sent) return fail(std::move(sent.error()));
  if (sent->status >= 300) return fail("upload refused: HTTP " + std::to_string(sent->status));
  return {};
}

Status PutFile(const Context& ctx, const std::string& uploadURL, const std::string& contentType,
               const std::filesystem::path& file, const std::string& caFile) {
  net::ClientConfig config;
  config.timeout = std::chrono::duration_cast<std::chrono::milliseconds>(kUploadTimeout);
  config.caFile = caFile;
  auto client = net::makeClient(std::move(config));
  if (!client) return fail("upload: no HTTP client");
  return PutFile(*client, ctx, uploadURL, contentType, file);
}

}  // namespace qa
