#pragma once
// How the implementations of this layer write their log lines ("shortcuts:
// %v %s", "loading screen: %v", ...): through the writer the program set
// with setLogWriter, since the log itself lives above this layer.

#include <string_view>

namespace qa::platform {

// Hands `line` to the writer; dropped when none is set yet.
void logLine(std::string_view line);

}  // namespace qa::platform
