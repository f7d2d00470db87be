#pragma once
// An application object wired to the fake services in a throw-away data
// folder, and a way to send it requests through the guard and the route
// table exactly as the page does (without a socket).

#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <memory>
#include <string>

#include "app/app.hpp"
#include "core/json.hpp"
#include "core/log.hpp"
#include "fakes/fake_data.hpp"
#include "fakes/fake_services.hpp"
#include "fakes/fake_update_key.hpp"

namespace qa::testing {

struct Reply {
  int status = 0;
  std::string body;
  Json json() const { return Json::parse(body); }
  std::string error() const { return json().value("error", ""); }
};

// A request body served from memory.
class MemoryBody : public BodySource {
 public:
  explicit MemoryBody(std::string body) : body_(std::move(body)) {}
  Status read(std::uint64_t limit, const std::function<Status(std::string_view)>& sink) override {
    done_ = true;
    if (body_.size() > limit) {
      over_ = true;
      return fail("request body too large");
    }
    return sink(body_);
  }
  bool overLimit() const override { return over_; }
  bool finished() const override { return done_; }

 private:
  std::string body_;
  bool over_ = false;
  bool done_ = false;
};

class AppFixture : public ::testing::Test {
 protected:
  AppFixture() = default;
  // With {.https = true} for what needs secure addresses (presigned uploads).
  explicit AppFixture(fakes::FakeServices::Options options) : fakes(options) {}

  void SetUp() override {
    dir = std::filesystem::temp_directory_path() / ("qa-app-" + std::to_string(::getpid()) + "-" +
                                                    ::testing::UnitTest::GetInstance()->current_test_info()->name());
    std::filesystem::remove_all(dir);
    Settings s;
    s.zernioBase = fakes.zernio().base();
    s.geminiBase = fakes.gemini().base();
    s.homeBase = fakes.home().base();
    s.caFile = fakes.caFile();
    s.updateKey = fakes::updatePublicKeyPem();
    auto made = NewApp(dir, s);
    log::open(dir / "test.log");
    ASSERT_TRUE(made) << made.error().message();
    app = std::move(*made);
    app->token = std::string(64, 'f');
    app->port = "4321";
    handler = app->routes();
  }
  void TearDown() override { std::filesystem::remove_all(dir); }

  Reply call(const std::string& method, const std::string& target, const std::string& body = "",
             const std::string& contentType = "application/json") {
    ServerRequest req;
    req.method = method;
    req.target = target;
    const auto q = target.find('?');
    req.path = target.substr(0, q);
    req.query = q == std::string::npos ? "" : target.substr(q + 1);
    req.headers = {{"Host", "127.0.0.1:" + app->port}, {"Cookie", sessionCookieName(app->port) + "=" + app->token}};
    if (method != "GET") {
      req.headers.emplace_back("Origin", "http://127.0.0.1:" + app->port);
      req.headers.emplace_back("Content-Type", contentType);
    }
    MemoryBody source(body);
    req.setBodySource(&source);
    ServerResponse res;
    handler(req, res);
    if (res.afterSent) res.afterSent();
    return {res.status, res.body};
  }
  Reply get(const std::string& target) { return call("GET", target); }
  Reply post(const std::string& target, const std::string& body) { return call("POST", target, body); }

  // Saves working keys and chooses the fake's page and ad account.
  void connectEverything() {
    ASSERT_EQ(post("/api/keys", R"({"zernioKey":"zk-good","geminiKey":"gk-good"})").status, 200);
    ASSERT_EQ(post("/api/choose-page", Json{{"accountId", std::string(fakes::data::kPageAccountId)}}.dump()).status,
              200);
    ASSERT_EQ(post("/api/choose-ad-account", Json{{"adsAccountId", std::string(fakes::data::kAdsAccountId)},
                                                  {"adAccountId", std::string(fakes::data::kAdAccountId)}}
                                                 .dump())
                  .status,
              200);
  }

  Config stored() { return app->snapshot(); }
  // A copy of the state as it is now.
  State state() const {
    return app->read([](const Config&, const State& s) { return s; });
  }

  // Everything logged since the fixture opened its own log.
  std::string logText() const {
    std::ifstream in(dir / "test.log", std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
  }

  fakes::FakeServices fakes;
  std::filesystem::path dir;
  std::unique_ptr<App> app;
  RequestHandler handler;
};

}  // namespace qa::testing
