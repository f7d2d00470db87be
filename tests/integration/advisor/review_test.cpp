// Review runs, questions, the stored advice and the daily loop against the
// fake services.

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <mutex>

#include "advisor/review.hpp"
#include "advisor/rules.hpp"
#include "core/text.hpp"
#include "integration/support/app_fixture.hpp"

namespace qa::testing {
namespace {

using namespace std::chrono_literals;
using fakes::jsonAnswer;
namespace data = fakes::data;

// The fake Gemini's scripts and recorded requests are both looked up by this path, so a call to
// another model would not be found here.
const std::string kGenerate = "/models/" + std::string(data::kPreferredModel) + ":generateContent";

// A generation answer whose only text is `written` as JSON text.
fakes::Answer modelAnswer(const Json& written) {
  // The written answer is dumped to a string inside the envelope, so the program has to parse
  // twice: first the envelope, then the text in it.
  return jsonAnswer(Json{{"candidates", {{{"content", {{"parts", {{{"text", written.dump()}}}}}}}}}}.dump());
}

// Each test posts to an advice route and follows one run through the fakes: the campaign tree and
// the finance are read, the rules give the verdicts, the model is asked to explain them, and the
// result is stored. The helpers read the recorded requests and the stored state, so a test can
// compare what was sent, answered and kept.
class Review : public AppFixture {
 protected:
  void SetUp() override {
    ::setenv("TZ", "Africa/Algiers", 1);
    ::tzset();
    AppFixture::SetUp();
    connectEverything();
    // The business name also counts as part of the setup: the daily loop does not start a review
    // while it is blank.
    ASSERT_EQ(post("/api/business", R"({"name":"Boutique Amina","sells":"tapis et robes"})").status, 200);
    // Forget the setup's own calls (the key test pings the model).
    fakes.zernio().clear();
    fakes.gemini().clear();
  }

  // The model requests received so far, as JSON.
  std::vector<Json> modelRequests() {
    std::vector<Json> out;
    for (const auto& r : fakes.gemini().requests("POST", kGenerate)) out.push_back(Json::parse(r.body));
    return out;
  }
  static std::string systemText(const Json& request) { return request["systemInstruction"]["parts"][0]["text"]; }
  static std::string userText(const Json& request) { return request["contents"][0]["parts"][0]["text"]; }
  // The model gets its data as a heading followed by JSON. The heading "NUMBERS:" and its line
  // break take nine characters, which are cut off before parsing.
  static Json numbers(const Json& request) {
    const std::string text = userText(request);
    EXPECT_TRUE(text.starts_with("NUMBERS:\n"));
    return Json::parse(text.substr(9));
  }
  std::size_t treeCalls() { return fakes.zernio().requests("GET", "/ads/tree").size(); }
  // A state without an advice list reads as an empty one, so tests can check for "nothing stored"
  // without looking at the optional.
  std::vector<Advice> storedAdvice() { return state().Advice.value_or(std::vector<Advice>{}); }
};

std::vector<std::string> verdicts(const Json& advice) {
  std::vector<std::string> out;
  for (const auto& item : advice["items"]) out.push_back(item["verdict"]);
  return out;
}

// The verdicts for the fake's four campaigns, in the order of the items. Index 2 is the good
// campaign, which the tests below address by that position.
const std::vector<std::string> kDefaultVerdicts = {"fix", "change_creative", "scale", "paused"};

TEST_F(Review, ManualReviewJudgesAsksTheModelAndStores) {
  const auto r = post("/api/advice/run", "");
  ASSERT_EQ(r.status, 200) << r.body;
  const Json advice = r.json();
  EXPECT_EQ(advice["source"], "manual");
  EXPECT_EQ(advice["seen"], true);
  EXPECT_FALSE(advice.contains("question"));
  EXPECT_FALSE(advice.contains("problem"));
  EXPECT_FALSE(advice["summary"].get<std::string>().empty());
  EXPECT_EQ(advice["plan"].size(), 3u);
  EXPECT_EQ(verdicts(advice), kDefaultVerdicts);
  // The ordered type keeps the keys as they were sent, so the comparison below also pins their
  // order. Plain Json would sort them.
  const auto good = OrderedJson::parse(r.body)["items"][2];
  EXPECT_EQ(good["id"], data::kGoodCampaign);
  EXPECT_EQ(good["action"].dump(), R"({"type":"budget","amount":1200,"from":1000,"level":"campaign","id":")" +
                                       std::string(data::kGoodCampaign) + R"("})");
  for (const auto& item : advice["items"]) {
    EXPECT_EQ(item["title"], item["name"]);  // the fake titles each entry with the campaign's name
    EXPECT_EQ(item["steps"].size(), 3u);
    EXPECT_EQ(item["done"], false);
  }

