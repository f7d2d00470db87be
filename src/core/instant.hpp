#pragma once
// Instants and dates as the program stores and shows them: RFC 3339 in local
// time with its offset and only the fractional digits needed; dates as local
// YYYY-MM-DD.

#include <chrono>
#include <string>
#include <string_view>

#include "core/error.hpp"

namespace qa {

using Instant = std::chrono::sys_time<std::chrono::nanoseconds>;

// The zero Instant stands for "no instant".
inline bool isZero(Instant t) { return t == Instant{}; }

Instant now();

// "2025-03-14T09:26:53.52+01:00"; the zero instant as "0001-01-01T00:00:00Z".
std::string formatInstant(Instant t);

// Reads RFC 3339 text ("Z" or an offset, optional fraction up to nanoseconds).
// "0001-01-01T00:00:00Z" reads as the zero instant.
Result<Instant> parseInstant(std::string_view text);

// The local calendar day of `t`.
std::chrono::sys_days localDay(Instant t);

// A calendar day as YYYY-MM-DD.
std::string dateText(std::chrono::sys_days day);

// The local calendar date of `t` as YYYY-MM-DD.
inline std::string localDate(Instant t) { return dateText(localDay(t)); }

}  // namespace qa
