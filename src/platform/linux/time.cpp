/*
 * Converts between UTC instants and local calendar fields.
 */
#include <ctime>

#include "platform/platform.hpp"

namespace qa::platform {

LocalTime localTime(std::time_t t) {
  LocalTime out;
  ::localtime_r(&t, &out.fields);
  out.offsetSeconds = out.fields.tm_gmtoff;
  return out;
}

std::time_t fromLocalTime(std::tm fields) {
  // Minus one makes mktime work out daylight saving itself.
  fields.tm_isdst = -1;
  return std::mktime(&fields);
}

}  // namespace qa::platform
