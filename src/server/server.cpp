#include "server/server.hpp"

#include <algorithm>
#include <array>
#include <atomic>
#include <boost/asio/detail/socket_ops.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <climits>
#include <exception>
#include <optional>
#include <system_error>
#include <thread>

#include "core/log.hpp"
#include "server/json_io.hpp"
#include "server/wire.hpp"

namespace qa {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
using tcp = asio::ip::tcp;
using Clock = std::chrono::steady_clock;

namespace {

constexpr std::size_t kHeaderLimit = std::size_t{64} * 1024;
// How long the accept loop rests after a failed accept that is not the
// listener's own fault (most often: no descriptor left for the new socket).
// The connection stays queued in the kernel meanwhile; ours end within their
// time limits and give descriptors back.
constexpr auto kAcceptBackoff = std::chrono::milliseconds(100);
constexpr auto kNoTotal = std::chrono::milliseconds::max();
// The page's own words for a failure it was not told more about.
constexpr const char* kInternalError = "حدث خطأ";

// A condition worth one log line when it starts and one when it ends, however
// many connections meet it in between.
class Episode {
 public:
  void begin(const std::string& line) {
    if (!on_.exchange(true)) log::line(line);
  }
  void end(const std::string& line) {
    if (on_.exchange(false)) log::line(line);
  }

 private:
  std::atomic<bool> on_{false};
};

// What the listener and every connection thread share. The threads are
// detached and may outlive the Listener, so they hold this, and with it the
// io_context their sockets belong to. It is never run: the sockets are used
// synchronously, and one context for all of them means one reactor, so a
// connection costs its socket's descriptor and nothing more.
struct Shared {
  asio::io_context ioc;
  ServerLimits limits;
  RequestHandler handler;
  std::atomic<std::size_t> active{0};
  Episode full;
};

// A connection's socket and the state it belongs to. The socket is declared
// last so that it goes first: on Windows a socket object reaches into its
// context's socket service when it is destroyed.
struct Slot {
  std::shared_ptr<Shared> shared;
  tcp::socket socket;
};

bool isTimeout(const beast::error_code& ec) { return ec == asio::error::timed_out; }

// The socket in non-blocking mode, read and written as a synchronous stream
// under the limits of the current stage: each call tries at once and, when
// the socket is not ready, waits for it with poll until the stage's end or
// until it has stood still too long. Asio's public interface offers no timed
// wait on a socket used synchronously, and running an event loop per
// connection (a reactor of its own, three more descriptors) to get one costs
// more than the exchange.
class TimedSocket {
 public:
  using executor_type = tcp::socket::executor_type;

  explicit TimedSocket(tcp::socket& socket) : socket_(socket) {}
  executor_type get_executor() { return socket_.get_executor(); }

  // Starts a stage that must end within `total` and may not stand still
  // for longer than `stall`.
  void stage(std::chrono::milliseconds total, std::chrono::milliseconds stall) {
    const auto now = Clock::now();
    end_ = total == kNoTotal ? Clock::time_point::max() : now + total;
    stall_ = stall;
  }

  // Brings the current stage's end forward to `end` (never later).
  void endBy(Clock::time_point end) { end_ = std::min(end_, end); }

  template <class Buffers>
  std::size_t read_some(const Buffers& buffers, beast::error_code& ec) {
    for (;;) {
      const std::size_t n = socket_.read_some(buffers, ec);
      if (ec != asio::error::would_block && ec != asio::error::try_again) return n;
      if (!wait(true, ec)) return 0;
    }
  }
  template <class Buffers>
  std::size_t read_some(const Buffers& buffers) {
    beast::error_code ec;
    const std::size_t n = read_some(buffers, ec);
    if (ec) throw boost::system::system_error(ec);
    return n;
  }
  template <class Buffers>
  std::size_t write_some(const Buffers& buffers, beast::error_code& ec) {
    for (;;) {
      const std::size_t n = socket_.write_some(buffers, ec);
      if (ec != asio::error::would_block && ec != asio::error::try_again) return n;
      if (!wait(false, ec)) return 0;
    }
  }
  template <class Buffers>
  std::size_t write_some(const Buffers& buffers) {
    beast::error_code ec;
    const std::size_t n = write_some(buffers, ec);
    if (ec) throw boost::system::system_error(ec);
    return n;
  }

 private:
  bool wait(bool reading, beast::error_code& ec) {
    for (;;) {
      const auto now = Clock::now();
      const auto until = std::min(end_, now + stall_);
      if (until <= now) {
        ec = asio::error::timed_out;
        return false;
      }
      const auto ms = std::chrono::ceil<std::chrono::milliseconds>(until - now).count();
      const int msec = static_cast<int>(std::min<long long>(ms, INT_MAX));
      namespace ops = asio::detail::socket_ops;
      const int ready = reading ? ops::poll_read(socket_.native_handle(), 0, msec, ec)
                                : ops::poll_write(socket_.native_handle(), 0, msec, ec);
      if (ready > 0) {
        ec = {};
        return true;
      }
      if (ready == 0) {
        ec = asio::error::timed_out;
        return false;
      }
      if (ec != asio::error::interrupted) return false;
    }
  }

