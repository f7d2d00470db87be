#pragma once
// The two JSON files and how they reach the disk.

#include <filesystem>
#include <string_view>

#include "core/error.hpp"
#include "core/records.hpp"

namespace qa {

// Replaces the file at `path` so that a crash or power cut at any moment
// leaves either the old or the new content under that name: the bytes go to
// "<path>.tmp" (0600), are flushed, and the temp file is renamed over `path`.
// On failure the old file is untouched (a ".tmp" may remain beside it).
Status writeFileAtomic(const std::filesystem::path& path, std::string_view bytes);

// The stored form of a record: one object, one blank of indent per level.
std::string encodeStored(const Config& c);
std::string encodeStored(const State& s);

// Reads `path` into the record. A missing file leaves the record unchanged
// and is not an error; an empty or broken file is.
Status loadJSON(const std::filesystem::path& path, Config& c);
Status loadJSON(const std::filesystem::path& path, State& s);

Status saveJSON(const std::filesystem::path& path, const Config& c);
Status saveJSON(const std::filesystem::path& path, const State& s);

}  // namespace qa
