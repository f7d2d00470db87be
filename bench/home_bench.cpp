// Check-ins per second and their latency against the real `qalvero-home
// serve`, with a simulated population of installations, on SQLite and on
// PostgreSQL (a throw-away server started for the run).
//   home_bench QALVERO_HOME PG_SERVER [--seconds N] [--connections N]
//              [--population N] [--stores sqlite,postgres] [--slow N]
// Each connection is a keep-alive client that checks in one installation
// after another, picked at random from the population; every installation
// checks in once before the measured part, so the measured check-ins update
// rows as the real traffic mostly does. A second measured run opens a new
// connection for every check-in, as shops do through the proxy. A release at
// a 50 % share of the population's platform makes half the answers carry an
// offer. On PostgreSQL a second `serve` on the same database must then give
// the same offers, and the count must be the population.
// With --slow N (N > 0) it measures instead: N slow clients (half trickling
// a check-in body a byte every 5 s, half reading a download a byte every
// 5 s) held open while one good check-in a second is sent for a minute.

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <random>
#include <string>
#include <thread>
#include <vector>

namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

std::string capture(const std::string& command) {
  std::string out;
  FILE* p = popen(command.c_str(), "r");
  if (p == nullptr) return out;
  char buf[512];
  while (std::fgets(buf, sizeof buf, p) != nullptr) out += buf;
  pclose(p);
  while (!out.empty() && (out.back() == '\n' || out.back() == ' ')) out.pop_back();
  return out;
}

std::string installId(std::uint64_t n) {
  // A fixed scramble, so ids look random but the population is the same
  // every run.
  std::uint64_t a = n * 0x9E3779B97F4A7C15ull + 1, b = (n ^ 0xD1B54A32D192ED03ull) * 0xBF58476D1CE4E5B9ull;
  char buf[33];
  std::snprintf(buf, sizeof buf, "%016llx%016llx", static_cast<unsigned long long>(a),
                static_cast<unsigned long long>(b));
  return buf;
}

