#include "home/home_server.hpp"

#include <array>
#include <atomic>
#include <boost/asio/bind_executor.hpp>
#include <boost/asio/dispatch.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/signal_set.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <csignal>
#include <exception>
#include <map>
#include <mutex>
#include <optional>
#include <thread>
#include <vector>

#include "home/service.hpp"
#include "server/wire.hpp"

namespace qa::home {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
using tcp = asio::ip::tcp;
using Clock = std::chrono::steady_clock;

namespace {

// After the last answer on a connection the server stops sending and reads
// what the client still sends for at most this long, so that closing with
// unread bytes does not reset the connection and take the answer's tail.
constexpr auto kLinger = std::chrono::seconds(2);
// How long accepting rests when no descriptor is left for a new socket.
constexpr auto kAcceptBackoff = std::chrono::milliseconds(50);

// A condition worth one log line when it starts and one when it ends.
class Episode {
 public:
  void begin(const std::string& line) {
    if (!on_.exchange(true)) logLine(line);
  }
  void end(const std::string& line) {
    if (on_.exchange(false)) logLine(line);
  }

 private:
  std::atomic<bool> on_{false};
};

// The body, read whole before the handler runs (it is small: the limit is
// the server's), handed over as the server library's handlers expect it.
class BufferedBody final : public BodySource {
 public:
  BufferedBody(std::string_view body, bool over) : body_(body), over_(over) {}
  Status read(std::uint64_t limit, const std::function<Status(std::string_view)>& sink) override {
    if (!over_ && body_.size() > limit) over_ = true;
    if (over_) return fail("request body too large");
    if (body_.empty()) return {};
    return sink(body_);
  }
  bool overLimit() const override { return over_; }
  bool finished() const override { return true; }

 private:
  std::string_view body_;
  bool over_;
};

bool outOfDescriptors(const beast::error_code& ec) {
  return ec == boost::system::errc::too_many_files_open || ec == boost::system::errc::too_many_files_open_in_system ||
         ec == boost::system::errc::no_buffer_space || ec == boost::system::errc::not_enough_memory;
}

}  // namespace

class Session;

struct HomeServer::Impl {
  HomeServerLimits limits;
  RequestHandler handler;
  std::atomic<std::size_t> active{0};
  std::atomic<std::int64_t> evicted{0};
  Episode full;
  Episode noDescriptors;
  // Connections waiting for a request, by when they began to wait: the
  // first are the first to go when room is needed.
  std::mutex waitingMu;
  std::map<std::uint64_t, std::weak_ptr<Session>> waiting;
  std::uint64_t nextTicket = 0;
  // Declared after what the sessions use: the context goes first and with
  // it every session it still holds.
  asio::io_context ioc;
  tcp::acceptor acceptor{ioc};
  asio::steady_timer backoff{ioc};

  explicit Impl(HomeServerLimits l) : limits(l), ioc(std::max(l.threads, 1)) {}

  bool evictOldest();
  void accept();
  void accepted(const beast::error_code& ec, tcp::socket socket);
};

// One client connection, on a strand of its own.
class Session : public std::enable_shared_from_this<Session> {
 public:
  Session(tcp::socket&& socket, HomeServer::Impl& server) : stream_(std::move(socket)), server_(server) {}
  ~Session() {
    leaveWaiting();
    if (--server_.active < server_.limits.maxConnections) server_.full.end("connections: below the limit again");
  }
  Session(const Session&) = delete;
  Session& operator=(const Session&) = delete;

  void start() {
    asio::dispatch(stream_.get_executor(), [self = shared_from_this()] { self->readRequest(); });
  }

  // Ends the connection from any thread; what it was waiting for fails.
  void closeSoon() {
    asio::post(stream_.get_executor(), [self = shared_from_this()] {
      beast::error_code ec;
      self->stream_.socket().shutdown(tcp::socket::shutdown_both, ec);
      self->stream_.close();
    });
  }

 private:
  const HomeServerLimits& limits() const { return server_.limits; }

  void enterWaiting() {
    std::lock_guard lock(server_.waitingMu);
    ticket_ = ++server_.nextTicket;
    server_.waiting.emplace(ticket_, weak_from_this());
  }
  void leaveWaiting() {
    if (ticket_ == 0) return;
    std::lock_guard lock(server_.waitingMu);
    server_.waiting.erase(ticket_);
    ticket_ = 0;
  }

  void readRequest() {
    parser_.emplace();
    parser_->header_limit(limits().headLimit);
    parser_->body_limit(limits().bodyLimit);
    enterWaiting();
    // Head and body together: a client that trickles either ends here.
    stream_.expires_after(limits().request);
    http::async_read(stream_, buffer_, *parser_, beast::bind_front_handler(&Session::onRead, shared_from_this()));
  }