  // What went out: fourteen days with daily rows, the finance, one model call.
  const auto trees = fakes.zernio().requests("GET", "/ads/tree");
  ASSERT_EQ(trees.size(), 1u);
  EXPECT_EQ(trees[0].query("timeIncrement"), "1");
  EXPECT_EQ(trees[0].query("limit"), "50");
  const auto from = parseInstant(trees[0].query("fromDate") + "T00:00:00Z");
  const auto to = parseInstant(trees[0].query("toDate") + "T00:00:00Z");
  ASSERT_TRUE(from && to);
  // Both end days are included, so fourteen days are thirteen apart: the 1st to the 14th, for
  // example.
  EXPECT_EQ(*to - *from, std::chrono::hours(24 * 13));
  EXPECT_EQ(fakes.zernio().requests("GET", "/ads/accounts/finance").size(), 1u);
  const auto sent = modelRequests();
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(systemText(sent[0]), reviewInstructions());
  EXPECT_EQ(sent[0]["generationConfig"]["temperature"], 0.4);
  // The schema is dumped and parsed again so that both sides are the same JSON type and key order
  // plays no part. Its exact text is checked in the next test.
  EXPECT_EQ(sent[0]["generationConfig"]["responseSchema"], Json::parse(reviewSchema().dump()));
  const Json n = numbers(sent[0]);
  EXPECT_EQ(n["account_balance"], data::kBalance);
  EXPECT_EQ(n["funding"], data::kFunding);
  EXPECT_EQ(n["currency"], "DZD");
  EXPECT_EQ(n["target_cost_per_conversation"], 120);
  EXPECT_EQ(n["target_is_default"], true);
  EXPECT_EQ(n["daily_limit"], 2000);
  EXPECT_EQ(n["business"]["name"], "Boutique Amina");
  ASSERT_EQ(n["campaigns"].size(), 4u);
  EXPECT_EQ(n["campaigns"][2]["verdict"], "scale");
  EXPECT_EQ(n["campaigns"][2]["title"], "");  // judged, not yet explained

  // Stored as answered, listed newest first, and seen.
  const auto stored = storedAdvice();
  ASSERT_EQ(stored.size(), 1u);
  // The reply and the stored record must be the same text, key order included, so the list shows
  // later what the run answered.
  EXPECT_EQ(toJson(stored[0]).dump(), OrderedJson::parse(r.body).dump());
  // A second run is needed to see the order. Storage appends, but the list puts the newest first,
  // so the first advice moves to index 1.
  ASSERT_EQ(post("/api/advice/run", "").status, 200);
  const Json list = get("/api/advice").json();
  EXPECT_EQ(list["reviewing"], false);
  ASSERT_EQ(list["advice"].size(), 2u);
  EXPECT_EQ(list["advice"][1]["id"], advice["id"]);
  // Advice the owner asked for is seen from the start. Only the daily runs add to this count.
  EXPECT_EQ(get("/api/status").json()["unseenAdvice"], 0);
}

// Pins the phrases the model's behaviour rests on, above all that it may explain a verdict but
// never change it. Rewording one of them in the instructions fails here.
TEST_F(Review, InstructionsCarryTheRulesAndTheLastParagraph) {
  const std::string text = reviewInstructions();
  for (const char* needle :
       {"You are a senior Meta ads expert coaching the owner of a small business in Algeria.",
        "Messenger, WhatsApp or Instagram",
        "VERDICT",
        "Never change a verdict: explain it and say what to do.",
        "How an expert reads these ads (use what applies; never invent a number that is not given):",
        "about 3 days",
        "restarts the learning",
        "3 times that target",
        "0.8 %",
        "3.5",
        "ad fatigue",
        "wilayas",
        "after the click",
        "+20 %",
        "Meta's reason",
        "prepaid",
        "Algerian Darija",
        "not Moroccan",
        "exactly as the NUMBERS text",
        "2 to 4 steps",
        "2 to 5 next moves"}) {
    EXPECT_NE(text.find(needle), std::string::npos) << needle;
  }
  EXPECT_TRUE(
      text.ends_with("Return: summary (2-3 sentences for the whole account), one entry per campaign id (title: "
                     "3-6 words; explanation: 1-3 sentences; steps), and plan."));
  // Counts characters, not bytes, as a lower bound that catches a large part of the text going
  // missing.
  EXPECT_GT(codePoints(text), 1800u);

  const std::string asked = questionInstructions(" \n وش نبدّل؟ ");
  // Review and question instructions share everything up to the closing paragraph. The check above
  // has shown that this paragraph is there, so the search finds its place.
  const std::string shared = text.substr(0, text.find("Return: summary"));
  EXPECT_EQ(asked, shared +
                       "The owner asks: «وش نبدّل؟»\nAnswer it as the expert, from these numbers, in summary "
                       "(the answer, up to 6 sentences) and plan (up to 5 steps). campaigns: leave empty.");

  // Compared as text, so the order of the properties counts as well: summary, then campaigns, then
  // plan.
  EXPECT_EQ(reviewSchema().dump(),
            R"({"type":"OBJECT","properties":{"summary":{"type":"STRING"},"campaigns":{"type":"ARRAY","items":)"
            R"({"type":"OBJECT","properties":{"id":{"type":"STRING"},"title":{"type":"STRING"},"explanation":)"
            R"({"type":"STRING"},"steps":{"type":"ARRAY","items":{"type":"STRING"}}},"required":["id","title",)"
            R"("explanation","steps"]}},"plan":{"type":"ARRAY","items":{"type":"STRING"}}},"required":["summary",)"
            R"("campaigns","plan"]})");
}

