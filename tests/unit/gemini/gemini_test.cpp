/*
 * Exercises the Gemini client from error mapping to finished calls without a network. The first
 * tests feed literal bodies to free functions that turn a status into an Error, filter and order
 * model names, encode request parts and extract the answer text. The later ones give a Gemini
 * object a QueueClient, which hands back prepared responses in push order and records each
 * request. A call thus runs from request building through the queue into error mapping or
 * decoding, and both ends can be checked. Answers have to be pushed before the call that consumes
 * them, because an empty queue is itself an error.
 */
#include "gemini/gemini.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <deque>
#include <mutex>
#include <string>
#include <vector>

namespace qa {
namespace {

using namespace std::chrono_literals;
using Json = nlohmann::json;

// A 429 becomes RateLimited whatever its body holds: a matching delay sets the wait, with a floor
// of 15 s, and no match gives 60 s. The cases pin matching on text, not on parsed JSON: blanks
// after the colon are accepted, one before it is not. A number too long for an integer still
// matches, so it ends at 15 s and not at 60 s.
TEST(GeminiError, RateLimitWaitComesFromTheFirstRetryDelay) {
  struct Case {
    const char* body;
    std::chrono::seconds want;
  };
  const Case cases[] = {
      {R"({"error":{"details":[{"retryDelay": "37s"}]}})", 37s},
      {R"({"retryDelay":"37.9s"})", 37s},  // the fraction is dropped
      {R"({"retryDelay":"4s"})", 15s},     // never under 15 s
      {R"({"retryDelay":"0s"})", 15s},
      {R"({"retryDelay":"15s"})", 15s},
      {R"({"retryDelay":"3600s"})", 3600s},  // no upper bound
      {R"({"error":{"message":"Resource exhausted"}})", 60s},
      {"", 60s},
      {"not json at all", 60s},
      // Only the first match counts, and a non-matching key is skipped.
      {R"({"retryDelay":"41s","again":{"retryDelay":"90s"}})", 41s},
      {R"({"retryDelay":"soon","later":{"retryDelay":"90s"}})", 90s},
      {R"({"retryDelay":37})", 60s},     // not a quoted duration
      {R"({"retryDelay":"37"})", 60s},   // no unit
      {R"({"retryDelay":"1.s"})", 60s},  // a dot needs digits after it
      {"{\"retryDelay\":\n\t \"20s\"}", 20s},
      {R"({"retryDelay" : "20s"})", 60s},                     // blank before the colon does not match
      {R"({"retryDelay":"99999999999999999999999s"})", 15s},  // unreadable as an integer
  };
  for (const auto& c : cases) {
    const Error e = geminiError(429, c.body);
    const auto* rl = e.find<RateLimited>();
    // find gives null when the error is of another kind, so this has to stop the test before rl is
    // dereferenced.
    ASSERT_NE(rl, nullptr) << c.body;
    EXPECT_EQ(rl->service, "Gemini");
    // The wait is held in milliseconds, so "37.9s" must give exactly 37000 and not 37900.
    EXPECT_EQ(rl->wait, std::chrono::duration_cast<std::chrono::milliseconds>(c.want)) << c.body;
    // The two kinds exclude each other: code that looks for an HTTPError does not see a 429.
    EXPECT_EQ(e.find<HTTPError>(), nullptr);
  }
}

// The fraction is gone before either text is built, so the plain message and the user's sentence
// name the same number.
TEST(GeminiError, RateLimitReachesTheUserAsWholeSeconds) {
  const Error e = geminiError(429, R"({"retryDelay":"37.9s"})");
  EXPECT_EQ(e.message(), "Gemini rate limited for 37s");
  // The Arabic says that Gemini has reached its limit for now and to try again after 37 seconds.
  EXPECT_EQ(problem("Gemini", e), "بلغ Gemini حدّه مؤقتًا. أعد المحاولة بعد 37 ثانية.");
}

// For these statuses the message is taken from the body only when the whole body is valid JSON and
// error.message is a string. A number there, a string in place of the error object or text after
// the closing brace all leave it empty, and the error then reads "HTTP " plus the status.
TEST(GeminiError, OtherStatusesCarryTheServiceMessage) {
  struct Case {
    int status;
    const char* body;
    // What HTTPError stores, as opposed to text, which is what the Error shows. They differ when
    // nothing could be read: a 503 with an empty body stores "" and shows "HTTP 503".
    const char* message;
    const char* text;
  };
  const Case cases[] = {
      {500, R"({"error":{"code":500,"message":"Internal error","status":"INTERNAL"}})", "Internal error",
       "Internal error"},
      {503, "", "", "HTTP 503"},
      {404, "<html>Not Found</html>", "", "HTTP 404"},
      {400, R"({"error":{"message":42}})", "", "HTTP 400"},
      {400, R"({"error":"bad"})", "", "HTTP 400"},
      {400, R"({"error":{"message":"x"}} trailing)", "", "HTTP 400"},
      {401, R"({"error":{"message":"Request had invalid authentication credentials."}})",
       "Request had invalid authentication credentials.", "Request had invalid authentication credentials."},
  };
  for (const auto& c : cases) {
    const Error e = geminiError(c.status, c.body);
    const auto* he = e.find<HTTPError>();
    ASSERT_NE(he, nullptr) << c.body;
    EXPECT_EQ(he->status, c.status);
    EXPECT_EQ(he->message, c.message) << c.body;
    EXPECT_EQ(e.message(), c.text) << c.body;
    // The numeric "code":500 in the first body is not copied into this field, and a body without
    // details leaves the reason empty.
    EXPECT_EQ(he->code, "");
    EXPECT_EQ(he->reason, "");
    EXPECT_EQ(he->dashboardURL, "");
  }
  // A long message is not shortened.
  const std::string longMessage(5000, 'm');
  EXPECT_EQ(geminiError(400, R"({"error":{"message":")" + longMessage + "\"}}").message(), longMessage);
}

// Google answers a key it does not accept with 400, not 401; the owner must
// still be told that the key is wrong, not shown Google's English message.
TEST(GeminiError, InvalidKeyReadsAsWrongKey) {
  // The reason comes from an entry of details. The second entry has no reason and carries a
  // shorter message, and neither fact may disturb the reason or replace error.message.
  const char* body = R"({"error":{"code":400,"message":"API key not valid. Please pass a valid API key.",
    "status":"INVALID_ARGUMENT","details":[
      {"@type":"type.googleapis.com/google.rpc.ErrorInfo","reason":"API_KEY_INVALID","domain":"googleapis.com"},
      {"@type":"type.googleapis.com/google.rpc.LocalizedMessage","locale":"en-US","message":"API key not valid."}]}})";
  const Error e = geminiError(400, body);
  const auto* he = e.find<HTTPError>();
  ASSERT_NE(he, nullptr);
  EXPECT_EQ(he->status, 400);
  EXPECT_EQ(he->reason, "API_KEY_INVALID");
  EXPECT_EQ(he->message, "API key not valid. Please pass a valid API key.");
  // The Arabic says that the key is wrong and asks whether it was copied completely. The status is
  // still 400 here, so this sentence has to depend on the reason and not on a 401.
  EXPECT_EQ(problem("Gemini", e), "المفتاح غير صحيح. تأكد أنك نسخته كاملًا من Gemini.");

  // Any other reason stays an ordinary refusal with the service's message.
  const Error other = geminiError(
      400, R"({"error":{"message":"User location is not supported.","details":[{"reason":"FAILED_PRECONDITION"}]}})");
  // The body does carry a reason, but it is not stored. With an empty reason, problem falls back
  // to the message of the service.
  EXPECT_EQ(other.find<HTTPError>()->reason, "");
  EXPECT_EQ(problem("Gemini", other), "User location is not supported.");
}

