// The fakes themselves, where other tests rely on them: scripting, recording,
// delays and dropped connections, the streaming upload sink, https with the
// generated CA, and the stateful parts of the default data. Requests go
// through libcurl directly so these tests do not depend on the program's own
// client.

#include <curl/curl.h>
#include <gtest/gtest.h>

#include <atomic>
#include <filesystem>
#include <nlohmann/json.hpp>
#include <string>
#include <thread>
#include <vector>

#include "fakes/fake_data.hpp"
#include "fakes/fake_services.hpp"
#include "fakes/fake_update_key.hpp"
#include "platform/platform.hpp"
#include "update/offer_signature.hpp"

namespace qa::fakes {
namespace {

using namespace std::chrono_literals;
using Json = nlohmann::json;

// code is the transport result and status the HTTP one. They are separate because a timeout or
// dropped connection yields no HTTP status, which leaves status at 0.
struct Reply {
  CURLcode code = CURLE_OK;
  long status = 0;
  std::string body;
  std::string headers;  // raw header lines
};

// An aggregate with defaults, so a test names just the fields it needs with designated
// initializers. These must follow the declaration order here, so moving a field breaks the
// callers.
struct Call {
  std::string method = "GET";
  std::string url{};
  std::vector<std::string> headers{};
  std::string body{};
  std::string caFile{};
  long timeoutMs = 20000;
  // Takes precedence over body: when it is above zero, body is ignored.
  std::size_t streamBytes = 0;  // when set, a generated body of this size is streamed
};

// Byte i depends only on its position, so the same content can be made in one piece here and in
// chunks by Curl::produce. For example, byte 2 is 262 & 0xff = 6. The i / 977 term breaks the
// 256-byte cycle that i * 131 alone would have, so a lost or swapped block changes the hash.
std::string generated(std::size_t n) {
  std::string s(n, '\0');
  for (std::size_t i = 0; i < n; ++i) s[i] = static_cast<char>((i * 131 + i / 977) & 0xff);
  return s;
}

// Owns one libcurl easy handle. Copying is deleted because two owners would clean up the same
// handle. An object must not be used from two threads at once.
class Curl {
 public:
  Curl() : h_(curl_easy_init()) {}
  ~Curl() { curl_easy_cleanup(h_); }
  Curl(const Curl&) = delete;
  Curl& operator=(const Curl&) = delete;

