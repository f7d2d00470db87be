#include "server/server.hpp"

#include <boost/asio/ip/tcp.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <chrono>
#include <exception>
#include <optional>
#include <system_error>
#include <thread>

#include "core/log.hpp"
#include "server/json_io.hpp"

namespace qa {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
using tcp = asio::ip::tcp;

namespace {

constexpr auto kHeaderTimeout = std::chrono::seconds(10);
constexpr std::size_t kHeaderLimit = 64 * 1024;
// The page's own words for a failure it was not told more about.
constexpr const char* kInternalError = "حدث خطأ";

// A connection's socket and the private io_context it belongs to, which lets
// the header read carry a timer while the rest of the exchange stays plain
// blocking code. The socket is declared last so that it goes first: on
// Windows a socket object, even one moved from, reaches into its context's
// socket service when it is destroyed, and a context destroyed before it
// leaves that a write into freed memory.
struct Accepted {
  asio::io_context ioc{1};
  tcp::socket socket{ioc};
};

// One client connection.
class Connection : public BodySource {
 public:
  Connection(Accepted& accepted, RequestHandler& handler)
      : ioc_(accepted.ioc), stream_(std::move(accepted.socket)), handler_(handler) {}

  void run() {
    beast::error_code ec;
    stream_.socket().set_option(tcp::no_delay(true), ec);  // small answers must not wait for ACKs
    for (;;) {
      parser_.emplace();
      parser_->header_limit(kHeaderLimit);
      parser_->body_limit(boost::none);  // handlers apply their own limits
      overLimit_ = false;
      if (!readHeader()) break;

      ServerRequest req;
      const auto& msg = parser_->get();
      req.method = std::string(msg.method_string());
      req.target = std::string(msg.target());
      const auto q = req.target.find('?');
      req.path = req.target.substr(0, q);
      req.query = q == std::string::npos ? std::string() : req.target.substr(q + 1);
      for (const auto& field : msg) req.headers.emplace_back(std::string(field.name_string()), std::string(field.value()));
      req.setBodySource(this);

      ServerResponse res;
      const bool handled = handle(req, res);

      // A body the handler left unread cannot be skipped safely, so such a
      // connection ends after this answer, as does one whose handler threw.
      const bool keepAlive = handled && msg.keep_alive() && finished();
      const bool written = write(res, keepAlive, req.method == "HEAD");
      if (res.afterSent) res.afterSent();
      if (!written || !keepAlive) break;
    }
    stream_.socket().shutdown(tcp::socket::shutdown_both, ec);
    stream_.close();
  }

  Status read(std::uint64_t limit, const std::function<Status(std::string_view)>& sink) override {
    std::uint64_t total = 0;
    char buf[64 * 1024];
    while (!parser_->is_done()) {
      parser_->get().body().data = buf;
      parser_->get().body().size = sizeof buf;
      beast::error_code ec;
      http::read_some(stream_, buffer_, *parser_, ec);
      if (ec == http::error::need_buffer) ec = {};
      if (ec) return fail("read body: " + ec.message());
      const std::size_t n = sizeof buf - parser_->get().body().size;
      total += n;
      if (total > limit) {
        overLimit_ = true;
        return fail("request body too large");
      }
      if (n > 0) {
        if (auto s = sink(std::string_view(buf, n)); !s) return s;
      }
    }
    return {};
  }

  bool overLimit() const override { return overLimit_; }
  bool finished() const override { return parser_->is_done(); }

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
    beast::error_code result;
    bool completed = false;
    stream_.expires_after(kHeaderTimeout);
    http::async_read_header(stream_, buffer_, *parser_, [&](beast::error_code ec, std::size_t) {
      result = ec;
      completed = true;
    });
    ioc_.restart();
    ioc_.run();
    stream_.expires_never();
    if (!completed || result) {
      if (result && result != http::error::end_of_stream && result != beast::error::timeout &&
          result != asio::error::connection_reset && result != asio::error::eof) {
        writeBadRequest();
      }
      return false;
    }
    return true;
  }