// A name passes when it contains "flash" in lower case and none of the excluded words, and the
// model lists generateContent. Most refused names here do contain "flash", so it is the other
// word, such as "tts" or "preview", that rules them out.
TEST(ModelFilter, KeepsPlainFlashModelsThatGenerate) {
  const std::vector<std::string> generate = {"generateContent", "countTokens"};
  struct Case {
    const char* name;
    bool want;
  };
  const Case cases[] = {
      {"gemini-2.5-flash", true},         {"gemini-2.5-flash-lite", true},           {"gemini-2.5-pro", false},
      {"gemini-2.0-flash-exp", false},    {"gemini-2.5-flash-preview-05-20", false}, {"gemini-2.5-flash-image", false},
      {"gemini-2.5-flash-live", false},   {"gemini-2.5-flash-native-audio", false},  {"gemini-2.5-flash-tts", false},
      {"gemini-flash-transcribe", false}, {"gemini-embedding-flash", false},         {"gemini-flash-omni", false},
      {"gemini-2.5-Flash", false},       // case counts
      {"gemini-2.5-flash-IMAGE", true},  // case counts for the exclusions too
  };
  for (const auto& c : cases) EXPECT_EQ(usableGeminiModel(c.name, generate), c.want) << c.name;
  // Method names are compared whole: "generateContentStream" does not stand in for
  // "generateContent", and a model that lists no methods is refused.
  EXPECT_FALSE(usableGeminiModel("gemini-2.5-flash", {"countTokens", "embedContent"}));
  EXPECT_FALSE(usableGeminiModel("gemini-2.5-flash", {"generateContentStream"}));
  EXPECT_FALSE(usableGeminiModel("gemini-2.5-flash", {}));
}