  // The same handle keeps its connection between calls (keep-alive).
  Reply perform(const Call& c) {
    Reply r;
    // Reset drops the previous call's options, including its pointers into that call's locals, but
    // keeps open connections. Without it a PUT's upload settings would leak into a later GET.
    curl_easy_reset(h_);
    curl_easy_setopt(h_, CURLOPT_URL, c.url.c_str());
    curl_easy_setopt(h_, CURLOPT_CUSTOMREQUEST, c.method.c_str());
    curl_easy_setopt(h_, CURLOPT_TIMEOUT_MS, c.timeoutMs);
    // Keeps libcurl from using signals for timeouts, which matters when several threads run
    // transfers.
    curl_easy_setopt(h_, CURLOPT_NOSIGNAL, 1L);
    curl_easy_setopt(h_, CURLOPT_WRITEFUNCTION, &Curl::collect);
    curl_easy_setopt(h_, CURLOPT_WRITEDATA, &r.body);
    curl_easy_setopt(h_, CURLOPT_HEADERFUNCTION, &Curl::collect);
    curl_easy_setopt(h_, CURLOPT_HEADERDATA, &r.headers);
    // When no file is named, libcurl's default trust store stays in force; verification is not
    // switched off.
    if (!c.caFile.empty()) curl_easy_setopt(h_, CURLOPT_CAINFO, c.caFile.c_str());
    curl_slist* list = nullptr;
    // Append returns the head of the list, which stays null when there are no headers. libcurl
    // does not copy the list, so it can be freed only after the transfer.
    for (const auto& h : c.headers) list = curl_slist_append(list, h.c_str());
    curl_easy_setopt(h_, CURLOPT_HTTPHEADER, list);
    // Declared outside the branch because libcurl keeps its address and the read callback advances
    // it during the transfer.
    Stream stream{c.streamBytes, 0};
    if (c.streamBytes > 0) {
      // Upload mode would send a PUT by itself; the custom request set above still decides the
      // method name. The known size lets libcurl announce a Content-Length.
      curl_easy_setopt(h_, CURLOPT_UPLOAD, 1L);
      curl_easy_setopt(h_, CURLOPT_INFILESIZE_LARGE, static_cast<curl_off_t>(c.streamBytes));
      curl_easy_setopt(h_, CURLOPT_READFUNCTION, &Curl::produce);
      curl_easy_setopt(h_, CURLOPT_READDATA, &stream);
    } else if (!c.body.empty() || c.method == "POST" || c.method == "PUT") {
      // POST and PUT come here even with an empty body, so that they are sent with a zero-length
      // body. libcurl keeps only the pointer, which is fine because c outlives the transfer. The
      // explicit size on the next line keeps zero bytes in the body from ending it early.
      curl_easy_setopt(h_, CURLOPT_POSTFIELDS, c.body.c_str());
      curl_easy_setopt(h_, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(c.body.size()));
    }
    r.code = curl_easy_perform(h_);
    // Read whether or not the transfer succeeded; it gives 0 if no response line arrived.
    curl_easy_getinfo(h_, CURLINFO_RESPONSE_CODE, &r.status);
    curl_slist_free_all(list);
    return r;
  }

