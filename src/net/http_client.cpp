/*
 * Decides what an HTTP request may contain and how it changes across redirects, without doing any
 * network work itself. A backend calls checkRequest before sending, then asks redirectStep about
 * the answer's status, passes the parsed origins to redirectAllowed and credentialsMayFollow, and
 * builds the next hop's headers with redirectHeaders. The functions share no state, so the hop's
 * history lives in the caller. Header names are compared ignoring ASCII case throughout.
 */
#include "net/http_client.hpp"

#include <array>

#include "core/text.hpp"
#include "net/http_detail.hpp"

namespace qa::net {

namespace {

bool sameAsciiText(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    const auto lower = [](char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; };
    if (lower(a[i]) != lower(b[i])) return false;
  }
  return true;
}

bool isToken(std::string_view s) {
  if (s.empty()) return false;
  constexpr std::string_view extra = "!#$%&'*+-.^_`|~";
  for (const char c : s) {
    const bool ok = (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') ||
                    extra.find(c) != std::string_view::npos;
    if (!ok) return false;
  }
  return true;
}

bool isFieldValue(std::string_view s) {
  for (const char c : s) {
    // Without the cast, bytes from 0x80 up would be negative where char is signed and count as
    // control characters, so UTF-8 values would be refused.
    const auto b = static_cast<unsigned char>(c);
    if ((b < 0x20 && b != '\t') || b == 0x7f) return false;
  }
  return true;
}

}  // namespace

std::string ClientResponse::header(std::string_view name) const {
  const Header* h = detail::findHeader(headers, name);
  // An absent header and one with an empty value both give an empty string; findHeader tells them
  // apart.
  return h == nullptr ? std::string() : h->value;
}

namespace detail {

std::string shownAddress(std::string_view url) {
  std::string_view rest = url;
  std::string scheme;
  if (const auto s = rest.find("://"); s != std::string_view::npos) {
    scheme = std::string(rest.substr(0, s + 3));
    rest.remove_prefix(s + 3);
  }
  rest = rest.substr(0, rest.find_first_of("?#"));
  // User info ends at the last '@' before the path.
  const auto pathStart = rest.find('/');
  const auto at = rest.substr(0, pathStart).rfind('@');
  if (at != std::string_view::npos) rest.remove_prefix(at + 1);
  return scheme + std::string(rest);
}

std::string failurePrefix(std::string_view method, std::string_view url) {
  std::string op = asciiLower(method);
  if (!op.empty()) op[0] = static_cast<char>(op[0] - 'a' + 'A');
  return op + " \"" + shownAddress(url) + "\": ";
}

Status checkRequest(const ClientRequest& request) {
  if (!isToken(request.method)) return fail("invalid HTTP method");
  for (const Header& h : request.headers) {
    if (!isToken(h.name)) return fail("invalid header name");
    // The name has already passed isToken here, so it can be put in the message as it is.
    if (!isFieldValue(h.value)) return fail("invalid value for header " + h.name);
  }
  return {};
}

const Header* findHeader(const std::vector<Header>& headers, std::string_view name) {
  for (const Header& h : headers) {
    // The first of several equal names wins. The pointer refers into the caller's list and is
    // valid only while that list is unchanged.
    if (sameAsciiText(h.name, name)) return &h;
  }
  return nullptr;
}

std::optional<RedirectStep> redirectStep(int status, std::string_view method) {
  switch (status) {
    case 301:
    case 302:
    case 303:
      // Other methods turn into GET as every browser does, whatever the
      // newer rules allow.
      return RedirectStep{method == "HEAD" ? std::string("HEAD") : std::string("GET"), false};
    case 307:
    // The flag is true even for a request without a body; the caller combines it with whether one
    // was sent.
    case 308: return RedirectStep{std::string(method), true};
    default: return std::nullopt;
  }
}

// redirectHeaders copies any name not listed here to other origins, so a new header that carries a
// key must be added.
bool credentialHeader(std::string_view name) {
  static constexpr std::array names{std::string_view("Authorization"),    std::string_view("Proxy-Authorization"),
                                    std::string_view("Www-Authenticate"), std::string_view("Cookie"),
                                    std::string_view("Cookie2"),          std::string_view("x-goog-api-key")};
  for (const auto n : names) {
    if (sameAsciiText(n, name)) return true;
  }
  return false;
}

Status redirectAllowed(const Origin& first, const Origin& from, const Origin& to) {
  if (to.scheme == "https") return {};
  if (to.scheme != "http") return fail("a redirect to \"" + to.scheme + "\" is not followed");
  // Checked per hop: a chain from http on this machine to https cannot drop back to http.
  if (from.scheme == "https") return fail("a redirect from https to plain http is not followed");
  if (first.scheme != "http" || !first.loopback || !from.loopback || !to.loopback) {
    return fail("a redirect to plain http is followed only from plain http on this machine");
  }
  return {};
}

bool credentialsMayFollow(const Origin& from, const Origin& to) {
  return !from.authority.host.empty() && from.scheme == to.scheme && from.authority.host == to.authority.host &&
         from.authority.port == to.authority.port;
}

std::vector<Header> redirectHeaders(const std::vector<Header>& headers, bool keepCredentials, bool keepBody) {
  std::vector<Header> out;
  for (const Header& h : headers) {
    if (!keepCredentials && credentialHeader(h.name)) continue;
    // A Content-Length kept without its body would announce bytes that are never sent.
    if (!keepBody && (sameAsciiText(h.name, "Content-Type") || sameAsciiText(h.name, "Content-Length"))) continue;
    out.push_back(h);
  }
  return out;
}

}  // namespace detail

}  // namespace qa::net
