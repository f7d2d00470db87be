/*
 * Exercises the path from text to a filled record: parseJson turns text into a Json value,
 * readRecord runs a reader function over a value, and parseRecord takes text and reader together.
 * Too much depth, broken text, wrong types and thrown exceptions must all come back as an error in
 * the result. Two options decide whether text after the first value is tolerated and whether
 * broken characters are replaced; parseJson does neither unless asked.
 */
#include "core/json.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace qa {
namespace {

// Writes open depth times, then inner, then close depth times: depth 2 with the object forms used
// below and "0" gives {"a":{"a":0}}. Objects need an inner value because a key without one is not
// JSON, while an empty list is.
std::string nested(std::size_t depth, const char* open = "[", const char* close = "]", const char* inner = "") {
  std::string s;
  for (std::size_t i = 0; i < depth; ++i) s += open;
  s += inner;
  for (std::size_t i = 0; i < depth; ++i) s += close;
  return s;
}

TEST(ParseJson, NestingBeyondTheLimitIsRefusedNotBuilt) {
  const std::string tooDeep = "json: nested deeper than 64 levels";
  struct Case {
    std::string text;
    bool ok;
  };
  // Lists and objects count alike: 64 levels pass and the 65th is refused.
  const std::vector<Case> cases = {
      {nested(64), true},
      {nested(65), false},
      {nested(64, "{\"a\":", "}", "0"), true},
      {nested(65, "{\"a\":", "}", "0"), false},
      // About 200 KB that once exhausted the stack when the value was copied.
      {nested(100'000), false},
      {R"({"metadata":)" + nested(100'000) + "}", false},
      // Unclosed: refused at the 65th level, before the missing ends matter.
      {std::string(100'000, '['), false},
      // Brackets inside a text are not nesting.
      {"\"" + std::string(1000, '[') + "\"", true},
  };
  for (const auto& c : cases) {
    auto value = parseJson(c.text);
    EXPECT_EQ(value.has_value(), c.ok) << c.text.substr(0, 80);
    // The message is compared as well, because the unclosed text would also fail as a plain parse
    // error and has_value could not tell the two apart.
    if (!c.ok && !value) {
      EXPECT_EQ(value.error().message(), tooDeep);
    }
  }
}

TEST(ParseJson, TrailingTextOnlyWhenTheFirstValueIsAllThatCounts) {
  struct Case {
    const char* text;
    bool whole;  // accepted as a whole text
    bool first;  // accepted when only the first value counts
  };
  // The columns differ only where something follows a complete value: "5 6" fails as a whole but
  // passes when only the 5 counts. White space around a value is no such tail, and an empty or
  // cut-off text holds no first value.
  static constexpr Case cases[] = {
      {R"({"a":1})", true, true},
      {" {\"a\":1}\n", true, true},
      {R"({"a":1} trailing)", false, true},
      {R"({"a":1}{"b":2})", false, true},
      {"5 6", false, true},
      {"", false, false},
      {"   ", false, false},
      {"{\"a\":", false, false},
      {"not json", false, false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(parseJson(c.text).has_value(), c.whole) << c.text;
    EXPECT_EQ(parseJson(c.text, {.firstValueOnly = true, .repairText = false}).has_value(), c.first) << c.text;
  }
  auto first = parseJson(R"({"a":1}{"a":2})", {.firstValueOnly = true, .repairText = false});
  ASSERT_TRUE(first.has_value());
  EXPECT_EQ(*first, Json::parse(R"({"a":1})"));
  // The error is nlohmann's own description, as the log and tests expect.
  auto bad = parseJson("{\"a\":}");
  ASSERT_FALSE(bad.has_value());
  EXPECT_NE(bad.error().message().find("parse error"), std::string::npos) << bad.error().message();
}

TEST(ParseJson, BrokenTextFromOutsideIsRepairedElsewhereRefused) {
  struct Case {
    std::string text;
    std::string repaired;  // the string value once repaired
  };
  // The first literal is split because \x takes in every hex digit after it, so the b would become
  // part of the escape. The two bytes E2 82 are one cut-off letter and give one replacement, while
  // two surrogates in the wrong order are no pair and give two.
  const std::vector<Case> cases = {
      {"\"a\xff"
       "b\"",
       "a\uFFFDb"},
      {"\"\xE2\x82\"", "\uFFFD"},
      {R"("a\ud800b")", "a\uFFFDb"},  // half a pair, escaped
      {R"("\udc00\ud83d")", "\uFFFD\uFFFD"},
  };
  for (const auto& c : cases) {
    EXPECT_FALSE(parseJson(c.text).has_value()) << c.text;
    auto value = parseJson(c.text, {.firstValueOnly = false, .repairText = true});
    ASSERT_TRUE(value.has_value()) << c.text << ": " << value.error().message();
    EXPECT_EQ(value->get<std::string>(), c.repaired) << c.text;
  }
  // Whole pairs, other escapes and valid letters stay exactly as they were.
  const std::string fine = R"({"k\u00e9y":"\ud83d\ude00 \\ud800 مرحبا \u0041"})";
  auto repaired = parseJson(fine, {.firstValueOnly = false, .repairText = true});
  ASSERT_TRUE(repaired.has_value());
  EXPECT_EQ(*repaired, Json::parse(fine));
  // Broken bytes in a key are repaired too, so the answer still reads.
  auto key = parseJson("{\"n\xffme\":1}", {.firstValueOnly = false, .repairText = true});
  ASSERT_TRUE(key.has_value());
  EXPECT_EQ(key->at("n\uFFFDme"), 1);
}

struct Sample {
  std::string id;
  std::int64_t count = 0;
  std::vector<std::int64_t> ids;
};

// A reader returns nothing, so a jsonio call that meets a wrong value can only leave by an
// exception, which parseRecord turns into the error compared below.
void readSample(const Json& j, Sample& s) {
  jsonio::requireObject(j, "sample");
  jsonio::readID(j, "id", s.id);
  jsonio::read(j, "count", s.count);
  jsonio::readIntegers(j, "ids", s.ids);
}

TEST(ParseRecord, WrongTypesBrokenIdsAndOverflowAreErrorsNotExceptions) {
  struct Case {
    std::string text;
    std::string error;  // empty: read
  };
  // Keys may be absent, so a row gives only the field it is about. The largest signed 64-bit
  // value, 9223372036854775807, is read and one more is refused; 18446744073709551615 fits only an
  // unsigned number and is refused inside a list too. U+FFFD is valid text, yet an id holding it
  // is refused.
  const std::vector<Case> cases = {
      {R"({"id":"120","count":3,"ids":[1,null,2],"other":{}})", ""},
      {R"({"id":null,"count":null})", ""},
      {R"({"id":120})", R"(json: cannot read "id" as text)"},
      {R"({"id":"12\ufffd0"})", R"(json: cannot read "id" as id)"},
      {R"({"count":9223372036854775807})", ""},
      {R"({"count":9223372036854775808})", R"(json: cannot read "count" as 64-bit integer)"},
      {R"({"count":2.5})", R"(json: cannot read "count" as integer)"},
      {R"({"ids":[18446744073709551615]})", R"(json: cannot read "ids" as list of integers)"},
      {R"({"ids":{}})", R"(json: cannot read "ids" as list)"},
      {"[]", "json: sample is not an object"},
  };
  for (const auto& c : cases) {
    Sample s;
    auto st = parseRecord(c.text, s, readSample);
    if (c.error.empty()) {
      EXPECT_TRUE(st.has_value()) << c.text << ": " << st.error().message();
    } else {
      ASSERT_FALSE(st.has_value()) << c.text;
      EXPECT_EQ(st.error().message(), c.error) << c.text;
    }
  }
  Sample s;
  ASSERT_TRUE(parseRecord(R"({"id":"a","count":3,"ids":[1,null,2]})", s, readSample));
  // The null in the list becomes 0 and keeps its place, so three entries stay three.
  EXPECT_EQ(s.ids, (std::vector<std::int64_t>{1, 0, 2}));

  // A broken id from outside is refused after its bytes were replaced.
  auto broken = parseRecord("{\"id\":\"12\xff\"}", s, readSample, {.firstValueOnly = false, .repairText = true});
  ASSERT_FALSE(broken.has_value());
  EXPECT_EQ(broken.error().message(), R"(json: cannot read "id" as id)");
}

TEST(ReadRecord, AnyExceptionOfAReaderBecomesAnError) {
  const Json j = Json::parse(R"({"a":5})");
  int unused = 0;
  // Two kinds of exception are tried: the type error nlohmann throws when the number 5 is asked
  // for as a string, and a plain runtime_error. In both cases the exception's own text must reach
  // the error message.
  auto nlohmannError = readRecord(j, unused, [](const Json& v, int&) { (void)v.at("a").get<std::string>(); });
  ASSERT_FALSE(nlohmannError.has_value());
  EXPECT_NE(nlohmannError.error().message().find("type must be string"), std::string::npos);
  auto otherError = readRecord(j, unused, [](const Json&, int&) { throw std::runtime_error("wrong shape"); });
  ASSERT_FALSE(otherError.has_value());
  EXPECT_EQ(otherError.error().message(), "wrong shape");
}

}  // namespace
}  // namespace qa
