// The check-in body's checks, field by field.

#include <gtest/gtest.h>

#include "home/check_in.hpp"

namespace qa::home {
namespace {

const std::string kId = "0123456789abcdef0123456789abcdef";

std::string valid(const std::string& replace = "", const std::string& with = "") {
  std::string b =
      R"({"id":")" + kId +
      R"(","platform":"linux","version":"1.0.0","configured":true,"campaigns":3,"media":0,"advice":1000000})";
  if (!replace.empty()) b.replace(b.find(replace), replace.size(), with);
  return b;
}

TEST(CheckInBody, ReadsEveryFieldAndIgnoresUnknownKeys) {
  auto c = parseCheckIn(valid("\"advice\"", "\"future\":[1,{\"x\":2}],\"advice\""));
  ASSERT_TRUE(c.has_value()) << c.error().message();
  EXPECT_EQ(c->id, kId);
  EXPECT_EQ(c->platform, "linux");
  EXPECT_EQ(c->version, "1.0.0");
  EXPECT_TRUE(c->configured);
  EXPECT_EQ(c->campaigns, 3);
  EXPECT_EQ(c->media, 0);
  EXPECT_EQ(c->advice, kCountLimit);
}

TEST(CheckInBody, RefusesEachBrokenFieldWithItsReason) {
  struct Case {
    std::string body;
    std::string reason;
  };
  const Case cases[] = {
      {"", "body: not JSON"},
      {"{\"id\":", "body: not JSON"},
      {valid() + "x", "body: not JSON"},
      {"[]", "body: not a JSON object"},
      {"\"text\"", "body: not a JSON object"},
      {valid("\"id\":\"" + kId + "\",", ""), "id: missing"},
      {valid("\"" + kId + "\"", "12"), "id: not a text"},
      {valid(kId, kId.substr(1)), "id: not 32 lower-case hex characters"},
      {valid(kId, kId + "0"), "id: not 32 lower-case hex characters"},
      {valid(kId, "0123456789ABCDEF0123456789abcdef"), "id: not 32 lower-case hex characters"},
      {valid(kId, "0123456789abcdeg0123456789abcdef"), "id: not 32 lower-case hex characters"},
      {valid("\"linux\"", "\"macos\""), "platform: not windows or linux"},
      {valid("\"linux\"", "\"Linux\""), "platform: not windows or linux"},
      {valid("\"platform\":\"linux\",", ""), "platform: missing"},
      {valid("\"1.0.0\"", "\"\""), "version: not a dotted version"},
      {valid("\"1.0.0\"", "\"1..0\""), "version: not a dotted version"},
      {valid("\"1.0.0\"", "\"1.0.\""), "version: not a dotted version"},
      {valid("\"1.0.0\"", "\"v1.0\""), "version: not a dotted version"},
      {valid("\"1.0.0\"", "\"1.0.0-beta\""), "version: not a dotted version"},
      {valid("\"1.0.0\"", "\"1.2.3.4.5.6.7.8.9\""), "version: not a dotted version"},
      {valid("\"1.0.0\"", "\"1.1234567890\""), "version: not a dotted version"},
      {valid("\"1.0.0\"", "1"), "version: not a text"},
      {valid("true", "1"), "configured: not true or false"},
      {valid("true", "null"), "configured: not true or false"},
      {valid("\"configured\":true,", ""), "configured: missing"},
      {valid("\"campaigns\":3", "\"campaigns\":-1"), "campaigns: out of range"},
      {valid("\"campaigns\":3", "\"campaigns\":3.0"), "campaigns: not a whole number"},
      {valid("\"campaigns\":3", "\"campaigns\":\"3\""), "campaigns: not a whole number"},
      {valid("\"media\":0", "\"media\":1000001"), "media: out of range"},
      {valid("\"media\":0", "\"media\":18446744073709551615"), "media: out of range"},
      {valid(",\"advice\":1000000", ""), "advice: missing"},
      {valid("1000000", "-9223372036854775808"), "advice: out of range"},
  };
  for (const Case& c : cases) {
    auto parsed = parseCheckIn(c.body);
    ASSERT_FALSE(parsed.has_value()) << c.body;
    EXPECT_EQ(parsed.error().message(), c.reason) << c.body;
  }
}

std::string withUpdate(const std::string& update) { return valid("}", ",\"update\":" + update + "}"); }

TEST(CheckInBody, ReadsAnUpdateOutcome) {
  auto c = parseCheckIn(withUpdate(
      R"({"from":"1.0.0","to":"1.0.1","result":"rolled_back","reason":"exited with 3 at start","extra":1})"));
  ASSERT_TRUE(c.has_value()) << c.error().message();
  ASSERT_TRUE(c->update.has_value());
  EXPECT_EQ(c->update->from, "1.0.0");
  EXPECT_EQ(c->update->to, "1.0.1");
  EXPECT_TRUE(c->update->rolledBack);
  EXPECT_EQ(c->update->reason, "exited with 3 at start");

  // An installed update may give no reason; a body without one has no outcome.
  auto installed = parseCheckIn(withUpdate(R"({"from":"1.0","to":"1.1","result":"installed"})"));
  ASSERT_TRUE(installed.has_value()) << installed.error().message();
  EXPECT_FALSE(installed->update->rolledBack);
  EXPECT_EQ(installed->update->reason, "");
  EXPECT_FALSE(parseCheckIn(valid())->update.has_value());
  EXPECT_TRUE(parseCheckIn(
                  withUpdate(R"({"from":"1","to":"2","result":"installed","reason":")" + std::string(200, 'x') + "\"}"))
                  .has_value());
}

TEST(CheckInBody, RefusesABrokenUpdateOutcome) {
  struct Case {
    std::string update;
    std::string reason;
  };
  const Case cases[] = {
      {"null", "update: not a JSON object"},
      {"[]", "update: not a JSON object"},
      {R"({"to":"1.1","result":"installed"})", "update: from not a text"},
      {R"({"from":"1.0","to":1,"result":"installed"})", "update: to not a text"},
      {R"({"from":"1.0-beta","to":"1.1","result":"installed"})", "update: from not a dotted version"},
      {R"({"from":"1.0","to":"","result":"installed"})", "update: to not a dotted version"},
      {R"({"from":"1.0","to":"1.1"})", "update: result not a text"},
      {R"({"from":"1.0","to":"1.1","result":"failed"})", "update: result not installed or rolled_back"},
      {R"({"from":"1.0","to":"1.1","result":"installed","reason":7})", "update: reason not a text"},
      {R"({"from":"1.0","to":"1.1","result":"rolled_back","reason":")" + std::string(201, 'x') + "\"}",
       "update: reason longer than 200 bytes"},
  };
  for (const Case& c : cases) {
    auto parsed = parseCheckIn(withUpdate(c.update));
    ASSERT_FALSE(parsed.has_value()) << c.update;
    EXPECT_EQ(parsed.error().message(), c.reason) << c.update;
  }
}

TEST(CheckInBody, AcceptsTheVersionsAProgramCanHave) {
  for (const char* v : {"1", "1.0", "1.0.0", "10.20.30", "1.2.3.4.5.6.7.8", "999999999.0"}) {
    EXPECT_TRUE(validVersion(v)) << v;
  }
  EXPECT_TRUE(parseCheckIn(valid("\"linux\"", "\"windows\"")).has_value());
}

}  // namespace
}  // namespace qa::home
