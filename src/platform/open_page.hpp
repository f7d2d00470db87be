#pragma once
// The page in the user's default browser, for both systems' runUI.

#include "platform/platform.hpp"

namespace qa::platform {

// The arguments of a process can be read by other programs of the machine, so
// the browser is handed a file in the owner-only data folder that forwards it
// to a one-time address; the file goes as soon as that address is used. An
// address that cannot go through the file is not handed over at all: until
// used, it opens a session for whoever uses it first.
void openPageInBrowser(const OnceAddress& onceAddress);

}  // namespace qa::platform
