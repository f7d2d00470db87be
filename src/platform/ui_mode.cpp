/*
 * Holds the process-wide UI mode, a window until set.
 */
#include <atomic>

#include "platform/platform.hpp"

namespace qa::platform {

namespace {
std::atomic<UiMode> mode{UiMode::Window};
}  // namespace

// Relaxed order suffices, as the mode publishes no other data.
void setUiMode(UiMode m) { mode.store(m, std::memory_order_relaxed); }
UiMode uiMode() { return mode.load(std::memory_order_relaxed); }

}  // namespace qa::platform
