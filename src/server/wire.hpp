#pragma once
// What both HTTP servers of this project (the program's and the home
// server's) read and write the same way: a request as handlers see it, and
// the head of an answer.

#include <boost/beast/http/message.hpp>
#include <cstddef>
#include <string>
#include <string_view>

#include "server/http.hpp"

namespace qa::wire {

// Method, target, path, query and header fields of a parsed request head.
void fillRequest(ServerRequest& req, const boost::beast::http::request_header<>& head);

// The fields the server writes itself; a handler's copy would contradict them.
bool ownField(std::string_view name);

// A status that never carries a body (1xx, 204, 304).
bool bodyless(int status);

// The status line, the handler's fields, the length and connection fields the
// server owns, and the blank line that ends the head.
std::string answerHead(const ServerResponse& res, std::size_t bodySize, bool keepAlive, unsigned version);

// The answer when the file a handler chose is gone by the time it is sent:
// an honest failure rather than an empty body under a success status.
ServerResponse fileUnavailable();

}  // namespace qa::wire
