// Cases of the WinHTTP client beside the shared client cases: many threads on
// one client, nothing of a request sent to a server whose certificate fails,
// and a certificate check that comes after its call has ended.

#include <gtest/gtest.h>

// First: windows.h would bring the older socket header.
#include <winsock2.h>
#include <ws2tcpip.h>

#include <windows.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <fstream>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "fakes/fake_services.hpp"
#include "net/http_client.hpp"
#include "support/temp_folder.hpp"
#include "windows/test_folder.hpp"

namespace qa::net {
namespace {

using namespace std::chrono_literals;
using test::eventually;

// A loopback listener that takes one connection and answers nothing (a TLS
// handshake that stalls) until released; then it joins that connection to
// `upstreamPort`, so the handshake goes on, late.
class StallingRelay {
 public:
  explicit StallingRelay(std::uint16_t upstreamPort) : upstream_(upstreamPort) {
    WSADATA wsa;
    ::WSAStartup(MAKEWORD(2, 2), &wsa);
    listener_ = ::socket(AF_INET, SOCK_STREAM, IPPROTO_TCP);
    sockaddr_in at{};
    at.sin_family = AF_INET;
    at.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    int size = sizeof at;
    if (::bind(listener_, reinterpret_cast<sockaddr*>(&at), size) == 0 && ::listen(listener_, 4) == 0 &&
        ::getsockname(listener_, reinterpret_cast<sockaddr*>(&at), &size) == 0) {
      port_ = ntohs(at.sin_port);
    }
    thread_ = std::thread([this] { run(); });
  }
  ~StallingRelay() {
    release();
    ::closesocket(listener_);  // ends an accept still waiting
    thread_.join();
    ::WSACleanup();
  }
  StallingRelay(const StallingRelay&) = delete;
  StallingRelay& operator=(const StallingRelay&) = delete;

  std::uint16_t port() const { return port_; }
  bool accepted() const { return accepted_; }
  // Both ways of the joined connection have ended.
  bool ended() const { return ended_; }
  void release() {
    {
      std::lock_guard lock(mu_);
      released_ = true;
    }
    cv_.notify_all();
  }

 private:
  void run() {
    const SOCKET down = ::accept(listener_, nullptr, nullptr);
    if (down == INVALID_SOCKET) return;
    accepted_ = true;
    {
      std::unique_lock lock(mu_);
      cv_.wait(lock, [&] { return released_; });
    }
    const SOCKET up = ::socket(AF_INET, SOCK_STREAM, IPPROTO_TCP);
    sockaddr_in at{};
    at.sin_family = AF_INET;
    at.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    at.sin_port = htons(upstream_);
    if (::connect(up, reinterpret_cast<sockaddr*>(&at), sizeof at) == 0) {
      std::thread back([&] { pump(up, down); });
      pump(down, up);
      back.join();
    }
    ended_ = true;
    ::closesocket(up);
    ::closesocket(down);
  }
  static void pump(SOCKET from, SOCKET to) {
    char buffer[16384];
    for (int n; (n = ::recv(from, buffer, sizeof buffer, 0)) > 0;) {
      if (::send(to, buffer, n, 0) != n) break;
    }
    ::shutdown(to, SD_SEND);
  }

