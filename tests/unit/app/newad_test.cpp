/*
 * Checks formProblem, which goes through a new-ad form rule by rule and returns the message of the
 * first rule broken, or an empty string when the form is acceptable. It also trims and shortens
 * the form's texts in place, so the caller's form changes even when the answer is a refusal. The
 * table starts each case from one acceptable input and spoils a single thing, or several where the
 * order of rules matters. Dates are worked out from the current day, because the rules compare
 * them with today.
 */
#include "app/newad.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <cstdio>
#include <functional>
#include <string>

#include "core/text.hpp"

namespace qa {
namespace {

// Read once, so the dates built by day() and the instant given to formProblem agree even if
// midnight passes during the run.
const Instant kNow = now();

// Today's local date moved by `offset` calendar days, as YYYY-MM-DD.
std::string day(int offset) {
  using namespace std::chrono;
  // The fixed positions below rely on the YYYY-MM-DD form of this text.
  const std::string today = localDate(kNow);
  const year_month_day ymd{year{std::stoi(today.substr(0, 4))},
                           month{static_cast<unsigned>(std::stoi(today.substr(5, 2)))},
                           std::chrono::day{static_cast<unsigned>(std::stoi(today.substr(8, 2)))}};
  // Adding days through sys_days carries over month and year ends: 31 December plus 1 becomes 1
  // January.
  const year_month_day moved{sys_days{ymd} + days{offset}};
  char buf[16];
  // Padded with zeros because the form refuses dates without them.
  std::snprintf(buf, sizeof buf, "%04d-%02u-%02u", static_cast<int>(moved.year()), static_cast<unsigned>(moved.month()),
                static_cast<unsigned>(moved.day()));
  return buf;
}

// A date of next year, safely in the future.
std::string nextYear(const char* monthDay) {
  // Joins the text unchecked, which lets cases build "1-1" or the 31st of April on purpose.
  return std::to_string(std::stoi(day(0).substr(0, 4)) + 1) + "-" + monthDay;
}

// `n` counts copies, not bytes: an Arabic letter takes two bytes in UTF-8, so 200 copies are 400
// bytes.
std::string repeat(std::string_view s, std::size_t n) {
  std::string out;
  for (std::size_t i = 0; i < n; ++i) out += s;
  return out;
}

// What formProblem takes besides the time. `found` stands for the outcome of looking up the media,
// so it can be false while `media` is still filled.
struct Input {
  AdForm form;
  Config cfg;
  bool found = true;
  Media media;
};

// Ages, dates and wilayas are left at their defaults, which the rules accept as not chosen.
Input acceptable() {
  Input in;
  in.form.RequestKey = "0f8fad5b-d9cb-469f-a165-70867728950e";
  in.form.Name = "Shelf - price - nov";
  in.form.Destination = "messenger";
  in.form.MediaID = "m1";
  in.form.Headline = "رفّ خشب";
  in.form.Body = "رفّ خشب متين";
  // Under the default limit of 2000, so cases on other rules do not trip over the budget.
  in.form.Budget = 1000;
  in.form.BudgetType = "daily";
  in.cfg.Currency = "DZD";  // daily limit 2000 by default
  in.media.ID = "m1";
  in.media.Status = "ready";
  return in;
}

// Used for a bad request key and also for a list of more than 58 wilayas.
constexpr const char* kBad = "طلب غير صالح";
constexpr const char* kTexts = "اكتب اسم الحملة والعنوان والنص.";
constexpr const char* kDestination = "اختر أين يكتب لك الزبون.";
constexpr const char* kMedia = "اختر صورة أو فيديو.";
// Also the answer for a video with status "error", not just for one still processing.
constexpr const char* kProcessing = "الفيديو مازال يتجهّز عند فيسبوك. استنى دقيقة.";
constexpr const char* kBudgetType = "اختر نوع الميزانية.";
constexpr const char* kBudget = "الميزانية غير صحيحة.";
constexpr const char* kAge = "العمر بين 18 و65.";
constexpr const char* kWilaya = "ولاية غير معروفة.";
constexpr const char* kDate = "التاريخ لازم يكون اليوم أو بعده.";
constexpr const char* kNoEnd = "الميزانية الكلية تحتاج تاريخ النهاية.";
constexpr const char* kEndBeforeStart = "تاريخ النهاية لازم يكون بعد البداية.";
// The limit is printed without needless decimals, and the currency comes from the settings.
const std::string kOverDZD = "أكثر من حدك اليومي (2000 DZD في اليوم). غيّره في الإعدادات إذا أردت.";

TEST(FormProblem, RulesInOrderWithTheirMessages) {
  struct Case {
    const char* name;
    std::function<void(Input&)> change;
    std::string want;
  };
  // An empty `start` means today. The total is spread over the days with both ends counted: 1 to
  // 10 March is ten days, so 20000 gives 2000 a day and passes. From today to day(8) is nine days,
  // 2222.22 a day, which is over the limit.
  const auto lifetime = [](Input& in, double budget, std::string start, std::string end) {
    in.form.BudgetType = "lifetime";
    in.form.Budget = budget;
    in.form.StartDate = std::move(start);
    in.form.EndDate = std::move(end);
  };
  const Case cases[] = {
      {"acceptable", [](Input&) {}, ""},
      // The request key comes before every other rule.
      {"key of 15 characters, everything else wrong too",
       [](Input& in) {
         // Name and media are wrong as well, so getting kBad proves that the key is checked first.
         in.form.RequestKey = "0123456789abcde";
         in.form.Name = "";
         in.found = false;
       },
       kBad},
      {"key with an upper-case hex letter", [](Input& in) { in.form.RequestKey = "0F8FAD5B-d9cb-469f-a165"; }, kBad},
      {"key of 16 characters", [](Input& in) { in.form.RequestKey = "0123456789abcdef"; }, ""},
      {"key of 64 characters", [](Input& in) { in.form.RequestKey = repeat("a", 64); }, ""},
      {"key of 65 characters", [](Input& in) { in.form.RequestKey = repeat("a", 65); }, kBad},
      {"key with a space", [](Input& in) { in.form.RequestKey = "0123456789abcdef "; }, kBad},
      {"name of spaces only", [](Input& in) { in.form.Name = " \t\u00a0 "; }, kTexts},
      {"empty headline", [](Input& in) { in.form.Headline = ""; }, kTexts},
      {"empty body", [](Input& in) { in.form.Body = "\n"; }, kTexts},
      {"destination with a capital", [](Input& in) { in.form.Destination = "Messenger"; }, kDestination},
      {"destination telegram", [](Input& in) { in.form.Destination = "telegram"; }, kDestination},
      {"instagram_direct", [](Input& in) { in.form.Destination = "instagram_direct"; }, ""},
      {"media of another ad account (not found)", [](Input& in) { in.found = false; }, kMedia},
      {"video still processing", [](Input& in) { in.media.Status = "processing"; }, kProcessing},
      {"video rejected", [](Input& in) { in.media.Status = "error"; }, kProcessing},
      {"budget type with a capital", [](Input& in) { in.form.BudgetType = "Daily"; }, kBudgetType},
      {"budget 0.5", [](Input& in) { in.form.Budget = 0.5; }, kBudget},
      {"budget -100", [](Input& in) { in.form.Budget = -100; }, kBudget},
      {"budget above 10,000,000", [](Input& in) { in.form.Budget = 10'000'000.01; }, kBudget},
      {"budget exactly 10,000,000",
       [](Input& in) {
         // The limit is raised along with the budget; otherwise the daily-limit rule would refuse
         // the amount and hide that 10,000,000 is in range.
         in.form.Budget = 10'000'000;
         in.cfg.DailyCap = 10'000'000;
       },
       ""},
      {"budget exactly 1", [](Input& in) { in.form.Budget = 1; }, ""},
      {"ages 0 and 0",
       [](Input& in) {
         // Zero means no age was chosen, so it is not held against the minimum of 18.
         in.form.AgeMin = 0;
         in.form.AgeMax = 0;
       },
       ""},
      {"ages 17 and 30",
       [](Input& in) {
         in.form.AgeMin = 17;
         in.form.AgeMax = 30;
       },
       kAge},
      {"ages 30 and 25",
       [](Input& in) {
         // Both ages are within 18 to 65; only their order is wrong.
         in.form.AgeMin = 30;
         in.form.AgeMax = 25;
       },
       kAge},
      {"ages 25 and 0",
       [](Input& in) {
         // An unset upper age is not compared with the lower one, or 0 would count as below 25.
         in.form.AgeMin = 25;
         in.form.AgeMax = 0;
       },
       ""},
      {"ages 0 and 66",
       [](Input& in) {
         // The upper age is checked even when the lower one is unset.
         in.form.AgeMin = 0;
         in.form.AgeMax = 66;
       },
       kAge},
      {"ages 18 and 65",
       [](Input& in) {
         in.form.AgeMin = 18;
         in.form.AgeMax = 65;
       },
       ""},
      {"59 wilaya numbers", [](Input& in) { in.form.WilayaIDs.assign(59, 16); }, kBad},
      {"58 wilaya numbers, repeats allowed", [](Input& in) { in.form.WilayaIDs.assign(58, 16); }, ""},
      {"wilaya 59",
       [](Input& in) {
         // One unknown number is enough to refuse the list, even after a valid one.
         in.form.WilayaIDs = {16, 59};
       },
       kWilaya},
      {"wilaya 0", [](Input& in) { in.form.WilayaIDs = {0}; }, kWilaya},
      {"wilaya 2^32 + 16", [](Input& in) { in.form.WilayaIDs = {4294967312}; }, kWilaya},
      {"wilayas 1 and 58",
       [](Input& in) {
         // Both ends of the range are valid. The wide value in the case above would turn into 16
         // if cut to 32 bits, so the range must be checked before any narrowing.
         in.form.WilayaIDs = {1, 58};
       },
       ""},
      {"start yesterday", [](Input& in) { in.form.StartDate = day(-1); }, kDate},
      {"start written with slashes",
       [](Input& in) {
         // A date that is otherwise valid and in the future, so only the separators can cause the
         // refusal.
         in.form.StartDate = nextYear("01-01");
         in.form.StartDate[4] = in.form.StartDate[7] = '/';
       },
       kDate},
      {"start without leading zeros", [](Input& in) { in.form.StartDate = nextYear("1-1"); }, kDate},
      {"start today", [](Input& in) { in.form.StartDate = day(0); }, ""},
      {"end yesterday", [](Input& in) { in.form.EndDate = day(-1); }, kDate},
      {"daily budget ending before its start",
       [](Input& in) {
         // The order of start and end is enforced for lifetime budgets only; a daily one is
         // accepted as it stands.
         in.form.StartDate = day(5);
         in.form.EndDate = day(2);
       },
       ""},
      {"lifetime without an end", [&](Input& in) { lifetime(in, 5000, day(1), ""); }, kNoEnd},
      {"lifetime ending on its start day", [&](Input& in) { lifetime(in, 5000, day(3), day(3)); }, kEndBeforeStart},
      {"lifetime ending today without a start", [&](Input& in) { lifetime(in, 1000, "", day(0)); }, kEndBeforeStart},
      {"lifetime ending before its start", [&](Input& in) { lifetime(in, 1000, day(4), day(2)); }, kEndBeforeStart},
      {"daily budget at the limit", [](Input& in) { in.form.Budget = 2000; }, ""},
      {"daily budget above the limit", [](Input& in) { in.form.Budget = 2000.01; }, kOverDZD},
      {"lifetime 20,000 over ten days", [&](Input& in) { lifetime(in, 20000, nextYear("03-01"), nextYear("03-10")); },
       ""},
      {"lifetime above 20,000 over ten days",
       [&](Input& in) { lifetime(in, 20000.01, nextYear("03-01"), nextYear("03-10")); }, kOverDZD},
      {"lifetime without a start counts from today", [&](Input& in) { lifetime(in, 20000, "", day(9)); }, ""},
      {"lifetime without a start, one day shorter", [&](Input& in) { lifetime(in, 20000, "", day(8)); }, kOverDZD},
      {"lifetime across a month end", [&](Input& in) { lifetime(in, 6000, nextYear("01-31"), nextYear("02-02")); }, ""},
      // The 31st of April is carried over to the 1st of May: two days.
      {"lifetime to a day that does not exist",
       [&](Input& in) { lifetime(in, 4000, nextYear("04-30"), nextYear("04-31")); }, ""},
      {"lifetime to a day that does not exist, over the limit",
       [&](Input& in) { lifetime(in, 4000.01, nextYear("04-30"), nextYear("04-31")); }, kOverDZD},
      {"stored limit and currency in the message",
       [](Input& in) {
         // 13 is above 12.5, and the message must show the stored limit with its decimal and the
         // stored currency.
         in.cfg.Currency = "USD";
         in.cfg.DailyCap = 12.5;
         in.form.Budget = 13;
       },
       "أكثر من حدك اليومي (12.5 USD في اليوم). غيّره في الإعدادات إذا أردت."},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // formProblem edits the form, so each case needs an input of its own.
    Input in = acceptable();
    c.change(in);
    EXPECT_EQ(formProblem(in.form, in.found, kNow, in.cfg, in.media), c.want);
  }
}

TEST(FormProblem, CleansTheTextsInTheFormItself) {
  Input in = acceptable();
  // Blanks go first and the cut comes after, so the leading spaces do not use up any of the 120
  // characters. The length is counted in letters, not bytes.
  in.form.Name = "  " + repeat("ح", 200) + " ";
  in.form.Headline = "\t" + repeat("h", 101);
  in.form.Body = repeat("ب", 1001);
  // Welcome and Prefill are optional texts, yet they are trimmed and cut like the required ones.
  in.form.Welcome = "  " + repeat("w", 301);
  in.form.Prefill = "  " + repeat("p", 201) + "  ";
  in.form.Gender = " male ";
  // Text that is too long is shortened and accepted, not refused.
  ASSERT_EQ(formProblem(in.form, true, kNow, in.cfg, in.media), "");
  EXPECT_EQ(in.form.Name, repeat("ح", 120));
  EXPECT_EQ(in.form.Headline, repeat("h", 100));
  EXPECT_EQ(in.form.Body, repeat("ب", 1000));
  EXPECT_EQ(in.form.Welcome, repeat("w", 300));
  EXPECT_EQ(in.form.Prefill, repeat("p", 200));
  EXPECT_EQ(in.form.Gender, " male ");  // not a text the rules clean

  // Cleaning happens even when a later rule fails.
  in = acceptable();
  // The media rule comes after the texts, so the name is already trimmed when the form is refused.
  in.form.Name = "  x  ";
  in.found = false;
  EXPECT_EQ(formProblem(in.form, in.found, kNow, in.cfg, in.media), kMedia);
  EXPECT_EQ(in.form.Name, "x");
}

}  // namespace
}  // namespace qa
