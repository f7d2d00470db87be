/*
 * Builds and sends the requests for click-to-message ads and reads their answers. RegionKey looks
 * up the targeting key of one wilaya, and messagingBody joins such keys with the form and the
 * media into one request body. Validate and Create post that body to the same endpoint, each
 * adding one key for the length of its call through TemporaryKey. They change the caller's body
 * while they run, so one body must not be used by two calls at once. Previews builds a separate
 * body from the form and media and needs none of the earlier steps.
 */
#include <cmath>
#include <cstdint>
#include <string>

#include "core/text.hpp"
#include "zernio/ads.hpp"

namespace qa {

namespace {

// Used by messagingBody when there is a welcome text but the prefill is blank.
constexpr const char* kDefaultPrefill = "السلام، نحب نعرف أكثر";
constexpr const char* kFacebookPages = "https://www.facebook.com/";

// Removes every double quote at both ends and leaves those inside. The second loop stops at
// `begin`, so a text made only of quotes gives an empty string and the length cannot go below 0.
std::string withoutEdgeQuotes(std::string s) {
  std::size_t begin = 0;
  while (begin < s.size() && s[begin] == '"') ++begin;
  std::size_t end = s.size();
  while (end > begin && s[end - 1] == '"') --end;
  return s.substr(begin, end - begin);
}

bool hasNonSpace(const std::string& s) { return !trim(s).empty(); }

// A key added to a request body for one call and removed again however the
// call ends, so the caller's body is unchanged afterwards.
class TemporaryKey {
 public:
  // The key must be new to the body: a value already there would be replaced here and erased at
  // the end, not restored. messagingBody sets neither of the two keys used with this class.
  TemporaryKey(Json& body, const char* key, Json value) : body_(body), key_(key) { body_[key_] = std::move(value); }
  ~TemporaryKey() { body_.erase(key_); }
  // A copy would erase the key when it ended, while the first object still needed it in the body.
  TemporaryKey(const TemporaryKey&) = delete;
  TemporaryKey& operator=(const TemporaryKey&) = delete;

