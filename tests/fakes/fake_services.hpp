#pragma once
// Fake outside services for tests and the local demo: Zernio, Gemini and the
// home server, each listening on its own loopback port, plain http or https
// with a throw-away test CA. Every request is recorded; per-test answers can
// be scripted by method and path; anything not scripted gets the service's
// realistic default behaviour (fake_data.hpp names the default records).

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "net/http_client.hpp"

namespace qa::fakes {

struct RecordedRequest {                            // one request a fake received
  std::string method, target;                       // target = path + "?" + query as sent
  std::vector<net::Header> headers;                 // as received
  std::string body;                                 // whole body (empty for streamed uploads, see below)
  std::string header(std::string_view name) const;  // case-insensitive, "" when absent

  // Added beside the contract:
  std::uint64_t bodySize = 0;                     // bytes of body received (also for streamed uploads)
  std::string bodySha256;                         // lower-case hex; set only for streamed uploads
  std::uint64_t connection = 0;                   // the connection it came on: 1 for the first the service accepted
  std::string path() const;                       // target without "?query"
  std::string query(std::string_view key) const;  // decoded value of a query key, "" when absent
};

struct Answer {  // a scripted answer
  int status = 200;
  std::vector<net::Header> headers;
  std::string body;
  std::chrono::milliseconds delay{0};  // wait before answering (for deadline tests)

  // Added beside the contract: close the connection without any answer
  // (after `delay`), to imitate a broken transport.
  bool drop = false;
};

// A JSON answer with the given status and body text.
Answer jsonAnswer(std::string body, int status = 200);

// What the presigned-upload sink saw last: the body is hashed while it
// streams in and never kept.
struct Upload {
  std::string path;  // request path of the PUT
  std::uint64_t size = 0;
  std::string sha256;  // lower-case hex
  std::string contentType;
};

// One fake outside service on its own loopback port (plain http, or https
// with a generated test CA). Each request is first matched against the
// scripted answers (method + exact path without query; `times` uses, -1 =
// forever, latest script wins), otherwise the service's realistic default
// behaviour. A scripted path may be given with or without the base's path:
// on Zernio "/profiles" and "/api/v1/profiles" are the same script.
class FakeService {
 public:
  using Handler = std::function<Answer(const RecordedRequest&)>;

  ~FakeService();
  FakeService(const FakeService&) = delete;
  FakeService& operator=(const FakeService&) = delete;

  std::string base() const;  // e.g. "http://127.0.0.1:41234/api/v1"
  void script(std::string method, std::string path, Answer answer, int times = 1);
  std::vector<RecordedRequest> requests() const;  // everything received, in order
  void clear();                                   // forget scripts and records, restore default data

  // Added beside the contract:
  std::string origin() const;  // scheme://127.0.0.1:port, without the base path
  std::uint16_t port() const;
  // Like `script`, but the answer is computed from the request.
  void scriptHandler(std::string method, std::string path, Handler handler, int times = 1);
  // Recorded requests with this method and path (path with or without the base's path).
  std::vector<RecordedRequest> requests(std::string_view method, std::string_view path) const;
  // The last PUT the upload sink received; size 0 and empty path when none.
  Upload lastUpload() const;
  // Connections accepted so far (in https mode each began with a handshake);
  // `clear` does not reset it.
  std::uint64_t connections() const;
  // Lets another process drive this fake over HTTP (the browser tests do, through
  // the fake_services program): POST /__fake/script with {method, path, status,
  // headers {name: value}, body (text, or any JSON value sent as its text),
  // delayMs, times, drop}; GET /__fake/requests; GET /__fake/upload;
  // POST /__fake/clear. These requests are not recorded. Off unless called.
  void enableControl();

  struct Impl;
  explicit FakeService(std::unique_ptr<Impl> impl);  // made by FakeServices

 private:
  std::unique_ptr<Impl> impl_;
};

// Zernio (base ends "/api/v1"), Gemini (base ends "/v1beta") and the home
// server (base has no path), each a FakeService, started together.
class FakeServices {
 public:
  struct Options {
    bool https = false;
    // With https: the certificates of this folder (ca.pem, server.pem and
    // server.key, as a user's own tools make them) instead of a fresh test CA.
    std::string tlsFiles = {};  // an initializer, so g++ takes {.https = true} without a warning
  };
  // Starts all three; stops in the destructor. (Two constructors instead of a
  // defaulted argument: g++ 12 cannot use a nested struct's member
  // initializers in a default argument of the enclosing class.)
  FakeServices();
  explicit FakeServices(Options options);
  ~FakeServices();
  FakeServices(const FakeServices&) = delete;
  FakeServices& operator=(const FakeServices&) = delete;

  FakeService& zernio();
  FakeService& gemini();
  FakeService& home();
  std::string caFile() const;  // PEM of the test CA in https mode, else ""
  // Presigned upload URLs and thumbnail URLs handed out by zernio()'s default
  // data point at zernio() itself (outside /api/v1), in the same scheme.

  // Added beside the contract. The bytes GET <home>/download/<anything>
  // serves (the update download; data::kDefaultUpdateBytes at first).
  void setUpdateBytes(std::string bytes);
  // Makes POST <home>/api/ping offer these bytes as `version` until home()
  // is cleared: "latest" then holds version, url <home>/download/QalveroAds-
  // <version>, the bytes' real size and SHA-256, notes, and the signature
  // by the test release key (fake_update_key.hpp). Returns that
  // "latest" object as JSON text.
  std::string offerUpdate(std::string version, std::string bytes, std::string notes = "");

 private:
  struct State;
  std::unique_ptr<State> state_;
};

}  // namespace qa::fakes
