// Request bodies of the local API, read by the routes themselves: the first
// byte picks the route, the rest is the body. The program behind them is set
// up (keys, page and ad account chosen) so that every route reaches its
// reading of the body; its outside services are an address that refuses at
// once, so nothing leaves the machine and nothing waits.

#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <memory>

#include "app/app.hpp"
#include "core/store.hpp"
#include "fuzz_support.hpp"
#include "platform/platform.hpp"

using namespace qa;

namespace {

constexpr const char* kToken = "0123456789abcdef0123456789abcdef0123456789abcdef0123456789abcdef";
constexpr const char* kRoutes[] = {
    "/api/check-key",       "/api/keys",
    "/api/business",        "/api/connect",
    "/api/choose-page",     "/api/choose-ad-account",
    "/api/campaign/status", "/api/campaign/budget",
    "/api/media/delete",    "/api/write",
    "/api/check",           "/api/create",
    "/api/advice/ask",
};

class Body : public BodySource {
 public:
  explicit Body(std::string_view text) : text_(text) {}
  Status read(std::uint64_t limit, const std::function<Status(std::string_view)>& sink) override {
    if (text_.size() > limit) {
      over_ = true;
      return fail("request body too large");
    }
    done_ = true;
    return text_.empty() ? Status{} : sink(text_);
  }
  bool overLimit() const override { return over_; }
  bool finished() const override { return done_; }

 private:
  std::string_view text_;
  bool over_ = false;
  bool done_ = false;
};

std::filesystem::path scratchFolder() {
  const std::filesystem::path shm = "/dev/shm";
  std::error_code ec;
  const auto base = std::filesystem::is_directory(shm, ec) ? shm : std::filesystem::temp_directory_path();
  return base / ("qa-fuzz-routes-" + std::to_string(::getpid()));
}

RequestHandler& routes() {
  static RequestHandler handler = [] {
    const auto dir = scratchFolder();
    std::filesystem::remove_all(dir);
    (void)platform::makeOwnerOnlyDirs(dir);
    std::atexit([] {
      std::error_code ec;
      std::filesystem::remove_all(scratchFolder(), ec);
    });
    Config c;
    c.ZernioKeySealed = platform::seal(dir, "zk-fuzz").value_or("");
    c.GeminiKeySealed = platform::seal(dir, "gk-fuzz").value_or("");
    c.Model = "gemini-2.5-flash";
    c.AdsAccountID = "acc-1";
    c.AdAccountID = "act_1";
    c.Currency = "DZD";
    c.PageID = "104857600123456";
    c.business.Name = "shop";
    if (!saveJSON(dir / "config.json", c)) std::abort();
    Settings s;
    s.zernioBase = "http://127.0.0.1:1/api/v1";
    s.geminiBase = "http://127.0.0.1:1/v1beta";
    s.homeBase = "http://127.0.0.1:1";
    static std::unique_ptr<App> app = std::move(NewApp(dir, s).value());
    app->token = kToken;
    app->port = "4321";
    return app->routes();
  }();
  return handler;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  fuzz::Input in(data, size);
  const char* path = kRoutes[in.byte() % std::size(kRoutes)];
  ServerRequest req;
  req.method = "POST";
  req.target = req.path = path;
  req.headers = {{"Host", "127.0.0.1:4321"},
                 {"Cookie", sessionCookieName("4321") + "=" + kToken},
                 {"Origin", "http://127.0.0.1:4321"},
                 {"Content-Type", "application/json"}};
  Body body(in.rest());
  req.setBodySource(&body);
  ServerResponse res;
  routes()(req, res);
  return 0;
}
