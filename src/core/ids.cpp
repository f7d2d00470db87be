#include "core/ids.hpp"

#include <array>
#include <cstdint>

#include "core/text.hpp"
#include "platform/platform.hpp"

namespace qa {

std::string randomID() {
  std::array<std::uint8_t, 12> bytes{};
  (void)platform::randomBytes(bytes);
  return hexLower(bytes);
}

}  // namespace qa
