// The Gemini client against the fake Gemini service over loopback, through
// the real HTTP client.

#include "gemini/gemini.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <nlohmann/json.hpp>
#include <random>
#include <string>
#include <vector>

#include "core/log.hpp"
#include "fakes/fake_services.hpp"

namespace qa {
namespace {

using namespace std::chrono_literals;
using Json = nlohmann::json;

// Drives the Gemini client through the real HTTP client against a scripted fake on loopback, so a
// test can check both the value that comes back and the request that went out. Each test first
// scripts answers by method and path, then calls JSON or PickModel, and afterwards compares the
// result, often with the requests the fake recorded. The key is fixed so that a test can search
// headers, addresses, bodies, errors and the log for it.
constexpr const char* kKey = "AIzaSy-test-key-0123456789";

// Wraps the parts in one candidate. nlohmann reads a braced list of string-keyed pairs as an
// object and other lists as arrays, so the depth of the braces matters: {{{"text", "pong"}}}
// arrives here as an array holding one object.
std::string generation(const Json& parts) {
  return Json{{"candidates", {{{"content", {{"role", "model"}, {"parts", parts}}}}}}}.dump();
}

// The names go out with the "models/" prefix, while a successful pick is expected to give the bare
// name, so the tests also cover its removal.
std::string listing(const std::vector<std::string>& names) {
  Json models = Json::array();
  for (const auto& n : names) {
    models.push_back({{"name", "models/" + n}, {"supportedGenerationMethods", {"generateContent", "countTokens"}}});
  }
  return Json{{"models", models}}.dump();
}

// Relative to the base address of the fake, so recorded paths are compared by their ending.
std::string generatePath(const std::string& model) { return "/models/" + model + ":generateContent"; }

// GoogleTest builds a new fixture for each test, so no script or recorded request carries over
// from one test to the next.
class GeminiAgainstFake : public ::testing::Test {
 protected:
  // PickModel tests pass an empty model, since choosing one is what they ask for.
  Gemini client(std::string model = "gemini-2.5-flash") {
    return Gemini(services.gemini().base(), kKey, std::move(model), http);
  }
  fakes::FakeService& fake() { return services.gemini(); }

  fakes::FakeServices services;
  // 120 s is far above the 3 s delay scripted below, so in the deadline test the context's 200 ms
  // runs out first. Declared after the fakes, this pointer is released before they are destroyed.
  std::shared_ptr<net::Client> http = net::makeClient({.timeout = 120s, .caFile = ""});
};

// The part marked as a thought has to be left out and the other two joined before parsing:
// "thinking..." in front of the object, or either half alone, would not be valid JSON.
TEST_F(GeminiAgainstFake, StructuredAnswerRoundTrip) {
  // Thinking output first, then the JSON split across two parts.
  fake().script("POST", generatePath("gemini-2.5-flash"),
                fakes::jsonAnswer(generation({{{"text", "thinking..."}, {"thought", true}},
                                              {{"text", R"({"summary":"مرحبا",)"}},
                                              {{"text", R"("plan":["a","b"]})"}}})));
  const std::vector<Part> parts = {{.text = "NUMBERS:\nx", .mime = "", .data = ""},
                                   {.text = "", .mime = "image/jpeg", .data = std::string("\xff\xd8\xff\xe0", 4)}};
  const nlohmann::ordered_json schema = {{"type", "OBJECT"}, {"required", {"summary", "plan"}}};

  auto value = client().JSON(Context::background(), "system text", parts, schema, 0.4);
  ASSERT_TRUE(value.has_value()) << value.error().message();
  EXPECT_EQ((*value)["summary"], "مرحبا");
  EXPECT_EQ((*value)["plan"], Json({"a", "b"}));

  const auto sent = fake().requests("POST", generatePath("gemini-2.5-flash"));
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(sent[0].header("Content-Type"), "application/json");
  const Json body = Json::parse(sent[0].body);
  EXPECT_EQ(body["systemInstruction"], Json({{"parts", {{{"text", "system text"}}}}}));
  // Each part carries only the field it has, text or inline data. The four image bytes become
  // eight base64 characters: ff d8 ff gives /9j/ and the remaining e0 gives 4A==.
  EXPECT_EQ(body["contents"], Json::parse(R"([{"role":"user","parts":[{"text":"NUMBERS:\nx"},
                                  {"inline_data":{"mime_type":"image/jpeg","data":"/9j/4A=="}}]}])"));
  EXPECT_EQ(body["generationConfig"]["temperature"], 0.4);
  EXPECT_EQ(body["generationConfig"]["maxOutputTokens"], 8192);
  EXPECT_EQ(body["generationConfig"]["responseMimeType"], "application/json");
  // Converting to plain Json gives up the key order, so this compares the content of the schema
  // and not the order it was sent in.
  EXPECT_EQ(body["generationConfig"]["responseSchema"], Json(schema));
}

