// The ad writer's endpoint against the fake Gemini: what the model is sent
// (brief, photo, instructions, schema) and how its answer is cleaned.

#include "core/text.hpp"
#include "gemini/writer.hpp"
#include "integration/support/app_fixture.hpp"

namespace qa::testing {
namespace {

using fakes::jsonAnswer;
namespace data = fakes::data;

// Here n counts copies of s, not bytes. The Arabic letters passed in take two bytes each in UTF-8,
// so 500 copies make 1000 bytes, and a limit counted in bytes would fail the length checks below.
std::string repeat(std::string_view s, std::size_t n) {
  std::string out;
  for (std::size_t i = 0; i < n; ++i) out += s;
  return out;
}

// A generation answer whose only text part is `answer`.
std::string envelope(const Json& answer) {
  // The answer is dumped to text and stored as a string, so it is JSON inside JSON: the reader has
  // to parse the envelope first and then the text part.
  return Json{{"candidates", {{{"content", {{"parts", {{{"text", answer.dump()}}}}, {"role", "model"}}}}}}}.dump();
}

// Tests start from a connected app with a saved business, and read what the model was sent from
// the fake's request records rather than from the app.
class Write : public AppFixture {
 protected:
  void SetUp() override {
    AppFixture::SetUp();
    connectEverything();
    // A failed ASSERT in SetUp makes GoogleTest skip the test body, so no test runs with a
    // half-prepared business. This name and description become the first two lines of the brief.
    ASSERT_EQ(post("/api/business", R"({"name":"Boutique Amina","sells":"أثاث وديكور"})").status, 200);
  }

  // Built from the stored model on each call, so scripts and lookups follow the model the app has
  // chosen. It is meaningful only after connectEverything() has run.
  std::string generatePath() { return "/v1beta/models/" + stored().Model + ":generateContent"; }

  // The count includes calls made during setup, so compare it with an earlier count and not with
  // zero.
  std::size_t generations() { return fakes.gemini().requests("POST", generatePath()).size(); }

  // The body of the last generation request.
  Json sent() {
    const auto calls = fakes.gemini().requests("POST", generatePath());
    // With no request recorded this yields null. sentParts() then has size 0, while briefSent()
    // throws because null is not a string.
    if (calls.empty()) return nullptr;
    return Json::parse(calls.back().body);
  }
  Json sentParts() { return sent()["contents"][0]["parts"]; }
  std::string briefSent() { return sentParts()[0]["text"].get<std::string>(); }