 private:
  // Neither the body nor the key text is owned, so both must outlive this object; the callers pass
  // their own parameter and string literals.
  Json& body_;
  const char* key_;
};

// One entry of a creation answer that may carry the new ids.
struct CreatedIDs {
  std::string CampaignID;
  std::string AdID;
};

void readCreatedIDs(const Json& j, CreatedIDs& ids) {
  jsonio::requireObject(j, "ad");
  jsonio::readID(j, "platformCampaignId", ids.CampaignID);
  jsonio::readID(j, "platformAdId", ids.AdID);
}

// An unknown destination gives an empty text, which Previews sends as it is.
std::string metaDestination(const std::string& destination) {
  if (destination == "messenger") return "MESSENGER";
  if (destination == "whatsapp") return "WHATSAPP";
  if (destination == "instagram_direct") return "INSTAGRAM_DIRECT";
  return {};
}

}  // namespace

namespace {

// One entry of a targeting search.
struct Found {
  Json ID;  // a number or a text
  std::string Key;
  std::string CountryCode;
};

void readFound(const Json& answer, std::vector<Found>& results) {
  jsonio::readList(answer, "results", results, [](const Json& e, Found& f) {
    jsonio::requireObject(e, "result");
    // The id is kept as raw JSON because its type varies. Only a text can hold broken bytes, so
    // only a text is checked; a missing id leaves the JSON null, which RegionKey recognises.
    if (const auto it = e.find("id"); it != e.end()) {
      if (it->is_string()) jsonio::requireID(it->get_ref<const std::string&>(), "id");
      f.ID = *it;
    }
    jsonio::readID(e, "key", f.Key);
    jsonio::read(e, "countryCode", f.CountryCode);
  });
}

// What a validation answer says.
struct Checked {
  std::string Message;
  std::optional<Json> Details;
};

void readChecked(const Json& answer, Checked& c) {
  jsonio::read(answer, "message", c.Message);
  // Found but null details still set the optional, so the answer's own null is passed on.
  if (const auto it = answer.find("results"); it != answer.end()) c.Details = *it;
}

// What a creation answer says, before the ids are chosen.
struct CreatedAnswer {
  std::string TopCampaignID;
  // Optional, so that an answer without "ad" can be told from one whose "ad" carries no ids;
  // Create falls back to the list only in the first case.
  std::optional<CreatedIDs> Ad;
  std::vector<CreatedIDs> Ads;
  std::vector<std::string> Warnings;
};

void readCreated(const Json& answer, CreatedAnswer& c) {
  jsonio::readID(answer, "platformCampaignId", c.TopCampaignID);
  if (const Json* a = jsonio::member(answer, "ad")) {
    CreatedIDs ids;
    readCreatedIDs(*a, ids);
    c.Ad = std::move(ids);
  }
  jsonio::readList(answer, "ads", c.Ads, readCreatedIDs);
  if (const Json* w = jsonio::listAt(answer, "warnings")) {
    for (const auto& entry : *w) {
      // A warning may be a plain text or an object with a "message" text. Other entries are
      // skipped without an error, so an odd one does not make a finished creation look failed.
      if (entry.is_string()) {
        c.Warnings.push_back(entry.get<std::string>());
      } else if (entry.is_object()) {
        if (const auto m = entry.find("message"); m != entry.end() && m->is_string()) {
          c.Warnings.push_back(m->get<std::string>());
        }
      }
    }
  }
}

void readPreviews(const Json& answer, std::vector<Preview>& previews) {
  jsonio::readList(answer, "previews", previews, [](const Json& e, Preview& p) { fromJson(e, p); });
}

}  // namespace

Result<std::string> Ads::RegionKey(const Context& ctx, std::string_view wilayaNameFr) const {
  const net::QueryValues extra{{"q", {std::string(wilayaNameFr)}},
                               {"dimension", {"geo"}},
                               {"geoType", {"region"}},
                               {"countryCode", {"DZ"}},
                               {"locale", {"fr_FR"}},
                               {"limit", {"5"}}};
  QA_TRY(results,
         z_.callAndDecode<std::vector<Found>>(ctx, "GET", "/ads/targeting/search" + query(extra), nullptr, readFound));
  for (const auto& r : results) {
    // An entry that names no country is accepted; only one that names another country is passed
    // over.
    if (!r.CountryCode.empty() && r.CountryCode != "DZ") continue;
    // Meta gives the id as a number or as a text; both mean the same key.
    std::string key = withoutEdgeQuotes(r.ID.dump(-1, ' ', false, Json::error_handler_t::replace));
    // dump writes the number 123 as 123 and the text "123" with its quotes, which are then
    // stripped, so both give 123. A missing id dumps as null and an empty text as two quotes; both
    // fall back to "key". When that is empty too, the loop tries the next entry.
    if (key.empty() || key == "null") key = r.Key;
    if (!key.empty()) return key;
  }
  return std::string();
}

Json Ads::messagingBody(const std::string& pageID, const std::string& currency,
                        const std::vector<std::string>& regionKeys, const AdForm& form, const Media& media) const {
  Json body = Json::object();
  body["accountId"] = adsAccountID_;
  body["adAccountId"] = adAccountID_;
  body["name"] = form.Name;
  body["destination"] = form.Destination;
  body["headline"] = form.Headline;
  body["body"] = form.Body;
  // The form's amount is written unchanged, without the rounding of budgetAmount that
  // SetDailyBudget applies.
  body["budgetAmount"] = Json(jsonio::number(form.Budget));
  body["budgetType"] = form.BudgetType;
  if (!pageID.empty()) body["pageId"] = pageID;
  if (!currency.empty()) body["currency"] = currency;
  // Any kind other than exactly "video" is sent as an image.
  if (media.Kind == "video") {
    Json video = {{"id", media.VideoID}};
    if (!media.Thumb.empty()) video["thumbnailUrl"] = media.Thumb;
    body["video"] = std::move(video);
  } else {
    body["imageUrl"] = media.URL;
  }
  // A blank welcome leaves out the whole block, prefill included. The welcome is sent untrimmed,
  // the prefill trimmed.
  if (hasNonSpace(form.Welcome)) {
    std::string prefill = trim(form.Prefill);
    if (prefill.empty()) prefill = kDefaultPrefill;
    body["welcomeMessage"] = {{"text", form.Welcome}, {"prefillText", prefill}};
  }
  if (!form.StartDate.empty()) body["startDate"] = form.StartDate;
  if (!form.EndDate.empty()) body["endDate"] = form.EndDate;
  // The body carries either regions or countries, not both: without keys the ad covers the whole
  // of Algeria. Keys "12" and "34" become two objects, each with one "key". They are not checked,
  // so the caller has to leave out an empty result of RegionKey.
  if (!regionKeys.empty()) {
    Json regions = Json::array();
    for (const auto& key : regionKeys) regions.push_back({{"key", key}});
    body["regions"] = std::move(regions);
  } else {
    body["countries"] = Json::array({"DZ"});
  }
  // An age of 0 means that no limit was set, so the key is left out.
  if (form.AgeMin > 0) body["ageMin"] = form.AgeMin;
  if (form.AgeMax > 0) body["ageMax"] = form.AgeMax;
  if (form.Gender == "male" || form.Gender == "female") body["gender"] = form.Gender;
  return body;
}

CheckResult Ads::Validate(const Context& ctx, Json& body) const {
  CheckResult result;
  // TemporaryKey needs an object: adding a key to an array or text would throw, and a null body
  // would silently turn into an object.
  if (!body.is_object()) {
    result.Message = "request body is not an object";
    return result;
  }
  auto checked = [&] {
    // This key is all that sets a check apart from a creation at this endpoint; without it the
    // post would create the ad. The lambda ends its life before the answer is looked at.
    TemporaryKey flag(body, "validateOnly", true);
    return z_.callAndDecode<Checked>(ctx, "POST", "/ads/messaging", &body, readChecked);
  }();
  if (!checked) {
    result.Message = checked.error().message();
    return result;
  }
  // OK says that the call succeeded and its answer could be read; message and details are passed
  // on without being interpreted.
  result.OK = true;
  result.Message = std::move(checked->Message);
  result.Results = std::move(checked->Details);
  return result;
}

Result<Created> Ads::Create(const Context& ctx, Json& body, const std::string& idempotencyKey) const {
  if (!body.is_object()) return fail("request body is not an object");
  auto answer = [&] {
    TemporaryKey paused(body, "status", "PAUSED");
    return z_.callAndDecode<CreatedAnswer>(ctx, "POST", "/ads/messaging", &body, readCreated,
                                           {{"Idempotency-Key", idempotencyKey}});
  }();
  if (!answer) return fail(std::move(answer).error());

  CreatedAnswer& got = *answer;
  Created created;
  created.Warnings = std::move(got.Warnings);
  // The single "ad" goes before the list, of which only the first entry is used. The pointer leads
  // into `answer`, which has to stay alive until the ids are copied.
  const CreatedIDs* first = got.Ad ? &*got.Ad : (!got.Ads.empty() ? &got.Ads.front() : nullptr);
  if (first != nullptr) {
    // The top-level campaign id wins over the entry's own. With a blank one at the top and an
    // entry holding C1 and A1, the result is C1 and A1; if both campaign ids are blank, CampaignID
    // stays empty. Without any entry the top id is taken as it is and AdID stays empty.
    if (hasNonSpace(got.TopCampaignID)) {
      created.CampaignID = got.TopCampaignID;
    } else if (hasNonSpace(first->CampaignID)) {
      created.CampaignID = first->CampaignID;
    }
    created.AdID = first->AdID;
  } else {
    created.CampaignID = got.TopCampaignID;
  }
  return created;
}

Result<std::vector<Preview>> Ads::Previews(const Context& ctx, const std::string& pageID, const AdForm& form,
                                           const Media& media) const {
  const Json callToAction = {
      {"type", form.Destination == "whatsapp" ? "WHATSAPP_MESSAGE" : "MESSAGE_PAGE"},
      {"value", {{"app_destination", metaDestination(form.Destination)}}},
  };
  Json story = {{"page_id", pageID}};
  // The story gets exactly one of video_data and link_data, by the same test of the kind as in
  // messagingBody. The key names differ from those there, so a change to the media fields has to
  // be made in both places.
  if (media.Kind == "video") {
    Json video = {{"video_id", media.VideoID},
                  {"message", form.Body},
                  {"title", form.Headline},
                  {"call_to_action", callToAction}};
    if (!media.Thumb.empty()) video["image_url"] = media.Thumb;
    story["video_data"] = std::move(video);
  } else {
    story["link_data"] = {{"message", form.Body},
                          {"name", form.Headline},
                          {"picture", media.URL},
                          {"link", kFacebookPages + pageID},
                          {"call_to_action", callToAction}};
  }
  // Budget, dates, targeting and welcome text are not sent, so changing them in the form does not
  // change this request.
  const Json body = {{"accountId", adsAccountID_},
                     {"adAccountId", adAccountID_},
                     {"formats", Json::array({"MOBILE_FEED_STANDARD", "INSTAGRAM_STANDARD"})},
                     {"creativeSpec", {{"object_story_spec", std::move(story)}}}};
  QA_TRY(previews, z_.callAndDecode<std::vector<Preview>>(ctx, "POST", "/ads/preview", &body, readPreviews));
  std::erase_if(previews, [](const Preview& p) { return p.HTML.empty(); });
  return previews;
}

}  // namespace qa
