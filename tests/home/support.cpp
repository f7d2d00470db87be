/*
 * Gives the tests throwaway folders, shell and file helpers, PostgreSQL databases and a complete
 * server to talk to over HTTP. One PostgreSQL server is shared by the process and looked up or
 * started on first use, while each test store gets a database of its own on it. LiveServer puts
 * keys, store, listener and service together and runs them on a thread. Its publishing methods
 * change the files in the data folder and then reload the service, because the running service
 * would otherwise go on with what it had read. After check-ins, settle() has to come before a look
 * at the store, since they are written later than they are accepted.
 */
#include "support.hpp"

#include <gtest/gtest.h>

#include <array>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <mutex>
#include <random>
#include <thread>

#include <sys/wait.h>

#include "home/home_server.hpp"
#include "home/signing.hpp"

namespace qa::home::test {

namespace fs = std::filesystem;

namespace {

// The generator is shared by all threads, hence the lock. It is seeded from random_device, so that
// test processes running side by side choose different names.
std::string randomHex(int n) {
  static std::mutex mu;
  static std::mt19937_64 gen{std::random_device{}()};
  std::lock_guard lock(mu);
  std::string s;
  for (int i = 0; i < n; ++i) s += "0123456789abcdef"[gen() % 16];
  return s;
}

// Returns what the command printed, without trailing newlines and spaces, since callers use it as
// a path or a URL. An empty string means failure, or no output.
std::string capture(const std::string& command) {
  std::string out;
  FILE* p = popen(command.c_str(), "r");
  if (p == nullptr) return out;
  std::array<char, 512> buf{};
  while (std::fgets(buf.data(), buf.size(), p) != nullptr) out += buf.data();
  // Output of a command that failed is thrown away, so half a result is not taken for a path or
  // URL.
  if (pclose(p) != 0) return {};
  while (!out.empty() && (out.back() == '\n' || out.back() == ' ')) out.pop_back();
  return out;
}

// The server this process started, stopped when the tests end.
class PostgresEnvironment : public ::testing::Environment {
 public:
  // Tries three sources in turn: the URL already known, the file named by QA_HOME_PG_URL_FILE, and
  // a server of its own. If the start fails, url_ stays empty and the next call tries again.
  std::string url() {
    // Held through the whole start, so that two threads asking at once do not start two servers.
    std::lock_guard lock(mu_);
    if (!url_.empty()) return url_;
    if (const char* file = std::getenv("QA_HOME_PG_URL_FILE"); file != nullptr && fs::exists(file)) {
      url_ = readFile(file);
      while (!url_.empty() && url_.back() == '\n') url_.pop_back();
      // dir_ stays empty on this path, which is how TearDown knows that the server belongs to
      // someone else and must be left running.
      return url_;
    }
    dir_ = capture("mktemp -d /tmp/qa-pg-XXXXXX");
    url_ = capture(std::string(QA_PG_SERVER) + " start " + dir_ + " fsync=off");
    return url_;
  }
  void TearDown() override {
    if (!dir_.empty()) (void)run(std::string(QA_PG_SERVER) + " stop " + dir_);
  }