TEST(ModelCandidates, PreferredFirstThenListingOrderEachOnce) {
  using V = std::vector<std::string>;
  // The listing starts with a model that is not preferred, and it still ends up last.
  EXPECT_EQ(modelCandidates({"gemini-9-flash", "gemini-2.5-flash-lite", "gemini-2.5-flash"}),
            (V{"gemini-2.5-flash", "gemini-2.5-flash-lite", "gemini-9-flash"}));
  // When every preferred model is listed, the result is the preferred list itself. A model added
  // to or removed from kPreferredGeminiModels therefore has to be added or removed here too.
  EXPECT_EQ(modelCandidates({"gemini-2.5-flash-lite", "gemini-3.1-flash-lite", "gemini-3.5-flash-lite",
                             "gemini-2.5-flash", "gemini-3.5-flash", "gemini-3.6-flash"}),
            kPreferredGeminiModels);
  // b-flash stays ahead of a-flash because the rest keeps the order of the listing and is not
  // sorted. A repeated name counts at its first place only.
  EXPECT_EQ(modelCandidates({"b-flash", "a-flash", "b-flash", "gemini-2.5-flash", "gemini-2.5-flash"}),
            (V{"gemini-2.5-flash", "b-flash", "a-flash"}));
  EXPECT_EQ(modelCandidates({}), V{});
}

// A part with data becomes inline_data and its text is dropped; a part without data becomes text,
// and one with neither leaves no empty object behind.
TEST(JsonParts, TextAndFilePartsInOrder) {
  // The explicit length of 4 keeps the zero byte at the end; a string built from the bare literal
  // would stop before it and lose a byte of the image.
  const std::vector<Part> parts = {
      {.text = "brief", .mime = "", .data = ""},
      {.text = "ignored because there is data", .mime = "image/jpeg", .data = std::string("\xff\xd8\xff\x00", 4)},
      {.text = "", .mime = "", .data = ""},  // neither: left out
      {.text = "", .mime = "image/png", .data = "ab"},
      {.text = "", .mime = "x/y", .data = "abc"},
      {.text = "note", .mime = "", .data = ""},
  };
  // The data is standard padded base64: ff d8 ff gives "/9j/" and the remaining zero byte gives
  // "AA==". Two bytes need one "=", three bytes none.
  const std::string want = R"([{"text":"brief"},)"
                           R"({"inline_data":{"mime_type":"image/jpeg","data":"/9j/AA=="}},)"
                           R"({"inline_data":{"mime_type":"image/png","data":"YWI="}},)"
                           R"({"inline_data":{"mime_type":"x/y","data":"YWJj"}},)"
                           R"({"text":"note"}])";
  // Comparing the dumped text fixes the key order as well. A JSON type that sorts its keys would
  // put data before mime_type and fail here.
  EXPECT_EQ(jsonParts(parts).dump(), want);
  EXPECT_EQ(jsonParts({}).dump(), "[]");
}