// An account with no campaigns is not an error: the model still writes a summary and a plan. The
// reply has an empty array of items, while the numbers sent to the model carry null for the
// campaigns.
TEST_F(Review, WithoutCampaignsTheModelIsStillAsked) {
  fakes.zernio().script("GET", "/ads/tree", jsonAnswer(R"({"campaigns":[]})"));
  const auto r = post("/api/advice/run", "");
  ASSERT_EQ(r.status, 200) << r.body;
  EXPECT_EQ(r.json()["items"], Json::array());
  EXPECT_FALSE(r.json()["summary"].get<std::string>().empty());
  EXPECT_EQ(r.json()["plan"].size(), 3u);
  const auto sent = modelRequests();
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_TRUE(numbers(sent[0])["campaigns"].is_null());
}

TEST_F(Review, QuestionsAreStoredAsSentAndAskedTrimmedAndCut) {
  const std::string spaced = "  وش نبدّل في الصورة؟  ";
  auto r = post("/api/advice/ask", Json{{"question", spaced}}.dump());
  ASSERT_EQ(r.status, 200) << r.body;
  // The owner's text is kept with its outer spaces. Trimming happens only where the instructions
  // are built.
  EXPECT_EQ(r.json()["question"], spaced);
  EXPECT_EQ(r.json()["source"], "question");
  EXPECT_EQ(r.json()["seen"], true);
  EXPECT_EQ(r.json()["items"], Json::array());  // a question answer names no campaign
  EXPECT_FALSE(r.json()["summary"].get<std::string>().empty());
  auto sent = modelRequests();
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(systemText(sent[0]), questionInstructions(spaced));
  EXPECT_NE(systemText(sent[0]).find("The owner asks: «وش نبدّل في الصورة؟»\nAnswer it as the expert"),
            std::string::npos);
  EXPECT_EQ(numbers(sent[0])["campaigns"].size(), 4u);  // the numbers are the same as for a review

  std::string longQuestion;
  // The letter changes after 600, so what reaches the model shows exactly where the question was
  // cut.
  for (int i = 0; i < 800; ++i) longQuestion += i < 600 ? "ب" : "ج";
  r = post("/api/advice/ask", Json{{"question", longQuestion}}.dump());
  ASSERT_EQ(r.status, 200) << r.body;
  EXPECT_EQ(r.json()["question"], longQuestion);
  sent = modelRequests();
  ASSERT_EQ(sent.size(), 2u);
  const std::string system = systemText(sent[1]);
  // The limit is 600 characters, and each of these letters takes two bytes in UTF-8, hence the
  // 1200 bytes. A limit counted in bytes would have stopped after 300 letters.
  EXPECT_NE(system.find("«" + longQuestion.substr(0, 600 * 2) + "»"), std::string::npos);
  // The second letter appears nowhere else in the instructions, so a single one here would mean
  // the cut came too late.
  EXPECT_EQ(system.find("ج"), std::string::npos);

  struct Case {
    std::string body;
    const char* error;
  };
  // A missing or blank question gets a hint to write one. A wrong type, broken JSON or a body of
  // over 8200 bytes is an invalid request. The 800 letters above take 1600 bytes and pass, so a
  // long question is shortened before it is ever refused for its size.
  const Case refused[] = {
      {R"({"question":" \t\n "})", "اكتب سؤالك."},
      {R"({})", "اكتب سؤالك."},
      {R"({"question":5})", "طلب غير صالح"},
      {R"({"question":)", "طلب غير صالح"},
      {Json{{"question", std::string(8200, 'x')}}.dump(), "طلب غير صالح"},
  };
  for (const auto& c : refused) {
    r = post("/api/advice/ask", c.body);
    EXPECT_EQ(r.status, 400) << c.body.substr(0, 40);
    EXPECT_EQ(r.error(), c.error) << c.body.substr(0, 40);
  }
  // Still the two accepted questions: a refused one costs no model call and stores nothing.
  EXPECT_EQ(modelRequests().size(), 2u);
  EXPECT_EQ(storedAdvice().size(), 2u);
}

