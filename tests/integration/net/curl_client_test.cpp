// The HTTP client against the fake services over loopback.

#include <gtest/gtest.h>

#include <atomic>
#include <boost/asio/ip/tcp.hpp>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "core/context.hpp"
#include "core/error.hpp"
#include "fakes/fake_services.hpp"
#include "net/http_client.hpp"
#include "platform/platform.hpp"

namespace qa::net {
namespace {

using namespace std::chrono_literals;
using fakes::Answer;
using fakes::FakeService;
using fakes::FakeServices;

// Long enough that a test which waited for it would hang and be stopped by
// the test runner; the fake gives up on it when it stops.
constexpr auto never = std::chrono::milliseconds(10min);

// Checks the HTTP client by scripting a fake service, sending a request and comparing both the
// answer and the request the fake recorded. The helpers below build requests, answers, receive
// options and clients with a chosen timeout or root file. A script has to be in place before the
// request it answers, and a test that counts requests after an earlier step clears the record
// first. This fixture speaks plain http; the CurlClientTls tests at the end start their own https
// fakes.
class CurlClientTest : public ::testing::Test {
 protected:
  FakeServices fakes;
  // Refers into the member above, so it must stay declared after it.
  FakeService& zernio = fakes.zernio();
  std::shared_ptr<Client> client = makeClient({});

