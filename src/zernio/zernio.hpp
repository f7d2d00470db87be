#pragma once
// The Zernio REST client: one request operation that frames every call and
// reads every refusal into HTTPError or RateLimited, plus the account-level
// calls (default profile, sign-in addresses, connected accounts, presigned
// uploads). The ads calls built on it are in ads.hpp.

#include <cstdint>
#include <filesystem>
#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/context.hpp"
#include "core/error.hpp"
#include "core/json.hpp"
#include "net/http_client.hpp"
#include "net/http_text.hpp"

namespace qa {

// What a Zernio error body says; every text empty when absent.
struct ZernioProblem {
  std::string Message;
  std::string Code;
  std::string Reason;
  std::string DashboardURL;
};
// Reads an error body. The message is the first non-empty text of
// platformError.error_user_msg, platformError.message, error.message (or
// error itself when it is a text), message; a top-level param is appended
// as " (param)" when there is a message. Not a JSON object: all empty.
ZernioProblem problemText(std::string_view body);

// One account the user has connected in Zernio (GET /accounts).
struct Account {
  std::string ID;                // "_id"
  std::string Platform;          // "facebook" for a page, "metaads" for an ads connection
  std::string Username;          // "username"
  std::string DisplayName;       // "displayName"
  std::string PlatformUserID;    // "platformUserId"
  std::string SelectedPageName;  // "selectedPageName"
  Json Metadata;                 // "metadata": an object, or null when absent

  // The Facebook page id the account carries, or empty.
  std::string PageID() const;
  // The name to show for the account; never empty unless the id is.
  std::string Name() const;
};
// Throws DecodeError on a value of the wrong type, or on an id (or the
// metadata's "selectedPageId") that held broken bytes.
void fromJson(const Json& j, Account& a);

struct PresignedUpload {
  std::string UploadURL;  // where to PUT the bytes
  std::string PublicURL;  // where the file can then be read
};

// Zernio's text is outside text: broken bytes in texts for people become
// U+FFFD instead of failing the answer; ids with broken bytes are refused.
inline constexpr ParseOptions kZernioAnswer{.firstValueOnly = false, .repairText = true};

// Reads a successful answer into a T with `read(const Json& answer, T&)`,
// which throws DecodeError on a value of the wrong type. An empty or null
// answer leaves the T at its zero value; an answer that is not JSON, not an
// object, nested too deep, or that `read` refuses, is the error
// "decode Zernio answer: <why>". A failed call passes through unchanged.
template <class T, class Read>
Result<T> decodeAnswer(Result<std::string> answer, Read&& read) {
  if (!answer) return fail(std::move(answer).error());
  T out{};
  if (answer->empty()) return out;
  auto st = parseRecord(
      *answer, out,
      [&read](const Json& j, T& record) {
        if (jsonio::objectOrNull(j, "answer")) read(j, record);
      },
      kZernioAnswer);
  if (!st) return fail("decode Zernio answer: " + st.error().message());
  return out;
}

class Zernio {
 public:
  // `base` is the API base address ending in "/api/v1"; `key` the user's
  // Zernio key, sent only in the Authorization header.
  Zernio(std::shared_ptr<net::Client> client, std::string base, std::string key);

  // One request: `path` (with its query, if any) is appended to the base.
  // Sends "Authorization: Bearer <key>", "Accept: application/json", and
  // "Content-Type: application/json" when `body` is given; then each extra
  // header, replacing one of the same name. A status below 300 gives the
  // answer body. A 429 gives RateLimited (at least 30 s); any other status
  // of 300 and above gives HTTPError; transport and deadline errors are
  // returned as the client gave them. Never retries.
  Result<std::string> send(const Context& ctx, std::string_view method, std::string_view path,
                           const Json* body = nullptr, const std::vector<net::Header>& extraHeaders = {}) const;

  // `send` with a body already encoded as JSON text, for bodies too large to
  // hold both as a JSON tree and as text (a photo in base64).
  Result<std::string> sendEncoded(const Context& ctx, std::string_view method, std::string_view path,
                                  std::string body) const;

  // `send`, then a non-empty answer parsed into `answer` (when given; an
  // empty body leaves it untouched) as decodeAnswer parses it.
  Status call(const Context& ctx, std::string_view method, std::string_view path,
              const std::vector<net::Header>& extraHeaders = {}, const Json* body = nullptr,
              Json* answer = nullptr) const;

  // What every operation does: `send`, then decodeAnswer.
  template <class T, class Read>
  Result<T> callAndDecode(const Context& ctx, std::string_view method, std::string_view path, const Json* body,
                          Read&& read, const std::vector<net::Header>& extraHeaders = {}) const {
    return decodeAnswer<T>(send(ctx, method, path, body, extraHeaders), std::forward<Read>(read));
  }

  // Id of the user's default profile: the last profile marked default, else
  // the first; no profile at all is an error.
  Result<std::string> defaultProfile(const Context& ctx) const;

  // Sign-in addresses (always https://) for connecting a Facebook page, and
  // a Meta ad account (`pageID` may be empty); Zernio sends the browser back
  // to `returnURL`.
  Result<std::string> PageConnectURL(const Context& ctx, const std::string& returnURL) const;
  Result<std::string> AdsConnectURL(const Context& ctx, const std::string& pageID, const std::string& returnURL) const;

  // The connected accounts, in Zernio's order (GET /accounts).
  Result<std::vector<Account>> Accounts(const Context& ctx) const;

  // A presigned upload address and the file's public address, both https.
  Result<PresignedUpload> Presign(const Context& ctx, const std::string& filename, const std::string& contentType,
                                  std::int64_t size) const;

  const std::string& base() const { return base_; }

 private:
  // `body`, when given, is moved into the request.
  Result<std::string> exchange(const Context& ctx, std::string_view method, std::string_view path,
                               const std::vector<net::Header>& extraHeaders, std::string* body) const;

  std::shared_ptr<net::Client> client_;
  std::string base_;
  std::string key_;
};

// Uploads the file at `file` to a presigned address with a client of its own
// (900-second limit, `caFile` trusted besides the system's roots). Sends only
// "Content-Type", never the Zernio key. A status of 300 or above is the error
// "upload refused: HTTP <status>".
Status PutFile(const Context& ctx, const std::string& uploadURL, const std::string& contentType,
               const std::filesystem::path& file, const std::string& caFile = {});
// The same on a given client, for callers that already hold a suitable one.
Status PutFile(net::Client& client, const Context& ctx, const std::string& uploadURL, const std::string& contentType,
               const std::filesystem::path& file);

}  // namespace qa
