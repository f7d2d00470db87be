/*
 * Checks how a Zernio error body is boiled down to a message with its details, and how an
 * account's page id and name are chosen from several possible fields. The tables pair a JSON text
 * with the expected result, and their order of preference is the rule under test. Optional details
 * of the wrong type are skipped in favour of the next source, while a wrong type in an account's
 * `_id` or `metadata` is a decoding error.
 */
#include "zernio/zernio.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace qa {
namespace {

TEST(ProblemText, MessageFallsThroughInOrder) {
  struct Case {
    const char* body;
    const char* message;
  };
  // The order is `error_user_msg`, the platform error's `message`, `error` as an object's message
  // or as plain text, then the top `message`. An empty or non-text value passes the turn on: with
  // `error_user_msg` 5, the answer is "em". Bodies that are not JSON objects give an empty
  // message.
  const std::vector<Case> cases = {
      {R"({"platformError":{"error_user_msg":"user","message":"pe"},"error":{"message":"em"},"message":"top"})",
       "user"},
      {R"({"platformError":{"error_user_msg":"","message":"pe"},"error":{"message":"em"}})", "pe"},
      {R"({"platformError":{"error_user_msg":5},"error":{"message":"em"},"message":"top"})", "em"},
      {R"({"platformError":"flat text","error":"plain","message":"top"})", "plain"},
      {R"({"error":{"message":""},"message":"top"})", "top"},
      {R"({"error":{"message":"x"},"param":"budget"})", "x (budget)"},
      {R"({"param":"budget"})", ""},  // a param without a message is dropped
      {R"({"param":"","message":"m"})", "m"},
      {R"({"message":7})", ""},
      {R"(<html><body>oops</body></html>)", ""},
      {R"(["error"])", ""},
      {"", ""},
  };
  for (const auto& c : cases) EXPECT_EQ(problemText(c.body).Message, c.message) << c.body;
}

TEST(ProblemText, CodeReasonAndDashboardOnlyAsTexts) {
  const auto p = problemText(R"({"code":"E1","reason":"ads_addon_required","dashboard_url":"https://d"})");
  EXPECT_EQ(p.Code, "E1");
  EXPECT_EQ(p.Reason, "ads_addon_required");
  EXPECT_EQ(p.DashboardURL, "https://d");
  // A number, null or list reads as empty; none is converted to text, so code 400 does not become
  // "400".
  const auto q = problemText(R"({"code":400,"reason":null,"dashboard_url":["x"]})");
  EXPECT_EQ(q.Code, "");
  EXPECT_EQ(q.Reason, "");
  EXPECT_EQ(q.DashboardURL, "");
}

Account account(const char* json) {
  Account a;
  fromJson(Json::parse(json), a);
  return a;
}

TEST(AccountPage, PageIDRules) {
  struct Case {
    const char* json;
    const char* page;
  };
  // A selected page id wins if it is a non-empty text. Next, the digits after `:page:` count on
  // any platform and at any length: `u:page:4455abc` gives 4455. A bare user id counts only for
  // facebook, when it is all digits and 5 to 30 long, hence the cases with 4, 5, 30 and 31 digits.
  const std::vector<Case> cases = {
      {R"({"platform":"facebook","platformUserId":"123456","metadata":{"selectedPageId":"999"}})", "999"},
      {R"({"platform":"facebook","platformUserId":"123456","metadata":{"selectedPageId":""}})", "123456"},
      {R"({"platform":"facebook","platformUserId":"123456","metadata":{"selectedPageId":42}})", "123456"},
      {R"({"platform":"instagram","platformUserId":"u:page:4455abc"})", "4455"},
      {R"({"platform":"x","platformUserId":"a:page:x:page:77"})", "77"},
      {R"({"platform":"facebook","platformUserId":"1234","metadata":{}})", ""},
      {R"({"platform":"facebook","platformUserId":"12345"})", "12345"},
      {R"({"platform":"facebook","platformUserId":"123456789012345678901234567890"})",
       "123456789012345678901234567890"},
      {R"({"platform":"facebook","platformUserId":"1234567890123456789012345678901"})", ""},
      {R"({"platform":"metaads","platformUserId":"123456"})", ""},
      {R"({"platform":"facebook","platformUserId":"12a456"})", ""},
  };
  for (const auto& c : cases) EXPECT_EQ(account(c.json).PageID(), c.page) << c.json;
}

TEST(AccountPage, NameRules) {
  struct Case {
    const char* json;
    const char* name;
  };
  // Preference runs from the metadata's page name through `selectedPageName`, `displayName` and
  // `username` to `_id`, so an account with nothing but an id still has a name to show.
  const std::vector<Case> cases = {
      {R"({"_id":"a1","displayName":"D","metadata":{"selectedPageName":"Meta name"}})", "Meta name"},
      {R"({"_id":"a1","displayName":"D","metadata":{"selectedPageName":5}})", "D"},
      {R"({"_id":"a1","selectedPageName":"S","displayName":"D","username":"U"})", "S"},
      {R"({"_id":"a1","displayName":"","username":"U"})", "U"},
      {R"({"_id":"a1"})", "a1"},
  };
  for (const auto& c : cases) EXPECT_EQ(account(c.json).Name(), c.name) << c.json;
}

TEST(AccountPage, WrongTypesAreDecodingErrors) {
  EXPECT_THROW(account(R"({"_id":5})"), DecodeError);
  EXPECT_THROW(account(R"({"metadata":"text"})"), DecodeError);
  // Null counts as absent, and keys the reader does not know are ignored whatever they hold.
  EXPECT_NO_THROW(account(R"({"_id":null,"metadata":null,"extra":[1]})"));
}

}  // namespace
}  // namespace qa
