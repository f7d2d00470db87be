/*
 * Turns twelve bytes from a replaceable random source into hex text; the overload without
 * arguments passes in the platform's source, so both share one failure path.
 */
#include "core/ids.hpp"

#include <array>
#include <cstdio>
#include <cstdlib>

#include "core/log.hpp"
#include "core/text.hpp"
#include "platform/platform.hpp"

namespace qa {

std::string randomID() { return randomID(platform::randomBytes); }

std::string randomID(const RandomSource& source) {
  std::array<std::uint8_t, 12> bytes{};
  if (auto s = source(bytes); !s) {
    const std::string why = "random source failed: " + s.error().message();
    log::line(why);
    (void)std::fprintf(stderr, "%s\n", why.c_str());
    std::abort();
  }
  return hexLower(bytes);
}

}  // namespace qa
