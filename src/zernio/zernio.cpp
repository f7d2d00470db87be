/*
 * Sends requests to the Zernio API and turns the answers into records or errors. The Zernio
 * methods all end in exchange, which adds the key and headers and sorts the outcome by status: the
 * body, a rate limit with a wait, or an HTTP error worded by problemText. send encodes a JSON tree
 * first, while sendEncoded takes finished text; the account-level calls go through callAndDecode
 * with a small reader each. Both connect addresses need a profile id, so they ask defaultProfile
 * first. PutFile stands apart: it sends a file to an address such as Presign returns, without
 * exchange and so without the key.
 */
#include "zernio/zernio.hpp"

#include <algorithm>
#include <charconv>

#include "core/text.hpp"

namespace qa {

using json = Json;

namespace {

constexpr std::size_t kMaxAnswer = 16u << 20;
constexpr std::size_t kMaxMessageBytes = 500;
// The floor for a wait after a 429: a Retry-After of 5 becomes 30 seconds, while 120 stays 120.
constexpr auto kMinRateLimitWait = std::chrono::seconds(30);
constexpr auto kUploadTimeout = std::chrono::seconds(900);
constexpr const char* kNoSignInLink = "Zernio returned no sign-in link";

bool startsWith(std::string_view s, std::string_view prefix) { return s.substr(0, prefix.size()) == prefix; }

// A secure address with something after the scheme.
bool isSecureURL(const std::string& s) { return s.size() >= 8 && startsWith(s, "https://"); }

// Names are compared without regard to case, so "content-type" replaces the value of
// "Content-Type" instead of adding a second header. The spelling and position of the first one
// stay.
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
  // The whole text must be a number, so "12abc" counts as 0 just like a date, and so does a number
  // too big for long long. The floor below then lifts it to 30 seconds, negative values included.
  if (ec != std::errc() || end != digits.data() + digits.size() || digits.empty()) seconds = 0;
  // The conversion to milliseconds multiplies by 1000; 10^12 seconds become 10^15, which still
  // fits in 64 bits.
  seconds = std::min(seconds, 1'000'000'000'000LL);
  const auto wait = std::chrono::seconds(std::max<long long>(seconds, kMinRateLimitWait.count()));
  return std::chrono::duration_cast<std::chrono::milliseconds>(wait);
}

bool isDigit(char c) { return c >= '0' && c <= '9'; }

}  // namespace

// Tries the places for a message from the most specific to the most general, each one only while
// the message is still empty. A body that is not a JSON object, such as an HTML page, gives an
// empty problem, and exchange then falls back to the status phrase.
ZernioProblem problemText(std::string_view body) {
  ZernioProblem p;
  const auto parsed = parseJson(body, kZernioAnswer);
  if (!parsed || !parsed->is_object()) return p;
  const json& doc = *parsed;

  // A null value that takes the place of a missing member, so the lookups below need no extra
  // branch. It must outlive the two references, which may be bound to it.
  const json empty;
  const auto pe = doc.find("platformError");
  const json& platformError = pe != doc.end() ? *pe : empty;
  const auto er = doc.find("error");
  const json& error = er != doc.end() ? *er : empty;

  p.Message = jsonio::textOrEmpty(platformError, "error_user_msg");
  if (p.Message.empty()) p.Message = jsonio::textOrEmpty(platformError, "message");
  if (p.Message.empty())
    p.Message = error.is_string() ? error.get<std::string>() : jsonio::textOrEmpty(error, "message");
  if (p.Message.empty()) p.Message = jsonio::textOrEmpty(doc, "message");

  if (const std::string param = jsonio::textOrEmpty(doc, "param"); !param.empty() && !p.Message.empty()) {
    p.Message += " (" + param + ")";
  }
  p.Code = jsonio::textOrEmpty(doc, "code");
  p.Reason = jsonio::textOrEmpty(doc, "reason");
  // Parsing with kZernioAnswer replaces broken bytes by U+FFFD, whose UTF-8 form is searched for
  // here, so finding it means the address was damaged.
  p.DashboardURL = jsonio::textOrEmpty(doc, "dashboard_url");
  // An address with broken bytes would lead somewhere else.
  if (p.DashboardURL.find("\xEF\xBF\xBD") != std::string::npos) p.DashboardURL.clear();
  return p;
}

