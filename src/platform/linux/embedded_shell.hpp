#pragma once
// Files the build puts inside the executable: the GTK shell module and the
// program's icon, rendered from assets/qalvero-ads.svg.

#include <cstddef>
#include <span>

namespace qa::platform {

std::span<const unsigned char> embeddedShellModule();

struct EmbeddedIcons {
  int count = 0;
  const int* pixels = nullptr;                 // edge length of each, smallest first
  const unsigned char* const* data = nullptr;  // PNG bytes
  const std::size_t* sizes = nullptr;
};
EmbeddedIcons embeddedIcons();

// The PNG of the largest icon (256 pixels).
std::span<const unsigned char> largestIconPng();

}  // namespace qa::platform
