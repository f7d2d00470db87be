// What an outside call costs the program beyond the request itself: the
// program's HTTP client next to `curl` making the same request to the same
// fake service on loopback (plain http and https), and how many new
// connections (TLS handshakes in https) a warm dashboard's reads make.
// Clients are made per call, as the program's handlers make them.
//   outside_calls [rounds]        (needs curl on the PATH; prints Markdown)

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <optional>
#include <string>
#include <vector>

#include "core/context.hpp"
#include "fakes/fake_data.hpp"
#include "fakes/fake_services.hpp"
#include "net/http_client.hpp"
#include "zernio/ads.hpp"
#include "zernio/zernio.hpp"

namespace {

using Clock = std::chrono::steady_clock;
using qa::fakes::FakeServices;

constexpr const char* kKey = "sk-bench";

double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  const std::size_t n = v.size();
  return n % 2 == 1 ? v[n / 2] : (v[n / 2 - 1] + v[n / 2]) / 2;
}

double msSince(Clock::time_point start) {
  return std::chrono::duration<double, std::milli>(Clock::now() - start).count();
}

// curl's own measure of the whole transfer (connection, handshake, request,
// answer), without its process start, in milliseconds.
std::optional<double> curlCall(const std::string& url, const std::string& caFile) {
  std::string cmd = "curl -s -o /dev/null -w '%{time_total}' -H 'Authorization: Bearer " + std::string(kKey) + "'";
  if (!caFile.empty()) cmd += " --cacert '" + caFile + "'";
  cmd += " '" + url + "'";
  FILE* p = popen(cmd.c_str(), "r");
  if (p == nullptr) return std::nullopt;
  char out[64] = {};
  const std::size_t n = std::fread(out, 1, sizeof out - 1, p);
  if (pclose(p) != 0 || n == 0) return std::nullopt;
  return std::strtod(out, nullptr) * 1000;
}

// One call of the program's client, made as a handler makes it.
std::optional<double> ourCall(const std::string& url, const std::string& caFile, bool newConnection) {
  const auto start = Clock::now();
  qa::net::ClientRequest r;
  r.url = url;
  r.headers.push_back({"Authorization", std::string("Bearer ") + kKey});
  // The service closes the connection after answering, so the next call
  // needs a new one, as curl's does.
  if (newConnection) r.headers.push_back({"Connection", "close"});
  auto got = qa::net::makeClient({std::chrono::seconds(120), caFile})->send(qa::Context::background(), r);
  const double ms = msSince(start);
  if (!got || got->status != 200) return std::nullopt;
  return ms;
}

// The dashboard's three reads, with a new client as each handler makes one.
bool dashboardReads(FakeServices& fakes) {
  const qa::Ads ads(
      qa::Zernio(qa::net::makeClient({std::chrono::seconds(120), fakes.caFile()}), fakes.zernio().base(), kKey),
      std::string(qa::fakes::data::kAdsAccountId), std::string(qa::fakes::data::kAdAccountId));
  const auto ctx = qa::Context::background();
  return ads.Tree(ctx, 7, false).has_value() && ads.Timeline(ctx, 7).has_value() && ads.Finance(ctx).has_value();
}

struct Row {
  std::string mode;
  double curl = 0, fresh = 0, warm = 0;
  double freshConnections = 0;  // per call; 1 when each really opened one
  double firstCall = 0;
  double coldDashboardConnections = 0, warmDashboardConnections = 0;
};

std::optional<Row> measure(bool https, int rounds) {
  FakeServices::Options options;
  options.https = https;
  FakeServices fakes(options);
  const std::string url = fakes.zernio().base() + "/profiles";
  Row row;
  row.mode = https ? "https" : "http";

  // The very first call of this kind in the process (for https it also
  // reads the system's trusted roots, once per process). It leaves no open
  // connection behind.
  const auto first = ourCall(url, fakes.caFile(), true);
  if (!first) return std::nullopt;
  row.firstCall = *first;

  // The first dashboard opens a connection; warm ones should not.
  auto before = fakes.zernio().connections();
  if (!dashboardReads(fakes)) return std::nullopt;
  row.coldDashboardConnections = static_cast<double>(fakes.zernio().connections() - before);
  before = fakes.zernio().connections();
  for (int i = 0; i < rounds; ++i) {
    if (!dashboardReads(fakes)) return std::nullopt;
  }
  row.warmDashboardConnections = static_cast<double>(fakes.zernio().connections() - before) / rounds;

  std::vector<double> curl, fresh, warm;
  std::uint64_t opened = 0;
  for (int i = 0; i < rounds; ++i) {
    const auto c = curlCall(url, fakes.caFile());
    (void)ourCall(url, fakes.caFile(), true);  // ends the pooled connection
    const auto was = fakes.zernio().connections();
    const auto f = ourCall(url, fakes.caFile(), true);
    opened += fakes.zernio().connections() - was;
    (void)ourCall(url, fakes.caFile(), false);  // leaves a connection in the pool
    const auto w = ourCall(url, fakes.caFile(), false);
    if (!c || !f || !w) return std::nullopt;
    curl.push_back(*c);
    fresh.push_back(*f);
    warm.push_back(*w);
  }
  row.curl = median(curl);
  row.fresh = median(fresh);
  row.warm = median(warm);
  row.freshConnections = static_cast<double>(opened) / rounds;
  return row;
}

}  // namespace

int main(int argc, char** argv) {
  const int rounds = argc > 1 ? std::max(1, std::atoi(argv[1])) : 20;
  std::vector<Row> rows;
  for (const bool https : {false, true}) {
    auto row = measure(https, rounds);
    if (!row) {
      std::fprintf(stderr, "outside_calls: a call failed (%s)\n", https ? "https" : "http");
      return 1;
    }
    rows.push_back(*row);
  }

  std::printf(
      "| fake | curl (ms) | ours, new connection (ms) | ours, pooled connection (ms) | new − curl (goal ≤ 2 ms) | "
      "pooled − curl | pooled / curl | connections opened per new-connection call | ours, first call of the process "
      "(ms) |\n");
  std::printf("| --- | --- | --- | --- | --- | --- | --- | --- | --- |\n");
  for (const auto& r : rows) {
    std::printf("| %s | %.2f | %.2f | %.2f | %+.2f | %+.2f | %.2f | %.2f | %.2f |\n", r.mode.c_str(), r.curl, r.fresh,
                r.warm, r.fresh - r.curl, r.warm - r.curl, r.warm / r.curl, r.freshConnections, r.firstCall);
  }
  std::printf(
      "\n| fake | new connections, first dashboard (tree, timeline, finance) | new connections per warm dashboard "
      "(goal 0) |\n");
  std::printf("| --- | --- | --- |\n");
  for (const auto& r : rows) {
    std::printf("| %s | %.0f | %.2f |\n", r.mode.c_str(), r.coldDashboardConnections, r.warmDashboardConnections);
  }
  std::printf("\nMedians of %d interleaved rounds.\n", rounds);
  return 0;
}