// ---- Account ----------------------------------------------------------------

void fromJson(const json& j, Account& a) {
  // A null account leaves the record untouched.
  if (!jsonio::objectOrNull(j, "account")) return;
  jsonio::readID(j, "_id", a.ID);
  jsonio::read(j, "platform", a.Platform);
  jsonio::read(j, "username", a.Username);
  jsonio::read(j, "displayName", a.DisplayName);
  jsonio::readID(j, "platformUserId", a.PlatformUserID);
  jsonio::read(j, "selectedPageName", a.SelectedPageName);
  if (const json* m = jsonio::member(j, "metadata")) {
    if (!m->is_object()) jsonio::wrongType("metadata", "object");
    // Only the page id is taken from the metadata as an id; any other type
    // there is ignored, as PageID() does.
    if (const auto id = m->find("selectedPageId"); id != m->end() && id->is_string()) {
      jsonio::requireID(id->get_ref<const std::string&>(), "selectedPageId");
    }
    // The whole object is kept because PageID and Name look up their own keys in it later.
    a.Metadata = *m;
  }
}

// Looks in three places in order: the page selected in the metadata, the digits after a ":page:"
// marker in the platform user id, and last the user id itself. With "x:page:123:y" the marker is
// at 1, the digits run from 7 up to 10, and the result is "123".
std::string Account::PageID() const {
  if (std::string id = jsonio::textOrEmpty(Metadata, "selectedPageId"); !id.empty()) return id;

  static constexpr std::string_view marker = ":page:";
  const std::string_view puid = PlatformUserID;
  // A marker without digits behind it is skipped. The search resumes one character on, not after
  // the marker, because two markers can share a colon: in ":page:page:7" the second starts at 5
  // and gives "7".
  for (auto at = puid.find(marker); at != std::string_view::npos; at = puid.find(marker, at + 1)) {
    const std::size_t begin = at + marker.size();
    std::size_t end = begin;
    while (end < puid.size() && isDigit(puid[end])) ++end;
    if (end > begin) return std::string(puid.substr(begin, end - begin));
  }

  // A bare number is taken as a page id for a "facebook" account alone, and only at 5 to 30
  // digits; for other platforms it would be some other kind of id.
  if (Platform == "facebook" && puid.size() >= 5 && puid.size() <= 30 &&
      std::all_of(puid.begin(), puid.end(), isDigit)) {
    return PlatformUserID;
  }
  return {};
}

// The metadata's page name wins over the account's own fields, which are tried from the page name
// to the username; the id is the last resort.
std::string Account::Name() const {
  if (std::string name = jsonio::textOrEmpty(Metadata, "selectedPageName"); !name.empty()) return name;
  for (const std::string* s : {&SelectedPageName, &DisplayName, &Username}) {
    if (!s->empty()) return *s;
  }
  return ID;
}

// ---- Zernio -------------------------------------------------------------------

Zernio::Zernio(std::shared_ptr<net::Client> client, std::string base, std::string key)
    : client_(std::move(client)), base_(std::move(base)), key_(std::move(key)) {}

// A null body and a body holding JSON null differ: the first sends no content and no Content-Type,
// the second sends the text "null".
Result<std::string> Zernio::send(const Context& ctx, std::string_view method, std::string_view path, const json* body,
                                 const std::vector<net::Header>& extraHeaders) const {
  if (body == nullptr) return exchange(ctx, method, path, extraHeaders, nullptr);
  std::string text;
  try {
    // Text that is not valid UTF-8 is sent with replacement characters
    // rather than failing the whole call.
    text = body->dump(-1, ' ', false, json::error_handler_t::replace);
  } catch (const std::exception& e) {
    return fail(std::string("encode Zernio request: ") + e.what());
  }
  return exchange(ctx, method, path, extraHeaders, &text);
}

