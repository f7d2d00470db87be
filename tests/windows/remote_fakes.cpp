// The fake services of fakes/fake_services.hpp for tests of the Windows build.
// The fakes themselves run as the build machine's fake_services program (they
// need OpenSSL for their test CA, which the Windows build does not have);
// tests/windows/run starts one plain and one https copy and hands their
// settings lines over in QA_FAKES_HTTP and QA_FAKES_HTTPS. Each FakeService
// here drives its fake through the control routes below /__fake/.

#include <gtest/gtest.h>

#include <cstdlib>
#include <nlohmann/json.hpp>
#include <stdexcept>

#include "core/context.hpp"
#include "fakes/fake_services.hpp"
#include "net/http_detail.hpp"

namespace qa::fakes {

namespace {

using nlohmann::json;

// A path of the build machine as Wine sees it (its root is drive Z:).
std::string windowsPath(std::string path) {
  if (!path.starts_with("/")) return path;
  for (char& c : path) {
    if (c == '/') c = '\\';
  }
  return "Z:" + path;
}

std::string percentDecoded(std::string_view s) {
  std::string out;
  for (std::size_t i = 0; i < s.size(); ++i) {
    if (s[i] == '+') {
      out += ' ';
    } else if (s[i] == '%' && i + 2 < s.size()) {
      out += static_cast<char>(std::stoi(std::string(s.substr(i + 1, 2)), nullptr, 16));
      i += 2;
    } else {
      out += s[i];
    }
  }
  return out;
}

}  // namespace

std::string RecordedRequest::header(std::string_view name) const {
  const net::Header* h = net::detail::findHeader(headers, name);
  return h == nullptr ? std::string() : h->value;
}

std::string RecordedRequest::path() const { return target.substr(0, target.find('?')); }

std::string RecordedRequest::query(std::string_view key) const {
  const auto q = target.find('?');
  if (q == std::string::npos) return {};
  std::string_view rest = std::string_view(target).substr(q + 1);
  while (!rest.empty()) {
    const auto amp = rest.find('&');
    const std::string_view pair = rest.substr(0, amp);
    const auto eq = pair.find('=');
    if (percentDecoded(pair.substr(0, eq)) == key) {
      return eq == std::string_view::npos ? std::string() : percentDecoded(pair.substr(eq + 1));
    }
    if (amp == std::string_view::npos) break;
    rest.remove_prefix(amp + 1);
  }
  return {};
}

Answer jsonAnswer(std::string body, int status) {
  Answer a;
  a.status = status;
  a.headers = {{"Content-Type", "application/json"}};
  a.body = std::move(body);
  return a;
}

struct FakeService::Impl {
  std::string base;
  std::string origin;
  std::uint16_t port = 0;
  std::shared_ptr<net::Client> control;

