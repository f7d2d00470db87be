// Applying a proposed budget raise against the fake services.

#include <atomic>
#include <cstdlib>
#include <future>
#include <latch>

#include "integration/support/app_fixture.hpp"

namespace qa::testing {
namespace {

using fakes::jsonAnswer;
namespace data = fakes::data;

constexpr const char* kStale = "هذا الاقتراح لم يعد صالحًا. شغّل المستشار من جديد.";

// Each test starts after a finished review whose third item proposes raising the good campaign
// from 1000 to 1200. The tests post that proposal to the budget route, then compare three records
// that must agree: the PUT requests the fake Zernio received, the Done mark on the stored item,
// and the journal in the state.
class CampaignBudget : public AppFixture {
 protected:
  void SetUp() override {
    ::setenv("TZ", "Africa/Algiers", 1);
    ::tzset();
    AppFixture::SetUp();
    connectEverything();
    // The run stores the advice that the budget route later looks up by id. Without it, each apply
    // call would be refused as stale.
    const auto r = post("/api/advice/run", "");
    ASSERT_EQ(r.status, 200) << r.body;
    adviceID = r.json()["id"];
    // The tests address the proposal as item 2, so a changed order or verdict has to stop them
    // here.
    ASSERT_EQ(r.json()["items"][2]["verdict"], "scale");
  }

  Reply apply(const std::string& advice, const std::string& campaign) {
    return post("/api/campaign/budget", Json{{"adviceId", advice}, {"campaignId", campaign}}.dump());
  }
  // Collects raises at both levels, so one sent to the ad set by mistake is counted too. Campaign
  // calls come first whatever order they arrived in.
  std::vector<fakes::RecordedRequest> budgetCalls() {
    auto out = fakes.zernio().requests("PUT", "/ads/campaigns/" + good);
    for (auto& r : fakes.zernio().requests("PUT", "/ads/ad-sets/" + std::string(data::kPoorAdSet))) out.push_back(r);
    return out;
  }
  // Returns a copy taken from a snapshot of the state, so call it again after each apply. The
  // index is not checked, while an unknown advice id throws.
  AdviceItem storedItem(const std::string& advice, std::size_t index) {
    const State s = state();
    for (const auto& a : *s.Advice) {
      if (a.ID == advice) return (*a.Items)[index];
    }
    throw std::runtime_error("no advice " + advice);
  }
  // A state that has no journal yet counts as empty.
  std::size_t journalSize() {
    const State s = state();
    return s.Actions ? s.Actions->size() : 0;
  }
  // A failed ASSERT leaves only this helper: the test is marked as failed but carries on with the
  // old cap.
  void setDailyCap(double cap) {
    ASSERT_EQ(post("/api/business", Json{{"name", "Boutique Amina"}, {"dailyCap", cap}}.dump()).status, 200);
  }

