// Local time from the C runtime, which follows the TZ variable when it is set
// and the system's time zone otherwise.

#include <time.h>

#include "platform/platform.hpp"

namespace qa::platform {

LocalTime localTime(std::time_t t) {
  LocalTime out;
  const __time64_t when = t;
  if (::_localtime64_s(&out.fields, &when) != 0) return out;
  // The calendar fields read as if they were UTC, minus the instant itself.
  std::tm copy = out.fields;
  const __time64_t asUtc = ::_mkgmtime64(&copy);
  if (asUtc != -1) out.offsetSeconds = static_cast<long>(asUtc - when);
  return out;
}

std::time_t fromLocalTime(std::tm fields) {
  fields.tm_isdst = -1;
  return static_cast<std::time_t>(::_mktime64(&fields));
}

}  // namespace qa::platform
