#pragma once
// The program's log: one plain text file in the data folder, emptied at every
// start. Each line is "YYYY/MM/DD HH:MM:SS message". Nothing secret is ever
// written here.

#include <cstdint>
#include <filesystem>
#include <functional>
#include <string>
#include <string_view>

namespace qa::log {

// The most one run writes into the file, so that a flood of lines (refused
// requests, a failing loop) cannot fill the disk. Past it nothing more is
// written but one line at the end that says so and counts the lines left
// out.
inline constexpr std::uint64_t kFileLimit = std::uint64_t{10} << 20;

// Opens (creating or emptying) the log file and writes into it first the
// lines held since `hold`. When it cannot be opened the lines are silently
// lost, as the program must run without a log.
void open(const std::filesystem::path& file);

// Keeps the lines in memory, reaching no file (the watcher still sees them),
// until the next `open`. Start-up holds the log until this copy knows it is
// the one to run, so that a second copy does not empty the running copy's
// log. At most 64 KiB are held; later lines are dropped.
void hold();

// Closes the log file; later lines reach no file (the watcher still sees
// them) until the next `open`.
void close();

// Called with every line written, after it reached the file. The window shell
// watches for the web-view library's fatal lines this way.
void setWatcher(std::function<void(std::string_view line)> watcher);

// Writes one line (a message with several lines is written as given).
void line(std::string_view message);

// Path of the open log file; empty when none.
std::filesystem::path path();

}  // namespace qa::log