  const std::string good{data::kGoodCampaign};
  std::string adviceID;
};

TEST_F(CampaignBudget, AppliesOnceAndTheNextReviewWaits) {
  // Keeps one dashboard in the cache, so that the zero checked further down shows that the raise
  // dropped it.
  app->keepDashboard(7, CachedDash{});
  auto r = apply(adviceID, good);
  ASSERT_EQ(r.status, 200) << r.body;
  EXPECT_EQ(r.body, "{\"amount\":1200}\n");
  const auto calls = budgetCalls();
  ASSERT_EQ(calls.size(), 1u);
  EXPECT_EQ(Json::parse(calls[0].body),
            Json::parse(R"({"platform":"facebook","budget":{"amount":1200,"type":"daily"}})"));
  {
    EXPECT_TRUE(storedItem(adviceID, 2).Done);
    EXPECT_FALSE(storedItem(adviceID, 1).Done);
    const State s = state();
    ASSERT_EQ(s.Actions->size(), 1u);
    const Action& entry = s.Actions->back();
    EXPECT_EQ(entry.Kind, "budget");
    EXPECT_EQ(entry.CampaignID, good);
    EXPECT_EQ(entry.Name, "Tapis salon - prix");
    EXPECT_EQ(entry.Detail, "1000 → 1200");
  }
  EXPECT_EQ(app->dashboardsKept(), 0u);
  EXPECT_EQ(get("/api/advice").json()["advice"][0]["items"][2]["done"], true);

  // The item is Done by now, so the repeat is refused before anything is sent and the call count
  // stays at one.
  r = apply(adviceID, good);
  EXPECT_EQ(r.status, 400);
  EXPECT_EQ(r.error(), kStale);
  EXPECT_EQ(budgetCalls().size(), 1u);

  // A fresh review of the same campaign no longer says "scale" and offers no action, so running
  // the advisor again cannot stack a second raise straight away.
  const auto next = post("/api/advice/run", "").json();
  EXPECT_EQ(next["items"][2]["id"], good);
  EXPECT_EQ(next["items"][2]["verdict"], "wait_after_scale");
  EXPECT_TRUE(next["items"][2]["action"].is_null());
}

// The cap is compared with the new amount, not with the increase of 200: 1200 is refused under
// 1100 and under 1199.5, and passes at 1200.
TEST_F(CampaignBudget, DailyLimitIsChecked) {
  setDailyCap(1100);
  auto r = apply(adviceID, good);
  EXPECT_EQ(r.status, 400);
  EXPECT_EQ(r.error(), "الميزانية الجديدة (1200 DZD) أكثر من حدك اليومي (1100). غيّر الحد في الإعدادات إذا أردت.");
  EXPECT_TRUE(budgetCalls().empty());
  EXPECT_EQ(journalSize(), 0u);

  // Half a unit short still refuses. Rounding the cap to 1200 before comparing would let this
  // raise through. The message also has to keep the decimal.
  setDailyCap(1199.5);
  r = apply(adviceID, good);
  EXPECT_EQ(r.error(), "الميزانية الجديدة (1200 DZD) أكثر من حدك اليومي (1199.5). غيّر الحد في الإعدادات إذا أردت.");

  setDailyCap(1200);  // equal to the limit passes
  r = apply(adviceID, good);
  EXPECT_EQ(r.status, 200) << r.body;
  EXPECT_EQ(budgetCalls().size(), 1u);
}

TEST_F(CampaignBudget, OnlyAnOpenBudgetProposalIsApplied) {
  // Adds advice with the two items a real review does not supply here: an open pause, and a budget
  // raise from 7.5 to 9 that is already done.
  app->change([](Config&, State& s) {
    Advice a;
    a.ID = "handmade";
    a.Items.emplace(2);
    (*a.Items)[0].Facts.ID = "p";
    (*a.Items)[0].Action = ProposedAction{"pause", 0, 0, "", ""};
    (*a.Items)[1].Facts.ID = "s";
    (*a.Items)[1].Action = ProposedAction{"budget", 9, 7.5, "campaign", "s"};
    (*a.Items)[1].Done = true;
    s.Advice->push_back(a);
  });
  struct Case {
    std::string body;
    const char* error;
  };
  // A readable body that matches no open budget proposal is stale, and that includes "{}", whose
  // ids are simply missing. A wrongly typed id or a body of over 2100 bytes is refused as an
  // invalid request instead.
  const Case cases[] = {
      {Json{{"adviceId", "nope"}, {"campaignId", good}}.dump(), kStale},
      {Json{{"adviceId", adviceID}, {"campaignId", data::kPoorCampaign}}.dump(), kStale},  // a new ad is proposed
      {Json{{"adviceId", adviceID}, {"campaignId", "999"}}.dump(), kStale},
      {Json{{"adviceId", "handmade"}, {"campaignId", "p"}}.dump(), kStale},   // a pause
      {Json{{"adviceId", "handmade"}, {"campaignId", "s"}}.dump(), kStale},   // already applied
      {Json{{"adviceId", "handmade"}, {"campaignId", good}}.dump(), kStale},  // another advice's campaign
      {"{}", kStale},
      {R"({"adviceId":5})", "طلب غير صالح"},
      {R"({"adviceId":")" + std::string(2100, 'a') + R"("})", "طلب غير صالح"},
  };
  for (const auto& c : cases) {
    const auto r = post("/api/campaign/budget", c.body);
    EXPECT_EQ(r.status, 400) << c.body.substr(0, 60);
    EXPECT_EQ(r.error(), c.error) << c.body.substr(0, 60);
  }
  // Checked after the whole table: no refusal may reach Zernio or leave a journal entry.
  EXPECT_TRUE(budgetCalls().empty());
  EXPECT_EQ(journalSize(), 0u);
}

TEST_F(CampaignBudget, ZernioFailureLeavesTheProposalOpen) {
  // Only the next PUT fails. The second apply gets the fake's ordinary answer.
  fakes.zernio().script("PUT", "/ads/campaigns/" + good,
                        jsonAnswer(R"({"error":{"message":"Meta is unavailable"}})", 503));
  auto r = apply(adviceID, good);
  EXPECT_EQ(r.status, 502);
  EXPECT_NE(r.error().find("Meta is unavailable"), std::string::npos) << r.error();
  // The mark and the journal entry depend on Zernio accepting the raise, so a refused one stays
  // open and leaves no trace.
  EXPECT_FALSE(storedItem(adviceID, 2).Done);
  EXPECT_EQ(journalSize(), 0u);

  r = apply(adviceID, good);  // can be applied again
  EXPECT_EQ(r.status, 200) << r.body;
  EXPECT_EQ(journalSize(), 1u);
}

TEST_F(CampaignBudget, TheBudgetIsSentWithoutALock) {
  // Atomic because the handler sets them on the fake's thread while the test thread waits for the
  // reply.
  std::atomic<bool> muFree = false, cacheFree = false;
  fakes.zernio().scriptHandler("PUT", "/ads/campaigns/" + good, [&](const fakes::RecordedRequest&) {
    muFree = app->mutexFree();
    cacheFree = app->cacheMutexFree();
    return jsonAnswer("{}");
  });
  ASSERT_EQ(apply(adviceID, good).status, 200);
  EXPECT_TRUE(muFree);
  EXPECT_TRUE(cacheFree);
  EXPECT_EQ(budgetCalls().size(), 1u);
}

TEST_F(CampaignBudget, TwoRequestsAtOnceRaiseOnce) {
  // The first raise is held at Zernio until the second request has its
  // answer: a double click, or the page open in two windows.
  std::latch reached(1), released(1);
  // Only the first PUT is held. A second one sent by mistake would be answered at once and show up
  // in the count, instead of blocking the test.
  std::atomic<int> seen = 0;
  fakes.zernio().scriptHandler(
      "PUT", "/ads/campaigns/" + good,
      [&](const fakes::RecordedRequest&) {
        if (seen++ == 0) {
          reached.count_down();
          released.wait();
        }
        return jsonAnswer("{}");
      },
      -1);
  auto first = std::async(std::launch::async, [&] { return apply(adviceID, good); });
  // Makes sure the first raise is already at Zernio, so the second request meets a raise under way
  // and not one still to start.
  reached.wait();
  const auto second = apply(adviceID, good);
  // Must come after the second reply. Released earlier, the first raise could finish, and the Done
  // mark alone would explain the refusal.
  released.count_down();
  const auto firstReply = first.get();
  EXPECT_EQ(firstReply.status, 200) << firstReply.body;
  EXPECT_EQ(second.status, 400) << second.body;
  EXPECT_EQ(second.error(), kStale);
  EXPECT_EQ(budgetCalls().size(), 1u);
  EXPECT_EQ(journalSize(), 1u);
  EXPECT_TRUE(storedItem(adviceID, 2).Done);
}

// Three proposals name the same campaign. The last one still open wins: item 2 is done, so item 1
// is applied with 840.5, not item 0 with 800.
TEST_F(CampaignBudget, LastOpenProposalAtTheAdSetAndTheJournalCap) {
  const std::string poor(data::kPoorCampaign);
  app->change([&](Config&, State& s) {
    Advice a;
    a.ID = "handmade";
    a.Items.emplace(3);
    for (auto& item : *a.Items) {
      item.Facts.ID = poor;
      item.Facts.Name = "Robe ete - WhatsApp";
    }
    (*a.Items)[0].Action = ProposedAction{"budget", 800, 700, "adset", std::string(data::kPoorAdSet)};
    (*a.Items)[1].Action = ProposedAction{"budget", 840.5, 700, "adset", std::string(data::kPoorAdSet)};
    (*a.Items)[2].Action = ProposedAction{"budget", 900, 700, "adset", std::string(data::kPoorAdSet)};
    (*a.Items)[2].Done = true;
    s.Advice->push_back(a);
    s.Actions.emplace();
    for (int i = 0; i < 300; ++i) s.Actions->push_back(Action{now(), "launched", std::to_string(i), "", ""});
  });
  const auto r = apply("handmade", poor);
  ASSERT_EQ(r.status, 200) << r.body;
  EXPECT_EQ(r.body, "{\"amount\":840.5}\n");
  const auto calls = fakes.zernio().requests("PUT", "/ads/ad-sets/" + std::string(data::kPoorAdSet));
  ASSERT_EQ(calls.size(), 1u);
  EXPECT_EQ(Json::parse(calls[0].body)["budget"]["amount"], 840.5);
  // Applying one proposal closes the other open one for that campaign too, so the 800 of item 0
  // cannot be applied afterwards.
  for (std::size_t i = 0; i < 3; ++i) EXPECT_TRUE(storedItem("handmade", i).Done) << i;
  const State s = state();
  // The journal was full with entries "0" to "299". The new entry pushes out "0", so the front is
  // now "1" and the size stays 300.
  ASSERT_EQ(s.Actions->size(), 300u);
  EXPECT_EQ(s.Actions->front().CampaignID, "1");
  EXPECT_EQ(s.Actions->back().Detail, "700 → 840.5");
  EXPECT_EQ(s.Actions->back().CampaignID, poor);
}

}  // namespace
}  // namespace qa::testing
