// Review runs (daily, by hand, or a question), the daily loop, and the advice
// handlers of the local API.

#include <future>
#include <set>

#include "advisor/review.hpp"
#include "advisor/rules.hpp"
#include "app/app.hpp"
#include "core/log.hpp"
#include "core/text.hpp"
#include "platform/platform.hpp"
#include "server/json_io.hpp"

namespace qa {

using namespace std::chrono_literals;

namespace {

// Covers a whole run: the Zernio reads and the model call share this one limit.
constexpr auto kReviewDeadline = 180s;
constexpr auto kDailyLook = 60s;
constexpr auto kDailyRetry = 30min;
constexpr int kDailyHour = 10;

int localHour(Instant t) {
  const auto secs = std::chrono::floor<std::chrono::seconds>(t);
  return platform::localTime(static_cast<std::time_t>(secs.time_since_epoch().count())).fields.tm_hour;
}

struct AskForm {
  std::string Question;
};
void fromJson(const Json& j, AskForm& f) {
  jsonio::requireObject(j, "question");
  jsonio::read(j, "question", f.Question);
}

}  // namespace

// Copies what it needs under the mutex, makes the outside calls without it, then takes it again to
// store the advice. A failed tree read ends the run with nothing stored.
Result<Advice> App::runReview(const Context& ctx, const std::string& source, const std::string& question) {
  struct Start {
    Config c;
    std::set<std::string> raised;
  };
  std::optional<Start> start =
      changeFlags([&](const Config& cfg, const State& state, RunFlags& run) -> std::optional<Start> {
        // Only a daily run gives way to one in progress; a manual run or a question goes ahead.
        // dailyLoop tests the flag too, but in an earlier locked step, so a run may have begun in
        // between.
        if (run.reviewing && source == "daily") return std::nullopt;
        run.reviewing = true;
        // Configuration and recent raises are taken in one locked step, so they belong to the same
        // moment.
        return Start{cfg, scaledSince(state, localDaysBefore(advisorTiming.clock(), 3))};
      });
  if (!start) return fail("already running");
  const Config& c = start->c;
  // Every run clears the flag when it ends, whatever happened, after its
  // advice is stored.
  struct Done {
    App& app;
    ~Done() {
      app.changeFlags([](RunFlags& run) { run.reviewing = false; });
    }
  } done{*this};

  const Context deadline = ctx.withTimeout(kReviewDeadline);
  const Ads client = ads(c);
  // The finance record does not depend on the tree, so both wait on Zernio
  // together. When the tree fails the run ends, and the finance read is
  // called off.
  const Context financeCtx = deadline.withCancel();
  // The lambda borrows client and financeCtx. The future is declared after them and its destructor
  // waits for the thread, so both outlive the read on every return.
  auto financeRead = std::async(std::launch::async, [&] { return client.Finance(financeCtx); });
  auto campaigns = client.Tree(deadline, kReviewDays, true);
  if (!campaigns) {
    // Returning waits for the finance thread, so cancelling first keeps a failed tree from being
    // held up by it.
    financeCtx.cancel();
    return fail(std::move(campaigns).error());
  }
  std::optional<Finance> finance;
  // A failed finance read is not an error of the run; the review goes ahead without the record.
  if (auto f = financeRead.get()) finance = std::move(*f);

  Advice advice =
      review(deadline, gemini(c), *campaigns, finance, start->raised, c, source, question, advisorTiming.clock());
  // Manual runs and questions hand their advice straight to the requester, so only daily ones
  // start unseen.
  advice.Seen = source != "daily";
  change([&](Config&, State& state) {
    // Set in the same step that stores the advice, so a failed run leaves the day open for another
    // try.
    if (source == "daily") state.LastDaily = localDate(advisorTiming.clock());
    if (!state.Advice) state.Advice.emplace();
    auto& stored = *state.Advice;
    stored.push_back(advice);
    // New entries go to the back, so the oldest are dropped: 41 entries lose the first.
    if (stored.size() > kMaxAdvice) stored.erase(stored.begin(), stored.end() - kMaxAdvice);
  });
  return advice;
}

void App::dailyLoop(const Context& ctx) {
  for (;;) {
    const bool goOn = advisorTiming.wait ? advisorTiming.wait(ctx, kDailyLook) : waitOrEnd(ctx, kDailyLook);
    if (!goOn || ctx.done()) return;
    const bool start = changeFlags([&](const Config& cfg, const State& state, RunFlags& run) {
      const Instant t = advisorTiming.clock();
      // The hour is a lower bound, so a program started at 15:00 still reviews that day, while one
      // started at 8:00 waits until 10:00.
      const bool due = cfg.configured() && localDate(t) != state.LastDaily && localHour(t) >= kDailyHour;
      // A zero dailyTry means no try yet in this run of the program. After a failed try at 10:00,
      // the next has to come later than 10:30.
      if (!due || run.reviewing || (!isZero(run.dailyTry) && t - run.dailyTry <= kDailyRetry)) return false;
      // Noted before the run and in the same locked step as the test, so a failed run also counts
      // as a try.
      run.dailyTry = t;
      return true;
    });
    if (!start) continue;
    if (auto advice = runReview(ctx, "daily", ""); !advice) log::line("daily review: " + advice.error().message());
  }
}

void App::handleAdvice(ServerRequest&, ServerResponse& res) {
  // List and flag are read in one locked step and so agree; the response is written after the
  // mutex is released. Newest advice comes first.
  const OrderedJson answer = read([](const Config&, const State& state, const RunFlags& run) {
    OrderedJson list = OrderedJson::array();
    if (state.Advice) {
      for (auto it = state.Advice->rbegin(); it != state.Advice->rend(); ++it) list.push_back(toJson(*it));
    }
    OrderedJson j;
    j["advice"] = std::move(list);
    j["reviewing"] = run.reviewing;
    return j;
  });
  writeJSON(res, 200, answer);
}

void App::handleAdviceRun(ServerRequest& req, ServerResponse& res) {
  if (!requireAds(res)) return;
  auto advice = runReview(req.ctx, "manual", "");
  if (!advice) return writeError(res, 502, problem("Zernio", advice.error()));
  writeJSON(res, 200, toJson(*advice));
}

void App::handleAdviceAsk(ServerRequest& req, ServerResponse& res) {
  if (!requireAds(res)) return;
  AskForm body;
  if (!decode(res, req, 8192, body)) return;
  // A blank question is refused here, before it can cost a Zernio read and a model call.
  if (trim(body.Question).empty()) return writeError(res, 400, "اكتب سؤالك.");
  auto advice = runReview(req.ctx, "question", body.Question);
  if (!advice) return writeError(res, 502, problem("Zernio", advice.error()));
  writeJSON(res, 200, toJson(*advice));
}

void App::handleAdviceSeen(ServerRequest&, ServerResponse& res) {
  // Goes through change, so the marks reach the disk and survive a restart.
  change([](Config&, State& state) {
    if (state.Advice) {
      for (auto& a : *state.Advice) a.Seen = true;
    }
  });
  OrderedJson j;
  j["ok"] = true;
  writeJSON(res, 200, j);
}

}  // namespace qa
