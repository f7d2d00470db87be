// The home server's connections under slow, idle and many clients: every
// stage ends at its limit, the oldest waiting connection makes room for a
// newcomer, and good check-ins are answered while hundreds of slow clients
// hold connections. The limits are shortened; the waits are for states.

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <thread>
#include <vector>

#include "platform/open_files.hpp"
#include "support.hpp"

namespace qa::home {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

// Polls `done` until it holds or `limit` passes; whether it held.
template <class Done>
bool waitFor(Done done, std::chrono::seconds limit = 60s) {
  const auto end = Clock::now() + limit;
  while (!done()) {
    if (Clock::now() > end) return false;
    std::this_thread::sleep_for(10ms);
  }
  return true;
}

// A raw client connection, so a test can be as slow as it likes.
class Raw {
 public:
  explicit Raw(const std::string& base, int receiveBuffer = 0) {
    fd_ = ::socket(AF_INET, SOCK_STREAM, 0);
    if (receiveBuffer > 0) ::setsockopt(fd_, SOL_SOCKET, SO_RCVBUF, &receiveBuffer, sizeof receiveBuffer);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(static_cast<std::uint16_t>(std::stoi(base.substr(base.rfind(':') + 1))));
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    connected_ = ::connect(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0;
  }
  ~Raw() { ::close(fd_); }
  Raw(const Raw&) = delete;
  Raw& operator=(const Raw&) = delete;

  bool connected() const { return connected_; }
  bool send(const std::string& bytes) {
    return ::send(fd_, bytes.data(), bytes.size(), MSG_NOSIGNAL) == static_cast<ssize_t>(bytes.size());
  }
  // Whether the server has ended the connection: reads (and counts) what is
  // there without waiting, until the end or nothing more.
  bool ended() {
    for (;;) {
      pollfd p{fd_, POLLIN, 0};
      if (::poll(&p, 1, 0) <= 0) return false;
      char buf[65536];
      const ssize_t n = ::recv(fd_, buf, sizeof buf, 0);
      if (n <= 0) return true;
      received_.append(buf, static_cast<std::size_t>(n));
    }
  }
  const std::string& received() const { return received_; }

 private:
  int fd_ = -1;
  bool connected_ = false;
  std::string received_;
};

std::string pingHead(std::size_t length) {
  return "POST /api/ping HTTP/1.1\r\nHost: home\r\nContent-Type: application/json\r\nContent-Length: " +
         std::to_string(length) + "\r\n\r\n";
}

std::string downloadRequest(const std::string& path) { return "GET " + path + " HTTP/1.1\r\nHost: home\r\n\r\n"; }

class HomeConnections : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    // Hundreds of connections at both ends in one process.
    ASSERT_TRUE(platform::raiseOpenFileLimit().has_value());
  }
};

TEST_F(HomeConnections, EveryStageEndsAtItsLimit) {
  test::ServerSetup setup;
  setup.limits.request = 1s;
  setup.limits.downloadGrace = 1s;
  setup.limits.downloadRate = 1 << 20;
  test::LiveServer server("sqlite", setup);
  std::string big(24 << 20, 'x');
  server.publishBytes("linux", "1.1", big);

  Raw head(server.base());
  ASSERT_TRUE(head.send("POST /api/ping HTTP/1.1\r\nHost: ho"));
  Raw body(server.base());
  ASSERT_TRUE(body.send(pingHead(100) + "{\"id\":"));
  Raw idle(server.base());
  ASSERT_TRUE(
      idle.send(pingHead(test::checkInBody(test::installId(1)).size()) + test::checkInBody(test::installId(1))));
  // Reads nothing of a 24 MiB download through a small window.
  Raw reader(server.base(), 4096);
  ASSERT_TRUE(reader.send(downloadRequest("/releases/linux/1.1/QalveroAds")));

  for (Raw* r : {&head, &body, &idle}) EXPECT_TRUE(waitFor([&] { return r->ended(); })) << "a connection stayed open";
  EXPECT_NE(idle.received().find("HTTP/1.1 200 OK"), std::string::npos) << "the kept-alive one was answered first";
  // The reader reads only once the server has let its connection go.
  EXPECT_TRUE(waitFor([&] { return server.listener().connections() == 0; })) << "a stalled download stayed open";
  EXPECT_TRUE(reader.ended());
  EXPECT_LT(reader.received().size(), big.size());

  // A reader that keeps pace gets the whole file.
  auto whole = server.get(server.base() + "/releases/linux/1.1/QalveroAds");
  EXPECT_EQ(whole.status, 200);
  EXPECT_EQ(whole.body.size(), big.size());
}