  tcp::socket& socket_;
  Clock::time_point end_ = Clock::time_point::max();
  std::chrono::milliseconds stall_ = kStallTimeout;
};

using Parser = http::request_parser<http::buffer_body>;

// One client connection.
class Connection : public BodySource {
 public:
  Connection(tcp::socket& socket, const RequestHandler& handler, const ServerLimits& limits)
      : socket_(socket), io_(socket), handler_(handler), limits_(limits) {}

  void run() {
    beast::error_code ec;
    socket_.set_option(tcp::no_delay(true), ec);  // small answers must not wait for ACKs
    socket_.non_blocking(true, ec);
    if (ec) return;
    bool lastAnswered = false;  // the loop ended after an answer that closes the connection
    for (;;) {
      parser_.emplace();
      parser().header_limit(kHeaderLimit);
      parser().body_limit(boost::none);  // handlers apply their own limits
      overLimit_ = false;
      broken_ = false;
      bodyStarted_ = false;
      if (!readHeader()) break;

      ServerRequest req;
      const auto& msg = parser().get();
      wire::fillRequest(req, msg);
      req.setBodySource(this);

      ServerResponse res;
      const bool handled = handle(req, res);

      // A handler that threw leaves the exchange in an unknown state: the
      // connection ends after this answer. A body it left unread is read
      // and dropped when short, so the connection can go on; a long one, or
      // one the client holds back until told to continue, ends it.
      bool keepAlive = handled && msg.keep_alive() && !broken_;
      if (keepAlive && !parser().is_done()) keepAlive = !waitsForContinue() && drain();
      const bool written = write(res, keepAlive, req.method == "HEAD", msg.version());
      if (res.afterSent) res.afterSent();
      if (!written) break;
      if (!keepAlive) {
        lastAnswered = !broken_;
        break;
      }
    }
    if (lastAnswered) linger();
    socket_.close(ec);
  }

  Status read(std::uint64_t limit, const std::function<Status(std::string_view)>& sink) override {
    bool over = false;
    auto s = pump(limit, sink, over);
    overLimit_ = over;
    return s;
  }

  bool overLimit() const override { return overLimit_; }
  bool finished() const override { return parser().is_done(); }

 private:
  // An exception that left the handler would end the whole program (it would
  // leave this thread): the request is answered 500 instead and the log says
  // what was thrown. Only the method and the path are logged, never the query
  // or the headers, which may carry the session token.
  bool handle(ServerRequest& req, ServerResponse& res) {
    std::string what;
    try {
      handler_(req, res);
      return true;
    } catch (const std::exception& e) {
      what = e.what();
    } catch (...) {
      what = "unknown exception";
    }
    log::line("request " + req.method + " " + req.path + ": " + what);
    res = ServerResponse{};
    writeError(res, 500, kInternalError);
    return false;
  }

  bool readHeader() {
    io_.stage(limits_.head, limits_.head);
    beast::error_code ec;
    http::read_header(io_, buffer_, parser(), ec);
    if (!ec) return true;
    // A head that breaks the protocol is told so; a client that went away,
    // fell silent or broke the connection is not.
    const bool malformed = ec.category() == http::make_error_code(http::error::bad_method).category() &&
                           ec != http::error::end_of_stream && ec != http::error::partial_message;
    if (malformed) {
      ServerResponse res;
      res.status = 400;
      res.set("Content-Type", "text/plain; charset=utf-8");
      res.body = "bad request";
      if (write(res, false, false, 11)) linger();
    }
    return false;
  }

  // A client that sent "Expect: 100-continue" holds its body back until told
  // to go on (or until it tires of waiting).
  bool expectsContinue() const {
    const auto& msg = parser().get();
    return msg.version() >= 11 && beast::iequals(msg[http::field::expect], "100-continue");
  }
  bool waitsForContinue() const { return expectsContinue() && !bodyStarted_; }

  void startBody() {
    if (bodyStarted_) return;
    bodyStarted_ = true;
    if (expectsContinue() && !parser().is_done()) {
      static constexpr std::string_view kContinue = "HTTP/1.1 100 Continue\r\n\r\n";
      io_.stage(kNoTotal, limits_.stall);
      beast::error_code ec;
      asio::write(io_, asio::buffer(kContinue.data(), kContinue.size()), ec);
      if (ec) broken_ = true;
    }
    io_.stage(limits_.body, limits_.stall);
    bodyStart_ = Clock::now();
    bodyBytes_ = 0;
  }

