#pragma once
// The trial of a freshly swapped-in version. A swap alone proves nothing: a
// release that crashes at start would strand every shop, and could never
// check in for its fix. So the previous executable stays beside the new one
// (as ".old") until the new copy has shown it works, and a small watcher,
// the previous executable itself started with "--watch-update", puts it back
// when the new copy ends or hangs before that.
//
// The copies meet only through small files in the data folder (none of them
// config.json or state.json, which only the running copy writes):
//   update-trial.json    {"from","to"}: a trial is running (written before the swap)
//   update-served        the new copy has answered its first admitted request
//   update-outcome.json  {"from","to","result","reason"}: told to the home
//                        server by the next check-in answered 200
//   update-refused.json  {"versions": [...]}: rolled back, never offered again

#include <chrono>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/error.hpp"

namespace qa {

// How long the new copy must stay up, having answered its first request,
// before the trial is passed; and when a copy that has not passed it is ended
// and the previous version put back (the roll back is done within 70 s of the
// swap). QA_TEST_UPDATE_TRIAL_MS, an environment variable for tests only,
// shortens the trial; the roll back then comes 8 s after it.
struct TrialTimes {
  std::chrono::milliseconds trial{std::chrono::seconds(60)};
  std::chrono::milliseconds deadline{std::chrono::seconds(68)};
};
TrialTimes trialTimes();

struct Trial {
  std::string from;
  std::string to;
};

struct UpdateOutcome {
  std::string from;
  std::string to;
  std::string result;  // "installed" or "rolled_back"
  std::string reason;  // short English words, at most 200 bytes
  bool operator==(const UpdateOutcome&) const = default;
};

// Whether two version texts name the same version (1.0 is 1.0.0).
bool sameVersion(std::string_view a, std::string_view b);

// Written before the swap; a trial that cannot be recorded is no swap.
Status beginTrial(const std::filesystem::path& dataDir, std::string_view from, std::string_view to);
// The trial in progress, if any.
std::optional<Trial> readTrial(const std::filesystem::path& dataDir);
// Removes the trial's files (an update that failed before the swap, or a
// trial decided).
void endTrial(const std::filesystem::path& dataDir);

// The new copy's sign that it serves.
void markServed(const std::filesystem::path& dataDir);
bool served(const std::filesystem::path& dataDir);

// The outcome waiting to be reported, if any.
std::optional<UpdateOutcome> pendingOutcome(const std::filesystem::path& dataDir);
Status recordOutcome(const std::filesystem::path& dataDir, const UpdateOutcome& outcome);
// Forgets the outcome once the home server has it, unless another one has
// taken its place meanwhile.
void forgetOutcome(const std::filesystem::path& dataDir, const UpdateOutcome& reported);

// Versions rolled back on this installation.
bool refusedVersion(const std::filesystem::path& dataDir, std::string_view version);
Status refuseVersion(const std::filesystem::path& dataDir, std::string_view version);

// At start: whether this copy, started with "--updated" as `version`, is the
// one on trial.
bool onTrial(const std::filesystem::path& dataDir, std::string_view version);
// At a start that is not on trial: a trial left behind for this very version
// (its watcher was ended from outside) is passed, since this version runs
// again; any other one is dropped.
void settleLeftoverTrial(const std::filesystem::path& dataDir, std::string_view version);
// Waits (polling) until the trial's watcher has decided, at most `limit`;
// whether it did.
bool waitForTrialEnd(const std::filesystem::path& dataDir, std::chrono::milliseconds limit);

// The watcher's whole work, in the previous executable started as
// "<running>.old --watch-update": starts the new copy at `running` with
// "--updated", watches it, and either passes the trial or ends it, puts the
// previous executable back and starts it. Returns the process's status.
int watchUpdate(const std::filesystem::path& dataDir, const std::filesystem::path& running);

}  // namespace qa