// Feeds the model's answer through each clean-up rule at once: outer spaces, blank lines, lengths,
// list sizes, ids that match no campaign, and an id that comes twice.
TEST_F(Review, ModelAnswerIsTrimmedCutAndMatchedByID) {
  const std::string good(data::kGoodCampaign);
  // The two leading spaces tell trimming first from cutting first. Cut first, the title would keep
  // only 78 letters instead of 80.
  std::string longTitle = "  ";
  for (int i = 0; i < 100; ++i) longTitle += "ت";
  const std::string longLine(350, 'l');
  std::string longSummary = " \n";
  for (int i = 0; i < 2100; ++i) longSummary += "س";
  // The good campaign is answered twice with an unknown id and a near miss between, which shows
  // how repeated entries are merged and that a stray one does not disturb them.
  const Json written = {
      {"summary", longSummary},
      {"campaigns",
       {
           {{"id", good},
            {"title", longTitle},
            {"explanation", std::string(1000, 'e')},
            {"steps", {" s1 ", "  ", "s2"}}},
           {{"id", "999"}, {"title", "unknown"}, {"explanation", "nothing"}, {"steps", {"x"}}},
           {{"id", " " + std::string(data::kPoorCampaign)},
            {"title", "near miss"},
            {"explanation", "no"},
            {"steps", {"y"}}},
           {{"id", good}, {"title", " second "}, {"explanation", "again"}, {"steps", {"s3", longLine, "s5"}}},
       }},
      {"plan", {"p1", "  ", "p2", "p3", "\t", longLine, "p5", "p6"}},
  };
  fakes.gemini().script("POST", kGenerate, modelAnswer(written));
  const auto r = post("/api/advice/run", "");
  ASSERT_EQ(r.status, 200) << r.body;
  const Json advice = r.json();
  EXPECT_EQ(codePoints(advice["summary"].get<std::string>()), 2000u);
  EXPECT_TRUE(advice["summary"].get<std::string>().starts_with("س"));
  // Blank lines go before the limit of five is applied, so p5 still fits and p6 does not. The line
  // of 350 letters is cut to 300.
  EXPECT_EQ(advice["plan"], Json({"p1", "p2", "p3", std::string(300, 'l'), "p5"}));
  for (const auto& item : advice["items"]) {
    SCOPED_TRACE(item["id"].get<std::string>());
    if (item["id"] == good) {
      // A later entry for the same id replaces the title and the explanation.
      EXPECT_EQ(item["title"], "second");
      EXPECT_EQ(item["explanation"], "again");
      // Steps are collected over both entries instead: s1 and s2 from the first, then s3 and the
      // cut line from the second. That makes four, the limit, so s5 is dropped.
      EXPECT_EQ(item["steps"], Json({"s1", "s2", "s3", std::string(300, 'l')}));
    } else {
      // The id with a leading space is not trimmed to fit, so that campaign stays unexplained. Its
      // verdict does not depend on the model and is kept.
      EXPECT_EQ(item["title"], "");
      EXPECT_EQ(item["explanation"], "");
      EXPECT_TRUE(item["steps"].is_null());
    }
  }

  // The first entry alone: its cuts.
  Json once = written;
  // In the run above the second entry hid the first one's title and explanation, so their cuts can
  // only be seen when it is sent alone.
  once["campaigns"] = Json::array({written["campaigns"][0]});
  fakes.gemini().script("POST", kGenerate, modelAnswer(once));
  const Json again = post("/api/advice/run", "").json();
  const Json& item = again["items"][2];
  ASSERT_EQ(item["id"], good);
  EXPECT_EQ(codePoints(item["title"].get<std::string>()), 80u);
  EXPECT_TRUE(item["title"].get<std::string>().starts_with("ت"));
  // 1000 letters were written and 900 are kept.
  EXPECT_EQ(item["explanation"], std::string(900, 'e'));
  EXPECT_EQ(item["steps"], Json({"s1", "s2"}));
}