 private:
  std::mutex mu_;
  std::string url_;
  std::string dir_;
};

// Registered while globals are initialised, before the tests run. GoogleTest owns the object and
// deletes it, so this pointer must not be deleted.
PostgresEnvironment* const postgres =
    static_cast<PostgresEnvironment*>(::testing::AddGlobalTestEnvironment(new PostgresEnvironment));

}  // namespace

TempDir::TempDir() : path_(fs::temp_directory_path() / ("qa-home-" + randomHex(12))) { fs::create_directories(path_); }
TempDir::~TempDir() {
  std::error_code ec;
  // The overload with an error code does not throw for a file it cannot remove, which would end
  // the program from within a destructor.
  fs::remove_all(path_, ec);
}

int run(const std::string& command) {
  const int status = std::system(command.c_str());
  // std::system returns a wait status and not the exit code: on Linux, an exit with 3 arrives as
  // 768, and WEXITSTATUS makes it 3 again. -1 means that the command could not be started.
  return status == -1 ? -1 : WEXITSTATUS(status);
}

// A file that cannot be opened reads as an empty string, the same as an empty file.
std::string readFile(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

void writeFile(const fs::path& p, const std::string& bytes) {
  fs::create_directories(p.parent_path());
  // The stream is a temporary that closes at the end of the statement, so a command run next sees
  // all the bytes.
  std::ofstream(p, std::ios::binary | std::ios::trunc) << bytes;
}

// Makes a new, empty database under a random name and returns its URL. On failure it marks the
// test as failed and returns an empty string, so callers still have to cope with that.
std::string freshPostgresDatabase() {
  const std::string server = postgres->url();
  if (server.empty()) {
    ADD_FAILURE() << "no test PostgreSQL server (is Debian's postgresql package installed?)";
    return {};
  }
  // The letters in front and the lower-case digits make a name that SQL accepts without quotes.
  const std::string name = "qa_" + randomHex(16);
  if (run("psql -q -X '" + server + "' -c 'CREATE DATABASE " + name + "' >/dev/null") != 0) {
    ADD_FAILURE() << "could not make a test database on " << server;
    return {};
  }
  std::string url = server;
  // The server's URL has to name the database postgres and go on with a query: "/postgres?" is the
  // 10 characters replaced. If it is not found, replace throws std::out_of_range.
  url.replace(url.find("/postgres?"), 10, "/" + name + "?");
  return url;
}

// The same n gives the same id of 32 hex digits every time. The first eight are n itself, so
// different numbers cannot collide.
std::string installId(int n) {
  char buf[33];
  std::snprintf(buf, sizeof buf, "%08x%024x", static_cast<unsigned>(n), 0u);
  // Ids of real installations are random; spread these over the hex digits
  // too, so that nothing only works for ids full of zeros.
  std::string id = buf;
  // For n = 1 and i = 8 this is (7 + 104) % 16 = 15, so the id begins 00000001f.
  for (std::size_t i = 8; i < id.size(); ++i) id[i] = "0123456789abcdef"[(static_cast<unsigned>(n) * 7 + i * 13) % 16];
  return id;
}

// The values are put in without JSON escaping, so they must not contain quotes or backslashes
// unless a broken body is wanted.
std::string checkInBody(const std::string& id, const std::string& platform, const std::string& version) {
  return R"({"id":")" + id + R"(","platform":")" + platform + R"(","version":")" + version +
         R"(","configured":true,"campaigns":3,"media":7,"advice":2})";
}

// Any kind but "postgres" opens SQLite, and data matters only there. A failure is reported to the
// test and gives a null pointer.
std::unique_ptr<CheckInStore> openTestStore(const std::string& kind, const fs::path& data) {
  auto store = kind == "postgres" ? openPostgres(freshPostgresDatabase(), 4) : openSqlite(data);
  EXPECT_TRUE(store.has_value()) << store.error().message();
  return store ? std::move(*store) : nullptr;
}

