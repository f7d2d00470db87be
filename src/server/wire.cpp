/*
 * Translates between the parsed request heads of Beast and the plain request and response structs
 * that handlers use. One direction copies a head into strings the request owns, splitting the
 * target into path and query. The other builds the head of an answer as one string, leaving out
 * handler fields that name the body length, transfer coding or connection, and then writing its
 * own length and connection fields. No state is kept between calls.
 */
#include "server/wire.hpp"

#include <boost/beast/core/string.hpp>
#include <boost/beast/http/status.hpp>

namespace qa::wire {

namespace beast = boost::beast;
namespace http = beast::http;

namespace {

void appendField(std::string& out, std::string_view name, std::string_view value) {
  // A line break in a field would start a field (or a body) of its own.
  const auto clean = [&](std::string_view text) {
    for (const char c : text) out += c == '\r' || c == '\n' ? ' ' : c;
  };
  clean(name);
  out += ": ";
  clean(value);
  out += "\r\n";
}

}  // namespace

void fillRequest(ServerRequest& req, const http::request_header<>& head) {
  req.method = std::string(head.method_string());
  req.target = std::string(head.target());
  // Only the first question mark splits, so "/a?b?c" gives path "/a" and query "b?c". Without one,
  // substr up to npos takes the whole target as the path.
  const auto q = req.target.find('?');
  req.path = req.target.substr(0, q);
  req.query = q == std::string::npos ? std::string() : req.target.substr(q + 1);
  req.headers.reserve(16);
  for (const auto& field : head) req.headers.emplace_back(std::string(field.name_string()), std::string(field.value()));
}

bool ownField(std::string_view name) {
  return beast::iequals(name, "Content-Length") || beast::iequals(name, "Connection") ||
         beast::iequals(name, "Transfer-Encoding");
}

bool bodyless(int status) { return (status >= 100 && status < 200) || status == 204 || status == 304; }

std::string answerHead(const ServerResponse& res, std::size_t bodySize, bool keepAlive, unsigned version) {
  std::string head;
  head.reserve(512);
  head += "HTTP/1.1 ";
  head += std::to_string(res.status);
  head += ' ';
  head += http::obsolete_reason(static_cast<http::status>(res.status));
  head += "\r\n";
  for (const auto& [name, value] : res.headers) {
    // Dropped before the server's own fields are added, so a client cannot see two lengths that
    // disagree.
    if (!ownField(name)) appendField(head, name, value);
  }
  if (!bodyless(res.status)) appendField(head, "Content-Length", std::to_string(bodySize));
  if (!keepAlive) {
    // HTTP/1.1 keeps a connection open by default and needs a field only to close it; a 1.0 client
    // (version 10) must be told that it stays open.
    appendField(head, "Connection", "close");
  } else if (version < 11) {
    appendField(head, "Connection", "keep-alive");
  }
  head += "\r\n";
  return head;
}

ServerResponse fileUnavailable() {
  ServerResponse failed;
  failed.status = 500;
  failed.set("Content-Type", "text/plain; charset=utf-8");
  failed.body = "file unavailable";
  return failed;
}

}  // namespace qa::wire