// The verdicts come from the rules, so a failed model call takes away only the words: the run
// still answers 200 and is stored, with the reason in "problem".
TEST_F(Review, ModelFailureIsStoredWithTheVerdicts) {
  struct Case {
    const char* what;
    fakes::Answer answer;
    std::string problem;  // whole text, or its beginning when it ends in ": "
  };
  // The wait named in the error details has to reach the owner, as "37s". It does not hold back
  // later runs: the next case gets its own answer.
  fakes::Answer limited = jsonAnswer(R"({"error":{"code":429,"message":"Resource exhausted","details":[)"
                                     R"({"@type":"type.googleapis.com/google.rpc.RetryInfo","retryDelay":"37s"}]}})",
                                     429);
  const Case cases[] = {
      {"rate limit", limited, "Gemini rate limited for 37s"},
      {"refusal", jsonAnswer(R"({"error":{"code":500,"message":"Internal error"}})", 500), "Internal error"},
      {"no candidate", jsonAnswer(R"({"candidates":[]})"), "Gemini returned no answer (possibly blocked)"},
      {"not JSON", jsonAnswer(R"({"candidates":[{"content":{"parts":[{"text":"Sorry!"}]}}]})"),
       "Gemini answer is not valid JSON: "},
      {"wrong shape", modelAnswer(Json{{"summary", 5}}), "Gemini answer is not valid JSON: "},
  };
  std::size_t runs = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    fakes.gemini().script("POST", kGenerate, c.answer);
    const auto r = post("/api/advice/run", "");
    ASSERT_EQ(r.status, 200) << r.body;
    ++runs;
    const Json advice = r.json();
    const std::string problem = advice.value("problem", "");
    // After this beginning comes the JSON parser's own message, whose wording the test leaves
    // open.
    if (c.problem.ends_with(": ")) {
      EXPECT_TRUE(problem.starts_with(c.problem)) << problem;
    } else {
      EXPECT_EQ(problem, c.problem);
    }
    EXPECT_EQ(verdicts(advice), kDefaultVerdicts);
    EXPECT_EQ(advice["summary"], "");
    EXPECT_TRUE(advice["plan"].is_null());
    EXPECT_EQ(advice["items"][0]["title"], "");
    // Grows by one with each case, so a failed explanation is kept in the history like any other
    // run.
    EXPECT_EQ(storedAdvice().size(), runs);
  }

  // A question whose model call fails keeps its judged items.
  fakes.gemini().script("POST", kGenerate, limited);
  const auto r = post("/api/advice/ask", R"({"question":"علاش؟"})");
  ASSERT_EQ(r.status, 200) << r.body;
  EXPECT_EQ(r.json()["problem"], "Gemini rate limited for 37s");
  // An answered question stores no items. Here they stay, since the verdicts are all the owner
  // gets without the model.
  EXPECT_EQ(verdicts(r.json()), kDefaultVerdicts);
}

// The finance is an extra. When it fails the review goes on, and the keys are left out instead of
// sent as zero, which the model could take for an empty balance.
TEST_F(Review, FinanceFailureIsLeftOut) {
  fakes.zernio().script("GET", "/ads/accounts/finance", jsonAnswer(R"({"error":"boom"})", 500));
  ASSERT_EQ(post("/api/advice/run", "").status, 200);
  const auto sent = modelRequests();
  ASSERT_EQ(sent.size(), 1u);
  const Json n = numbers(sent[0]);
  EXPECT_FALSE(n.contains("account_balance"));
  EXPECT_FALSE(n.contains("funding"));
  EXPECT_EQ(n["campaigns"].size(), 4u);
}

// Whether either mutex is free right now; the fakes answer on their own
// threads, so this tells whether the program holds one during its call.
bool locksFree(const App& app) { return app.mutexFree() && app.cacheMutexFree(); }

TEST_F(Review, OutsideCallsAreMadeWithoutALock) {
  // Guards both lists, since the tree and finance handlers can run at the same moment on different
  // threads.
  std::mutex seenMu;
  std::vector<std::string> locked, called;
  const auto watch = [&](const char* what, fakes::Answer answer) {
    // The name and the answer are copied because this handler outlives the call to watch. The rest
    // is captured by reference and lives as long as the test.
    return [&, what, answer](const fakes::RecordedRequest&) {
      const bool free = locksFree(*app);
      std::lock_guard lock(seenMu);
      called.push_back(what);
      if (!free) locked.push_back(what);
      return answer;
    };
  };
  // Each script serves two calls: one for the review and one for the question.
  fakes.zernio().scriptHandler("GET", "/ads/tree", watch("tree", jsonAnswer(R"({"campaigns":[]})")), 2);
  fakes.zernio().scriptHandler("GET", "/ads/accounts/finance", watch("finance", jsonAnswer(R"({"currency":"DZD"})")),
                               2);
  fakes.gemini().scriptHandler(
      "POST", kGenerate,
      watch("model", modelAnswer(Json{{"summary", "s"}, {"campaigns", Json::array()}, {"plan", Json::array()}})), 2);
  ASSERT_EQ(post("/api/advice/run", "").status, 200);
  ASSERT_EQ(post("/api/advice/ask", R"({"question":"علاش؟"})").status, 200);
  // Tree and finance are read together, in either order; the model comes after both.
  ASSERT_EQ(called.size(), 6u);
  // Each run makes three calls, so the second one starts at index 3. Its two reads are sorted
  // before comparing because either may arrive first.
  for (const std::size_t run : {0u, 3u}) {
    std::vector<std::string> reads{called[run], called[run + 1]};
    std::sort(reads.begin(), reads.end());
    EXPECT_EQ(reads, (std::vector<std::string>{"finance", "tree"})) << "run at " << run;
    EXPECT_EQ(called[run + 2], "model") << "run at " << run;
  }
  // Comparing the whole list makes a failure print which call was made under a lock.
  EXPECT_EQ(locked, std::vector<std::string>{});
}

