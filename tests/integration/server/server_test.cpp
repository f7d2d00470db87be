// The local server itself, on a real loopback socket.

#include "server/server.hpp"

#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <stdexcept>
#include <thread>

#include "core/context.hpp"
#include "core/log.hpp"
#include "net/http_client.hpp"

namespace qa {
namespace {

class ServerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    dir = std::filesystem::temp_directory_path() / ("qa-server-" + std::to_string(::getpid()));
    std::filesystem::create_directories(dir);
    log::open(dir / "test.log");
  }
  void TearDown() override {
    log::close();
    std::filesystem::remove_all(dir);
  }
  std::string logText() const {
    std::ifstream in(dir / "test.log", std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
  }

  std::filesystem::path dir;
};

TEST_F(ServerTest, AHandlerThatThrowsAnswers500AndTheServerGoesOn) {
  auto listener = Listener::open("127.0.0.1", 0);
  ASSERT_TRUE(listener) << listener.error().message();
  const std::string base = "http://127.0.0.1:" + std::to_string((*listener)->port());
  // Serving never ends; the thread outlives the test with the listener.
  std::thread([l = std::move(*listener)] {
    (void)l->serve([](ServerRequest& req, ServerResponse& res) {
      if (req.path == "/error") throw std::runtime_error("boom");
      if (req.path == "/other") throw 42;
      res.body = "fine";
    });
  }).detach();

  const auto client = net::makeClient(net::ClientConfig{std::chrono::seconds(10), ""});
  ASSERT_TRUE(client);
  struct Case {
    const char* target;
    int status;
    const char* body;
  };
  const Case cases[] = {
      {"/error?t=secret", 500, "{\"error\":\"حدث خطأ\"}\n"},
      {"/other", 500, "{\"error\":\"حدث خطأ\"}\n"},
      {"/ok", 200, "fine"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.target);
    net::ClientRequest get;
    get.url = base + c.target;
    const auto answer = client->send(Context::background(), get, net::ReceiveOptions{});
    ASSERT_TRUE(answer) << answer.error().message();
    EXPECT_EQ(answer->status, c.status);
    EXPECT_EQ(answer->body, c.body);
  }
  const std::string log = logText();
  EXPECT_NE(log.find(" request GET /error: boom\n"), std::string::npos) << log;
  EXPECT_NE(log.find(" request GET /other: unknown exception\n"), std::string::npos) << log;
  EXPECT_EQ(log.find("secret"), std::string::npos) << "the query may carry the token";
}

}  // namespace
}  // namespace qa