// The texts of the first candidate's parts are joined in order, leaving out those marked as
// thoughts. An empty join is still a success at this level; it only fails later, when Gemini::JSON
// tries to parse it.
TEST(AnswerText, FirstCandidateWithoutThoughts) {
  struct Case {
    const char* body;
    const char* want;
  };
  const Case cases[] = {
      {R"({"candidates":[{"content":{"parts":[{"text":"{\"a\":1}"}]}}]})", R"({"a":1})"},
      // An object split across parts is joined with nothing between.
      {R"({"candidates":[{"content":{"parts":[{"text":"{\"a\":"},{"text":"1}"}]}}]})", R"({"a":1})"},
      // Thought parts are skipped wherever they stand.
      {R"({"candidates":[{"content":{"parts":[{"text":"let me think","thought":true},{"text":"{}"},
         {"text":"more","thought":true},{"text":" ","thought":false}]}}]})",
       "{} "},
      // The second candidate is never read, even when it is malformed.
      {R"({"candidates":[{"content":{"parts":[{"text":"one"}]}},{"content":{"parts":[{"text":"two"}]}}]})", "one"},
      {R"({"candidates":[{"content":{"parts":[{"text":"one"}]}},"garbage"]})", "one"},
      // Only thoughts, or no content at all, join to nothing.
      {R"({"candidates":[{"content":{"parts":[{"text":"hmm","thought":true}]}}]})", ""},
      {R"({"candidates":[{"finishReason":"SAFETY"}]})", ""},
      {R"({"candidates":[{"content":{"role":"model"},"finishReason":"MAX_TOKENS"}]})", ""},
      // Unknown keys and nulls are ignored.
      {R"({"candidates":[{"content":{"parts":[null,{"text":null},{"thoughtSignature":"x","text":"ok"}]}}],
          "usageMetadata":{"promptTokenCount":3}})",
       "ok"},
  };
  for (const auto& c : cases) {
    auto text = answerText(c.body);
    ASSERT_TRUE(text.has_value()) << c.body << ": " << text.error().message();
    EXPECT_EQ(*text, c.want) << c.body;
  }
}

// Two failures are kept apart. A readable body without a candidate gives the fixed "no answer"
// sentence, and a null body or null list counts as that too. A value of the wrong type is a
// decoding error with another message.
TEST(AnswerText, NoCandidateOrUndecodableBody) {
  for (const char* body : {R"({"candidates":[]})", R"({"promptFeedback":{"blockReason":"SAFETY"}})", "{}",
                           R"({"candidates":null})", "null"}) {
    auto text = answerText(body);
    ASSERT_FALSE(text.has_value()) << body;
    EXPECT_EQ(text.error().message(), "Gemini returned no answer (possibly blocked)") << body;
  }
  // Null and a wrong type are treated differently: a text of null is skipped, while a text of 5
  // fails the whole body. Likewise a bare string fails as the first candidate but is ignored as
  // the second.
  for (const char* body : {"", "<html>", "[]", R"({"candidates":{}})", R"({"candidates":["x"]})",
                           R"({"candidates":[{"content":{"parts":[{"text":5}]}}]})",
                           R"({"candidates":[{"content":{"parts":[{"text":"a","thought":"yes"}]}}]})"}) {
    auto text = answerText(body);
    ASSERT_FALSE(text.has_value()) << body;
    EXPECT_NE(text.error().message(), "Gemini returned no answer (possibly blocked)") << body;
    // A decoding failure is not an outside refusal; the user hears the generic sentence.
    EXPECT_EQ(text.error().find<HTTPError>(), nullptr);
  }
}

TEST(AnswerText, BrokenLettersAreReplacedAndDeepNestingRefused) {
  // The lone byte ff is not valid UTF-8. It becomes one U+FFFD and the rest of the answer
  // survives.
  auto text = answerText("{\"candidates\":[{\"content\":{\"parts\":[{\"text\":\"Salam \xff!\"}]}}]}");
  ASSERT_TRUE(text.has_value()) << text.error().message();
  EXPECT_EQ(*text, "Salam \uFFFD!");

  // The deep arrays sit under usageMetadata, which adds nothing to the answer text, next to a
  // perfectly good candidate. The limit of 64 levels therefore has to cover the whole body and not
  // just the parts that are used.
  const std::string deep = std::string(100'000, '[') + std::string(100'000, ']');
  auto refused = answerText(R"({"candidates":[{"content":{"parts":[{"text":"x"}]}}],"usageMetadata":)" + deep + "}");
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error().message(), "json: nested deeper than 64 levels");
  EXPECT_EQ(refused.error().find<HTTPError>(), nullptr);
}