// Without the tree there is nothing to judge, so unlike a finance or model failure this one ends
// the run: the route answers 502, the model is not asked and no advice is kept.
TEST_F(Review, TreeFailureStoresNothing) {
  fakes::Answer limited = jsonAnswer(R"({"error":"Too many requests"})", 429);
  // The 30 seconds in the header must turn up in the message shown to the owner.
  limited.headers.push_back({"Retry-After", "30"});
  // Twice, because the review and the question each read the tree once.
  fakes.zernio().script("GET", "/ads/tree", limited, 2);
  auto r = post("/api/advice/run", "");
  EXPECT_EQ(r.status, 502);
  EXPECT_EQ(r.error(), "بلغ Zernio حدّه مؤقتًا. أعد المحاولة بعد 30 ثانية.");
  r = post("/api/advice/ask", R"({"question":"علاش؟"})");
  EXPECT_EQ(r.status, 502);
  EXPECT_EQ(r.error(), "بلغ Zernio حدّه مؤقتًا. أعد المحاولة بعد 30 ثانية.");
  EXPECT_TRUE(modelRequests().empty());
  EXPECT_TRUE(storedAdvice().empty());
  // The failing path has to clear the flag too. Left set, it would keep each later daily run from
  // starting.
  EXPECT_EQ(get("/api/advice").json()["reviewing"], false);
}

TEST_F(Review, AFailedTreeDoesNotWaitForTheFinance) {
  // Read together with the tree, the finance must be called off when the tree
  // fails: otherwise this run would last as long as the finance answer.
  fakes::Answer slow = jsonAnswer(R"({"currency":"DZD"})");
  // Far longer than a test should take, so a run that waited for the finance would show as a hang.
  slow.delay = std::chrono::minutes(5);
  fakes.zernio().script("GET", "/ads/accounts/finance", slow);
  fakes.zernio().script("GET", "/ads/tree", jsonAnswer(R"({"error":"down"})", 500));
  const auto r = post("/api/advice/run", "");
  EXPECT_EQ(r.status, 502);
  EXPECT_EQ(r.error(), "down");
  EXPECT_EQ(treeCalls(), 1u);
  // One or none: the tree may fail before the finance request has gone out.
  EXPECT_LE(fakes.zernio().requests("GET", "/ads/accounts/finance").size(), 1u);
  EXPECT_TRUE(modelRequests().empty());
  EXPECT_TRUE(storedAdvice().empty());
  EXPECT_EQ(get("/api/advice").json()["reviewing"], false);
}

TEST_F(Review, KeepsTheNewestFortyEntries) {
  // Fills the list to its limit, so the next run has to drop exactly one entry: old-0, the oldest.
  app->change([](Config&, State& s) {
    s.Advice.emplace();
    for (int i = 0; i < 40; ++i) {
      Advice a;
      a.ID = "old-" + std::to_string(i);
      a.Source = "daily";
      a.Items.emplace();
      s.Advice->push_back(a);
    }
  });
  const auto r = post("/api/advice/run", "");
  ASSERT_EQ(r.status, 200);
  const auto stored = storedAdvice();
  ASSERT_EQ(stored.size(), 40u);
  EXPECT_EQ(stored.front().ID, "old-1");
  EXPECT_EQ(stored.back().ID, r.json()["id"]);
  // The file is parsed on its own because trimming only the list in memory would leave the state
  // on disk growing.
  State onDisk;
  std::ifstream in(dir / "state.json", std::ios::binary);
  const std::string text((std::istreambuf_iterator<char>(in)), {});
  ASSERT_TRUE(parseRecord(text, onDisk, [](const Json& j, State& s) { fromJson(j, s); }));
  ASSERT_EQ(onDisk.Advice->size(), 40u);
  EXPECT_EQ(onDisk.Advice->front().ID, "old-1");
}

TEST_F(Review, SeenMarksEverythingAndPersists) {
  // With both files gone, finding them again shows that the route saves even when there is no
  // advice to mark.
  std::filesystem::remove(dir / "config.json");
  std::filesystem::remove(dir / "state.json");
  auto r = post("/api/advice/seen", "");
  EXPECT_EQ(r.status, 200);
  EXPECT_EQ(r.json(), Json({{"ok", true}}));
  EXPECT_TRUE(std::filesystem::exists(dir / "config.json"));
  EXPECT_TRUE(std::filesystem::exists(dir / "state.json"));

  app->change([](Config&, State& s) {
    // Two entries built from defaults, which are unseen.
    s.Advice = std::vector<Advice>(2);
    (*s.Advice)[0].ID = "a";
    (*s.Advice)[1].ID = "b";
  });
  EXPECT_EQ(get("/api/status").json()["unseenAdvice"], 2);
  EXPECT_EQ(post("/api/advice/seen", "").status, 200);
  EXPECT_EQ(get("/api/status").json()["unseenAdvice"], 0);
  // A second app on the same folder knows only what was written, so it shows that the marks
  // survive a restart.
  auto reloaded = NewApp(dir, Settings{});
  ASSERT_TRUE(reloaded);
  const State s = (*reloaded)->read([](const Config&, const State& st) { return st; });
  ASSERT_EQ(s.Advice->size(), 2u);
  for (const auto& a : *s.Advice) EXPECT_TRUE(a.Seen);
}

