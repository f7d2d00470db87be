// Check-in, the update offer and the update itself against the fake home
// server. The swap of the executable is replaced here (it would replace the
// test program); the black-box test does the real one.

#include <filesystem>
#include <fstream>
#include <future>
#include <regex>
#include <thread>

#include <openssl/ec.h>
#include <openssl/evp.h>

#include "app/startup.hpp"
#include "core/store.hpp"
#include "integration/support/app_fixture.hpp"
#include "platform/platform.hpp"
#include "update/offer_signature.hpp"
#include "update/trial.hpp"

namespace qa::testing {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using fakes::Answer;
using fakes::jsonAnswer;

// The tests compare these three texts whole with the error of an answer. The first goes with a
// check that ends in 502, the second with an update request refused by 409, the third with an
// update that ends in 502.
constexpr const char* kCheckFailed = "تعذّر التحقق من وجود تحديث. تحقق من الإنترنت وأعد المحاولة.";
constexpr const char* kNoUpdate = "لا يوجد تحديث جاهز الآن.";
constexpr const char* kUpdateFailed = "تعذّر التحديث. تحقق من الإنترنت وأعد المحاولة، والبرنامج يعمل كما هو.";
// Far above the running version, so an offer of it counts as newer. The download paths spelled out
// in the tests end in this number and must change with it.
constexpr const char* kNewer = "999.0.0";
// 67,108,864 bytes. The limit is inclusive: an offer of exactly this size is stored, one byte more
// is refused.
constexpr std::int64_t k64MiB = std::int64_t{64} << 20;

// Binary mode keeps the bytes as they are. A file that cannot be opened gives an empty string, the
// same as an empty file.
std::string slurp(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

std::string sha256(std::string_view bytes) {
  platform::Sha256 h;
  h.update(bytes);
  return h.finishHex();
}

// A signature of `text` by a P-256 key that is not the release key.
std::string signedByAnotherKey(const std::string& text) {
  std::unique_ptr<EVP_PKEY, decltype(&EVP_PKEY_free)> key(EVP_EC_gen("P-256"), &EVP_PKEY_free);
  std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> md(EVP_MD_CTX_new(), &EVP_MD_CTX_free);
  std::size_t len = 0;
  const auto* data = reinterpret_cast<const unsigned char*>(text.data());
  // The first EVP_DigestSign has no output buffer and just sets len to the largest size the
  // signature can take. The second one, below, signs.
  if (!key || !md || EVP_DigestSignInit(md.get(), nullptr, EVP_sha256(), nullptr, key.get()) != 1 ||
      EVP_DigestSign(md.get(), nullptr, &len, data, text.size()) != 1) {
    // An empty result cannot pass for a wrong signature: the case that uses this function expects
    // "signature does not match", while an empty signature is logged as "no signature".
    return {};
  }
  std::string der(len, '\0');
  if (EVP_DigestSign(md.get(), reinterpret_cast<unsigned char*>(der.data()), &len, data, text.size()) != 1) return {};
  // A DER signature by a P-256 key varies in length, so the second call may set len below the
  // first size. Without the cut, zero bytes would trail the signature.
  der.resize(len);
  return offer::base64(der);
}

Answer dropped() {
  Answer a;
  a.drop = true;
  return a;
}

// Runs the app with its update steps pointed at a scratch install folder. The swap step records
// the file it is given instead of replacing anything, and its exit step fulfils a promise instead
// of ending the process. Offers come in through the check endpoint, so a test that needs a stored
// update calls offer() first and then posts to /api/update.
class UpdateTest : public AppFixture {
 protected:
  void SetUp() override {
    AppFixture::SetUp();
    // A fatal assertion in the base SetUp returns from that function alone, so without this line
    // the code below would go on with a dir or app that may not be ready.
    if (HasFatalFailure()) return;
    install = dir / "install";
    fs::create_directories(install);
    target = install / "QalveroAds.new";
    app->updateSteps.target = [this]() -> Result<fs::path> { return target; };
    // The returned exit step holds its own share of the promise and not `this`, so it stays valid
    // however late it runs. A promise takes one value, so one test can go through one successful
    // update.
    app->updateSteps.swap = [this, exited = exited](const fs::path& fresh) -> Result<std::function<void()>> {
      // Set before the failure check, so a swap that was tried and failed also leaves `swapped`
      // filled. Empty means the step was never reached.
      swapped = fresh;
      if (!swapFailure.empty()) return fail(swapFailure);
      return std::function<void()>([exited] { exited->set_value(); });
    };
  }

  // The offered update is stored by a check from the page.
  void offer(const std::string& bytes, const std::string& version = kNewer) {
    // The assertions below leave this helper alone, not the test, which is why callers wrap it in
    // ASSERT_NO_FATAL_FAILURE.
    fakes.offerUpdate(version, bytes, "ملاحظات");
    const auto r = post("/api/check-update", "");
    ASSERT_EQ(r.status, 200) << r.body;
    ASSERT_EQ(r.json()["update"]["version"], version);
  }

  // Scripts the check-in answer with this "latest" object, signed by the
  // test release key unless it carries a "signature" of its own.
  void answerLatest(Json latest) {
    // A null or empty signature counts as one of its own and stays as given. That is how tests
    // send an unsigned offer.
    if (!latest.contains("signature")) {
      // The signature covers platform, version, size and digest, but neither the address nor the
      // notes. An offer with another address is therefore still validly signed.
      latest["signature"] = fakes::signUpdate("linux", latest["version"], latest["size"], latest["sha256"]);
    }
    // The count of -1 keeps this answer in place for every later check-in, where a script without
    // a count serves one.
    fakes.home().script("POST", "/api/ping", jsonAnswer(Json{{"latest", latest}}.dump()), -1);
  }

  Json status() { return get("/api/status").json(); }

  fs::path install, target, swapped;
  std::string swapFailure;
  std::shared_ptr<std::promise<void>> exited = std::make_shared<std::promise<void>>();
};

TEST_F(UpdateTest, CheckInSendsOnlyCountsAndAnInstallationIdMadeOnce) {
  // The two counts differ, so a mix-up of campaigns and media would show. The business name is
  // there to prove that it is not sent and that it alone does not make the program "configured".
  app->change([](Config& c, State& s) {
    s.Campaigns = std::vector<MyCampaign>(2);
    s.Media = std::vector<Media>(1);
    c.business.Name = "Boutique";
  });
  const auto r = post("/api/check-update", "");
  ASSERT_EQ(r.status, 200) << r.body;
  EXPECT_EQ(r.body, "{\"update\":null}\n");

  const auto pings = fakes.home().requests("POST", "/api/ping");
  ASSERT_EQ(pings.size(), 1u);
  EXPECT_EQ(pings[0].header("Content-Type"), "application/json");
  // The ordered type keeps the keys as they were sent, so the comparison below fixes their order
  // too. A field added to the check-in fails it until the list here is extended.
  const auto body = OrderedJson::parse(pings[0].body);
  std::vector<std::string> keys;
  for (const auto& [k, v] : body.items()) keys.push_back(k);
  EXPECT_EQ(keys,
            (std::vector<std::string>{"id", "platform", "version", "configured", "campaigns", "media", "advice"}));
  const std::string id = body["id"];
  // regex_match must cover the whole string, so the id is exactly 32 lower-case hex digits.
  EXPECT_TRUE(std::regex_match(id, std::regex("[0-9a-f]{32}"))) << id;
  EXPECT_EQ(body["platform"], "linux");
  EXPECT_EQ(body["version"], kVersion);
  EXPECT_EQ(body["configured"], false);
  EXPECT_EQ(body["campaigns"], 2);
  EXPECT_EQ(body["media"], 1);
  EXPECT_EQ(body["advice"], 0);

  // Made once and kept: on disk at once, and the same on the next check-in.
  Config onDisk;
  ASSERT_TRUE(loadJSON(dir / "config.json", onDisk));
  EXPECT_EQ(onDisk.InstallID, id);
  ASSERT_EQ(post("/api/check-update", "").status, 200);
  const auto again = fakes.home().requests("POST", "/api/ping");
  ASSERT_EQ(again.size(), 2u);
  EXPECT_EQ(Json::parse(again[1].body)["id"], id);
}

TEST_F(UpdateTest, AnOfferIsStoredOnlyWhenEveryRuleHolds) {
  const std::string base = fakes.home().base();
  const std::string digest(64, 'a');
  struct Case {
    const char* name;
    std::string version, url, sha;
    std::int64_t size;
    bool stored;
  };
  // Each row departs from the first in one value, and answerLatest signs the values as they stand,
  // so a refusal comes from that value and not from the signature. The port row guards against a
  // plain prefix test: with a base ending in :5000, its address reads :50001/download/x, which
  // begins with the base but names another port.
  const Case cases[] = {
      {"newer", kNewer, base + "/download/x", digest, 1000, true},
      {"the running version", kVersion, base + "/download/x", digest, 1000, false},
      {"older", "0.9.9", base + "/download/x", digest, 1000, false},
      {"upper-case digest", kNewer, base + "/download/x", std::string(64, 'A'), 1000, false},
      {"short digest", kNewer, base + "/download/x", std::string(63, 'a'), 1000, false},
      {"foreign host", kNewer, "http://127.0.0.2:" + std::to_string(fakes.home().port()) + "/download/x", digest, 1000,
       false},
      {"the base without a slash", kNewer, base, digest, 1000, false},
      {"another port that begins alike", kNewer, base + "1/download/x", digest, 1000, false},
      {"size 0", kNewer, base + "/download/x", digest, 0, false},
      {"64 MiB and one byte", kNewer, base + "/download/x", digest, k64MiB + 1, false},
      {"64 MiB", kNewer, base + "/download/x", digest, k64MiB, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A check that yields no offer keeps the one already stored, so without this reset a refused
    // row would still report the offer of the row before.
    app->changeFlags([](RunFlags& run) { run.update.reset(); });
    answerLatest({{"version", c.version}, {"url", c.url}, {"sha256", c.sha}, {"size", c.size}, {"notes", "n"}});
    const auto r = post("/api/check-update", "");
    // A refused offer is not a failed check: the answer is 200 with a null update.
    ASSERT_EQ(r.status, 200) << r.body;
    if (c.stored) {
      // The whole object is compared, so the answer must not carry the signature or any other
      // extra field.
      EXPECT_EQ(r.json()["update"],
                (Json{{"version", c.version}, {"url", c.url}, {"sha256", c.sha}, {"size", c.size}, {"notes", "n"}}));
      EXPECT_EQ(status()["update"]["url"], c.url);
    } else {
      EXPECT_TRUE(r.json()["update"].is_null()) << r.body;
    }
  }
}

TEST_F(UpdateTest, OnlyAnOfferSignedByTheReleaseKeyForThisFileIsStored) {
  const std::string bytes = "new program";
  const std::string url = fakes.home().base() + "/download/QalveroAds-999.0.0";
  // Carries no signature; each row's own is added in the loop. The size is 11, the length of "new
  // program", and the signing calls below write that 11 out.
  const Json good = {
      {"version", kNewer}, {"url", url}, {"sha256", sha256(bytes)}, {"size", bytes.size()}, {"notes", ""}};
  const auto signedAs = [&](const std::string& platform, const std::string& version, std::int64_t size,
                            const std::string& digest) { return fakes::signUpdate(platform, version, size, digest); };
  const auto with = [&](const char* key, const Json& value) {
    Json j = good;
    j[key] = value;
    return j;
  };
  // Made for linux, 999.0.0, 11 bytes and the digest of `bytes`. A row that changes one of these
  // afterwards, such as size 12, sends a signature that belongs to a different text.
  const std::string rightSignature = signedAs("linux", kNewer, 11, sha256(bytes));
  const std::string otherDigest = sha256("another program");
  // The signature is Json rather than a string so that a row can send null.
  struct Case {
    const char* name;
    Json latest;
    Json signature;
    const char* logged;  // empty when stored
  };
  const Case cases[] = {
      {"signed for this file", good, rightSignature, ""},
      {"version raised after signing", with("version", "999.0.1"), rightSignature, "signature does not match"},
      {"size changed after signing", with("size", 12), rightSignature, "signature does not match"},
      {"digest changed after signing", with("sha256", otherDigest), rightSignature, "signature does not match"},
      {"signed for the other system", good, signedAs("windows", kNewer, 11, sha256(bytes)), "signature does not match"},
      {"signed by another key", good, signedByAnotherKey(offer::signedText("linux", kNewer, 11, sha256(bytes))),
       "signature does not match"},
      {"no signature", good, nullptr, "no signature"},
      {"an empty signature", good, "", "no signature"},
      {"a signature that is not Base64", good, "not base64!", "signature is not Base64"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Several rows expect the very same line, so each needs a log of its own for the count below
    // to mean anything.
    log::open(dir / "test.log");
    // Both parts of the memory go: the stored offer, which would hide a refusal, and the refused
    // one, which would keep the same refusal from being logged again in the next row.
    app->changeFlags([](RunFlags& run) {
      run.update.reset();
      run.refusedOffer.clear();
    });
    Json latest = c.latest;
    // Set even when null, or answerLatest would sign the offer itself and the unsigned rows would
    // test nothing.
    latest["signature"] = c.signature;
    answerLatest(latest);
    // Twice: the program checks in every fifteen minutes, and the log tells a
    // refused offer once.
    ASSERT_EQ(post("/api/check-update", "").status, 200);
    const auto r = post("/api/check-update", "");
    ASSERT_EQ(r.status, 200) << r.body;
    if (*c.logged == '\0') {
      EXPECT_EQ(r.json()["update"]["version"], kNewer);
      EXPECT_EQ(logText(), "");
      continue;
    }
    EXPECT_TRUE(r.json()["update"].is_null()) << r.body;
    EXPECT_TRUE(status()["update"].is_null());
    const std::string line = "update offer " + latest["version"].get<std::string>() + " refused: " + c.logged + "\n";
    const std::string log = logText();
    EXPECT_NE(log.find(line), std::string::npos) << log;
    // The first and the last place of the line are the same when it occurs once.
    EXPECT_EQ(log.find(line), log.rfind(line)) << "logged more than once: " << log;
    // Nothing is downloaded for it.
    EXPECT_EQ(post("/api/update", "").status, 409);
  }
  // Holds over all rows. Even the accepted offer is not fetched, because a check stores it and the
  // download waits for /api/update.
  EXPECT_TRUE(fakes.home().requests("GET", "/download/QalveroAds-999.0.0").empty());
  EXPECT_TRUE(fakes.home().requests("GET", "/download/QalveroAds-999.0.1").empty());
}

TEST_F(UpdateTest, ABuildWithoutAKeyTakesOffersUnsigned) {
  // An empty key turns the signature rule off. With a key, the same empty signature is refused as
  // "no signature".
  app->updateKey.clear();
  answerLatest({{"version", kNewer},
                {"url", fakes.home().base() + "/download/x"},
                {"sha256", std::string(64, 'a')},
                {"size", 5},
                {"notes", ""},
                {"signature", ""}});
  EXPECT_EQ(post("/api/check-update", "").json()["update"]["version"], kNewer);
}

TEST_F(UpdateTest, AFailedOrEmptyCheckKeepsTheStoredUpdate) {
  ASSERT_NO_FATAL_FAILURE(offer("new program"));
  struct Case {
    const char* name;
    Answer answer;
    int status;
  };
  // Each answer is served once, over the standing offer. The padded one is valid JSON of about 70
  // KiB, so its size is the sole reason to refuse it. The last two are good answers without a
  // usable offer, hence 200 and not 502.
  const Case cases[] = {
      {"server error", jsonAnswer(R"({"error":"down"})", 500), 502},
      {"unreadable answer", jsonAnswer("<html>", 200), 502},
      {"latest of the wrong shape", jsonAnswer(R"({"latest":"1.2.3"})", 200), 502},
      {"answer over 64 KiB", jsonAnswer(R"({"pad":")" + std::string(70 * 1024, 'x') + R"(","latest":null})", 200), 502},
      {"dropped connection", dropped(), 502},
      {"nothing offered", jsonAnswer(R"({"latest":null})", 200), 200},
      {"an older offer", jsonAnswer(R"({"latest":{"version":"0.1","url":"x","sha256":"","size":1}})", 200), 200},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    fakes.home().script("POST", "/api/ping", c.answer);
    const auto r = post("/api/check-update", "");
    EXPECT_EQ(r.status, c.status) << r.body;
    if (c.status == 502) {
      EXPECT_EQ(r.error(), kCheckFailed);
    } else {
      EXPECT_EQ(r.json()["update"]["version"], kNewer);
    }
    EXPECT_EQ(status()["update"]["version"], kNewer);
  }
  EXPECT_EQ(logText(), "");  // check-in failures are not logged
}

TEST_F(UpdateTest, UpdateDownloadsVerifiesPersistsSwapsAndEndsAfterTheAnswer) {
  EXPECT_EQ(post("/api/update", "").error(), kNoUpdate);  // nothing offered yet

  // The largest executable an offer may name comes through whole.
  std::string bytes(static_cast<std::size_t>(k64MiB), 'z');
  // The text is 16 characters long, so it replaces as many and the file stays at exactly 64 MiB.
  // One byte more would make the offer itself invalid.
  bytes.replace(0, 16, "the new program\n");
  ASSERT_NO_FATAL_FAILURE(offer(bytes));
  // The files must hold the latest values before the program is replaced,
  // even when they were lost or changed on disk since.
  app->change([](Config& c, State&) { c.business.Name = "Boutique Amina"; });
  // With both files gone, they can be there at the end only if the update wrote them from memory.
  fs::remove(dir / "config.json");
  fs::remove(dir / "state.json");

  const auto r = post("/api/update", "");
  EXPECT_EQ(r.status, 200) << r.body;
  EXPECT_EQ(r.body, "{\"ok\":true}\n");
  // The exit step is not tied to the moment the answer arrives, so the test waits for it, with a
  // limit in case it never runs.
  EXPECT_EQ(exited->get_future().wait_for(10s), std::future_status::ready) << "the exit step did not run";

  EXPECT_EQ(swapped, target);
  // Compared inside EXPECT_TRUE, so that a mismatch does not print two strings of 64 MiB.
  EXPECT_TRUE(slurp(target) == bytes);
  EXPECT_FALSE(fs::exists(install / "QalveroAds.new.part"));
  // The owner must be able to run the new program, and nobody else gets any access. The mask
  // leaves out the set-id and sticky bits.
  EXPECT_EQ(fs::status(target).permissions() & fs::perms::all, fs::perms::owner_all);
  Config onDisk;
  ASSERT_TRUE(loadJSON(dir / "config.json", onDisk));
  EXPECT_EQ(onDisk.business.Name, "Boutique Amina");
  EXPECT_TRUE(fs::exists(dir / "state.json"));
  EXPECT_EQ(fakes.home().requests("GET", "/download/QalveroAds-999.0.0").size(), 1u);

  // This copy is about to end: a second request must not swap again.
  EXPECT_EQ(post("/api/update", "").status, 409);
  EXPECT_EQ(logText(), "");
}

TEST_F(UpdateTest, ASecondRequestWhileOneRunsIsRefused) {
  ASSERT_NO_FATAL_FAILURE(offer("new program"));
  std::promise<void> arrived;
  std::promise<void> release;
  // Shared because the handler must be copyable to be stored as a function, and a plain future can
  // only be moved.
  auto released = release.get_future().share();
  fakes.home().scriptHandler("GET", "/download/QalveroAds-999.0.0",
                             [&arrived, released](const fakes::RecordedRequest&) {
                               // Tells the test that the first update is in its download, then
                               // holds it there until `release` is fulfilled. This makes the
                               // overlap certain instead of a matter of timing.
                               arrived.set_value();
                               released.wait();
                               Answer a;
                               a.body = "new program";
                               return a;
                             });

  Reply first;
  std::thread running([&] { first = post("/api/update", ""); });
  ASSERT_EQ(arrived.get_future().wait_for(10s), std::future_status::ready);
  EXPECT_TRUE(status()["updating"]);
  const auto second = post("/api/update", "");
  // Must come before the join: the first request cannot finish while its download is held, and the
  // join would wait forever. `first` is written by the other thread and may be read only after the
  // join.
  release.set_value();
  running.join();

  EXPECT_EQ(second.status, 409);
  // A running update gets the same refusal as no offer at all, although the offer is still stored.
  EXPECT_EQ(second.error(), kNoUpdate);
  EXPECT_EQ(first.status, 200) << first.body;
  EXPECT_EQ(exited->get_future().wait_for(10s), std::future_status::ready);
}

TEST_F(UpdateTest, AFailedUpdateIsLoggedLeavesNoDownloadAndMayBeTriedAgain) {
  const std::string bytes = "new program";
  // One byte beyond the point where a body is cut (64 MiB and a byte), so what arrives is never
  // the whole file and cannot have its digest.
  const std::string big = std::string(static_cast<std::size_t>(k64MiB) + 2, 'b');
  // `prepare` runs after a good offer has been stored and breaks one thing about it; `logged` is
  // the text expected after "update to 999.0.0: ".
  struct Case {
    const char* name;
    std::function<void()> prepare;
    std::string logged;
    bool newLeft;  // only a .new whose swap failed stays
  };
  const Case cases[] = {
      {"another file is served", [&] { fakes.setUpdateBytes("something else"); }, "download: checksum mismatch", false},
      {"the address, which the signature does not name, serves another file",
       [&] {
         const std::string elsewhere = fakes.home().base() + "/download/elsewhere";
         fakes.home().script("GET", "/download/elsewhere", jsonAnswer("something else", 200));
         // This offer is validly signed, since the address is not part of the signed text. The
         // digest of what arrives is what stops it.
         answerLatest({{"version", kNewer},
                       {"url", elsewhere},
                       {"sha256", sha256(bytes)},
                       {"size", bytes.size()},
                       {"notes", ""}});
         ASSERT_EQ(post("/api/check-update", "").status, 200);
       },
       "download: checksum mismatch", false},
      {"the file is shorter than the signed size, though its digest is the signed one",
       [&] {
         // The offer says 12 bytes while 11 are served with the right digest. The size is thus
         // checked as well, and is logged as the same mismatch.
         answerLatest({{"version", kNewer},
                       {"url", fakes.home().base() + "/download/QalveroAds-999.0.0"},
                       {"sha256", sha256(bytes)},
                       {"size", bytes.size() + 1},
                       {"notes", ""}});
         ASSERT_EQ(post("/api/check-update", "").status, 200);
       },
       "download: checksum mismatch", false},
      {"the download is refused",
       [&] { fakes.home().script("GET", "/download/QalveroAds-999.0.0", jsonAnswer("{}", 404)); }, "download: HTTP 404",
       false},
      {"a body past 64 MiB and a byte is cut, whatever its digest",
       [&] {
         fakes.setUpdateBytes(big);
         // A size of 1000 gets the offer stored; the true size would be over the limit and already
         // refused at the check.
         answerLatest({{"version", kNewer},
                       {"url", fakes.home().base() + "/download/QalveroAds-999.0.0"},
                       {"sha256", sha256(big)},
                       {"size", 1000},
                       {"notes", ""}});
         ASSERT_EQ(post("/api/check-update", "").status, 200);
       },
       "download: checksum mismatch", false},
      {"not running from the install folder", [&] { app->updateSteps.target = nullptr; },
       "not running from the installed folder", false},
      {"the swap fails", [&] { swapFailure = "rename QalveroAds: permission denied"; },
       "rename QalveroAds: permission denied", true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    log::open(dir / "test.log");
    // Order matters: the clear drops scripts left by the row before, such as a standing offer with
    // another address, then the good offer is stored, and only then is it spoiled.
    fakes.home().clear();
    ASSERT_NO_FATAL_FAILURE(offer(bytes));
    c.prepare();

    const auto r = post("/api/update", "");
    EXPECT_EQ(r.status, 502) << r.body;
    // The page gets one text whatever the cause; the cause goes to the log.
    EXPECT_EQ(r.error(), kUpdateFailed);
    EXPECT_NE(logText().find(std::string("update to 999.0.0: ") + c.logged + "\n"), std::string::npos) << logText();
    EXPECT_FALSE(fs::exists(install / "QalveroAds.new.part"));
    EXPECT_EQ(fs::exists(target), c.newLeft);
    // Nothing unverified is ever put in place or started.
    EXPECT_EQ(!swapped.empty(), c.newLeft) << swapped;
    // Both are needed for another try: the running mark is taken back and the offer is still
    // there.
    const auto s = status();
    EXPECT_FALSE(s["updating"]);
    EXPECT_EQ(s["update"]["version"], kNewer);

    fs::remove(target);
    // Left filled by the row whose swap fails; a row after it would otherwise seem to have reached
    // the swap.
    swapped.clear();
    swapFailure.clear();
    app->updateSteps.target = [this]() -> Result<fs::path> { return target; };
  }
  // Tried again with the right file, it goes through.
  fakes.home().clear();
  ASSERT_NO_FATAL_FAILURE(offer(bytes));
  EXPECT_EQ(post("/api/update", "").status, 200);
  EXPECT_EQ(slurp(target), bytes);
  // Still unfulfilled up to here, because the failed swap returned before handing out an exit
  // step.
  EXPECT_EQ(exited->get_future().wait_for(10s), std::future_status::ready);
}

TEST_F(UpdateTest, LoopChecksInAfterTenSecondsBacksOffWhileFailingAndFollowsTheServersBeat) {
  const Context ctx = Context::background().withCancel();
  std::vector<std::chrono::milliseconds> waits;
  app->updateSteps.chance = [] { return 0.5; };  // the middle of the spread: no change
  // Records the pause instead of sleeping, so the test takes no real time. The cancel comes in the
  // sixth wait, before a sixth check-in, which is why five requests are expected.
  app->updateSteps.wait = [&](const Context&, std::chrono::milliseconds d) {
    waits.push_back(d);
    if (waits.size() == 6) ctx.cancel();
  };
  // Three failures, then answers that ask for 100 s (clamped to 300 s) and
  // then nothing (fifteen minutes). A failing check-in does not stop the loop.
  fakes.home().script("POST", "/api/ping", jsonAnswer(R"({"latest":null})"), -1);
  fakes.home().script("POST", "/api/ping", jsonAnswer(R"({"latest":null,"nextCheckIn":100})"), 1);
  fakes.home().script("POST", "/api/ping", jsonAnswer("{}", 503), 3);

  app->homeLoop(ctx);

  // 10 s before the first check-in, then 1, 2 and 4 minutes as each failure doubles the pause, 300
  // s for the clamped 100, and 15 minutes when the server names no time.
  EXPECT_EQ(waits, (std::vector<std::chrono::milliseconds>{10s, 1min, 2min, 4min, 300s, 15min}));
  EXPECT_EQ(fakes.home().requests("POST", "/api/ping").size(), 5u);
  // One line for the three failures: the next may come only an hour later.
  const std::string log = logText();
  ASSERT_NE(log.find(" check-in failed: check-in: HTTP 503\n"), std::string::npos) << log;
  EXPECT_EQ(log.find("check-in failed"), log.rfind("check-in failed")) << log;
}

TEST_F(UpdateTest, AWithdrawnVersionIsDroppedAtOnceAndNotStoredAgainInThisRun) {
  ASSERT_NO_FATAL_FAILURE(offer("new program"));
  // A null answer alone keeps the offer.
  fakes.home().script("POST", "/api/ping", jsonAnswer(R"({"latest":null})"));
  EXPECT_EQ(post("/api/check-update", "").json()["update"]["version"], kNewer);

  // Here `latest` is null as well, so it is the list that removes the offer. It also names a
  // version that is not stored, which does no harm.
  fakes.home().script("POST", "/api/ping",
                      jsonAnswer(Json{{"latest", nullptr}, {"withdrawn", {"1.0.0.1", kNewer}}}.dump()));
  EXPECT_EQ(post("/api/check-update", "").body, "{\"update\":null}\n");
  EXPECT_TRUE(status()["update"].is_null());
  EXPECT_EQ(post("/api/update", "").status, 409);

  // Offered again later in the run (even without the list): not stored; a
  // newer version is.
  fakes.offerUpdate(kNewer, "new program");
  // This answer has no list, so the refusal rests on what the program remembered from the earlier
  // one.
  EXPECT_TRUE(post("/api/check-update", "").json()["update"].is_null());
  fakes.offerUpdate("999.0.1", "newer program");
  EXPECT_EQ(post("/api/check-update", "").json()["update"]["version"], "999.0.1");
}

TEST_F(UpdateTest, AVersionRolledBackHereIsNeverStoredAgainButANewerOneIs) {
  // Recorded in the data folder while the app is already running; its next check takes it into
  // account without a restart.
  ASSERT_TRUE(refuseVersion(dir, kNewer));
  fakes.offerUpdate(kNewer, "new program");
  EXPECT_TRUE(post("/api/check-update", "").json()["update"].is_null());
  fakes.offerUpdate("999.0.1", "newer program");
  EXPECT_EQ(post("/api/check-update", "").json()["update"]["version"], "999.0.1");
}

TEST_F(UpdateTest, AnUpdatesOutcomeRidesOnCheckInsUntilOneIsAnswered200) {
  const UpdateOutcome outcome{"1.0.0", "1.0.1", "rolled_back", "crashed (signal 11) before it was healthy"};
  ASSERT_TRUE(recordOutcome(dir, outcome));
  const Json reported = {{"from", "1.0.0"},
                         {"to", "1.0.1"},
                         {"result", "rolled_back"},
                         {"reason", "crashed (signal 11) before it was healthy"}};
  // Reads the newest check-in, so it may be called only after one has been sent.
  const auto lastPing = [&] { return Json::parse(fakes.home().requests("POST", "/api/ping").back().body); };

  // Not answered 200: kept for the next check-in.
  fakes.home().script("POST", "/api/ping", jsonAnswer("{}", 503));
  EXPECT_EQ(post("/api/check-update", "").status, 502);
  EXPECT_EQ(lastPing()["update"], reported);
  // The fake records the request even though it gives no answer, so its body can still be
  // examined.
  fakes.home().script("POST", "/api/ping", dropped());
  EXPECT_EQ(post("/api/check-update", "").status, 502);
  EXPECT_EQ(lastPing()["update"], reported);

  EXPECT_EQ(post("/api/check-update", "").status, 200);
  EXPECT_EQ(lastPing()["update"], reported);
  // The 200 clears the stored outcome, and the next check-in leaves the key out altogether instead
  // of sending null.
  EXPECT_EQ(pendingOutcome(dir), std::nullopt);
  EXPECT_EQ(post("/api/check-update", "").status, 200);
  EXPECT_FALSE(lastPing().contains("update"));
  // Four posts, four check-ins: a failed one is not repeated within the same request.
  EXPECT_EQ(fakes.home().requests("POST", "/api/ping").size(), 4u);
}

}  // namespace
}  // namespace qa::testing
