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

TEST(CheckInBody, AcceptsTheVersionsAProgramCanHave) {
  for (const char* v : {"1", "1.0", "1.0.0", "10.20.30", "1.2.3.4.5.6.7.8", "999999999.0"}) {
    EXPECT_TRUE(validVersion(v)) << v;
  }
  EXPECT_TRUE(parseCheckIn(valid("\"linux\"", "\"windows\"")).has_value());
}

}  // namespace
}  // namespace qa::home
