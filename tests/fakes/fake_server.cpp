// The listening side shared by the three fakes: one thread accepts, one
// thread per connection reads requests (keep-alive), records them, looks for a
// script and otherwise asks the service's behaviour.

#include <sys/socket.h>

#include <openssl/evp.h>
#include <openssl/ssl.h>
#include <algorithm>
#include <atomic>
#include <boost/asio/connect.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/ssl.hpp>
#include <condition_variable>
#include <map>
#include <mutex>
#include <nlohmann/json.hpp>
#include <thread>

#include "core/text.hpp"
#include "fakes/fake_internal.hpp"

namespace qa::fakes {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
namespace ssl = asio::ssl;
using tcp = asio::ip::tcp;

// ---- RecordedRequest and helpers ------------------------------------------

std::string RecordedRequest::header(std::string_view name) const {
  // Header names are compared without regard to case, as HTTP asks. The first match is returned;
  // an absent header and an empty one both give "".
  const std::string wanted = asciiLower(name);
  for (const auto& h : headers) {
    if (asciiLower(h.name) == wanted) return h.value;
  }
  return {};
}

// Path without the query, still percent-encoded. Scripts and routes are matched against this form.
std::string RecordedRequest::path() const {
  const auto q = target.find('?');
  return q == std::string::npos ? target : target.substr(0, q);
}

std::string percentDecode(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  auto hex = [](char c) -> int {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
  };
  for (std::size_t i = 0; i < s.size(); ++i) {
    // A plus means a space, as in form-encoded queries.
    if (s[i] == '+') {
      out += ' ';
    } else if (s[i] == '%' && i + 2 < s.size() && hex(s[i + 1]) >= 0 && hex(s[i + 2]) >= 0) {
      // "%2F" becomes 2 * 16 + 15 = 47, the slash. A percent sign without two hex digits after it,
      // as in "100%", is kept as it stands.
      out += static_cast<char>(hex(s[i + 1]) * 16 + hex(s[i + 2]));
      i += 2;
    } else {
      out += s[i];
    }
  }
  return out;
}

// Walks the pairs from left to right and returns the first with that name. Names are decoded
// before comparing, and splitting comes before decoding so that an encoded "&" or "=" stays inside
// its value. A name without "=" gives "", the same as a missing name.
std::string RecordedRequest::query(std::string_view key) const {
  const auto q = target.find('?');
  if (q == std::string::npos) return {};
  std::string_view rest = std::string_view(target).substr(q + 1);
  while (!rest.empty()) {
    const auto amp = rest.find('&');
    const std::string_view pair = rest.substr(0, amp);
    const auto eq = pair.find('=');
    const std::string name = percentDecode(pair.substr(0, eq));
    if (name == key) return eq == std::string_view::npos ? std::string{} : percentDecode(pair.substr(eq + 1));
    if (amp == std::string_view::npos) break;
    rest = rest.substr(amp + 1);
  }
  return {};
}

Answer jsonAnswer(std::string body, int status) {
  Answer a;
  a.status = status;
  a.headers.push_back({"Content-Type", "application/json"});
  a.body = std::move(body);
  return a;
}

Answer notFound(const RecordedRequest& request) {
  return jsonAnswer(R"({"error":"no such route in the fake: )" + request.method + " " + request.path() + R"("})", 404);
}

// ---- The service ------------------------------------------------------------

namespace {

// SHA-256 of the upload sink. OpenSSL's uses the processor's SHA instructions,
// which keeps the fake far from being the slow end of an upload benchmark.
class StreamHash {
 public:
  StreamHash() : ctx_(EVP_MD_CTX_new()) { EVP_DigestInit_ex(ctx_, EVP_sha256(), nullptr); }
  ~StreamHash() { EVP_MD_CTX_free(ctx_); }
  // Not copyable, because the destructor frees the OpenSSL context and a copy would free it twice.
  StreamHash(const StreamHash&) = delete;
  StreamHash& operator=(const StreamHash&) = delete;
  void update(const char* data, std::size_t n) { EVP_DigestUpdate(ctx_, data, n); }
  // Ends the digest, so it is called once, after the last update().
  std::string finishHex() {
    unsigned char digest[EVP_MAX_MD_SIZE];
    unsigned int n = 0;
    EVP_DigestFinal_ex(ctx_, digest, &n);
    return hexLower(std::span<const std::uint8_t>(digest, n));
  }

