/*
 * Checks the helpers around HTTP requests on plain values, without a connection: what of an
 * address may be shown, which requests are refused and how a header is looked up. Handling a
 * redirect is split into separate decisions: the method and body to go on with, whether the new
 * address is acceptable, whether credentials may go along, and which headers result. The last
 * takes the two earlier answers about credentials and body as flags.
 */
#include "net/http_detail.hpp"

#include <gtest/gtest.h>

namespace qa::net::detail {
namespace {

// An @ counts as the end of user info only ahead of the path, so the one in "/with@sign" stays.
// Text that is no address still loses everything from the question mark on.
TEST(ShownAddress, DropsUserInfoQueryAndFragment) {
  const std::pair<std::string, std::string> cases[] = {
      {"https://zernio.com/api/v1/x?key=s3cret#top", "https://zernio.com/api/v1/x"},
      {"https://user:pw@host:8443/p?a=1", "https://host:8443/p"},
      {"https://host/path/with@sign?q", "https://host/path/with@sign"},
      {"https://host?x", "https://host"},
      {"not an address?key=1", "not an address"},
  };
  for (const auto& [in, want] : cases) EXPECT_EQ(shownAddress(in), want) << in;
  // The method is written as "Patch", and the address goes through the same shortening, so a key
  // in the query does not reach an error message.
  EXPECT_EQ(failurePrefix("PATCH", "https://h/p?k=v"), "Patch \"https://h/p\": ");
}

// Leaves the URL empty; the checks below concern only the method and the headers.
ClientRequest request(std::string method, std::vector<Header> headers = {}) {
  ClientRequest r;
  r.method = std::move(method);
  r.headers = std::move(headers);
  return r;
}

TEST(CheckRequest, RefusesWhatWouldAddALineAndNeverEchoesTheValue) {
  // A tab inside a value and an empty value are both allowed.
  EXPECT_TRUE(checkRequest(request("GET", {{"Authorization", "Bearer a\tb"}, {"X-Empty", ""}})));
  EXPECT_FALSE(checkRequest(request("GE T")));
  EXPECT_FALSE(checkRequest(request("")));
  // The length of 10 covers the nine letters and the zero byte; without it the string would end
  // before the byte under test. The other cases break the header name with a blank, a colon or no
  // characters at all.
  for (const Header& h : {Header{"X-Key", "sk-secret\r\nX-Evil: 1"}, Header{"X-Key", std::string("sk-secret\0", 10)},
                          Header{"X Key", "v"}, Header{"X:Key", "v"}, Header{"", "v"}}) {
    const auto st = checkRequest(request("GET", {h}));
    ASSERT_FALSE(st) << h.name;
    // The refusal may end up in a log, so it must not quote the value it objects to.
    EXPECT_EQ(st.error().message().find("secret"), std::string::npos);
  }
}

// 301, 302 and 303 go on as GET without the body, except that HEAD stays HEAD. 307 and 308 repeat
// the method and the body.
TEST(Redirects, FollowTheBrowsersRules) {
  struct Case {
    int status;
    std::string method;
    // Empty when the status is not followed, which includes 300 and 304 although both are in the
    // 3xx range.
    std::optional<std::string> next;
    bool keepBody;
  };
  const Case cases[] = {
      {301, "POST", "GET", false},       {302, "PUT", "GET", false},        {303, "POST", "GET", false},
      {302, "HEAD", "HEAD", false},      {307, "POST", "POST", true},       {308, "PUT", "PUT", true},
      {300, "GET", std::nullopt, false}, {304, "GET", std::nullopt, false}, {200, "GET", std::nullopt, false},
  };
  for (const auto& c : cases) {
    const auto step = redirectStep(c.status, c.method);
    ASSERT_EQ(step.has_value(), c.next.has_value()) << c.status;
    // There is no step to read for a status that is not followed.
    if (!step) continue;
    EXPECT_EQ(step->method, *c.next) << c.status;
    EXPECT_EQ(step->keepBody, c.keepBody) << c.status;
  }
}

// Sets the loopback flag from the host, for exactly these three spellings.
Origin at(std::string scheme, std::string host, std::string port) {
  const bool loopback = host == "127.0.0.1" || host == "localhost" || host == "[::1]";
  return Origin{std::move(scheme), Authority{std::move(host), std::move(port)}, loopback};
}

// Once https was in play, at the start or at the current hop, plain http is refused, even on the
// same host or this machine. Checking only the current hop would miss a chain that began on https
// and already stands on plain http.
TEST(Redirects, NeverFromHttpsToPlainHttp) {
  const Origin service = at("https", "zernio.com", "443");
  const Origin localTls = at("https", "127.0.0.1", "8443");
  const Origin localPlain = at("http", "127.0.0.1", "8080");
  const Origin otherLocalPlain = at("http", "127.0.0.1", "9090");
  struct Case {
    const char* what;
    // Where the caller began, the hop that sent the redirect, and the address it points to.
    Origin first, from, to;
    bool follow;
  };
  const Case cases[] = {
      {"https to https elsewhere", service, service, at("https", "cdn.example", "443"), true},
      {"https to plain http on this machine", service, service, otherLocalPlain, false},
      {"local https to local plain http", localTls, localTls, otherLocalPlain, false},
      {"https to plain http of the same host", service, service, at("http", "zernio.com", "80"), false},
      {"local plain http to local plain http", localPlain, localPlain, otherLocalPlain, true},
      {"local plain http to https", localPlain, localPlain, service, true},
      {"back to plain http after an https hop", localPlain, service, otherLocalPlain, false},
      {"a caller that began on https, now on plain http", service, localPlain, otherLocalPlain, false},
      {"another scheme", localPlain, localPlain, at("ftp", "127.0.0.1", "21"), false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(redirectAllowed(c.first, c.from, c.to).has_value(), c.follow) << c.what;
  }
  EXPECT_EQ(redirectAllowed(service, service, otherLocalPlain).error().message(),
            "a redirect from https to plain http is not followed");
}

// Credentials stay only if scheme, host and port are all equal. A subdomain is another origin in
// both directions, and so is localhost against 127.0.0.1. An empty host matches nothing, not even
// itself.
TEST(Redirects, CredentialsStayWithTheirOrigin) {
  struct Case {
    Origin from, to;
    bool keep;
  };
  const Case cases[] = {
      {at("https", "zernio.com", "443"), at("https", "zernio.com", "443"), true},
      {at("https", "zernio.com", "443"), at("https", "zernio.com", "8443"), false},
      {at("https", "zernio.com", "443"), at("https", "api.zernio.com", "443"), false},
      {at("https", "api.zernio.com", "443"), at("https", "zernio.com", "443"), false},
      {at("https", "zernio.com", "443"), at("https", "evilzernio.com", "443"), false},
      {at("https", "zernio.com", "443"), at("https", "zernio.com.evil.net", "443"), false},
      {at("https", "127.0.0.1", "443"), at("http", "127.0.0.1", "443"), false},
      {at("https", "127.0.0.1", "8443"), at("http", "127.0.0.1", "9090"), false},
      {at("http", "127.0.0.1", "80"), at("http", "localhost", "80"), false},
      {at("http", "[::1]", "80"), at("http", "[::1]", "81"), false},
      {at("http", "[::1]", "80"), at("http", "[::1]", "80"), true},
      {at("https", "", "443"), at("https", "", "443"), false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(credentialsMayFollow(c.from, c.to), c.keep)
        << c.from.scheme << "://" << c.from.authority.host << ":" << c.from.authority.port << " -> " << c.to.scheme
        << "://" << c.to.authority.host << ":" << c.to.authority.port;
  }

  // The names are in mixed case, so the filter has to ignore case to find them all.
  const std::vector<Header> headers = {{"authorization", "Bearer k"},
                                       {"X-Goog-Api-Key", "g"},
                                       {"Cookie", "c"},
                                       {"content-type", "application/json"},
                                       {"Accept", "*/*"}};
  // Joins the names in order, which also shows that the kept headers are neither sorted nor
  // respelled.
  auto names = [](const std::vector<Header>& hs) {
    std::string out;
    for (const auto& h : hs) out += h.name + ",";
    return out;
  };
  EXPECT_EQ(names(redirectHeaders(headers, true, true)), "authorization,X-Goog-Api-Key,Cookie,content-type,Accept,");
  // The first flag is for credentials: without it the authorization, API key and cookie headers
  // go. The second is for the body: without it content-type goes, as it would describe a body that
  // is no longer sent.
  EXPECT_EQ(names(redirectHeaders(headers, false, true)), "content-type,Accept,");
  EXPECT_EQ(names(redirectHeaders(headers, true, false)), "authorization,X-Goog-Api-Key,Cookie,Accept,");
}

TEST(ResponseHeader, FirstMatchIgnoringCase) {
  ClientResponse r;
  r.headers = {{"content-type", "a"}, {"Content-Type", "b"}, {"X-Empty", ""}};
  EXPECT_EQ(r.header("CONTENT-TYPE"), "a");
  EXPECT_EQ(r.header("x-empty"), "");
  // The same result as for a header that is present but empty, so a caller cannot tell the two
  // apart this way.
  EXPECT_EQ(r.header("missing"), "");
}

}  // namespace
}  // namespace qa::net::detail