 private:
  struct Stream {
    std::size_t total, sent;
  };
  // Serves both body and headers, and may be called many times for one reply, hence the append.
  // Returning anything but the full byte count would make libcurl abort the transfer.
  static std::size_t collect(char* data, std::size_t size, std::size_t n, void* out) {
    static_cast<std::string*>(out)->append(data, size * n);
    return size * n;
  }
  // Fills at most what libcurl asks for and continues from the bytes already sent, so the content
  // does not depend on chunk sizes. Once everything is sent it returns 0, which ends the upload.
  // The formula must stay identical to generated(), or the digest comparison in the upload test
  // fails.
  static std::size_t produce(char* buf, std::size_t size, std::size_t n, void* in) {
    auto* s = static_cast<Stream*>(in);
    const std::size_t count = std::min(size * n, s->total - s->sent);
    for (std::size_t i = 0; i < count; ++i) {
      const std::size_t at = s->sent + i;
      buf[i] = static_cast<char>((at * 131 + at / 977) & 0xff);
    }
    s->sent += count;
    return count;
  }
  CURL* h_;
};

// Uses a new handle, so each call opens its own connection. Code that needs keep-alive has to hold
// a Curl and call perform() repeatedly.
Reply fetch(const Call& c) {
  Curl curl;
  return curl.perform(c);
}

std::string sha256(const std::string& s) {
  platform::Sha256 h;
  h.update(s);
  return h.finishHex();
}

const std::string kAuth = "Authorization: Bearer test-key";
const std::string kJson = "Content-Type: application/json";

// GoogleTest builds a new fixture object for each test, so scripts, records and stateful data do
// not carry over from one test to the next.
class FakesTest : public ::testing::Test {
 protected:
  FakeServices fakes;
};

TEST_F(FakesTest, ScriptsMatchByMethodAndPathLatestFirstAndCountTheirUses) {
  FakeService& z = fakes.zernio();
  z.script("GET", "/profiles", jsonAnswer(R"({"n":"forever"})", 201), -1);
  // The newer script wins while it has uses left: two calls get 202, then the older one, with -1
  // for no limit, answers 201 to the rest. The full path and the one relative to the base name the
  // same route.
  z.script("GET", "/api/v1/profiles", jsonAnswer(R"({"n":"twice"})", 202), 2);  // the same path, with the base
  z.script("POST", "/profiles", jsonAnswer(R"({"n":"post"})", 203));

  std::vector<long> seen;
  // The query differs in each call and still matches, so scripts are compared by path without the
  // query.
  for (int i = 0; i < 4; ++i) seen.push_back(fetch({.url = z.base() + "/profiles?x=" + std::to_string(i)}).status);
  EXPECT_EQ(seen, (std::vector<long>{202, 202, 201, 201}));

  // Another method has its own script, used once; then the default answers.
  EXPECT_EQ(fetch({.method = "POST", .url = z.base() + "/profiles", .headers = {kAuth}, .body = "{}"}).status, 203);
  // The one use is spent, and the default data has no POST for this path, so it answers 404. The
  // unlimited GET script does not step in.
  EXPECT_EQ(fetch({.method = "POST", .url = z.base() + "/profiles", .headers = {kAuth}, .body = "{}"}).status, 404);

  // clear() forgets scripts and records; the default data answers again.
  z.clear();
  EXPECT_TRUE(z.requests().empty());
  const Reply d = fetch({.url = z.base() + "/profiles", .headers = {kAuth}});
  EXPECT_EQ(d.status, 200);
  EXPECT_EQ(Json::parse(d.body)["profiles"][0]["_id"], data::kProfileId);
}

TEST_F(FakesTest, RecordsEveryRequestInOrderWithTargetHeadersAndBody) {
  FakeService& g = fakes.gemini();
  g.script("POST", "/models/m:generateContent", jsonAnswer("{}"));
  const std::string body = "{\"a\":\"é\"}";
  fetch({.method = "POST",
         .url = g.base() + "/models/m:generateContent?alt=json&k=%C3%A9",
         .headers = {kJson, "X-Goog-Api-Key: secret"},
         .body = body});
  fetch({.url = g.base() + "/models?pageSize=200"});

  const auto all = g.requests();
  ASSERT_EQ(all.size(), 2u);
  EXPECT_EQ(all[0].method, "POST");
  EXPECT_EQ(all[0].target, "/v1beta/models/m:generateContent?alt=json&k=%C3%A9");
  EXPECT_EQ(all[0].path(), "/v1beta/models/m:generateContent");
  EXPECT_EQ(all[0].query("k"), "é");
  // Header names are found regardless of case, and an absent header reads as an empty string, not
  // as an error.
  EXPECT_EQ(all[0].header("x-goog-api-key"), "secret");
  EXPECT_EQ(all[0].header("Absent"), "");
  EXPECT_EQ(all[0].body, body);
  // Sizes are in bytes: this body has nine characters, but é takes two bytes, so the size is 10.
  EXPECT_EQ(all[0].bodySize, body.size());
  EXPECT_EQ(all[1].target, "/v1beta/models?pageSize=200");

  EXPECT_EQ(g.requests("GET", "/models").size(), 1u);
  EXPECT_EQ(g.requests("GET", "/v1beta/models").size(), 1u);
  // The path was requested, but with POST; the method filter has to exclude it.
  EXPECT_TRUE(g.requests("GET", "/models/m:generateContent").empty());
}

TEST_F(FakesTest, DelayedAndDroppedAnswers) {
  FakeService& h = fakes.home();
  // A client that gives up before the scripted delay ends sees a timeout; the
  // request was recorded before the wait. The destructor does not wait the
  // delay out.
  h.script("POST", "/api/ping", {.status = 200, .headers = {}, .body = "{}", .delay = 30s});
  // The client gives up after 300 ms while the answer waits 30 s. The record is checked right
  // after the timeout, which works because recording does not wait for the answer.
  const Reply slow = fetch({.method = "POST", .url = h.base() + "/api/ping", .body = "{}", .timeoutMs = 300});
  EXPECT_EQ(slow.code, CURLE_OPERATION_TIMEDOUT);
  EXPECT_EQ(h.requests().size(), 1u);

  // A short delay still answers.
  h.script("GET", "/x", {.status = 204, .headers = {}, .body = "", .delay = 50ms});
  EXPECT_EQ(fetch({.url = h.base() + "/x"}).status, 204);

  Answer drop;
  drop.drop = true;
  h.script("GET", "/gone", drop);
  const Reply gone = fetch({.url = h.base() + "/gone"});
  // The exact error is left open, since a closed connection can surface as different libcurl
  // codes. What must hold is that the call fails and no HTTP status arrived.
  EXPECT_NE(gone.code, CURLE_OK);
  EXPECT_EQ(gone.status, 0);
}

// The program fake_services lets browser tests script it over HTTP.
TEST_F(FakesTest, ControlRoutesScriptAndReportOverHttp) {
  FakeService& z = fakes.zernio();
  EXPECT_EQ(fetch({.method = "POST", .url = z.origin() + "/__fake/clear", .body = "{}"}).status,
            404);  // off by default
  // Starts the records afresh, so that the probe above cannot count towards the single request
  // expected below.
  z.clear();

  // From here on the control routes sit at the origin, outside the service's base path, which
  // keeps them apart from the service's own routes.
  z.enableControl();
  // The same settings as a script() call, as JSON. The path is again relative to the base, and the
  // body is given as a JSON value rather than as text.
  const Json script = {{"method", "GET"},
                       {"path", "/profiles"},
                       {"status", 429},
                       {"headers", {{"Retry-After", "7"}}},
                       {"body", {{"error", "slow down"}}},
                       {"times", 1}};
  ASSERT_EQ(fetch({.method = "POST", .url = z.origin() + "/__fake/script", .body = script.dump()}).status, 200);
  const Reply limited = fetch({.url = z.base() + "/profiles", .headers = {kAuth}});
  EXPECT_EQ(limited.status, 429);
  EXPECT_NE(limited.headers.find("Retry-After: 7"), std::string::npos);
  EXPECT_EQ(Json::parse(limited.body), Json::parse(R"({"error":"slow down"})"));

  const Json seen = Json::parse(fetch({.url = z.origin() + "/__fake/requests"}).body);
  ASSERT_EQ(seen.size(), 1u);  // control requests are not recorded
  EXPECT_EQ(seen[0]["target"], "/api/v1/profiles");
  // A script that cannot be parsed is answered with 400, so a browser test sees its own mistake.
  EXPECT_EQ(fetch({.method = "POST", .url = z.origin() + "/__fake/script", .body = "{"}).status, 400);
}

TEST_F(FakesTest, KeepsConnectionsAliveAndServesManyClientsAtOnce) {
  FakeService& z = fakes.zernio();
  // Unlimited uses are needed here: 6 threads times 15 calls make 90 requests for one script.
  z.script("GET", "/ping", jsonAnswer("{}"), -1);
  constexpr int kThreads = 6, kEach = 15;
  std::atomic<int> ok{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&] {
      // An easy handle must not be shared between threads, so each thread creates its own outside
      // the loop and keeps its connection for the 15 calls.
      Curl curl;  // one connection per thread, reused
      for (int i = 0; i < kEach; ++i) {
        if (curl.perform({.url = z.base() + "/ping"}).status == 200) ++ok;
      }
    });
  }
  // Joining before the checks makes the counts final, and it has to happen before z and ok go out
  // of scope. The recorded total then shows that no request was lost or recorded twice under
  // concurrency.
  for (auto& t : threads) t.join();
  EXPECT_EQ(ok.load(), kThreads * kEach);
  EXPECT_EQ(z.requests().size(), static_cast<std::size_t>(kThreads * kEach));
}

