#pragma once
// The Windows swap of the executable during a self-update, apart from the
// running process's own path so that tests can run it on files of their own.

#include <filesystem>

#include "core/error.hpp"

namespace qa::platform::win {

// Moves `running` to `running` + ".old" (replacing an earlier one), renames
// `fresh` to `running` and starts it with the command line
// "\"<running>\" --updated", without waiting and with only the standard
// handles inherited. When the rename of `fresh` or the start fails, whatever
// is at `running` is removed and the ".old" file renamed back; the error then
// also names a failed rename back.
Status swapAndStart(const std::filesystem::path& running, const std::filesystem::path& fresh);
// The same, starting `program` with `argument` after the swap instead (the
// update starts its trial's watcher, the previous executable at its ".old"
// path).
Status swapAndStart(const std::filesystem::path& running, const std::filesystem::path& fresh,
                    const std::filesystem::path& program, const std::wstring& argument);

}  // namespace qa::platform::win
