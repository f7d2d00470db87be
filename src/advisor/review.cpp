// A review: the verdicts of the fixed rules, explained by the model, as one
// Advice entry.

#include "advisor/review.hpp"

#include <algorithm>
#include <thread>

#include "advisor/rules.hpp"
#include "core/ids.hpp"
#include "core/text.hpp"

namespace qa {

using namespace std::chrono_literals;

namespace {

// The fixed rules judge the campaigns first; the model then gets those results as text and sends
// back only wording, which is trimmed, cut and copied onto the judged items by campaign id. A
// failed model call therefore still leaves a usable entry, with the verdicts and the problem
// noted. The instructions, the schema and fromJson name the same answer fields, so a change to one
// has to be made in all three.
constexpr double kReviewTemperature = 0.4;

// The Cut values limit the length of one text, the Max values the number of entries in a list.
// They are applied to the answer after it arrives, because the schema sets no lengths.
constexpr std::size_t kQuestionCut = 600;
constexpr std::size_t kSummaryCut = 2000;
constexpr std::size_t kTitleCut = 80;
constexpr std::size_t kExplanationCut = 900;
constexpr std::size_t kLineCut = 300;
constexpr std::size_t kMaxPlanLines = 5;
constexpr std::size_t kMaxSteps = 4;

// Common start of both prompts. It ends with an empty line so that the task text appended to it
// stands as its own paragraph.
constexpr const char* kSharedInstructions =
    "You are a senior Meta ads expert coaching the owner of a small business in Algeria. The ads are "
    "click-to-message ads: people tap the ad and write to the business on Messenger, WhatsApp or Instagram. You get "
    "the numbers of each campaign and, for each one, a VERDICT already computed by fixed expert rules. Never change "
    "a verdict: explain it and say what to do.\n"
    "\n"
    "How an expert reads these ads (use what applies; never invent a number that is not given):\n"
    "- Learning phase: Meta needs about 3 days and enough conversations before the cost settles. Do not touch an ad "
    "then; every edit restarts the learning.\n"
    "- The target is the cost per conversation the owner can afford (given as target_cost_per_conversation). Judge "
    "a campaign only after it has spent about 3 times that target or run 3 days.\n"
    "- A low click rate (CTR under about 0.8 %) means that the photo or the first line does not stop people: a real "
    "photo in good light, the price in the headline, short Darija text, a video of the product in use.\n"
    "- Frequency above about 3.5 with a rising cost means that the same people see the ad too often (ad fatigue): a "
    "new photo or video, or a wider audience.\n"
    "- A high cost with a good click rate often means a narrow audience: more wilayas, wider ages.\n"
    "- Many conversations but few sales: the ad works and the problem is after the click (reply speed, price, the "
    "replies); say what to check.\n"
    "- A good campaign grows slowly: +20 % of the daily budget every 3 days at most; doubling it restarts the "
    "learning.\n"
    "- A rejected ad: follow Meta's reason (too much text on the image, forbidden claims ...), fix it and create it "
    "again.\n"
    "- No impressions on an active campaign: the account balance (prepaid accounts stop at zero), a payment problem, "
    "or an audience that is too small.\n"
    "\n"
    "Style: Algerian Darija in Arabic letters (simple words, the way a shop owner talks; not Moroccan, not formal "
    "Arabic). Write numbers exactly as the NUMBERS text gives them, with their currency. Be short and direct like a "
    "coach: what is happening, why, what to do now. Give 2 to 4 steps per campaign, each an action the owner can do "
    "today. The plan: 2 to 5 next moves for the whole account (what to advertise next, tests to run, budget), from "
    "the business description.\n"
    "\n";

// Gemini's schema format writes its type names in upper case.
OrderedJson stringType() { return {{"type", "STRING"}}; }
OrderedJson listOf(OrderedJson items) { return {{"type", "ARRAY"}, {"items", std::move(items)}}; }

void readTextList(const Json& j, const char* key, std::vector<std::string>& out) {
  List<std::string> list;
  jsonio::readTexts(j, key, list);
  // A list that was not read leaves `out` as it was.
  if (list) out = std::move(*list);
}

// Adds `line` trimmed and cut when it is not blank and `list` is not full.
void addLine(List<std::string>& list, const std::string& line, std::size_t max) {
  // The limit counts kept lines only: with a maximum of 5, three blank lines and five real ones
  // still give all five.
  if (list && list->size() >= max) return;
  const std::string t = trim(line);
  if (t.empty()) return;
  // The list is created with its first real line, so it stays unset when there was nothing to add.
  if (!list) list.emplace();
  list->push_back(cutCodePoints(t, kLineCut));
}

}  // namespace

// Turns the model's answer into a Written. It only moves the fields over; trimming, cutting and
// matching to campaigns are left to review().
void fromJson(const Json& j, Written& w) {
  jsonio::requireObject(j, "answer");
  jsonio::read(j, "summary", w.Summary);
  List<WrittenCampaign> campaigns;
  jsonio::readList(j, "campaigns", campaigns, [](const Json& e, WrittenCampaign& c) {
    jsonio::requireObject(e, "campaign");
    jsonio::read(e, "id", c.ID);
    jsonio::read(e, "title", c.Title);
    jsonio::read(e, "explanation", c.Explanation);
    readTextList(e, "steps", c.Steps);
  });
  if (campaigns) w.Campaigns = std::move(*campaigns);
  readTextList(j, "plan", w.Plan);
}

std::string reviewInstructions() {
  return std::string(kSharedInstructions) +
         "Return: summary (2-3 sentences for the whole account), one entry per campaign id (title: 3-6 words; "
         "explanation: 1-3 sentences; steps), and plan.";
}

std::string questionInstructions(const std::string& question) {
  // The owner's text is trimmed and cut before it goes between the quotation marks, so a long
  // question cannot swell the prompt.
  return std::string(kSharedInstructions) + "The owner asks: «" + cutCodePoints(trim(question), kQuestionCut) +
         "»\nAnswer it as the expert, from these numbers, in summary (the answer, up to 6 sentences) and plan (up to 5 "
         "steps). campaigns: leave empty.";
}

// Both kinds of prompt use this one schema. Campaigns is required even for a question, where the
// instructions ask for an empty list.
OrderedJson reviewSchema() {
  OrderedJson campaign = {
      {"type", "OBJECT"},
      {"properties",
       {{"id", stringType()}, {"title", stringType()}, {"explanation", stringType()}, {"steps", listOf(stringType())}}},
      {"required", {"id", "title", "explanation", "steps"}}};
  return {{"type", "OBJECT"},
          {"properties",
           {{"summary", stringType()}, {"campaigns", listOf(std::move(campaign))}, {"plan", listOf(stringType())}}},
          {"required", {"summary", "campaigns", "plan"}}};
}

// Builds the whole entry in memory and returns it. A failure of the model is not passed on as an
// error: the caller finds it in Problem, with Summary and Plan not filled in.
Advice review(const Context& ctx, const Gemini& model, const std::vector<Campaign>& campaigns,
              const std::optional<Finance>& finance, const std::set<std::string>& raisedRecently, const Config& cfg,
              const std::string& source, const std::string& question, Instant at) {
  Advice advice;
  advice.ID = randomID();
  advice.At = at;
  advice.Source = source;
  advice.Question = question;
  // Must come before the prompt is built, since numbersFor reads these items, and before the model
  // call, so that they are there if it fails.
  advice.Items = judge(campaigns, raisedRecently, at, cfg);

  const std::string system = question.empty() ? reviewInstructions() : questionInstructions(question);
  Part numbers;
  numbers.text = "NUMBERS:\n" + numbersFor(*advice.Items, finance, cfg);
  Written written;
  const Status answered = model.JSON(ctx, system, {numbers}, reviewSchema(), kReviewTemperature, written,
                                     [](const Json& j, Written& w) { fromJson(j, w); });
  if (!answered) {
    advice.Problem = answered.error().message();
    return advice;
  }

  advice.Summary = cutCodePoints(trim(written.Summary), kSummaryCut);
  for (const auto& line : written.Plan) addLine(advice.Plan, line, kMaxPlanLines);
  // The prompt was chosen by whether `question` is empty, but this step goes by `source`. Callers
  // have to keep the two in step: a question needs the source "question" as well. The judged items
  // served only as numbers for the prompt here, so the list is emptied, though it stays set.
  if (source == "question") {
    advice.Items->clear();
    return advice;
  }
  for (const auto& entry : written.Campaigns) {
    // An entry whose id matches no item is dropped, and an item without an entry keeps what judge
    // gave it. If the model repeats an id, the later title and explanation win while the steps add
    // up to the shared limit: three and then three more leave four.
    for (auto& item : *advice.Items) {
      if (item.Facts.ID != entry.ID) continue;
      item.Title = cutCodePoints(trim(entry.Title), kTitleCut);
      item.Explanation = cutCodePoints(trim(entry.Explanation), kExplanationCut);
      for (const auto& step : entry.Steps) addLine(item.Steps, step, kMaxSteps);
    }
  }
  return advice;
}

// True when the whole time passed, false when the context ended first. It sleeps in slices of at
// most 100 ms, so an ended context is noticed within about that time: 250 ms becomes roughly 100,
// 100 and 50. The context is checked before the time, so one that has already ended gives false
// even for a zero wait.
bool waitOrEnd(const Context& ctx, std::chrono::milliseconds d) {
  const auto until = Context::Clock::now() + d;
  while (!ctx.done()) {
    const auto left = until - Context::Clock::now();
    if (left <= Context::Clock::duration::zero()) return true;
    std::this_thread::sleep_for(std::min<Context::Clock::duration>(left, 100ms));
  }
  return false;
}

}  // namespace qa
