#pragma once
// The home server's answers: POST /api/ping (validate, keep, offer) and
// GET /releases/<platform>/<version>/<name> (the executable, streamed from
// the release store). No answer depends on, and nothing keeps, the caller's
// address.

#include <atomic>
#include <chrono>
#include <filesystem>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "home/releases.hpp"
#include "home/store.hpp"
#include "server/http.hpp"

namespace qa::home {

struct ServiceOptions {
  std::filesystem::path data;
  // The address the programs know the server by (their homeBase), without a
  // trailing "/"; offers are addressed below it.
  std::string publicUrl;
  // How often the release store is read again, so `publish` and `rollout`
  // reach a running server (and every instance sharing the store) without a
  // restart.
  std::chrono::milliseconds refresh = std::chrono::seconds(2);
};

class Service {
 public:
  Service(ServiceOptions options, std::unique_ptr<CheckInStore> store);

  void handle(ServerRequest& req, ServerResponse& res);
  // Reads the release store now.
  void reload();
  CheckInStore& store() { return *store_; }

 private:
  void ping(ServerRequest& req, ServerResponse& res);
  void download(ServerRequest& req, ServerResponse& res);
  std::shared_ptr<const std::vector<Release>> releases();
  void storeFailed(const Error& e);

  ServiceOptions options_;
  std::unique_ptr<CheckInStore> store_;

  std::mutex releasesMu_;
  std::shared_ptr<const std::vector<Release>> releases_;
  std::vector<std::string> problems_;
  std::atomic<std::int64_t> nextReload_{0};

  std::mutex failMu_;
  std::chrono::steady_clock::time_point lastFailLog_{};
  std::int64_t unloggedFailures_ = 0;
};

// Checks and normalises a --public-url: http(s)://host[:port], no path, no
// trailing "/".
Result<std::string> normalisePublicUrl(std::string_view url);

// One line on standard error with the time; nothing secret and no address of
// a caller is ever passed here.
void logLine(std::string_view message);

}  // namespace qa::home
