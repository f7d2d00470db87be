// The local server itself, on a real loopback socket.

#include "server/server.hpp"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <condition_variable>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <stdexcept>
#include <thread>

#include "core/context.hpp"
#include "core/log.hpp"
#include "net/http_client.hpp"
#include "support/temp_folder.hpp"

namespace qa {
namespace {

using namespace std::chrono_literals;

// Every wait of the test clients ends after this, so a server that never
// answers or never closes fails the test instead of hanging it. It is no
// measure of speed: the limits under test are a fraction of it, and it is
// shorter than the default limits, so a test whose limit was ignored fails.
constexpr auto kSafety = 8s;

// Limits short enough that a test waits for them in a blink.
ServerLimits shortLimits() {
  ServerLimits l;
  l.head = 300ms;
  l.stall = 300ms;
  l.body = 600ms;
  l.linger = 300ms;
  return l;
}

// Serves `handler` for the rest of the test program, as the program does;
// the listener stays reachable for its connection count.
std::shared_ptr<Listener> serveForever(ServerLimits limits, RequestHandler handler) {
  auto opened = Listener::open("127.0.0.1", 0, limits);
  if (!opened) throw std::runtime_error(opened.error().message());
  std::shared_ptr<Listener> listener = std::move(*opened);
  std::thread([listener, handler = std::move(handler)]() mutable {
    (void)listener->serve(std::move(handler));
  }).detach();
  return listener;
}

// Waits (up to the safety limit) until `done` holds.
template <class Test>
bool eventually(Test done) {
  const auto until = std::chrono::steady_clock::now() + kSafety;
  while (!done()) {
    if (std::chrono::steady_clock::now() > until) return false;
    std::this_thread::sleep_for(5ms);
  }
  return true;
}

int openDescriptors() {
  int n = 0;
  for ([[maybe_unused]] const auto& entry : std::filesystem::directory_iterator("/proc/self/fd")) ++n;
  return n;
}

// A client socket spoken to byte by byte, for what an HTTP library would not
// do: stop halfway, never read, send a body nobody asked for.
class RawClient {
 public:
  explicit RawClient(std::uint16_t port, int receiveBuffer = 0) {
    fd_ = ::socket(AF_INET, SOCK_STREAM, 0);
    timeval safety{std::chrono::duration_cast<std::chrono::seconds>(kSafety).count(), 0};
    ::setsockopt(fd_, SOL_SOCKET, SO_RCVTIMEO, &safety, sizeof safety);
    ::setsockopt(fd_, SOL_SOCKET, SO_SNDTIMEO, &safety, sizeof safety);
    if (receiveBuffer > 0) ::setsockopt(fd_, SOL_SOCKET, SO_RCVBUF, &receiveBuffer, sizeof receiveBuffer);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(port);
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    connected_ = ::connect(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
  }
  ~RawClient() { close(); }
  RawClient(const RawClient&) = delete;
  RawClient& operator=(const RawClient&) = delete;

  bool connected() const { return connected_; }
  void close() {
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
  }

  bool send(std::string_view data) {
    while (!data.empty()) {
      const ssize_t n = ::send(fd_, data.data(), data.size(), MSG_NOSIGNAL);
      if (n <= 0) return false;
      data.remove_prefix(static_cast<std::size_t>(n));
    }
    return true;
  }

  // Everything until the server closes, and how it closed: 0 for an orderly
  // end, else the error (ECONNRESET, EAGAIN when the safety limit struck).
  struct Ending {
    std::string data;
    int error = 0;
  };
  Ending readToEnd() {
    Ending e{std::move(pending_), 0};
    char buf[64 * 1024];
    for (;;) {
      const ssize_t n = ::recv(fd_, buf, sizeof buf, 0);
      if (n == 0) return e;
      if (n < 0) {
        e.error = errno;
        return e;
      }
      e.data.append(buf, static_cast<std::size_t>(n));
    }
  }

  // One answer with a Content-Length; empty when the connection ended first.
  std::string readAnswer() {
    char buf[64 * 1024];
    std::size_t need = std::string::npos;
    for (;;) {
      if (need == std::string::npos) {
        const auto end = pending_.find("\r\n\r\n");
        if (end != std::string::npos) {
          const auto at = pending_.find("Content-Length: ");
          const std::size_t length = at < end ? std::stoul(pending_.substr(at + 16)) : 0;
          need = end + 4 + length;
        }
      }
      if (need != std::string::npos && pending_.size() >= need) {
        std::string answer = pending_.substr(0, need);
        pending_.erase(0, need);
        return answer;
      }
      const ssize_t n = ::recv(fd_, buf, sizeof buf, 0);
      if (n <= 0) return {};
      pending_.append(buf, static_cast<std::size_t>(n));
    }
  }

 private:
  int fd_ = -1;
  bool connected_ = false;
  std::string pending_;
};

std::string get(const std::string& path) { return "GET " + path + " HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n"; }

std::string post(const std::string& path, std::size_t length, const std::string& more = "") {
  return "POST " + path + " HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Length: " + std::to_string(length) + "\r\n" + more +
         "\r\n";
}

// Something that happens on a server thread, waited for by the test.
class Signal {
 public:
  void raise(std::string what = {}) {
    std::lock_guard lock(mu_);
    what_ = std::move(what);
    raised_ = true;
    cv_.notify_all();
  }
  void reset() {
    std::lock_guard lock(mu_);
    raised_ = false;
  }
  std::optional<std::string> wait() {
    std::unique_lock lock(mu_);
    if (!cv_.wait_for(lock, kSafety, [&] { return raised_; })) return std::nullopt;
    return what_;
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  bool raised_ = false;
  std::string what_;
};

class ServerTest : public ::testing::Test {
 protected:
  void SetUp() override { log::open(dir / "test.log"); }
  void TearDown() override { log::close(); }
  std::string logText() const { return test::readFile(dir / "test.log"); }
  static std::size_t count(const std::string& text, const std::string& part) {
    std::size_t n = 0;
    for (auto at = text.find(part); at != std::string::npos; at = text.find(part, at + 1)) ++n;
    return n;
  }

