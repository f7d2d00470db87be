// The second offer signature, release keys endorsed one by another, and
// critical offers installed without the button, against the fake home
// server. The swap is replaced, as in update_test.cpp.

#include <atomic>
#include <filesystem>
#include <fstream>
#include <future>
#include <thread>

#include <openssl/evp.h>
#include <openssl/pem.h>

#include "integration/support/app_fixture.hpp"
#include "platform/platform.hpp"
#include "update/offer_signature.hpp"

namespace qa::testing {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using fakes::jsonAnswer;

// The version offered unless a test names another. The expected log lines, the download path and
// the hand-written critical file spell out 999.0.0, so they must change together with it.
constexpr const char* kNewer = "999.0.0";
// Compared with the program's 503 answer character for character, so the two texts must stay the
// same.
constexpr const char* kUpdating = "البرنامج راهو يتحدّث دُرك. عاود بعد دقيقة.";
// What the fake home server hands out as the download. Every offer takes its size (20 bytes) and
// its digest from this string, so offer and download agree.
const std::string kBytes = "the critical program";

std::string sha256(std::string_view bytes) {
  platform::Sha256 h;
  h.update(bytes);
  return h.finishHex();
}

// A release key of the test's own: its public half, its id and its
// signatures of any text.
class ReleaseKey {
 public:
  // The curve matters: a key that is not P-256 is refused as an update key. Each object makes a
  // fresh pair, so ids and signatures differ from run to run.
  ReleaseKey() : key_(EVP_EC_gen("P-256"), &EVP_PKEY_free) {
    BIO* bio = BIO_new(BIO_s_mem());
    PEM_write_bio_PUBKEY(bio, key_.get());
    char* data = nullptr;
    // The pointer leads into the BIO's own buffer, so the text has to be copied out before
    // BIO_free.
    const long n = BIO_get_mem_data(bio, &data);
    pem_.assign(data, static_cast<std::size_t>(n));
    BIO_free(bio);
    id_ = offer::keyId(pem_).value_or("");
  }
  const std::string& pem() const { return pem_; }
  const std::string& id() const { return id_; }
  // The first EVP_DigestSign call, without a buffer, only gives the largest size the signature can
  // have. The second writes it and sets its real length, which for ECDSA in DER varies by a few
  // bytes, hence the resize: without it, stray zero bytes would be encoded at the end.
  std::string sign(const std::string& text) const {
    std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> md(EVP_MD_CTX_new(), &EVP_MD_CTX_free);
    std::size_t len = 0;
    const auto* bytes = reinterpret_cast<const unsigned char*>(text.data());
    EVP_DigestSignInit(md.get(), nullptr, EVP_sha256(), nullptr, key_.get());
    EVP_DigestSign(md.get(), nullptr, &len, bytes, text.size());
    std::string der(len, '\0');
    EVP_DigestSign(md.get(), reinterpret_cast<unsigned char*>(der.data()), &len, bytes, text.size());
    der.resize(len);
    return offer::base64(der);
  }