Result<std::string> Zernio::sendEncoded(const Context& ctx, std::string_view method, std::string_view path,
                                        std::string body) const {
  // The body is a by-value parameter, so exchange can move it into the request without a second
  // copy of a large text.
  return exchange(ctx, method, path, {}, &body);
}

Status Zernio::call(const Context& ctx, std::string_view method, std::string_view path,
                    const std::vector<net::Header>& extraHeaders, const json* body, json* answer) const {
  QA_TRY(text, send(ctx, method, path, body, extraHeaders));
  if (answer == nullptr || text.empty()) return {};
  auto parsed = parseJson(text, kZernioAnswer);
  // The caller's value is assigned only after parsing succeeded, so a failure leaves it as it was.
  if (!parsed) return fail("decode Zernio answer: " + parsed.error().message());
  *answer = std::move(*parsed);
  return {};
}

Result<std::string> Zernio::exchange(const Context& ctx, std::string_view method, std::string_view path,
                                     const std::vector<net::Header>& extraHeaders, std::string* body) const {
  if (!client_) return fail("Zernio client has no HTTP client");

  net::ClientRequest req;
  req.method = std::string(method);
  req.url = base_ + std::string(path);
  // The caller's text is emptied into the request here. The later check for Content-Type tests the
  // pointer, not the text, so it still works after the move.
  if (body != nullptr) req.body = std::move(*body);
  setHeader(req.headers, "Authorization", "Bearer " + key_);
  setHeader(req.headers, "Accept", "application/json");
  if (body != nullptr) setHeader(req.headers, "Content-Type", "application/json");
  // Applied last so that a caller's header wins over the defaults set above; in the other order
  // the defaults would overwrite it.
  for (const auto& h : extraHeaders) setHeader(req.headers, net::canonicalHeaderName(h.name), h.value);

  net::ReceiveOptions options;
  options.maxBody = kMaxAnswer;
  QA_TRY(res, client_->send(ctx, req, options));

  // Handled before the general error path, so callers get a wait time they can act on; the body of
  // a 429 is not read for a message.
  if (res.status == 429) {
    return fail(Error::rateLimited(RateLimited{"Zernio", retryAfterWait(res.header("Retry-After"))}));
  }
  if (res.status < 300) return std::move(res.body);

  ZernioProblem p = problemText(res.body);
  if (p.Message.empty()) p.Message = std::string(net::reasonPhrase(res.status));
  HTTPError he;
  he.status = res.status;
  he.code = std::move(p.Code);
  he.reason = std::move(p.Reason);
  he.dashboardURL = std::move(p.DashboardURL);
  // The message comes from outside and can be long, so it is bounded to 500 bytes before it enters
  // the error.
  he.message = cutBytes(p.Message, kMaxMessageBytes);
  return fail(Error::http(std::move(he)));
}

namespace {

using Profile = std::pair<std::string, bool>;  // id, marked default

void readProfiles(const json& answer, std::vector<Profile>& profiles) {
  jsonio::readList(answer, "profiles", profiles, [](const json& item, Profile& p) {
    jsonio::requireObject(item, "profile");
    jsonio::readID(item, "_id", p.first);
    jsonio::read(item, "isDefault", p.second);
  });
}

void readAccounts(const json& answer, std::vector<Account>& accounts) {
  jsonio::readList(answer, "accounts", accounts, [](const json& item, Account& a) { fromJson(item, a); });
}

// Addresses are read as ids, not as plain text, so one with broken bytes is refused; a repaired
// one would point somewhere else.
void readPresigned(const json& answer, PresignedUpload& up) {
  jsonio::readID(answer, "uploadUrl", up.UploadURL);
  jsonio::readID(answer, "publicUrl", up.PublicURL);
}

void readAuthURL(const json& answer, std::string& url) { jsonio::readID(answer, "authUrl", url); }

// The sign-in address of a connect answer; it must be https.
Result<std::string> signInAddress(Result<std::string> url) {
  // A failed call keeps its own error. An answer without "authUrl" arrives here as an empty string
  // and is turned into the no-link error.
  if (!url) return url;
  if (url->size() <= 7 || !startsWith(*url, "https://")) return fail(kNoSignInLink);
  return url;
}

}  // namespace

