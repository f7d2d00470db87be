#pragma once
// The local HTTP server: a listener on the loopback interface and a loop that
// gives every connection its own thread, so a handler may block on outside
// calls for minutes without holding up other requests.

#include <cstdint>
#include <memory>
#include <string>

#include "core/error.hpp"
#include "server/http.hpp"

namespace qa {

class Listener {
 public:
  // Binds `host` on a port the system chooses (port 0) or the given one.
  static Result<std::unique_ptr<Listener>> open(const std::string& host, std::uint16_t port);
  ~Listener();
  std::uint16_t port() const;

  // Accepts connections until the listener fails; returns that failure.
  // The reading of a request's header is limited to 10 seconds; nothing else
  // is timed. Each connection runs on its own detached thread.
  Error serve(RequestHandler handler);

 private:
  struct Impl;
  explicit Listener(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
};

}  // namespace qa