  // When the body must have moved on by: its average rate may fall below the
  // minimum only within the grace, and a drain has its own short end.
  Clock::time_point bodyDeadline() const {
    const auto earned = std::chrono::milliseconds(
        static_cast<std::int64_t>(bodyBytes_ * 1000 / std::max<std::uint64_t>(limits_.minBodyRate, 1)));
    const auto byRate = bodyStart_ + limits_.bodyGrace + earned;
    return drainEnd_ ? std::min(byRate, *drainEnd_) : byRate;
  }

  // Reads the body piece by piece into `sink`, more than `limit` bytes
  // being a failure (`over`).
  Status pump(std::uint64_t limit, const std::function<Status(std::string_view)>& sink, bool& over) {
    if (broken_) return fail("read body: the connection broke earlier");
    startBody();
    std::uint64_t total = 0;
    char buf[64 * 1024];
    while (!parser().is_done()) {
      if (broken_) return fail("read body: the connection broke");
      parser().get().body().data = buf;
      parser().get().body().size = sizeof buf;
      io_.endBy(bodyDeadline());
      beast::error_code ec;
      http::read_some(io_, buffer_, parser(), ec);
      if (ec == http::error::need_buffer) ec = {};
      if (ec) {
        broken_ = true;
        return fail(isTimeout(ec) ? std::string("read body: it did not arrive in time") : "read body: " + ec.message());
      }
      const std::size_t n = sizeof buf - parser().get().body().size;
      total += n;
      bodyBytes_ += n;
      if (total > limit) {
        over = true;
        return fail("request body too large");
      }
      if (n > 0) {
        if (auto s = sink(std::string_view(buf, n)); !s) return s;
      }
    }
    return {};
  }

  // Only a short body that arrives at once is worth keeping the connection
  // for; a refused request that trickles its body must not hold the
  // connection, so the drain ends at its own limits and the connection with
  // it.
  bool drain() {
    bool over = false;
    drainEnd_ = Clock::now() + limits_.drainTime;
    const bool drained = pump(
                             limits_.drain, [](std::string_view) -> Status { return {}; }, over)
                             .has_value();
    drainEnd_.reset();
    return drained;
  }

  // Stops sending and reads until the client closes too (or the limit), so
  // that bytes it still sends do not reach a closed socket, whose reset can
  // overtake the end of the answer on its way to the client.
  void linger() {
    beast::error_code ec;
    socket_.shutdown(tcp::socket::shutdown_send, ec);
    if (ec) return;
    io_.stage(limits_.linger, limits_.linger);
    char buf[16 * 1024];
    while (!ec) io_.read_some(asio::buffer(buf), ec);
  }

  bool write(const ServerResponse& res, bool keepAlive, bool headOnly, unsigned version) {
    io_.stage(kNoTotal, limits_.stall);
    if (!res.bodyFile.empty()) return writeFile(res, keepAlive, headOnly);
    const std::string_view body = res.staticBody ? *res.staticBody : std::string_view(res.body);
    const std::string head = wire::answerHead(res, body.size(), keepAlive, version);

    beast::error_code ec;
    if (headOnly || wire::bodyless(res.status) || body.empty()) {
      asio::write(io_, asio::buffer(head), ec);
    } else {
      const std::array<asio::const_buffer, 2> both{asio::buffer(head), asio::buffer(body.data(), body.size())};
      asio::write(io_, both, ec);
    }
    return !ec;
  }

  bool writeFile(const ServerResponse& res, bool keepAlive, bool headOnly) {
    http::response<http::file_body> out{static_cast<http::status>(res.status), 11};
    beast::error_code ec;
    out.body().open(res.bodyFile.string().c_str(), beast::file_mode::scan, ec);
    if (ec) return write(wire::fileUnavailable(), false, headOnly, 11);
    for (const auto& [k, v] : res.headers) {
      if (!wire::ownField(k)) out.insert(k, v);
    }
    out.keep_alive(keepAlive);
    out.prepare_payload();
    http::response_serializer<http::file_body> sr{out};
    if (headOnly) {
      http::write_header(io_, sr, ec);
    } else {
      http::write(io_, sr, ec);
    }
    return !ec;
  }