  // Sends without a deadline or a way to cancel. Tests about either call the client directly with
  // their own context.
  Result<ClientResponse> send(const ClientRequest& r, const ReceiveOptions& o = ReceiveOptions()) {
    return client->send(Context::background(), r, o);
  }
};

// A temporary file removed with the test.
struct TempFile {
  std::filesystem::path path;
  explicit TempFile(const std::string& content) {
    // The address of this object keeps the names of two files alive at the same time apart.
    path = std::filesystem::temp_directory_path() /
           ("qa-net-" + std::to_string(::testing::UnitTest::GetInstance()->random_seed()) + "-" +
            std::to_string(reinterpret_cast<std::uintptr_t>(this)) + ".bin");
    // The unnamed stream is closed at the end of this statement, so the content is on file before
    // a request opens it.
    std::ofstream(path, std::ios::binary) << content;
  }
  // Uses the overload that reports through an error code, because a destructor must not throw when
  // the file is already gone.
  ~TempFile() {
    std::error_code ec;
    std::filesystem::remove(path, ec);
  }
};

// Repeatable text for comparing large bodies. It starts "ahovc", seven letters on at each step,
// and i / 251 shifts it by one more letter every 251 bytes: position 251 holds 'q' where the plain
// step would give 'p'. That keeps the text from simply repeating every 26 bytes.
std::string pattern(std::size_t n) {
  std::string s(n, '\0');
  for (std::size_t i = 0; i < n; ++i) s[i] = static_cast<char>('a' + (i * 7 + i / 251) % 26);
  return s;
}

// Gives the digest of the whole content at once, to compare with the one the fake computed from
// the stream.
std::string sha256(std::string_view bytes) {
  platform::Sha256 h;
  h.update(bytes);
  return h.finishHex();
}

// Port 0 lets the system pick a free port. Once the acceptor is gone nothing listens there, so
// connecting fails, provided no other program takes the port in between.
std::uint16_t closedPort() {
  boost::asio::io_context io;
  boost::asio::ip::tcp::acceptor a(io, {boost::asio::ip::make_address_v4("127.0.0.1"), 0});
  return a.local_endpoint().port();  // closed again when `a` goes
}

ClientRequest req(std::string method, std::string url, std::vector<Header> headers = {}, std::string body = {}) {
  ClientRequest r;
  r.method = std::move(method);
  r.url = std::move(url);
  r.headers = std::move(headers);
  r.body = std::move(body);
  return r;
}

// Leaves the in-memory body empty, so the file is the only source of what is sent.
ClientRequest fileReq(std::string method, std::string url, std::filesystem::path file,
                      std::vector<Header> headers = {}) {
  ClientRequest r = req(std::move(method), std::move(url), std::move(headers));
  r.bodyFile = std::move(file);
  return r;
}

Answer answer(std::string body, int status = 200, std::vector<Header> headers = {}) {
  Answer a;
  a.status = status;
  a.headers = std::move(headers);
  a.body = std::move(body);
  return a;
}

// A test that uses this must bring its own way out: a context deadline, a client timeout or a
// cancellation.
Answer slowAnswer() {
  Answer a = answer("late");
  a.delay = never;
  return a;
}

// Without a sink the body is collected in the response; with one it goes to the sink in chunks and
// the response body stays empty.
ReceiveOptions receive(std::size_t maxBody, BodySink sink = {}) {
  ReceiveOptions o;
  o.maxBody = maxBody;
  o.sink = std::move(sink);
  return o;
}

std::shared_ptr<Client> clientWith(std::chrono::milliseconds timeout, std::string caFile) {
  ClientConfig c;
  c.timeout = timeout;
  c.caFile = std::move(caFile);
  return makeClient(std::move(c));
}

TEST_F(CurlClientTest, SendsMethodHeadersAndBodyAsGiven) {
  struct Case {
    std::string method;
    std::string body;
    std::vector<Header> headers;
  };
  const std::vector<Case> cases = {
      {"GET", "", {{"Authorization", "Bearer sk-test"}, {"Accept", "application/json"}}},
      {"POST", R"({"a":1})", {{"Content-Type", "application/json"}, {"x-goog-api-key", "g-key"}}},
      {"PUT", "plain words", {}},
      {"PATCH", "", {{"X-Empty", ""}}},
      {"DELETE", "", {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.method);
    // Forgets the request of the previous case, so that exactly one is counted below.
    zernio.clear();
    zernio.script(c.method, "/things/7", answer("done", 201, {{"X-Answer", "yes"}}));
    auto r = send(req(c.method, zernio.base() + "/things/7?q=1&r=%C3%A9", c.headers, c.body));
    ASSERT_TRUE(r) << r.error().message();
    EXPECT_EQ(r->status, 201);
    EXPECT_EQ(r->body, "done");
    EXPECT_FALSE(r->truncated);
    // Asked for in two spellings, neither of them the one sent, because header names do not depend
    // on case.
    EXPECT_EQ(r->header("x-answer"), "yes");
    EXPECT_EQ(r->header("X-ANSWER"), "yes");

    const auto got = zernio.requests();
    ASSERT_EQ(got.size(), 1u);
    EXPECT_EQ(got[0].method, c.method);
    // The query and its percent escapes must arrive untouched. The script above names the path
    // without the /api/v1 that base() adds.
    EXPECT_EQ(got[0].target, "/api/v1/things/7?q=1&r=%C3%A9");
    EXPECT_EQ(got[0].body, c.body);
    for (const auto& h : c.headers) EXPECT_EQ(got[0].header(h.name), h.value) << h.name;
    // Nothing the caller did not ask for: no form type, no "100 Continue" wait.
    if (c.method != "POST") {
      // Only the POST case brings a Content-Type itself, so a value seen here would have been
      // added on the way.
      EXPECT_EQ(got[0].header("Content-Type"), "");
    }
    EXPECT_EQ(got[0].header("Expect"), "");
    if (c.method == "POST" || c.method == "PUT" || c.method == "PATCH") {
      // An empty body still needs a length: the PATCH case expects "0".
      EXPECT_EQ(got[0].header("Content-Length"), std::to_string(c.body.size()));
    }
  }
}

// The first value would split into two header lines, the second name contains a space and the
// third is empty. Each must be refused before anything is sent, and the error must not repeat the
// injected text.
TEST_F(CurlClientTest, RefusesHeadersThatWouldAddLines) {
  for (const Header& h : {Header{"X-Bad", "a\r\nInjected: 1"}, Header{"Bad Name", "v"}, Header{"", "v"}}) {
    auto r = send(req("GET", zernio.base() + "/x", {h}));
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().message().find("Injected"), std::string::npos);
  }
  EXPECT_TRUE(zernio.requests().empty());
}

TEST_F(CurlClientTest, StreamsTheBodyFromAFile) {
  // Bigger than any single buffer on the way, so it must arrive in pieces.
  const std::string content = pattern((5u << 20) + 123);
  TempFile file(content);

  // The upload sink hashes what streams in.
  zernio.script("PUT", "/uploads/big.bin", answer(""));
  // Built from origin() and not base(), so the upload path has no /api/v1 in front.
  auto r =
      send(fileReq("PUT", zernio.origin() + "/uploads/big.bin?sig=abc", file.path, {{"Content-Type", "video/mp4"}}));
  ASSERT_TRUE(r) << r.error().message();
  EXPECT_EQ(r->status, 200);
  // For uploads the fake is asked for size, digest and type, so the 5 MiB need not be compared
  // byte by byte.
  const auto up = zernio.lastUpload();
  EXPECT_EQ(up.size, content.size());
  EXPECT_EQ(up.sha256, sha256(content));
  EXPECT_EQ(up.contentType, "video/mp4");

  // Any method can carry a file body.
  const std::string small = pattern(70000);
  TempFile smallFile(small);
  zernio.script("POST", "/media", fakes::jsonAnswer("{}"));
  r = send(fileReq("POST", zernio.base() + "/media", smallFile.path));
  ASSERT_TRUE(r) << r.error().message();
  const auto posted = zernio.requests("POST", "/media");
  ASSERT_EQ(posted.size(), 1u);
  EXPECT_EQ(posted[0].body, small);
  // The length comes from the size of the file, since the request's own body is empty.
  EXPECT_EQ(posted[0].header("Content-Length"), std::to_string(small.size()));

  // No such path exists, and the error has to carry the system's reason.
  const auto missing = send(fileReq("PUT", zernio.base() + "/x", file.path.string() + ".none"));
  ASSERT_FALSE(missing);
  EXPECT_NE(missing.error().message().find("No such file"), std::string::npos) << missing.error().message();
}

// Covers both sides of the limit. A limit equal to the body's 300000 bytes is not a truncation,
// while 1000 is and keeps the first 1000 bytes. A limit of 0 keeps nothing but still succeeds, and
// a sink given 123457 receives exactly that many bytes.
TEST_F(CurlClientTest, ReadsTheAnswerUpToTheLimit) {
  const std::string body = pattern(300000);
  struct Case {
    std::size_t maxBody;
    bool sink;
    bool truncated;
  };
  for (const Case c : {Case{1u << 20, false, false}, Case{body.size(), false, false}, Case{1000, false, true},
                       Case{0, false, true}, Case{1u << 20, true, false}, Case{123457, true, true}}) {
    SCOPED_TRACE(std::to_string(c.maxBody) + (c.sink ? " sink" : ""));
    zernio.script("GET", "/big", answer(body));
    std::string sunk;
    ReceiveOptions o = receive(c.maxBody);
    if (c.sink) {
      // Writes into sunk by reference, which works because send returns before sunk goes out of
      // scope.
      o.sink = [&](std::string_view chunk) -> Status {
        sunk.append(chunk);
        return {};
      };
    }
    auto r = send(req("GET", zernio.base() + "/big"), o);
    // Reaching the limit is no error: the call succeeds and only the truncated flag tells.
    ASSERT_TRUE(r) << r.error().message();
    EXPECT_EQ(r->status, 200);
    EXPECT_EQ(r->truncated, c.truncated);
    const std::string want = body.substr(0, std::min(c.maxBody, body.size()));
    EXPECT_EQ(c.sink ? sunk : r->body, want);
    if (c.sink) {
      EXPECT_TRUE(r->body.empty());
    }
  }
}

TEST_F(CurlClientTest, ASinkErrorEndsTheTransferAndIsReturned) {
  zernio.script("GET", "/big", answer(pattern(1u << 20)));
  std::size_t seen = 0;
  // The limit of 2 MiB is twice the body, so only the sink's refusal can end this transfer early.
  const auto o = receive(2u << 20, [&](std::string_view chunk) -> Status {
    seen += chunk.size();
    return fail("disk full");
  });
  auto r = send(req("GET", zernio.base() + "/big"), o);
  ASSERT_FALSE(r);
  // The sink's error comes back as it was, without the method and address that transport errors
  // carry in front.
  EXPECT_EQ(r.error().message(), "disk full");
  // Fewer bytes than the whole body means the transfer stopped at the error instead of running to
  // its end.
  EXPECT_LT(seen, std::size_t{1} << 20);
}

TEST_F(CurlClientTest, ContextDeadlineEndsASlowAnswer) {
  zernio.script("GET", "/slow", slowAnswer());
  // The fake holds its answer for ten minutes, so the 300 ms deadline is what ends the call.
  const auto ctx = Context::background().withTimeout(300ms);
  auto r = client->send(ctx, req("GET", zernio.base() + "/slow"));
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(), "context deadline exceeded");
  EXPECT_NE(r.error().find<DeadlineExceeded>(), nullptr);
  EXPECT_TRUE(problem("Zernio", r.error()).starts_with("تأخر Zernio")) << problem("Zernio", r.error());

