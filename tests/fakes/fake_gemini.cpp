// The fake Gemini (Generative Language API v1beta): a model listing with
// models the program prefers and some it must filter out, and
// generateContent answers shaped like the real ones. Which answer is written
// is read from the request: a response schema that requires "drafts" gets an
// ad-writer answer in Darija, one that requires "campaigns" a review answer
// (one entry per campaign id found in the NUMBERS text, or a question answer
// when the instructions carry the owner's question), anything else a short
// plain text.

#include <algorithm>
#include <cmath>
#include <mutex>

#include "core/text.hpp"
#include "fakes/fake_data.hpp"
#include "fakes/fake_internal.hpp"

namespace qa::fakes {
namespace {

using json = nlohmann::json;
using ojson = nlohmann::ordered_json;

// Builds the error envelope of Google's APIs. The HTTP status goes out twice, as the answer's own
// status and as "code" in the body, while `reason` fills the field called "status": a refused key
// gives HTTP 401, code 401 and status "UNAUTHENTICATED".
Answer googleError(int status, const std::string& message, const std::string& reason) {
  return jsonValue({{"error", {{"code", status}, {"message", message}, {"status", reason}}}}, status);
}

// One row of the model table. `methods` is printed in the listing and also decides in generate()
// whether the model may answer, so both change together when a row is edited.
struct Model {
  const char* name;
  const char* displayName;
  std::vector<std::string> methods;
};

// The table is a function-local static: it is built once even when several connection threads ask
// at the same moment, and it lives until the program ends. find() hands out pointers into it, so
// it must stay constant. The listing keeps this order.
const std::vector<Model>& models() {
  static const std::vector<Model> kModels = {
      {"gemini-2.0-flash", "Gemini 2.0 Flash", {"generateContent", "countTokens", "createCachedContent"}},
      {"gemini-2.5-flash",
       "Gemini 2.5 Flash",
       {"generateContent", "countTokens", "createCachedContent", "batchGenerateContent"}},
      {"gemini-2.5-flash-lite", "Gemini 2.5 Flash-Lite", {"generateContent", "countTokens", "createCachedContent"}},
      {"gemini-2.5-pro", "Gemini 2.5 Pro", {"generateContent", "countTokens", "createCachedContent"}},
      {"gemini-2.0-flash-exp",
       "Gemini 2.0 Flash Experimental",
       {"generateContent", "countTokens", "bidiGenerateContent"}},
      {"gemini-2.5-flash-preview-05-20", "Gemini 2.5 Flash Preview 05-20", {"generateContent", "countTokens"}},
      {"gemini-2.5-flash-image", "Gemini 2.5 Flash Image", {"generateContent", "countTokens"}},
      {"gemini-2.5-flash-live", "Gemini 2.5 Flash Live", {"bidiGenerateContent"}},
      {"text-embedding-004", "Text Embedding 004", {"embedContent"}},
  };
  return kModels;
}

// All text of the request's user parts, joined.
std::string userText(const json& body) {
  // Each part adds a newline, even one without text, so that the last line of one part cannot run
  // into the first line of the next when briefLine() looks for a line end. The role of a content
  // entry is not looked at.
  std::string out;
  if (!body.contains("contents") || !body["contents"].is_array()) return out;
  for (const auto& content : body["contents"]) {
    if (!content.is_object() || !content.contains("parts") || !content["parts"].is_array()) continue;
    for (const auto& part : content["parts"]) out += text(part, "text") + "\n";
  }
  return out;
}

std::string systemText(const json& body) {
  std::string out;
  // value() throws on anything but an object; generate() has already made sure that the body is
  // one. A missing instruction becomes an empty object and gives "".
  const json system = body.value("systemInstruction", json::object());
  if (system.is_object() && system.contains("parts") && system["parts"].is_array()) {
    for (const auto& part : system["parts"]) out += text(part, "text");
  }
  return out;
}

// Looks only at the top level of the response schema, because that is enough to tell the writer's
// request from the review's. Any missing or oddly typed level counts as "not required" rather than
// as an error.
bool schemaRequires(const json& body, const std::string& key) {
  const json config = body.value("generationConfig", json::object());
  if (!config.is_object()) return false;
  const json schema = config.value("responseSchema", json::object());
  if (!schema.is_object() || !schema.contains("required") || !schema["required"].is_array()) return false;
  for (const auto& k : schema["required"]) {
    if (k == key) return true;
  }
  return false;
}

// The number after "<label>: " on its own line of the brief, or `fallback`.
double briefNumber(const std::string& brief, const std::string& label, double fallback) {
  // The first match wins, wherever it stands in the text.
  const auto at = brief.find(label + ": ");
  if (at == std::string::npos) return fallback;
  // The 2 skips the colon and the space. strtod stops at the first character that is not part of a
  // number, so "DAILY LIMIT: 2000 DZD" reads as 2000.
  const double v = std::strtod(brief.c_str() + at + label.size() + 2, nullptr);
  // Zero, a negative number and unreadable text (which strtod reports as 0) all give the fallback,
  // so the budget sum never works with a target of nothing.
  return v > 0 ? v : fallback;
}

// Text counterpart of briefNumber(): the trimmed rest of the line after the label, or "" when the
// label is absent.
std::string briefLine(const std::string& brief, const std::string& label) {
  const auto at = brief.find(label + ": ");
  if (at == std::string::npos) return {};
  const auto start = at + label.size() + 2;
  // On a last line without a newline find() gives npos; npos minus start is still larger than what
  // is left, and substr cuts it to the end of the text.
  return trim(brief.substr(start, brief.find('\n', start) - start));
}

// Builds three drafts with the angles price, quality and question out of the brief's own product
// and price, so a test can see that its input reached the model. Every label may be missing; each
// has a stand-by value or wording.
ojson writerAnswer(const std::string& brief) {
  const std::string product = briefLine(brief, "PRODUCT");
  const std::string price = briefLine(brief, "PRICE");
  const std::string goal = briefLine(brief, "CHAT DESTINATION");
  const std::string currency = briefLine(brief, "ACCOUNT CURRENCY");
  const double target = briefNumber(brief, "TARGET COST PER CONVERSATION", 120);
  const double cap = briefNumber(brief, "DAILY LIMIT", 2000);
  // The product is cut before it is put into longer sentences, and the headlines are cut again to
  // 40 afterwards. Counting code points instead of bytes matters here, since the Arabic letters
  // take two bytes each in UTF-8.
  const std::string thing = product.empty() ? std::string("السلعة") : cutCodePoints(product, 30);
  const std::string withPrice = price.empty() ? thing : thing + " بـ " + price;
  // Any other destination, a missing line included, is worded as Messenger.
  const std::string app = goal == "whatsapp" ? "واتساب" : goal == "instagram_direct" ? "إنستغرام" : "ميسنجر";
  // Four conversations a day at the target cost, held under the daily limit. With the defaults
  // this is min(2000, 120 * 4) = 480; a target of 600 would give 2400 and is held at 2000.
  const double budget = std::min(cap, std::round(target * 4));
  ojson drafts = ojson::array();
  drafts.push_back(
      {{"angle", "price"},
       {"headline", cutCodePoints(withPrice, 40)},
       {"body", withPrice + " 🔥\nسلعة مليحة وجديدة، التوصيل لـ 58 ولاية والدفع عند الاستلام.\nابعثلنا ميساج على " +
                    app + " ونجاوبوك دغيا."},
       {"welcome", "مرحبا بيك! 😊 واش تحب تعرف على " + thing + "؟"},
       {"prefill", "السلام، شحال السعر؟"}});
  drafts.push_back(
      {{"angle", "quality"},
       {"headline", cutCodePoints(thing + " - جودة مضمونة", 40)},
       {"body",
        thing + " بجودة تبان من أول نظرة ✨\nنوريولك تصاور حقيقية قبل ما تشري.\nابعثلنا ميساج باش نعطوك كل التفاصيل."},
       {"welcome", "أهلا! تحب نبعثولك تصاور حقيقية؟"},
       {"prefill", "السلام، نحب نشوف تصاور أكثر"}});
  drafts.push_back({{"angle", "question"},
                    {"headline", cutCodePoints("راك تحوس على " + thing + "؟", 40)},
                    {"body", "راك تحوس على " + thing + "؟ 🤔\nعندنا واش يلزمك" +
                                 (price.empty() ? "" : " وبسعر " + price) + ".\nابعثلنا ميساج وقولنا واش تحتاج."},
                    {"welcome", "مرحبا! قولنا شنو تحتاج بالضبط ونعاونوك."},
                    {"prefill", "السلام، نحب نعرف أكثر"}});
  return {{"drafts", drafts},
          {"audience",
           {{"ageMin", 22},
            {"ageMax", 45},
            {"gender", "all"},
            {"wilayaIds", ojson::array()},
            {"why", "خلّيناها لكامل الدزاير على خاطر التوصيل لكل الولايات، والأعمار اللي تشري هاد السلعة أكثر."}}},
          {"name", "Ad - " + std::string(currency.empty() ? "DZD" : currency) + " - test"},
          {"budget", budget},
          {"tips",
           {"صوّر السلعة في الضو الطبيعي، قدّام حيط ساهل.", "ورّي السلعة وهي مستعملة، ماشي غير وحدها.",
            "فيديو قصير 10 ثواني يجيب ميساجات أكثر من الصورة."}}};
}

// Maps the verdict found in the NUMBERS text to one fixed sentence. An unknown or empty verdict
// gets the last one, which says that the campaign is doing well.
std::string explanationFor(const std::string& verdict) {
  if (verdict == "fix") return "فيسبوك لقى مشكل في الإعلان وحبسه، لازم تصلحه وتعاود تديرو.";
  if (verdict == "paused") return "الحملة موقوفة، ما راهي تصرف والو.";
  if (verdict == "ended") return "الحملة كملت وقتها.";
  if (verdict == "no_delivery") return "الحملة ما راهيش تتوزع من البارح، شوف الرصيد والجمهور.";
  if (verdict == "stop") return "الحملة تصرف بزاف وما جابتش ميساجات بسعر معقول.";
  if (verdict == "wait") return "مازال بكري باش نحكمو، فيسبوك راه يتعلم.";
  if (verdict == "change_creative") return "قليل اللي يضغطو على الإعلان، الصورة والسطر الأول ما حبسوش الناس.";
  if (verdict == "refresh_creative") return "نفس الناس شافو الإعلان بزاف، لازم تصويرة جديدة.";
  if (verdict == "wait_after_scale") return "زدت الميزانية قريب، خلّيها تستقر شوية.";
  if (verdict == "scale") return "الحملة تجيب ميساجات بسعر مليح، تقدر تزيد الميزانية بشوية.";
  return "الحملة ماشية مليح، خليها تكمل.";
}

ojson reviewAnswer(const std::string& system, const std::string& user) {
  // Made an array explicitly so that a review without campaigns is written as [] and not as null.
  ojson campaigns = ojson::array();
  const auto numbersAt = user.find("NUMBERS:\n");
  json numbers;
  if (numbersAt != std::string::npos) {
    // The 9 is the length of "NUMBERS:\n". All text after the marker has to be one JSON value; the
    // newline added by userText() is harmless white space. With exceptions turned off, bad JSON
    // yields a discarded value, which fails the is_object() test below and leaves the campaign
    // list empty.
    numbers = json::parse(user.substr(numbersAt + 9), nullptr, false);
  }
  const auto asked = system.find("The owner asks: «");
  const bool question = asked != std::string::npos;
  // An owner's question is answered by the summary alone, so the campaigns are passed over even
  // when the numbers list some.
  if (!question && numbers.is_object() && numbers.contains("campaigns") && numbers["campaigns"].is_array()) {
    for (const auto& item : numbers["campaigns"]) {
      const std::string verdict = text(item, "verdict");
      // The id is echoed unchanged, which lets the caller match each entry to the campaign it
      // sent.
      campaigns.push_back({{"id", text(item, "id")},
                           {"title", text(item, "name").empty() ? std::string("الحملة") : text(item, "name")},
                           {"explanation", explanationFor(verdict)},
                           {"steps",
                            {"شوف الأرقام تاع اليوم في لوحة التحكم.", "جاوب على الميساجات في أقل من ساعة.",
                             "ما تبدّلش الإعلان قبل 3 أيام."}}});
    }
  }
  const std::string summary =
      question ? "على حساب الأرقام اللي عندك، الحملات اللي تجيب ميساجات بسعر مليح هي اللي لازم تركز عليها، والباقي "
                 "بدّل فيهم التصاور قبل ما تزيد الدراهم."
               : "الحساب ماشي مليح بصفة عامة: حملة وحدة تجيب ميساجات رخاص، وحملة أخرى تصرف بزاف. ركّز الميزانية على "
                 "اللي تخدم.";
  return {{"summary", summary},
          {"campaigns", campaigns},
          {"plan",
           {"زيد 20٪ في الميزانية تاع الحملة اللي تخدم بعد 3 أيام.", "جرّب فيديو قصير للسلعة اللي تبيع أكثر.",
            "صلّح الإعلان المرفوض وعاود ديرو."}}};
}

// Holds no state: answers depend on the request and the constant table only. Connection threads
// can therefore call it together without a lock, and reset() has nothing to restore.
class Gemini final : public Behaviour {
 public:
  void reset() override {}