 private:
  std::unique_ptr<EVP_PKEY, decltype(&EVP_PKEY_free)> key_;
  std::string pem_, id_;
};

// Who signs: the test release key (the program's build key here) or one of
// the test's own.
struct Signer {
  std::string id;
  std::function<std::string(const std::string&)> sign;
};
Signer buildKey() { return {fakes::updateKeyId(), fakes::signWithUpdateKey}; }
// The returned signer refers to `k` and does not copy it, so the key must outlive every use of the
// signer.
Signer by(const ReleaseKey& k) {
  return {k.id(), [&k](const std::string& text) { return k.sign(text); }};
}

// An endorsement of `endorsed` by `endorsing`, as the answer carries it.
Json endorsement(const Signer& endorsing, const ReleaseKey& endorsed) {
  // The signed text binds both ids, the endorsing key's and the endorsed key's. A signature made
  // for one pair therefore does not fit another, which the chain test relies on.
  return {{"pem", endorsed.pem()},
          {"endorsedBy", endorsing.id},
          {"signature", endorsing.sign(offer::endorsementText(endorsing.id, endorsed.id()))}};
}

// Adds to the application fixture a clock that is moved by hand and a record of every swap, so
// that a day of check-ins passes at once and no program file is replaced.
class SignedOfferTest : public AppFixture {
 protected:
  void SetUp() override {
    AppFixture::SetUp();
    // A failed ASSERT in the base SetUp leaves only that function. Without this check the code
    // below would go on and use an `app` that was never made.
    if (HasFatalFailure()) return;
    fs::create_directories(dir / "install");
    fakes.setUpdateBytes(kBytes);
    // The same services as the fixture's own application uses. NewApp(dir, settings) then gives a
    // second application on the same data folder, which is how the tests play the next start of
    // the program.
    settings.zernioBase = fakes.zernio().base();
    settings.geminiBase = fakes.gemini().base();
    settings.homeBase = fakes.home().base();
    settings.updateKey = fakes::updatePublicKeyPem();
    wire(*app);
  }

  // The test seams of one run of the program: the swap is recorded, and the
  // clock moves only when the loop waits.
  void wire(App& a) {
    a.updateSteps.target = [this]() -> Result<fs::path> { return dir / "install" / "QalveroAds.new"; };
    // Both flags are read at the moment of the swap, since a test can't see them afterwards in the
    // state they had then. The function returned is the exit step; here it only counts, so the
    // test program lives on.
    a.updateSteps.swap = [this, &a](const fs::path&) -> Result<std::function<void()>> {
      const auto [changes, closing] = a.read([](const Config&, const State&, const RunFlags& run) {
        return std::pair{run.metaChanges, run.closing};
      });
      swapsAt.push_back(clock);
      swapsWithMetaRunning += changes;
      swapsClosed += closing ? 1 : 0;
      return std::function<void()>([this] { ++exits; });
    };
    a.updateSteps.now = [this] { return clock; };
  }

  // The offer of kBytes as `version`, with "signature" by `signer`, and with
  // `critical`, "keyId" and "signature2" by it unless `secondForm` is false.
  Json offer(const Signer& signer, bool critical, bool secondForm = true, const char* version = kNewer) {
    // The first signature covers version, size and digest. The second covers these and also the
    // critical mark and the key id, so changing either of the two breaks only signature2. With
    // `secondForm` false, `critical` has no effect on the offer.
    const std::string digest = sha256(kBytes);
    const auto size = static_cast<std::int64_t>(kBytes.size());
    Json j = {{"version", version}, {"url", fakes.home().base() + "/download/QalveroAds-" + version},
              {"sha256", digest},   {"size", size},
              {"notes", ""},        {"signature", signer.sign(offer::signedText("linux", version, size, digest))}};
    if (secondForm) {
      j["critical"] = critical;
      j["keyId"] = signer.id;
      j["signature2"] = signer.sign(offer::signedText2("linux", version, size, digest, critical, signer.id));
    }
    return j;
  }

  // One call has to last for many check-ins, as tests ask twice or run the loop after a single
  // answer. A null `latest` is sent as such and means that nothing is offered, while null `keys`
  // leaves the member out altogether.
  void answer(const Json& latest, const Json& keys = nullptr) {
    Json a = {{"latest", latest}};
    if (!keys.is_null()) a["keys"] = keys;
    fakes.home().script("POST", "/api/ping", jsonAnswer(a.dump()), -1);
  }

  // Runs the check-in loop of `a` for `checkIns` check-ins; each wait moves
  // the clock on by its length.
  void runLoop(App& a, int checkIns) {
    const Context ctx = Context::background().withCancel();
    // One wait before the first check-in, and one after each.
    int waited = 0;
    // The function keeps references to `waited` and `ctx`, which end with runLoop, so it must not
    // be called after the loop has returned. Each further run sets its own.
    a.updateSteps.wait = [&, this](const Context&, std::chrono::milliseconds d) {
      clock += d;
      // With `checkIns` 3, the waits numbered 1 to 3 each lead to a check-in and the fourth
      // cancels the context.
      if (++waited > checkIns) ctx.cancel();
    };
    a.homeLoop(ctx);
  }