  // An already expired context sends nothing.
  zernio.clear();
  // A negative timeout puts the deadline in the past before the call starts.
  const auto spent = Context::background().withTimeout(-1s);
  r = client->send(spent, req("GET", zernio.base() + "/slow"));
  ASSERT_FALSE(r);
  EXPECT_NE(r.error().find<DeadlineExceeded>(), nullptr);
  EXPECT_TRUE(zernio.requests().empty());
}

TEST_F(CurlClientTest, ClientTimeoutIsADeadlineThatKeepsCurlsWords) {
  zernio.script("GET", "/slow", slowAnswer());
  // Here the limit belongs to the client and the context has none. The error must still be found
  // as DeadlineExceeded, so that the user reads the same sentence as for a context deadline.
  auto quick = clientWith(300ms, "");
  auto r = quick->send(Context::background(), req("GET", zernio.base() + "/slow?key=secret"));
  ASSERT_FALSE(r);
  EXPECT_NE(r.error().find<DeadlineExceeded>(), nullptr);
  EXPECT_NE(r.error().message().find("timed out"), std::string::npos) << r.error().message();
  // The query may hold a key, so it must not appear in the message.
  EXPECT_EQ(r.error().message().find("secret"), std::string::npos) << r.error().message();
  EXPECT_TRUE(problem("Gemini", r.error()).starts_with("تأخر Gemini"));
}

TEST_F(CurlClientTest, CancellationFromAnotherThreadEndsTheTransfer) {
  zernio.script("POST", "/slow", slowAnswer());
  const auto ctx = Context::background().withCancel();
  std::thread canceller([&] {
    // Cancel once the request is known to be waiting for its answer.
    while (zernio.requests().empty()) std::this_thread::sleep_for(5ms);
    ctx.cancel();
  });
  auto r = client->send(ctx, req("POST", zernio.base() + "/slow", {}, "x"));
  // Joined before the first ASSERT, because a failing ASSERT returns from the test and destroying
  // a thread that is still joinable ends the program.
  canceller.join();
  ASSERT_FALSE(r);
  EXPECT_NE(r.error().find<Canceled>(), nullptr);
  EXPECT_EQ(r.error().message(), "context canceled");
}

TEST_F(CurlClientTest, RefusesPlainHttpAwayFromLoopbackBeforeConnecting) {
  // None of these may be contacted; the refusal comes before any connection.
  for (const std::string url :
       {"http://10.0.0.1/v1/x", "http://example.com/", "http://127.0.0.1@10.0.0.1/", "http://127.0.0.1.example.com/",
        "ftp://127.0.0.1/", "file:///etc/passwd", "gopher://127.0.0.1:70/", "not an address"}) {
    SCOPED_TRACE(url);
    auto r = send(req("GET", url, {{"Authorization", "Bearer sk-secret"}}));
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().message().find("sk-secret"), std::string::npos);
  }
  auto r = send(req("GET", "http://10.0.0.1/v1/x"));
  EXPECT_EQ(r.error().message(), "Get \"http://10.0.0.1/v1/x\": plain http is allowed only to a loopback address");

