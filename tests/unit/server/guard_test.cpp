#include "server/guard.hpp"

#include <gtest/gtest.h>

namespace qa {
namespace {

const GuardKeys keys{"4321", std::string(64, 'a')};
const std::string cookie = std::string(kSessionCookie) + "=" + keys.token;

ServerRequest make(std::string method, std::string target, std::vector<std::pair<std::string, std::string>> headers) {
  ServerRequest r;
  r.method = std::move(method);
  r.target = std::move(target);
  const auto q = r.target.find('?');
  r.path = r.target.substr(0, q);
  r.query = q == std::string::npos ? "" : r.target.substr(q + 1);
  r.headers = std::move(headers);
  return r;
}

TEST(Guard, DecidesInItsFixedOrder) {
  using D = GuardDecision;
  const std::string host = "127.0.0.1:4321";
  const std::string origin = "http://127.0.0.1:4321";
  struct Case {
    const char* what;
    ServerRequest req;
    D want;
  };
  const Case cases[] = {
      {"page with cookie", make("GET", "/", {{"Host", host}, {"Cookie", cookie}}), D::Pass},
      {"localhost host", make("GET", "/", {{"Host", "localhost:4321"}, {"Cookie", cookie}}), D::Pass},
      {"host in capitals", make("GET", "/", {{"Host", "LOCALHOST:4321"}, {"Cookie", cookie}}), D::Forbidden},
      {"other port", make("GET", "/", {{"Host", "127.0.0.1:4322"}, {"Cookie", cookie}}), D::Forbidden},
      {"no host", make("GET", "/", {{"Cookie", cookie}}), D::Forbidden},
      {"connected without cookie", make("GET", "/connected?error=access_denied", {{"Host", host}}), D::Connected},
      {"connected by POST", make("POST", "/connected", {{"Host", host}}), D::Forbidden},
      {"token link", make("GET", "/?t=" + keys.token, {{"Host", host}}), D::SetSession},
      {"wrong token", make("GET", "/?t=" + std::string(64, 'b'), {{"Host", host}}), D::Forbidden},
      {"wrong token, valid cookie", make("GET", "/?t=x", {{"Host", host}, {"Cookie", cookie}}), D::Pass},
      {"token link elsewhere", make("GET", "/api/status?t=" + keys.token, {{"Host", host}}), D::Forbidden},
      {"short cookie", make("GET", "/", {{"Host", host}, {"Cookie", std::string(kSessionCookie) + "=aaa"}}),
       D::Forbidden},
      {"cookie among others",
       make("GET", "/", {{"Host", host}, {"Cookie", "a=b; " + cookie + "; c=d"}}), D::Pass},
      {"json post",
       make("POST", "/api/keys",
            {{"Host", host}, {"Cookie", cookie}, {"Origin", origin}, {"Content-Type", "application/json; charset=utf-8"}}),
       D::Pass},
      {"origin without scheme",
       make("POST", "/api/keys",
            {{"Host", host}, {"Cookie", cookie}, {"Origin", "127.0.0.1:4321"}, {"Content-Type", "application/json"}}),
       D::Pass},
      {"https origin",
       make("POST", "/api/keys",
            {{"Host", host}, {"Cookie", cookie}, {"Origin", "https://127.0.0.1:4321"}, {"Content-Type", "application/json"}}),
       D::Forbidden},
      {"missing origin",
       make("POST", "/api/keys", {{"Host", host}, {"Cookie", cookie}, {"Content-Type", "application/json"}}),
       D::Forbidden},
      {"text/plain",
       make("POST", "/api/keys", {{"Host", host}, {"Cookie", cookie}, {"Origin", origin}, {"Content-Type", "text/plain"}}),
       D::Forbidden},
      {"upload as octet-stream",
       make("POST", "/api/media/upload",
            {{"Host", host}, {"Cookie", cookie}, {"Origin", origin}, {"Content-Type", "application/octet-stream"}}),
       D::Pass},
      {"octet-stream elsewhere",
       make("POST", "/api/keys",
            {{"Host", host}, {"Cookie", cookie}, {"Origin", origin}, {"Content-Type", "application/octet-stream"}}),
       D::Forbidden},
  };
  for (const auto& c : cases) EXPECT_EQ(guardDecision(c.req, keys), c.want) << c.what;
}

TEST(Guard, AnswersRefusalsAndSetsTheSessionCookie) {
  bool reached = false;
  auto handler = guarded(keys, [&](ServerRequest&, ServerResponse& res) {
    reached = true;
    res.body = "ok";
  });

  ServerRequest bad = make("GET", "/", {{"Host", "evil.example:4321"}});
  ServerResponse refused;
  handler(bad, refused);
  EXPECT_EQ(refused.status, 403);
  EXPECT_EQ(refused.body, "forbidden\n");
  EXPECT_FALSE(reached);

  ServerRequest link = make("GET", "/?t=" + keys.token, {{"Host", "127.0.0.1:4321"}});
  ServerResponse redirect;
  handler(link, redirect);
  EXPECT_EQ(redirect.status, 302);
  EXPECT_EQ(redirect.get("Location"), "/");
  EXPECT_EQ(redirect.get("Set-Cookie"), cookie + "; Path=/; HttpOnly; SameSite=Strict");

  ServerRequest page = make("GET", "/", {{"Host", "127.0.0.1:4321"}, {"Cookie", cookie}});
  ServerResponse ok;
  handler(page, ok);
  EXPECT_TRUE(reached);
  EXPECT_EQ(ok.get("X-Frame-Options"), "DENY");
  EXPECT_EQ(ok.get("Cache-Control"), "no-store");
}

}  // namespace
}  // namespace qa
