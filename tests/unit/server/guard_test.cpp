/*
 * Tests the gate in front of a local HTTP server, which lets a request through, turns a link into
 * a session cookie, or refuses. guardDecision is called directly to check verdicts on hand-made
 * requests, while guarded wraps a handler so that status, headers and log lines can be read back.
 * The keys and cookie shared by the tests belong together and fit port 4321 only. RefusalLog and
 * OneTimeCode get explicit time points in their own tests, so limits and expiry are checked
 * without sleeping.
 */
#include "server/guard.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <ostream>
#include <string>
#include <string_view>
#include <vector>

namespace qa {

// GoogleTest finds this printer by argument-dependent lookup, which searches qa but not the
// unnamed namespace below, so it would be lost if moved there. Both enums print as plain numbers,
// to be looked up in their declarations.
void PrintTo(const GuardVerdict& v, std::ostream* os) {
  *os << "{decision " << static_cast<int>(v.decision) << ", refusal " << static_cast<int>(v.refusal) << "}";
}

namespace {

// The wrong tokens in the tests are 64 letters long too, b's or c's, so that the content and not
// the length decides.
const GuardKeys keys{"4321", std::string(64, 'a')};
// Built from keys, so it must stay below it: objects at namespace scope in one file are
// initialised in the order of their definitions.
const std::string cookie = sessionCookieName(keys.port) + "=" + keys.token;

// Builds a request as if already parsed. The target is split at its first question mark, so /?t=x
// gives the path / and the query t=x. Headers stay a list of pairs with order, spelling and
// repeats kept, which the repeated-header cases depend on.
ServerRequest make(std::string method, std::string target, std::vector<std::pair<std::string, std::string>> headers) {
  ServerRequest r;
  r.method = std::move(method);
  r.target = std::move(target);
  const auto q = r.target.find('?');
  // Without a question mark q is npos, and substr(0, npos) takes the whole target as the path.
  r.path = r.target.substr(0, q);
  r.query = q == std::string::npos ? "" : r.target.substr(q + 1);
  r.headers = std::move(headers);
  return r;
}

// The rows fix which check wins when several could fail. Two Cookie headers are a bad request even
// on GET /connected, which otherwise needs no cookie. POST /connected carries no cookie, Origin or
// Content-Type and is refused as NoCookie, so the cookie is judged before the other two. A change
// to the order shows up only in rows like these, that fail more than one check.
TEST(Guard, DecidesInItsFixedOrder) {
  using D = GuardDecision;
  using R = GuardRefusal;
  const std::string host = "127.0.0.1:4321";
  const std::string origin = "http://127.0.0.1:4321";
  struct Case {
    const char* what;
    ServerRequest req;
    GuardVerdict want;
  };
  // {D::Pass} names no refusal and leaves that field at its default. Host is compared letter for
  // letter, so LOCALHOST:4321 is refused although localhost:4321 passes. A wrong t is forgiven
  // when a valid cookie comes along. The link counts on / only: on /api/status even the right
  // token leads to NoCookie. A Content-Type may carry parameters after a semicolon, and
  // octet-stream passes on /api/media/upload but not on /api/keys.
  const Case cases[] = {
      {"page with cookie", make("GET", "/", {{"Host", host}, {"Cookie", cookie}}), {D::Pass}},
      {"localhost host", make("GET", "/", {{"Host", "localhost:4321"}, {"Cookie", cookie}}), {D::Pass}},
      {"host in capitals", make("GET", "/", {{"Host", "LOCALHOST:4321"}, {"Cookie", cookie}}), {D::Forbidden, R::Host}},
      {"other port", make("GET", "/", {{"Host", "127.0.0.1:4322"}, {"Cookie", cookie}}), {D::Forbidden, R::Host}},
      {"no host", make("GET", "/", {{"Cookie", cookie}}), {D::Forbidden, R::Host}},
      {"connected without cookie", make("GET", "/connected?error=access_denied", {{"Host", host}}), {D::Connected}},
      {"connected by POST", make("POST", "/connected", {{"Host", host}}), {D::Forbidden, R::NoCookie}},
      {"token link", make("GET", "/?t=" + keys.token, {{"Host", host}}), {D::SetSession}},
      {"wrong token", make("GET", "/?t=" + std::string(64, 'b'), {{"Host", host}}), {D::Forbidden, R::TokenLink}},
      {"wrong token, valid cookie", make("GET", "/?t=x", {{"Host", host}, {"Cookie", cookie}}), {D::Pass}},
      {"token link elsewhere",
       make("GET", "/api/status?t=" + keys.token, {{"Host", host}}),
       {D::Forbidden, R::NoCookie}},
      {"short cookie",
       make("GET", "/", {{"Host", host}, {"Cookie", sessionCookieName(keys.port) + "=aaa"}}),
       {D::Forbidden, R::WrongCookie}},
      {"cookie among others", make("GET", "/", {{"Host", host}, {"Cookie", "a=b; " + cookie + "; c=d"}}), {D::Pass}},
      // The token under another listener's name, or under the name shared by
      // every port, is not this program's session.
      {"cookie of another port",
       make("GET", "/", {{"Host", host}, {"Cookie", sessionCookieName("4322") + "=" + keys.token}}),
       {D::Forbidden, R::NoCookie}},
      {"cookie without a port",
       make("GET", "/", {{"Host", host}, {"Cookie", "qalvero_ads_session=" + keys.token}}),
       {D::Forbidden, R::NoCookie}},
      {"json post",
       make("POST", "/api/keys",
            {{"Host", host},
             {"Cookie", cookie},
             {"Origin", origin},
             {"Content-Type", "application/json; charset=utf-8"}}),
       {D::Pass}},
      {"origin without scheme",
       make("POST", "/api/keys",
            {{"Host", host}, {"Cookie", cookie}, {"Origin", "127.0.0.1:4321"}, {"Content-Type", "application/json"}}),
       {D::Pass}},
      {"https origin",
       make("POST", "/api/keys",
            {{"Host", host},
             {"Cookie", cookie},
             {"Origin", "https://127.0.0.1:4321"},
             {"Content-Type", "application/json"}}),
       {D::Forbidden, R::Origin}},
      {"missing origin",
       make("POST", "/api/keys", {{"Host", host}, {"Cookie", cookie}, {"Content-Type", "application/json"}}),
       {D::Forbidden, R::Origin}},
      {"text/plain",
       make("POST", "/api/keys",
            {{"Host", host}, {"Cookie", cookie}, {"Origin", origin}, {"Content-Type", "text/plain"}}),
       {D::Forbidden, R::ContentType}},
      {"upload as octet-stream",
       make("POST", "/api/media/upload",
            {{"Host", host}, {"Cookie", cookie}, {"Origin", origin}, {"Content-Type", "application/octet-stream"}}),
       {D::Pass}},
      {"octet-stream elsewhere",
       make("POST", "/api/keys",
            {{"Host", host}, {"Cookie", cookie}, {"Origin", origin}, {"Content-Type", "application/octet-stream"}}),
       {D::Forbidden, R::ContentType}},
      // A header the checks read must come once, even when the first copy
      // would pass: another reader of the request may take the second.
      {"second host after the right one",
       make("GET", "/", {{"Host", host}, {"Cookie", cookie}, {"Host", "evil.example"}}),
       {D::BadRequest, R::RepeatedHeader}},
      {"same host twice, other spelling",
       make("GET", "/", {{"host", host}, {"Cookie", cookie}, {"HOST", host}}),
       {D::BadRequest, R::RepeatedHeader}},
      {"two cookie headers",
       make("GET", "/", {{"Host", host}, {"Cookie", cookie}, {"Cookie", sessionCookieName(keys.port) + "=x"}}),
       {D::BadRequest, R::RepeatedHeader}},
      {"two cookie headers on the connection page",
       make("GET", "/connected", {{"Host", host}, {"Cookie", "a=b"}, {"Cookie", "c=d"}}),
       {D::BadRequest, R::RepeatedHeader}},
      {"two origins",
       make("POST", "/api/keys",
            {{"Host", host},
             {"Cookie", cookie},
             {"Origin", origin},
             {"Origin", "https://evil.example"},
             {"Content-Type", "application/json"}}),
       {D::BadRequest, R::RepeatedHeader}},
      {"two content types",
       make("POST", "/api/keys",
            {{"Host", host},
             {"Cookie", cookie},
             {"Origin", origin},
             {"Content-Type", "application/json"},
             {"content-type", "text/plain"}}),
       {D::BadRequest, R::RepeatedHeader}},
      {"repeated header the checks do not read",
       make("GET", "/", {{"Host", host}, {"Cookie", cookie}, {"Accept", "text/html"}, {"Accept", "*/*"}}),
       {D::Pass}},
  };
  for (const auto& c : cases) EXPECT_EQ(guardDecision(c.req, keys), c.want) << c.what;
}

// Every kind of answer, the guard's own and the wrapped handler's, carries
// the policy; the connection page keeps its narrower one.
TEST(Guard, EveryAnswerCarriesThePolicy) {
  const std::string host = "127.0.0.1:4321";
  // Other tests pass a function for log lines as the third argument; with null here, the guard
  // must still answer refusals.
  auto handler = guarded(
      keys,
      [](ServerRequest& req, ServerResponse& res) {
        // This handler sets no security header itself, so those checked below come from the
        // wrapper, on a 404 as on a 200.
        if (req.path == "/missing") {
          res.status = 404;
          res.body = "404 page not found\n";
        } else {
          res.set("Content-Type", "application/json");
          res.body = "{}\n";
        }
      },
      nullptr);
  struct Case {
    const char* what;
    ServerRequest req;
    int status;
    std::string_view policy;
  };
  // The connection page is the one row with another policy: it allows inline styles, while
  // default-src 'none' keeps scripts and other loads blocked.
  const Case cases[] = {
      {"refused", make("GET", "/", {{"Host", "evil.example:4321"}}), 403, kContentSecurityPolicy},
      {"repeated host", make("GET", "/api/status", {{"Host", host}, {"Cookie", cookie}, {"Host", host}}), 400,
       kContentSecurityPolicy},
      {"token link", make("GET", "/?t=" + keys.token, {{"Host", host}}), 302, kContentSecurityPolicy},
      {"handler answer", make("GET", "/api/status", {{"Host", host}, {"Cookie", cookie}}), 200, kContentSecurityPolicy},
      {"handler 404", make("GET", "/missing", {{"Host", host}, {"Cookie", cookie}}), 404, kContentSecurityPolicy},
      {"connection page", make("GET", "/connected", {{"Host", host}}), 200,
       "default-src 'none'; style-src 'unsafe-inline'"},
  };
  // Each case is copied, because the table is const and the handler takes a request it may change.
  for (auto c : cases) {
    ServerResponse res;
    handler(c.req, res);
    EXPECT_EQ(res.status, c.status) << c.what;
    EXPECT_EQ(res.get("Content-Security-Policy"), c.policy) << c.what;
    EXPECT_EQ(res.get("X-Frame-Options"), "DENY") << c.what;
    EXPECT_EQ(res.get("X-Content-Type-Options"), "nosniff") << c.what;
  }
}

// The policy is what lets the page forbid inline code: nothing may loosen it.
TEST(Guard, PolicyAllowsNoInlineCodeAndNoFraming) {
  const std::string_view policy = kContentSecurityPolicy;
  // A plain substring search, so a single asterisk anywhere in the policy, even within a host
  // pattern, fails the test.
  for (const char* loose : {"'unsafe-inline'", "'unsafe-eval'", "'unsafe-hashes'", "data:", "blob:", "*", "http:"}) {
    EXPECT_EQ(policy.find(loose), std::string_view::npos) << loose;
  }
  // The semicolon in the text makes the source list complete: "script-src 'self' blob:;" would not
  // match. The frame-ancestors text has none, so it can also match at the end of the policy.
  for (const char* directive : {"default-src 'none';", "script-src 'self';", "style-src 'self';", "base-uri 'none';",
                                "form-action 'none';", "frame-ancestors 'none'"}) {
    EXPECT_NE(policy.find(directive), std::string_view::npos) << directive;
  }
}

TEST(Guard, AnswersRefusalsAndSetsTheSessionCookie) {
  // Must still be false after each of the two refusals and be true at the end, which shows that a
  // refused request does not get to the wrapped handler.
  bool reached = false;
  auto handler = guarded(
      keys,
      [&](ServerRequest&, ServerResponse& res) {
        reached = true;
        res.body = "ok";
      },
      nullptr);

  ServerRequest bad = make("GET", "/", {{"Host", "evil.example:4321"}});
  ServerResponse refused;
  handler(bad, refused);
  EXPECT_EQ(refused.status, 403);
  EXPECT_EQ(refused.body, "forbidden\n");
  EXPECT_FALSE(reached);

  // The first Host and the cookie are right, so only the second Host can cause the 400.
  ServerRequest twice = make("GET", "/", {{"Host", "127.0.0.1:4321"}, {"Cookie", cookie}, {"Host", "evil.example"}});
  ServerResponse malformed;
  handler(twice, malformed);
  EXPECT_EQ(malformed.status, 400);
  EXPECT_EQ(malformed.body, "bad request\n");
  EXPECT_FALSE(reached);

  ServerRequest link = make("GET", "/?t=" + keys.token, {{"Host", "127.0.0.1:4321"}});
  ServerResponse redirect;
  handler(link, redirect);
  EXPECT_EQ(redirect.status, 302);
  // The redirect goes to the bare path, so the token does not stay in the address the browser
  // shows.
  EXPECT_EQ(redirect.get("Location"), "/");
  // The whole header is compared, so an added attribute such as Max-Age fails here too. The name
  // and value are the same pair the next request sends, which closes the loop from link to
  // session.
  EXPECT_EQ(redirect.get("Set-Cookie"), cookie + "; Path=/; HttpOnly; SameSite=Strict");

  ServerRequest page = make("GET", "/", {{"Host", "127.0.0.1:4321"}, {"Cookie", cookie}});
  ServerResponse ok;
  handler(page, ok);
  EXPECT_TRUE(reached);
  // The handler set only a body; the wrapper adds these headers to answers it lets through as
  // well.
  EXPECT_EQ(ok.get("X-Frame-Options"), "DENY");
  EXPECT_EQ(ok.get("Cache-Control"), "no-store");
}

// A flood of refusals reaches the log as a burst, then a line a second with
// the count of those held back.
TEST(Guard, RefusalsFloodingInAreCountedNotWritten) {
  std::vector<std::string> lines;
  // The sink just collects lines, and each write is told its time, so the test sets the pace: 500
  // calls one millisecond apart, all within the first second.
  RefusalLog refusals([&](std::string_view line) { lines.emplace_back(line); });
  const auto start = RefusalLog::Clock::now();
  using std::chrono::milliseconds;
  for (int i = 0; i < 500; ++i) refusals.write("line " + std::to_string(i), start + milliseconds(i));
  ASSERT_EQ(lines.size(), std::size_t{RefusalLog::kBurst});
  // The burst keeps the earliest lines, numbered from 0, and holds back the later ones.
  EXPECT_EQ(lines.back(), "line " + std::to_string(RefusalLog::kBurst - 1));

  struct Step {
    int at;  // milliseconds after the start
    std::vector<std::string> written;
  };
  const std::string count = " more requests, not written one by one";
  // Of the 500 lines, 500 - kBurst were held back. The write at 999 ms is held too, hence the + 1
  // in the count that comes out at 1000 ms, ahead of the line then allowed. The write at 1500 ms
  // is the single one counted at 2000 ms. By 9000 ms several lines have been earned, so two writes
  // at the same moment both pass.
  const Step steps[] = {
      {999, {}},        {1000, {"guard refused " + std::to_string(500 - RefusalLog::kBurst + 1) + count, "next"}},
      {1500, {}},       {2000, {"guard refused 1" + count, "next"}},
      {9000, {"next"}},  // seven seconds, seven lines: no count before them
      {9000, {"next"}},
  };
  for (const auto& step : steps) {
    // Only the collected lines are reset. The held count and the earned lines carry over in
    // refusals, so the steps work in this order only.
    lines.clear();
    refusals.write("next", start + milliseconds(step.at));
    EXPECT_EQ(lines, step.written) << step.at;
  }
}

// One line for each refusal, naming the check that failed, and never the
// token, the query or a cookie; nothing for requests that are let through.
TEST(Guard, LogsWhyItRefusedOnceAndNoSecret) {
  std::vector<std::string> lines;
  auto handler = guarded(
      keys, [](ServerRequest&, ServerResponse&) {}, [&](std::string_view line) { lines.emplace_back(line); });
  const std::string host = "127.0.0.1:4321";
  const std::string wrongToken(64, 'b');
  const std::string wrongCookie = sessionCookieName(keys.port) + "=" + std::string(64, 'c');
  const std::string origin = "http://127.0.0.1:4321";
  struct Case {
    const char* what;
    ServerRequest req;
    std::string line;  // empty: nothing is logged
  };
  // Text from the request is made fit for one log line: carriage return, line feed and double
  // quotes each become a question mark, and a value of 200 letters is cut to 80 followed by three
  // dots. The path is logged without its query, as the "no cookie" row shows with a token in its
  // link. A wrong link together with a wrong cookie is reported as the link's failure.
  const Case cases[] = {
      {"foreign host", make("GET", "/api/status", {{"Host", "evil.example:4321"}, {"Cookie", cookie}}),
       R"(guard refused "GET" "/api/status": Host "evil.example:4321" is not this program's address)"},
      {"no host", make("GET", "/", {}), R"(guard refused "GET" "/": Host "" is not this program's address)"},
      {"wrong token link", make("GET", "/?t=" + wrongToken, {{"Host", host}, {"Cookie", wrongCookie}}),
       R"(guard refused "GET" "/": the link's token does not match and there is no valid session cookie)"},
      {"no cookie", make("GET", "/api/media?t=" + keys.token, {{"Host", host}}),
       R"(guard refused "GET" "/api/media": no session cookie)"},
      {"wrong cookie", make("GET", "/api/media", {{"Host", host}, {"Cookie", "a=b; " + wrongCookie}}),
       R"(guard refused "GET" "/api/media": the session cookie does not match)"},
      {"no origin",
       make("POST", "/api/keys", {{"Host", host}, {"Cookie", cookie}, {"Content-Type", "application/json"}}),
       R"(guard refused "POST" "/api/keys": no Origin)"},
      {"foreign origin",
       make("POST", "/api/keys",
            {{"Host", host},
             {"Cookie", cookie},
             {"Origin", "https://evil.example"},
             {"Content-Type", "application/json"}}),
       R"(guard refused "POST" "/api/keys": Origin "https://evil.example" is not this program's page)"},
      {"form post",
       make("POST", "/api/keys",
            {{"Host", host}, {"Cookie", cookie}, {"Origin", origin}, {"Content-Type", "text/plain"}}),
       R"(guard refused "POST" "/api/keys": Content-Type "text/plain" is not accepted here)"},
      {"forged line in a header", make("GET", "/", {{"Host", "x\r\n2025/01/01 00:00:00 forged \"line\""}}),
       R"(guard refused "GET" "/": Host "x??2025/01/01 00:00:00 forged ?line?" is not this program's address)"},
      {"long header", make("GET", "/", {{"Host", std::string(200, 'h')}}),
       R"(guard refused "GET" "/": Host ")" + std::string(80, 'h') + R"(..." is not this program's address)"},
      {"repeated host", make("GET", "/", {{"Host", host}, {"Cookie", cookie}, {"host", "evil.example"}}),
       R"(guard refused "GET" "/": more than one Host header)"},
      {"page", make("GET", "/", {{"Host", host}, {"Cookie", cookie}}), ""},
      {"token link", make("GET", "/?t=" + keys.token, {{"Host", host}}), ""},
      {"connection page", make("GET", "/connected", {{"Host", host}}), ""},
  };
  for (auto c : cases) {
    lines.clear();
    ServerResponse res;
    handler(c.req, res);
    if (c.line.empty()) {
      EXPECT_TRUE(lines.empty()) << c.what;
      continue;
    }
    // An assertion that stops the test, because lines[0] is read next.
    ASSERT_EQ(lines.size(), 1U) << c.what;
    EXPECT_EQ(lines[0], c.line) << c.what;
    // Looks redundant after the full comparison, but it still fails if an expected line in the
    // table is ever changed to contain a secret.
    for (const std::string& secret : {keys.token, wrongToken, std::string(64, 'c')}) {
      EXPECT_EQ(lines[0].find(secret), std::string::npos) << c.what;
    }
  }
}

// The code is good for one use within its life; a newer code voids the older
// one; only a use of the current code runs its "spent" step, once.
TEST(OneTimeCode, OpensOnceWithinItsLife) {
  using namespace std::chrono_literals;
  // A made-up moment one hour after the clock's epoch, so the result does not depend on when the
  // test runs.
  const auto t0 = OneTimeCode::Clock::time_point{} + 1h;
  OneTimeCode once(5min);
  std::vector<std::string> spent;
  // The inner lambda copies what, because the step runs after note has returned; only spent is
  // held by reference.
  const auto note = [&](std::string what) { return [&spent, what] { spent.push_back(what); }; };

  EXPECT_FALSE(once.redeem("", t0)) << "nothing issued yet";
  once.issue("first", note("first"), t0);
  EXPECT_FALSE(once.redeem("", t0));
  EXPECT_FALSE(once.redeem("firsT", t0));
  EXPECT_FALSE(once.redeem("first ", t0));
  EXPECT_TRUE(spent.empty()) << "a wrong code spends nothing";
  // The end of the life is exclusive: one nanosecond before five minutes the code still opens,
  // while at exactly five minutes, as with "third" below, it has expired.
  EXPECT_TRUE(once.redeem("first", t0 + 5min - 1ns));
  // One second after issue is well within the life, so only the earlier use can be the reason for
  // this refusal.
  EXPECT_FALSE(once.redeem("first", t0 + 1s)) << "used";
  EXPECT_EQ(spent, std::vector<std::string>{"first"});

  once.issue("second", note("second"), t0);
  once.issue("third", note("third"), t0);
  EXPECT_FALSE(once.redeem("second", t0)) << "voided by the newer code";
  EXPECT_FALSE(once.redeem("third", t0 + 5min)) << "expired";
  once.issue("fourth", note("fourth"), t0);
  EXPECT_TRUE(once.redeem("fourth", t0));
  // Neither the voided code nor the expired one ran its step.
  EXPECT_EQ(spent, (std::vector<std::string>{"first", "fourth"}));
}

// The one-time link exchanged for the session cookie like the token link,
// once; it is read on the page's address only, and a cookie still opens.
TEST(Guard, OneTimeLinkOpensTheSessionOnce) {
  using D = GuardDecision;
  using R = GuardRefusal;
  const std::string host = "127.0.0.1:4321";
  GuardKeys withCode = keys;
  // Held through a shared pointer, so copies of the keys refer to one code: its use through the
  // handler below also counts for the direct guardDecision calls.
  withCode.onceCode = std::make_shared<OneTimeCode>();
  int spent = 0;
  withCode.onceCode->issue("c0de", [&] { ++spent; });

  // keys has no onceCode, and the null pointer is a valid setting: the link is refused like a
  // wrong one.
  EXPECT_EQ(guardDecision(make("GET", "/?once=c0de", {{"Host", host}}), keys),
            (GuardVerdict{D::Forbidden, R::OnceLink}))
      << "a guard with no code accepts none";
  // One letter differs in case only, and the real code stays unused.
  EXPECT_EQ(guardDecision(make("GET", "/?once=c0dE", {{"Host", host}}), withCode),
            (GuardVerdict{D::Forbidden, R::OnceLink}));
  // Away from GET / the code is not looked at, so the refusal speaks of the missing cookie and not
  // of the link.
  EXPECT_EQ(guardDecision(make("GET", "/api/status?once=c0de", {{"Host", host}}), withCode),
            (GuardVerdict{D::Forbidden, R::NoCookie}));
  EXPECT_EQ(guardDecision(make("POST", "/?once=c0de", {{"Host", host}}), withCode),
            (GuardVerdict{D::Forbidden, R::NoCookie}));
  // The code is right here, but Host is judged first; otherwise a request under a foreign name
  // would use it up.
  EXPECT_EQ(guardDecision(make("GET", "/?once=c0de", {{"Host", "evil.example:4321"}}), withCode),
            (GuardVerdict{D::Forbidden, R::Host}));
  // Has to come before the real use below, which needs the code still unspent.
  EXPECT_EQ(spent, 0) << "none of those used the code";

  std::vector<std::string> lines;
  auto handler = guarded(
      withCode, [](ServerRequest&, ServerResponse&) {}, [&](std::string_view l) { lines.emplace_back(l); });
  ServerRequest link = make("GET", "/?once=c0de", {{"Host", host}});
  ServerResponse first;
  handler(link, first);
  EXPECT_EQ(first.status, 302);
  EXPECT_EQ(first.get("Location"), "/");
  EXPECT_EQ(first.get("Set-Cookie"), cookie + "; Path=/; HttpOnly; SameSite=Strict");
  EXPECT_EQ(spent, 1);

  ServerResponse again;
  // The very same request is sent again, so the only thing that has changed is that the code is
  // spent.
  handler(link, again);
  EXPECT_EQ(again.status, 403);
  // The first, successful use logged nothing, so the single line belongs to the second try.
  ASSERT_EQ(lines.size(), 1U);
  EXPECT_EQ(
      lines[0],
      R"(guard refused "GET" "/": the one-time link is wrong, used or expired and there is no valid session cookie)");
  // A used code in the address does no harm when the cookie is valid, so reloading the link keeps
  // working, and the spent step does not run a second time.
  EXPECT_EQ(guardDecision(make("GET", "/?once=c0de", {{"Host", host}, {"Cookie", cookie}}), withCode),
            (GuardVerdict{D::Pass}))
      << "the browser that used it comes back with its cookie";
  EXPECT_EQ(spent, 1);
}

}  // namespace
}  // namespace qa