TEST_F(HomeConnections, PastTheCapTheOldestWaitingConnectionGoesFirst) {
  test::ServerSetup setup;
  setup.limits.maxConnections = 20;
  test::LiveServer server("sqlite", setup);
  std::vector<std::unique_ptr<Raw>> idle;
  for (int i = 0; i < 20; ++i) {
    idle.push_back(std::make_unique<Raw>(server.base()));
    // One at a time, so the server sees them in this order.
    ASSERT_TRUE(waitFor([&] { return server.listener().connections() == static_cast<std::size_t>(i + 1); }));
  }
  auto res = server.ping(test::checkInBody(test::installId(1)));
  EXPECT_EQ(res.status, 200);
  EXPECT_TRUE(waitFor([&] { return idle.front()->ended(); })) << "the oldest idle connection was kept";
  EXPECT_GE(server.listener().evicted(), 1);
  EXPECT_FALSE(idle.back()->ended()) << "the newest idle connection went before the oldest";
}

TEST_F(HomeConnections, GoodCheckInsAreAnsweredWhileHundredsOfSlowClientsHoldConnections) {
  // Limits long enough that all of them are open at once even in a slow
  // sanitizer build; they still end within the test.
  test::ServerSetup setup;
  setup.limits.request = 20s;
  setup.limits.downloadGrace = 15s;
  setup.limits.downloadRate = 1 << 20;
  test::LiveServer server("sqlite", setup);
  server.publishBytes("linux", "1.1", std::string(8 << 20, 'y'));

  // Half trickle a check-in body a byte at a time, half read a download
  // through a tiny window and never take it.
  constexpr int kSlow = 300;
  std::vector<std::unique_ptr<Raw>> slow;
  for (int i = 0; i < kSlow; ++i) {
    if (i % 2 == 0) {
      slow.push_back(std::make_unique<Raw>(server.base()));
      ASSERT_TRUE(slow.back()->send(pingHead(200) + "{"));
    } else {
      slow.push_back(std::make_unique<Raw>(server.base(), 4096));
      ASSERT_TRUE(slow.back()->send(downloadRequest("/releases/linux/1.1/QalveroAds")));
    }
  }
  ASSERT_TRUE(waitFor([&] { return server.listener().connections() >= kSlow; }));
  std::atomic<bool> trickling{true};
  std::thread trickle([&] {
    while (trickling) {
      for (int i = 0; i < kSlow; i += 2) (void)slow[static_cast<std::size_t>(i)]->send(" ");
      std::this_thread::sleep_for(500ms);
    }
  });

  // Good check-ins meanwhile, a new connection each, as a shop's program
  // makes them; every one is answered, with its offer.
  for (int i = 0; i < 10; ++i) {
    const auto t0 = Clock::now();
    auto res = server.ping(test::checkInBody(test::installId(100 + i), "linux", "1.0"));
    EXPECT_EQ(res.status, 200);
    EXPECT_NE(res.body.find("\"version\":\"1.1\""), std::string::npos) << res.body;
    EXPECT_LT(Clock::now() - t0, 5s) << "a good check-in waited behind the slow clients";
    std::this_thread::sleep_for(200ms);
  }
  trickling = false;
  trickle.join();
  // And the slow ones end at their limits.
  for (auto& r : slow) EXPECT_TRUE(waitFor([&] { return r->ended(); }));
  server.settle();
  EXPECT_EQ(server.service().recorder().stored(), 10);
}

}  // namespace
}  // namespace qa::home
