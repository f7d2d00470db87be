#pragma once
// The local HTTP server: a listener on the loopback interface and a loop that
// gives every connection its own thread, so a handler may block on outside
// calls for minutes without holding up other requests. The number of
// connections is capped, each costs one descriptor (its socket), and every
// stage of an exchange has a time limit, so neither a flood of idle
// connections nor one slow client can take the server down.

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>

#include "core/error.hpp"
#include "server/http.hpp"

namespace qa {

// Connections at once. Past it the newest connection is closed at once: the
// page needs a handful, so only a flood reaches it, and it bounds the
// threads as well as the descriptors.
inline constexpr std::size_t kMaxConnections = 128;
// The whole request head, counted from the moment the server waits for it;
// also how long a kept-alive connection may stay idle.
inline constexpr std::chrono::milliseconds kHeadTimeout = std::chrono::seconds(10);
// The longest a body or an answer may stand still (no byte moving either way).
// Not a total for answers: a release served to a slow line takes long, but it
// keeps moving.
inline constexpr std::chrono::milliseconds kStallTimeout = std::chrono::seconds(10);
// The whole request body. The largest is a video from the page over loopback.
inline constexpr std::chrono::milliseconds kBodyTimeout = std::chrono::minutes(5);
// Every body keeps at least this average rate once its grace has passed
// (the page sends over loopback, far faster): a body that trickles a byte now
// and then would otherwise hold a connection, one of the few, for the whole
// body limit.
inline constexpr std::uint64_t kMinBodyRate = 16 * 1024;  // bytes a second
inline constexpr std::chrono::milliseconds kBodyGrace = std::chrono::seconds(10);
// A body the handler left unread (a refused request, most often) is read and
// dropped up to this size and for at most this long, so the connection can go
// on; a longer or slower one ends the connection after the answer.
inline constexpr std::uint64_t kDrainLimit = 64 * 1024;
inline constexpr std::chrono::milliseconds kDrainTimeout = std::chrono::seconds(2);
// After the last answer on a connection the server stops sending and reads
// what the client still sends, so that closing with unread bytes does not
// reset the connection and take the answer's tail with it.
inline constexpr std::chrono::milliseconds kLingerTimeout = std::chrono::seconds(2);

struct ServerLimits {
  std::size_t maxConnections = kMaxConnections;
  std::chrono::milliseconds head = kHeadTimeout;
  std::chrono::milliseconds stall = kStallTimeout;
  std::chrono::milliseconds body = kBodyTimeout;
  std::uint64_t minBodyRate = kMinBodyRate;
  std::chrono::milliseconds bodyGrace = kBodyGrace;
  std::uint64_t drain = kDrainLimit;
  std::chrono::milliseconds drainTime = kDrainTimeout;
  std::chrono::milliseconds linger = kLingerTimeout;
};

class Listener {
 public:
  // Binds `host` on a port the system chooses (port 0) or the given one.
  static Result<std::unique_ptr<Listener>> open(const std::string& host, std::uint16_t port, ServerLimits limits = {});
  ~Listener();
  std::uint16_t port() const;

  // Accepts connections until the listener itself fails; returns that
  // failure. A failed accept (no descriptors left, a connection aborted
  // while queued) is logged once, waited out briefly and retried. Each
  // connection runs on its own detached thread.
  Error serve(RequestHandler handler);

  // Connections being served now.
  std::size_t connections() const;

 private:
  struct Impl;
  explicit Listener(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
};

}  // namespace qa
