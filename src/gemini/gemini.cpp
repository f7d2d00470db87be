#include "gemini/gemini.hpp"

#include "core/base64.hpp"
#include "core/json.hpp"

#include <array>
#include <charconv>
#include <chrono>
#include <cstdint>
#include <limits>
#include <optional>
#include <utility>

namespace qa {

const std::vector<std::string> kPreferredGeminiModels = {
    "gemini-3.6-flash",      "gemini-3.5-flash",      "gemini-2.5-flash",
    "gemini-3.5-flash-lite", "gemini-3.1-flash-lite", "gemini-2.5-flash-lite",
};

namespace {

constexpr std::int64_t kDefaultWaitSeconds = 60;
constexpr std::int64_t kLeastWaitSeconds = 15;

// Kinds of models that cannot serve a plain text-and-image generation with a
// JSON answer, or that may vanish without notice. Each is searched anywhere
// in the name, case counts.
constexpr std::array<std::string_view, 9> kExcludedModelWords = {
    "image", "tts", "live", "audio", "preview", "exp", "transcribe", "embedding", "omni",
};

// Google's text is outside text: broken bytes become U+FFFD rather than
// failing the answer.
constexpr ParseOptions kGeminiAnswer{.firstValueOnly = false, .repairText = true};

// Reads a whole answer body, one JSON object (null reads as an empty one),
// with `read(const Json& answer, T&)`.
template <class T, class Read>
Status readAnswer(std::string_view body, T& out, Read&& read) {
  return parseRecord(
      body, out,
      [&read](const Json& j, T& record) {
        if (j.is_null()) {
          read(Json::object(), record);
          return;
        }
        jsonio::requireObject(j, "answer");
        read(j, record);
      },
      kGeminiAnswer);
}

bool isSpace(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\v' || c == '\f' || c == '\r'; }
bool isDigit(char c) { return c >= '0' && c <= '9'; }

// The whole-seconds text of the first `"retryDelay":\s*"(\d+)(?:\.\d+)?s"` in
// `body`. Scanned by hand rather than with std::regex, whose backtracking
// recurses per character and could exhaust the stack on a long run of
// blanks in a hostile body.
std::optional<std::string_view> retryDelaySeconds(std::string_view body) {
  constexpr std::string_view key = "\"retryDelay\":";
  for (std::size_t at = body.find(key); at != std::string_view::npos; at = body.find(key, at + 1)) {
    std::size_t i = at + key.size();
    while (i < body.size() && isSpace(body[i])) ++i;
    if (i >= body.size() || body[i] != '"') continue;
    const std::size_t digits = ++i;
    while (i < body.size() && isDigit(body[i])) ++i;
    if (i == digits) continue;
    const std::string_view whole = body.substr(digits, i - digits);
    if (i < body.size() && body[i] == '.') {
      const std::size_t fraction = ++i;
      while (i < body.size() && isDigit(body[i])) ++i;
      if (i == fraction) continue;
    }
    if (body.substr(i, 2) == "s\"") return whole;
  }
  return std::nullopt;
}

std::chrono::milliseconds rateLimitWait(std::string_view body) {
  std::int64_t seconds = kDefaultWaitSeconds;
  if (const auto digits = retryDelaySeconds(body)) {
    seconds = 0;  // a number too large to read counts as 0, and so as the floor
    std::int64_t n = 0;
    const auto [end, ec] = std::from_chars(digits->data(), digits->data() + digits->size(), n);
    if (ec == std::errc() && end == digits->data() + digits->size()) seconds = n;
  }
  if (seconds < kLeastWaitSeconds) seconds = kLeastWaitSeconds;
  // No upper bound, but a wait must still fit the duration type.
  constexpr std::int64_t most = std::numeric_limits<std::chrono::milliseconds::rep>::max() / 1000;
  if (seconds > most) seconds = most;
  return std::chrono::seconds(seconds);
}

}  // namespace

Error geminiError(int status, std::string_view body) {
  if (status == 429) return Error::rateLimited(RateLimited{"Gemini", rateLimitWait(body)});

  HTTPError he;
  he.status = status;
  // Google's error answer: {"error": {"message": ..., "details": [{"reason": ...}]}}.
  // A body that is not that shape leaves the message empty.
  const auto parsed = parseJson(body, kGeminiAnswer);
  if (parsed && parsed->is_object()) {
    const Json& j = *parsed;
    if (const auto e = j.find("error"); e != j.end() && e->is_object()) {
      he.message = jsonio::textOrEmpty(*e, "message");
      // A key Google does not accept is answered 400, not 401; only its
      // detail reason tells it apart from any other bad request.
      if (const auto d = e->find("details"); d != e->end() && d->is_array()) {
        for (const auto& detail : *d) {
          if (jsonio::textOrEmpty(detail, "reason") == "API_KEY_INVALID") {
            he.reason = "API_KEY_INVALID";
            break;
          }
        }
      }
    }
  }
  return Error::http(std::move(he));
}

bool usableGeminiModel(std::string_view name, const std::vector<std::string>& methods) {
  bool generates = false;
  for (const auto& m : methods) generates = generates || m == "generateContent";
  if (!generates || name.find("flash") == std::string_view::npos) return false;
  for (const auto word : kExcludedModelWords) {
    if (name.find(word) != std::string_view::npos) return false;
  }
  return true;
}

std::vector<std::string> modelCandidates(const std::vector<std::string>& listed) {
  std::vector<std::string> order;
  const auto add = [&order](const std::string& name) {
    for (const auto& have : order) {
      if (have == name) return;
    }
    order.push_back(name);
  };
  for (const auto& preferred : kPreferredGeminiModels) {
    for (const auto& name : listed) {
      if (name == preferred) {
        add(name);
        break;
      }
    }
  }
  for (const auto& name : listed) add(name);
  return order;
}

OrderedJson jsonParts(const std::vector<Part>& parts) {
  OrderedJson out = OrderedJson::array();
  for (const auto& p : parts) {
    if (!p.data.empty()) {
      OrderedJson file = OrderedJson::object();
      file["mime_type"] = p.mime;
      file["data"] = base64(p.data);
      OrderedJson part = OrderedJson::object();
      part["inline_data"] = std::move(file);
      out.push_back(std::move(part));
    } else if (!p.text.empty()) {
      OrderedJson part = OrderedJson::object();
      part["text"] = p.text;
      out.push_back(std::move(part));
    }
  }
  return out;
}

Result<std::string> answerText(std::string_view body) {
  struct Answer {
    bool answered = false;
    std::string text;
  } answer;
  QA_TRY_STATUS(readAnswer(body, answer, [](const Json& j, Answer& out) {
    const Json* candidates = jsonio::listAt(j, "candidates");
    if (candidates == nullptr || candidates->empty()) return;
    out.answered = true;
    // Only the first candidate is ever read; later ones are alternatives.
    const Json& first = candidates->front();
    if (first.is_null()) return;
    if (!first.is_object()) jsonio::wrongType("candidates", "list of objects");
    const Json* content = jsonio::objectAt(first, "content");
    const Json* parts = content != nullptr ? jsonio::listAt(*content, "parts") : nullptr;
    if (parts == nullptr) return;
    for (const auto& part : *parts) {
      if (part.is_null()) continue;
      if (!part.is_object()) jsonio::wrongType("parts", "list of objects");
      // Thinking models may return their reasoning as parts; it is not part
      // of the answer.
      bool thought = false;
      jsonio::read(part, "thought", thought);
      if (thought) continue;
      std::string text;
      jsonio::read(part, "text", text);
      out.text += text;
    }
  }));
  if (!answer.answered) return fail("Gemini returned no answer (possibly blocked)");
  return std::move(answer.text);
}

Gemini::Gemini(std::string base, std::string key, std::string model, std::shared_ptr<net::Client> client)
    : base_(std::move(base)), key_(std::move(key)), model_(std::move(model)), client_(std::move(client)) {}

net::ClientRequest Gemini::request(std::string method, std::string url) const {
  net::ClientRequest req;
  req.method = std::move(method);
  req.url = std::move(url);
  req.headers.push_back({"x-goog-api-key", key_});
  return req;
}

Error Gemini::notJSON(std::string why) {
  return Error::wrap("Gemini answer is not valid JSON: ", Error(std::move(why)));
}

Result<std::string> Gemini::post(const Context& ctx, const std::string& model, const OrderedJson& body) const {
  net::ClientRequest req = request("POST", base_ + "/models/" + model + ":generateContent");
  try {
    req.body = body.dump();
  } catch (const std::exception& e) {
    return fail(std::string("encode Gemini request: ") + e.what());
  }
  req.headers.push_back({"Content-Type", "application/json"});

  net::ReceiveOptions options;
  options.maxBody = kGeminiMaxBody;
  auto res = client_->send(ctx, req, options);
  if (!res) return std::unexpected(std::move(res).error());
  if (res->status >= 300) return std::unexpected(geminiError(res->status, res->body));
  return std::move(res->body);
}

Result<std::vector<std::string>> Gemini::listModels(const Context& ctx) const {
  net::ReceiveOptions options;
  options.maxBody = kGeminiMaxBody;
  auto res = client_->send(ctx, request("GET", base_ + "/models?pageSize=200"), options);
  if (!res) return std::unexpected(std::move(res).error());
  if (res->status > 299) return std::unexpected(geminiError(res->status, res->body));

  std::vector<std::string> kept;
  QA_TRY_STATUS(readAnswer(res->body, kept, [](const Json& answer, std::vector<std::string>& out) {
    const Json* models = jsonio::listAt(answer, "models");
    if (models == nullptr) return;
    for (const auto& model : *models) {
      if (model.is_null()) continue;
      if (!model.is_object()) jsonio::wrongType("models", "list of objects");
      std::string name;
      jsonio::readID(model, "name", name);
      std::vector<std::string> methods;
      if (const Json* list = jsonio::listAt(model, "supportedGenerationMethods")) {
        for (const auto& m : *list) {
          if (m.is_null()) continue;
          if (!m.is_string()) jsonio::wrongType("supportedGenerationMethods", "list of texts");
          methods.push_back(m.get<std::string>());
        }
      }
      constexpr std::string_view prefix = "models/";
      if (std::string_view(name).starts_with(prefix)) name.erase(0, prefix.size());
      if (usableGeminiModel(name, methods)) out.push_back(std::move(name));
    }
  }));
  return kept;
}

Result<std::string> Gemini::PickModel(const Context& ctx) const {
  auto listed = listModels(ctx);
  if (!listed) return std::unexpected(std::move(listed).error());
  const auto candidates = modelCandidates(*listed);

  OrderedJson turn = OrderedJson::object();
  turn["role"] = "user";
  turn["parts"] = OrderedJson::array({OrderedJson{{"text", "ping"}}});
  OrderedJson ping = OrderedJson::object();
  ping["contents"] = OrderedJson::array({std::move(turn)});

  // Each failed try replaces this; it stands when there is nothing to try.
  Error last("no usable Gemini model on this key");
  for (std::size_t i = 0; i < candidates.size(); ++i) {
    auto res = post(ctx, candidates[i], ping);
    if (res) return candidates[i];
    last = std::move(res).error();
    // Once the caller's time is up every further try fails the same way.
    if (i + 1 < candidates.size()) {
      if (auto done = ctx.err()) return std::unexpected(std::move(*done));
    }
  }
  return std::unexpected(std::move(last));
}

Result<Json> Gemini::JSON(const Context& ctx, const std::string& system, const std::vector<Part>& parts,
                          const OrderedJson& schema, double temperature) const {
  OrderedJson instruction = OrderedJson::object();
  instruction["parts"] = OrderedJson::array({OrderedJson{{"text", system}}});
  OrderedJson turn = OrderedJson::object();
  turn["role"] = "user";
  turn["parts"] = jsonParts(parts);
  OrderedJson config = OrderedJson::object();
  config["temperature"] = temperature;
  config["maxOutputTokens"] = kGeminiMaxOutputTokens;
  config["responseMimeType"] = "application/json";
  config["responseSchema"] = schema;
  OrderedJson body = OrderedJson::object();
  body["systemInstruction"] = std::move(instruction);
  body["contents"] = OrderedJson::array({std::move(turn)});
  body["generationConfig"] = std::move(config);

  QA_TRY(answer, post(ctx, model_, body));
  QA_TRY(text, answerText(answer));
  auto value = parseJson(text, kGeminiAnswer);
  if (!value) return std::unexpected(notJSON(value.error().message()));
  return value;
}

}  // namespace qa
