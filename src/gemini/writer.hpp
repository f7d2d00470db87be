#pragma once
// The ad writer: turns the owner's short product brief into a proposal for a
// click-to-message ad (three texts with different angles, an audience, a
// campaign name, a daily budget and photo tips) written by the model in
// Algerian Darija, then forced into the program's fixed limits. The model is
// only asked for counts and lengths; `clean` is what enforces them.

#include <cstdint>
#include <optional>
#include <string>

#include "core/context.hpp"
#include "core/error.hpp"
#include "core/json.hpp"
#include "core/records.hpp"

namespace qa {

class Gemini;

// The request body of the writer endpoint.
struct ProductBrief {
  std::string MediaID;  // "mediaId": library item shown to the model; may be empty
  std::string Product;  // "product": what is sold
  std::string Price;    // "price": as the owner writes it; may be empty
  std::string Extra;    // "extra": size, condition, delivery, payment; may be empty
  std::string Goal;     // "goal": "messenger", "whatsapp" or "instagram_direct"
};

struct AdDraft {
  std::string Angle;     // "angle": the idea of this version
  std::string Headline;  // "headline"
  std::string Body;      // "body": the ad's main text
  std::string Welcome;   // "welcome": the business's first chat message
  std::string Prefill;   // "prefill": text put in the buyer's chat box
};

struct Audience {
  std::int64_t AgeMin = 0;       // "ageMin"
  std::int64_t AgeMax = 0;       // "ageMax"
  std::string Gender;            // "gender": "all", "male" or "female"
  List<std::int64_t> WilayaIDs;  // "wilayaIds": empty means all of Algeria
  std::string Why;               // "why": one Darija sentence
};

// The model's answer, and the writer endpoint's success body. Lists the
// model left out stay null.
struct WrittenAd {
  List<AdDraft> Drafts;    // "drafts": at most three once cleaned
  qa::Audience Audience;   // "audience"
  std::string Name;        // "name": short, in Latin letters
  double Budget = 0;       // "budget": daily, in the ad account's currency
  List<std::string> Tips;  // "tips"
};

void fromJson(const Json& j, ProductBrief& b);  // strict, as every request body
void fromJson(const Json& j, WrittenAd& w);     // the model's answer
OrderedJson toJson(const WrittenAd& w);

// The fixed system text and answer schema of the writer.
const std::string& writerInstructions();
const OrderedJson& writerSchema();

// The fixed text that follows the photo.
inline constexpr const char* kPhotoNote = "This is the ad's photo: describe what is really in it, nothing more.";

// The first user part: ten labelled lines about the business, the brief and
// the money limits (effective target and daily cap of `cfg`).
std::string briefText(const Config& cfg, const ProductBrief& brief);

// A copy of `ad` forced into the fixed limits: at most three drafts with
// trimmed and cut texts, ages within 18..65, a known gender, only real
// province numbers, a budget within (0, dailyLimit], a trimmed and cut name.
WrittenAd clean(const WrittenAd& ad, double dailyLimit);

// Has the client's model write an ad for `brief`, showing it `photo` (JPEG
// bytes) when given, and returns the cleaned answer. Errors of the model
// call come back unchanged.
Result<WrittenAd> WriteAd(const Gemini& gemini, const Context& ctx, const Config& cfg, const ProductBrief& brief,
                          const std::optional<std::string>& photo);

}  // namespace qa
