/*
 * Raises the process's soft limit on open descriptors to its hard limit, which needs no privilege,
 * and reports both.
 */
#include "platform/open_files.hpp"

#include <sys/resource.h>

#include "platform/linux/posix_error.hpp"

namespace qa::platform {

Result<OpenFileLimit> raiseOpenFileLimit() {
  rlimit limit{};
  if (getrlimit(RLIMIT_NOFILE, &limit) != 0) return posixError("getrlimit");
  if (limit.rlim_cur < limit.rlim_max) {
    rlimit raised = limit;
    raised.rlim_cur = limit.rlim_max;
    // A refused raise is no error: `limit` keeps the old soft value, so the result states what is
    // in force.
    if (setrlimit(RLIMIT_NOFILE, &raised) == 0) limit = raised;
  }
  // No limit is reported as UINT64_MAX, whatever the width of rlim_t.
  const auto value = [](rlim_t v) { return v == RLIM_INFINITY ? UINT64_MAX : static_cast<std::uint64_t>(v); };
  return OpenFileLimit{value(limit.rlim_cur), value(limit.rlim_max)};
}

}  // namespace qa::platform