TEST_F(Review, OnlyDailyRunsAreRefusedWhileReviewing) {
  // The test sets the flag by hand to stand for a review under way. No real run is active.
  app->changeFlags([](RunFlags& run) { run.reviewing = true; });
  EXPECT_EQ(get("/api/advice").json()["reviewing"], true);
  const auto daily = app->runReview(Context::background(), "daily", "");
  ASSERT_FALSE(daily);
  EXPECT_EQ(daily.error().message(), "already running");
  // The refusal comes before any outside call, so a daily run that meets another review costs
  // nothing.
  EXPECT_EQ(treeCalls(), 0u);
  // A review asked for by hand goes ahead although the flag is set.
  EXPECT_EQ(post("/api/advice/run", "").status, 200);
  EXPECT_EQ(get("/api/advice").json()["reviewing"], false);  // the first run to finish clears the flag
}

// Leaves out connectEverything, so the app has no ad account or page linked.
class ReviewSetup : public AppFixture {};

TEST_F(ReviewSetup, IncompleteSetupAnswers409) {
  for (const char* route : {"/api/advice/run", "/api/advice/ask", "/api/campaign/budget"}) {
    // One body with the fields of all three routes, so the 409 cannot be mistaken for a complaint
    // about a missing field.
    const auto r = post(route, R"({"question":"x","adviceId":"a","campaignId":"c"})");
    EXPECT_EQ(r.status, 409) << route;
    EXPECT_EQ(r.error(), "أكمل ربط الحساب الإعلاني والصفحة أولًا.") << route;
  }
  // Reading the advice needs no setup and gives an empty list.
  EXPECT_EQ(get("/api/advice").json(), Json({{"advice", Json::array()}, {"reviewing", false}}));
  EXPECT_TRUE(fakes.zernio().requests().empty());
}

// ---- The daily loop, on a clock the test moves -------------------------------

class DailyLoop : public Review {
 protected:
  void SetUp() override {
    Review::SetUp();
    useFakeTime(*app);
  }
  // Replaces both the clock and the waiting of one app. A wait returns at once and moves the clock
  // by the time asked for, so hours pass without sleeping. When the ticks are used up it returns
  // false, which ends the loop.
  void useFakeTime(App& a) {
    a.advisorTiming.now = [this] { return clock; };
    a.advisorTiming.wait = [this](const Context&, std::chrono::milliseconds d) {
      if (ticks == 0) return false;
      --ticks;
      clock += d;
      return true;
    };
  }
  // Lets the loop look `n` times, one minute apart, then end.
  void runMinutes(App& a, int n) {
    // The loop runs on the test's own thread and has ended when this returns. It waits before each
    // look, so starting at 09:57 with two ticks it looks at 09:58 and 09:59.
    ticks = n;
    a.dailyLoop(Context::background());
  }
  std::vector<Advice> dailies() {
    std::vector<Advice> out;
    for (auto& a : storedAdvice()) {
      if (a.Source == "daily") out.push_back(a);
    }
    return out;
  }
  // For fixed, valid texts only: the result is used without a check. The texts carry +01:00, the
  // offset of the zone set in SetUp.
  static Instant local(const char* text) { return *parseInstant(text); }

  // Shared by each app that was given fake time, so a restarted one goes on from the same moment
  // unless the test moves it.
  Instant clock{};
  int ticks = 0;
};

TEST_F(DailyLoop, StartsFromTenOnceADay) {
  clock = local("2025-03-14T09:57:00+01:00");
  runMinutes(*app, 2);  // 09:58, 09:59
  // Two looks before ten must not even read the tree.
  EXPECT_EQ(treeCalls(), 0u);
  runMinutes(*app, 1);  // 10:00
  auto runs = dailies();
  ASSERT_EQ(runs.size(), 1u);
  // The review carries the time of the fake clock and starts at the first look at ten, not a
  // minute later.
  EXPECT_EQ(formatInstant(runs[0].At), "2025-03-14T10:00:00+01:00");
  EXPECT_FALSE(runs[0].Seen);
  EXPECT_EQ(get("/api/status").json()["lastDaily"], "2025-03-14");
  EXPECT_EQ(get("/api/status").json()["unseenAdvice"], 1);

  // Runs the clock to 12:00. The day is already noted, so none of these looks starts another
  // review.
  runMinutes(*app, 120);  // the rest of the morning
  EXPECT_EQ(treeCalls(), 1u);
  ASSERT_EQ(post("/api/advice/run", "").status, 200);  // by hand it still runs
  EXPECT_EQ(treeCalls(), 2u);

  // Not again that day after a restart either.
  auto restarted = NewApp(dir, Settings{fakes.zernio().base(), fakes.gemini().base(), fakes.home().base(), ""});
  ASSERT_TRUE(restarted);
  // The timing belongs to one app, so without this the new one would wait in real time.
  useFakeTime(**restarted);
  clock = local("2025-03-14T15:00:00+01:00");
  runMinutes(**restarted, 5);
  // The day of the last review is read back from the saved state, which is why a restart at 15:00
  // does not repeat it.
  EXPECT_EQ(treeCalls(), 2u);

  // The next day, again from ten.
  clock = local("2025-03-15T09:58:00+01:00");
  runMinutes(**restarted, 1);
  EXPECT_EQ(treeCalls(), 2u);
  // Looks at 10:00 and 10:01. The first starts the review and the second finds the day done, so
  // the count rises by one only.
  runMinutes(**restarted, 2);
  EXPECT_EQ(treeCalls(), 3u);
  // Asked of the restarted app, because the run took place there and the first app's state does
  // not know of it.
  EXPECT_EQ((*restarted)->read([](const Config&, const State& s) { return s.LastDaily; }), "2025-03-15");
}

