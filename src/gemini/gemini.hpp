#pragma once
// The client of Google's Gemini models (Generative Language API v1beta):
// generation requests whose answer is JSON bound to a response schema, the
// choice of a model that works for a key, and the mapping of refusals to the
// shared error records. Nothing here is retried and nothing is kept between
// calls; a rate limit is reported with its waiting time and the user decides.
//
// The key travels only in the "x-goog-api-key" header: never in an address,
// never in an error text, never in the log.

#include <cstddef>
#include <memory>
#include <nlohmann/json.hpp>
#include <string>
#include <string_view>
#include <vector>

#include "core/context.hpp"
#include "core/error.hpp"
#include "core/json.hpp"
#include "net/http_client.hpp"

namespace qa {

// One piece of the user turn of a request. A part with data is a file part
// (its text is then ignored); a part with neither data nor text is left out.
struct Part {
  std::string text;
  std::string mime;  // media type of `data`, e.g. "image/jpeg"
  std::string data;  // raw bytes of an inline file
};

// Answer bodies are read up to this many bytes; the rest is never read.
inline constexpr std::size_t kGeminiMaxBody = 4u << 20;
// `maxOutputTokens` of every structured request.
inline constexpr int kGeminiMaxOutputTokens = 8192;

// Models worth choosing first, best first.
extern const std::vector<std::string> kPreferredGeminiModels;

// The error for a failed Gemini answer: `RateLimited` for 429 (the body's
// retryDelay in whole seconds, 60 s when absent, never under 15 s), else
// `HTTPError` with the service's message. A key Google does not accept comes
// back as 400 with the detail reason "API_KEY_INVALID", which is kept in
// `reason` so the user hears that the key is wrong.
Error geminiError(int status, std::string_view body);

// Whether a listed model (name without "models/") suits the program: it can
// generate content, is a flash model, and is none of the special kinds
// (image, audio, live, preview, experimental, ...).
bool usableGeminiModel(std::string_view name, const std::vector<std::string>& methods);

// The order in which models are tried: preferred names that are listed, in
// preference order, then every other listed name in listing order, each once.
std::vector<std::string> modelCandidates(const std::vector<std::string>& listed);

// The JSON objects of the user parts, in order, as the API reads them.
nlohmann::ordered_json jsonParts(const std::vector<Part>& parts);

// The text of a generation answer's first candidate: its non-thought parts'
// texts joined with nothing between them. A body that does not decode gives
// that decoding error; no candidate gives "Gemini returned no answer
// (possibly blocked)".
Result<std::string> answerText(std::string_view body);

class Gemini {
 public:
  // `base` is the API address without a trailing slash (".../v1beta");
  // `model` is a name without "models/" and may be empty in a client built
  // only to choose a model.
  Gemini(std::string base, std::string key, std::string model, std::shared_ptr<net::Client> client);

  const std::string& base() const { return base_; }
  const std::string& model() const { return model_; }

  // Sends one generateContent request for `model` and returns the answer
  // body; a status of 300 or more becomes `geminiError`. Transport failures
  // and the context's own error come back unchanged.
  Result<std::string> post(const Context& ctx, const std::string& model, const nlohmann::ordered_json& body) const;

  // Names (without "models/") of the listed models fit for the program, in
  // the service's order; only the first page of 200 is read.
  Result<std::vector<std::string>> listModels(const Context& ctx) const;

  // The first candidate model that answers a tiny request; the error of the
  // last try when none does, or "no usable Gemini model on this key". The
  // client itself is not changed; the caller stores the name.
  Result<std::string> PickModel(const Context& ctx) const;

  // Asks the client's model for a schema-bound answer and returns it parsed.
  // Failures of the call come back unchanged; an answer that is not JSON
  // gives "Gemini answer is not valid JSON: <why>".
  Result<nlohmann::json> JSON(const Context& ctx, const std::string& system, const std::vector<Part>& parts,
                              const nlohmann::ordered_json& schema, double temperature) const;

  // The same, read into `dest` by `read(const nlohmann::json&, T&)`, which
  // may throw on a value of the wrong shape; that also counts as an answer
  // that is not valid JSON. Fields the answer does not mention are left as
  // they are.
  template <class T, class Reader>
  Status JSON(const Context& ctx, const std::string& system, const std::vector<Part>& parts,
              const nlohmann::ordered_json& schema, double temperature, T& dest, Reader read) const {
    auto value = JSON(ctx, system, parts, schema, temperature);
    if (!value) return std::unexpected(std::move(value).error());
    auto st = readRecord(*value, dest, read);
    if (!st) return std::unexpected(notJSON(st.error().message()));
    return {};
  }

 private:
  static Error notJSON(std::string why);
  net::ClientRequest request(std::string method, std::string url) const;

  std::string base_;
  std::string key_;
  std::string model_;
  std::shared_ptr<net::Client> client_;
};

}  // namespace qa
