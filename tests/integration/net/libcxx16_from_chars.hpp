#pragma once
// Forced into the ThreadSanitizer build (run-tsan) of files that read a
// double with std::from_chars, which libc++ 16 does not have yet. The C
// locale of the test program makes strtod read the same digits.

#include <charconv>
#include <cstdlib>
#include <string>

namespace std {
inline from_chars_result from_chars(const char* first, const char* last, double& value) {
  const std::string text(first, last);
  char* end = nullptr;
  const double v = std::strtod(text.c_str(), &end);
  if (end == text.c_str()) return {first, std::errc::invalid_argument};
  value = v;
  return {first + (end - text.c_str()), std::errc()};
}
}  // namespace std
