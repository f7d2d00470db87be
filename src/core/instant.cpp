/*
 * Converts between nanosecond instants, RFC 3339 text and calendar days. Writing splits an instant
 * into whole seconds, which the platform turns into local fields and an offset, and a nanosecond
 * rest. Reading walks the text from left to right, checks the ranges and then subtracts the offset
 * to reach UTC. Both directions treat one fixed text as the zero instant.
 */
#include "core/instant.hpp"

#include <charconv>
#include <cstdio>

#include "platform/platform.hpp"

namespace qa {

namespace chr = std::chrono;

namespace {

constexpr std::string_view kZeroText = "0001-01-01T00:00:00Z";

// Accepts digits only, so a sign or a space fails, as does a field running past the end; `out` is
// then left unset.
bool readInt(std::string_view s, std::size_t pos, std::size_t len, int& out) {
  if (pos + len > s.size()) return false;
  for (std::size_t i = pos; i < pos + len; ++i) {
    if (s[i] < '0' || s[i] > '9') return false;
  }
  std::from_chars(s.data() + pos, s.data() + pos + len, out);
  return true;
}

}  // namespace

Instant now() { return chr::time_point_cast<chr::nanoseconds>(chr::system_clock::now()); }

std::string formatInstant(Instant t) {
  if (isZero(t)) return std::string(kZeroText);
  // Floor, not truncation, keeps the rest non-negative before 1970: half a second before the epoch
  // gives -1 s and 500000000 ns.
  const auto secs = chr::floor<chr::seconds>(t);
  const auto nanos = (t - secs).count();
  const auto local = platform::localTime(static_cast<std::time_t>(secs.time_since_epoch().count()));
  char buf[64];
  (void)std::strftime(buf, sizeof buf, "%Y-%m-%dT%H:%M:%S", &local.fields);
  std::string out = buf;
  if (nanos != 0) {
    (void)std::snprintf(buf, sizeof buf, ".%09lld", static_cast<long long>(nanos));
    // Since `nanos` is not zero, trimming stops at a digit before it reaches the point:
    // ".520000000" becomes ".52".
    std::string frac = buf;
    while (frac.back() == '0') frac.pop_back();
    out += frac;
  }
  const long off = local.offsetSeconds;
  if (off == 0) {
    out += "Z";
  } else {
    const long a = off < 0 ? -off : off;
    (void)std::snprintf(buf, sizeof buf, "%c%02ld:%02ld", off < 0 ? '-' : '+', a / 3600, (a / 60) % 60);
    out += buf;
  }
  return out;
}

Result<Instant> parseInstant(std::string_view s) {
  // Year 1 lies outside the range accepted below, so this text has to be matched first.
  if (s == kZeroText) return Instant{};
  int y, mo, d, h, mi, se;
  if (!(readInt(s, 0, 4, y) && s.size() > 4 && s[4] == '-' && readInt(s, 5, 2, mo) && s.size() > 7 && s[7] == '-' &&
        readInt(s, 8, 2, d) && s.size() > 10 && (s[10] == 'T' || s[10] == 't') && readInt(s, 11, 2, h) &&
        s.size() > 13 && s[13] == ':' && readInt(s, 14, 2, mi) && s.size() > 16 && s[16] == ':' &&
        readInt(s, 17, 2, se))) {
    return fail("parsing time \"" + std::string(s) + "\": not RFC 3339");
  }
  std::size_t pos = 19;
  long long nanos = 0;
  if (pos < s.size() && s[pos] == '.') {
    ++pos;
    int digits = 0;
    // Digits past the ninth are consumed but dropped, so the value is cut, not rounded. ".52"
    // gives 52, which the padding loop turns into 520000000.
    while (pos < s.size() && s[pos] >= '0' && s[pos] <= '9') {
      if (digits < 9) {
        nanos = nanos * 10 + (s[pos] - '0');
        ++digits;
      }
      ++pos;
    }
    if (digits == 0) return fail("parsing time \"" + std::string(s) + "\": empty fraction");
    for (; digits < 9; ++digits) nanos *= 10;
  }
  long offset = 0;
  if (pos < s.size() && (s[pos] == 'Z' || s[pos] == 'z')) {
    ++pos;
  } else if (pos < s.size() && (s[pos] == '+' || s[pos] == '-')) {
    int oh, om;
    if (!(readInt(s, pos + 1, 2, oh) && s.size() > pos + 3 && s[pos + 3] == ':' && readInt(s, pos + 4, 2, om))) {
      return fail("parsing time \"" + std::string(s) + "\": bad offset");
    }
    offset = (s[pos] == '-' ? -1 : 1) * (oh * 3600L + om * 60L);
    pos += 6;
  } else {
    return fail("parsing time \"" + std::string(s) + "\": missing offset");
  }
  if (pos != s.size()) return fail("parsing time \"" + std::string(s) + "\": extra text");
  const chr::year_month_day date{chr::year(y), chr::month(static_cast<unsigned>(mo)),
                                 chr::day(static_cast<unsigned>(d))};
  // Second 60 is let through for leap seconds; the sum below carries it into the next minute.
  if (!date.ok() || h > 23 || mi > 59 || se > 60) {
    return fail("parsing time \"" + std::string(s) + "\": out of range");
  }
  // Local time minus its offset is UTC: 09:26:53+01:00 becomes 08:26:53.
  const auto t = chr::sys_days(date) + chr::hours(h) + chr::minutes(mi) + chr::seconds(se) - chr::seconds(offset);
  // An Instant counts nanoseconds in 64 bits (about 1678 to 2261); outside
  // that the conversion below would overflow.
  constexpr auto kLimit = chr::duration_cast<chr::seconds>(chr::nanoseconds::max()) - chr::seconds(1);
  if (t.time_since_epoch() > kLimit || t.time_since_epoch() < -kLimit) {
    return fail("parsing time \"" + std::string(s) + "\": out of range");
  }
  return Instant(chr::duration_cast<chr::nanoseconds>(t.time_since_epoch()) + chr::nanoseconds(nanos));
}

// The result names the local date and is not the instant of local midnight. `tm_year` counts from
// 1900 and `tm_mon` from 0.
chr::sys_days localDay(Instant t) {
  const auto secs = chr::floor<chr::seconds>(t);
  const std::tm local = platform::localTime(static_cast<std::time_t>(secs.time_since_epoch().count())).fields;
  return chr::year_month_day{chr::year(local.tm_year + 1900), chr::month(static_cast<unsigned>(local.tm_mon + 1)),
                             chr::day(static_cast<unsigned>(local.tm_mday))};
}

std::string dateText(chr::sys_days day) {
  const chr::year_month_day ymd{day};
  char buf[32];
  // Always fits: the year of a sys_days has at most six characters.
  (void)std::snprintf(buf, sizeof buf, "%04d-%02u-%02u", static_cast<int>(ymd.year()),
                      static_cast<unsigned>(ymd.month()), static_cast<unsigned>(ymd.day()));
  return buf;
}

}  // namespace qa
