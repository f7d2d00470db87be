#include "server/json_io.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace qa {
namespace {

// A request body held in memory, served the way a connection serves it.
class MemoryBody : public BodySource {
 public:
  explicit MemoryBody(std::string body) : body_(std::move(body)) {}
  Status read(std::uint64_t limit, const std::function<Status(std::string_view)>& sink) override {
    finished_ = true;
    if (body_.size() > limit) {
      over_ = true;
      return fail("request body too large");
    }
    return sink(body_);
  }
  bool overLimit() const override { return over_; }
  bool finished() const override { return finished_; }

 private:
  std::string body_;
  bool over_ = false;
  bool finished_ = false;
};

struct Sample {
  std::string name;
  double amount = 0;
};

void fromJson(const Json& j, Sample& s) {
  jsonio::requireObject(j, "sample");
  jsonio::read(j, "name", s.name);
  jsonio::read(j, "amount", s.amount);
}

TEST(Decode, ReadsOneValueWithinTheLimitOrAnswers400) {
  struct Case {
    std::string body;
    std::int64_t limit;
    bool ok;
  };
  const std::string deep = std::string(100'000, '[') + std::string(100'000, ']');
  const std::vector<Case> cases = {
      {R"({"name":"x","amount":5})", 100, true},
      {R"({"name":"x"} trailing garbage)", 100, true},  // only the first value counts
      {R"({"name":"x","extra":[1]})", 100, true},       // unknown keys are ignored
      {"null", 100, true},
      {R"({"name":"x","amount":5})", 10, false},  // too long
      {R"({"name":"x"})", -1, false},             // a negative limit is 0
      {"", 100, false},
      {"not json", 100, false},
      {R"({"amount":"5"})", 100, false},  // wrong type
      {"[1,2]", 100, false},              // wrong shape
      {deep, 1 << 20, false},             // nested past the limit
      {R"({"name":)" + deep + "}", 1 << 20, false},
      {"{\"name\":\"\xff\"}", 100, false},  // the page never sends broken bytes
  };
  for (const auto& c : cases) {
    MemoryBody body(c.body);
    ServerRequest req;
    req.setBodySource(&body);
    ServerResponse res;
    Sample s;
    EXPECT_EQ(decode(res, req, c.limit, s), c.ok) << c.body.substr(0, 80);
    if (!c.ok) {
      EXPECT_EQ(res.status, 400) << c.body.substr(0, 80);
      EXPECT_EQ(res.get("Content-Type"), "application/json");
      EXPECT_EQ(res.body, "{\"error\":\"طلب غير صالح\"}\n");
    }
  }
}

}  // namespace
}  // namespace qa