  std::uint16_t upstream_;
  SOCKET listener_ = INVALID_SOCKET;
  std::uint16_t port_ = 0;
  std::atomic<bool> accepted_{false};
  std::atomic<bool> ended_{false};
  std::mutex mu_;
  std::condition_variable cv_;
  bool released_ = false;
  std::thread thread_;
};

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

TEST(WinHttpClient, ACertificateCheckLateForItsCallTouchesNothingOfTheCaller) {
  // With extra roots, the check runs when the handshake is done. Here the
  // handshake outlives the call's deadline and the client that made it, and
  // then goes on: the check must find its roots still there, and must not
  // close the handle the call already closed, whose number WinHTTP may have
  // given to the next request meanwhile.
  fakes::FakeServices::Options https;
  https.https = true;
  fakes::FakeServices fakes(https);
  StallingRelay relay(fakes.home().port());
  ASSERT_NE(relay.port(), 0);
  {
    auto client = makeClient({.timeout = std::chrono::milliseconds(0), .caFile = fakes.caFile()});
    ClientRequest r;
    r.url = "https://localhost:" + std::to_string(relay.port()) + "/api/late";
    auto answer = client->send(Context::background().withTimeout(1500ms), r);
    ASSERT_FALSE(answer);
    EXPECT_NE(answer.error().find<DeadlineExceeded>(), nullptr) << answer.error().message();
    EXPECT_TRUE(relay.accepted());
  }

  // The next request, in flight while the late handshake goes on.
  fakes::Answer slow;
  slow.body = "slow";
  slow.delay = 8s;
  fakes.home().script("GET", "/api/slow", slow);
  auto client = makeClient({.timeout = std::chrono::milliseconds(0), .caFile = fakes.caFile()});
  std::optional<Result<ClientResponse>> next;
  std::thread nextCall([&] {
    ClientRequest r;
    r.url = fakes.home().base() + "/api/slow";
    next = client->send(Context::background(), r);
  });
  EXPECT_TRUE(eventually([&] { return !fakes.home().requests("GET", "/api/slow").empty(); }, 120s));
  relay.release();
  // The late check has run once the late request was sent (Wine sends a
  // closed request) or the joined connection has ended (Windows).
  EXPECT_TRUE(eventually([&] { return relay.ended() || !fakes.home().requests("GET", "/api/late").empty(); }, 120s));
  nextCall.join();
  ASSERT_TRUE(next.has_value());
  ASSERT_TRUE(*next) << next->error().message();
  EXPECT_EQ((*next)->status, 200);
  EXPECT_EQ((*next)->body, "slow");
}

TEST(WinHttpClient, TrustsACaMadeByTheOpensslCommand) {
  // A user's own CA, made with the openssl command as a guide would show
  // (validity from the moment it is made, a 20-byte serial, CN=127.0.0.1,
  // names IP:127.0.0.1 and DNS:localhost), in front of the fakes: a call and
  // a streamed upload, by the name and by the address. Wine matches a
  // certificate's names only against a host name, never an address (its own
  // check refuses before ours runs), so there the address is left out.
  const char* line = std::getenv("QA_FAKES_OPENSSL");
  const char* ca = std::getenv("QA_OPENSSL_CA");
  ASSERT_TRUE(line != nullptr && ca != nullptr) << "QA_FAKES_OPENSSL and QA_OPENSSL_CA come from tests/windows/run";
  const std::string base = nlohmann::json::parse(line).at("zernioBase").get<std::string>();
  ASSERT_TRUE(base.starts_with("https://127.0.0.1:")) << base;
  const std::string rest = base.substr(std::string("https://127.0.0.1").size());  // ":port/api/v1"
  test::TempFolder tmp;
  const std::string video(300'000, 'v');
  std::ofstream(tmp.path() / "clip.mp4", std::ios::binary) << video;

  const bool underWine = ::GetProcAddress(::GetModuleHandleW(L"ntdll.dll"), "wine_get_version") != nullptr;
  for (const std::string host : {"localhost", "127.0.0.1"}) {
    if (underWine && host != "localhost") continue;
    SCOPED_TRACE(host);
    auto client = makeClient({.timeout = std::chrono::milliseconds(0), .caFile = ca});
    ClientRequest get;
    get.url = "https://" + host + rest + "/profiles";
    get.headers = {{"Authorization", "Bearer a-key"}};
    auto profiles = client->send(Context::background(), get);
    ASSERT_TRUE(profiles) << profiles.error().message();
    EXPECT_EQ(profiles->status, 200);

    ClientRequest presign;
    presign.method = "POST";
    presign.url = "https://" + host + rest + "/media/presign";
    presign.headers = {{"Authorization", "Bearer a-key"}, {"Content-Type", "application/json"}};
    presign.body =
        nlohmann::json{{"filename", "clip.mp4"}, {"contentType", "video/mp4"}, {"size", video.size()}}.dump();
    auto signedUrl = client->send(Context::background(), presign);
    ASSERT_TRUE(signedUrl) << signedUrl.error().message();
    ASSERT_EQ(signedUrl->status, 200) << signedUrl->body;
    std::string uploadUrl = nlohmann::json::parse(signedUrl->body).at("uploadUrl").get<std::string>();
    uploadUrl.replace(uploadUrl.find("127.0.0.1"), std::string("127.0.0.1").size(), host);

    ClientRequest put;
    put.method = "PUT";
    put.url = uploadUrl;
    put.headers = {{"Content-Type", "video/mp4"}};
    put.bodyFile = tmp.path() / "clip.mp4";
    auto uploaded = client->send(Context::background(), put);
    ASSERT_TRUE(uploaded) << uploaded.error().message();
    EXPECT_EQ(uploaded->status, 200) << uploaded->body;
  }
}

}  // namespace
}  // namespace qa::net
