#pragma once
// Rules every HTTP client backend applies the same way: what an error text may
// show of an address, which caller headers are acceptable, how a redirect is
// followed, where to, and which headers must not follow it to another origin. Backends
// parse addresses with their own system parser and hand the parts in here, so
// the decisions rest on exactly what the backend connects to.

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/error.hpp"
#include "net/http_client.hpp"

namespace qa::net::detail {

// Redirects followed before giving up, as browsers and Go's client do.
inline constexpr int maxRedirects = 10;

// The address without user info, query and fragment: presigned addresses carry
// signatures in their query, and an error text must not.
std::string shownAddress(std::string_view url);

// `Get "https://host/path": ` — the start of every transport error text.
std::string failurePrefix(std::string_view method, std::string_view url);

// A method is a token; a header name is a token and its value holds no control
// character other than tab, so nothing a caller passes can add a line to the
// request. The error names the header, never its value.
Status checkRequest(const ClientRequest& request);

// Case-insensitive lookup in a header list; nullptr when absent.
const Header* findHeader(const std::vector<Header>& headers, std::string_view name);

// The request to send after a redirect answer, as Go's client does it: 301,
// 302 and 303 turn everything but HEAD into a body-less GET; 307 and 308 repeat
// the method and body. Nothing for other statuses.
struct RedirectStep {
  std::string method;
  bool keepBody = false;
};
std::optional<RedirectStep> redirectStep(int status, std::string_view method);

// Headers that carry credentials: they follow a redirect only to the same
// origin.
bool credentialHeader(std::string_view name);

struct Authority {
  std::string host;  // lower case, IPv6 in brackets
  std::string port;  // explicit or the scheme's default
};

// Where one hop of a request goes, as the backend parsed it.
struct Origin {
  std::string scheme;  // lower case, "http" or "https"
  Authority authority;
  bool loopback = false;  // the host is the machine itself
};

// Whether a redirect from `from` to `to` may be followed, `first` being where
// the caller's own request went. A service answers from https, so a redirect
// it sends (or one planted in it) may lead only to https: never to plain http
// on this machine, where any local service would get a blind request, the
// body of a 307 included. Plain http stays for the local test services: only
// when the caller's request was itself plain http to a loopback host, and
// every hop since too.
Status redirectAllowed(const Origin& first, const Origin& from, const Origin& to);

// Credential headers follow a redirect only to the same origin: scheme, host
// and port. Once dropped they stay dropped for the rest of the request.
bool credentialsMayFollow(const Origin& from, const Origin& to);

// The next hop's headers: credentials dropped when they may not follow, the
// body's type dropped with the body.
std::vector<Header> redirectHeaders(const std::vector<Header>& headers, bool keepCredentials, bool keepBody);

}  // namespace qa::net::detail