  test::TempFolder temp{"qa-server"};
  const std::filesystem::path dir = temp.path();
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

// Idle connections cost one descriptor each, past the cap the newest are
// closed (logged once for the whole flood), and once the flood is gone the
// server answers again.
TEST_F(ServerTest, ConnectionsAreCappedAndCostOneDescriptorEach) {
  ServerLimits limits;
  limits.maxConnections = 24;
  const auto listener = serveForever(limits, [](ServerRequest&, ServerResponse& res) { res.body = "fine"; });
  const auto port = listener->port();

  const int before = openDescriptors();
  std::vector<std::unique_ptr<RawClient>> idle;
  for (std::size_t i = 0; i < limits.maxConnections; ++i) {
    idle.push_back(std::make_unique<RawClient>(port));
    ASSERT_TRUE(idle.back()->connected());
  }
  ASSERT_TRUE(eventually([&] { return listener->connections() == limits.maxConnections; }));
  const int serverSide = openDescriptors() - before - static_cast<int>(idle.size());
  EXPECT_LE(serverSide, static_cast<int>(2 * limits.maxConnections)) << "descriptors held by the server";

  for (int i = 0; i < 5; ++i) {
    RawClient newest(port);
    ASSERT_TRUE(newest.send(get("/refused")));
    const auto ending = newest.readToEnd();
    EXPECT_EQ(ending.data, "") << "a connection past the cap is closed unanswered";
    EXPECT_NE(ending.error, EAGAIN) << "closed, not left hanging";
  }
  EXPECT_EQ(listener->connections(), limits.maxConnections);

  idle.clear();
  ASSERT_TRUE(eventually([&] { return listener->connections() == 0; }));
  RawClient later(port);
  ASSERT_TRUE(later.send(get("/again")));
  EXPECT_TRUE(later.readAnswer().starts_with("HTTP/1.1 200 OK\r\n"));

  const std::string log = logText();
  EXPECT_EQ(count(log, "open, the most allowed"), 1u) << log;
  EXPECT_EQ(count(log, "connections: below the limit again"), 1u) << log;
}

// Each stage of a request is under a limit: a head that never ends, a body
// that stops or trickles, an answer the client never reads. The handler sees
// the body's failure, and the connection is closed.
TEST_F(ServerTest, EveryStageOfAnExchangeEndsWithinItsLimit) {
  Signal bodyFailure;
  Signal answerDone;
  const std::string big(64 << 20, 'x');
  const auto listener = serveForever(shortLimits(), [&](ServerRequest& req, ServerResponse& res) {
    if (req.path == "/body") {
      auto body = req.readBody(1 << 20);
      bodyFailure.raise(body ? "read " + std::to_string(body->size()) + " bytes" : body.error().message());
      res.status = 400;
      return;
    }
    res.staticBody = big;
    res.afterSent = [&] { answerDone.raise(); };
  });
  const auto port = listener->port();

  {
    SCOPED_TRACE("a head that stops halfway");
    RawClient c(port);
    ASSERT_TRUE(c.send("GET / HTTP/1.1\r\nHost: 127.0.0.1\r\n"));
    const auto ending = c.readToEnd();
    EXPECT_NE(ending.error, EAGAIN) << "the connection was closed by the server";
    EXPECT_EQ(ending.data, "");
  }
  {
    SCOPED_TRACE("a body that stops after 10 of 1000 bytes");
    RawClient c(port);
    ASSERT_TRUE(c.send(post("/body", 1000) + std::string(10, 'b')));
    EXPECT_EQ(bodyFailure.wait(), "read body: it did not arrive in time");
    const auto ending = c.readToEnd();
    EXPECT_NE(ending.error, EAGAIN);
    EXPECT_TRUE(ending.data.starts_with("HTTP/1.1 400 ")) << ending.data;
  }
  {
    SCOPED_TRACE("a body that trickles a byte at a time, never standing still for long");
    bodyFailure.reset();
    RawClient c(port);
    ASSERT_TRUE(c.send(post("/body", 1 << 20)));
    std::thread trickle([&] {
      while (c.send("b")) std::this_thread::sleep_for(20ms);
    });
    EXPECT_EQ(bodyFailure.wait(), "read body: it did not arrive in time");
    c.readToEnd();
    trickle.join();
  }
  {
    SCOPED_TRACE("an answer the client never reads");
    RawClient c(port, 4096);
    ASSERT_TRUE(c.send(get("/big")));
    ASSERT_TRUE(answerDone.wait()) << "the writing gave up";
    EXPECT_TRUE(eventually([&] { return listener->connections() == 0; }));
  }
}

// A route that reads no body must not lose its answer to the unread body:
// a short body is read and dropped and the connection goes on; a long one
// ends the connection after an answer that still arrives whole.
TEST_F(ServerTest, AnUnreadBodyNeitherBreaksTheAnswerNorTheConnection) {
  const std::string small(32 * 1024, 's');
  const std::string large(8 << 20, 'l');
  ServerLimits limits;
  limits.drain = 256 * 1024;
  const auto listener = serveForever(limits, [&](ServerRequest& req, ServerResponse& res) {
    if (req.path == "/echo-length") {
      auto body = req.readBody(1 << 20);
      res.body = body ? std::to_string(body->size()) : body.error().message();
      return;
    }
    res.staticBody = req.path == "/small" ? small : large;  // reads no body
  });
  const auto port = listener->port();

  {
    SCOPED_TRACE("a short unread body is dropped and the connection serves the next request");
    RawClient c(port);
    ASSERT_TRUE(c.send(post("/large", 100 * 1024) + std::string(100 * 1024, 'b')));
    const std::string first = c.readAnswer();
    EXPECT_TRUE(first.starts_with("HTTP/1.1 200 OK\r\n")) << first.substr(0, 200);
    EXPECT_TRUE(first.ends_with(large)) << first.size() << " bytes";
    EXPECT_EQ(first.find("Connection: close"), std::string::npos);
    ASSERT_TRUE(c.send(post("/echo-length", 3) + "abc"));
    EXPECT_TRUE(c.readAnswer().ends_with("\r\n\r\n3"));
  }
  struct Case {
    const char* what;
    const char* path;
    const std::string& answer;
    bool readWhileSending;
  };
  const Case cases[] = {
      // Reading only once the whole body went out gives a reset every chance
      // to overtake the answer.
      {"a long unread body, the answer read afterwards", "/small", small, false},
      {"a long unread body, a large answer read meanwhile", "/large", large, true},
  };
  for (const auto& k : cases) {
    SCOPED_TRACE(k.what);
    RawClient c(port);
    const std::string body(4 << 20, 'b');
    std::thread sender([&] { c.send(post(k.path, body.size()) + body); });
    if (!k.readWhileSending) sender.join();
    const auto ending = c.readToEnd();
    if (k.readWhileSending) sender.join();
    EXPECT_EQ(ending.error, 0) << std::strerror(ending.error);
    EXPECT_TRUE(ending.data.starts_with("HTTP/1.1 200 OK\r\n"));
    EXPECT_NE(ending.data.find("Connection: close\r\n"), std::string::npos);
    EXPECT_TRUE(ending.data.ends_with(k.answer)) << ending.data.size() << " bytes";
  }
  {
    SCOPED_TRACE("a client that waits to be told to send its body");
    RawClient c(port);
    ASSERT_TRUE(c.send(post("/echo-length", 5, "Expect: 100-continue\r\n")));
    EXPECT_EQ(c.readAnswer(), "HTTP/1.1 100 Continue\r\n\r\n");
    ASSERT_TRUE(c.send("hello"));
    EXPECT_TRUE(c.readAnswer().ends_with("\r\n\r\n5"));
  }
}

}  // namespace
}  // namespace qa