 private:
  EVP_MD_CTX* ctx_;
};

struct Script {
  std::string method;
  std::string path;
  FakeService::Handler handler;
  // Counts down to 0, where the script stays in the list but no longer matches.
  int remaining;  // -1 forever
};

// Holds the place of the real behaviour until startService() knows the port, so the pointer is
// never null.
class NoBehaviour final : public Behaviour {
 public:
  Answer answer(const RecordedRequest& request) override { return notFound(request); }
  void reset() override {}
};

}  // namespace

// Everything the service's threads share. They keep plain pointers to it, so its address must not
// change and the destructor must end them through stop() before any member goes away.
struct FakeService::Impl {
  ServiceOptions options;
  std::string scheme;
  std::uint16_t port = 0;

  asio::io_context io;
  // Declared after `io`, and so destroyed before the context it depends on.
  tcp::acceptor acceptor{io};
  std::unique_ptr<ssl::context> tls;
  std::thread acceptThread;

  mutable std::mutex mu;  // scripts, records, lastUpload, behaviour pointer
  std::condition_variable stopped;
  bool stopping = false;
  std::vector<Script> scripts;
  std::vector<RecordedRequest> records;
  Upload lastUpload;
  std::shared_ptr<Behaviour> behaviour = std::make_shared<NoBehaviour>();
  // Answers the control routes below /__fake/ when set; never recorded.
  std::function<Answer(const RecordedRequest&)> control;

  struct Connection {
    // The thread sets `done` as its last act; the accept loop joins only threads whose flag is
    // set, so that it does not wait for a busy connection.
    std::thread thread;
    std::shared_ptr<std::atomic<bool>> done;
  };
  std::mutex connMu;  // connections and openSockets
  std::vector<Connection> connections;
  std::map<int, int> openSockets;  // native handle → use count (always 1)
  std::atomic<std::uint64_t> accepted{0};

  ~Impl() { stop(); }

  std::string origin() const { return scheme + "://127.0.0.1:" + std::to_string(port); }

  // A script may name the path with or without the base path: with base "/api/v1", both
  // "/accounts" and "/api/v1/accounts" match a request for the latter. Routes outside the base,
  // such as uploads, match by their full path.
  bool matches(const std::string& scriptPath, const std::string& requestPath) const {
    return scriptPath == requestPath || (!options.basePath.empty() && options.basePath + scriptPath == requestPath);
  }

  // Ends all threads in a fixed order: the accept thread first, so that no new connection can
  // appear, then the connections. A second call returns at once.
  void stop() {
    {
      std::lock_guard lock(mu);
      if (stopping) return;
      stopping = true;
    }
    // Wakes connection threads that are waiting out an answer's delay; otherwise the joins below
    // would last as long as the longest delay.
    stopped.notify_all();
    // Wake the blocking accept: shutting the listening socket down ends it
    // on Linux, and a connection of our own does everywhere else.
    if (acceptThread.joinable()) {
      ::shutdown(acceptor.native_handle(), SHUT_RDWR);
      try {
        asio::io_context wake;
        tcp::socket s(wake);
        boost::system::error_code ec;
        // The result does not matter, since the listening socket may already refuse connections.
        // The attempt is only there to make accept return.
        s.connect(tcp::endpoint(asio::ip::make_address_v4("127.0.0.1"), port), ec);
        acceptThread.join();
      } catch (...) {
        acceptThread.join();
      }
    }
    std::vector<Connection> all;
    {
      std::lock_guard lock(connMu);
      // Shutting the sockets down makes blocked reads and writes return. They are not closed here,
      // because each connection thread still owns its socket.
      for (const auto& [fd, n] : openSockets) ::shutdown(fd, SHUT_RDWR);
      all = std::move(connections);
      connections.clear();
    }
    // Joined without holding connMu, because every thread needs that lock in forget() before it
    // can end.
    for (auto& c : all) c.thread.join();
    boost::system::error_code ec;
    acceptor.close(ec);
  }

