/*
 * Covers both sides of having an ad written: the brief, instructions and schema that go to the
 * model, and the reading and cleaning of what comes back. The schema fixes only structure, while
 * counts and lengths are asked for in the instructions, so an answer can fit the schema and still
 * be out of bounds. clean then brings such an answer within its own limits, some of them looser
 * than those asked for, and returns the result without touching its input.
 */
#include "gemini/writer.hpp"

#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "core/text.hpp"

namespace qa {
namespace {

// Repeats a whole string, so a letter of several bytes stays intact: 120 times "ع" is 120 code
// points in 240 bytes. The length tests below rely on that difference.
std::string repeat(std::string_view s, std::size_t n) {
  std::string out;
  for (std::size_t i = 0; i < n; ++i) out += s;
  return out;
}

// Only the headline varies, so it serves to tell the drafts apart after cutting.
AdDraft draft(std::string headline) { return AdDraft{"price", std::move(headline), "body", "welcome", "prefill"}; }

using Ages = std::vector<std::int64_t>;
// Puts both ages into one value, so a single comparison checks the pair and prints both when it
// fails.
Ages ages(const WrittenAd& w) { return {w.Audience.AgeMin, w.Audience.AgeMax}; }

// An answer that already meets the limits, so whatever a case changes is the only thing clean has
// to correct.
WrittenAd sensible() {
  WrittenAd w;
  w.Drafts = std::vector<AdDraft>{draft("a"), draft("b"), draft("c")};
  // The wilaya list is present but empty, which is not the same as a list left out.
  w.Audience = Audience{22, 45, "all", std::vector<std::int64_t>{}, "why"};
  w.Name = "Shelf - price - nov";
  w.Budget = 480;
  w.Tips = std::vector<std::string>{"tip"};
  return w;
}

// Each case alters the sensible answer in one respect and looks at what clean makes of it. For the
// budget, 0 and negative amounts are handled like one that is too high: 0, -5 and 3500 all become
// the limit of 2000, while an amount in range is not rounded.
TEST(Clean, ForcesTheAnswerIntoTheLimits) {
  struct Case {
    const char* name;
    std::function<void(WrittenAd&)> answer;
    std::function<void(const WrittenAd&)> check;
  };
  const Case cases[] = {
      {"five drafts keep the first three",
       [](WrittenAd& w) {
         w.Drafts = std::vector<AdDraft>{draft("1"), draft("2"), draft("3"), draft("4"), draft("5")};
       },
       [](const WrittenAd& w) {
         // Stops the case before index 2 is read from a shorter list.
         ASSERT_EQ(w.Drafts->size(), 3u);
         EXPECT_EQ((*w.Drafts)[2].Headline, "3");
       }},
      {"a single draft stays single", [](WrittenAd& w) { w.Drafts = std::vector<AdDraft>{draft("1")}; },
       [](const WrittenAd& w) { EXPECT_EQ(w.Drafts->size(), 1u); }},
      {"texts trimmed and cut in code points, angle untouched",
       [](WrittenAd& w) {
         // Each text is longer than its limit and has blanks around it, including a no-break
         // space. Trimming has to come first: cutting the headline to 100 while its three leading
         // blanks were still there would leave only 97 letters.
         w.Drafts = std::vector<AdDraft>{AdDraft{"  angle  ", "   " + repeat("ع", 120), " \n" + repeat("b", 1100),
                                                 "\u00a0" + repeat("و", 310) + " ", repeat("p", 205) + "\t"}};
       },
       [](const WrittenAd& w) {
         const AdDraft& d = (*w.Drafts)[0];
         EXPECT_EQ(d.Angle, "  angle  ");
         EXPECT_EQ(d.Headline, repeat("ع", 100));
         EXPECT_EQ(d.Body, repeat("b", 1000));
         EXPECT_EQ(d.Welcome, repeat("و", 300));
         EXPECT_EQ(d.Prefill, repeat("p", 200));
       }},
      {"a 40-character headline limit is not enforced",
       [](WrittenAd& w) { w.Drafts = std::vector<AdDraft>{draft(repeat("h", 60))}; },
       [](const WrittenAd& w) { EXPECT_EQ((*w.Drafts)[0].Headline.size(), 60u); }},
      {"ages 16 and 70 become 18 and 65",
       [](WrittenAd& w) {
         w.Audience.AgeMin = 16;
         w.Audience.AgeMax = 70;
       },
       [](const WrittenAd& w) {
         // Each age is clamped by itself: 16 rises to 18 and 70 drops to 65.
         EXPECT_EQ(ages(w), (Ages{18, 65}));
       }},
      {"ages 50 and 30 become 18 and 65",
       [](WrittenAd& w) {
         w.Audience.AgeMin = 50;
         w.Audience.AgeMax = 30;
       },
       [](const WrittenAd& w) {
         // A reversed range is not swapped into 30 to 50; it is replaced by the full range.
         EXPECT_EQ(ages(w), (Ages{18, 65}));
       }},
      {"ages 70 and 80 both clamp to 65 and stay",
       [](WrittenAd& w) {
         w.Audience.AgeMin = 70;
         w.Audience.AgeMax = 80;
       },
       [](const WrittenAd& w) {
         // The order is checked after clamping. 70 and 80 both become 65, and 65 to 65 is not
         // reversed, so the full range is not put in its place.
         EXPECT_EQ(ages(w), (Ages{65, 65}));
       }},
      {"ages 25 and 25 stay",
       [](WrittenAd& w) {
         w.Audience.AgeMin = 25;
         w.Audience.AgeMax = 25;
       },
       [](const WrittenAd& w) {
         EXPECT_EQ(ages(w), (Ages{25, 25}));
       }},
      {"gender Male becomes all", [](WrittenAd& w) { w.Audience.Gender = "Male"; },
       [](const WrittenAd& w) { EXPECT_EQ(w.Audience.Gender, "all"); }},
      {"empty gender becomes all", [](WrittenAd& w) { w.Audience.Gender = ""; },
       [](const WrittenAd& w) { EXPECT_EQ(w.Audience.Gender, "all"); }},
      {"female stays", [](WrittenAd& w) { w.Audience.Gender = "female"; },
       [](const WrittenAd& w) { EXPECT_EQ(w.Audience.Gender, "female"); }},
      {"unknown wilayas dropped, order and repeats kept",
       [](WrittenAd& w) { w.Audience.WilayaIDs = std::vector<std::int64_t>{0, 16, 59, 16, 31, -1, 58, 1, 4294967312}; },
       [](const WrittenAd& w) {
         // The ends 1 and 58 are kept, while 0, 59 and -1 go. 4294967312 is 2^32 + 16, which would
         // turn into a valid 16 if the id were narrowed to 32 bits before the check.
         EXPECT_EQ(*w.Audience.WilayaIDs, (std::vector<std::int64_t>{16, 16, 31, 58, 1}));
       }},
      {"budget above the limit becomes the limit", [](WrittenAd& w) { w.Budget = 3500; },
       [](const WrittenAd& w) { EXPECT_EQ(w.Budget, 2000); }},
      {"budget 0 becomes the limit", [](WrittenAd& w) { w.Budget = 0; },
       [](const WrittenAd& w) { EXPECT_EQ(w.Budget, 2000); }},
      {"budget -5 becomes the limit", [](WrittenAd& w) { w.Budget = -5; },
       [](const WrittenAd& w) { EXPECT_EQ(w.Budget, 2000); }},
      {"budget 1500 stays, unrounded", [](WrittenAd& w) { w.Budget = 1500.125; },
       [](const WrittenAd& w) { EXPECT_EQ(w.Budget, 1500.125); }},
      {"budget at the limit stays", [](WrittenAd& w) { w.Budget = 2000; },
       [](const WrittenAd& w) { EXPECT_EQ(w.Budget, 2000); }},
      {"name trimmed and cut to 120", [](WrittenAd& w) { w.Name = "  " + repeat("ن", 130); },
       [](const WrittenAd& w) { EXPECT_EQ(w.Name, repeat("ن", 120)); }},
      {"why and tips as they came",
       [](WrittenAd& w) {
         w.Audience.Why = "  why  ";
         w.Tips = std::vector<std::string>{"  a  ", "b", "c", "d"};
       },
       [](const WrittenAd& w) {
         // Neither is trimmed, and all four tips pass although the instructions ask for 2 or 3.
         EXPECT_EQ(w.Audience.Why, "  why  ");
         EXPECT_EQ(*w.Tips, (std::vector<std::string>{"  a  ", "b", "c", "d"}));
       }},
      {"lists left out stay null",
       [](WrittenAd& w) {
         // clean has to look whether a list is there before cutting or filtering it, and must not
         // turn a missing one into an empty one.
         w.Drafts.reset();
         w.Tips.reset();
         w.Audience.WilayaIDs.reset();
       },
       [](const WrittenAd& w) {
         EXPECT_FALSE(w.Drafts.has_value());
         EXPECT_FALSE(w.Tips.has_value());
         EXPECT_FALSE(w.Audience.WilayaIDs.has_value());
       }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    WrittenAd in = sensible();
    c.answer(in);
    // Taken after the case made its change and before clean runs. Both are compared as JSON, which
    // spares a field by field comparison.
    const WrittenAd before = in;
    const WrittenAd out = clean(in, 2000);
    c.check(out);
    EXPECT_EQ(toJson(in), toJson(before)) << "the input must not change";
  }
}

// The text keeps its ten lines whatever is missing, so the model finds each label in the same
// place.
TEST(BriefText, TenLinesWithTheEffectiveMoneyLimits) {
  Config cfg;
  cfg.business = {"Boutique Amina", "ملابس نساء"};
  cfg.Currency = "DZD";
  ProductBrief brief{"", "طاولة", "3500 دج", "خشب", "whatsapp"};
  // No amounts are set in this Config, so the 120 and 2000 are the defaults for DZD.
  EXPECT_EQ(briefText(cfg, brief),
            "BUSINESS: Boutique Amina\nملابس نساء\n\nPRODUCT: طاولة\nPRICE: 3500 دج\nMORE: خشب\n"
            "CHAT DESTINATION: whatsapp\nACCOUNT CURRENCY: DZD\nTARGET COST PER CONVERSATION: 120\nDAILY LIMIT: 2000");

  // Stored amounts win over the defaults; empty fields keep their label alone.
  cfg = Config{};
  cfg.Currency = "USD";
  cfg.DailyCap = 12.5;
  brief = ProductBrief{"", "Shelf", "", "", "messenger"};
  // The empty business still takes its label line, its second line and the blank line after them.
  // Only the daily cap is stored here, so 12.5 comes from the Config and 0.6 is the default for
  // USD. Both are written without padding zeros.
  EXPECT_EQ(briefText(cfg, brief),
            "BUSINESS: \n\n\nPRODUCT: Shelf\nPRICE: \nMORE: \nCHAT DESTINATION: messenger\nACCOUNT CURRENCY: USD\n"
            "TARGET COST PER CONVERSATION: 0.6\nDAILY LIMIT: 12.5");
}

// Guards the wording of the prompt: a phrase that is edited there has to be edited here as well.
TEST(WriterPrompt, InstructionsCarryEveryQuotedPhraseAndNumber) {
  const std::string& text = writerInstructions();
  for (const char* phrase : {"What works for these ads (follow it):",
                             "\"ابعثلنا ميساج\"",
                             "\"best in Algeria\"",
                             "\"السلام، شحال السعر؟\"",
                             "\"Shelf - price - nov\"",
                             "\"all\"",
                             "at most 40 characters",
                             "2 to 5 short lines",
                             "at most 300 characters",
                             "1 or 2 concrete facts",
                             "1 or 2 emojis",
                             "3 to 5 times",
                             "2 or 3 short Darija tips",
                             "three versions",
                             "Messenger, WhatsApp or Instagram",
                             "not Moroccan, not formal Arabic",
                             "before/after",
                             "fake urgency",
                             "all of Algeria",
                             "never above the daily limit"}) {
    // Both sides are lowered, so a phrase may open a sentence. It still has to stand in one piece:
    // a line break within it would fail.
    EXPECT_NE(asciiLower(text).find(asciiLower(phrase)), std::string::npos) << phrase;
  }
}

TEST(WriterPrompt, SchemaRequiresEveryFieldInOrder) {
  const auto& s = writerSchema();
  EXPECT_EQ(s["type"], "OBJECT");
  // Arrays compare by position, so this fixes the order of the names and not just which ones are
  // there.
  EXPECT_EQ(s["required"], (OrderedJson{"drafts", "audience", "name", "budget", "tips"}));
  const auto& draft = s["properties"]["drafts"]["items"];
  EXPECT_EQ(s["properties"]["drafts"]["type"], "ARRAY");
  EXPECT_EQ(draft["required"], (OrderedJson{"angle", "headline", "body", "welcome", "prefill"}));
  // The whole value is compared, so a property with even one further key besides type would fail.
  for (const auto& [key, value] : draft["properties"].items())
    EXPECT_EQ(value, (OrderedJson{{"type", "STRING"}})) << key;
  const auto& audience = s["properties"]["audience"];
  EXPECT_EQ(audience["required"], (OrderedJson{"ageMin", "ageMax", "gender", "wilayaIds", "why"}));
  EXPECT_EQ(audience["properties"]["ageMin"]["type"], "INTEGER");
  // clean falls back to "all" for a gender outside this set, such as "Male" with a capital.
  EXPECT_EQ(audience["properties"]["gender"]["enum"], (OrderedJson{"all", "male", "female"}));
  EXPECT_EQ(audience["properties"]["wilayaIds"]["items"]["type"], "INTEGER");
  EXPECT_EQ(s["properties"]["budget"]["type"], "NUMBER");
  EXPECT_EQ(s["properties"]["tips"]["items"]["type"], "STRING");
  // Counts and lengths live in the instructions only.
  const std::string dumped = s.dump();
  // Searches the dumped text, so these words may not occur anywhere in the schema, not even inside
  // a description.
  for (const char* key : {"maxItems", "minItems", "maxLength", "minimum", "maximum"}) {
    EXPECT_EQ(dumped.find(key), std::string::npos) << key;
  }
}

// The answer may hold unknown keys and lack known ones: x is dropped, and the missing tips stay
// null and are written as null. The output has a fixed key order, since it is compared as text.
TEST(WrittenAdJSON, ReadsTheModelsAnswerAndWritesTheAnswerBody) {
  WrittenAd w;
  fromJson(Json::parse(R"({"drafts":[{"angle":"a","headline":"h","body":"b","welcome":"w","prefill":"p","x":1}],
      "audience":{"ageMin":20,"ageMax":40,"gender":"male","wilayaIds":[16],"why":"y"},"name":"n","budget":300.5})"),
           w);
  EXPECT_EQ(toJson(w).dump(), R"({"drafts":[{"angle":"a","headline":"h","body":"b","welcome":"w","prefill":"p"}],)"
                              R"("audience":{"ageMin":20,"ageMax":40,"gender":"male","wilayaIds":[16],"why":"y"},)"
                              R"("name":"n","budget":300.5,"tips":null})");

  // Each input has one value of the wrong type. Nothing is converted to fit: "20" is not read as
  // 20, and 1.5 is not cut to 1.
  for (const char* bad : {R"([])", R"({"drafts":{}})", R"({"audience":{"ageMin":"20"}})",
                          R"({"audience":{"wilayaIds":[1.5]}})", R"({"budget":"100"})", R"({"tips":[1]})"}) {
    // A new record each time, as nothing is assumed about its content after a throw.
    WrittenAd out;
    EXPECT_ANY_THROW(fromJson(Json::parse(bad), out)) << bad;
  }
}

}  // namespace
}  // namespace qa
