#pragma once
// Put in front of every source of a build against libc++ (the clang build of
// scripts/check-threads): libc++ before LLVM 20 has no floating-point
// std::from_chars, which the program reads decimals with. This gives it one
// with the same rules, from strtod in the "C" locale: no leading blank, no
// plus sign, no hexadecimal; out-of-range values leave the target alone.

#include <charconv>

#if defined(_LIBCPP_VERSION) && _LIBCPP_VERSION < 200000

#include <locale.h>

#include <cerrno>
#include <cstdlib>
#include <string>
#include <system_error>

namespace std {

inline from_chars_result from_chars(const char* first, const char* last, double& value,
                                    chars_format = chars_format::general) {
  const string text(first, last);
  const char* p = text.c_str();
  const char* digits = *p == '-' ? p + 1 : p;
  const bool refused = text.empty() || *digits == '+' || *digits == '-' || *digits == ' ' ||
                       (*digits >= '\t' && *digits <= '\r') ||
                       (digits[0] == '0' && (digits[1] == 'x' || digits[1] == 'X'));
  if (refused) return {first, errc::invalid_argument};
  static const locale_t c = newlocale(LC_ALL_MASK, "C", nullptr);
  char* end = nullptr;
  errno = 0;
  const double v = strtod_l(p, &end, c);
  if (end == p) return {first, errc::invalid_argument};
  const char* stop = first + (end - p);
  if (errno == ERANGE) return {stop, errc::result_out_of_range};
  value = v;
  return {stop, errc{}};
}

}  // namespace std

#endif
