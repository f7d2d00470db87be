#pragma once
// One small HTTP client for every outside call. The backend is chosen by the
// build (libcurl on Linux, WinHTTP on Windows); callers see only this header.
//
// Keys travel only in headers; a backend never logs a request's headers or
// its address.

#include <chrono>
#include <cstddef>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "core/context.hpp"
#include "core/error.hpp"

namespace qa::net {

struct Header {
  std::string name;
  std::string value;
};

struct ClientRequest {
  std::string method = "GET";
  std::string url;
  std::vector<Header> headers;
  std::string body;                // sent when bodyFile is empty
  std::filesystem::path bodyFile;  // when set, the body is streamed from this file
};

// Receives the answer body piece by piece instead of collecting it; an error
// ends the transfer and is returned by `send`.
using BodySink = std::function<Status(std::string_view chunk)>;

struct ReceiveOptions {
  // At most this many body bytes are read; the transfer then stops and the
  // answer is marked `truncated`.
  std::size_t maxBody = 16u << 20;
  BodySink sink;  // when empty, the body is collected into Response::body
};

struct ClientResponse {
  int status = 0;
  std::vector<Header> headers;
  std::string body;        // empty when a sink received it
  bool truncated = false;  // more than maxBody bytes were offered

  // Value of the first header with this name (case-insensitive), or empty.
  std::string header(std::string_view name) const;
};

struct ClientConfig {
  // Overall limit for one request, connection to last byte; 0 for none.
  std::chrono::milliseconds timeout{0};
  // Extra trusted roots (PEM) beside the system's store; empty for none.
  std::string caFile;
};

class Client {
 public:
  virtual ~Client() = default;

  // Performs one request. Any answer with a status, whatever the status, is a
  // success here; transport failures keep their message. When `ctx` expires
  // or is cancelled the transfer ends promptly with that context's error
  // (recognised by `problem` as a deadline). Plain http is refused unless the
  // host is a loopback address. Safe to call from several threads at once.
  virtual Result<ClientResponse> send(const Context& ctx, const ClientRequest& request,
                                      const ReceiveOptions& options = {}) = 0;
};

// A client of the build's backend.
std::shared_ptr<Client> makeClient(ClientConfig config);

}  // namespace qa::net