  void onRead(beast::error_code ec, std::size_t) {
    leaveWaiting();
    if (ec == http::error::body_limit) return answer(true);
    if (ec) {
      // A head that breaks the protocol is told so; a client that went
      // away, fell silent or broke the connection is not.
      const bool malformed = ec.category() == http::make_error_code(http::error::bad_method).category() &&
                             ec != http::error::end_of_stream && ec != http::error::partial_message;
      if (!malformed) return stream_.close();
      ServerResponse res;
      res.status = 400;
      res.set("Content-Type", "text/plain; charset=utf-8");
      res.body = "bad request";
      keepAlive_ = false;
      headOnly_ = false;
      return writeSmall(res);
    }
    answer(false);
  }

  void answer(bool over) {
    const auto& msg = parser_->get();
    ServerRequest req;
    wire::fillRequest(req, msg);
    BufferedBody body(msg.body(), over);
    req.setBodySource(&body);

    ServerResponse res;
    bool handled = true;
    try {
      server_.handler(req, res);
    } catch (const std::exception& e) {
      logLine("request " + req.method + " " + req.path + ": " + e.what());
      handled = false;
    } catch (...) {
      logLine("request " + req.method + " " + req.path + ": unknown exception");
      handled = false;
    }
    if (!handled) {
      res = ServerResponse{};
      res.status = 500;
      res.set("Content-Type", "text/plain; charset=utf-8");
      res.body = "internal error";
    }
    // A body past the limit may still be arriving: the connection ends
    // after the answer.
    keepAlive_ = handled && !over && msg.keep_alive();
    headOnly_ = req.method == "HEAD";
    if (!res.bodyFile.empty()) return writeFile(res);
    writeSmall(res);
  }

  void writeSmall(const ServerResponse& res) {
    const std::string_view body = res.staticBody ? *res.staticBody : std::string_view(res.body);
    out_ = wire::answerHead(res, body.size(), keepAlive_, parser_ ? parser_->get().version() : 11);
    if (!headOnly_ && !wire::bodyless(res.status)) out_.append(body);
    stream_.expires_after(limits().answer);
    asio::async_write(stream_, asio::buffer(out_), beast::bind_front_handler(&Session::onWritten, shared_from_this()));
  }

  void onWritten(beast::error_code ec, std::size_t) {
    if (ec) return stream_.close();
    if (keepAlive_) return readRequest();
    finish();
  }

  void writeFile(const ServerResponse& res) {
    fileAnswer_.emplace(static_cast<http::status>(res.status), 11);
    beast::error_code ec;
    fileAnswer_->body().open(res.bodyFile.string().c_str(), beast::file_mode::scan, ec);
    if (ec) {
      fileAnswer_.reset();
      keepAlive_ = false;
      return writeSmall(wire::fileUnavailable());
    }
    for (const auto& [k, v] : res.headers) {
      if (!wire::ownField(k)) fileAnswer_->insert(k, v);
    }
    fileAnswer_->keep_alive(keepAlive_);
    fileAnswer_->prepare_payload();
    serializer_.emplace(*fileAnswer_);
    if (headOnly_) {
      stream_.expires_after(limits().answer);
      return http::async_write_header(stream_, *serializer_,
                                      beast::bind_front_handler(&Session::onFileDone, shared_from_this()));
    }
    downloadStart_ = Clock::now();
    sent_ = 0;
    writeSomeFile();
  }

  // Each piece must be out by the time the bytes sent so far have earned at
  // the minimum rate, counted after the grace: a reader that stalls or
  // trickles ends, one that keeps pace never does.
  void writeSomeFile() {
    const auto earned = std::chrono::milliseconds(
        static_cast<std::int64_t>(sent_ * 1000 / std::max<std::uint64_t>(limits().downloadRate, 1)));
    stream_.expires_at(downloadStart_ + limits().downloadGrace + earned);
    http::async_write_some(stream_, *serializer_,
                           beast::bind_front_handler(&Session::onFileWritten, shared_from_this()));
  }

  void onFileWritten(beast::error_code ec, std::size_t n) {
    if (ec) return stream_.close();
    sent_ += n;
    if (!serializer_->is_done()) return writeSomeFile();
    onFileDone({}, 0);
  }

  void onFileDone(beast::error_code ec, std::size_t) {
    serializer_.reset();
    fileAnswer_.reset();
    onWritten(ec, 0);
  }

  void finish() {
    beast::error_code ec;
    stream_.socket().shutdown(tcp::socket::shutdown_send, ec);
    if (ec) return stream_.close();
    stream_.expires_after(kLinger);
    drain();
  }
  void drain() {
    stream_.async_read_some(asio::buffer(scratch_), [self = shared_from_this()](beast::error_code ec, std::size_t) {
      if (ec) return self->stream_.close();
      self->drain();
    });
  }