  // Nor through a redirect.
  zernio.script("GET", "/moved", answer("", 302, {{"Location", "http://10.0.0.1/x"}}));
  r = send(req("GET", zernio.base() + "/moved"));
  ASSERT_FALSE(r);
  EXPECT_NE(r.error().message().find("loopback"), std::string::npos) << r.error().message();
}

TEST_F(CurlClientTest, TransportFailuresKeepTheirMessageButNoSecret) {
  const auto port = std::to_string(closedPort());
  auto r = send(req("POST", "http://127.0.0.1:" + port + "/api/v1/x?api_key=sk-secret",
                    {{"Authorization", "Bearer sk-secret"}}, "b"));
  ASSERT_FALSE(r);
  const std::string& m = r.error().message();
  // The address is quoted without its query, which held the key: the closing quote follows
  // directly after /x.
  EXPECT_TRUE(m.starts_with("Post \"http://127.0.0.1:" + port + "/api/v1/x\": ")) << m;
  // Leaves out the first letter so that both "Connect" and "connect" match.
  EXPECT_NE(m.find("onnect"), std::string::npos) << m;  // curl's own words
  EXPECT_EQ(m.find("secret"), std::string::npos) << m;
  // A refused connection is not a deadline, which is why the user is told about the connection and
  // not about a slow answer.
  EXPECT_EQ(r.error().find<DeadlineExceeded>(), nullptr);
  EXPECT_TRUE(problem("Zernio", r.error()).starts_with("تعذّر الاتصال"));

  // Every loopback spelling is let through to curl, which then fails to connect.
  for (const std::string host : {"localhost", "[::1]", "LOCALHOST"}) {
    r = send(req("GET", "http://" + host + ":" + port + "/x"));
    ASSERT_FALSE(r);
    EXPECT_NE(r.error().message().find("onnect"), std::string::npos) << r.error().message();
  }

  // A service that hangs up without answering.
  Answer drop;
  // The fake takes the request and closes the connection without answering.
  drop.drop = true;
  zernio.script("GET", "/drop", drop);
  r = send(req("GET", zernio.base() + "/drop"));
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().message().starts_with("Get \"" + zernio.base() + "/drop\": ")) << r.error().message();
}

