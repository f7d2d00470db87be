// The local server in the Windows build: many connections one after another
// and many at once, each a fresh connection with a thread of its own.

#include "server/server.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <boost/asio/connect.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/write.hpp>
#include <string>
#include <thread>
#include <vector>

namespace qa {
namespace {

namespace asio = boost::asio;
using tcp = asio::ip::tcp;

// One request on a connection of its own; the whole answer as text, or the
// transport's error.
std::string fetch(std::uint16_t port, const std::string& path) {
  asio::io_context io;
  tcp::socket s(io);
  boost::system::error_code ec;
  s.connect({asio::ip::make_address_v4("127.0.0.1"), port}, ec);
  if (ec) return "connect: " + ec.message();
  const std::string request = "GET " + path + " HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n\r\n";
  asio::write(s, asio::buffer(request), ec);
  if (ec) return "write: " + ec.message();
  std::string answer;
  asio::read(s, asio::dynamic_buffer(answer), ec);
  if (ec && ec != asio::error::eof) return "read: " + ec.message();
  return answer;
}

class WindowsServer : public ::testing::Test {
 protected:
  void SetUp() override {
    auto l = Listener::open("127.0.0.1", 0);
    ASSERT_TRUE(l) << l.error().message();
    port = (*l)->port();
    // Serving runs for the rest of the test program, as in the program.
    std::thread([l = std::move(*l)]() mutable {
      (void)l->serve([](ServerRequest& req, ServerResponse& res) {
        res.set("Content-Type", "text/plain");
        res.body = "seen " + req.path;
      });
    }).detach();
  }
  std::uint16_t port = 0;
};

TEST_F(WindowsServer, AnswersAThousandConnectionsInARow) {
  int good = 0;
  std::string firstBad;
  for (int i = 0; i < 1000; ++i) {
    const std::string path = "/n/" + std::to_string(i);
    const std::string answer = fetch(port, path);
    if (answer.starts_with("HTTP/1.1 200") && answer.ends_with("seen " + path)) {
      ++good;
    } else if (firstBad.empty()) {
      firstBad = std::to_string(i) + ": " + answer;
    }
  }
  EXPECT_EQ(good, 1000) << firstBad;
}

TEST_F(WindowsServer, AnswersAHundredConnectionsAtOnce) {
  std::atomic<int> good{0};
  std::vector<std::thread> clients;
  for (int t = 0; t < 100; ++t) {
    clients.emplace_back([&, t] {
      for (int i = 0; i < 3; ++i) {
        const std::string path = "/c/" + std::to_string(t) + "/" + std::to_string(i);
        const std::string answer = fetch(port, path);
        if (answer.starts_with("HTTP/1.1 200") && answer.ends_with("seen " + path)) ++good;
      }
    });
  }
  for (auto& c : clients) c.join();
  EXPECT_EQ(good.load(), 300);
}

}  // namespace
}  // namespace qa
