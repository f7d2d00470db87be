/*
 * Keeps the process-wide log writer in an atomic pointer.
 */
#include "platform/log_writer.hpp"

#include <atomic>

#include "platform/platform.hpp"

namespace qa::platform {

namespace {

std::atomic<LogWriter> writer{nullptr};

}  // namespace

void setLogWriter(LogWriter write) { writer.store(write); }

void logLine(std::string_view line) {
  // Loaded once, so the pointer tested is the pointer called.
  if (const LogWriter write = writer.load()) write(line);
}

}  // namespace qa::platform