TEST_F(CurlClientTest, FollowsRedirectsKeepingCredentialsOnTheSameHostOnly) {
  // 303 turns a POST into a body-less GET on the same host, credentials kept.
  zernio.script("POST", "/start", answer("see", 303, {{"Location", "/api/v1/next?x=1"}}));
  zernio.script("GET", "/next", answer("there", 200, {{"X-Final", "1"}}));
  const std::vector<Header> creds = {
      {"Authorization", "Bearer k"}, {"x-goog-api-key", "g"}, {"X-Other", "o"}, {"Content-Type", "application/json"}};
  auto r = send(req("POST", zernio.base() + "/start", creds, "{}"));
  ASSERT_TRUE(r) << r.error().message();
  EXPECT_EQ(r->status, 200);
  EXPECT_EQ(r->body, "there");
  EXPECT_EQ(r->header("X-Final"), "1");
  EXPECT_EQ(r->header("Location"), "");  // only the last answer's headers
  auto next = zernio.requests("GET", "/next");
  ASSERT_EQ(next.size(), 1u);
  EXPECT_EQ(next[0].target, "/api/v1/next?x=1");
  EXPECT_EQ(next[0].body, "");
  EXPECT_EQ(next[0].header("Authorization"), "Bearer k");
  EXPECT_EQ(next[0].header("x-goog-api-key"), "g");
  // The type described the body, and the body is gone.
  EXPECT_EQ(next[0].header("Content-Type"), "");

  // 307 repeats method and body (from a file too); another host gets no
  // credentials, other headers still go.
  const TempFile file("file body");
  zernio.clear();
  // The same fake on the same port, reached by name instead of by address. That difference in the
  // host alone makes it another host for the credentials.
  const std::string elsewhere = "http://localhost:" + std::to_string(zernio.port()) + "/api/v1/put-here";
  zernio.script("PUT", "/put", answer("", 307, {{"Location", elsewhere}}));
  zernio.script("PUT", "/put-here", answer("", 204));
  r = send(fileReq("PUT", zernio.base() + "/put", file.path, creds));
  ASSERT_TRUE(r) << r.error().message();
  EXPECT_EQ(r->status, 204);
  next = zernio.requests("PUT", "/put-here");
  ASSERT_EQ(next.size(), 1u);
  // The file has to be sent again from its start; continuing where the first request ended would
  // give an empty body here.
  EXPECT_EQ(next[0].body, "file body");
  EXPECT_EQ(next[0].header("Authorization"), "");
  EXPECT_EQ(next[0].header("x-goog-api-key"), "");
  EXPECT_EQ(next[0].header("X-Other"), "o");
  EXPECT_EQ(next[0].header("Content-Type"), "application/json");

  // A loop ends after ten redirects.
  zernio.script("GET", "/loop", answer("", 302, {{"Location", "/api/v1/loop"}}), -1);
  r = send(req("GET", zernio.base() + "/loop"));
  ASSERT_FALSE(r);
  EXPECT_NE(r.error().message().find("stopped after 10 redirects"), std::string::npos) << r.error().message();
  // The first request and the ten redirects that were followed; the eleventh redirect is refused.
  EXPECT_EQ(zernio.requests("GET", "/loop").size(), 11u);
}

TEST_F(CurlClientTest, ServesManyThreadsAtOnce) {
  // The answer repeats the request body, so each thread can tell its own answer from another's.
  zernio.scriptHandler(
      "POST", "/echo", [](const fakes::RecordedRequest& got) { return answer("echo:" + got.body); }, -1);
  std::atomic<int> good{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < 8; ++t) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < 10; ++i) {
        // Unique to each call, such as "3-7" for thread 3 and round 7, so a mixed-up answer would
        // not be counted.
        const std::string body = std::to_string(t) + "-" + std::to_string(i);
        auto r = send(req("POST", zernio.base() + "/echo", {}, body));
        // The threads only count successes; the one check runs after all have been joined, and 8
        // threads with 10 calls each must give 80.
        if (r && r->body == "echo:" + body) ++good;
      }
    });
  }
  for (auto& t : threads) t.join();
  EXPECT_EQ(good.load(), 80);
}

