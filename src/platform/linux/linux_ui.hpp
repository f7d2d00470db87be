#pragma once
// Linux-only glue between the process operations and the window.

#include <chrono>
#include <functional>
#include <string>

#include "platform/platform.hpp"

namespace qa::platform {

// Whether a graphical session is available (DISPLAY or WAYLAND_DISPLAY).
bool hasDisplay();

// Called (on a background thread) when a later copy asks this one to come
// forward.
void setShowRequestHandler(std::function<void()> handler);

// The forms without a display: the text on standard error, a yes/no answer
// read from the terminal when there is one, else `preselected`.
Answer headlessAsk(const std::string& text, Buttons buttons, Answer preselected);

// Prints the one line "Qalvero Ads is running at <address>" and waits for
// SIGINT or SIGTERM.
void serveHeadless(const std::string& pageAddress);

// Returns when SIGINT or SIGTERM arrives (both are blocked in every thread
// by prepareProcess).
void waitForStopSignal();

// runUI with the reveal timer given: the window shows itself after
// `revealAfter` when the page has not asked for it sooner.
void runWindow(const std::string& pageAddress, const std::string& windowFailure, std::chrono::seconds revealAfter,
               const OnceAddress& onceAddress = {});

}  // namespace qa::platform
