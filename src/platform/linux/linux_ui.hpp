#pragma once
// Linux-only glue between the process operations and the window.

#include <functional>

namespace qa::platform {

// Whether a graphical session is available (DISPLAY or WAYLAND_DISPLAY).
bool hasDisplay();

// Called (on a background thread) when a later copy asks this one to come
// forward.
void setShowRequestHandler(std::function<void()> handler);

}  // namespace qa::platform
