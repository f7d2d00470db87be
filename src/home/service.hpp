#pragma once
// The home server's answers: POST /api/ping (validate, keep, offer) and
// GET /releases/<platform>/<version>/<name> (the executable, streamed from
// the release store). No answer depends on, and nothing keeps, the caller's
// address.

#include <atomic>
#include <chrono>
#include <filesystem>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "home/recorder.hpp"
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
  // Put into every answer as "nextCheckIn" when set, so an operator can
  // slow the fleet.
  std::optional<std::int64_t> nextCheckIn{};
  RecorderOptions recorder{};
};

// A release is halted by the server once at least kHaltMinimum outcomes are
// counted for it and at least kHaltPercent of them rolled back.
inline constexpr std::int64_t kHaltMinimum = 20;
inline constexpr std::int64_t kHaltPercent = 5;
bool shouldHalt(const OutcomeCount& c);

class Service {
 public:
  Service(ServiceOptions options, std::unique_ptr<CheckInStore> store);

  // Answers without waiting on the store: the check-in is queued.
  void handle(ServerRequest& req, ServerResponse& res);
  // Reads the release store now.
  void reload();
  CheckInStore& store() { return *store_; }
  const Recorder& recorder() const { return *recorder_; }

 private:
  // What the answers are made of, read from the data folder together.
  struct Snapshot {
    std::vector<Release> releases;
    std::map<std::string, std::vector<std::string>> withdrawn;  // by platform
    nlohmann::ordered_json keys;                                // the endorsements, or null
  };

  void ping(ServerRequest& req, ServerResponse& res);
  void download(ServerRequest& req, ServerResponse& res);
  std::shared_ptr<const Snapshot> snapshot();
  void written(const std::vector<Recorded>& batch);
  void logRated(std::chrono::steady_clock::time_point& last, std::int64_t& unlogged, const std::string& line,
                std::int64_t count);

  ServiceOptions options_;
  std::unique_ptr<CheckInStore> store_;

  std::mutex releasesMu_;
  std::shared_ptr<const Snapshot> snapshot_;
  std::vector<std::string> problems_;
  std::atomic<std::int64_t> nextReload_{0};

  std::mutex failMu_;
  std::chrono::steady_clock::time_point lastFailLog_{};
  std::int64_t unloggedFailures_ = 0;
  std::chrono::steady_clock::time_point lastDropLog_{};
  std::int64_t unloggedDrops_ = 0;

  // Last: its writers stop before anything they use goes.
  std::unique_ptr<Recorder> recorder_;
};

// Checks and normalises a --public-url: http(s)://host[:port], no path, no
// trailing "/".
Result<std::string> normalisePublicUrl(std::string_view url);

// One line on standard error with the time; nothing secret and no address of
// a caller is ever passed here.
void logLine(std::string_view message);

}  // namespace qa::home
