#pragma once
// One place that turns errno into an error value.

#include <cerrno>
#include <cstring>
#include <string>

#include "core/error.hpp"

namespace qa::platform {

// "<context>: <system message>" for the current errno.
inline std::unexpected<Error> posixError(const std::string& context, int code = errno) {
  return std::unexpected(Error(context + ": " + std::strerror(code)));
}

}  // namespace qa::platform