TEST(FakesHttps, HandshakeNeedsTheGeneratedCa) {
  FakeServices fakes(FakeServices::Options{.https = true});
  // Without a CA file the handshakes below could not be verified, so the test stops here instead
  // of failing at each one.
  ASSERT_FALSE(fakes.caFile().empty());
  for (FakeService* s : {&fakes.zernio(), &fakes.gemini(), &fakes.home()}) {
    EXPECT_TRUE(s->base().starts_with("https://127.0.0.1:")) << s->base();
  }
  // Verified against the CA file, by IP address and by name.
  const Reply byIp = fetch({.url = fakes.zernio().base() + "/profiles", .headers = {kAuth}, .caFile = fakes.caFile()});
  EXPECT_EQ(byIp.code, CURLE_OK) << curl_easy_strerror(byIp.code);
  EXPECT_EQ(byIp.status, 200);
  // base() uses the IP address, so the address by name is put together from the port. The
  // certificate has to cover both forms, because libcurl checks the host it was asked for.
  const std::string byName = "https://localhost:" + std::to_string(fakes.home().port()) + "/download/x";
  const Reply named = fetch({.url = byName, .caFile = fakes.caFile()});
  EXPECT_EQ(named.code, CURLE_OK) << curl_easy_strerror(named.code);
  EXPECT_EQ(named.body, data::kDefaultUpdateBytes);

  // The system's roots alone do not trust it.
  const Reply untrusted = fetch({.url = fakes.zernio().base() + "/profiles", .headers = {kAuth}});
  EXPECT_EQ(untrusted.code, CURLE_PEER_FAILED_VERIFICATION);

  // Addresses handed out by the default data are https as well.
  const Reply presign = fetch({.method = "POST",
                               .url = fakes.zernio().base() + "/media/presign",
                               .headers = {kAuth, kJson},
                               .body = R"({"filename":"a b.mp4","contentType":"video/mp4","size":10})",
                               .caFile = fakes.caFile()});
  ASSERT_EQ(presign.status, 200) << presign.body;
  const Json up = Json::parse(presign.body);
  // The upload address must carry the service's own origin, port included, or a client could not
  // follow it back to this fake.
  EXPECT_TRUE(up["uploadUrl"].get<std::string>().starts_with(fakes.zernio().origin() + "/uploads/"));
  EXPECT_TRUE(up["publicUrl"].get<std::string>().starts_with("https://"));
}