LiveServer::LiveServer(const std::string& storeKind, ServerSetup setup)
    : data_(dir_.path() / "data"),
      privateKey_(dir_.path() / "keys" / "release.pem"),
      publicKey_(dir_.path() / "keys" / "release.pub.pem") {
  fs::create_directories(privateKey_.parent_path());
  auto keys = makeKeyPair(privateKey_, publicKey_);
  EXPECT_TRUE(keys.has_value()) << keys.error().message();
  // A databaseUrl in the setup takes precedence over storeKind, which lets a test choose the
  // database, for instance one that another server uses too.
  auto store = setup.databaseUrl.empty() ? openTestStore(storeKind, data_) : nullptr;
  if (!setup.databaseUrl.empty()) {
    auto pg = openPostgres(setup.databaseUrl, 4);
    EXPECT_TRUE(pg.has_value()) << pg.error().message();
    if (pg) store = std::move(*pg);
  }
  // A constructor cannot return a failure, and without a store nothing below could work.
  if (!store) throw std::runtime_error("no store");
  // Port 0 lets the system choose a free port, so that tests can run side by side. The real port
  // is read back for base_, which the service options need.
  auto listener = HomeServer::open("127.0.0.1", 0, setup.limits);
  if (!listener) throw std::runtime_error(listener.error().message());
  listener_ = std::shared_ptr<HomeServer>(std::move(*listener));
  base_ = "http://127.0.0.1:" + std::to_string(listener_->port());
  ServiceOptions options{data_, base_};
  options.nextCheckIn = setup.nextCheckIn;
  options.recorder = setup.recorder;
  service_ = std::make_shared<Service>(std::move(options), std::move(store));
  // The thread holds its own shared pointers, so listener and service live at least as long as
  // run() does.
  thread_ = std::thread([l = listener_, s = service_]() {
    l->run([s](ServerRequest& req, ServerResponse& res) { s->handle(req, res); });
  });
  http_ = net::makeClient({});
}

LiveServer::~LiveServer() {
  // Has to come before the join, which waits for run() to return.
  listener_->stop();
  if (thread_.joinable()) thread_.join();
}

Release LiveServer::publishBytes(const std::string& platform, const std::string& version, const std::string& bytes,
                                 int rollout, const std::string& name) {
  // Platform and version are part of the folder, so builds with the same file name do not
  // overwrite each other.
  const fs::path file = dir_.path() / "builds" / (platform + "-" + version) / name;
  writeFile(file, bytes);
  auto r = publish(data_, PublishOptions{platform, version, privateKey_, "notes for " + version, rollout, file});
  EXPECT_TRUE(r.has_value()) << r.error().message();
  service_->reload();
  // A failed publish has already been reported to the test; the empty Release only lets the caller
  // go on.
  return r ? *r : Release{};
}

void LiveServer::setShare(const std::string& platform, const std::string& version, int rollout) {
  auto s = setRollout(data_, platform, version, rollout);
  EXPECT_TRUE(s.has_value()) << s.error().message();
  service_->reload();
}

// Waits until each accepted check-in is either stored or lost. Lost ones have to count, or a
// single one would keep the loop going to its limit.
void LiveServer::settle() {
  const Recorder& r = service_->recorder();
  // 30000 rounds of 2 ms are at least a minute; the check after the loop then reports what is
  // still missing.
  for (int i = 0; i < 30000 && r.stored() + r.lost() < r.accepted(); ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
  EXPECT_EQ(r.stored() + r.lost(), r.accepted()) << "check-ins still unwritten after a minute";
}

net::ClientResponse LiveServer::ping(const std::string& body) {
  net::ClientRequest req;
  req.method = "POST";
  req.url = base_ + "/api/ping";
  req.headers.push_back({"Content-Type", "application/json"});
  req.body = body;
  // The limit of 60 seconds turns a server that hangs into a failed test instead of one that never
  // ends.
  auto res = http_->send(Context::background().withTimeout(std::chrono::seconds(60)), req);
  EXPECT_TRUE(res.has_value()) << res.error().message();
  return res ? *res : net::ClientResponse{};
}

net::ClientResponse LiveServer::get(const std::string& url, const std::string& method) {
  net::ClientRequest req;
  req.method = method;
  req.url = url;
  net::ReceiveOptions receive;
  // 128 shifted by 20 bits is 134,217,728 bytes, or 128 MiB, the largest body accepted here.
  receive.maxBody = 128u << 20;
  auto res = http_->send(Context::background().withTimeout(std::chrono::seconds(60)), req, receive);
  EXPECT_TRUE(res.has_value()) << res.error().message();
  return res ? *res : net::ClientResponse{};
}

}  // namespace qa::home::test