TEST_F(GeminiAgainstFake, RateLimitBecomesTheWaitingSentence) {
  fake().script(
      "POST", generatePath("gemini-2.5-flash"),
      fakes::jsonAnswer(R"({"error":{"code":429,"message":"Resource has been exhausted","status":"RESOURCE_EXHAUSTED",
                  "details":[{"@type":"type.googleapis.com/google.rpc.RetryInfo","retryDelay":"37.9s"}]}})",
                        429));
  auto value = client().JSON(Context::background(), "s", {{.text = "q", .mime = "", .data = ""}}, {}, 0.8);
  ASSERT_FALSE(value.has_value());
  const auto* rl = value.error().find<RateLimited>();
  ASSERT_NE(rl, nullptr);
  // The fraction is cut, not rounded: 37.9s becomes 37, and the sentence below names the same
  // number.
  EXPECT_EQ(rl->wait, 37s);
  EXPECT_EQ(problem("Gemini", value.error()), "بلغ Gemini حدّه مؤقتًا. أعد المحاولة بعد 37 ثانية.");
  // Nothing is retried.
  EXPECT_EQ(fake().requests().size(), 1u);
}

// The refusal comes with status 400, so recognising a bad key cannot depend on a 401. Listing
// models and generating must both lead to the same sentence.
TEST_F(GeminiAgainstFake, InvalidKeyBecomesTheWrongKeySentence) {
  const std::string refusal = R"({"error":{"code":400,"message":"API key not valid. Please pass a valid API key.",
    "status":"INVALID_ARGUMENT","details":[{"@type":"type.googleapis.com/google.rpc.ErrorInfo",
    "reason":"API_KEY_INVALID","domain":"googleapis.com","metadata":{"service":"generativelanguage.googleapis.com"}}]}})";
  fake().script("GET", "/models", fakes::jsonAnswer(refusal, 400));
  fake().script("POST", generatePath("gemini-2.5-flash"), fakes::jsonAnswer(refusal, 400));

  auto picked = client("").PickModel(Context::background());
  ASSERT_FALSE(picked.has_value());
  EXPECT_EQ(problem("Gemini", picked.error()), "المفتاح غير صحيح. تأكد أنك نسخته كاملًا من Gemini.");

  auto value = client().JSON(Context::background(), "s", {{.text = "q", .mime = "", .data = ""}}, {}, 0.8);
  ASSERT_FALSE(value.has_value());
  EXPECT_EQ(problem("Gemini", value.error()), "المفتاح غير صحيح. تأكد أنك نسخته كاملًا من Gemini.");
}

TEST_F(GeminiAgainstFake, PickModelPrefersThenFallsBackOnFailedPing) {
  // The preferred model stands last in the listing, so a choice by position would fail the test.
  fake().script("GET", "/models",
                fakes::jsonAnswer(listing({"gemini-9-flash", "gemini-2.5-pro", "gemini-2.5-flash-lite",
                                           "gemini-2.5-flash-preview-05-20", "gemini-2.5-flash"})));
  fake().script("POST", generatePath("gemini-2.5-flash"),
                fakes::jsonAnswer(R"({"error":{"code":404,"message":"model not found"}})", 404));
  fake().script("POST", generatePath("gemini-2.5-flash-lite"), fakes::jsonAnswer(generation({{{"text", "pong"}}})));

  const Gemini g = client("");
  auto picked = g.PickModel(Context::background());
  ASSERT_TRUE(picked.has_value()) << picked.error().message();
  EXPECT_EQ(*picked, "gemini-2.5-flash-lite");
  EXPECT_EQ(g.model(), "");  // the caller stores the choice

  const auto sent = fake().requests();
  // One listing and two pings. The pro, preview and gemini-9 models are not pinged, because the
  // search stops at the first model that answers.
  ASSERT_EQ(sent.size(), 3u);
  EXPECT_EQ(sent[0].method, "GET");
  EXPECT_EQ(sent[0].query("pageSize"), "200");
  // The name is followed by ":generateContent", so this ending cannot match the path of
  // gemini-2.5-flash-lite.
  EXPECT_TRUE(sent[1].path().ends_with(generatePath("gemini-2.5-flash"))) << sent[1].path();
  EXPECT_TRUE(sent[2].path().ends_with(generatePath("gemini-2.5-flash-lite"))) << sent[2].path();
  // A ping carries nothing but its one message: no system instruction and no generation settings.
  EXPECT_EQ(Json::parse(sent[1].body), Json::parse(R"({"contents":[{"role":"user","parts":[{"text":"ping"}]}]})"));
}

