/*
 * Turns a product brief and an optional photo into ad drafts with one Gemini request, then brings
 * the answer within fixed limits. WriteAd sends the text from briefText together with the
 * instructions and the schema, fromJson reads the reply into a WrittenAd, and clean corrects it
 * before it is returned. The JSON keys are spelled out separately in the schema, the readers and
 * the writers, so a renamed field has to change in each of them. The only state kept between calls
 * is the constant prompt and the schema, which is built once.
 */
#include "gemini/writer.hpp"

#include <algorithm>
#include <limits>
#include <vector>

#include "core/text.hpp"
#include "core/wilayas.hpp"
#include "gemini/gemini.hpp"

namespace qa {

namespace {

// A higher temperature makes the wording vary more from one call to the next, at the price of less
// predictable answers.
constexpr double kWriterTemperature = 0.8;

// Hard caps applied by clean(), with lengths in code points. They are looser than the prompt,
// which asks for a headline of 40 and a body of 300, so a text that runs somewhat over its wish is
// kept whole.
constexpr std::size_t kMaxDrafts = 3;
constexpr std::size_t kHeadlineChars = 100;
constexpr std::size_t kBodyChars = 1000;
constexpr std::size_t kWelcomeChars = 300;
constexpr std::size_t kPrefillChars = 200;
constexpr std::size_t kNameChars = 120;
// Both ends are inclusive, and together they are also the range used when the answer's ages
// contradict each other.
constexpr std::int64_t kYoungest = 18;
constexpr std::int64_t kOldest = 65;

// The counts and lengths asked for here are only wishes; clean() enforces the
// ones that matter.
const std::string kInstructions =
    "You write Facebook and Instagram click-to-message ads for a small business in Algeria. "
    "The ad's button opens a chat (Messenger, WhatsApp or Instagram) where the business answers the buyer.\n"
    "\n"
    "What works for these ads (follow it):\n"
    "- headline: at most 40 characters. It says what it is and, if given, the price. No clickbait.\n"
    "- body (the ad's text): 2 to 5 short lines, at most 300 characters, speaking to the buyer in Algerian Darija "
    "in Arabic letters, the way people write on Facebook in Algeria (not Moroccan, not formal Arabic; French words "
    "that people really use are fine). The first line stops the scroll with the benefit or the price. Then 1 or 2 "
    "concrete facts from the brief (size, condition, delivery, payment on delivery). It ends with a call to write, "
    "such as \"ابعثلنا ميساج\". 1 or 2 emojis at most.\n"
    "- Never invent a fact: no price, discount, guarantee, delivery or stock that is not in the brief. "
    "No \"best in Algeria\", no fake urgency, nothing that Meta forbids (personal attributes, medical claims, "
    "before/after).\n"
    "- welcome: the first message that the business sends when the chat opens: 1 or 2 short, friendly Darija "
    "lines that ask one question leading to the sale.\n"
    "- prefill: the message that fills the buyer's chat box, short Darija, like \"السلام، شحال السعر؟\".\n"
    "- Write three versions with different angles (for example the price, the quality or use, and a question to "
    "the reader) so that the owner can test them; put the idea of each version in angle.\n"
    "\n"
    "Audience: the ages and gender of the people who really buy this product (gender \"all\" unless it is clearly "
    "for one). wilayaIds: an empty list means all of Algeria, which is best unless the brief says that delivery is "
    "limited to some wilayas; in that case list their ids. Explain the choice in one Darija sentence in why.\n"
    "\n"
    "name: a short campaign name in Latin letters, like \"Shelf - price - nov\".\n"
    "\n"
    "budget: a sensible daily starting budget in the account currency given. For a test, about 3 to 5 times the "
    "target cost of a conversation. Never above the daily limit given.\n"
    "\n"
    "tips: 2 or 3 short Darija tips about the photo or video of this product (light, a real photo, showing it in "
    "use).";

OrderedJson typed(const char* type) { return OrderedJson{{"type", type}}; }

// Describes the answer in the form Gemini takes as a response schema, with upper-case type names.
// Inner schemas are copied into outer ones on assignment, so each must be complete before it is
// placed: a property added to `draft` after it became the items of `drafts` would be lost.
OrderedJson makeSchema() {
  OrderedJson draft = typed("OBJECT");
  draft["properties"] = OrderedJson::object();
  for (const char* key : {"angle", "headline", "body", "welcome", "prefill"})
    draft["properties"][key] = typed("STRING");
  draft["required"] = {"angle", "headline", "body", "welcome", "prefill"};

  OrderedJson gender = typed("STRING");
  gender["enum"] = {"all", "male", "female"};
  OrderedJson wilayaIds = typed("ARRAY");
  wilayaIds["items"] = typed("INTEGER");
  OrderedJson audience = typed("OBJECT");
  // A braced list made up only of pairs that start with a text becomes a JSON object, while a list
  // of plain texts, as in `required`, becomes an array.
  audience["properties"] = {{"ageMin", typed("INTEGER")},
                            {"ageMax", typed("INTEGER")},
                            {"gender", gender},
                            {"wilayaIds", wilayaIds},
                            {"why", typed("STRING")}};
  audience["required"] = {"ageMin", "ageMax", "gender", "wilayaIds", "why"};

  OrderedJson drafts = typed("ARRAY");
  drafts["items"] = draft;
  OrderedJson tips = typed("ARRAY");
  tips["items"] = typed("STRING");

  OrderedJson top = typed("OBJECT");
  top["properties"] = {{"drafts", drafts},
                       {"audience", audience},
                       {"name", typed("STRING")},
                       {"budget", typed("NUMBER")},
                       {"tips", tips}};
  top["required"] = {"drafts", "audience", "name", "budget", "tips"};
  return top;
}

void readDraft(const Json& j, AdDraft& d) {
  jsonio::requireObject(j, "draft");
  jsonio::read(j, "angle", d.Angle);
  jsonio::read(j, "headline", d.Headline);
  jsonio::read(j, "body", d.Body);
  jsonio::read(j, "welcome", d.Welcome);
  jsonio::read(j, "prefill", d.Prefill);
}

// Values are taken as they come: an age of 12 or an unknown gender passes here and is put right
// only by clean().
void readAudience(const Json& j, Audience& a) {
  jsonio::requireObject(j, "audience");
  jsonio::read(j, "ageMin", a.AgeMin);
  jsonio::read(j, "ageMax", a.AgeMax);
  jsonio::read(j, "gender", a.Gender);
  jsonio::readIntegers(j, "wilayaIds", a.WilayaIDs);
  jsonio::read(j, "why", a.Why);
}

OrderedJson draftJson(const AdDraft& d) {
  OrderedJson j;
  j["angle"] = d.Angle;
  j["headline"] = d.Headline;
  j["body"] = d.Body;
  j["welcome"] = d.Welcome;
  j["prefill"] = d.Prefill;
  return j;
}

// Trimming comes first so that outer blanks do not use up the allowance: three blanks before 100
// letters, cut at 100, keep every letter, where cutting first would lose three.
std::string trimCut(const std::string& s, std::size_t chars) { return cutCodePoints(trim(s), chars); }

}  // namespace

// Texts are neither trimmed nor checked here. briefText copies them into the prompt as they stand,
// except for the media ID, which it leaves out.
void fromJson(const Json& j, ProductBrief& b) {
  jsonio::requireObject(j, "product brief");
  jsonio::read(j, "mediaId", b.MediaID);
  jsonio::read(j, "product", b.Product);
  jsonio::read(j, "price", b.Price);
  jsonio::read(j, "extra", b.Extra);
  jsonio::read(j, "goal", b.Goal);
}

void fromJson(const Json& j, WrittenAd& w) {
  jsonio::requireObject(j, "written ad");
  jsonio::readList(j, "drafts", w.Drafts, readDraft);
  // Without an audience in the JSON, w.Audience keeps whatever the caller passed in.
  if (const Json* a = jsonio::member(j, "audience")) readAudience(*a, w.Audience);
  jsonio::read(j, "name", w.Name);
  jsonio::read(j, "budget", w.Budget);
  jsonio::readTexts(j, "tips", w.Tips);
}

// Uses the same keys as fromJson, so the two must change together. Keys come out in the order they
// are assigned here.
OrderedJson toJson(const WrittenAd& w) {
  OrderedJson audience;
  audience["ageMin"] = w.Audience.AgeMin;
  audience["ageMax"] = w.Audience.AgeMax;
  audience["gender"] = w.Audience.Gender;
  audience["wilayaIds"] = jsonio::writeList(w.Audience.WilayaIDs, [](std::int64_t id) { return OrderedJson(id); });
  audience["why"] = w.Audience.Why;
  OrderedJson j;
  j["drafts"] = jsonio::writeList(w.Drafts, draftJson);
  j["audience"] = std::move(audience);
  j["name"] = w.Name;
  j["budget"] = jsonio::number(w.Budget);
  j["tips"] = jsonio::writeTexts(w.Tips);
  return j;
}

const std::string& writerInstructions() { return kInstructions; }

// Built on the first call and shared afterwards; the language makes that first initialisation
// happen once even when threads race, and the reference stays valid until the program ends.
const OrderedJson& writerSchema() {
  static const OrderedJson schema = makeSchema();
  return schema;
}

// The labels supply what the instructions call the currency, target cost and daily limit "given".
// An empty field still gets its label, as in "PRICE: ", so the prompt keeps the same lines for
// every brief.
std::string briefText(const Config& cfg, const ProductBrief& brief) {
  std::string out;
  out += "BUSINESS: " + cfg.business.Name + "\n";
  out += cfg.business.Sells + "\n";
  out += "\n";
  out += "PRODUCT: " + brief.Product + "\n";
  out += "PRICE: " + brief.Price + "\n";
  out += "MORE: " + brief.Extra + "\n";
  out += "CHAT DESTINATION: " + brief.Goal + "\n";
  out += "ACCOUNT CURRENCY: " + cfg.Currency + "\n";
  // plainNumber never writes an exponent, so the model reads 7.25 as "7.25" and 1000 as "1000".
  out += "TARGET COST PER CONVERSATION: " + plainNumber(cfg.target()) + "\n";
  out += "DAILY LIMIT: " + plainNumber(cfg.dailyCap());
  return out;
}

// Works on a copy and reports no error: each value out of bounds is cut, replaced or dropped, and
// an absent list stays absent.
WrittenAd clean(const WrittenAd& ad, double dailyLimit) {
  WrittenAd out = ad;
  if (out.Drafts) {
    auto& drafts = *out.Drafts;
    // The first three are kept in the model's order; a shorter list is not padded.
    if (drafts.size() > kMaxDrafts) drafts.resize(kMaxDrafts);
    for (auto& d : drafts) {
      d.Headline = trimCut(d.Headline, kHeadlineChars);
      d.Body = trimCut(d.Body, kBodyChars);
      d.Welcome = trimCut(d.Welcome, kWelcomeChars);
      d.Prefill = trimCut(d.Prefill, kPrefillChars);
    }
  }

  auto& a = out.Audience;
  // Clamping comes before the order check. 10 to 70 becomes 18 to 65, while 50 to 30 is within
  // bounds but reversed, so it falls back to the full 18 to 65 rather than being swapped.
  a.AgeMin = std::clamp(a.AgeMin, kYoungest, kOldest);
  a.AgeMax = std::clamp(a.AgeMax, kYoungest, kOldest);
  if (a.AgeMax < a.AgeMin) {
    a.AgeMin = kYoungest;
    a.AgeMax = kOldest;
  }
  // The match is exact, so "Male" also becomes "all".
  if (a.Gender != "all" && a.Gender != "male" && a.Gender != "female") a.Gender = "all";
  if (a.WilayaIDs) {
    // The range is tested before the cast because narrowing could turn a bad number into a real
    // one: 4294967297 would typically become 1 and pass as Adrar. The remaining IDs keep their
    // order.
    std::erase_if(*a.WilayaIDs, [](std::int64_t id) {
      return id < 1 || id > std::numeric_limits<int>::max() || wilayaByID(static_cast<int>(id)) == nullptr;
    });
  }

  // Written as !(x > 0) so that NaN is caught along with zero and negatives; x <= 0 would let it
  // through. With a limit of 1000, 0, NaN and 1500 all become 1000, and 400 stays.
  if (!(out.Budget > 0) || out.Budget > dailyLimit) out.Budget = dailyLimit;
  out.Name = trimCut(out.Name, kNameChars);
  return out;
}

Result<WrittenAd> WriteAd(const Gemini& gemini, const Context& ctx, const Config& cfg, const ProductBrief& brief,
                          const std::optional<std::string>& photo) {
  std::vector<Part> parts;
  parts.push_back(Part{briefText(cfg, brief), {}, {}});
  // An empty photo counts as none. jsonParts would drop its empty file part anyway, but kPhotoNote
  // would still go out with no picture before it. The bytes are labelled as JPEG, so the caller
  // must supply that format.
  if (photo && !photo->empty()) {
    parts.push_back(Part{{}, "image/jpeg", *photo});
    parts.push_back(Part{kPhotoNote, {}, {}});
  }
  WrittenAd answer;
  // Passing `answer` selects the overload that fills a record. The lambda is needed because
  // fromJson is itself overloaded, and its bare name would not tell the template which one to
  // take.
  auto st = gemini.JSON(ctx, writerInstructions(), parts, writerSchema(), kWriterTemperature, answer,
                        [](const Json& j, WrittenAd& w) { fromJson(j, w); });
  if (!st) return std::unexpected(std::move(st).error());
  // Uses the same limit that briefText told the model, so a budget that respects the prompt is not
  // changed.
  return clean(answer, cfg.dailyCap());
}

}  // namespace qa
