// The Zernio transport and account calls against the fake Zernio service
// over loopback, through the real HTTP client.

#include "zernio/zernio.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "fakes/fake_data.hpp"
#include "fakes/fake_services.hpp"

namespace qa {
namespace {

using namespace std::chrono_literals;

// All clients in these tests share this key, so the Authorization header can be compared in full.
constexpr const char* kKey = "zk_live_test_0123456789";

// client() makes a new client each time, while the scripts and the request log live in the fake,
// which is new for each test. The HTTP client's own limit is 120 seconds, far longer than any
// delay scripted here, so a short deadline has to come from the Context.
class ZernioAgainstFake : public ::testing::Test {
 protected:
  Zernio client() { return Zernio(http, fake().base(), kKey); }
  fakes::FakeService& fake() { return services.zernio(); }

  fakes::FakeServices services;
  std::shared_ptr<net::Client> http = net::makeClient({.timeout = 120s, .caFile = ""});
};

TEST_F(ZernioAgainstFake, RateLimitWaitsAtLeastThirtySeconds) {
  struct Case {
    std::vector<net::Header> headers;
    std::chrono::seconds wait;
  };
  // The wait is the larger of 30 seconds and Retry-After: 5 becomes 30, while 120 stays 120. The
  // date form of the header is not read and gives 30 as well. There is no upper cap at a day:
  // 86400 passes unchanged.
  const std::vector<Case> cases = {
      {{}, 30s},
      {{{"Retry-After", "5"}}, 30s},
      {{{"Retry-After", "120"}}, 120s},
      {{{"Retry-After", "Wed, 21 Oct 2026 07:28:00 GMT"}}, 30s},
      {{{"Retry-After", "86400"}}, 86400s},
  };
  for (const auto& c : cases) {
    // The error body must not turn a rate limit into a plain refusal.
    fake().script("GET", "/profiles", {.status = 429, .headers = c.headers, .body = R"({"error":"slow down"})"});
    auto r = client().defaultProfile(Context::background());
    ASSERT_FALSE(r.has_value());
    const auto* rl = r.error().find<RateLimited>();
    // find() returns a null pointer for another kind of error, so the test must stop here before
    // rl is used.
    ASSERT_NE(rl, nullptr) << r.error().message();
    EXPECT_EQ(rl->service, "Zernio");
    EXPECT_EQ(rl->wait, c.wait);
    EXPECT_EQ(r.error().find<HTTPError>(), nullptr);
  }
  fake().script("GET", "/profiles", {.status = 429, .headers = {{"Retry-After", "120"}}, .body = ""});
  auto r = client().defaultProfile(Context::background());
  ASSERT_FALSE(r.has_value());
  // The sentence for the user states the wait in seconds, taken from the same value as rl->wait.
  EXPECT_EQ(problem("Zernio", r.error()), "بلغ Zernio حدّه مؤقتًا. أعد المحاولة بعد 120 ثانية.");
}

TEST_F(ZernioAgainstFake, RefusalsBecomeHTTPErrorsWithTheBodysMessage) {
  struct Case {
    int status;
    std::string body;
    std::string message;
    std::string code, reason, dashboard;
  };
  // The message is picked in order: platformError's error_user_msg beats both its own message and
  // the one in "error". A param is added in brackets to a message, giving "x (budget)", but alone
  // it yields just the status phrase. HTML and empty bodies use the phrase as well, and 599 has
  // none, so its message stays empty. A 302 is a refusal like the others.
  const std::vector<Case> cases = {
      {400, R"({"error":"Budget too low"})", "Budget too low", "", "", ""},
      {400,
       R"({"error":{"message":"x"},"param":"budget","code":"invalid","reason":"bad_budget","dashboard_url":"https://zernio.com/d"})",
       "x (budget)", "invalid", "bad_budget", "https://zernio.com/d"},
      {400, R"({"param":"budget"})", "Bad Request", "", "", ""},
      {400, R"({"platformError":{"error_user_msg":"Meta says no","message":"m"},"error":{"message":"e"}})",
       "Meta says no", "", "", ""},
      {402, R"({"reason":"ads_addon_required"})", "Payment Required", "", "ads_addon_required", ""},
      {500, "<html><body><h1>500</h1></body></html>", "Internal Server Error", "", "", ""},
      {404, "", "Not Found", "", "", ""},
      {599, "", "", "", "", ""},
      {302, "", "Found", "", "", ""},
  };
  for (const auto& c : cases) {
    fake().script("GET", "/accounts", {.status = c.status, .headers = {}, .body = c.body});
    auto r = client().Accounts(Context::background());
    ASSERT_FALSE(r.has_value()) << c.body;
    const auto* he = r.error().find<HTTPError>();
    ASSERT_NE(he, nullptr) << c.body;
    EXPECT_EQ(he->status, c.status);
    EXPECT_EQ(he->message, c.message) << c.body;
    EXPECT_EQ(he->code, c.code);
    EXPECT_EQ(he->reason, c.reason);
    EXPECT_EQ(he->dashboardURL, c.dashboard);
  }
  // No phrase and no body: the error text names the status.
  fake().script("GET", "/accounts", {.status = 599, .headers = {}, .body = ""});
  auto r = client().Accounts(Context::background());
  ASSERT_FALSE(r.has_value());
  // HTTPError::message is empty for this answer, as the last loop showed for 599; the number is
  // put in only when the error is turned into text.
  EXPECT_EQ(r.error().message(), "HTTP 599");
  EXPECT_EQ(problem("Zernio", r.error()), "HTTP 599");

  fake().script("GET", "/accounts",
                fakes::jsonAnswer(R"({"reason":"ads_addon_required","message":"Enable ads"})", 403));
  r = client().Accounts(Context::background());
  ASSERT_FALSE(r.has_value());
  // The reason ads_addon_required has a sentence of its own, with the service's message added at
  // the end. Other refusals show just the message, as "HTTP 599" did above.
  EXPECT_EQ(problem("Zernio", r.error()), "يطلب Zernio تفعيل الإعلانات (Ads add-on) أو إكمال الفوترة: Enable ads");
}

TEST_F(ZernioAgainstFake, LongMessagesAreCutTo500BytesWithoutSplittingALetter) {
  fake().script("GET", "/accounts", fakes::jsonAnswer(Json{{"message", std::string(600, 'x')}}.dump(), 400));
  auto r = client().Accounts(Context::background());
  ASSERT_FALSE(r.has_value());
  // One byte per letter here, so the cut falls exactly at 500.
  EXPECT_EQ(r.error().find<HTTPError>()->message, std::string(500, 'x'));

  // 1 + 2·300 bytes: byte 500 falls inside a two-byte letter.
  std::string arabic = "x";
  for (int i = 0; i < 300; ++i) arabic += "م";
  fake().script("GET", "/accounts", fakes::jsonAnswer(Json{{"message", arabic}}.dump(), 400));
  r = client().Accounts(Context::background());
  ASSERT_FALSE(r.has_value());
  // The letters start at odd offsets, so one starts at 499 and would need byte 500 too. The cut
  // moves back to 499 bytes: the "x" and 249 whole letters of two bytes.
  EXPECT_EQ(r.error().find<HTTPError>()->message, arabic.substr(0, 499));
}

TEST_F(ZernioAgainstFake, SuccessBodiesAndTheAnswerTarget) {
  const Json body = {{"a", 1}};
  Json answer = {{"kept", true}};
  // A 204 has nothing to decode, so the call succeeds and the target keeps what it held. Callers
  // that reuse a target must expect the old value there.
  fake().script("POST", "/echo", {.status = 204, .headers = {}, .body = ""});
  ASSERT_TRUE(client().call(Context::background(), "POST", "/echo", {}, &body, &answer));
  EXPECT_EQ(answer, Json({{"kept", true}}));

  fake().script("POST", "/echo", {.status = 200, .headers = {}, .body = "not json"});
  // With a target the body has to be JSON. Failing to read it is an error but not a refusal, so no
  // HTTPError is found and the user gets the general connection sentence.
  auto st = client().call(Context::background(), "POST", "/echo", {}, &body, &answer);
  ASSERT_FALSE(st.has_value());
  EXPECT_EQ(st.error().find<HTTPError>(), nullptr);
  EXPECT_EQ(problem("Zernio", st.error()), "تعذّر الاتصال بـ Zernio. تحقق من الإنترنت وأعد المحاولة.");

  // Without a target the body is not looked at.
  fake().script("POST", "/echo", {.status = 200, .headers = {}, .body = "not json"});
  EXPECT_TRUE(client().call(Context::background(), "POST", "/echo", {}, &body));
}

TEST_F(ZernioAgainstFake, FramesKeyJSONAndExtraHeaders) {
  const Json body = {{"name", "x"}};
  fake().script("POST", "/echo", fakes::jsonAnswer("{}"));
  fake().script("GET", "/echo", fakes::jsonAnswer("{}"));
  // The extra names are in lower case on purpose for the checks below: "accept" must still replace
  // the client's own Accept.
  ASSERT_TRUE(client().call(Context::background(), "POST", "/echo",
                            {{"idempotency-key", "k1"}, {"accept", "text/plain"}}, &body));
  ASSERT_TRUE(client().call(Context::background(), "GET", "/echo"));
  const auto sent = fake().requests();
  ASSERT_EQ(sent.size(), 2u);
  EXPECT_EQ(sent[0].header("Authorization"), std::string("Bearer ") + kKey);
  EXPECT_EQ(sent[0].header("Content-Type"), "application/json");
  EXPECT_EQ(sent[0].header("Idempotency-Key"), "k1");
  EXPECT_EQ(sent[0].header("Accept"), "text/plain");  // an extra header replaces the default
  EXPECT_EQ(Json::parse(sent[0].body), body);
  EXPECT_EQ(sent[1].header("Accept"), "application/json");
  // A call without a body announces no content type either.
  EXPECT_EQ(sent[1].header("Content-Type"), "");
  EXPECT_EQ(sent[1].body, "");
}

TEST_F(ZernioAgainstFake, DefaultProfileIsTheLastMarkedDefaultElseTheFirst) {
  struct Case {
    const char* body;
    const char* id;
  };
  // In the first case both B and C are marked, and the later one, C, wins. In the second nobody is
  // marked, so the first profile is taken; a missing isDefault counts the same as false.
  const std::vector<Case> cases = {
      {R"({"profiles":[{"_id":"A"},{"_id":"B","isDefault":true},{"_id":"C","isDefault":true}]})", "C"},
      {R"({"profiles":[{"_id":"A","isDefault":false},{"_id":"B"}]})", "A"},
  };
  for (const auto& c : cases) {
    fake().script("GET", "/profiles", fakes::jsonAnswer(c.body));
    auto id = client().defaultProfile(Context::background());
    ASSERT_TRUE(id.has_value()) << id.error().message();
    EXPECT_EQ(*id, c.id);
  }
  // An empty list is an error, not an empty id, so a sign-in address is never requested for no
  // profile. That is why the text speaks of the sign-in link.
  fake().script("GET", "/profiles", fakes::jsonAnswer(R"({"profiles":[]})"));
  auto none = client().defaultProfile(Context::background());
  ASSERT_FALSE(none.has_value());
  EXPECT_EQ(none.error().message(), "Zernio returned no sign-in link");

  // The scripted answer is used up, so this call gets the fake's own list.
  auto real = client().defaultProfile(Context::background());
  ASSERT_TRUE(real.has_value());
  EXPECT_EQ(*real, fakes::data::kProfileId);
}

TEST_F(ZernioAgainstFake, SignInAddressesAskForTheDefaultProfileAndMustBeSecure) {
  // The return address holds colons and slashes, which must be escaped to stay within
  // redirect_url: "://" is sent as %3A%2F%2F.
  const std::string back = "http://127.0.0.1:4321/connected";
  auto page = client().PageConnectURL(Context::background(), back);
  ASSERT_TRUE(page.has_value()) << page.error().message();
  EXPECT_TRUE(page->starts_with("https://"));
  auto ads = client().AdsConnectURL(Context::background(), "", back);
  ASSERT_TRUE(ads.has_value()) << ads.error().message();
  auto adsWithPage = client().AdsConnectURL(Context::background(), std::string(fakes::data::kPageId), back);
  ASSERT_TRUE(adsWithPage.has_value()) << adsWithPage.error().message();

  const auto sent = fake().requests("GET", "/connect/facebook");
  ASSERT_EQ(sent.size(), 1u);
  const std::string profile(fakes::data::kProfileId);
  EXPECT_EQ(sent[0].target, "/api/v1/connect/facebook?profileId=" + profile +
                                "&redirect_url=http%3A%2F%2F127.0.0.1%3A4321%2Fconnected");
  const auto sentAds = fake().requests("GET", "/connect/facebook/ads");
  ASSERT_EQ(sentAds.size(), 2u);
  // The whole target is compared, so it also proves that an empty page id leaves pageId out of the
  // query altogether.
  EXPECT_EQ(sentAds[0].target, "/api/v1/connect/facebook/ads?loginMode=business&permissionLevel=full&profileId=" +
                                   profile + "&redirect_url=http%3A%2F%2F127.0.0.1%3A4321%2Fconnected");
  EXPECT_EQ(sentAds[1].query("pageId"), fakes::data::kPageId);

  for (const char* url : {"http://zernio.com/oauth", "ftp://x/y", "https:/", "HTTPS://zernio.com", ""}) {
    fake().script("GET", "/connect/facebook", fakes::jsonAnswer(Json{{"authUrl", url}}.dump()));
    auto r = client().PageConnectURL(Context::background(), back);
    ASSERT_FALSE(r.has_value()) << url;
    EXPECT_EQ(r.error().message(), "Zernio returned no sign-in link");
  }
}

TEST_F(ZernioAgainstFake, AccountsCarryPageIdsAndNames) {
  auto accounts = client().Accounts(Context::background());
  ASSERT_TRUE(accounts.has_value()) << accounts.error().message();
  // The flags keep the loop honest: if neither account were listed, no check inside it would run
  // and the test would still pass.
  bool sawPage = false, sawAds = false;
  for (const auto& a : *accounts) {
    if (a.ID == fakes::data::kPageAccountId) {
      sawPage = true;
      EXPECT_EQ(a.PageID(), fakes::data::kPageId);
      EXPECT_EQ(a.Name(), fakes::data::kPageName);
    }
    if (a.ID == fakes::data::kAdsAccountId) {
      sawAds = true;
      EXPECT_EQ(a.Platform, "metaads");
      EXPECT_EQ(a.Name(), fakes::data::kAdsAccountName);
    }
  }
  EXPECT_TRUE(sawPage);
  EXPECT_TRUE(sawAds);
}

TEST_F(ZernioAgainstFake, DeadlineBecomesTheLateSentence) {
  // The answer is held back for 3 seconds and the Context allows 200 milliseconds, so the call
  // ends by its deadline, long before the client's own 120 seconds.
  fake().script("GET", "/accounts", {.status = 200, .headers = {}, .body = "{}", .delay = 3s});
  const Context ctx = Context::background().withTimeout(200ms);
  auto r = client().Accounts(ctx);
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(problem("Zernio", r.error()), "تأخر Zernio في الرد. أعد المحاولة.");
}

TEST_F(ZernioAgainstFake, PresignNeedsSecureAddresses) {
  // The plain-http fake hands out http:// addresses, which are refused.
  auto r = client().Presign(Context::background(), "clip.mp4", "video/mp4", 1234);
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().message(), "Zernio gave no upload address");
  const auto sent = fake().requests("POST", "/media/presign");
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(Json::parse(sent[0].body), Json::parse(R"({"filename":"clip.mp4","contentType":"video/mp4","size":1234})"));

