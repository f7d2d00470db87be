#pragma once
// The home server's HTTP side, for the open internet: Beast's asynchronous
// model on a small pool of threads, so a connection costs its socket and a
// few kilobytes, not a thread, and slow or idle clients cost little. Every
// stage has a limit: the request (head and body) arrives within one span in
// all, an answer keeps moving, a download keeps a minimum average rate after
// a grace. Past the cap of connections the oldest waiting for a request go
// first, not the newcomers. (The program's local server keeps its thread per
// connection: it faces only its own computer.)

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>

#include "core/error.hpp"
#include "server/http.hpp"

namespace qa::home {

struct HomeServerLimits {
  // Connections at once; past it the one that has waited longest for a
  // request is closed to make room.
  std::size_t maxConnections = 10'000;
  // The whole request, head and body, from the moment the server waits for
  // it (so also how long a kept-alive connection may stay idle).
  std::chrono::milliseconds request = std::chrono::seconds(10);
  // The largest body read; a longer one is refused and the connection ends.
  std::uint64_t bodyLimit = 4096;
  // The largest request head.
  std::uint32_t headLimit = 8 * 1024;
  // A short answer must be written within this.
  std::chrono::milliseconds answer = std::chrono::seconds(10);
  // A download must average at least `downloadRate` bytes a second once
  // its first `downloadGrace` is over.
  std::chrono::milliseconds downloadGrace = std::chrono::seconds(30);
  std::uint64_t downloadRate = 1024;
  // Threads running the connections (and the handler: it must not block).
  int threads = 2;
};

class HomeServer {
 public:
  static Result<std::unique_ptr<HomeServer>> open(const std::string& host, std::uint16_t port,
                                                  HomeServerLimits limits = {});
  ~HomeServer();
  HomeServer(const HomeServer&) = delete;
  HomeServer& operator=(const HomeServer&) = delete;

  std::uint16_t port() const;
  // Serves until stop() (or, with `stopOnSignals`, SIGINT or SIGTERM); the
  // handler runs on the server's threads.
  void run(RequestHandler handler, bool stopOnSignals = false);
  void stop();

  std::size_t connections() const;
  // Connections closed to make room for newer ones.
  std::int64_t evicted() const;

  // Shared by the server and its connections; opaque outside its unit.
  struct Impl;

 private:
  explicit HomeServer(std::shared_ptr<Impl> impl);
  std::shared_ptr<Impl> impl_;
};

}  // namespace qa::home