TEST(FakesHttps, CaFileIsRemovedWithTheServices) {
  std::string ca;
  {
    FakeServices fakes(FakeServices::Options{.https = true});
    ca = fakes.caFile();
    EXPECT_TRUE(std::filesystem::exists(ca));
  }
  EXPECT_FALSE(std::filesystem::exists(ca));
  // With default options no CA is generated and the path is empty; the Curl wrapper above treats
  // an empty path as not set.
  EXPECT_EQ(FakeServices().caFile(), "");
}

TEST_F(FakesTest, UploadSinkHashesTheStreamedBodyWithoutKeepingIt) {
  FakeService& z = fakes.zernio();
  const Reply presign = fetch({.method = "POST",
                               .url = z.base() + "/media/presign",
                               .headers = {kAuth, kJson},
                               .body = R"({"filename":"clip.mp4","contentType":"video/mp4","size":6000000})"});
  ASSERT_EQ(presign.status, 200) << presign.body;
  // The PUT must go to this handed-out address with the content type named in the presign request,
  // as the refusals below show.
  const std::string uploadUrl = Json::parse(presign.body)["uploadUrl"];

  constexpr std::size_t kSize = 6'000'000;  // bigger than any buffer on the way
  const Reply put =
      fetch({.method = "PUT", .url = uploadUrl, .headers = {"Content-Type: video/mp4"}, .streamBytes = kSize});
  ASSERT_EQ(put.code, CURLE_OK);
  EXPECT_EQ(put.status, 200);
  // Computed from a separately generated copy of the bytes, so a match means that the streamed
  // body arrived complete and in order.
  const std::string digest = sha256(generated(kSize));
  EXPECT_NE(put.headers.find("X-Fake-Upload-Sha256: " + digest), std::string::npos) << put.headers;

  const Upload last = z.lastUpload();
  EXPECT_EQ(last.size, kSize);
  EXPECT_EQ(last.sha256, digest);
  EXPECT_EQ(last.contentType, "video/mp4");
  const auto recorded = z.requests("PUT", last.path);
  ASSERT_EQ(recorded.size(), 1u);
  // The record keeps size and hash but an empty body, so a test that wants to check upload content
  // has to compare digests.
  EXPECT_TRUE(recorded[0].body.empty());
  EXPECT_EQ(recorded[0].bodySize, kSize);
  EXPECT_EQ(recorded[0].bodySha256, digest);

  // An address that was never handed out, or a different content type, is refused.
  EXPECT_EQ(fetch({.method = "PUT",
                   .url = z.origin() + "/uploads/nope/x.mp4",
                   .headers = {"Content-Type: video/mp4"},
                   .body = "abc"})
                .status,
            403);
  // The address is the one that worked before, so this refusal is due to the content type alone.
  EXPECT_EQ(fetch({.method = "PUT", .url = uploadUrl, .headers = {"Content-Type: image/png"}, .body = "abc"}).status,
            403);
  // A script takes over the sink's answer; the bytes are still only hashed.
  z.script("PUT", "/uploads/any/x.bin", {.status = 500, .headers = {}, .body = "", .delay = 0ms});
  EXPECT_EQ(fetch({.method = "PUT", .url = z.origin() + "/uploads/any/x.bin", .body = "12345"}).status, 500);
  // Five bytes were counted even though the answer was an error, so lastUpload() also reports
  // scripted failures.
  EXPECT_EQ(z.lastUpload().size, 5u);
}