// A client that answers from a queue and remembers every request, for the
// request-building paths that need no network.
class QueueClient : public net::Client {
 public:
  // Takes a response or an error, so a test can play a failed transfer as well as a bad status. It
  // does not lock as send does, so the queue is filled before the calls begin.
  void push(Result<net::ClientResponse> r) { answers_.push_back(std::move(r)); }
  // Copies in call order, including requests that found the queue empty.
  std::vector<net::ClientRequest> sent;
  // Entry i is the body limit that was passed along with sent[i].
  std::vector<std::size_t> maxBodies;

  // Records the request before looking at the queue, so a call too many still shows up in sent.
  // Running out of answers comes back as an ordinary error that the tested code handles like any
  // failed call.
  Result<net::ClientResponse> send(const Context&, const net::ClientRequest& request,
                                   const net::ReceiveOptions& options) override {
    std::lock_guard lock(mu_);
    sent.push_back(request);
    maxBodies.push_back(options.maxBody);
    if (answers_.empty()) return fail("no answer queued");
    // Moved out first, because pop_front destroys the element.
    auto r = std::move(answers_.front());
    answers_.pop_front();
    return r;
  }

 private:
  std::mutex mu_;
  std::deque<Result<net::ClientResponse>> answers_;
};

net::ClientResponse answer(int status, std::string body) {
  net::ClientResponse r;
  r.status = status;
  r.body = std::move(body);
  return r;
}

// Wraps text as the only part of the only candidate: "x" gives
// {"candidates":[{"content":{"parts":[{"text":"x"}]}}]}. The extra brace pairs are what make
// candidates and parts arrays. dump escapes the text, so JSON passed in arrives as a string inside
// JSON, as in a real answer.
std::string generation(const std::string& text) {
  return Json{{"candidates", {{{"content", {{"parts", {{{"text", text}}}}}}}}}}.dump();
}

// Pins the complete request for one structured call, then the way back from the response to a
// parsed value.
TEST(GeminiJSON, BuildsTheStructuredRequest) {
  auto client = std::make_shared<QueueClient>();
  client->push(answer(200, generation(R"({"summary":"ok"})")));
  // The address is only used to build the URL; the client answers without connecting.
  const Gemini g("http://127.0.0.1:1/v1beta", "KEY-123", "gemini-2.5-flash", client);
  // The ordered type keeps "type" ahead of "required" in the body, where a sorting one would swap
  // them.
  const nlohmann::ordered_json schema = {{"type", "OBJECT"}, {"required", {"summary"}}};
  const std::vector<Part> parts = {{.text = "brief", .mime = "", .data = ""},
                                   {.text = "", .mime = "image/jpeg", .data = "abc"}};

  auto value = g.JSON(Context::background(), "be brief", parts, schema, 0.8);
  ASSERT_TRUE(value.has_value()) << value.error().message();
  // The response is parsed twice: once to reach the text of the candidate, then that text again as
  // the value returned.
  EXPECT_EQ((*value)["summary"], "ok");

  ASSERT_EQ(client->sent.size(), 1u);
  const net::ClientRequest& req = client->sent[0];
  EXPECT_EQ(req.method, "POST");
  EXPECT_EQ(req.url, "http://127.0.0.1:1/v1beta/models/gemini-2.5-flash:generateContent");
  // The limit for the response body is 4 MiB, 4194304 bytes, and has to be handed to the client
  // with each request.
  EXPECT_EQ(client->maxBodies[0], 4u * 1024 * 1024);
  // Compared as text, so key order and the form of 0.8 count too. The caller passes only the
  // instructions, parts, schema and temperature; the user role, the 8192 tokens and the JSON
  // response type are added by the client.
  EXPECT_EQ(
      req.body,
      R"({"systemInstruction":{"parts":[{"text":"be brief"}]},)"
      R"("contents":[{"role":"user","parts":[{"text":"brief"},{"inline_data":{"mime_type":"image/jpeg","data":"YWJj"}}]}],)"
      R"("generationConfig":{"temperature":0.8,"maxOutputTokens":8192,"responseMimeType":"application/json",)"
      R"("responseSchema":{"type":"OBJECT","required":["summary"]}}})");
  // The headers are searched, not indexed, so their order and any further headers do not matter.
  // The key travels here and is absent from the URL checked above.
  bool key = false, type = false;
  for (const auto& h : req.headers) {
    key = key || (h.name == "x-goog-api-key" && h.value == "KEY-123");
    type = type || (h.name == "Content-Type" && h.value == "application/json");
  }
  EXPECT_TRUE(key);
  EXPECT_TRUE(type);
}

