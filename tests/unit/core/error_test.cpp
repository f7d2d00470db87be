/*
 * Fixes the texts made from durations and errors, down to the Arabic sentence that problem picks
 * for a service name and an Error. The tests build errors with the factories of Error, wrap some
 * of them and compare the final text, so a change of wording or of rule order shows up here.
 */
#include "core/error.hpp"

#include <gtest/gtest.h>

#include <array>

namespace qa {
namespace {

using namespace std::chrono_literals;

TEST(DurationText, WritesLikeAClock) {
  static constexpr auto cases = std::array{
      std::pair{30000ms, "30s"},      std::pair{90000ms, "1m30s"}, std::pair{3600000ms, "1h0m0s"},
      std::pair{3661000ms, "1h1m1s"}, std::pair{1500ms, "1.5s"},   std::pair{0ms, "0s"},
  };
  for (const auto& [d, want] : cases) EXPECT_EQ(durationText(d), want);
  EXPECT_EQ(Error::rateLimited({"Zernio", 90s}).message(), "Zernio rate limited for 1m30s");
}

TEST(Problem, PicksTheFirstRuleThatApplies) {
  // Only status, reason and message vary; the two other texts of HTTPError stay empty, so no row
  // depends on them.
  const auto http = [](int status, std::string reason = "", std::string message = "") {
    return Error::http(HTTPError{status, "", std::move(reason), "", std::move(message)});
  };
  struct Case {
    Error err;
    std::string want;
  };
  // Seconds are cut, not rounded: 59990 ms gives 59 and 1900 ms gives 1. A reason can decide where
  // the status does not: 400 with API_KEY_INVALID reads like 401, and 403 with ads_addon_required
  // like 402.
  const Case cases[] = {
      {Error::rateLimited({"Zernio", 59990ms}), "بلغ Zernio حدّه مؤقتًا. أعد المحاولة بعد 59 ثانية."},
      // A rate limit deep in the chain still wins over everything else.
      {Error::wrap("list campaigns: ", Error::rateLimited({"Zernio", 1900ms})),
       "بلغ Zernio حدّه مؤقتًا. أعد المحاولة بعد 1 ثانية."},
      {http(401), "المفتاح غير صحيح. تأكد أنك نسخته كاملًا من Zernio."},
      {http(400, "API_KEY_INVALID", "API key not valid."), "المفتاح غير صحيح. تأكد أنك نسخته كاملًا من Zernio."},
      {http(402, "", "pay up"), "يطلب Zernio تفعيل الإعلانات (Ads add-on) أو إكمال الفوترة: pay up"},
      {http(403, "ads_addon_required", "addon"), "يطلب Zernio تفعيل الإعلانات (Ads add-on) أو إكمال الفوترة: addon"},
      {http(500, "", "boom"), "boom"},
      {http(503), "HTTP 503"},
      {Error::wrap("tree: ", Error::deadlineExceeded()), "تأخر Zernio في الرد. أعد المحاولة."},
      {Error("dial tcp: connection refused"), "تعذّر الاتصال بـ Zernio. تحقق من الإنترنت وأعد المحاولة."},
      {Error::canceled(), "تعذّر الاتصال بـ Zernio. تحقق من الإنترنت وأعد المحاولة."},
  };
  for (const auto& c : cases) EXPECT_EQ(problem("Zernio", c.err), c.want) << c.err.message();
  EXPECT_EQ(problem("Gemini", http(401)), "المفتاح غير صحيح. تأكد أنك نسخته كاملًا من Gemini.");
}

TEST(Error, WrapKeepsTheCauseAndItsText) {
  const Error e = Error::wrap("save: ", Error::wrap("open: ", Error::http({404, "", "", "", "gone"})));
  EXPECT_EQ(e.message(), "save: open: gone");
  // find must see through both layers of wrap. The ASSERT ends the test before the next line could
  // follow a null pointer.
  ASSERT_NE(e.find<HTTPError>(), nullptr);
  EXPECT_EQ(e.find<HTTPError>()->status, 404);
  EXPECT_EQ(e.find<RateLimited>(), nullptr);
}

}  // namespace
}  // namespace qa
