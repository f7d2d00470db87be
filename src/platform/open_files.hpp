#pragma once
// The number of files (and so sockets) a process may hold open at once.

#include <cstdint>

#include "core/error.hpp"

namespace qa::platform {

struct OpenFileLimit {
  std::uint64_t now = 0;      // after raising
  std::uint64_t highest = 0;  // the hard limit, as far as it can go without privileges
};

// Raises this process's limit to the hard limit and reports both. A server
// facing the internet needs a descriptor per connection, and the usual soft
// default (1,024) is far below what it can hold.
Result<OpenFileLimit> raiseOpenFileLimit();

}  // namespace qa::platform
