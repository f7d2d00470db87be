// The home server's side of a check-in: a request as it arrives on the
// socket, read by Beast's parser within the home server's limits, then
// answered by the service (the body's checks, the offer over a small release
// store with a withdrawn release and an endorsement, the answer's assembly).
// The first byte chooses: 0 the input is the whole request, else it is the
// body of a POST /api/ping. The store keeps nothing.

#include <unistd.h>

#include <boost/beast/http.hpp>
#include <filesystem>
#include <fstream>
#include <memory>

#include "fuzz_support.hpp"
#include "home/releases.hpp"
#include "home/service.hpp"
#include "home/signing.hpp"

using namespace qa;
using namespace qa::home;
namespace http = boost::beast::http;
namespace fs = std::filesystem;

namespace {

// Every call succeeds with an empty result, so the service finds no earlier installation for any
// request and no input leaves a record behind for the next.
class NoStore final : public CheckInStore {
 public:
  Status recordAll(const std::vector<Recorded>&) override { return {}; }
  Result<std::optional<Installation>> find(const std::string&) override { return std::optional<Installation>(); }
  Result<std::vector<VersionCount>> stats(UnixSeconds, UnixSeconds) override { return std::vector<VersionCount>(); }
  Result<std::vector<OutcomeCount>> outcomes(const std::string&, const std::string&) override {
    return std::vector<OutcomeCount>();
  }
  Result<std::int64_t> prune(UnixSeconds) override { return 0; }
};

// Hands over the whole body in a single sink call. It only views the text, so the string behind it
// must outlive it.
class Body final : public BodySource {
 public:
  explicit Body(std::string_view body) : body_(body) {}
  Status read(std::uint64_t limit, const std::function<Status(std::string_view)>& sink) override {
    // A body of exactly limit bytes still passes. The flag is set before failing so that overLimit
    // can tell this refusal from an error returned by the sink.
    if (body_.size() > limit) {
      over_ = true;
      return fail("request body too large");
    }
    return body_.empty() ? Status{} : sink(body_);
  }
  bool overLimit() const override { return over_; }
  bool finished() const override { return true; }

 private:
  std::string_view body_;
  bool over_ = false;
};

// Built on the first input and reused for all later ones, since key generation and publishing are
// too slow to repeat. It is deliberately never deleted, so no destructor runs at exit. The process
// id in the folder name keeps parallel fuzzing processes apart.
Service& service() {
  static Service* s = [] {
    const fs::path dir = fs::temp_directory_path() / ("qa-fuzz-home-" + std::to_string(::getpid()));
    fs::create_directories(dir / "in");
    (void)makeKeyPair(dir / "release.pem", dir / "release.pub.pem");
    for (const char* version : {"1.0.1", "1.2"}) {
      const fs::path file = dir / "in" / version / "QalveroAds";
      fs::create_directories(file.parent_path());
      // The temporary stream closes at the end of this statement, so the file is complete before
      // publish is given its path.
      std::ofstream(file) << "release " << version;
      (void)publish(dir / "data", PublishOptions{"linux", version, dir / "release.pem", "n", 50, file});
    }
    (void)withdraw(dir / "data", "linux", "1.2", Withdrawal{1, "halted"});
    fs::create_directories(dir / "data" / "keys");
    std::ofstream(dir / "data" / "keys" / "a.json") << R"({"pem":"P","endorsedBy":"k","signature":"s"})";
    ServiceOptions options{dir / "data", "https://home.example"};
    options.nextCheckIn = 900;
    options.recorder.capacity = 1000;
    return new Service(std::move(options), std::make_unique<NoStore>());
  }();
  return *s;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  fuzz::Input in(data, size);
  // An empty input also yields 0 here; the parser then has no finished header and the run ends
  // early.
  const bool whole = in.byte() == 0;
  ServerRequest req;
  std::string body;
  if (whole) {
    http::request_parser<http::string_body> parser;
    // The limits must be in place before put, which applies them while parsing.
    parser.header_limit(8 * 1024);
    parser.body_limit(kCheckInLimit);
    // Without eager, put would stop after the header and the body would stay empty.
    parser.eager(true);
    boost::beast::error_code ec;
    parser.put(boost::asio::buffer(in.rest().data(), in.rest().size()), ec);
    // A request cut off inside its body goes on with what arrived: with Content-Length 10 and 4
    // bytes sent, the body is those 4 bytes. One cut off inside its header is dropped below.
    if (ec && ec != http::error::need_more) return 0;
    if (!parser.is_header_done()) return 0;
    const auto& msg = parser.get();
    req.method = std::string(msg.method_string());
    req.target = std::string(msg.target());
    // "/api/ping?a=1" gives path "/api/ping" and query "a=1". Without a '?', substr takes the
    // whole target as path, while the query needs its own case because npos + 1 wraps to 0 and
    // would copy the target.
    const auto q = req.target.find('?');
    req.path = req.target.substr(0, q);
    req.query = q == std::string::npos ? std::string() : req.target.substr(q + 1);
    for (const auto& field : msg)
      req.headers.emplace_back(std::string(field.name_string()), std::string(field.value()));
    body = msg.body();
  } else {
    req.method = "POST";
    req.target = req.path = "/api/ping";
    body = std::string(in.rest());
  }
  // The request keeps a pointer to source, which views body, so both must live until handle
  // returns.
  Body source(body);
  req.setBodySource(&source);
  ServerResponse res;
  service().handle(req, res);
  return 0;
}
