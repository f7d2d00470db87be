/*
 * Carries a new executable's trial from its record to its outcome through small files in the data
 * folder. The record is written first, the new copy leaves a marker once it serves, and the
 * watcher polls for that marker and for the end of the process. The watcher then stores the
 * outcome, after a failure also restoring the previous file and refusing the version, and removes
 * the record. Removing it comes after storing the outcome because waitForTrialEnd takes a missing
 * record to mean that the trial is decided.
 */
#include "update/trial.hpp"

#include <algorithm>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <thread>

#include "core/json.hpp"
#include "core/text.hpp"
#include "platform/platform.hpp"
#include "update/update.hpp"

namespace qa {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

namespace {

fs::path trialFile(const fs::path& dir) { return dir / "update-trial.json"; }
fs::path servedFile(const fs::path& dir) { return dir / "update-served"; }
fs::path outcomeFile(const fs::path& dir) { return dir / "update-outcome.json"; }
fs::path refusedFile(const fs::path& dir) { return dir / "update-refused.json"; }

constexpr std::size_t kReasonLimit = 200;

// A file that is missing, does not parse or holds something other than an object reads as nothing,
// so callers treat a damaged file like an absent one.
std::optional<Json> readObject(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return std::nullopt;
  const std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  auto j = parseJson(text);
  if (!j || !j->is_object()) return std::nullopt;
  return std::move(*j);
}

std::string textAt(const Json& j, const char* key) {
  const auto it = j.find(key);
  return it != j.end() && it->is_string() ? it->get<std::string>() : std::string();
}

// The replace handler turns broken UTF-8 into U+FFFD; the strict default would throw, and a reason
// may carry a system's error text.
Status writeObject(const fs::path& path, const OrderedJson& j) {
  return platform::writeFileDurably(path, j.dump(-1, ' ', false, OrderedJson::error_handler_t::replace));
}

// At most 200 bytes, never cutting a character in two.
std::string shortReason(std::string reason) {
  if (reason.size() <= kReasonLimit) return reason;
  // With a two-byte character at bytes 199 and 200, reason[200] is a continuation byte, so the cut
  // moves back to 199 and the whole character goes.
  std::size_t cut = kReasonLimit;
  while (cut > 0 && (static_cast<unsigned char>(reason[cut]) & 0xC0) == 0x80) --cut;
  reason.resize(cut);
  return reason;
}

}  // namespace

TrialTimes trialTimes() {
  TrialTimes t;
  if (const char* ms = std::getenv("QA_TEST_UPDATE_TRIAL_MS")) {
    // A setting of 500 gives a trial of 500 ms and a deadline of 8,500 ms; text that is no number
    // or lies out of range leaves 60 s and 68 s.
    if (const auto n = decimalInteger(ms); n && *n >= 100 && *n <= 60000) {
      t.trial = std::chrono::milliseconds(*n);
      t.deadline = t.trial + 8s;
    }
  }
  return t;
}

bool sameVersion(std::string_view a, std::string_view b) { return !newerVersion(a, b) && !newerVersion(b, a); }

Status beginTrial(const fs::path& dataDir, std::string_view from, std::string_view to) {
  std::error_code ec;
  // A marker left by an earlier trial would let the new copy pass without having served, so it
  // goes before the record is written.
  fs::remove(servedFile(dataDir), ec);
  OrderedJson j;
  j["from"] = from;
  j["to"] = to;
  if (auto s = writeObject(trialFile(dataDir), j); !s) return fail(Error::wrap("begin trial: ", s.error()));
  return {};
}

std::optional<Trial> readTrial(const fs::path& dataDir) {
  const auto j = readObject(trialFile(dataDir));
  if (!j) return std::nullopt;
  return Trial{textAt(*j, "from"), textAt(*j, "to")};
}

void endTrial(const fs::path& dataDir) {
  std::error_code ec;
  // The marker goes first: should the process end between the two removals, the record remains and
  // settleLeftoverTrial can still deal with it.
  fs::remove(servedFile(dataDir), ec);
  fs::remove(trialFile(dataDir), ec);
}

void markServed(const fs::path& dataDir) { (void)platform::writeFileDurably(servedFile(dataDir), ""); }

bool served(const fs::path& dataDir) {
  std::error_code ec;
  // An error while looking counts as not served.
  return fs::exists(servedFile(dataDir), ec);
}

std::optional<UpdateOutcome> pendingOutcome(const fs::path& dataDir) {
  const auto j = readObject(outcomeFile(dataDir));
  if (!j) return std::nullopt;
  UpdateOutcome o{textAt(*j, "from"), textAt(*j, "to"), textAt(*j, "result"), textAt(*j, "reason")};
  if (o.result != "installed" && o.result != "rolled_back") return std::nullopt;
  return o;
}

Status recordOutcome(const fs::path& dataDir, const UpdateOutcome& outcome) {
  OrderedJson j;
  j["from"] = outcome.from;
  j["to"] = outcome.to;
  j["result"] = outcome.result;
  j["reason"] = shortReason(outcome.reason);
  return writeObject(outcomeFile(dataDir), j);
}

void forgetOutcome(const fs::path& dataDir, const UpdateOutcome& reported) {
  auto now = pendingOutcome(dataDir);
  if (!now) return;
  now->reason = reported.reason;  // stored cut to its limit; compared by the rest
  if (!(*now == reported)) return;
  std::error_code ec;
  fs::remove(outcomeFile(dataDir), ec);
}

bool refusedVersion(const fs::path& dataDir, std::string_view version) {
  const auto j = readObject(refusedFile(dataDir));
  if (!j) return false;
  const auto it = j->find("versions");
  if (it == j->end() || !it->is_array()) return false;
  // Compared as versions, not as text, so a refusal of 1.2 also covers 1.2.0.
  return std::any_of(it->begin(), it->end(),
                     [&](const Json& v) { return v.is_string() && sameVersion(v.get<std::string>(), version); });
}

Status refuseVersion(const fs::path& dataDir, std::string_view version) {
  if (refusedVersion(dataDir, version)) return {};
  OrderedJson list = OrderedJson::array();
  // The file is written anew as a whole, so the earlier entries are carried over first; entries
  // that are not texts are dropped.
  if (const auto j = readObject(refusedFile(dataDir))) {
    const auto it = j->find("versions");
    if (it != j->end() && it->is_array()) {
      for (const auto& v : *it) {
        if (v.is_string()) list.push_back(v.get<std::string>());
      }
    }
  }
  list.push_back(version);
  OrderedJson j;
  j["versions"] = std::move(list);
  return writeObject(refusedFile(dataDir), j);
}

bool onTrial(const fs::path& dataDir, std::string_view version) {
  const auto t = readTrial(dataDir);
  return t && sameVersion(t->to, version);
}

void settleLeftoverTrial(const fs::path& dataDir, std::string_view version) {
  const auto t = readTrial(dataDir);
  if (!t) return;
  if (sameVersion(t->to, version)) {
    (void)recordOutcome(dataDir, {t->from, t->to, "installed", "started again after its trial was cut short"});
  }
  endTrial(dataDir);
}

bool waitForTrialEnd(const fs::path& dataDir, std::chrono::milliseconds limit) {
  const auto until = std::chrono::steady_clock::now() + limit;
  for (;;) {
    std::error_code ec;
    // The error check keeps an unreadable folder from passing for a removed record. Looking before
    // the clock is checked gives even a limit of zero one look.
    if (!fs::exists(trialFile(dataDir), ec) && !ec) return true;
    if (std::chrono::steady_clock::now() >= until) return false;
    std::this_thread::sleep_for(250ms);
  }
}

int watchUpdate(const fs::path& dataDir, const fs::path& running) {
  const TrialTimes times = trialTimes();
  const auto started = std::chrono::steady_clock::now();
  fs::path old = running;
  old += ".old";
  // Read up front, since endTrial removes the record. Without a readable one both versions stay
  // empty.
  const Trial trial = readTrial(dataDir).value_or(Trial{});

  std::string reason;
  auto copy = platform::startWatchedCopy(running, "--updated");
  if (!copy) {
    reason = "could not start: " + copy.error().message();
  } else {
    for (;;) {
      const auto elapsed = std::chrono::steady_clock::now() - started;
      // The end of the process is checked before the times, so a copy that has exited is judged by
      // how it ended and not by how long ago it started.
      if (auto ended = (*copy)->ended()) {
        // The owner closing the window after the page came up is no fault
        // of the version.
        if (ended->clean && served(dataDir)) break;
        reason = ended->how + " before it was healthy";
        break;
      }
      // Tested before the deadline: with the default times, a copy that first serves at 65 s
      // passes at the next look.
      if (elapsed >= times.trial && served(dataDir)) break;
      if (elapsed >= times.deadline) {
        (*copy)->kill();
        reason = served(dataDir) ? "not healthy in time" : "did not serve in time";
        break;
      }
      std::this_thread::sleep_for(100ms);
    }
  }

  // An empty reason means passed; each failing branch above sets a text.
  if (reason.empty()) {
    (void)recordOutcome(dataDir, {trial.from, trial.to, "installed", "healthy"});
    endTrial(dataDir);
    return 0;
  }

  // The previous executable takes its name back. Should that fail, it is
  // started from where it lies: a copy outside the install folder installs
  // itself over the new one, as a first start does.
  const auto restored = platform::restoreFile(old, running);
  if (!restored) reason += "; roll back: " + restored.error().message();
  // Without a record there is no version to refuse.
  if (!trial.to.empty()) (void)refuseVersion(dataDir, trial.to);
  (void)recordOutcome(dataDir, {trial.from, trial.to, "rolled_back", reason});
  // Refusal, outcome and removal all come before the previous version is started, so that it finds
  // the trial already decided.
  endTrial(dataDir);
  // "--updated": the ended copy may still hold the single-instance lock for
  // a moment.
  auto back = restored ? platform::startWatchedCopy(running, "--updated") : platform::startWatchedCopy(old, "");
  // Starting the previous version from its ".old" path still returns 1, because the file was not
  // put back.
  return back && restored ? 0 : 1;
}

}  // namespace qa