struct Written {
  std::string summary;
  std::vector<std::string> plan;
  // readWritten never sets this, so a 7 after decoding shows that the record was filled in place
  // and not replaced.
  int untouched = 7;
};

// The reader handed to the record form of JSON. It reports trouble by throwing, either here or
// inside get when a type is wrong, and the caller has to turn that into an Error. A missing key
// leaves its field as it was.
void readWritten(const Json& j, Written& w) {
  if (!j.is_object()) throw std::runtime_error("json: answer is not an object");
  if (auto it = j.find("summary"); it != j.end()) w.summary = it->get<std::string>();
  if (auto it = j.find("plan"); it != j.end()) w.plan = it->get<std::vector<std::string>>();
}

// Each answer passes three stages: finding the text, parsing it as JSON and filling the record. A
// failure in the first keeps its own message; one in the later two gets the prefix.
TEST(GeminiJSON, DecodesIntoARecordOrSaysWhyNot) {
  struct Case {
    std::string body;
    // Matched as the start of the message, so the wording of the JSON library after the prefix is
    // not pinned.
    std::string error;  // empty: success
  };
  const std::string prefix = "Gemini answer is not valid JSON: ";
  // A Markdown fence around the object is refused, not stripped. An answer made only of thoughts
  // joins to empty text and so fails as JSON, while an empty candidate list fails earlier and
  // carries no prefix.
  const std::vector<Case> cases = {
      {generation(R"({"summary":"s","plan":["a"],"other":1})"), ""},
      {R"({"candidates":[{"content":{"parts":[{"text":"{\"summary\":"},{"text":"\"s\",\"plan\":[\"a\"]}"}]}}]})", ""},
      {R"({"candidates":[]})", "Gemini returned no answer (possibly blocked)"},
      {R"({"candidates":[{"content":{"parts":[{"text":"{}","thought":true}]}}]})", prefix},
      {generation("```json\n{\"summary\":\"s\"}\n```"), prefix},
      {generation(R"({"summary":"cut off)"), prefix},
      {generation(R"({"summary":5})"), prefix},  // wrong shape for the record
      {generation(std::string(100'000, '[') + std::string(100'000, ']')),
       prefix + "json: nested deeper than 64 levels"},
  };
  for (const auto& c : cases) {
    // A fresh client for each case keeps an unused answer from leaking into the next one.
    auto client = std::make_shared<QueueClient>();
    client->push(answer(200, c.body));
    const Gemini g("http://127.0.0.1:1/v1beta", "k", "m", client);
    Written w;
    auto st = g.JSON(Context::background(), "sys", {{.text = "hi", .mime = "", .data = ""}}, {}, 0.4, w, readWritten);
    if (c.error.empty()) {
      ASSERT_TRUE(st.has_value()) << c.body << ": " << st.error().message();
      EXPECT_EQ(w.summary, "s");
      EXPECT_EQ(w.plan, std::vector<std::string>{"a"});
      EXPECT_EQ(w.untouched, 7);
    } else {
      ASSERT_FALSE(st.has_value()) << c.body;
      EXPECT_TRUE(st.error().message().starts_with(c.error)) << st.error().message();
      // Where only the prefix is expected, the rest must be exactly the message of the cause, so
      // wrapping neither drops nor adds anything.
      if (c.error == prefix) {
        ASSERT_NE(st.error().cause(), nullptr);  // the decoding error is wrapped
        EXPECT_EQ(st.error().message(), prefix + st.error().cause()->message());
      }
    }
  }
}