// The stateful parts of the default Zernio data: created campaigns join the
// tree, switches stick, videos finish after a few polls, and clear() brings
// the seed back.
TEST_F(FakesTest, ZernioDefaultsKeepStateUntilCleared) {
  FakeService& z = fakes.zernio();
  const std::string account =
      "accountId=" + std::string(data::kAdsAccountId) + "&adAccountId=" + std::string(data::kAdAccountId);
  // Returns id and status pairs in listing order, so comparing two results also checks the order
  // of campaigns.
  auto campaigns = [&] {
    const Reply r = fetch({.url = z.base() + "/ads/tree?" + account + "&limit=50", .headers = {kAuth}});
    const Json tree = Json::parse(r.body);
    std::vector<std::pair<std::string, std::string>> out;
    for (const auto& c : tree["campaigns"]) out.emplace_back(c["platformCampaignId"], c["status"]);
    return out;
  };
  const auto seed = campaigns();
  ASSERT_EQ(seed.size(), 4u);

  // Video: presign, put, hand over, then poll until ready.
  const Reply presign = fetch({.method = "POST",
                               .url = z.base() + "/media/presign",
                               .headers = {kAuth, kJson},
                               .body = R"({"filename":"v.mp4","contentType":"video/mp4","size":3})"});
  const Json up = Json::parse(presign.body);
  // The upload has to succeed first, because the next request hands over the matching public
  // address as the video's source.
  ASSERT_EQ(
      fetch({.method = "PUT", .url = up["uploadUrl"], .headers = {"Content-Type: video/mp4"}, .body = "abc"}).status,
      200);
  const Json video = {{"accountId", data::kAdsAccountId},
                      {"adAccountId", data::kAdAccountId},
                      {"videoUrl", up["publicUrl"]},
                      {"name", "v"},
                      {"async", true}};
  const Reply handed =
      fetch({.method = "POST", .url = z.base() + "/ads/videos", .headers = {kAuth, kJson}, .body = video.dump()});
  ASSERT_EQ(handed.status, 200) << handed.body;
  const std::string videoId = Json::parse(handed.body)["video"]["id"];
  EXPECT_EQ(Json::parse(handed.body)["video"]["status"], "processing");
  std::vector<std::string> polled;
  // Polling exactly the configured number of times makes the last answer "ready". The first is
  // "processing" unless that number is 1, when first and last are the same poll; the check below
  // allows for both.
  for (int i = 0; i < data::kVideoReadyAfterPolls; ++i) {
    const Reply s = fetch({.url = z.base() + "/ads/videos/" + videoId + "?" + account, .headers = {kAuth}});
    polled.push_back(Json::parse(s.body)["status"]);
  }
  EXPECT_EQ(polled.back(), "ready");
  EXPECT_EQ(polled.front(), data::kVideoReadyAfterPolls > 1 ? "processing" : "ready");

  // Create once per idempotency key; the new campaign is listed first, paused.
  const Json ad = {{"accountId", data::kAdsAccountId},
                   {"adAccountId", data::kAdAccountId},
                   {"name", "New"},
                   {"destination", "messenger"},
                   {"headline", "H"},
                   {"body", "B"},
                   {"budgetAmount", 1000},
                   {"budgetType", "daily"},
                   {"pageId", data::kPageId},
                   {"video", {{"id", videoId}}},
                   {"countries", {"DZ"}},
                   {"status", "PAUSED"}};
  std::string created;
  // Both rounds send the same key and both must answer 201. The second overwrites created, so
  // comparing it with the first campaign's id afterwards proves that the repeat returned the
  // existing campaign. The list accordingly grows from 4 to 5, not to 6.
  for (int i = 0; i < 2; ++i) {
    const Reply r = fetch({.method = "POST",
                           .url = z.base() + "/ads/messaging",
                           .headers = {kAuth, kJson, "Idempotency-Key: qalvero-ads-1"},
                           .body = ad.dump()});
    ASSERT_EQ(r.status, 201) << r.body;
    created = Json::parse(r.body)["platformCampaignId"];
  }
  EXPECT_EQ(created, data::kFirstCreatedCampaign);
  auto now = campaigns();
  ASSERT_EQ(now.size(), 5u);
  EXPECT_EQ(now[0], std::make_pair(created, std::string("paused")));

  const Reply on = fetch({.method = "PUT",
                          .url = z.base() + "/ads/campaigns/" + created + "/status",
                          .headers = {kAuth, kJson},
                          .body = R"({"status":"active","platform":"facebook"})"});
  ASSERT_EQ(on.status, 200) << on.body;
  EXPECT_EQ(campaigns()[0].second, "active");

  z.clear();
  // Equality covers ids, statuses and order, so both the added campaign and its switch are gone.
  EXPECT_EQ(campaigns(), seed);
  // The uploaded video is forgotten too, so its id now answers 404 instead of "ready".
  EXPECT_EQ(fetch({.url = z.base() + "/ads/videos/" + videoId + "?" + account, .headers = {kAuth}}).status, 404);
}