  bool isStopping() const {
    std::lock_guard lock(mu);
    return stopping;
  }

  void acceptLoop() {
    for (;;) {
      tcp::socket socket(io);
      boost::system::error_code ec;
      acceptor.accept(socket, ec);
      // Checked before counting, so the wake-up connection from stop() is not seen in
      // connections().
      if (isStopping()) return;
      if (ec) continue;
      auto done = std::make_shared<std::atomic<bool>>(false);
      const std::uint64_t id = ++accepted;
      // Held until the new entry is complete, so a short-lived thread cannot reach forget() before
      // its socket has been entered.
      std::lock_guard lock(connMu);
      // Join finished connections so a long benchmark does not pile up threads.
      std::erase_if(connections, [](Connection& c) {
        if (!c.done->load()) return false;
        // Joining under connMu cannot block for good: `done` is set after serve() has returned,
        // hence after forget() released the lock.
        c.thread.join();
        return true;
      });
      openSockets[socket.native_handle()] = 1;
      connections.push_back({std::thread([this, s = std::move(socket), done, id]() mutable {
                               serve(std::move(s), id);
                               done->store(true);
                             }),
                             done});
    }
  }

  void serve(tcp::socket socket, std::uint64_t id) {
    // Read before the socket is moved into the TLS stream; the descriptor stays the same, but the
    // moved-from object no longer knows it.
    const int fd = socket.native_handle();
    boost::system::error_code ec;
    socket.set_option(tcp::no_delay(true), ec);
    if (tls) {
      ssl::stream<tcp::socket> stream(std::move(socket), *tls);
      // The handshake runs on the connection's own thread, so a slow or failing client does not
      // hold up accepting. A failed one still counts as a connection.
      stream.handshake(ssl::stream_base::server, ec);
      if (!ec) {
        session(stream, id);
        SSL_shutdown(stream.native_handle());  // sends close_notify, does not wait for the peer's
      }
      // Forgotten before closing. Once closed, the number can be given to the next accepted
      // socket, and forgetting it then would remove that socket's entry and leave stop() unable to
      // wake it.
      forget(fd);
      stream.next_layer().close(ec);
    } else {
      session(socket, id);
      forget(fd);
      socket.close(ec);
    }
  }

  void forget(int fd) {
    std::lock_guard lock(connMu);
    openSockets.erase(fd);
  }

