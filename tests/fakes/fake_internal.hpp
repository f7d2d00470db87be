#pragma once
// Pieces shared by the fake services' own sources; tests use fake_services.hpp.

#include <cstdint>
#include <functional>
#include <memory>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>

#include "fakes/fake_services.hpp"

namespace qa::fakes {

// A service's behaviour when no script matches. Called from connection
// threads, possibly several at once; implementations lock their own state.
class Behaviour {
 public:
  virtual ~Behaviour() = default;
  virtual Answer answer(const RecordedRequest& request) = 0;
  // Restores the default data (called by FakeService::clear).
  virtual void reset() = 0;
};

// Where a service can be reached, known once it listens.
struct Endpoint {
  std::string origin;    // scheme://127.0.0.1:port
  std::string basePath;  // "/api/v1", "/v1beta" or ""
};

// The keys and certificate of one https run: a throw-away CA and a server
// certificate for 127.0.0.1 and localhost signed by it, all PEM.
struct TestCertificates {
  std::string caPem;
  std::string serverCertPem;
  std::string serverKeyPem;
};
TestCertificates makeTestCertificates();

struct ServiceOptions {
  std::string basePath;
  const TestCertificates* tls = nullptr;  // null for plain http
  // PUT requests whose path starts with this are hashed while they stream in
  // and never kept; empty for none.
  std::string uploadPrefix;
};

// Starts listening at once; the behaviour is made once the address is known.
using MakeBehaviour = std::function<std::unique_ptr<Behaviour>(const Endpoint&)>;
std::unique_ptr<FakeService> startService(const ServiceOptions& options, const MakeBehaviour& make);

// Default behaviours.
std::unique_ptr<Behaviour> makeZernio(const Endpoint& self);
std::unique_ptr<Behaviour> makeGemini(const Endpoint& self);
// `updateBytes` is asked on every download, so a test may change the bytes.
std::unique_ptr<Behaviour> makeHome(const Endpoint& self, std::function<std::string()> updateBytes);

// The bytes the home server's update download serves until a test sets others.
std::string defaultUpdateBytes();

// Helpers for behaviours.
Answer notFound(const RecordedRequest& request);
std::string percentDecode(std::string_view s);
// Percent-encodes everything but unreserved characters (one path segment or
// one query value).
std::string percentEncode(std::string_view s);
// JSON text of `value` (invalid UTF-8 replaced) as an answer.
Answer jsonValue(const nlohmann::ordered_json& value, int status = 200);
// The body as a JSON object, when the request says it is JSON and it parses
// as an object; otherwise null (a server that reads JSON bodies ignores one
// that is not declared as JSON).
std::optional<nlohmann::json> jsonObjectBody(const RecordedRequest& request);
// The value of `key` when it holds text, else "".
std::string text(const nlohmann::json& object, std::string_view key);
// Standard Base64 (with = fill) decoded strictly; nullopt when malformed.
std::optional<std::string> base64Decode(std::string_view s);
std::string base64Encode(std::string_view bytes);
std::string sha256Hex(std::string_view bytes);
// A small valid baseline JPEG (8×8, grey).
std::string tinyJpeg();
// Everything after "prefix" when `path` starts with it, else nullopt.
std::optional<std::string> after(const std::string& path, std::string_view prefix);

}  // namespace qa::fakes
