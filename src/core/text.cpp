#include "core/text.hpp"

#include <charconv>
#include <cmath>

namespace qa {
namespace {

// Decodes one code point at s[i]; returns its length in bytes (1 for an
// invalid byte, whose value is then reported as U+FFFD).
std::size_t decodeAt(std::string_view s, std::size_t i, char32_t& cp) {
  const auto b0 = static_cast<unsigned char>(s[i]);
  std::size_t len = 0;
  char32_t value = 0;
  if (b0 < 0x80) {
    cp = b0;
    return 1;
  } else if ((b0 & 0xE0) == 0xC0) {
    len = 2;
    value = b0 & 0x1F;
  } else if ((b0 & 0xF0) == 0xE0) {
    len = 3;
    value = b0 & 0x0F;
  } else if ((b0 & 0xF8) == 0xF0) {
    len = 4;
    value = b0 & 0x07;
  } else {
    cp = 0xFFFD;
    return 1;
  }
  if (i + len > s.size()) {
    cp = 0xFFFD;
    return 1;
  }
  for (std::size_t k = 1; k < len; ++k) {
    const auto b = static_cast<unsigned char>(s[i + k]);
    if ((b & 0xC0) != 0x80) {
      cp = 0xFFFD;
      return 1;
    }
    value = (value << 6) | (b & 0x3F);
  }
  cp = value;
  return len;
}

bool isUnicodeSpace(char32_t c) {
  switch (c) {
    case U' ': case U'\t': case U'\n': case U'\v': case U'\f': case U'\r':
    case 0x85: case 0xA0: case 0x1680: case 0x2028: case 0x2029: case 0x202F: case 0x205F: case 0x3000:
      return true;
    default:
      return c >= 0x2000 && c <= 0x200A;
  }
}

}  // namespace

std::string trim(std::string_view s) {
  std::size_t begin = 0;
  while (begin < s.size()) {
    char32_t cp;
    const std::size_t len = decodeAt(s, begin, cp);
    if (!isUnicodeSpace(cp)) break;
    begin += len;
  }
  // Scan forward to find the end of the last non-space code point, which is
  // simpler than decoding UTF-8 backwards.
  std::size_t end = begin;
  for (std::size_t i = begin; i < s.size();) {
    char32_t cp;
    const std::size_t len = decodeAt(s, i, cp);
    i += len;
    if (!isUnicodeSpace(cp)) end = i;
  }
  return std::string(s.substr(begin, end - begin));
}

std::size_t codePoints(std::string_view s) {
  std::size_t n = 0;
  for (std::size_t i = 0; i < s.size(); ++n) {
    char32_t cp;
    i += decodeAt(s, i, cp);
  }
  return n;
}

std::string cutCodePoints(std::string_view s, std::size_t n) {
  std::size_t i = 0;
  for (std::size_t count = 0; i < s.size() && count < n; ++count) {
    char32_t cp;
    i += decodeAt(s, i, cp);
  }
  return std::string(s.substr(0, i));
}

std::string cutBytes(std::string_view s, std::size_t n) {
  if (s.size() <= n) return std::string(s);
  std::size_t i = 0;
  while (i < s.size()) {
    char32_t cp;
    const std::size_t len = decodeAt(s, i, cp);
    if (i + len > n) break;
    i += len;
  }
  return std::string(s.substr(0, i));
}

double round2(double v) { return std::round(v * 100) / 100; }

std::string plainNumber(double v) {
  if (!std::isfinite(v)) return "0";
  char buf[400];
  // Shortest round-trip form first; if it needs an exponent, fall back to
  // fixed notation with just enough digits.
  auto r = std::to_chars(buf, buf + sizeof buf, v);
  std::string shortest(buf, r.ptr);
  if (shortest.find_first_of("eE") == std::string::npos) return shortest;
  for (int precision = 0; precision <= 340; ++precision) {
    r = std::to_chars(buf, buf + sizeof buf, v, std::chars_format::fixed, precision);
    double back = 0;
    std::from_chars(buf, r.ptr, back);
    if (back == v) return std::string(buf, r.ptr);
  }
  return shortest;
}

std::string hexLower(std::span<const std::uint8_t> bytes) {
  static constexpr char digits[] = "0123456789abcdef";
  std::string out;
  out.reserve(bytes.size() * 2);
  for (auto b : bytes) {
    out += digits[b >> 4];
    out += digits[b & 0x0F];
  }
  return out;
}

std::string asciiLower(std::string_view s) {
  std::string out(s);
  for (auto& c : out) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return out;
}

std::string asciiUpper(std::string_view s) {
  std::string out(s);
  for (auto& c : out) {
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
  }
  return out;
}

bool constantTimeEqual(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  unsigned char diff = 0;
  for (std::size_t i = 0; i < a.size(); ++i) {
    diff |= static_cast<unsigned char>(a[i] ^ b[i]);
  }
  return diff == 0;
}

}  // namespace qa