  // The exit step runs on a thread of its own 200 ms after the swap; it
  // must have run before the fixture goes away.
  bool exitRan() {
    // Waits in real time, not on the test clock: at most 1000 times 10 ms, about ten seconds. A
    // second exit seen by then fails the check too.
    for (int i = 0; i < 1000 && exits == 0; ++i) std::this_thread::sleep_for(10ms);
    return exits == 1;
  }

  Settings settings;
  // An arbitrary fixed start. The 24-hour test repeats this number to work out when the offer was
  // stored.
  Instant clock = Instant(std::chrono::seconds(1'800'000'000));
  std::vector<Instant> swapsAt;
  // The sum of the changes running at Meta over all swaps, not a number of swaps. It stays 0 only
  // if each swap found none under way.
  int swapsWithMetaRunning = 0;
  int swapsClosed = 0;
  // Atomic because the exit step counts on its own thread while the test polls.
  std::atomic<int> exits = 0;
};

TEST_F(SignedOfferTest, TheSecondSignatureIsRequiredWhenPresentAndDecidesCritical) {
  const ReleaseKey stranger;
  // Works on a copy, so the two base offers stay whole for the later cases. A null value removes
  // the field instead of setting it to null.
  const auto with = [](Json j, const char* key, const Json& value) {
    if (value.is_null()) {
      j.erase(key);
    } else {
      j[key] = value;
    }
    return j;
  };
  const Json critical = offer(buildKey(), true);
  const Json ordinary = offer(buildKey(), false);
  struct Case {
    const char* name;
    Json latest;
    const char* logged;  // empty when stored
    bool critical;
  };
  // Each refused case spoils one thing in an otherwise good offer. Setting "critical" to true on
  // the ordinary offer, for example, changes the text signature2 was made over, so it no longer
  // matches. The signatures borrowed from 999.0.1 are genuine ones by the right key, but for
  // another version.
  const Case cases[] = {
      {"critical, signed so", critical, "", true},
      {"not critical, signed so", ordinary, "", false},
      {"an offer of the old form", offer(buildKey(), false, false), "", false},
      {"critical claimed, signed as not critical", with(ordinary, "critical", true),
       "signature2: signature does not match", false},
      {"the mark dropped from a critical offer", with(critical, "critical", nullptr),
       "signature2: signature does not match", false},
      {"signature2 of another offer",
       with(critical, "signature2", offer(buildKey(), true, true, "999.0.1")["signature2"]),
       "signature2: signature does not match", false},
      {"signature2 empty", with(critical, "signature2", ""), "signature2: no signature", false},
      {"signature2 not Base64", with(critical, "signature2", "not base64!"), "signature2: signature is not Base64",
       false},
      {"no key id", with(critical, "keyId", nullptr), "no key id", false},
      {"signed by a key nobody endorsed", offer(by(stranger), true), "signed by a key that is not trusted", false},
      {"the first signature broken beside a good second one",
       with(critical, "signature", offer(buildKey(), true, true, "999.0.1")["signature"]), "signature does not match",
       false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The checks below look at the whole log, so each case needs one that holds nothing from the
    // case before.
    log::open(dir / "test.log");
    // All cases share one application and offer the same version. Without this, a stored offer or
    // a remembered refusal would carry over and hide what the next case does.
    app->changeFlags([](RunFlags& run) {
      run.update.reset();
      run.updateCritical = false;
      run.refusedOffer.clear();
    });
    answer(c.latest);
    // Twice: a refused offer is logged once.
    ASSERT_EQ(post("/api/check-update", "").status, 200);
    const auto r = post("/api/check-update", "");
    ASSERT_EQ(r.status, 200) << r.body;
    const Json status = get("/api/status").json();
    if (*c.logged == '\0') {
      EXPECT_EQ(r.json()["update"]["version"], kNewer);
      EXPECT_EQ(status["updateCritical"], c.critical);
      EXPECT_EQ(logText(), "");
      continue;
    }
    EXPECT_TRUE(r.json()["update"].is_null()) << r.body;
    EXPECT_EQ(status["updateCritical"], false);
    const std::string line = std::string("update offer 999.0.0 refused: ") + c.logged + "\n";
    const std::string log = logText();
    EXPECT_NE(log.find(line), std::string::npos) << log;
    // First and last place are equal only if the text occurs once; that it occurs at all is
    // checked just above.
    EXPECT_EQ(log.find("update offer"), log.rfind("update offer")) << "logged more than once: " << log;
  }
}

TEST_F(SignedOfferTest, ABuildKeyThatIsNoKeyRefusesEveryOffer) {
  // The PEM frame is right but what it holds is no key, so the failure comes from reading the key
  // and not from a missing value.
  app->updateKey = "-----BEGIN PUBLIC KEY-----\nAAAA\n-----END PUBLIC KEY-----\n";
  for (const bool secondForm : {false, true}) {
    // Both rounds offer 999.0.0, and a refusal already remembered is not logged again. Clearing it
    // lets each form leave its own message.
    app->changeFlags([](RunFlags& run) { run.refusedOffer.clear(); });
    answer(offer(buildKey(), true, secondForm));
    EXPECT_TRUE(post("/api/check-update", "").json()["update"].is_null()) << secondForm;
  }
  const std::string log = logText();
  EXPECT_NE(log.find("update offer 999.0.0 refused: update key is not a P-256 public key\n"), std::string::npos) << log;
  EXPECT_NE(log.find("update offer 999.0.0 refused: signed by a key that is not trusted\n"), std::string::npos) << log;
}

TEST_F(SignedOfferTest, AChainOfEndorsementsFromTheBuildKeyIsFollowedAndRemembered) {
  const ReleaseKey second, third, forger;
  // The third key is reached only through the second, yet its endorsement comes first, so a single
  // pass in the order given would not be enough.
  const Json chain = {endorsement(by(second), third), endorsement(buildKey(), second)};  // any order
  struct Case {
    const char* name;
    Json keys;
    bool stored;
  };
  // A link counts only if the key named in "endorsedBy" is itself trusted and has signed exactly
  // this pair of ids. The build key's signature does not help where the second key is named, and
  // the second key's signature over the forger's id does not help the third.
  const Case cases[] = {
      {"no endorsements", nullptr, false},
      {"the build key endorses the second, the second the third", chain, true},
      {"the second link signed by the build key, not by the second key",
       {endorsement(buildKey(), second),
        {{"pem", third.pem()},
         {"endorsedBy", second.id()},
         {"signature", fakes::signWithUpdateKey(offer::endorsementText(second.id(), third.id()))}}},
       false},
      {"the second link signed by a forger", {endorsement(buildKey(), second), endorsement(by(forger), third)}, false},
      {"the first link missing", {endorsement(by(second), third)}, false},
      {"the second link names a key it does not sign",
       {endorsement(buildKey(), second),
        {{"pem", third.pem()},
         {"endorsedBy", second.id()},
         {"signature", second.sign(offer::endorsementText(second.id(), forger.id()))}}},
       false},
      {"keys of the wrong shape are left out", {"x", 1, {{"pem", 2}}, endorsement(buildKey(), second)}, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Endorsements that were followed are kept in this file. Left in place, the chain accepted in
    // one case would make the third key trusted in the cases after it.
    fs::remove(dir / kTrustedKeysFile);
    app->changeFlags([](RunFlags& run) { run.update.reset(); });
    answer(offer(by(third), true), c.keys);
    const auto r = post("/api/check-update", "");
    ASSERT_EQ(r.status, 200) << r.body;
    EXPECT_EQ(!r.json()["update"].is_null(), c.stored) << r.body;
  }

  // Once followed, the chain is remembered: a later answer that carries no
  // endorsement still reaches the third key, in this run and the next.
  app->changeFlags([](RunFlags& run) { run.update.reset(); });
  answer(offer(by(third), false), chain);
  ASSERT_EQ(post("/api/check-update", "").json()["update"]["version"], kNewer);
  const auto remembered = loadEndorsements(dir / kTrustedKeysFile);
  ASSERT_EQ(remembered.size(), 2u);
  // The answer listed this endorsement last. It comes first here because the third key could be
  // trusted only after the second.
  EXPECT_EQ(remembered[0].endorsedBy, fakes::updateKeyId()) << "kept in the order they were trusted";
  EXPECT_EQ(remembered[1].pem, third.pem());
  auto next = NewApp(dir, settings);
  ASSERT_TRUE(next) << next.error().message();
  // Another version than before, so the result below can come only from this check-in.
  answer(offer(by(third), false, true, "999.0.1"));
  (void)(*next)->checkIn(Context::background());
  EXPECT_EQ((*next)->read([](const Config&, const State&, const RunFlags& run) {
    return run.update ? run.update->Version : std::string();
  }),
            "999.0.1");
}

TEST_F(SignedOfferTest, ACriticalOfferIsInstalledAtTheNextStart) {
  answer(offer(buildKey(), true));
  runLoop(*app, 3);
  EXPECT_TRUE(swapsAt.empty()) << "not in the run that first stored it, before 24 hours";
  EXPECT_EQ(get("/api/status").json()["updateCritical"], true);
  // The file carries the critical offer over to the next start; the application made below knows
  // of it only through the data folder.
  EXPECT_TRUE(fs::exists(dir / kCriticalFile));

  // The next start: the first check-in brings it again and it is installed.
  auto next = NewApp(dir, settings);
  ASSERT_TRUE(next) << next.error().message();
  wire(**next);
  log::open(dir / "test.log");
  runLoop(**next, 1);
  ASSERT_EQ(swapsAt.size(), 1u);
  // One request in all shows that the first run did not download the program ahead of time.
  EXPECT_EQ(fakes.home().requests("GET", "/download/QalveroAds-999.0.0").size(), 1u);
  // The replaced swap moves nothing, so the download is still where the target step put it.
  EXPECT_EQ(fs::file_size(dir / "install" / "QalveroAds.new"), kBytes.size());
  EXPECT_NE(logText().find("critical update to 999.0.0: installing it without the button\n"), std::string::npos)
      << logText();
  EXPECT_TRUE(exitRan());

  // An offer that is not critical, or one withdrawn meanwhile (no longer
  // offered), is not installed at the next start.
  for (const Json& latest : {offer(buildKey(), false), Json(nullptr)}) {
    auto later = NewApp(dir, settings);
    ASSERT_TRUE(later) << later.error().message();
    wire(**later);
    answer(latest);
    runLoop(**later, 1);
    // The one entry is from the start before, so an unchanged size means that no new swap took
    // place.
    EXPECT_EQ(swapsAt.size(), 1u);
  }
}

TEST_F(SignedOfferTest, ACriticalOfferIsInstalledTwentyFourHoursAfterItWasStored) {
  answer(offer(buildKey(), true));
  // The number only has to be large enough for the waits to add up to more than a day.
  runLoop(*app, 200);
  ASSERT_EQ(swapsAt.size(), 1u) << "installed once, and only once, in the run";
  // The clock moves only by the loop's waits, and the first is 10 s, so the offer is stored at
  // 1,800,000,010. The swap must then fall between 1,800,086,410 and 1,800,086,420.
  const Instant stored = Instant(std::chrono::seconds(1'800'000'000)) + 10s;  // the first check-in
  EXPECT_GE(swapsAt[0] - stored, kCriticalWait);
  EXPECT_LE(swapsAt[0] - stored, kCriticalWait + 10s) << "the loop wakes for it, not at its next beat";
  // The program was already marked as closing when the swap ran, so no new change at Meta could
  // begin beside it.
  EXPECT_EQ(swapsClosed, 1);
  EXPECT_TRUE(exitRan());
}

TEST_F(SignedOfferTest, TheButtonStillInstallsACriticalOfferAtOnce) {
  answer(offer(buildKey(), true));
  ASSERT_EQ(post("/api/check-update", "").status, 200);
  // No loop runs here and the clock stands still, so the swap can come only from this request, and
  // it is done when the answer arrives.
  const auto r = post("/api/update", "");
  EXPECT_EQ(r.status, 200) << r.body;
  EXPECT_EQ(swapsAt.size(), 1u);
  EXPECT_TRUE(exitRan());
}

TEST_F(SignedOfferTest, NoInstallWhileAChangeAtMetaIsUnderWayAndNoneStartsAfter) {
  ASSERT_NO_FATAL_FAILURE(connectEverything());
  const std::string put = "/ads/campaigns/" + std::string(fakes::data::kPausedCampaign) + "/status";
  std::promise<void> arrived;
  std::promise<void> release;
  // Shared because the handler is kept in a std::function, which must be copyable, and a plain
  // future is not.
  auto released = release.get_future().share();
  fakes.zernio().scriptHandler("PUT", put, [&arrived, released](const fakes::RecordedRequest&) {
    arrived.set_value();
    released.wait();
    return jsonAnswer(R"({"success":true})");
  });
  Reply switched;
  std::thread running([&] {
    switched = post("/api/campaign/status",
                    Json{{"id", std::string(fakes::data::kPausedCampaign)}, {"status", "active"}}.dump());
  });
  // The loop may start only once the switch has reached the fake service; otherwise it could swap
  // before any change was under way and the test would prove nothing.
  ASSERT_EQ(arrived.get_future().wait_for(10s), std::future_status::ready);

  // The next start with a critical offer, while the switch is at Meta.
  answer(offer(buildKey(), true));
  // Stored long before the test clock's time, so the 24 hours are over. The unnamed stream is
  // closed at the end of the statement, so the file is complete before the loop reads it.
  std::ofstream(dir / kCriticalFile) << R"({"version":"999.0.0","storedAt":1})";
  const Context ctx = Context::background().withCancel();
  int metaWaits = 0;
  app->updateSteps.wait = [&](const Context&, std::chrono::milliseconds d) {
    // A wait of exactly one second is taken as the loop waiting for Meta. Only the first one
    // releases the switch, because setting a promise twice throws.
    if (d == 1s && ++metaWaits == 1) release.set_value();
    // Any other wait after the swap ends the loop. The clock is not moved in this test.
    if (d != 1s && !swapsAt.empty()) ctx.cancel();
  };
  app->homeLoop(ctx);
  // `switched` is written on that thread and may be read only after the join.
  running.join();

  EXPECT_GE(metaWaits, 1) << "the swap waited for the switch";
  ASSERT_EQ(swapsAt.size(), 1u);
  EXPECT_EQ(swapsWithMetaRunning, 0);
  EXPECT_TRUE(exitRan());
  EXPECT_EQ(switched.status, 200) << switched.body;
  // This copy is ending: a new change at Meta is refused before it starts.
  const std::size_t before = fakes.zernio().requests().size();
  const auto late = post("/api/campaign/status",
                         Json{{"id", std::string(fakes::data::kPausedCampaign)}, {"status", "paused"}}.dump());
  EXPECT_EQ(late.status, 503);
  EXPECT_EQ(late.error(), kUpdating);
  // An unchanged number of requests shows that the refusal came before anything was sent, not from
  // the service.
  EXPECT_EQ(fakes.zernio().requests().size(), before);
}

}  // namespace
}  // namespace qa::testing
