#pragma once
// The platform-independent start of the process: log, single instance,
// splash and session token, before the server is bound.

#include <filesystem>
#include <string>
#include <vector>

#include "core/error.hpp"
#include "core/settings.hpp"

namespace qa {

inline constexpr const char* kProductName = "Qalvero Ads";
// The version text. Defined in a file of its own (app/version.cpp) so that a
// program linked with another definition carries another version.
extern const char* const kVersion;

struct StartInfo {
  std::filesystem::path dataDir;
  Settings settings;  // settings.json over the build's defaults
  std::string listenHost = "127.0.0.1";
  std::string token;     // 64 lower-case hex characters
  bool onTrial = false;  // a freshly swapped-in version, until its watcher passes it
};

// Starts the log, reads the installation settings (the user-interface form
// among them, which every message from here on follows), looks at the first
// argument, installs a first start from elsewhere, takes the single-instance
// lock, opens the log file and makes the session token. Ends the process itself (status 0) when this copy is not to
// run: "--uninstall", the installed copy started in its place, or another
// copy holds the lock; "--watch-update" (the previous version watching the
// trial of the new one) ends with the watcher's status.
Result<StartInfo> platformStart(const std::vector<std::string>& args);

// The start of the log: makes the data folder, points the platform layer's
// log lines at the log, watches for the window library's last words where the
// system has them, and writes the run's first line. The lines are held in
// memory until the single-instance lock is taken and the log file opened:
// until then this copy may be a second one, which must not empty the running
// copy's log.
void startLog(const std::filesystem::path& dataDir);

// The session token: 32 random bytes as 64 lower-case hex characters.
Result<std::string> makeSessionToken();

// What the user reads when the window could not be made: which file to send
// us.
std::string windowFailureMessage();

}  // namespace qa