  Answer answer(const RecordedRequest& r) override {
    const std::string path = r.path();
    const auto api = after(path, "/v1beta/");
    if (!api) return notFound(r);
    // The header wins over the "key" query value when both are sent; the query is read only if the
    // header is absent or empty.
    const std::string key = r.header("x-goog-api-key").empty() ? r.query("key") : r.header("x-goog-api-key");
    // The key is checked before the route, so a missing key (403) or a refused one (401) hides
    // whether the model or route exists. A key such as "bad-key" takes the second path.
    if (key.empty()) {
      return googleError(403, "Method doesn't allow unregistered callers. Please use an API key.", "PERMISSION_DENIED");
    }
    if (key.starts_with(data::kRefusedKeyPrefix)) {
      return googleError(401, "API key not valid. Please pass a valid API key.", "UNAUTHENTICATED");
    }
    if (r.method == "GET" && *api == "models") return listing();
    if (auto rest = after(*api, "models/")) {
      // For "gemini-2.5-flash:generateContent" the colon is at 16 and the model is the first 16
      // characters. Without a colon the position is npos and substr keeps the whole name.
      const auto colon = rest->find(':');
      const std::string model = rest->substr(0, colon);
      const Model* known = find(model);
      if (!known) {
        return googleError(
            404, "models/" + model + " is not found for API version v1beta, or is not supported for generateContent.",
            "NOT_FOUND");
      }
      if (colon == std::string::npos && r.method == "GET") return jsonValue(modelJson(*known));
      // Other actions, such as countTokens, are not served even if the table lists them; they fall
      // through to the 404 at the end. Without a colon, npos + 1 wraps to 0 and the whole model
      // name is compared, which matches no action.
      if (r.method == "POST" && rest->substr(colon + 1) == "generateContent") return generate(r, *known);
    }
    return googleError(404, "Requested entity was not found.", "NOT_FOUND");
  }