// A failed read leaves the day open but sets a pause, so a Zernio outage is retried later that day
// without a call each minute.
TEST_F(DailyLoop, ZernioFailureIsTriedAgainAfterHalfAnHour) {
  fakes.zernio().script("GET", "/ads/tree", jsonAnswer(R"({"error":"down"})", 503));
  clock = local("2025-03-14T10:59:00+01:00");
  runMinutes(*app, 1);  // 11:00 fails
  EXPECT_EQ(treeCalls(), 1u);
  EXPECT_TRUE(dailies().empty());
  EXPECT_NE(logText().find("daily review: "), std::string::npos);
  // The day is noted only once a review is stored. Noting it here would skip the retry.
  EXPECT_EQ(state().LastDaily, "");
  // The pause must be exceeded, not just reached: at 11:30 exactly thirty minutes have passed and
  // nothing runs. It also outlasts the single loop call, since the failure happened in the one
  // before.
  runMinutes(*app, 30);  // until 11:30, exactly half an hour later
  EXPECT_EQ(treeCalls(), 1u);
  runMinutes(*app, 1);  // 11:31
  EXPECT_EQ(treeCalls(), 2u);
  ASSERT_EQ(dailies().size(), 1u);
  EXPECT_EQ(formatInstant(dailies()[0].At), "2025-03-14T11:31:00+01:00");
}

TEST_F(DailyLoop, ModelFailureStillCountsAsTheDaysReview) {
  // Fails on each call, so a retry, if there were one, would fail as well and show up as a second
  // tree read.
  fakes.gemini().script("POST", kGenerate, jsonAnswer(R"({"error":{"message":"overloaded"}})", 503), -1);
  clock = local("2025-03-14T10:04:00+01:00");
  // Runs from 10:04 to 11:34, well past the half hour after which a failed tree read would be
  // tried again.
  runMinutes(*app, 90);
  EXPECT_EQ(treeCalls(), 1u);
  ASSERT_EQ(dailies().size(), 1u);
  // The stored advice counts as the day's review and carries the model's error, so the owner still
  // sees the verdicts.
  EXPECT_EQ(dailies()[0].Problem, "overloaded");
  EXPECT_EQ(state().LastDaily, "2025-03-14");
}

TEST_F(DailyLoop, WaitsForTheSetupAndForARunningReview) {
  // A name made only of spaces counts as missing.
  app->change([](Config& c, State&) { c.business.Name = "  "; });
  clock = local("2025-03-14T12:00:00+01:00");
  // It is past ten and nothing has run yet, so only the missing name holds the review back.
  runMinutes(*app, 3);
  EXPECT_EQ(treeCalls(), 0u);
  app->change([](Config& c, State&) { c.business.Name = "Boutique Amina"; });
  app->changeFlags([](RunFlags& run) { run.reviewing = true; });
  runMinutes(*app, 3);
  EXPECT_EQ(treeCalls(), 0u);
  app->changeFlags([](RunFlags& run) { run.reviewing = false; });
  // The first look after the flag clears starts the review. Being held back is not a failure, so
  // no half-hour pause follows.
  runMinutes(*app, 1);
  EXPECT_EQ(treeCalls(), 1u);
  EXPECT_EQ(dailies().size(), 1u);
}

TEST_F(DailyLoop, EndsWhenItsContextEnds) {
  // With no function set, the loop falls back to its own wait, which watches the context.
  app->advisorTiming.wait = {};  // the real wait
  const Context ctx = Context::background().withCancel();
  // Cancelled before the loop starts, so its first wait has to notice the end without a later
  // signal.
  ctx.cancel();
  app->dailyLoop(ctx);  // returns at once instead of waiting a minute
  EXPECT_EQ(treeCalls(), 0u);
  // The other outcome of the real wait: when the time passes on a live context it returns true,
  // the value that keeps the loop going.
  EXPECT_TRUE(waitOrEnd(Context::background(), 1ms));
}

}  // namespace
}  // namespace qa::testing