  json call(const std::string& method, const std::string& route, const std::string& body = {}) const {
    net::ClientRequest r;
    r.method = method;
    r.url = origin + "/__fake/" + route;
    r.body = body;
    if (!body.empty()) r.headers.push_back({"Content-Type", "application/json"});
    // Wine keeps one pool of open connections for every WinHTTP session of a
    // process, so a connection this client (which trusts the test CA) left
    // open would be reused by the client under test, unchecked.
    r.headers.push_back({"Connection", "close"});
    auto answer = control->send(Context::background().withTimeout(std::chrono::seconds(30)), r);
    if (!answer) throw std::runtime_error("fake control " + route + ": " + answer.error().message());
    if (answer->status != 200)
      throw std::runtime_error("fake control " + route + ": HTTP " + std::to_string(answer->status));
    return json::parse(answer->body);
  }
};

FakeService::FakeService(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
FakeService::~FakeService() = default;

std::string FakeService::base() const { return impl_->base; }
std::string FakeService::origin() const { return impl_->origin; }
std::uint16_t FakeService::port() const { return impl_->port; }

void FakeService::script(std::string method, std::string path, Answer answer, int times) {
  json headers = json::object();
  for (const auto& h : answer.headers) headers[h.name] = h.value;
  impl_->call("POST", "script",
              json{{"method", method},
                   {"path", path},
                   {"status", answer.status},
                   {"headers", headers},
                   {"body", answer.body},
                   {"delayMs", answer.delay.count()},
                   {"times", times},
                   {"drop", answer.drop}}
                  .dump());
}

void FakeService::scriptHandler(std::string, std::string, Handler, int) {
  ADD_FAILURE() << "a scripted handler cannot run in the fake's own process";
}

std::vector<RecordedRequest> FakeService::requests() const {
  std::vector<RecordedRequest> out;
  for (const auto& r : impl_->call("GET", "requests")) {
    RecordedRequest rec;
    rec.method = r.at("method").get<std::string>();
    rec.target = r.at("target").get<std::string>();
    for (const auto& h : r.at("headers"))
      rec.headers.push_back({h.at(0).get<std::string>(), h.at(1).get<std::string>()});
    rec.body = r.at("body").get<std::string>();
    rec.bodySize = r.value("bodySize", std::uint64_t{0});
    out.push_back(std::move(rec));
  }
  return out;
}

std::vector<RecordedRequest> FakeService::requests(std::string_view method, std::string_view path) const {
  const std::string basePath = impl_->base.substr(impl_->origin.size());
  std::vector<RecordedRequest> out;
  for (auto& r : requests()) {
    const std::string p = r.path();
    if (r.method == method && (p == path || (!basePath.empty() && p == basePath + std::string(path)))) {
      out.push_back(std::move(r));
    }
  }
  return out;
}

void FakeService::clear() { impl_->call("POST", "clear", "{}"); }

Upload FakeService::lastUpload() const {
  const json u = impl_->call("GET", "upload");
  return Upload{u.value("path", ""), u.value("size", std::uint64_t{0}), u.value("sha256", ""),
                u.value("contentType", "")};
}

void FakeService::enableControl() {}

struct FakeServices::State {
  std::unique_ptr<FakeService> zernio, gemini, home;
  std::string caFile;
};

FakeServices::FakeServices() : FakeServices(Options{}) {}

FakeServices::FakeServices(Options options) : state_(std::make_unique<State>()) {
  const char* name = options.https ? "QA_FAKES_HTTPS" : "QA_FAKES_HTTP";
  const char* line = std::getenv(name);
  if (line == nullptr || *line == '\0')
    throw std::runtime_error(std::string(name) + " is not set (run tests/windows/run)");
  const json settings = json::parse(line);
  state_->caFile = windowsPath(settings.value("caFile", ""));
  auto control = net::makeClient({.timeout = std::chrono::milliseconds(0), .caFile = state_->caFile});
  const auto make = [&](const char* key) {
    auto impl = std::make_unique<FakeService::Impl>();
    impl->base = settings.at(key).get<std::string>();
    // Wine checks a certificate's name only against DNS names, never against
    // an IP address it holds, so the https fakes are addressed by the name
    // their certificate also carries.
    if (impl->base.starts_with("https://127.0.0.1:")) impl->base = "https://localhost:" + impl->base.substr(18);
    const auto hostStart = impl->base.find("://") + 3;
    impl->origin = impl->base.substr(0, impl->base.find('/', hostStart));
    impl->port = static_cast<std::uint16_t>(std::stoi(impl->origin.substr(impl->origin.rfind(':') + 1)));
    impl->control = control;
    auto service = std::make_unique<FakeService>(std::move(impl));
    // Every test starts from the fakes' default data, as with fakes of its own.
    service->clear();
    return service;
  };
  state_->zernio = make("zernioBase");
  state_->gemini = make("geminiBase");
  state_->home = make("homeBase");
}

FakeServices::~FakeServices() = default;

FakeService& FakeServices::zernio() { return *state_->zernio; }
FakeService& FakeServices::gemini() { return *state_->gemini; }
FakeService& FakeServices::home() { return *state_->home; }
std::string FakeServices::caFile() const { return state_->caFile; }

void FakeServices::setUpdateBytes(std::string) { ADD_FAILURE() << "not available across processes"; }
std::string FakeServices::offerUpdate(std::string, std::string, std::string) {
  ADD_FAILURE() << "not available across processes";
  return {};
}

}  // namespace qa::fakes