// Gemini picks its answer from the request's schema.
TEST_F(FakesTest, GeminiAnswersWriterAndReviewRequestsByTheirSchema) {
  FakeService& g = fakes.gemini();
  // Parses twice: the outer reply first, then the text of its first part, which is itself a JSON
  // document. Status is checked with EXPECT, so parsing goes on after a wrong status and may then
  // throw.
  auto ask = [&](const Json& body) {
    const Reply r = fetch({.method = "POST",
                           .url = g.base() + "/models/" + std::string(data::kPreferredModel) + ":generateContent",
                           .headers = {kJson, "x-goog-api-key: k"},
                           .body = body.dump()});
    EXPECT_EQ(r.status, 200) << r.body;
    return Json::parse(Json::parse(r.body)["candidates"][0]["content"]["parts"][0]["text"].get<std::string>());
  };
  // The two requests differ in their prompt and in the schema's required list; the rest of the
  // body is the same.
  auto request = [](const std::string& text, const Json& required) {
    return Json{
        {"contents", {{{"role", "user"}, {"parts", {{{"text", text}}}}}}},
        {"generationConfig",
         {{"responseMimeType", "application/json"}, {"responseSchema", {{"type", "OBJECT"}, {"required", required}}}}}};
  };
  // The prompt still has to carry the labelled lines of a brief. With a target of 120 and a limit
  // of 2000 the proposed budget is 480, the same figure the writer's endpoint test expects.
  const Json written =
      ask(request("PRODUCT: Tapis\nPRICE: 4500 DA\nTARGET COST PER CONVERSATION: 120\nDAILY LIMIT: 2000",
                  {"drafts", "audience", "name", "budget", "tips"}));
  EXPECT_EQ(written["drafts"].size(), 3u);
  EXPECT_EQ(written["budget"], 480);
  EXPECT_TRUE(written["audience"].contains("wilayaIds"));

  // The ids given here must come back in the same order, so the review answer has to be built from
  // the numbers in the prompt and cannot be a fixed text.
  const Json numbers = {
      {"campaigns", {{{"id", "111"}, {"name", "A"}, {"verdict", "scale"}}, {{"id", "222"}, {"verdict", "stop"}}}}};
  const Json reviewed = ask(request("NUMBERS:\n" + numbers.dump(), {"summary", "campaigns", "plan"}));
  ASSERT_EQ(reviewed["campaigns"].size(), 2u);
  EXPECT_EQ(reviewed["campaigns"][1]["id"], "222");
  EXPECT_FALSE(reviewed["summary"].get<std::string>().empty());

  // A wrong key is refused the way Google refuses it.
  const Reply refused = fetch(
      {.url = g.base() + "/models", .headers = {"x-goog-api-key: " + std::string(data::kRefusedKeyPrefix) + "1"}});
  EXPECT_EQ(refused.status, 401);
}

