#pragma once
// The local server's view of one request and its answer. A handler reads the
// header fields and, if it wants one, the body (with a byte limit), and fills
// a Response; the server writes it.

#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/context.hpp"
#include "core/error.hpp"

namespace qa {

// Where a request's body comes from; implemented by the server's connection.
class BodySource {
 public:
  virtual ~BodySource() = default;
  // Delivers the body piece by piece to `sink` until it ends. Fails when more
  // than `limit` bytes arrive (reported by `overLimit`), the connection
  // breaks, or `sink` fails.
  virtual Status read(std::uint64_t limit, const std::function<Status(std::string_view)>& sink) = 0;
  virtual bool overLimit() const = 0;
  virtual bool finished() const = 0;
};

class ServerRequest {
 public:
  std::string method;  // "GET", "POST", …
  std::string target;  // path and query as sent
  std::string path;    // target without the query
  std::string query;   // raw query without "?"
  std::vector<std::pair<std::string, std::string>> headers;
  // The request's own context: handlers derive their outside-call deadlines
  // from it.
  Context ctx = Context::background();

  // First header of that name (case-insensitive), or empty.
  std::string header(std::string_view name) const;
  // First value of a query key, percent-decoded; empty when absent.
  std::string queryValue(std::string_view key) const;
  // Value of a cookie from the Cookie header; nullopt when absent.
  std::optional<std::string> cookie(std::string_view name) const;

  // The whole body, refusing more than `limit` bytes.
  Result<std::string> readBody(std::uint64_t limit);
  // The body piece by piece, refusing more than `limit` bytes.
  Status readBody(std::uint64_t limit, const std::function<Status(std::string_view)>& sink);
  // After a failed read: whether it failed because the body was too long.
  bool bodyOverLimit() const { return body_ != nullptr && body_->overLimit(); }

  void setBodySource(BodySource* body) { body_ = body; }

 private:
  BodySource* body_ = nullptr;
};

struct ServerResponse {
  int status = 200;
  std::vector<std::pair<std::string, std::string>> headers;
  std::string body;
  // When set, the body is these bytes instead of `body`: bytes that outlive
  // every answer (the files built into the program), written out without a
  // copy.
  std::optional<std::string_view> staticBody;
  // When set, the body is this file, streamed from the disk as it is written
  // out (a release may be larger than is sensible to hold in memory); `body`
  // and `staticBody` are then ignored and the length is the file's size when
  // it was opened.
  std::filesystem::path bodyFile;
  // Run once the answer has been written out (or the writing failed), for
  // work that must wait until the page has its answer.
  std::function<void()> afterSent;

  // Replaces a header of that name, or adds it.
  void set(std::string_view name, std::string value);
  // Adds a header even when one of that name exists (Set-Cookie).
  void add(std::string name, std::string value) { headers.emplace_back(std::move(name), std::move(value)); }
  std::string get(std::string_view name) const;
};

using RequestHandler = std::function<void(ServerRequest&, ServerResponse&)>;

// Percent-decoding of a query component ("+" is a blank).
std::string queryUnescape(std::string_view s);

}  // namespace qa
