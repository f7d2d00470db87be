// A request head as it arrives on the socket, read by the server's parser and
// then judged by the guard (whose refusals are also written as log lines).

#include <boost/beast/http.hpp>
#include <memory>

#include "fuzz_support.hpp"
#include "server/guard.hpp"

using namespace qa;
namespace http = boost::beast::http;

namespace {

const std::string kToken(64, 'a');

struct Guard {
  std::shared_ptr<OneTimeCode> once = std::make_shared<OneTimeCode>();
  RequestHandler handler = guarded(
      GuardKeys{"4321", kToken, once}, [](ServerRequest&, ServerResponse& res) { res.body = "ok"; },
      [](std::string_view) {});
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  static Guard guard;
  http::request_parser<http::empty_body> parser;
  parser.header_limit(64 * 1024);
  parser.eager(false);
  boost::beast::error_code ec;
  parser.put(boost::asio::buffer(data, size), ec);
  if (ec || !parser.is_header_done()) return 0;

  // The same request the server hands its handler.
  const auto& msg = parser.get();
  ServerRequest req;
  req.method = std::string(msg.method_string());
  req.target = std::string(msg.target());
  const auto q = req.target.find('?');
  req.path = req.target.substr(0, q);
  req.query = q == std::string::npos ? std::string() : req.target.substr(q + 1);
  for (const auto& field : msg) req.headers.emplace_back(std::string(field.name_string()), std::string(field.value()));

  guard.once->issue("c0de");
  ServerResponse res;
  guard.handler(req, res);
  return 0;
}