  // Reads requests until the peer closes or asks to close.
  template <class Stream>
  void session(Stream& stream, std::uint64_t id) {
    // Lives across requests, because one read may already hold the start of the next request.
    beast::flat_buffer buffer;
    for (;;) {
      if (isStopping()) return;
      // A parser serves one message only, so each request gets a new one. buffer_body hands the
      // body over in pieces, which lets uploads pass through without being stored.
      http::request_parser<http::buffer_body> parser;
      // Beast's default limit for request bodies would refuse large uploads.
      parser.body_limit(boost::none);
      parser.header_limit(256 * 1024);
      boost::system::error_code ec;
      http::read_header(stream, buffer, parser, ec);
      if (ec) return;
      const auto& head = parser.get();

      RecordedRequest rec;
      rec.method = std::string(head.method_string());
      rec.target = std::string(head.target());
      rec.connection = id;
      for (const auto& field : head)
        rec.headers.push_back({std::string(field.name_string()), std::string(field.value())});

      // Such a client holds its body back until it sees this interim answer, so it has to go out
      // before the first body read.
      if (asciiLower(rec.header("Expect")) == "100-continue") {
        http::response<http::empty_body> cont{http::status::continue_, 11};
        http::write(stream, cont, ec);
        if (ec) return;
      }

      const std::string path = rec.path();
      // Uploads are only hashed and counted; in the record their `body` stays empty while
      // `bodySize` and `bodySha256` are filled.
      const bool streamed =
          rec.method == "PUT" && !options.uploadPrefix.empty() && path.starts_with(options.uploadPrefix);
      StreamHash hasher;
      std::vector<char> chunk(256 * 1024);
      while (!parser.is_done()) {
        parser.get().body().data = chunk.data();
        parser.get().body().size = chunk.size();
        http::read(stream, buffer, parser, ec);
        // need_buffer only says that the chunk is full and more body follows, so it is not a
        // failure.
        if (ec == http::error::need_buffer) ec = {};
        if (ec) return;
        // After the read, `size` is the space left in the chunk: 262144 minus 262000 left means
        // 144 new bytes.
        const std::size_t n = chunk.size() - parser.get().body().size;
        rec.bodySize += n;
        if (streamed) {
          hasher.update(chunk.data(), n);
        } else {
          rec.body.append(chunk.data(), n);
        }
      }
      const bool keepAlive = parser.keep_alive();

      std::function<Answer(const RecordedRequest&)> ctl;
      if (path.starts_with("/__fake/")) {
        std::lock_guard lock(mu);
        // Copied out so that it runs without the lock, since the control routes call script(),
        // requests() and clear(), which take it themselves. If control is not enabled, the path is
        // handled like any other request.
        ctl = control;
      }
      if (ctl) {
        Answer a;
        try {
          a = ctl(rec);
        } catch (const std::exception& e) {
          a = jsonAnswer(
              nlohmann::json{{"error", e.what()}}.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace), 400);
        }
        if (!write(stream, a, keepAlive) || !keepAlive) return;
        // Leaves before the recording below, so asking for the records does not change them.
        continue;
      }

      Handler handler;
      std::shared_ptr<Behaviour> fallback;
      {
        std::lock_guard lock(mu);
        if (streamed) {
          rec.bodySha256 = hasher.finishHex();
          lastUpload = Upload{path, rec.bodySize, rec.bodySha256, rec.header("Content-Type")};
        }
        // Recorded before answering, so a request shows up even if its answer is delayed, dropped
        // or fails.
        records.push_back(rec);
        // Searched from the newest to the oldest, so a later script overrides an earlier one. With
        // a lasting 200 and then a one-time 500 for the same route, the first request gets 500 and
        // the following ones 200.
        for (auto it = scripts.rbegin(); it != scripts.rend(); ++it) {
          if (it->remaining == 0 || it->method != rec.method || !matches(it->path, path)) continue;
          handler = it->handler;
          // Used up under the lock, so two simultaneous requests cannot both take the last use.
          // The value -1 is never lowered.
          if (it->remaining > 0) --it->remaining;
          break;
        }
        fallback = behaviour;
      }

      Answer answer;
      try {
        // Runs without the lock, on copies: a handler may call back into the service, and a slow
        // one does not block other connections.
        answer = handler ? handler(rec) : fallback->answer(rec);
      } catch (const std::exception& e) {
        // A fault in a test's handler or in the fake itself must not end the
        // process from a connection thread; it shows up as a plain 500.
        answer = jsonAnswer(nlohmann::json{{"error", std::string("fake failed: ") + e.what()}}.dump(
                                -1, ' ', false, nlohmann::json::error_handler_t::replace),
                            500);
      }
      if (streamed) {
        answer.headers.push_back({"X-Fake-Upload-Size", std::to_string(rec.bodySize)});
        answer.headers.push_back({"X-Fake-Upload-Sha256", rec.bodySha256});
      }

      if (answer.delay.count() > 0) {
        std::unique_lock lock(mu);
        // True means that the service is stopping, and the connection ends without an answer;
        // false means that the delay has passed.
        if (stopped.wait_for(lock, answer.delay, [this] { return stopping; })) return;
      }
      // The caller closes the socket, so the client sees the connection end without a response. A
      // delay given with it has already been waited out.
      if (answer.drop) return;
      if (!write(stream, answer, keepAlive) || !keepAlive) return;
    }
  }