class Connection {
 public:
  explicit Connection(int port, int receiveBuffer = 0) {
    fd_ = ::socket(AF_INET, SOCK_STREAM, 0);
    if (receiveBuffer > 0) ::setsockopt(fd_, SOL_SOCKET, SO_RCVBUF, &receiveBuffer, sizeof receiveBuffer);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(static_cast<std::uint16_t>(port));
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::connect(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
      std::perror("connect");
      std::exit(1);
    }
    int one = 1;
    ::setsockopt(fd_, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
  }
  ~Connection() {
    // Reset rather than close: a run that opens a connection per check-in
    // would otherwise leave tens of thousands in TIME_WAIT and run out of
    // local ports.
    linger reset{1, 0};
    ::setsockopt(fd_, SOL_SOCKET, SO_LINGER, &reset, sizeof reset);
    ::close(fd_);
  }
  Connection(const Connection&) = delete;
  Connection& operator=(const Connection&) = delete;

  bool send(const std::string& bytes) {
    return ::send(fd_, bytes.data(), bytes.size(), MSG_NOSIGNAL) == static_cast<ssize_t>(bytes.size());
  }
  // Reads one byte when one is there; false once the server closed.
  bool readByte() {
    pollfd p{fd_, POLLIN, 0};
    if (::poll(&p, 1, 0) <= 0) return true;
    char c;
    return ::recv(fd_, &c, 1, 0) > 0;
  }

  // One check-in; the status, or -1 when the connection broke. `answer`
  // gets the answer's body.
  int checkIn(const std::string& id, std::string* answer = nullptr) {
    const std::string body = "{\"id\":\"" + id +
                             "\",\"platform\":\"windows\",\"version\":\"1.0.0\",\"configured\":true,"
                             "\"campaigns\":4,\"media\":12,\"advice\":9}";
    const std::string req =
        "POST /api/ping HTTP/1.1\r\nHost: home\r\nContent-Type: application/json\r\nContent-Length: " +
        std::to_string(body.size()) + "\r\n\r\n" + body;
    if (!send(req)) return -1;
    // Read the header, then exactly Content-Length bytes.
    for (;;) {
      const auto end = buf_.find("\r\n\r\n");
      if (end != std::string::npos) {
        const int status = std::atoi(buf_.c_str() + 9);
        std::size_t length = 0;
        const char* cl = strcasestr(buf_.c_str(), "\r\ncontent-length:");
        if (cl != nullptr && cl < buf_.c_str() + end) length = std::strtoul(cl + 17, nullptr, 10);
        while (buf_.size() < end + 4 + length) {
          if (!fill()) return -1;
        }
        if (answer != nullptr) *answer = buf_.substr(end + 4, length);
        buf_.erase(0, end + 4 + length);
        return status;
      }
      if (!fill()) return -1;
    }
  }

 private:
  bool fill() {
    char chunk[8192];
    const ssize_t n = ::recv(fd_, chunk, sizeof chunk, 0);
    if (n <= 0) return false;
    buf_.append(chunk, static_cast<std::size_t>(n));
    return true;
  }
  int fd_ = -1;
  std::string buf_;
};

struct Run {
  double perSecond = 0;
  double p50 = 0, p99 = 0, max = 0;  // ms
  long failures = 0;
  long total = 0;
};

Run load(int port, int seconds, int connections, std::uint64_t population, bool warmUp, bool fresh = false) {
  std::vector<std::vector<double>> latencies(static_cast<std::size_t>(connections));
  std::atomic<long> failures{0};
  std::atomic<std::uint64_t> nextWarm{0};
  const auto until = Clock::now() + std::chrono::seconds(seconds);
  const auto start = Clock::now();
  std::vector<std::thread> threads;
  for (int c = 0; c < connections; ++c) {
    threads.emplace_back([&, c] {
      auto conn = std::make_unique<Connection>(port);
      std::mt19937_64 rng(static_cast<std::uint64_t>(c) * 7919 + 1);
      auto& mine = latencies[static_cast<std::size_t>(c)];
      for (;;) {
        std::uint64_t n;
        if (warmUp) {
          n = nextWarm++;
          if (n >= population) return;
        } else {
          if (Clock::now() >= until) return;
          n = rng() % population;
        }
        const auto t0 = Clock::now();
        // A new connection per check-in counts its setup in the latency.
        if (fresh) conn = std::make_unique<Connection>(port);
        const int status = conn->checkIn(installId(n));
        const auto t1 = Clock::now();
        if (status != 200) {
          ++failures;
          if (status < 0) return;
        }
        mine.push_back(std::chrono::duration<double, std::milli>(t1 - t0).count());
      }
    });
  }
  for (auto& t : threads) t.join();
  const double elapsed = std::chrono::duration<double>(Clock::now() - start).count();
  std::vector<double> all;
  for (auto& l : latencies) all.insert(all.end(), l.begin(), l.end());
  std::sort(all.begin(), all.end());
  Run r;
  r.total = static_cast<long>(all.size());
  r.failures = failures;
  r.perSecond = static_cast<double>(all.size()) / elapsed;
  if (!all.empty()) {
    r.p50 = all[all.size() / 2];
    r.p99 = all[std::min(all.size() - 1, all.size() * 99 / 100)];
    r.max = all.back();
  }
  return r;
}

// Starts `serve` and returns its pid and port.
std::pair<pid_t, int> startServer(const std::string& home, const fs::path& data, const std::string& db) {
  const fs::path out = data / "serve.out";
  std::string cmd =
      "exec '" + home + "' serve --data '" + data.string() + "' --listen 127.0.0.1:0 --public-url https://home.example";
  if (!db.empty()) cmd += " --db '" + db + "' --db-connections 8";
  cmd += " > '" + out.string() + "' 2> '" + (data / "serve.err").string() + "'";
  const pid_t pid = fork();
  if (pid == 0) {
    execl("/bin/sh", "sh", "-c", cmd.c_str(), static_cast<char*>(nullptr));
    _exit(127);
  }
  for (int i = 0; i < 600; ++i) {
    std::ifstream in(out);
    std::string line;
    if (std::getline(in, line) && line.rfind("qalvero-home serving at http://127.0.0.1:", 0) == 0) {
      return {pid, std::atoi(line.c_str() + line.rfind(':') + 1)};
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  std::fprintf(stderr, "serve did not start: %s\n", capture("cat '" + (data / "serve.err").string() + "'").c_str());
  std::exit(1);
}

void stopServer(pid_t pid) {
  ::kill(pid, SIGTERM);
  int status = 0;
  ::waitpid(pid, &status, 0);
}

// The slow-client shape: `slow` connections held open (half trickling a
// check-in body, half reading a download, a byte every 5 s each) while one
// good check-in a second is sent on a new connection for `seconds`.
void slowClients(const std::string& home, const fs::path& work, const fs::path& key, const fs::path& exe, int slow,
                 int seconds) {
  const fs::path data = work / "slow";
  fs::create_directories(data);
  if (std::system(("'" + home + "' publish --data '" + data.string() + "' --platform windows --version 1.1.0 --key '" +
                   key.string() + "' '" + exe.string() + "' >/dev/null")
                      .c_str()) != 0) {
    std::exit(1);
  }
  const auto [pid, port] = startServer(home, data, "");
  std::vector<std::unique_ptr<Connection>> held;
  held.reserve(static_cast<std::size_t>(slow));
  const std::string body = "{\"id\":\"" + installId(1) + "\"";
  for (int i = 0; i < slow; ++i) {
    if (i % 2 == 0) {
      held.push_back(std::make_unique<Connection>(port));
      (void)held.back()->send("POST /api/ping HTTP/1.1\r\nHost: home\r\nContent-Length: 200\r\n\r\n{");
    } else {
      held.push_back(std::make_unique<Connection>(port, 4096));
      (void)held.back()->send("GET /releases/windows/1.1.0/QalveroAds.exe HTTP/1.1\r\nHost: home\r\n\r\n");
    }
  }
  std::atomic<bool> running{true};
  std::atomic<long> open{slow};
  // A byte every 5 s from each slow client; one that the server closed is
  // opened again, so the load stays at `slow` as real slow clients would.
  std::thread trickle([&] {
    while (running) {
      const auto round = Clock::now();
      long alive = 0;
      for (int i = 0; i < slow && running; ++i) {
        auto& c = held[static_cast<std::size_t>(i)];
        const bool ok = i % 2 == 0 ? c->send(" ") : c->readByte();
        if (ok) {
          ++alive;
          continue;
        }
        if (i % 2 == 0) {
          c = std::make_unique<Connection>(port);
          (void)c->send("POST /api/ping HTTP/1.1\r\nHost: home\r\nContent-Length: 200\r\n\r\n{");
        } else {
          c = std::make_unique<Connection>(port, 4096);
          (void)c->send("GET /releases/windows/1.1.0/QalveroAds.exe HTTP/1.1\r\nHost: home\r\n\r\n");
        }
      }
      open = alive;
      std::this_thread::sleep_until(round + std::chrono::seconds(5));
    }
  });
  std::this_thread::sleep_for(std::chrono::seconds(10));  // every slow client connected and waiting
  int answered = 0, inTime = 0;
  double slowest = 0;
  for (int i = 0; i < seconds; ++i) {
    const auto t0 = Clock::now();
    Connection good(port);
    const int status = good.checkIn(installId(1000 + static_cast<std::uint64_t>(i)));
    const double ms = std::chrono::duration<double, std::milli>(Clock::now() - t0).count();
    slowest = std::max(slowest, ms);
    if (status == 200) ++answered;
    if (status == 200 && ms < 1000) ++inTime;
    std::this_thread::sleep_until(t0 + std::chrono::seconds(1));
  }
  running = false;
  trickle.join();
  std::printf("| %d | %ld | %d | %d (%.0f %%) | %d (%.0f %%) | %.1f |\n", slow, open.load(), seconds, answered,
              100.0 * answered / seconds, inTime, 100.0 * inTime / seconds, slowest);
  held.clear();
  stopServer(pid);
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 3) {
    std::fprintf(stderr,
                 "usage: home_bench QALVERO_HOME PG_SERVER [--seconds N] [--connections N] [--population N]"
                 " [--stores sqlite,postgres] [--slow N]\n");
    return 2;
  }
  const std::string home = argv[1];
  const std::string pgServer = argv[2];
  std::map<std::string, std::string> o{
      {"seconds", "10"}, {"connections", "16"}, {"population", "50000"}, {"stores", "sqlite,postgres"}, {"slow", "0"}};
  for (int i = 3; i + 1 < argc; i += 2) {
    const std::string name = std::string(argv[i]).substr(2);
    if (!o.contains(name)) {
      std::fprintf(stderr, "home_bench: unknown option %s\n", argv[i]);
      return 2;
    }
    o[name] = argv[i + 1];
  }
  const int seconds = std::atoi(o["seconds"].c_str());
  const int connections = std::atoi(o["connections"].c_str());
  const std::uint64_t population = std::strtoull(o["population"].c_str(), nullptr, 10);
  const int slow = std::atoi(o["slow"].c_str());
  // The slow clients each hold a descriptor here too.
  rlimit limit{};
  if (getrlimit(RLIMIT_NOFILE, &limit) == 0) {
    limit.rlim_cur = limit.rlim_max;
    (void)setrlimit(RLIMIT_NOFILE, &limit);
  }

  const fs::path work = capture("mktemp -d /tmp/qa-home-bench-XXXXXX");
  const fs::path key = work / "release.pem";
  const fs::path exe = work / "QalveroAds.exe";
  std::ofstream(exe, std::ios::binary) << std::string(4 << 20, 'x');
  if (std::system(
          ("'" + home + "' keygen '" + key.string() + "' '" + (work / "release.pub.pem").string() + "' >/dev/null")
              .c_str()) != 0) {
    return 1;
  }

  if (slow > 0) {
    std::printf(
        "| slow clients | still open at the end | good check-ins | answered 200 | within 1 s | slowest (ms) |\n");
    std::printf("| --- | --- | --- | --- | --- | --- |\n");
    slowClients(home, work, key, exe, slow, seconds);
    fs::remove_all(work);
    return 0;
  }

  std::printf("| store | population | connections | check-ins/s | p50 / p99 (ms) | slowest (ms) | failures |\n");
  std::printf("| --- | --- | --- | --- | --- | --- | --- |\n");
  for (const std::string store : {"sqlite", "postgres"}) {
    if (o["stores"].find(store) == std::string::npos) continue;
    const fs::path data = work / store;
    fs::create_directories(data);
    if (std::system(("'" + home + "' publish --data '" + data.string() +
                     "' --platform windows --version 1.1.0 --key '" + key.string() + "' --rollout 50 '" + exe.string() +
                     "' >/dev/null")
                        .c_str()) != 0) {
      return 1;
    }
    std::string db;
    fs::path pgDir;
    if (store == "postgres") {
      // Its own folder in /tmp: as root the server runs as the postgres
      // user, who cannot enter the owner-only work folder.
      pgDir = capture("mktemp -d /tmp/qa-pg-XXXXXX");
      // The server as it ships, disk flushes included.
      db = capture("'" + pgServer + "' start '" + pgDir.string() + "' max_connections=50");
      if (db.empty()) return 1;
    }
    const auto [pid, port] = startServer(home, data, db);
    const Run warm = load(port, 0, connections, population, true);
    const Run r = load(port, seconds, connections, population, false);
    std::printf("| %s | %llu (first check-ins: %.0f/s) | %d kept alive | %.0f | %.2f / %.2f | %.1f | %ld |\n",
                store.c_str(), static_cast<unsigned long long>(population), warm.perSecond, connections, r.perSecond,
                r.p50, r.p99, r.max, r.failures + warm.failures);
    std::fflush(stdout);
    const Run f = load(port, seconds, connections, population, false, true);
    std::printf("| %s | %llu | %d, new for each | %.0f | %.2f / %.2f | %.1f | %ld |\n", store.c_str(),
                static_cast<unsigned long long>(population), connections, f.perSecond, f.p50, f.p99, f.max, f.failures);
    std::fflush(stdout);
    if (!db.empty()) {
      // A second instance on the same database: the same answers, and one
      // count of the installations between them.
      const fs::path second = work / "postgres-second";
      fs::create_directories(second);
      fs::copy(data / "releases", second / "releases", fs::copy_options::recursive);
      const auto [pid2, port2] = startServer(home, second, db);
      Connection a(port), b(port2);
      int same = 0;
      const int asked = 1000;
      for (int i = 0; i < asked; ++i) {
        std::string x, y;
        const auto id = installId(static_cast<std::uint64_t>(i) * 997 % population);
        if (a.checkIn(id, &x) == 200 && b.checkIn(id, &y) == 200 && x == y) ++same;
      }
      stopServer(pid2);
      stopServer(pid);
      const std::string stats =
          capture("'" + home + "' stats --data '" + data.string() + "' --db '" + db +
                  "' --json | tr -d ' \\n' | sed -n 's/^{\"installations\":\\([0-9]*\\).*/\\1/p'");
      std::printf(
          "\nTwo instances on one database: %d of %d answers the same; installations counted: %s (population "
          "%llu)\n\n",
          same, asked, stats.c_str(), static_cast<unsigned long long>(population));
      (void)std::system(("'" + pgServer + "' stop '" + pgDir.string() + "'").c_str());
    } else {
      stopServer(pid);
    }
    std::fflush(stdout);
  }
  fs::remove_all(work);
  return 0;
}