// The clients differ only in their root file, so that file alone decides whether the service is
// accepted.
TEST(CurlClientTls, TrustsTheExtraRootsBesideTheSystemStore) {
  FakeServices::Options https;
  https.https = true;
  FakeServices fakes(https);
  auto& home = fakes.home();
  ASSERT_TRUE(home.base().starts_with("https://"));
  home.script("GET", "/ping", answer("pong"), -1);

  // Without the extra roots, or with an unreadable file, the test CA is
  // unknown. (Asked first: a backend may keep the trusting client's
  // connection open for others of the process.)
  for (const std::string& caFile : {std::string(), fakes.caFile() + ".missing"}) {
    auto plain = clientWith(0ms, caFile);
    auto r = plain->send(Context::background(), req("GET", home.base() + "/ping"));
    ASSERT_FALSE(r);
    // The failure must name the certificate, which rules out a call that failed for some other
    // reason, such as no connection.
    EXPECT_NE(r.error().message().find("certificate"), std::string::npos) << r.error().message();
  }

  auto trusting = clientWith(0ms, fakes.caFile());
  auto r = trusting->send(Context::background(), req("GET", home.base() + "/ping"));
  ASSERT_TRUE(r) << r.error().message();
  EXPECT_EQ(r->body, "pong");
  // Also by name, which the test certificate names too.
  r = trusting->send(Context::background(), req("GET", "https://localhost:" + std::to_string(home.port()) + "/ping"));
  ASSERT_TRUE(r) << r.error().message();
}

TEST(CurlClientTls, ARedirectNeverLeavesHttpsAndCredentialsKeepTheirOrigin) {
  // A service over https that sends its callers to a plain-http service on
  // this machine (another port of the loopback address).
  FakeServices::Options https;
  https.https = true;
  FakeServices secure(https);
  FakeServices plain;
  auto& zernio = secure.zernio();
  auto& local = plain.zernio();
  const std::string inside = "http://127.0.0.1:" + std::to_string(local.port()) + "/internal/admin";
  // The plain service would answer if it were reached, so a redirect that was followed would show
  // up as a success and fail the test.
  local.script("GET", "/internal/admin", answer("secrets"), -1);
  local.script("POST", "/internal/admin", answer("done"), -1);
  // Accepts the fake's certificate, so the failures below come from the redirect and not from the
  // first hop.
  auto client = clientWith(0ms, secure.caFile());
  const std::vector<Header> creds = {{"Authorization", "Bearer zk-secret"}, {"x-goog-api-key", "gk-secret"}};

  for (const int status : {301, 302, 303, 307, 308}) {
    SCOPED_TRACE(status);
    zernio.script("GET", "/profiles", answer("", status, {{"Location", inside}}));
    zernio.script("POST", "/posts", answer("", status, {{"Location", inside}}));
    // Both calls are made, in this order, before the loop body looks at the first result.
    for (const auto& r : {client->send(Context::background(), req("GET", zernio.base() + "/profiles", creds)),
                          client->send(Context::background(), req("POST", zernio.base() + "/posts", creds, "{}"))}) {
      ASSERT_FALSE(r);
      EXPECT_NE(r.error().message().find("from https to plain http"), std::string::npos) << r.error().message();
      EXPECT_EQ(r.error().message().find("secret"), std::string::npos) << r.error().message();
    }
  }
  // Refusing must happen before the next hop: not even a request without credentials may arrive.
  EXPECT_TRUE(local.requests().empty());

  // To https at another origin (another service, on another port) the
  // request goes on, its credentials do not.
  auto& other = secure.gemini();
  zernio.script("GET", "/profiles", answer("", 307, {{"Location", other.base() + "/there"}}));
  other.script("GET", "/there", answer("arrived"));
  auto r = client->send(Context::background(), req("GET", zernio.base() + "/profiles", creds));
  ASSERT_TRUE(r) << r.error().message();
  EXPECT_EQ(r->body, "arrived");
  const auto got = other.requests("GET", "/there");
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(got[0].header("Authorization"), "");
  EXPECT_EQ(got[0].header("x-goog-api-key"), "");
}

}  // namespace
}  // namespace qa::net