  beast::tcp_stream stream_;
  HomeServer::Impl& server_;
  beast::flat_buffer buffer_;
  std::optional<http::request_parser<http::string_body>> parser_;
  std::string out_;
  std::optional<http::response<http::file_body>> fileAnswer_;
  std::optional<http::response_serializer<http::file_body>> serializer_;
  Clock::time_point downloadStart_;
  std::uint64_t sent_ = 0;
  bool keepAlive_ = false;
  bool headOnly_ = false;
  std::uint64_t ticket_ = 0;  // in the waiting list while not 0
  std::array<char, 1024> scratch_{};
};

bool HomeServer::Impl::evictOldest() {
  std::shared_ptr<Session> oldest;
  {
    std::lock_guard lock(waitingMu);
    while (!oldest && !waiting.empty()) {
      oldest = waiting.begin()->second.lock();
      waiting.erase(waiting.begin());
    }
  }
  if (!oldest) return false;
  oldest->closeSoon();
  ++evicted;
  return true;
}

void HomeServer::Impl::accept() {
  acceptor.async_accept(asio::make_strand(ioc),
                        [this](const beast::error_code& ec, tcp::socket socket) { accepted(ec, std::move(socket)); });
}

void HomeServer::Impl::accepted(const beast::error_code& ec, tcp::socket socket) {
  if (ec == asio::error::operation_aborted || !acceptor.is_open()) return;
  if (ec) {
    if (outOfDescriptors(ec)) {
      // The connection stays queued in the kernel; a waiting one makes
      // room for it.
      noDescriptors.begin("accept: " + ec.message() + "; closing the connections that wait longest");
      evictOldest();
      backoff.expires_after(kAcceptBackoff);
      backoff.async_wait([this](const beast::error_code&) { accept(); });
      return;
    }
    return accept();
  }
  noDescriptors.end("accept: working again");
  if (active.load() >= limits.maxConnections && !evictOldest()) {
    full.begin("connections: " + std::to_string(limits.maxConnections) +
               " open and none waiting; newer ones are closed until some end");
    beast::error_code ignored;
    socket.close(ignored);
    return accept();
  }
  ++active;
  beast::error_code ignored;
  socket.set_option(tcp::no_delay(true), ignored);  // small answers must not wait for ACKs
  std::make_shared<Session>(std::move(socket), *this)->start();
  accept();
}

HomeServer::HomeServer(std::shared_ptr<Impl> impl) : impl_(std::move(impl)) {}
HomeServer::~HomeServer() { stop(); }

Result<std::unique_ptr<HomeServer>> HomeServer::open(const std::string& host, std::uint16_t port,
                                                     HomeServerLimits limits) {
  std::shared_ptr<Impl> impl;
  try {
    impl = std::make_shared<Impl>(limits);
  } catch (const boost::system::system_error& e) {
    return fail("listen tcp " + host + ":" + std::to_string(port) + ": " + e.code().message());
  }
  beast::error_code ec;
  const auto address = asio::ip::make_address(host, ec);
  if (ec) return fail("listen tcp " + host + ": " + ec.message());
  const tcp::endpoint endpoint(address, port);
  impl->acceptor.open(endpoint.protocol(), ec);
  if (!ec) impl->acceptor.set_option(asio::socket_base::reuse_address(true), ec);
  if (!ec) impl->acceptor.bind(endpoint, ec);
  if (!ec) impl->acceptor.listen(asio::socket_base::max_listen_connections, ec);
  if (ec) return fail("listen tcp " + host + ":" + std::to_string(port) + ": " + ec.message());
  return std::unique_ptr<HomeServer>(new HomeServer(std::move(impl)));
}

std::uint16_t HomeServer::port() const {
  beast::error_code ec;
  return impl_->acceptor.local_endpoint(ec).port();
}

std::size_t HomeServer::connections() const { return impl_->active.load(); }
std::int64_t HomeServer::evicted() const { return impl_->evicted.load(); }

void HomeServer::run(RequestHandler handler, bool stopOnSignals) {
  impl_->handler = std::move(handler);
  // A supervisor's stop ends the serving; what follows (the queued
  // check-ins written) is the caller's.
  std::optional<asio::signal_set> signals;
  if (stopOnSignals) {
    signals.emplace(impl_->ioc, SIGINT, SIGTERM);
    signals->async_wait([this](const beast::error_code& ec, int) {
      if (!ec) stop();
    });
  }
  impl_->accept();
  std::vector<std::thread> others;
  for (int i = 1; i < std::max(impl_->limits.threads, 1); ++i) {
    others.emplace_back([impl = impl_] {
      // A handler that throws is answered 500 in the session; anything else
      // that leaves a handler here ends only this connection's work.
      for (;;) {
        try {
          impl->ioc.run();
          return;
        } catch (const std::exception& e) {
          logLine(std::string("connection: ") + e.what());
        }
      }
    });
  }
  for (;;) {
    try {
      impl_->ioc.run();
      break;
    } catch (const std::exception& e) {
      logLine(std::string("connection: ") + e.what());
    }
  }
  for (auto& t : others) t.join();
}

void HomeServer::stop() {
  // A plain pointer: a handler left in the context when it stops goes with
  // the context, and holding the state that owns the context would keep both
  // for ever.
  asio::post(impl_->ioc, [impl = impl_.get()] {
    beast::error_code ec;
    impl->acceptor.close(ec);
  });
  impl_->ioc.stop();
}

}  // namespace qa::home
