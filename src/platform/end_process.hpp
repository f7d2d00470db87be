#pragma once
// Ending the process at once, for the moments when other threads may still be
// running (a request in flight, the shell's threads) and every change was
// already persisted when it was made: nothing is torn down.

#include <cstdio>
#include <cstdlib>

namespace qa::platform {

[[noreturn]] inline void endProcessNow(int status = 0) {
  // Nothing is left to tell if a flush fails: the process ends either way.
  (void)std::fflush(stdout);
  (void)std::fflush(stderr);
  std::_Exit(status);
}

}  // namespace qa::platform