Result<std::string> Zernio::defaultProfile(const Context& ctx) const {
  QA_TRY(profiles, callAndDecode<std::vector<Profile>>(ctx, "GET", "/profiles", nullptr, readProfiles));
  if (profiles.empty()) return fail(kNoSignInLink);
  std::string id = profiles.front().first;
  // There is no early exit, so a later mark overrides an earlier one: with a, b (default) and c
  // (default) the result is c.
  for (const auto& [pid, isDefault] : profiles) {
    if (isDefault) id = pid;
  }
  return id;
}

Result<std::string> Zernio::PageConnectURL(const Context& ctx, const std::string& returnURL) const {
  QA_TRY(profile, defaultProfile(ctx));
  // Encoding keeps a return address with its own "?" and "&" as one value, instead of letting its
  // parts spill into this query.
  const net::QueryValues q{{"profileId", {profile}}, {"redirect_url", {returnURL}}};
  return signInAddress(
      callAndDecode<std::string>(ctx, "GET", "/connect/facebook?" + net::formEncode(q), nullptr, readAuthURL));
}

Result<std::string> Zernio::AdsConnectURL(const Context& ctx, const std::string& pageID,
                                          const std::string& returnURL) const {
  QA_TRY(profile, defaultProfile(ctx));
  net::QueryValues q{{"profileId", {profile}},
                     {"loginMode", {"business"}},
                     {"permissionLevel", {"full"}},
                     {"redirect_url", {returnURL}}};
  // The key is left out altogether when no page is given, rather than sent with an empty value.
  if (!pageID.empty()) q["pageId"] = {pageID};
  return signInAddress(
      callAndDecode<std::string>(ctx, "GET", "/connect/facebook/ads?" + net::formEncode(q), nullptr, readAuthURL));
}

Result<std::vector<Account>> Zernio::Accounts(const Context& ctx) const {
  return callAndDecode<std::vector<Account>>(ctx, "GET", "/accounts", nullptr, readAccounts);
}

Result<PresignedUpload> Zernio::Presign(const Context& ctx, const std::string& filename, const std::string& contentType,
                                        std::int64_t size) const {
  const json body = {{"filename", filename}, {"contentType", contentType}, {"size", size}};
  QA_TRY(up, callAndDecode<PresignedUpload>(ctx, "POST", "/media/presign", &body, readPresigned));
  // An empty answer decodes without error into two empty addresses, so this check is what stops
  // them from reaching an upload.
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
  // Hands over the path, so the file is not loaded into memory here.
  req.bodyFile = file;
  // The answer is never read: a small cap and a sink that drops it.
  net::ReceiveOptions options;
  options.maxBody = 64u << 10;
  options.sink = [](std::string_view) -> Status { return {}; };
  auto sent = client.send(ctx, req, options);
  // A transport failure keeps the client's error, while a refusal by status gets its own text
  // below.
  if (!sent) return fail(std::move(sent.error()));
  if (sent->status >= 300) return fail("upload refused: HTTP " + std::to_string(sent->status));
  return {};
}

Status PutFile(const Context& ctx, const std::string& uploadURL, const std::string& contentType,
               const std::filesystem::path& file, const std::string& caFile) {
  net::ClientConfig config;
  config.timeout = std::chrono::duration_cast<std::chrono::milliseconds>(kUploadTimeout);
  config.caFile = caFile;
  // The client lives until the upload below has returned; the other overload only borrows it by
  // reference.
  auto client = net::makeClient(std::move(config));
  if (!client) return fail("upload: no HTTP client");
  return PutFile(*client, ctx, uploadURL, contentType, file);
}

}  // namespace qa
