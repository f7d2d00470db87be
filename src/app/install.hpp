#pragma once
// Installing this build for the current user and removing it again. The flow
// is the same on every system; the steps it takes are platform operations.

#include <filesystem>

namespace qa {

// When this process does not run the installed executable: copies itself
// there when the installed file is missing or differs (ending running copies
// first, then making the shortcuts and the installed-programs entry) and
// starts the installed copy. True only when that copy was started and this
// process is to end. Every failure is logged, and the program then runs from
// where it is.
bool installAndRelaunch();

// Asks whether to remove the program, and then whether to remove the data
// too; removes what the answers allow. Failures are ignored. The caller ends
// the process afterwards, whatever happened.
void uninstall(const std::filesystem::path& dataDir);

}  // namespace qa
