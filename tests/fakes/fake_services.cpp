// Starts the three fakes together, in plain http or with a throw-away test CA.

#include "fakes/fake_services.hpp"

#include <filesystem>
#include <fstream>
#include <iterator>
#include <mutex>
#include <optional>
#include <random>
#include <stdexcept>

#include "fakes/fake_internal.hpp"
#include "fakes/fake_update_key.hpp"
#include "platform/platform.hpp"

namespace qa::fakes {

struct FakeServices::State {
  // Declared first so the services, which ask for them, stop before they go.
  std::mutex updateMu;
  std::string updateBytes;

  std::optional<TestCertificates> certificates;
  std::filesystem::path caFile;
  std::unique_ptr<FakeService> zernio, gemini, home;

  ~State() {
    zernio.reset();
    gemini.reset();
    home.reset();
    if (!caFile.empty()) {
      std::error_code ec;
      std::filesystem::remove(caFile, ec);
    }
  }
};

namespace {

std::filesystem::path writeCaFile(const std::string& pem) {
  std::random_device rd;
  const auto dir = std::filesystem::temp_directory_path();
  for (;;) {
    const auto path = dir / ("qa-fakes-ca-" + std::to_string(rd()) + ".pem");
    if (std::filesystem::exists(path)) continue;
    std::ofstream out(path, std::ios::binary);
    out << pem;
    out.close();
    if (!out) throw std::runtime_error("cannot write the test CA file " + path.string());
    return path;
  }
}

std::string readText(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  if (!in.good() && !in.eof()) throw std::runtime_error("cannot read " + path.string());
  if (text.empty()) throw std::runtime_error(path.string() + " is empty or missing");
  return text;
}

TestCertificates readCertificates(const std::filesystem::path& folder) {
  return {readText(folder / "ca.pem"), readText(folder / "server.pem"), readText(folder / "server.key")};
}

}  // namespace

FakeServices::FakeServices(Options options) : state_(std::make_unique<State>()) {
  state_->updateBytes = defaultUpdateBytes();
  const TestCertificates* tls = nullptr;
  if (options.https) {
    state_->certificates = options.tlsFiles.empty() ? makeTestCertificates() : readCertificates(options.tlsFiles);
    state_->caFile = writeCaFile(state_->certificates->caPem);
    tls = &*state_->certificates;
  }

  state_->zernio = startService({.basePath = "/api/v1", .tls = tls, .uploadPrefix = "/uploads/"}, makeZernio);
  state_->gemini = startService({.basePath = "/v1beta", .tls = tls, .uploadPrefix = ""}, makeGemini);
  State* s = state_.get();
  state_->home = startService({.basePath = "", .tls = tls, .uploadPrefix = ""}, [s](const Endpoint& self) {
    return makeHome(self, [s] {
      std::lock_guard lock(s->updateMu);
      return s->updateBytes;
    });
  });
}

FakeServices::FakeServices() : FakeServices(Options{}) {}
FakeServices::~FakeServices() = default;

FakeService& FakeServices::zernio() { return *state_->zernio; }
FakeService& FakeServices::gemini() { return *state_->gemini; }
FakeService& FakeServices::home() { return *state_->home; }

std::string FakeServices::caFile() const { return state_->caFile.string(); }

void FakeServices::setUpdateBytes(std::string bytes) {
  std::lock_guard lock(state_->updateMu);
  state_->updateBytes = std::move(bytes);
}

std::string FakeServices::offerUpdate(std::string version, std::string bytes, std::string notes) {
  nlohmann::ordered_json latest = {{"version", version},
                                   {"url", home().base() + "/download/QalveroAds-" + percentEncode(version)},
                                   {"sha256", sha256Hex(bytes)},
                                   {"size", bytes.size()},
                                   {"notes", notes}};
  latest["signature"] = signUpdate(platform::platformName(), version, static_cast<std::int64_t>(bytes.size()),
                                   latest["sha256"].get<std::string>());
  setUpdateBytes(std::move(bytes));
  const std::string text = latest.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
  home().scriptHandler(
      "POST", "/api/ping",
      [latest = text](const RecordedRequest& r) -> Answer {
        if (!jsonObjectBody(r)) return jsonValue({{"error", "bad check-in"}}, 400);
        return jsonAnswer("{\"latest\":" + latest + "}");
      },
      -1);
  return text;
}

}  // namespace qa::fakes