// A rate limit, a failed transfer and a bad status all end the call before any decoding, so none
// of them may gain the "not valid JSON" prefix.
TEST(GeminiJSON, FailuresOfTheCallComeBackUnchanged) {
  auto client = std::make_shared<QueueClient>();
  client->push(answer(429, R"({"retryDelay":"20s"})"));
  client->push(std::unexpected(Error::deadlineExceeded()));
  client->push(answer(503, ""));
  const Gemini g("http://127.0.0.1:1/v1beta", "k", "m", client);
  // Each run takes the next queued answer, so the pushes above fix what first, second and third
  // receive.
  const auto call = [&] { return g.JSON(Context::background(), "sys", {}, {}, 0.4); };

  auto first = call();
  ASSERT_FALSE(first.has_value());
  EXPECT_EQ(first.error().message(), "Gemini rate limited for 20s");
  auto second = call();
  ASSERT_FALSE(second.has_value());
  // The Arabic says that Gemini was slow to answer and to try again.
  EXPECT_EQ(problem("Gemini", second.error()), "تأخر Gemini في الرد. أعد المحاولة.");
  auto third = call();
  ASSERT_FALSE(third.has_value());
  EXPECT_EQ(third.error().message(), "HTTP 503");
}

// The bytes ff fe are not valid UTF-8, which the JSON library refuses to write. post has to return
// that as an error, and the empty sent list shows that it does so before using the client.
// Incoming text is treated more mildly: there a bad byte is replaced.
TEST(GeminiPost, RefusesABodyThatCannotBeEncoded) {
  auto client = std::make_shared<QueueClient>();
  const Gemini g("http://127.0.0.1:1/v1beta", "k", "m", client);
  auto res = g.post(Context::background(), "m", nlohmann::ordered_json{{"text", std::string("\xff\xfe")}});
  ASSERT_FALSE(res.has_value());
  EXPECT_TRUE(client->sent.empty());
}

TEST(PickModel, NoFittingModelMeansNoGenerationCall) {
  // In the last listing each model fails a different condition: the pro model can generate but is
  // no flash model, and the flash model cannot generate. A missing models key counts as an empty
  // list.
  for (const char* listing :
       {R"({"models":[]})", "{}",
        R"({"models":[{"name":"models/gemini-2.5-pro","supportedGenerationMethods":["generateContent"]},
                                  {"name":"models/gemini-2.5-flash","supportedGenerationMethods":["embedContent"]}]})"}) {
    auto client = std::make_shared<QueueClient>();
    client->push(answer(200, listing));
    const Gemini g("http://127.0.0.1:1/v1beta", "k", "", client);
    auto picked = g.PickModel(Context::background());
    ASSERT_FALSE(picked.has_value()) << listing;
    EXPECT_EQ(picked.error().message(), "no usable Gemini model on this key");
    // The single request is the listing itself. A trial generation would add a second entry here.
    ASSERT_EQ(client->sent.size(), 1u);
    EXPECT_EQ(client->sent[0].method, "GET");
    EXPECT_EQ(client->sent[0].url, "http://127.0.0.1:1/v1beta/models?pageSize=200");
  }
}

// The first listing is refused by the service and maps to HTTPError like any other call. The other
// two arrive with status 200 but in the wrong shape, so they are decoding errors and carry no
// HTTPError.
TEST(ListModels, ErrorsOfTheListing) {
  auto client = std::make_shared<QueueClient>();
  client->push(answer(403, R"({"error":{"message":"Permission denied"}})"));
  client->push(answer(200, R"({"models":"none"})"));
  client->push(answer(200, R"({"models":[{"name":7}]})"));
  const Gemini g("http://127.0.0.1:1/v1beta", "k", "", client);
  auto refused = g.listModels(Context::background());
  ASSERT_FALSE(refused.has_value());
  ASSERT_NE(refused.error().find<HTTPError>(), nullptr);
  EXPECT_EQ(refused.error().find<HTTPError>()->status, 403);
  EXPECT_EQ(refused.error().message(), "Permission denied");
  // Uses up the two malformed listings: models as a string, then a name that is a number.
  for (int i = 0; i < 2; ++i) {
    auto bad = g.listModels(Context::background());
    ASSERT_FALSE(bad.has_value());
    EXPECT_EQ(bad.error().find<HTTPError>(), nullptr);
  }
}

}  // namespace
}  // namespace qa