  tcp::socket& socket_;
  TimedSocket io_;
  const RequestHandler& handler_;
  const ServerLimits& limits_;
  beast::flat_buffer buffer_;
  // Made anew for each request (a parser cannot be reset), so it is engaged
  // whenever a request is being read or answered: the only time parser()
  // is called.
  std::optional<Parser> parser_;
  Parser& parser() { return *parser_; }              // NOLINT(bugprone-unchecked-optional-access)
  const Parser& parser() const { return *parser_; }  // NOLINT(bugprone-unchecked-optional-access)
  bool overLimit_ = false;
  bool broken_ = false;       // the stream failed or timed out: no further exchange
  bool bodyStarted_ = false;  // the body stage's clock runs
  Clock::time_point bodyStart_;
  std::uint64_t bodyBytes_ = 0;                // of this request's body so far
  std::optional<Clock::time_point> drainEnd_;  // set while an unread body is dropped
};

bool listenerGone(const beast::error_code& ec) {
  return ec == asio::error::operation_aborted || ec == asio::error::bad_descriptor || ec == asio::error::not_socket ||
         ec == asio::error::invalid_argument;
}

}  // namespace

struct Listener::Impl {
  std::shared_ptr<Shared> shared;
  tcp::acceptor acceptor;
  explicit Impl(std::shared_ptr<Shared> s) : shared(std::move(s)), acceptor(shared->ioc) {}
};

Listener::Listener(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
Listener::~Listener() = default;

Result<std::unique_ptr<Listener>> Listener::open(const std::string& host, std::uint16_t port, ServerLimits limits) {
  // The io_context's reactor needs descriptors of its own and throws
  // (Boost's system_error) when it gets none.
  std::unique_ptr<Impl> impl;
  try {
    auto shared = std::make_shared<Shared>();
    shared->limits = limits;
    impl = std::make_unique<Impl>(std::move(shared));
  } catch (const boost::system::system_error& e) {
    return fail("listen tcp " + host + ":" + std::to_string(port) + ": " + e.code().message());
  }
  beast::error_code ec;
  const auto address = asio::ip::make_address(host, ec);
  if (ec) return fail("listen tcp " + host + ": " + ec.message());
  const tcp::endpoint endpoint(address, port);
  impl->acceptor.open(endpoint.protocol(), ec);
  if (!ec) impl->acceptor.bind(endpoint, ec);
  if (!ec) impl->acceptor.listen(asio::socket_base::max_listen_connections, ec);
  if (ec) return fail("listen tcp " + host + ":" + std::to_string(port) + ": " + ec.message());
  return std::unique_ptr<Listener>(new Listener(std::move(impl)));
}

std::uint16_t Listener::port() const {
  beast::error_code ec;
  return impl_->acceptor.local_endpoint(ec).port();
}

std::size_t Listener::connections() const { return impl_->shared->active.load(); }

Error Listener::serve(RequestHandler handler) {
  const std::shared_ptr<Shared> shared = impl_->shared;
  shared->handler = std::move(handler);
  const std::size_t cap = std::max<std::size_t>(shared->limits.maxConnections, 1);
  Episode acceptFailing;
  Episode noThread;
  for (;;) {
    beast::error_code ec;
    tcp::socket socket(shared->ioc);
    impl_->acceptor.accept(socket, ec);
    if (ec) {
      if (listenerGone(ec)) return Error("accept: " + ec.message());
      // A connection that died in the queue is simply gone; anything else
      // (descriptors or memory short) is waited out.
      if (ec != asio::error::connection_aborted && ec != asio::error::interrupted && ec != asio::error::would_block &&
          ec != asio::error::try_again) {
        acceptFailing.begin("accept: " + ec.message() + "; new connections wait until it clears");
        std::this_thread::sleep_for(kAcceptBackoff);
      }
      continue;
    }
    acceptFailing.end("accept: working again");
    if (shared->active.load() >= cap) {
      shared->full.begin("connections: " + std::to_string(cap) +
                         " open, the most allowed; newer ones are closed until some end");
      socket.close(ec);
      continue;
    }
    ++shared->active;
    try {
      auto slot = std::make_unique<Slot>(shared, std::move(socket));
      std::thread([slot = std::move(slot)]() mutable {
        // Nothing may leave the thread: whatever still throws (the socket,
        // the answer's after-step) closes this connection, not the program.
        try {
          Connection conn(slot->socket, slot->shared->handler, slot->shared->limits);
          conn.run();
        } catch (const std::exception& e) {
          log::line(std::string("connection: ") + e.what());
        } catch (...) {
          log::line("connection: unknown exception");
        }
        const std::shared_ptr<Shared> state = slot->shared;
        slot.reset();  // the socket, before its context can go
        if (--state->active < state->limits.maxConnections) state->full.end("connections: below the limit again");
      }).detach();
      noThread.end("connection threads: starting again");
    } catch (const std::exception& e) {
      // No thread could be made: the socket closes with the lambda and the
      // client sees its connection end rather than the server dying.
      --shared->active;
      noThread.begin(std::string("connection thread: ") + e.what() + "; new connections are closed until it clears");
    }
  }
}

}  // namespace qa
