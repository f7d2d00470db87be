#pragma once
// Windows-only glue between the process operations and the user interface.

#include <string>

#include "platform/platform.hpp"

namespace qa::platform::win {

// Returns once Ctrl+C, Ctrl+Break or the closing console asks this process to
// end (set up by prepareProcess).
void waitForStop();

// The message box flags of a question: icon, buttons, the preselected button,
// right-aligned right-to-left text.
unsigned messageBoxStyle(Icon icon, Buttons buttons, Answer preselected);

// The forms without a window: the text on standard error, and the answer
// typed at the console when standard input is one, else `preselected`.
Answer headlessAsk(const std::string& text, Buttons buttons, Answer preselected);

}  // namespace qa::platform::win
