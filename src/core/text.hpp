#pragma once
// Text and number helpers shared by every subsystem. Lengths that the user
// sees are counted in Unicode code points; byte counts never split one.

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>

namespace qa {

// Removes Unicode white space from both ends.
std::string trim(std::string_view s);

// Number of code points in UTF-8 text (an invalid byte counts as one).
std::size_t codePoints(std::string_view s);

// The first `n` code points of `s`.
std::string cutCodePoints(std::string_view s, std::size_t n);

// At most `n` bytes of `s`, shortened further so no UTF-8 sequence is split.
std::string cutBytes(std::string_view s, std::size_t n);

// Whether `s` is well-formed UTF-8: no overlong form, no surrogate, nothing
// above U+10FFFF, no sequence cut short.
bool validUtf8(std::string_view s);

// `s` with every ill-formed sequence replaced by U+FFFD, one replacement per
// maximal ill-formed part (a lead byte and the continuation bytes that still
// fit it), as browsers decode: "a\xE2\x82b" → "a\uFFFDb", "\xFF\xFE" → two.
std::string repairUtf8(std::string_view s);

// `v` with its fraction dropped, for counts that arrive as floating point:
// NaN is 0, and anything beyond the 64-bit range (the infinities too) gives
// the nearest end of that range.
std::int64_t wholeNumber(double v);

// The integer that the whole of `text` spells in decimal ("-12", "7"), or
// nothing when any part of it does not (" 7", "7x", "", out of range).
std::optional<std::int64_t> decimalInteger(std::string_view text);

// Rounds to two decimals, halves away from zero.
double round2(double v);

// The shortest decimal that reads back to the same double, never with an
// exponent: 1000 → "1000", 7.25 → "7.25".
std::string plainNumber(double v);

// Lower-case hexadecimal, high half of each byte first.
std::string hexLower(std::span<const std::uint8_t> bytes);

// ASCII lower/upper case; other bytes unchanged.
std::string asciiLower(std::string_view s);
std::string asciiUpper(std::string_view s);

// Compares in time that depends only on the lengths, not on where the first
// difference is; texts of different length are unequal.
bool constantTimeEqual(std::string_view a, std::string_view b);

}  // namespace qa