TEST_F(GeminiAgainstFake, PickModelReturnsTheLastTrysError) {
  // gemini-2.5-flash is tried first although it is listed second. Its 429 and the later 503
  // differ, which shows whose error is returned.
  fake().script("GET", "/models", fakes::jsonAnswer(listing({"gemini-9-flash", "gemini-2.5-flash"})));
  fake().script("POST", generatePath("gemini-2.5-flash"), fakes::jsonAnswer(R"({"retryDelay":"20s"})", 429));
  fake().script("POST", generatePath("gemini-9-flash"),
                fakes::jsonAnswer(R"({"error":{"message":"The model is overloaded."}})", 503));

  auto picked = client("").PickModel(Context::background());
  ASSERT_FALSE(picked.has_value());
  const auto* he = picked.error().find<HTTPError>();
  ASSERT_NE(he, nullptr);
  EXPECT_EQ(he->status, 503);
  EXPECT_EQ(problem("Gemini", picked.error()), "The model is overloaded.");
  EXPECT_EQ(fake().requests().size(), 3u);
}

TEST_F(GeminiAgainstFake, KeyTravelsOnlyInTheHeader) {
  const auto logFile =
      std::filesystem::temp_directory_path() / ("qa-gemini-key-" + std::to_string(std::random_device{}()) + ".log");
  log::open(logFile);
  fake().script("GET", "/models", fakes::jsonAnswer(listing({"gemini-2.5-flash"})));
  // The script added last answers first, so the 400 below goes to the first JSON call. This one
  // then serves twice, for the ping of PickModel and for the second JSON call, which with the
  // listing makes four requests.
  fake().script("POST", generatePath("gemini-2.5-flash"), fakes::jsonAnswer(generation({{{"text", "{}"}}})), 2);
  fake().script("POST", generatePath("gemini-2.5-flash"), fakes::jsonAnswer(R"({"error":{"message":"bad"}})", 400));

  const Gemini g = client();
  auto failed = g.JSON(Context::background(), "s", {{.text = "q", .mime = "", .data = ""}}, {}, 0.8);
  ASSERT_FALSE(failed.has_value());
  ASSERT_TRUE(g.PickModel(Context::background()).has_value());
  ASSERT_TRUE(g.JSON(Context::background(), "s", {{.text = "q", .mime = "", .data = ""}}, {}, 0.8).has_value());

  const auto sent = fake().requests();
  ASSERT_EQ(sent.size(), 4u);
  for (const auto& r : sent) {
    EXPECT_EQ(r.header("x-goog-api-key"), kKey) << r.target;
    EXPECT_EQ(r.target.find(kKey), std::string::npos) << r.target;
    // Catches a key parameter in the address even if its value were escaped and the search above
    // missed it.
    EXPECT_EQ(r.target.find("key="), std::string::npos) << r.target;
    EXPECT_EQ(r.body.find(kKey), std::string::npos);
    EXPECT_EQ(r.header("Authorization"), "");
  }
  EXPECT_EQ(failed.error().message().find(kKey), std::string::npos);

  // Points the log elsewhere before the file is read and removed.
  log::open({});
  std::ifstream in(logFile);
  const std::string logged{std::istreambuf_iterator<char>(in), {}};
  EXPECT_EQ(logged.find(kKey), std::string::npos);
  std::filesystem::remove(logFile);
}

TEST_F(GeminiAgainstFake, DeadlineEndsTheCall) {
  // The answer itself is valid, so only the wait can make the call fail.
  fakes::Answer slow = fakes::jsonAnswer(generation({{{"text", "{}"}}}));
  slow.delay = 3s;
  fake().script("POST", generatePath("gemini-2.5-flash"), slow);

  const Context ctx = Context::background().withTimeout(200ms);
  auto value = client().JSON(ctx, "s", {{.text = "q", .mime = "", .data = ""}}, {}, 0.8);
  ASSERT_FALSE(value.has_value());
  EXPECT_EQ(problem("Gemini", value.error()), "تأخر Gemini في الرد. أعد المحاولة.");
}

TEST_F(GeminiAgainstFake, AnswerBeyondTheReadLimitIsNotTakenAsJSON) {
  // A well-formed answer just over 4 MiB: only the first 4 MiB are read, so
  // it cannot decode.
  const std::string big(4u << 20, 'x');
  fake().script("POST", generatePath("gemini-2.5-flash"),
                fakes::jsonAnswer(generation({{{"text", "{\"summary\":\"" + big + "\"}"}}})));
  auto value = client().JSON(Context::background(), "s", {{.text = "q", .mime = "", .data = ""}}, {}, 0.8);
  ASSERT_FALSE(value.has_value());
  // The status was 200, so there is no HTTPError to find, and the failure gets the general
  // connection sentence.
  EXPECT_EQ(value.error().find<HTTPError>(), nullptr);
  EXPECT_EQ(problem("Gemini", value.error()), "تعذّر الاتصال بـ Gemini. تحقق من الإنترنت وأعد المحاولة.");
}

}  // namespace
}  // namespace qa