  template <class Stream>
  static bool write(Stream& stream, Answer& answer, bool keepAlive) {
    http::response<http::string_body> res{static_cast<http::status>(answer.status), 11};
    bool typed = false;
    for (const auto& h : answer.headers) {
      // insert() keeps repeated names, so an answer can carry the same header several times.
      res.insert(h.name, h.value);
      if (asciiLower(h.name) == "content-type") typed = true;
    }
    if (!typed && !answer.body.empty()) res.set(http::field::content_type, "application/json");
    // Moves the body out, so an answer can be written once only.
    res.body() = std::move(answer.body);
    res.keep_alive(keepAlive);
    // Sets the length header from the body and therefore has to come after it; a keep-alive client
    // needs it to find the end of the answer.
    res.prepare_payload();
    boost::system::error_code ec;
    http::write(stream, res, ec);
    return !ec;
  }
};

std::unique_ptr<FakeService> startService(const ServiceOptions& options, const MakeBehaviour& make) {
  auto impl = std::make_unique<FakeService::Impl>();
  impl->options = options;
  impl->scheme = options.tls ? "https" : "http";
  if (options.tls) {
    impl->tls = std::make_unique<ssl::context>(ssl::context::tls_server);
    impl->tls->set_options(ssl::context::default_workarounds | ssl::context::no_sslv2 | ssl::context::no_sslv3);
    impl->tls->use_certificate_chain(asio::buffer(options.tls->serverCertPem));
    impl->tls->use_private_key(asio::buffer(options.tls->serverKeyPem), ssl::context::pem);
  }
  // Port 0 lets the system choose a free port, so several fakes can run side by side. Only the
  // loopback address is bound.
  const tcp::endpoint where(asio::ip::make_address_v4("127.0.0.1"), 0);
  impl->acceptor.open(where.protocol());
  impl->acceptor.set_option(tcp::acceptor::reuse_address(true));
  impl->acceptor.bind(where);
  impl->acceptor.listen(asio::socket_base::max_listen_connections);
  impl->port = impl->acceptor.local_endpoint().port();
  // The order matters: the behaviour needs the chosen port for its addresses, and it is set before
  // the accept thread exists, so no lock is needed. Clients connecting earlier wait in the listen
  // queue.
  impl->behaviour = make(Endpoint{impl->origin(), options.basePath});
  // The plain pointer stays valid when the unique_ptr is moved into FakeService, because the
  // object itself does not move.
  impl->acceptThread = std::thread([p = impl.get()] { p->acceptLoop(); });
  return std::make_unique<FakeService>(std::move(impl));
}

// ---- FakeService ------------------------------------------------------------

