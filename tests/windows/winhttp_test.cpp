// Cases of the WinHTTP client beside the shared client cases: many threads on
// one client, and nothing of a request sent to a server whose certificate
// fails.

#include <gtest/gtest.h>

#include <windows.h>

#include <atomic>
#include <cstdlib>
#include <thread>
#include <vector>

#include "fakes/fake_services.hpp"
#include "net/http_client.hpp"

namespace qa::net {
namespace {

TEST(WinHttpClient, ServesManyThreadsAtOnce) {
  fakes::FakeServices fakes;
  fakes::Answer pong;
  pong.body = "pong";
  fakes.zernio().script("POST", "/echo", pong, -1);
  auto client = makeClient({});
  std::atomic<int> good{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < 8; ++t) {
    threads.emplace_back([&] {
      for (int i = 0; i < 10; ++i) {
        ClientRequest r;
        r.method = "POST";
        r.url = fakes.zernio().base() + "/echo";
        r.body = "x";
        auto answer = client->send(Context::background(), r);
        if (answer && answer->status == 200 && answer->body == "pong") ++good;
      }
    });
  }
  for (auto& t : threads) t.join();
  EXPECT_EQ(good.load(), 80);
  EXPECT_EQ(fakes.zernio().requests("POST", "/echo").size(), 80u);
}

TEST(WinHttpClient, SendsNothingToAServerItCannotVerify) {
  fakes::FakeServices::Options https;
  https.https = true;
  fakes::FakeServices fakes(https);
  for (const std::string& caFile : {std::string(), fakes.caFile() + ".missing"}) {
    auto client = makeClient({.timeout = std::chrono::milliseconds(0), .caFile = caFile});
    ClientRequest r;
    r.url = fakes.home().base() + "/api/ping";
    r.headers = {{"Authorization", "Bearer secret"}};
    auto answer = client->send(Context::background(), r);
    ASSERT_FALSE(answer);
    EXPECT_NE(answer.error().message().find("certificate"), std::string::npos) << answer.error().message();
  }
  EXPECT_TRUE(fakes.home().requests().empty());
}

TEST(WinHttpClient, ExtraRootsOfAnotherAuthorityDoNotVouchForTheServer) {
  // A valid root, but not the one that signed the fakes' certificates: the
  // client lets the unknown root through to its own check, which must refuse
  // before the request (and its key) leaves.
  const char* other = std::getenv("QA_OTHER_CA");
  ASSERT_NE(other, nullptr) << "QA_OTHER_CA names a PEM file of another authority (tests/windows/run)";
  fakes::FakeServices::Options https;
  https.https = true;
  fakes::FakeServices fakes(https);
  auto client = makeClient({.timeout = std::chrono::milliseconds(0), .caFile = other});
  ClientRequest r;
  r.url = fakes.home().base() + "/api/ping";
  r.headers = {{"Authorization", "Bearer secret"}};
  auto answer = client->send(Context::background(), r);
  ASSERT_FALSE(answer);
  EXPECT_NE(answer.error().message().find("certificate"), std::string::npos) << answer.error().message();
  // Windows stops a request that is closed while it is about to be sent;
  // Wine sends it all the same, so there only the refusal can be checked.
  const bool underWine = ::GetProcAddress(::GetModuleHandleW(L"ntdll.dll"), "wine_get_version") != nullptr;
  if (!underWine) {
    EXPECT_TRUE(fakes.home().requests().empty());
  }
}

}  // namespace
}  // namespace qa::net
