// The process-wide connection pool behind the HTTP client, against the fake
// services: clients are made per call, as the program makes them, and still
// share warm connections. scripts/test runs them under ThreadSanitizer too.

#include <gtest/gtest.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "core/context.hpp"
#include "fakes/fake_services.hpp"
#include "net/http_client.hpp"

namespace qa::net {
namespace {

using fakes::Answer;
using fakes::FakeService;
using fakes::FakeServices;
using fakes::RecordedRequest;

FakeServices::Options tls(bool https) {
  FakeServices::Options o;
  o.https = https;
  return o;
}

// The fakes in both modes, as a parameter of the tests.
class PoolTest : public ::testing::TestWithParam<bool> {
 protected:
  FakeServices fakes{tls(GetParam())};
  FakeService& zernio = fakes.zernio();

  // A new client for every call, as the program's handlers make them.
  Result<ClientResponse> call(const std::string& method, const std::string& url, std::vector<Header> headers = {},
                              std::string body = {}, std::filesystem::path file = {}) {
    ClientRequest r;
    r.method = method;
    r.url = url;
    r.headers = std::move(headers);
    r.body = std::move(body);
    r.bodyFile = std::move(file);
    return makeClient({.timeout = std::chrono::seconds(60), .caFile = fakes.caFile()})->send(Context::background(), r);
  }