 private:
  static const Model* find(const std::string& name) {
    for (const auto& m : models()) {
      if (name == m.name) return &m;
    }
    return nullptr;
  }

  // Shared by the listing and the single-model route, so a model looks the same in both.
  static ojson modelJson(const Model& m) {
    return {{"name", std::string("models/") + m.name},
            {"version", "001"},
            {"displayName", m.displayName},
            {"inputTokenLimit", 1048576},
            {"outputTokenLimit", 65536},
            {"supportedGenerationMethods", m.methods}};
  }

  static Answer listing() {
    ojson list = ojson::array();
    for (const auto& m : models()) list.push_back(modelJson(m));
    return jsonValue({{"models", list}});
  }

  // Checks the body, then its contents, then whether the model can generate, each failure giving
  // 400; a known model without generateContent, such as gemini-2.5-flash-live, ends at the third
  // check.
  static Answer generate(const RecordedRequest& r, const Model& model) {
    const auto maybeBody = jsonObjectBody(r);
    if (!maybeBody) return googleError(400, "Invalid JSON payload received.", "INVALID_ARGUMENT");
    // A reference into maybeBody, which has to stay alive until the answer is built.
    const json& body = *maybeBody;
    if (!body.contains("contents") || !body["contents"].is_array() || body["contents"].empty()) {
      return googleError(400, "* GenerateContentRequest.contents: contents is not specified", "INVALID_ARGUMENT");
    }
    if (std::find(model.methods.begin(), model.methods.end(), "generateContent") == model.methods.end()) {
      return googleError(400, "models/" + std::string(model.name) + " does not support generateContent.",
                         "INVALID_ARGUMENT");
    }
    const std::string user = userText(body);
    std::string answerText;
    // A schema requiring both keys would get the writer's answer, as it is tested first.
    if (schemaRequires(body, "drafts")) {
      // The structured answer travels as JSON text inside a JSON string, so the client parses
      // twice. Letters stay as UTF-8, and invalid bytes echoed from the request are replaced,
      // where the default handler would throw.
      answerText = writerAnswer(user).dump(-1, ' ', false, json::error_handler_t::replace);
    } else if (schemaRequires(body, "campaigns")) {
      answerText = reviewAnswer(systemText(body), user).dump(-1, ' ', false, json::error_handler_t::replace);
    } else {
      answerText = "pong";
    }
    // The brace levels decide between arrays and objects: "candidates" and "parts" must each come
    // out as an array holding one object. The token counts are estimates of four bytes per token:
    // 400 bytes of user text and "pong" give 101, 2 and 103.
    ojson answer = {{"candidates",
                     {{{"content", {{"parts", {{{"text", answerText}}}}, {"role", "model"}}},
                       {"finishReason", "STOP"},
                       {"index", 0}}}},
                    {"usageMetadata",
                     {{"promptTokenCount", static_cast<int>(user.size() / 4) + 1},
                      {"candidatesTokenCount", static_cast<int>(answerText.size() / 4) + 1},
                      {"totalTokenCount", static_cast<int>((user.size() + answerText.size()) / 4) + 2}}},
                    {"modelVersion", model.name},
                    {"responseId", "fake-" + std::to_string(answerText.size())}};
    return jsonValue(answer);
  }
};

}  // namespace

// The endpoint is not needed, because no answer contains an address of the fake itself.
std::unique_ptr<Behaviour> makeGemini(const Endpoint&) { return std::make_unique<Gemini>(); }

}  // namespace qa::fakes
