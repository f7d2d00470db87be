#pragma once
// Identifiers the program makes for its own records (media, advice).

#include <string>

namespace qa {

// 24 lower-case hex characters from 12 random bytes.
std::string randomID();

}  // namespace qa