  // One call that leaves a connection to the fake in the pool.
  void warm() {
    zernio.script("GET", "/warm", fakes::jsonAnswer("{}"));
    auto r = call("GET", zernio.base() + "/warm");
    ASSERT_TRUE(r) << r.error().message();
  }
};

INSTANTIATE_TEST_SUITE_P(Modes, PoolTest, ::testing::Values(false, true),
                         [](const ::testing::TestParamInfo<bool>& mode) { return mode.param ? "https" : "http"; });

std::set<std::uint64_t> connectionsOf(const std::vector<RecordedRequest>& requests) {
  std::set<std::uint64_t> ids;
  for (const auto& r : requests) ids.insert(r.connection);
  return ids;
}

TEST_P(PoolTest, WarmCallsOfNewClientsMakeNoNewConnection) {
  warm();
  const auto before = zernio.connections();
  for (const char* path : {"/profiles", "/accounts", "/profiles", "/accounts"}) {
    auto r = call("GET", zernio.base() + path, {{"Authorization", "Bearer sk-test"}});
    ASSERT_TRUE(r) << r.error().message();
    EXPECT_EQ(r->status, 200) << path;
  }
  EXPECT_EQ(zernio.connections(), before);
  EXPECT_EQ(connectionsOf(zernio.requests()).size(), 1u);
}

TEST_P(PoolTest, AChangedKeyOrAddressTakesEffectAtTheNextCall) {
  warm();
  FakeService& gemini = fakes.gemini();
  zernio.script("GET", "/who", fakes::jsonAnswer("{}"), -1);
  gemini.script("GET", "/who", fakes::jsonAnswer("{}"), -1);

  ASSERT_TRUE(call("GET", zernio.base() + "/who", {{"Authorization", "Bearer first"}}));
  ASSERT_TRUE(call("GET", zernio.base() + "/who", {{"Authorization", "Bearer second"}}));
  ASSERT_TRUE(call("GET", gemini.base() + "/who", {{"x-goog-api-key", "third"}}));
  ASSERT_TRUE(call("GET", zernio.base() + "/who", {}));

  const auto atZernio = zernio.requests("GET", "/who");
  ASSERT_EQ(atZernio.size(), 3u);
  EXPECT_EQ(atZernio[0].header("Authorization"), "Bearer first");
  EXPECT_EQ(atZernio[1].header("Authorization"), "Bearer second");
  // Nothing of an earlier call's headers stays with the pooled connection.
  EXPECT_EQ(atZernio[2].header("Authorization"), "");
  EXPECT_EQ(connectionsOf(atZernio).size(), 1u);

  const auto atGemini = gemini.requests("GET", "/who");
  ASSERT_EQ(atGemini.size(), 1u);
  EXPECT_EQ(atGemini[0].header("x-goog-api-key"), "third");
  EXPECT_EQ(atGemini[0].header("Authorization"), "");
}

// A pooled connection that the service closes without answering: the fake
// reads the request, then hangs up (`drop`).
TEST_P(PoolTest, ABrokenPooledConnectionIsRetriedOnceForAGetOnly) {
  const auto bodyFile = std::filesystem::temp_directory_path() /
                        ("qa-pool-" + std::to_string(::testing::UnitTest::GetInstance()->random_seed()) + ".bin");
  std::ofstream(bodyFile, std::ios::binary) << "file body";
  struct Case {
    std::string method;
    std::string body;
    bool fromFile;
    bool retried;
  };
  const std::vector<Case> cases = {
      {"GET", "", false, true}, {"POST", R"({"a":1})", false, false}, {"POST", "", false, false},
      {"PUT", "", true, false}, {"DELETE", "", false, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.method + (c.fromFile ? " from a file" : "") + (c.body.empty() ? "" : " with a body"));
    zernio.clear();
    warm();
    Answer drop;
    drop.drop = true;
    zernio.script(c.method, "/act", fakes::jsonAnswer(R"({"ok":true})"));
    zernio.script(c.method, "/act", drop);  // the latest script answers first

    auto r = call(c.method, zernio.base() + "/act", {{"Content-Type", "application/json"}}, c.body,
                  c.fromFile ? bodyFile : std::filesystem::path());
    const auto sent = zernio.requests(c.method, "/act");
    if (c.retried) {
      ASSERT_TRUE(r) << r.error().message();
      EXPECT_EQ(r->body, R"({"ok":true})");
      ASSERT_EQ(sent.size(), 2u);
      EXPECT_NE(sent[0].connection, sent[1].connection);
    } else {
      ASSERT_FALSE(r);
      ASSERT_EQ(sent.size(), 1u);
      EXPECT_EQ(sent[0].bodySize, c.fromFile ? std::uint64_t{9} : std::uint64_t{c.body.size()});
    }
  }
  std::filesystem::remove(bodyFile);

  // Only once: a GET whose fresh connection is dropped too fails.
  zernio.clear();
  warm();
  Answer drop;
  drop.drop = true;
  zernio.script("GET", "/act", drop, 2);
  auto r = call("GET", zernio.base() + "/act");
  ASSERT_FALSE(r);
  EXPECT_EQ(zernio.requests("GET", "/act").size(), 2u);
}

TEST_P(PoolTest, ThreadsCallingAtOnceShareThePool) {
  zernio.scriptHandler(
      "POST", "/echo",
      [](const RecordedRequest& got) { return fakes::jsonAnswer(got.header("Authorization") + "|" + got.body); }, -1);
  constexpr int threads = 2;
  constexpr int callsEach = 25;
  std::atomic<int> good{0};
  std::vector<std::thread> running;
  for (int t = 0; t < threads; ++t) {
    running.emplace_back([&, t] {
      for (int i = 0; i < callsEach; ++i) {
        const std::string key = "Bearer k" + std::to_string(t);
        const std::string body = std::to_string(t) + "-" + std::to_string(i);
        auto r = call("POST", zernio.base() + "/echo", {{"Authorization", key}}, body);
        auto g = call("GET", zernio.base() + "/profiles", {{"Authorization", key}});
        if (r && r->body == key + "|" + body && g && g->status == 200) ++good;
      }
    });
  }
  for (auto& t : running) t.join();
  EXPECT_EQ(good.load(), threads * callsEach);
  // Never more connections than calls under way at once.
  EXPECT_LE(zernio.connections(), std::uint64_t{threads});
}

}  // namespace
}  // namespace qa::net
