// Hostile or damaged Zernio answers: each operation must either read them or
// fail with the ordinary decoding error, never crash and never fail for a
// broken letter in a text meant for people.

#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "stub_client.hpp"
#include "zernio/ads.hpp"

namespace qa {
namespace {

// What people see for a decoding failure: `problem` must answer this general sentence, while the
// technical text stays in the error's own message.
constexpr const char* kDecodingSentence = "تعذّر الاتصال بـ Zernio. تحقق من الإنترنت وأعد المحاولة.";

// A depth of 3 gives `[[[]]]`. The brackets balance, so the nesting depth is the only thing a
// parser can object to.
std::string deepArrays(std::size_t depth) { return std::string(depth, '[') + std::string(depth, ']'); }

// The error of an operation's result, if it failed.
template <class T>
std::optional<Error> errorOf(const Result<T>& r) {
  // Success becomes nullopt, so a body that is read when it should be refused fails the
  // `has_value` assertion. Dropping the value type lets operations with different results share
  // one case table.
  if (r) return std::nullopt;
  return r.error();
}

// The stub holds exactly one answer, and a second request would fail with its own "no answer left"
// error. Every case therefore needs a fresh `Ads`.
Ads adsAnswering(const std::string& body) {
  auto stub = std::make_shared<testing::StubClient>();
  stub->answer(200, body);
  return Ads(Zernio(stub, "https://z/api/v1", "k"), "conn", "act_1");
}

const Context& ctx() {
  static const Context c = Context::background();
  return c;
}

TEST(ZernioAnswers, DeepNestingGivesTheDecodingErrorInsteadOfACrash) {
  // About 200 KB: 100,000 nested lists where a raw value is kept.
  const std::string deep = deepArrays(100'000);
  struct Case {
    const char* name;
    std::string answer;
    std::function<std::optional<Error>(const Ads&)> run;
  };
  // Declared before the table because the creation case captures it by reference; `Validate` below
  // gets the same object.
  Json form = Json::object();
  // Each body puts the deep value in a different place. The last one has an empty `campaigns` list
  // and the nesting under a key no reader asks for, so the limit has to hold for ignored values
  // too.
  const std::vector<Case> cases = {
      {"accounts metadata", R"({"accounts":[{"_id":"a","metadata":)" + deep + "}]}",
       [](const Ads& a) { return errorOf(a.zernio().Accounts(ctx())); }},
      {"tree campaignBudget", R"({"campaigns":[{"platformCampaignId":"1","campaignBudget":)" + deep + "}]}",
       [](const Ads& a) { return errorOf(a.Tree(ctx(), 7, false)); }},
      {"region id", R"({"results":[{"id":)" + deep + "}]}",
       [](const Ads& a) { return errorOf(a.RegionKey(ctx(), "Alger")); }},
      {"creation answer", R"({"ad":)" + deep + "}",
       [&form](const Ads& a) { return errorOf(a.Create(ctx(), form, "k1")); }},
      {"unknown key", R"({"campaigns":[],"extra":)" + deep + "}",
       [](const Ads& a) { return errorOf(a.Tree(ctx(), 7, false)); }},
  };
  for (const auto& c : cases) {
    const auto err = c.run(adsAnswering(c.answer));
    ASSERT_TRUE(err.has_value()) << c.name;
    EXPECT_EQ(err->message(), "decode Zernio answer: json: nested deeper than 64 levels") << c.name;
    // The stub answered 200, so the failure must not look like a refusal by the server.
    EXPECT_EQ(err->find<HTTPError>(), nullptr) << c.name;
    EXPECT_EQ(problem("Zernio", *err), kDecodingSentence) << c.name;
  }

  // Validation never fails; the same text becomes its message.
  const CheckResult check = adsAnswering(R"({"message":"ok","results":)" + deep + "}").Validate(ctx(), form);
  // `Validate` answers a `CheckResult` rather than a `Result`, so the failure can only show in its
  // fields. The body's own "ok" message must not win over the decoding error.
  EXPECT_FALSE(check.OK);
  EXPECT_EQ(check.Message, "decode Zernio answer: json: nested deeper than 64 levels");
  // The caller's form went through `Create` and `Validate`, and neither may leave this key behind
  // in it.
  EXPECT_FALSE(form.contains("validateOnly"));
}

TEST(ZernioAnswers, BrokenLettersInTextsAreReplacedBrokenIdsRefused) {
  // One invalid byte (0xFF) in a text meant for people.
  auto accounts = adsAnswering(
                      "{\"accounts\":[{\"_id\":\"a1\",\"displayName\":\"Boutique \xff"
                      "Amel\"}]}")
                      .zernio()
                      .Accounts(ctx());
  ASSERT_TRUE(accounts.has_value()) << accounts.error().message();
  ASSERT_EQ(accounts->size(), 1u);
  // The single bad byte turns into one U+FFFD and the letters around it survive. The literal in
  // the body is split before "Amel" because a hex escape takes every hex digit that follows, and
  // `A` is one.
  EXPECT_EQ(accounts->at(0).Name(), "Boutique \uFFFDAmel");

  // These texts are cut off in the middle of a letter: E2 82 is the start of a three-byte sequence
  // and C3 the start of a two-byte one. Each cut sequence yields one U+FFFD, not one per byte.
  auto tree = adsAnswering(
                  "{\"campaigns\":[{\"platformCampaignId\":\"120\",\"campaignName\":\"Sold\xE2\x82\","
                  "\"campaignIssuesInfo\":[{\"error_message\":\"Pay\xC3\"}]}]}")
                  .Tree(ctx(), 7, false);
  ASSERT_TRUE(tree.has_value()) << tree.error().message();
  EXPECT_EQ(tree->at(0).ID, "120");
  EXPECT_EQ(tree->at(0).Name, "Sold\uFFFD");
  EXPECT_EQ(tree->at(0).issueTexts(), std::vector<std::string>{"Pay\uFFFD"});

  // An id, key or address with a broken byte would name something else.
  struct Case {
    const char* name;
    std::string answer;
    std::function<std::optional<Error>(const Ads&)> run;
  };
  // One bad id refuses the whole answer, even when it sits deep inside, as the ad id does below a
  // campaign and an ad set. Replacing the byte as in the texts above would yield a different id
  // that looks valid.
  const std::vector<Case> cases = {
      {"account id", "{\"accounts\":[{\"_id\":\"a\xff\"}]}",
       [](const Ads& a) { return errorOf(a.zernio().Accounts(ctx())); }},
      {"page id in metadata", "{\"accounts\":[{\"_id\":\"a\",\"metadata\":{\"selectedPageId\":\"12\xff\"}}]}",
       [](const Ads& a) { return errorOf(a.zernio().Accounts(ctx())); }},
      {"campaign id", "{\"campaigns\":[{\"platformCampaignId\":\"12\xff\"}]}",
       [](const Ads& a) { return errorOf(a.Tree(ctx(), 7, false)); }},
      {"ad id", "{\"campaigns\":[{\"adSets\":[{\"ads\":[{\"platformAdId\":\"\xff\"}]}]}]}",
       [](const Ads& a) { return errorOf(a.Tree(ctx(), 7, false)); }},
      {"ad account id", "{\"accounts\":[{\"id\":\"act_\xff\"}]}",
       [](const Ads& a) { return errorOf(a.AdAccounts(ctx())); }},
      {"region key", "{\"results\":[{\"key\":\"k\xff\"}]}",
       [](const Ads& a) { return errorOf(a.RegionKey(ctx(), "Alger")); }},
      {"video id", "{\"video\":{\"id\":\"v\xff\"}}", [](const Ads& a) { return errorOf(a.VideoStatus(ctx(), "v1")); }},
  };
  for (const auto& c : cases) {
    const auto err = c.run(adsAnswering(c.answer));
    ASSERT_TRUE(err.has_value()) << c.name;
    // Only the fixed start and end are compared, since the quoted part between them differs from
    // case to case. The ending is "as id" for the region key as well.
    EXPECT_TRUE(err->message().starts_with("decode Zernio answer: json: cannot read \"")) << err->message();
    EXPECT_TRUE(err->message().ends_with("\" as id")) << err->message();
    EXPECT_EQ(problem("Zernio", *err), kDecodingSentence) << c.name;
  }
}

// With status 400 the body is read for its problem text instead of being decoded as accounts, so
// broken bytes must not hide the server's explanation behind a decoding error.
TEST(ZernioAnswers, RefusalWithBrokenLettersKeepsItsMessage) {
  auto stub = std::make_shared<testing::StubClient>();
  stub->answer(400,
               "{\"error\":\"Budget trop \xff"
               "bas\",\"dashboard_url\":\"https://z/\xff\"}");
  const Zernio z(stub, "https://z/api/v1", "k");
  auto r = z.Accounts(ctx());
  ASSERT_FALSE(r.has_value());
  // The error carries an `HTTPError` here, unlike the failures after a 200 answer. The assertion
  // below stops the test before a null pointer is read.
  const auto* he = r.error().find<HTTPError>();
  ASSERT_NE(he, nullptr);
  EXPECT_EQ(he->message, "Budget trop \uFFFDbas");
  EXPECT_EQ(he->dashboardURL, "");  // an address with a broken byte is not offered
}

}  // namespace
}  // namespace qa