  // Adds a record only. The picture file is a separate matter, written by the test at
  // app->mediaPath(id).
  void seedMedia(Media m) {
    app->change([&](Config&, State& s) {
      // The list may not exist yet, and it has to be created before push_back can reach into it.
      if (!s.Media) s.Media.emplace();
      s.Media->push_back(std::move(m));
    });
  }
};

Media photo(std::string id, std::string account) {
  Media m;
  m.ID = std::move(id);
  m.Kind = "image";
  m.Status = "ready";
  m.AdAccount = std::move(account);
  return m;
}

TEST_F(Write, SendsTheBriefAloneWithTheWriterInstructionsAndSchema) {
  // The product is padded with two spaces on both sides, and the expected brief below shows it
  // trimmed.
  const auto r = post("/api/write", R"({"mediaId":"","product":"  رفّ خشب  ","price":"","extra":"","goal":"whatsapp"})");
  ASSERT_EQ(r.status, 200) << r.body;

  const Json body = sent();
  ASSERT_EQ(body["contents"].size(), 1u);
  EXPECT_EQ(body["contents"][0]["role"], "user");
  ASSERT_EQ(sentParts().size(), 1u);
  // Compared as a whole, so label order and line breaks count too. An empty price or extra keeps
  // its label with nothing after it. SetUp saved no target cost or daily cap, yet the brief
  // carries 120 and 2000.
  EXPECT_EQ(briefSent(),
            "BUSINESS: Boutique Amina\nأثاث وديكور\n\nPRODUCT: رفّ خشب\nPRICE: \nMORE: \nCHAT DESTINATION: whatsapp\n"
            "ACCOUNT CURRENCY: DZD\nTARGET COST PER CONVERSATION: 120\nDAILY LIMIT: 2000");
  EXPECT_EQ(body["systemInstruction"]["parts"][0]["text"], writerInstructions());
  EXPECT_EQ(body["generationConfig"]["temperature"], 0.8);
  EXPECT_EQ(body["generationConfig"]["responseMimeType"], "application/json");
  // Dumping and parsing again turns the schema into a plain Json value, so the comparison does not
  // depend on the type or key order it was built with.
  EXPECT_EQ(body["generationConfig"]["responseSchema"], Json::parse(writerSchema().dump()));

  // The fake's proposal comes back whole: three drafts, the budget under the limit.
  const Json j = r.json();
  EXPECT_EQ(j["drafts"].size(), 3u);
  EXPECT_EQ(j["budget"], 480);
  EXPECT_EQ(j["audience"]["gender"], "all");
  EXPECT_EQ(j["tips"].size(), 3u);
  EXPECT_EQ(stored().Model, data::kPreferredModel);
}

TEST_F(Write, GoalsOutsideTheThreeAppsBecomeMessenger) {
  // Matching is exact, including case: "WhatsApp" falls back to messenger while "whatsapp" is
  // kept. A null goal is accepted like an empty one instead of making the request invalid.
  const std::pair<Json, const char*> cases[] = {
      {"telegram", "messenger"}, {"", "messenger"},        {nullptr, "messenger"},
      {"WhatsApp", "messenger"}, {"whatsapp", "whatsapp"}, {"instagram_direct", "instagram_direct"},
  };
  for (const auto& [goal, want] : cases) {
    SCOPED_TRACE(goal.dump());
    ASSERT_EQ(post("/api/write", Json{{"product", "x"}, {"goal", goal}}.dump()).status, 200);
    // The line breaks on both sides pin the whole line, so a longer value that merely starts with
    // the wanted word would not pass.
    EXPECT_NE(briefSent().find(std::string("\nCHAT DESTINATION: ") + want + "\n"), std::string::npos) << briefSent();
  }
}

TEST_F(Write, CutsTheBriefBeforeTheModelSeesIt) {
  // The leading space in the request shows that trimming comes before cutting: cutting " " plus
  // 600 letters to 500 first would leave 499 letters after the trim, not the 500 expected.
  const std::string product = repeat("ب", 600);
  const auto r =
      post("/api/write",
           Json{{"product", " " + product}, {"price", repeat("1", 150)}, {"extra", repeat("ت", 1600) + "  "}}.dump());
  ASSERT_EQ(r.status, 200) << r.body;
  const std::string brief = briefSent();
  EXPECT_NE(brief.find("\nPRODUCT: " + repeat("ب", 500) + "\nPRICE: " + repeat("1", 100) +
                       "\nMORE: " + repeat("ت", 1500) + "\n"),
            std::string::npos);
}

TEST_F(Write, StoredLimitsAndCurrencyDefaultsReachTheBriefAndTheBudget) {
  // A fractional target cost reaches the brief as 95.5, and a daily cap of 0 is replaced by the
  // default 2000.
  ASSERT_EQ(post("/api/business", R"({"name":"B","sells":"","targetCost":95.5,"dailyCap":0})").status, 200);
  // The proposal asks for 3500, above the 2000 limit, so the answer must come back lowered to
  // 2000. Its empty draft list is still accepted with status 200.
  fakes.gemini().script("POST", generatePath(),
                        jsonAnswer(envelope({{"drafts", Json::array()}, {"budget", 3500}, {"name", "n"}})), 1);
  auto r = post("/api/write", R"({"product":"x"})");
  ASSERT_EQ(r.status, 200) << r.body;
  EXPECT_TRUE(briefSent().ends_with("\nTARGET COST PER CONVERSATION: 95.5\nDAILY LIMIT: 2000")) << briefSent();
  EXPECT_EQ(r.json()["budget"], 2000);
}

TEST_F(Write, AnswersTheCleanedProposal) {
  Json drafts = Json::array();
  for (int i = 1; i <= 5; ++i) {
    // Five drafts go in and the first three come out. Each headline has three spaces before 120
    // letters; the expected 100 letters need the trim to come first, as cutting first would leave
    // 97.
    drafts.push_back({{"angle", "a" + std::to_string(i)},
                      {"headline", "   " + repeat("ع", 120)},
                      {"body", "b"},
                      {"welcome", "w"},
                      {"prefill", "p"}});
  }
  fakes.gemini().script(
      "POST", generatePath(),
      jsonAnswer(envelope(
          {{"drafts", drafts},
           {"audience",
            {{"ageMin", 16}, {"ageMax", 70}, {"gender", "Male"}, {"wilayaIds", {0, 16, 59, 16, 31}}, {"why", "لأن"}}},
           {"name", "  Shelf - price - nov  "},
           {"budget", -5}})),
      1);
  const auto r = post("/api/write", R"({"product":"x"})");
  ASSERT_EQ(r.status, 200) << r.body;
  const Json j = r.json();
  ASSERT_EQ(j["drafts"].size(), 3u);
  EXPECT_EQ(j["drafts"][2]["angle"], "a3");
  EXPECT_EQ(j["drafts"][0]["headline"], repeat("ع", 100));
  // Ages 16 and 70 are pulled into 18 to 65, and "Male" becomes "all" because it is not matched
  // regardless of case. Of the ids 0, 16, 59, 16, 31, the out-of-range 0 and 59 are dropped, while
  // order and the repeated 16 are kept.
  EXPECT_EQ(j["audience"],
            (Json{{"ageMin", 18}, {"ageMax", 65}, {"gender", "all"}, {"wilayaIds", {16, 16, 31}}, {"why", "لأن"}}));
  EXPECT_EQ(j["name"], "Shelf - price - nov");
  // A budget of -5 is replaced by the daily limit, not raised to zero.
  EXPECT_EQ(j["budget"], 2000);
  EXPECT_TRUE(j["tips"].is_null());  // left out by the model: null, not []
}

TEST_F(Write, ShowsTheModelThePhotoOfAnItemOfThisAdAccount) {
  // Four bytes of a JPEG start plus "photo" make nine bytes, which base64 turns into exactly
  // twelve characters without padding: the string expected below.
  const std::string bytes = std::string("\xFF\xD8\xFF\xE0", 4) + "photo";
  seedMedia(photo("aaaaaaaaaaaaaaaaaaaaaaaa", std::string(data::kAdAccountId)));
  seedMedia(photo("bbbbbbbbbbbbbbbbbbbbbbbb", "act_other"));
  // Both items get a file, so the second one can be left out only because of its ad account, not
  // because its picture is missing.
  for (const char* id : {"aaaaaaaaaaaaaaaaaaaaaaaa", "bbbbbbbbbbbbbbbbbbbbbbbb"}) {
    // The temporary stream is destroyed at the end of the statement, which flushes and closes the
    // file before the app reads it.
    std::ofstream(app->mediaPath(id), std::ios::binary) << bytes;
  }

  ASSERT_EQ(post("/api/write", R"({"product":"x","mediaId":"aaaaaaaaaaaaaaaaaaaaaaaa"})").status, 200);
  const Json parts = sentParts();
  ASSERT_EQ(parts.size(), 3u);
  EXPECT_TRUE(parts[0]["text"].get<std::string>().starts_with("BUSINESS: "));
  EXPECT_EQ(parts[1], (Json{{"inline_data", {{"mime_type", "image/jpeg"}, {"data", "/9j/4HBob3Rv"}}}}));
  EXPECT_EQ(parts[2], (Json{{"text", "This is the ad's photo: describe what is really in it, nothing more."}}));

  // Another ad account's item, an unknown id, or an item without any picture: no photo.
  seedMedia(photo("cccccccccccccccccccccccc", std::string(data::kAdAccountId)));
  for (const char* id : {"bbbbbbbbbbbbbbbbbbbbbbbb", "nope", "cccccccccccccccccccccccc"}) {
    SCOPED_TRACE(id);
    ASSERT_EQ(post("/api/write", Json{{"product", "x"}, {"mediaId", id}}.dump()).status, 200);
    // The request still succeeds with the brief as its single part; a photo that cannot be used is
    // not an error.
    EXPECT_EQ(sentParts().size(), 1u);
  }
}

TEST_F(Write, RefusesBeforeCallingTheModel) {
  struct Case {
    const char* body;
    int status;
    const char* error;
  };
  const std::size_t before = generations();  // the key check's model choice pinged it
  const Case cases[] = {
      {R"({"product":" \n\t "})", 400, "اكتب واش راك تبيع في هذا الإعلان."},
      {R"({})", 400, "اكتب واش راك تبيع في هذا الإعلان."},
      {R"({"product":5})", 400, "طلب غير صالح"},
      {R"(not json)", 400, "طلب غير صالح"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.body);
    const auto r = post("/api/write", c.body);
    EXPECT_EQ(r.status, c.status);
    EXPECT_EQ(r.error(), c.error);
  }
  // The body is well-formed but over 70,000 bytes, and it gets the same sentence as a malformed
  // one.
  EXPECT_EQ(post("/api/write", Json{{"product", "x"}, {"extra", repeat("x", 70000)}}.dump()).error(), "طلب غير صالح");
  EXPECT_EQ(generations(), before);

  // Without a page the same kind of body that worked in other tests is answered 409, again before
  // any generation.
  app->change([](Config& c, State&) { c.PageID.clear(); });
  const auto r = post("/api/write", R"({"product":"x"})");
  EXPECT_EQ(r.status, 409);
  EXPECT_EQ(r.error(), "أكمل ربط الحساب الإعلاني والصفحة أولًا.");
  EXPECT_EQ(generations(), before);
}

TEST_F(Write, ModelFailuresAnswer502WithTheSentence) {
  struct Case {
    fakes::Answer answer;
    std::string error;
  };
  // The first three cases are HTTP errors: the wait "37s" ends up as a number in the sentence, 401
  // gets its own sentence, and an unrecognised failure passes the model's message through. The
  // last three arrive without an error but are unusable: no candidate, text that is not an object,
  // and a headline of the wrong type.
  const Case cases[] = {
      {jsonAnswer(R"({"error":{"code":429,"details":[{"retryDelay":"37s"}]}})", 429),
       "بلغ Gemini حدّه مؤقتًا. أعد المحاولة بعد 37 ثانية."},
      {jsonAnswer(R"({"error":{"code":401,"message":"API key not valid."}})", 401),
       "المفتاح غير صحيح. تأكد أنك نسخته كاملًا من Gemini."},
      {jsonAnswer(R"({"error":{"message":"Internal error"}})", 500), "Internal error"},
      {jsonAnswer(R"({"candidates":[]})"), "تعذّر الاتصال بـ Gemini. تحقق من الإنترنت وأعد المحاولة."},
      {jsonAnswer(envelope("not an object")), "تعذّر الاتصال بـ Gemini. تحقق من الإنترنت وأعد المحاولة."},
      {jsonAnswer(envelope({{"drafts", {{{"headline", 7}}}}})),
       "تعذّر الاتصال بـ Gemini. تحقق من الإنترنت وأعد المحاولة."},
  };
  const Config before = stored();
  for (const auto& c : cases) {
    SCOPED_TRACE(c.error);
    // Scripted for one use, so a silent retry would reach the fake's default proposal and answer
    // 200 instead of 502.
    fakes.gemini().script("POST", generatePath(), c.answer, 1);
    const auto r = post("/api/write", R"({"product":"x"})");
    EXPECT_EQ(r.status, 502);
    EXPECT_EQ(r.error(), c.error);
  }
  // Comparing the whole configuration shows that a failed generation changes nothing stored,
  // including the chosen model.
  EXPECT_EQ(toJson(stored()), toJson(before));
}

}  // namespace
}  // namespace qa::testing