  void writeBadRequest() {
    ServerResponse res;
    res.status = 400;
    res.set("Content-Type", "text/plain; charset=utf-8");
    res.body = "bad request";
    write(res, false, false);
  }

  bool write(const ServerResponse& res, bool keepAlive, bool headOnly) {
    if (!res.bodyFile.empty()) return writeFile(res, keepAlive, headOnly);
    http::response<http::string_body> out{static_cast<http::status>(res.status), 11};
    for (const auto& [k, v] : res.headers) out.insert(k, v);
    if (!headOnly) out.body() = res.body;
    out.keep_alive(keepAlive);
    out.prepare_payload();
    if (headOnly) out.content_length(res.body.size());
    beast::error_code ec;
    if (headOnly) {
      http::response_serializer<http::string_body> sr{out};
      http::write_header(stream_, sr, ec);
    } else {
      http::write(stream_, out, ec);
    }
    return !ec;
  }

  bool writeFile(const ServerResponse& res, bool keepAlive, bool headOnly) {
    http::response<http::file_body> out{static_cast<http::status>(res.status), 11};
    beast::error_code ec;
    out.body().open(res.bodyFile.string().c_str(), beast::file_mode::scan, ec);
    if (ec) {
      // The handler saw the file a moment ago; gone now, the client gets an
      // honest failure rather than an empty body under a success status.
      ServerResponse failed;
      failed.status = 500;
      failed.set("Content-Type", "text/plain; charset=utf-8");
      failed.body = "file unavailable";
      return write(failed, false, headOnly);
    }
    for (const auto& [k, v] : res.headers) out.insert(k, v);
    out.keep_alive(keepAlive);
    out.prepare_payload();
    http::response_serializer<http::file_body> sr{out};
    if (headOnly) {
      http::write_header(stream_, sr, ec);
    } else {
      http::write(stream_, sr, ec);
    }
    return !ec;
  }

  asio::io_context& ioc_;
  beast::tcp_stream stream_;
  RequestHandler& handler_;
  beast::flat_buffer buffer_;
  std::optional<http::request_parser<http::buffer_body>> parser_;
  bool overLimit_ = false;
};

}  // namespace

struct Listener::Impl {
  asio::io_context ioc;
  tcp::acceptor acceptor{ioc};
};

Listener::Listener(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
Listener::~Listener() = default;

Result<std::unique_ptr<Listener>> Listener::open(const std::string& host, std::uint16_t port) {
  // The io_context and its reactor need descriptors of their own and throw
  // (Boost's system_error) when they get none.
  std::unique_ptr<Impl> impl;
  try {
    impl = std::make_unique<Impl>();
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

Error Listener::serve(RequestHandler handler) {
  // The handler lives as long as serving does, which is the rest of the
  // process: connection threads are detached and may outlast a return here
  // only when the process is ending anyway.
  auto shared = std::make_shared<RequestHandler>(std::move(handler));
  for (;;) {
    // Each connection's io_context and its reactor (made with the socket)
    // need descriptors and throw when they get none; that ends serving like
    // a failed accept, as a value.
    std::unique_ptr<Accepted> accepted;
    try {
      accepted = std::make_unique<Accepted>();
    } catch (const boost::system::system_error& e) {
      return Error("accept: " + e.code().message());
    }
    beast::error_code ec;
    impl_->acceptor.accept(accepted->socket, ec);
    if (ec == asio::error::connection_aborted || ec == asio::error::interrupted) continue;
    if (ec) return Error("accept: " + ec.message());
    try {
      std::thread([accepted = std::move(accepted), shared]() mutable {
        // Nothing may leave the thread: whatever still throws (the socket,
        // the answer's after-step) closes this connection, not the program.
        try {
          Connection conn(*accepted, *shared);
          conn.run();
        } catch (const std::exception& e) {
          log::line(std::string("connection: ") + e.what());
        } catch (...) {
          log::line("connection: unknown exception");
        }
        accepted.reset();  // the socket, then its context
      }).detach();
    } catch (const std::system_error&) {
      // No thread could be made: the socket closes when the lambda is
      // destroyed and the client sees a reset rather than the server dying.
    }
  }
}

}  // namespace qa
