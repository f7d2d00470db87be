// The dashboard and the campaign switch against the fake services.

#include <future>
#include <latch>

#include "app/last_dashboard.hpp"
#include "core/text.hpp"
#include "integration/support/app_fixture.hpp"
#include "zernio/ads.hpp"

namespace qa::testing {
namespace {

using fakes::jsonAnswer;
namespace data = fakes::data;

// Every test starts fully connected. Most of them count the requests the fake recorded, since that
// is how an answer from the cache is told from one built anew.
class Dashboard : public AppFixture {
 protected:
  void SetUp() override {
    // The base set-up comes first: connectEverything needs the app it creates.
    AppFixture::SetUp();
    connectEverything();
  }
  std::size_t calls(const char* method, const std::string& path) {
    return fakes.zernio().requests(method, path).size();
  }
  // Each build of a dashboard reads the tree once, so this number counts the builds. A switch of a
  // campaign the app did not create reads the tree too.
  std::size_t treeReads() { return calls("GET", "/ads/tree"); }
  void addOwnCampaign(const std::string& id) {
    app->change([&](Config&, State& s) {
      // The list is optional and unset until the first campaign, so it has to be created before
      // push_back. The last member, {}, leaves LaunchedAt at its zero value, meaning never
      // launched.
      if (!s.Campaigns) s.Campaigns.emplace();
      s.Campaigns->push_back(MyCampaign{id, "ad-" + id, "Own", "messenger", "", 500, "daily", now(), {}});
    });
  }
};

// A tree of one campaign per case; "metrics" and the rest as given.
std::string treeOf(const std::string& campaigns) { return R"({"campaigns":[)" + campaigns + "]}"; }

// Only 7 and 90 are taken from the query besides the default; any other text ends as 30 instead of
// an error.
TEST_F(Dashboard, EveryOtherDayCountMeansThirtyDays) {
  for (const std::string days : {"7", "90"}) {
    const auto j = get("/api/dashboard?days=" + days).json();
    EXPECT_EQ(j["days"], std::stoi(days));
    // The expected first day comes from the same dayRange the program has, so this checks that the
    // period asked for reaches the request.
    const auto range = dayRange(std::stoi(days), now());
    EXPECT_EQ(fakes.zernio().requests("GET", "/ads/tree").back().query("fromDate"), range.at("fromDate")[0]);
  }
  const std::size_t before = treeReads();
  // With "?days=&days=7" the empty first value counts and the second is ignored, so the answer
  // covers 30 days and not 7.
  for (const std::string query : {"?days=14", "?days=abc", "", "?days=30x", "?days=&days=7"}) {
    const auto r = get("/api/dashboard" + query);
    ASSERT_EQ(r.status, 200) << query;
    EXPECT_EQ(r.json()["days"], 30) << query;
  }
  // They all share the one 30-day entry.
  EXPECT_EQ(treeReads(), before + 1);
  EXPECT_EQ(fakes.zernio().requests("GET", "/ads/tree").back().query("fromDate"),
            dayRange(30, now()).at("fromDate")[0]);
}

// Entries are kept per period. The first request makes one call each for the tree, the timeline
// and the finance data; later ones are judged against those counts.
TEST_F(Dashboard, KeepsEachAnswerTwoMinutesUnlessAskedFresh) {
  const auto first = get("/api/dashboard?days=7");
  ASSERT_EQ(first.status, 200) << first.body;
  EXPECT_EQ(treeReads(), 1u);
  EXPECT_EQ(calls("GET", "/ads/timeline"), 1u);
  EXPECT_EQ(calls("GET", "/ads/accounts/finance"), 1u);

  EXPECT_EQ(get("/api/dashboard?days=7").body, first.body);
  // An empty "fresh" is no request for a rebuild, so this is still the kept answer.
  EXPECT_EQ(get("/api/dashboard?days=7&fresh=").body, first.body);
  EXPECT_EQ(treeReads(), 1u);

  // A forced rebuild replaces the entry.
  fakes.zernio().script("GET", "/ads/tree", jsonAnswer(treeOf(R"({"platformCampaignId":"555555","status":"active"})")));
  const auto fresh = get("/api/dashboard?days=7&fresh=1").json();
  EXPECT_EQ(treeReads(), 2u);
  ASSERT_EQ(fresh["campaigns"].size(), 1u);
  // A plain request now gets the rebuilt answer, which shows that the forced build was stored and
  // not only sent.
  EXPECT_EQ(get("/api/dashboard?days=7").json(), fresh);

  // Older than two minutes: built again.
  {
    // Ages the entry instead of waiting: a copy is taken, its time moved back, and the copy stored
    // again under the same period.
    auto entry = app->cachedDashboard(7);
    ASSERT_TRUE(entry);
    // One second past the limit of 120, so the entry counts as too old.
    entry->at -= std::chrono::seconds(121);
    app->keepDashboard(7, *entry);
  }
  get("/api/dashboard?days=7");
  EXPECT_EQ(treeReads(), 3u);
}

// The tree is the one part a dashboard cannot do without: when it fails, the whole request fails
// with the service's words.
TEST_F(Dashboard, AFailedTreeAnswers502AndKeepsTheOlderAnswer) {
  const auto before = get("/api/dashboard");
  ASSERT_EQ(before.status, 200);
  fakes.zernio().script("GET", "/ads/tree", jsonAnswer(R"({"error":"tree down"})", 500));
  // Without fresh=1 the entry from the first request would answer and the scripted failure would
  // never be reached.
  const auto failed = get("/api/dashboard?fresh=1");
  EXPECT_EQ(failed.status, 502);
  EXPECT_EQ(failed.error(), "tree down");
  // A failed rebuild must not throw away the entry that was there; the next plain request still
  // gets it.
  EXPECT_EQ(get("/api/dashboard").body, before.body);
}

TEST_F(Dashboard, TimelineAndFinanceFailuresLeaveThemOut) {
  // The timeline and the finance data are extras: when either fails, the campaigns are still sent.
  fakes.zernio().script("GET", "/ads/timeline", jsonAnswer(R"({"error":"x"})", 500));
  fakes.zernio().script("GET", "/ads/accounts/finance", jsonAnswer(R"({"error":"x"})", 503));
  const auto r = get("/api/dashboard");
  ASSERT_EQ(r.status, 200) << r.body;
  const auto j = r.json();
  // The two gaps look different to the client: a missing timeline is an empty array, missing
  // finance data is null.
  EXPECT_EQ(j["timeline"], Json::array());
  EXPECT_TRUE(j["finance"].is_null());
  EXPECT_FALSE(j["campaigns"].empty());
  // Cached like any other answer.
  EXPECT_EQ(get("/api/dashboard").body, r.body);
  EXPECT_EQ(treeReads(), 1u);
}

// Pins how raw numbers are read and rounded, which of several counters wins, and which campaigns
// are left out.
TEST_F(Dashboard, CampaignEntriesAndDayRows) {
  addOwnCampaign("200000000000002");
  // Numbers arrive as text, as fractions or not at all, as the service may send them. Each
  // campaign stands for one rule, and the checks below follow the same order.
  fakes.zernio().script("GET", "/ads/tree", jsonAnswer(treeOf(R"(
      {"platformCampaignId":"200000000000001","campaignName":"Half cent","status":"active","platformCampaignStatus":"ACTIVE",
       "adCount":2,"budget":{"amount":"1500","type":"daily"},
       "campaignIssuesInfo":[{"error_summary":"   ","error_message":"Ad rejected"},{"error_summary":"","error_message":" "}],
       "metrics":{"spend":"2.125","impressions":"1234.9","reach":99.99,"clicks":"7",
                  "funnel":{"messagingConversationsStarted":0},"actions":{"messaging_conversation_started_7d":"4"}}},
      {"platformCampaignId":"200000000000002","campaignName":"Thirds","status":"paused",
       "metrics":{"spend":100,"funnel":{"messagingConversationsStarted":"3.9"},"actions":{"messaging_conversation_started_7d":50}}},
      {"platformCampaignId":"200000000000003","campaignName":"Onsite wins","status":"active",
       "metrics":{"spend":40,"actions":{"onsite_conversion.messaging_conversation_started_7d":0,"messaging_conversation_started_7d":9}}},
      {"platformCampaignId":"200000000000004","campaignName":"Gone","status":"deleted"},
      {"platformCampaignId":"","campaignName":"No id","status":"active"},
      {"platformCampaignId":"200000000000005","campaignName":"Capital","status":"Deleted"})")));
  fakes.zernio().script("GET", "/ads/timeline", jsonAnswer(R"({"rows":[
      {"date":"2025-03-01","spend":"0.125","impressions":"500.5","reach":40,"clicks":3,
       "actions":{"onsite_conversion.messaging_conversation_started_7d":2}},
      {"date":"2025-03-02","spend":0,"funnel":{"messagingConversationsStarted":5}}]})"));

  const auto j = get("/api/dashboard").json();
  EXPECT_EQ(j["currency"], "DZD");
  EXPECT_EQ(j["target"], 120);
  EXPECT_EQ(j["cap"], 2000);
  EXPECT_EQ(j["finance"]["funding"], std::string(data::kFunding));
  EXPECT_EQ(j["finance"]["spendCap"], nullptr);

  // Six campaigns went in. The one with status "deleted" and the one with an empty id are left
  // out, so four remain.
  const auto& list = j["campaigns"];
  ASSERT_EQ(list.size(), 4u) << list.dump();
  // Worked through: a spend of 2.125 rounds to 2.13, while 1234.9 impressions and a reach of 99.99
  // lose their fractions. The funnel counter is 0, so the action counter of 4 is used, and 2.125 /
  // 4 = 0.53125 gives 0.53. A blank error summary yields to its message; an issue with both blank
  // disappears. Comparing text makes the key order count as well.
  EXPECT_EQ(list[0].dump(), Json::parse(R"({"id":"200000000000001","name":"Half cent","status":"active",
      "platformStatus":"ACTIVE","issues":["Ad rejected"],"budget":{"amount":1500,"type":"daily"},"ads":2,"spend":2.13,
      "impressions":1234,"reach":99,"clicks":7,"conversations":4,"fromApp":false,"costPerConversation":0.53})")
                                .dump());
  // Keys keep their order on the wire.
  const auto body = get("/api/dashboard").body;
  EXPECT_LT(body.find("\"platformStatus\""), body.find("\"issues\""));
  EXPECT_LT(body.find("\"fromApp\""), body.find("\"costPerConversation\""));

  EXPECT_EQ(list[1]["id"], "200000000000002");
  // The tree does not say who created a campaign. This one is marked because its id is in the
  // app's own list, put there by addOwnCampaign.
  EXPECT_EQ(list[1]["fromApp"], true);
  EXPECT_EQ(list[1]["conversations"], 3);  // the funnel wins; fraction dropped
  // 100 / 3 rounded to cents. With the unrounded 3.9 it would have been 25.64.
  EXPECT_EQ(list[1]["costPerConversation"], 33.33);
  // Fields the service did not send are null here, not an empty list or a zero budget.
  EXPECT_TRUE(list[1]["issues"].is_null());
  EXPECT_TRUE(list[1]["budget"].is_null());

  EXPECT_EQ(list[2]["conversations"], 0);  // the onsite counter wins even at 0
  // With no conversations there is nothing to divide by, so the key is left out instead of being 0
  // or null.
  EXPECT_FALSE(list[2].contains("costPerConversation"));
  EXPECT_EQ(list[3]["id"], "200000000000005");  // only the exact word "deleted" hides

  // Day rows follow the same rules: 0.125 rounds to 0.13 and 500.5 is cut to 500. Reach is not
  // passed on, and counters missing on the second day become 0.
  EXPECT_EQ(j["timeline"], Json::parse(R"([
      {"date":"2025-03-01","spend":0.13,"impressions":500,"clicks":3,"conversations":2},
      {"date":"2025-03-02","spend":0,"impressions":0,"clicks":0,"conversations":5}])"));
}

TEST_F(Dashboard, AdsEndpointsAnswer409UntilSetUp) {
  // The page id alone is enough: without it the set-up counts as unfinished, although the ad
  // account and the keys are still stored.
  app->change([](Config& c, State&) { c.PageID.clear(); });
  const std::size_t before = fakes.zernio().requests().size();
  // The switch request is not even JSON, yet it gets 409 and not 400: the set-up is checked before
  // the body is looked at.
  for (const auto& r : {get("/api/dashboard"), post("/api/campaign/status", "not json"),
                        call("POST", "/api/media/upload?kind=image", "\xFF\xD8\xFF", "application/octet-stream")}) {
    EXPECT_EQ(r.status, 409);
    EXPECT_EQ(r.error(), "أكمل ربط الحساب الإعلاني والصفحة أولًا.");
  }
  // The refusal is decided from the stored settings alone, without asking the service.
  EXPECT_EQ(fakes.zernio().requests().size(), before);
}

// ---- The last numbers while Zernio cannot be reached ----------------------------------

// No answer at all: the connection closes.
fakes::Answer dropped() {
  fakes::Answer a;
  a.drop = true;
  return a;
}

std::string fileText(const std::filesystem::path& file) {
  // Binary mode keeps the bytes as they are, since the callers compare whole files. A file that
  // cannot be opened gives an empty string.
  std::ifstream in(file, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

TEST_F(Dashboard, UnreachableZernioAnswers502WithTheLastNumbersOfThatPeriod) {
  // These two moments enclose the good read, so the time sent with the last numbers can be checked
  // without knowing it exactly.
  const Instant before = now();
  const auto good = get("/api/dashboard?days=7");
  ASSERT_EQ(good.status, 200);
  const Instant after = now();
  // Copied before the failure, so the comparison further down shows whether it touched either
  // record.
  const std::string config = fileText(dir / "config.json");
  const std::string stateText = fileText(dir / "state.json");

  // Dropped for every attempt, not just one, since the client may try again after a closed
  // connection.
  fakes.zernio().script("GET", "/ads/tree", dropped(), -1);
  // fresh=1 passes over the two-minute entry; otherwise that would answer with 200.
  const auto failed = get("/api/dashboard?days=7&fresh=1");
  EXPECT_EQ(failed.status, 502);
  auto j = failed.json();
  EXPECT_EQ(j["error"], "تعذّر الاتصال بـ Zernio. تحقق من الإنترنت وأعد المحاولة.");
  ASSERT_TRUE(j.contains("last")) << failed.body;
  const auto at = parseInstant(j["last"]["at"].get<std::string>());
  ASSERT_TRUE(at);
  EXPECT_GE(*at, before);
  EXPECT_LE(*at, after);
  // The time is the one key added to the kept answer. Once it is taken out, the rest must equal
  // what the good request got.
  j["last"].erase("at");
  EXPECT_EQ(j["last"], good.json());
  // The answer's keys keep their order, the time comes after them.
  EXPECT_LT(failed.body.find("\"error\""), failed.body.find("\"days\""));
  EXPECT_LT(failed.body.find("\"campaigns\""), failed.body.find("\"timeline\""));
  EXPECT_LT(failed.body.find("\"cap\""), failed.body.find("\"at\""));

  // A period never read has nothing to show.
  EXPECT_FALSE(get("/api/dashboard?days=90").json().contains("last"));

  // The numbers are in a file of their own, written whole; the two records
  // were not touched.
  EXPECT_TRUE(std::filesystem::exists(dir / "dashboard-cache.json"));
  // A leftover temporary file would mean that the write was not finished by its rename.
  EXPECT_FALSE(std::filesystem::exists(dir / "dashboard-cache.json.tmp"));
  EXPECT_EQ(fileText(dir / "config.json"), config);
  EXPECT_EQ(fileText(dir / "state.json"), stateText);

  // A program started again while the internet is still down has them too.
  Settings s;
  // The new app shares the data folder and the fake, which still drops every tree request.
  s.zernioBase = fakes.zernio().base();
  auto restarted = NewApp(dir, s);
  ASSERT_TRUE(restarted);
  // The first app and all it held in memory are gone from here on, so the numbers can only come
  // from the file.
  app = std::move(*restarted);
  app->token = std::string(64, 'f');
  app->port = "4321";
  // The routes have to be taken again, because the old handler belonged to the app just replaced.
  handler = app->routes();
  // The time is compared too: it stays the moment of the original read, not that of the restart.
  EXPECT_EQ(get("/api/dashboard?days=7").json()["last"], failed.json()["last"]);

  // Another ad account's numbers are never shown.
  app->change([](Config& c, State&) { c.AdAccountID = "act_1000000000001"; });
  const auto other = get("/api/dashboard?days=7");
  // The kept numbers carry the id of their ad account. After the change it no longer matches, so
  // only the error is sent.
  EXPECT_EQ(other.status, 502);
  EXPECT_FALSE(other.json().contains("last"));
}

TEST_F(Dashboard, ARefusalOrARateLimitAnswersOnlyTheError) {
  // There must be numbers to show first, or their absence below would prove nothing.
  ASSERT_EQ(get("/api/dashboard").status, 200);
  const struct {
    const char* what;
    fakes::Answer answer;
    const char* error;
  } cases[] = {
      {"refused key", jsonAnswer(R"({"error":"Invalid API key"})", 401),
       "المفتاح غير صحيح. تأكد أنك نسخته كاملًا من Zernio."},
      {"rate limit",
       [] {
         // The seconds in the Retry-After header end up in the sentence the owner reads, here 30.
         auto a = jsonAnswer(R"({"error":"slow down"})", 429);
         a.headers = {{"Retry-After", "30"}};
         return a;
       }(),
       "بلغ Zernio حدّه مؤقتًا. أعد المحاولة بعد 30 ثانية."},
      {"Zernio's own error", jsonAnswer(R"({"error":"tree down"})", 500), "tree down"},
  };
  for (const auto& c : cases) {
    fakes.zernio().script("GET", "/ads/tree", c.answer);
    // fresh=1 is needed in each round, since the first good answer is still young enough to be
    // served.
    const auto r = get("/api/dashboard?fresh=1");
    EXPECT_EQ(r.status, 502) << c.what;
    // Comparing the whole body also shows that no "last" came along.
    EXPECT_EQ(r.json(), Json({{"error", c.error}})) << c.what;
  }
}

// Only a failure for want of a connection brings the last numbers: a refusal
// or a rate limit is an answer the owner has to act on, wherever in the chain
// of errors it sits. (A deadline of 90 s is not waited for here.)
TEST(LastDashboard, ReadsFailedForWantOfAConnection) {
  // An error that carries an HTTP status means that the service did answer, whatever the status
  // is.
  const auto refusal = [](int status) {
    HTTPError e;
    e.status = status;
    return Error::http(e);
  };
  // The wrapped cases make sure that the whole chain is searched and not just the outermost error.
  // A 503 is still an answer from the service, so it does not count as unreachable.
  const struct {
    const char* what;
    Error err;
    bool unreachable;
  } cases[] = {
      {"no connection", Error(R"(Get "https://zernio.com/api/v1/ads/tree": Couldn't connect to server)"), true},
      {"deadline", Error::deadlineExceeded(), true},
      {"deadline inside a wrapper", Error::wrap("tree: ", Error::deadlineExceeded()), true},
      {"not Zernio's answer (a captive portal)", Error("decode Zernio answer: syntax error"), true},
      {"refused key", refusal(401), false},
      {"Zernio's own error inside a wrapper", Error::wrap("tree: ", refusal(503)), false},
      {"rate limit", Error::rateLimited(RateLimited{"Zernio", std::chrono::seconds(30)}), false},
  };
  for (const auto& c : cases) EXPECT_EQ(unreachable(c.err), c.unreachable) << c.what;
}

// No dashboard was read before in this test, so a "last" could only come from the broken file.
TEST_F(Dashboard, ABrokenCopyOnDiskShowsNothingAndIsWrittenAfresh) {
  // In turn: an empty file, JSON cut short, an array in place of an object, a time that cannot be
  // read, and an answer that is not an object. Each must count as having nothing kept, without
  // failing the request in another way.
  for (const char* broken :
       {"", "{", "[1]", R"({"30":{"adAccountId":"act_2718281828459045","at":"yesterday","answer":{}}})",
        R"({"30":{"adAccountId":"act_2718281828459045","at":"2025-03-01T10:00:00+01:00","answer":7}})"}) {
    std::ofstream(dir / "dashboard-cache.json", std::ios::binary) << broken;
    // Dropped every time: the client may send again on a fresh connection.
    fakes.zernio().script("GET", "/ads/tree", dropped(), -1);
    const auto r = get("/api/dashboard?fresh=1");
    EXPECT_EQ(r.status, 502) << broken;
    EXPECT_FALSE(r.json().contains("last")) << broken;
  }
  // Removes the standing drops, so that the next read succeeds and replaces the broken file.
  fakes.zernio().clear();
  ASSERT_EQ(get("/api/dashboard?fresh=1").status, 200);
  const auto kept = Json::parse(fileText(dir / "dashboard-cache.json"));
  // Entries are keyed by the day count as text, and each names the ad account it belongs to.
  EXPECT_EQ(kept["30"]["adAccountId"], std::string(data::kAdAccountId));
  EXPECT_EQ(kept["30"]["answer"]["days"], 30);
}

// ---- The switch ---------------------------------------------------------------------

TEST_F(Dashboard, SwitchRefusesBadRequestsBeforeAnyOutsideCall) {
  const std::size_t before = fakes.zernio().requests().size();
  const std::string good(data::kGoodCampaign);
  // Ids first: four digits are too few, then a letter, a leading blank, and 31 digits, which are
  // too many. After them come a status in the wrong case, an unknown status, an id sent as a
  // number, a body that is too long, and an array.
  for (const std::string& body : std::vector<std::string>{
           R"({"id":"1234","status":"active"})",
           R"({"id":"12a45","status":"active"})",
           R"({"id":" 12345","status":"active"})",
           R"({"id":"1234567890123456789012345678901","status":"active"})",
           R"({"id":")" + good + R"(","status":"Active"})",
           R"({"id":")" + good + R"(","status":"deleted"})",
           R"({"id":)" + good + R"(,"status":"active"})",
           R"({"id":")" + good + R"(","status":"active","name":")" + std::string(2100, 'x') + R"("})",
           "[1]",
       }) {
    const auto r = post("/api/campaign/status", body);
    EXPECT_EQ(r.status, 400) << body.substr(0, 80);
    EXPECT_EQ(r.error(), "طلب غير صالح");
  }
  // None of these requests may cost a call, not even the tree read that looks a campaign up.
  EXPECT_EQ(fakes.zernio().requests().size(), before);
  EXPECT_EQ(post("/api/campaign/status", R"({"id":"12345","status":"paused"})").status, 404);  // 5 digits pass
}

TEST_F(Dashboard, SwitchOfACampaignOutsideTheAccountIs404WithoutAChange) {
  auto r = post("/api/campaign/status", R"({"id":"999999999","status":"active"})");
  EXPECT_EQ(r.status, 404);
  EXPECT_EQ(r.error(), "هذه الحملة ليست في حسابك الإعلاني.");
  // The look-up reads the tree of the 30-day period, whatever period the dashboard was showing.
  EXPECT_EQ(fakes.zernio().requests("GET", "/ads/tree").back().query("fromDate"),
            dayRange(30, now()).at("fromDate")[0]);

  // A tree that cannot be read proves nothing either.
  fakes.zernio().script("GET", "/ads/tree", jsonAnswer(R"({"error":"down"})", 500));
  // This campaign is in the account, but without a readable tree that cannot be confirmed, so the
  // switch is refused as for a stranger's campaign.
  r = post("/api/campaign/status", Json{{"id", std::string(data::kGoodCampaign)}, {"status", "paused"}}.dump());
  EXPECT_EQ(r.status, 404);
  // Neither refusal sent a change or wrote to the journal, which stays unset and not merely empty.
  EXPECT_TRUE(fakes.zernio().requests("PUT", "/ads/campaigns/" + std::string(data::kGoodCampaign) + "/status").empty());
  EXPECT_FALSE(state().Actions.has_value());
}

TEST_F(Dashboard, SwitchChangesMetaJournalsAndEmptiesTheCache) {
  const std::string id(data::kPausedCampaign);
  get("/api/dashboard?days=7");
  get("/api/dashboard?days=90");
  // After trimming, 250 x and one two-byte letter remain; the journal cuts that to 200 code
  // points, so only x are left.
  const std::string name = "  " + std::string(250, 'x') + "\xD8\xB9  ";  // 251 code points inside blanks
  const auto r = post("/api/campaign/status", Json{{"id", id}, {"status", "active"}, {"name", name}}.dump());
  ASSERT_EQ(r.status, 200) << r.body;
  EXPECT_EQ(r.json(), Json({{"ok", true}}));

  const auto put = fakes.zernio().requests("PUT", "/ads/campaigns/" + id + "/status");
  ASSERT_EQ(put.size(), 1u);
  EXPECT_EQ(Json::parse(put[0].body)["status"], "active");
  // The switch empties the entries of both periods read above, since each of them shows the old
  // status.
  EXPECT_EQ(app->dashboardsKept(), 0u);

  const auto s = state();
  // The journal is optional and unset until the first action, so it is tested before its size is
  // read.
  ASSERT_TRUE(s.Actions && s.Actions->size() == 1);
  const Action& a = s.Actions->front();
  // The journal has its own words: a switch to "active" is recorded as "launched".
  EXPECT_EQ(a.Kind, "launched");
  EXPECT_EQ(a.CampaignID, id);
  EXPECT_EQ(a.Name, std::string(200, 'x'));
  EXPECT_EQ(a.Detail, "");
  // Written to disk at once.
  std::ifstream in(dir / "state.json");
  const auto onDisk = Json::parse(in);
  EXPECT_EQ(onDisk["actions"][0]["kind"], "launched");
  // An empty detail is left out of the file instead of being written as an empty string.
  EXPECT_FALSE(onDisk["actions"][0].contains("detail"));
}

TEST_F(Dashboard, AReadThatStartedBeforeAChangeIsNotKept) {
  // The read's tree is held at Zernio while the owner switches a campaign:
  // its numbers are from before the switch, so they are sent but not kept.
  const std::string id(data::kPausedCampaign);
  // The first latch tells the test that the read has arrived at the service; the second keeps it
  // there until the switch is done. Together they fix the order without any sleeping.
  std::latch reached(1), released(1);
  // The handler serves one request only. That matters: the switch looks the campaign up in the
  // tree as well, and with this handler it would wait for a release that comes only after it.
  fakes.zernio().scriptHandler("GET", "/ads/tree", [&](const fakes::RecordedRequest&) {
    reached.count_down();
    released.wait();
    return jsonAnswer(treeOf(R"({"platformCampaignId":"555555","status":"paused"})"));
  });
  // The launch policy has to be async. A deferred call would start only at read.get(), and
  // reached.wait() would then never return.
  auto read = std::async(std::launch::async, [&] { return get("/api/dashboard?days=7"); });
  reached.wait();
  // The switch completes, and empties the cache, while the older read is still waiting for its
  // tree.
  ASSERT_EQ(post("/api/campaign/status", Json{{"id", id}, {"status", "active"}, {"name", "x"}}.dump()).status, 200);
  released.count_down();
  const auto old = read.get();
  ASSERT_EQ(old.status, 200) << old.body;
  EXPECT_EQ(old.json()["campaigns"][0]["id"], "555555");
  // Keeping the late answer would bring the status from before the switch back for two minutes.
  EXPECT_EQ(app->dashboardsKept(), 0u);

  // The next read asks Zernio again, and that answer is kept.
  const std::size_t before = treeReads();
  // Nothing was kept, so this request has to build the dashboard again, and with no change in
  // between its answer stays.
  const auto next = get("/api/dashboard?days=7");
  EXPECT_EQ(treeReads(), before + 1);
  EXPECT_NE(next.body, old.body);
  EXPECT_EQ(app->dashboardsKept(), 1u);
}

TEST_F(Dashboard, ARefusedSwitchJournalsNothing) {
  const std::string id(data::kGoodCampaign);
  // The campaign is found in the tree, so the request gets as far as the change itself, and that
  // is refused.
  fakes.zernio().script("PUT", "/ads/campaigns/" + id + "/status", jsonAnswer(R"({"error":"not allowed"})", 400));
  const auto r = post("/api/campaign/status", Json{{"id", id}, {"status", "paused"}}.dump());
  // The service's 400 does not pass through: to the client a refusal outside is a 502 with the
  // service's words.
  EXPECT_EQ(r.status, 502);
  EXPECT_EQ(r.error(), "not allowed");
  EXPECT_FALSE(state().Actions.has_value());
}

// A campaign the app created is recognised from its own list, so a switch works even when the
// account's tree does not show it.
TEST_F(Dashboard, OwnCampaignsAreKnownAtOnceAndKeepTheirFirstLaunch) {
  const std::string id = "120210000000009999";  // not in the account's tree
  addOwnCampaign(id);
  // The fake keeps statuses only for campaigns it knows; any answer will do.
  fakes.zernio().script("PUT", "/ads/campaigns/" + id + "/status", jsonAnswer(R"({"success":true})"), -1);
  const auto switchTo = [&](const char* status) {
    return post("/api/campaign/status", Json{{"id", id}, {"status", status}, {"name", "Own"}}.dump()).status;
  };
  // The first switch is a pause, to show that only a switch to active sets the launch time.
  ASSERT_EQ(switchTo("paused"), 200);
  EXPECT_EQ(treeReads(), 0u);
  EXPECT_TRUE(isZero(state().Campaigns->front().LaunchedAt));

  ASSERT_EQ(switchTo("active"), 200);
  const Instant first = state().Campaigns->front().LaunchedAt;
  EXPECT_FALSE(isZero(first));
  ASSERT_EQ(switchTo("paused"), 200);
  ASSERT_EQ(switchTo("active"), 200);
  // A later launch must not move the time: it records when the campaign first ran, not when it was
  // last switched on.
  EXPECT_EQ(state().Campaigns->front().LaunchedAt, first);

  std::vector<std::string> kinds;
  // A named copy is needed: looping over *state().Actions would read from a temporary that is
  // already gone.
  const State s = state();
  for (const auto& a : *s.Actions) kinds.push_back(a.Kind);
  // Each switch is recorded, repeated ones too, with the oldest first.
  EXPECT_EQ(kinds, (std::vector<std::string>{"paused", "launched", "paused", "launched"}));
  EXPECT_EQ(treeReads(), 0u);
}

TEST_F(Dashboard, TheJournalKeepsTheNewest300) {
  app->change([](Config&, State& s) {
    s.Actions.emplace();
    // Fills the journal to its limit, with the ids "0" to "299" in order of age.
    for (int i = 0; i < 300; ++i) s.Actions->push_back(Action{now(), "paused", std::to_string(i), "old", ""});
  });
  ASSERT_EQ(
      post("/api/campaign/status", Json{{"id", std::string(data::kGoodCampaign)}, {"status", "paused"}}.dump()).status,
      200);
  const auto s = state();
  ASSERT_EQ(s.Actions->size(), 300u);
  // The new entry would be number 301, so the oldest, "0", is dropped and "1" moves to the front.
  // The length stays 300.
  EXPECT_EQ(s.Actions->front().CampaignID, "1");
  EXPECT_EQ(s.Actions->back().CampaignID, std::string(data::kGoodCampaign));
}

}  // namespace
}  // namespace qa::testing