  // Now the upload address is secure and the public one is not. It is still refused, so both must
  // be https.
  fake().script("POST", "/media/presign",
                fakes::jsonAnswer(R"({"uploadUrl":"https://up.example/x","publicUrl":"http://cdn.example/x"})"));
  r = client().Presign(Context::background(), "clip.mp4", "video/mp4", 1234);
  ASSERT_FALSE(r.has_value());
}

class ZernioOverTLS : public ::testing::Test {
 protected:
  void SetUp() override {
    file = std::filesystem::temp_directory_path() /
           ("zernio-put-" + std::to_string(::testing::UnitTest::GetInstance()->random_seed()) + "-" +
            std::to_string(reinterpret_cast<std::uintptr_t>(this)) + ".mp4");
    // Binary mode keeps the size at exactly 200000 bytes, as line ends are not translated. The
    // stream is closed when SetUp returns, so the file is complete before a test sends it.
    std::ofstream out(file, std::ios::binary);
    // The cast keeps the low eight bits: 0, 7, 14 and so on, wrapping at 37, where 259 becomes 3.
    // As 7 is odd, each run of 256 bytes holds every byte value once, zeros and line ends
    // included.
    for (int i = 0; i < 200000; ++i) out.put(static_cast<char>(i * 7));
  }
  void TearDown() override { std::filesystem::remove(file); }

  // This must stay above http, because members are initialised in order of declaration and the
  // client's caFile is read from the running services.
  fakes::FakeServices services{fakes::FakeServices::Options{.https = true}};
  std::shared_ptr<net::Client> http = net::makeClient({.timeout = 120s, .caFile = services.caFile()});
  std::filesystem::path file;
};

TEST_F(ZernioOverTLS, PresignThenPutStreamsTheFileWithoutTheKey) {
  const Zernio z(http, services.zernio().base(), kKey);
  // The size given here is the length of the file that SetUp wrote; change the two together.
  auto up = z.Presign(Context::background(), "clip.mp4", "video/mp4", 200000);
  ASSERT_TRUE(up.has_value()) << up.error().message();
  EXPECT_TRUE(up->UploadURL.starts_with("https://"));
  EXPECT_TRUE(up->PublicURL.starts_with("https://"));

  // The fake refuses an upload that carries an Authorization header or the
  // wrong content type.
  auto st = PutFile(Context::background(), up->UploadURL, "video/mp4", file, services.caFile());
  // PutFile is a free function that gets neither the Zernio object nor the shared HTTP client. It
  // therefore has no key to send, and it needs the CA file passed to it to accept the fake's
  // certificate.
  ASSERT_TRUE(st.has_value()) << st.error().message();
  // Read before the two refused uploads that follow, so it describes the one that went through.
  const auto last = services.zernio().lastUpload();
  EXPECT_EQ(last.size, 200000u);
  EXPECT_EQ(last.contentType, "video/mp4");

  // The address was signed for video/mp4, so another type is turned away even though the address
  // itself is good.
  auto refused = PutFile(Context::background(), up->UploadURL, "image/png", file, services.caFile());
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error().message(), "upload refused: HTTP 403");

  // This address was never handed out by Presign. It fails with the same text as a wrong type, so
  // the message alone does not tell the two apart.
  auto neverSigned = PutFile(Context::background(), services.zernio().origin() + "/uploads/nope/x.mp4", "video/mp4",
                             file, services.caFile());
  ASSERT_FALSE(neverSigned.has_value());
  EXPECT_EQ(neverSigned.error().message(), "upload refused: HTTP 403");
}

}  // namespace
}  // namespace qa