TEST_F(FakesTest, HomeOffersAScriptedUpdate) {
  FakeService& h = fakes.home();
  const std::string ping = h.base() + "/api/ping";
  const std::string checkIn =
      R"({"id":"abc","platform":"linux","version":"1.0.0","configured":false,"campaigns":0,"media":0,"advice":0})";
  // Before an update is offered, a check-in gets latest as null.
  EXPECT_EQ(Json::parse(fetch({.method = "POST", .url = ping, .headers = {kJson}, .body = checkIn}).body)["latest"],
            nullptr);

  const std::string bytes = generated(100000);
  fakes.offerUpdate("1.0.1", bytes, "أسرع");
  const Json latest =
      Json::parse(fetch({.method = "POST", .url = ping, .headers = {kJson}, .body = checkIn}).body)["latest"];
  EXPECT_EQ(latest["version"], "1.0.1");
  EXPECT_EQ(latest["sha256"], sha256(bytes));
  EXPECT_EQ(latest["size"], bytes.size());
  // The signature is checked together with platform, version, size and hash, using the test public
  // key. The offer therefore has to be signed over the very values it announces.
  EXPECT_TRUE(offer::verify(platform::platformName(), "1.0.1", static_cast<std::int64_t>(bytes.size()), sha256(bytes),
                            latest["signature"].get<std::string>(), updatePublicKeyPem())
                  .has_value());
  const std::string url = latest["url"];
  EXPECT_TRUE(url.starts_with(h.base() + "/"));
  // Downloading from the announced address closes the loop: the bytes served are those whose size
  // and hash were offered.
  EXPECT_EQ(fetch({.url = url}).body, bytes);

  // The offer is part of the service's state, so clearing it makes the same check-in answer null
  // again.
  h.clear();
  EXPECT_EQ(Json::parse(fetch({.method = "POST", .url = ping, .headers = {kJson}, .body = checkIn}).body)["latest"],
            nullptr);
}

}  // namespace
}  // namespace qa::fakes
