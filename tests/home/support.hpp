#pragma once
// What the home server's tests share: a temporary folder, the throw-away
// PostgreSQL server (one per test process, or the one ctest started), and a
// home server on loopback with its release key.

#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <thread>

#include "home/home_server.hpp"
#include "home/service.hpp"
#include "home/store.hpp"
#include "net/http_client.hpp"

namespace qa::home::test {

class TempDir {
 public:
  TempDir();
  ~TempDir();
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;
  const std::filesystem::path& path() const { return path_; }

 private:
  std::filesystem::path path_;
};

// A URL of a new, empty database on the test PostgreSQL server (started on
// first use unless ctest passed one in QA_HOME_PG_URL_FILE).
std::string freshPostgresDatabase();

// Runs a shell command; its exit status.
int run(const std::string& command);
std::string readFile(const std::filesystem::path& p);
void writeFile(const std::filesystem::path& p, const std::string& bytes);

// A check-in body as the program sends it, for an id made from `n`.
std::string installId(int n);
std::string checkInBody(const std::string& id, const std::string& platform = "linux",
                        const std::string& version = "1.0.0");

// "sqlite" or "postgres"
std::unique_ptr<CheckInStore> openTestStore(const std::string& kind, const std::filesystem::path& data);

struct ServerSetup {
  HomeServerLimits limits{};
  std::optional<std::int64_t> nextCheckIn{};
  RecorderOptions recorder{};
  std::string databaseUrl{};  // a PostgreSQL database of the test's own
};

// A home server on 127.0.0.1 over `data`, with a release key under
// data/../keys. It serves on a thread of its own until it goes.
class LiveServer {
 public:
  explicit LiveServer(const std::string& storeKind, ServerSetup setup = {});
  ~LiveServer();
  LiveServer(const LiveServer&) = delete;
  LiveServer& operator=(const LiveServer&) = delete;
  HomeServer& listener() { return *listener_; }
  const std::filesystem::path& privateKey() const { return privateKey_; }
  const std::filesystem::path& data() const { return data_; }
  const std::string& base() const { return base_; }
  Service& service() { return *service_; }
  CheckInStore& store() { return service_->store(); }
  const std::filesystem::path& publicKey() const { return publicKey_; }

  // Publishes `bytes` as the file `name` and makes the server see it.
  Release publishBytes(const std::string& platform, const std::string& version, const std::string& bytes,
                       int rollout = 100, const std::string& name = "QalveroAds");
  void reload() { service_->reload(); }
  void setShare(const std::string& platform, const std::string& version, int rollout);

  // Waits until every check-in answered so far has been written (or its
  // write failed).
  void settle();
  net::ClientResponse ping(const std::string& body);
  net::ClientResponse get(const std::string& url, const std::string& method = "GET");

 private:
  TempDir dir_;
  std::filesystem::path data_;
  std::filesystem::path privateKey_;
  std::filesystem::path publicKey_;
  std::shared_ptr<Service> service_;
  std::shared_ptr<HomeServer> listener_;
  std::thread thread_;
  std::string base_;
  std::shared_ptr<net::Client> http_;
};

}  // namespace qa::home::test