FakeService::FakeService(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
// Defined here, where Impl is complete; destroying it stops the threads.
FakeService::~FakeService() = default;

std::string FakeService::base() const { return impl_->origin() + impl_->options.basePath; }
std::string FakeService::origin() const { return impl_->origin(); }
std::uint16_t FakeService::port() const { return impl_->port; }

void FakeService::script(std::string method, std::string path, Answer answer, int times) {
  scriptHandler(
      std::move(method), std::move(path), [answer = std::move(answer)](const RecordedRequest&) { return answer; },
      times);
}

// A negative `times` means forever, and 0 gives a script that never matches.
void FakeService::scriptHandler(std::string method, std::string path, Handler handler, int times) {
  // Requests are matched without their query, so a query left in the script's path would keep it
  // from ever matching.
  const auto q = path.find('?');
  if (q != std::string::npos) path.resize(q);
  std::lock_guard lock(impl_->mu);
  impl_->scripts.push_back({std::move(method), std::move(path), std::move(handler), times < 0 ? -1 : times});
}

// Returns a copy, which stays unchanged while connection threads go on recording.
std::vector<RecordedRequest> FakeService::requests() const {
  std::lock_guard lock(impl_->mu);
  return impl_->records;
}

std::vector<RecordedRequest> FakeService::requests(std::string_view method, std::string_view path) const {
  std::lock_guard lock(impl_->mu);
  std::vector<RecordedRequest> out;
  for (const auto& r : impl_->records) {
    // The path follows the same rule as for scripts, with or without the base path, but has to be
    // given without a query.
    if (r.method == method && impl_->matches(std::string(path), r.path())) out.push_back(r);
  }
  return out;
}

std::uint64_t FakeService::connections() const { return impl_->accepted.load(); }

Upload FakeService::lastUpload() const {
  std::lock_guard lock(impl_->mu);
  return impl_->lastUpload;
}

// Lets another process script and inspect the fake over HTTP. The handler keeps `this`, so the
// FakeService must stay at its address from here on.
void FakeService::enableControl() {
  auto control = [this](const RecordedRequest& r) -> Answer {
    using json = nlohmann::json;
    const std::string route = r.path().substr(std::string_view("/__fake/").size());
    if (r.method == "POST" && route == "script") {
      // Bad JSON, or a missing method or path further down, throws; session() turns that into a
      // 400 with the error's text.
      const json j = json::parse(r.body);
      Answer a;
      a.status = j.value("status", 200);
      if (j.contains("headers")) {
        for (const auto& [name, value] : j["headers"].items()) a.headers.push_back({name, value.get<std::string>()});
      }
      // A string is sent as it is, which allows bodies that are not JSON; any other value is sent
      // as its JSON text.
      if (j.contains("body")) a.body = j["body"].is_string() ? j["body"].get<std::string>() : j["body"].dump();
      a.delay = std::chrono::milliseconds(j.value("delayMs", 0));
      a.drop = j.value("drop", false);
      script(j.at("method").get<std::string>(), j.at("path").get<std::string>(), std::move(a), j.value("times", 1));
      return jsonAnswer(R"({"ok":true})");
    }
    if (r.method == "GET" && route == "requests") {
      json list = json::array();
      for (const auto& q : requests()) {
        json headers = json::array();
        // Name and value pairs in an array, not an object, keep the order and any repeated names.
        for (const auto& h : q.headers) headers.push_back({h.name, h.value});
        list.push_back({{"method", q.method},
                        {"target", q.target},
                        {"headers", headers},
                        {"body", q.body},
                        {"bodySize", q.bodySize},
                        {"connection", q.connection}});
      }
      return jsonAnswer(list.dump(-1, ' ', false, json::error_handler_t::replace));
    }
    if (r.method == "GET" && route == "upload") {
      const Upload u = lastUpload();
      return jsonAnswer(
          json{{"path", u.path}, {"size", u.size}, {"sha256", u.sha256}, {"contentType", u.contentType}}.dump());
    }
    if (r.method == "POST" && route == "clear") {
      clear();
      return jsonAnswer(R"({"ok":true})");
    }
    return jsonAnswer(R"({"error":"unknown control route"})", 404);
  };
  std::lock_guard lock(impl_->mu);
  impl_->control = std::move(control);
}

// Returns the service to its starting data. The control routes stay enabled, and the connection
// count runs on.
void FakeService::clear() {
  std::shared_ptr<Behaviour> b;
  {
    std::lock_guard lock(impl_->mu);
    impl_->scripts.clear();
    impl_->records.clear();
    impl_->lastUpload = {};
    b = impl_->behaviour;
  }
  // Called after releasing `mu`, since a behaviour locks its own state; the copied pointer keeps
  // it alive meanwhile.
  b->reset();
}

}  // namespace qa::fakes
