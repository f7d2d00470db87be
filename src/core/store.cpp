/*
 * Loads and saves the two records as JSON files. Saving encodes the whole record in memory and
 * then replaces the file; loading reads the whole file and hands it to the record's fromJson.
 */
#include "core/store.hpp"

#include <fstream>
#include <iterator>
#include <system_error>

#include "platform/platform.hpp"

namespace qa {

namespace fs = std::filesystem;

Status writeFileAtomic(const fs::path& path, std::string_view bytes) {
  fs::path tmp = path;
  // Appends to the file name, so the temp file lies in the same folder, where a rename can replace
  // the target. Saves to one path must not overlap, as they share this name.
  tmp += ".tmp";
  // Returning here keeps a failed write from ever replacing the good file.
  if (auto w = platform::writeFileDurably(tmp, bytes); !w) return w;
  return platform::replaceFileDurably(tmp, path);
}

namespace {

template <class T>
Status load(const fs::path& path, T& record) {
  std::error_code ec;
  // exists gives false for a missing file and for a failed check; only `ec` tells them apart.
  if (!fs::exists(path, ec)) {
    if (ec) return fail("read " + path.string() + ": " + ec.message());
    return {};
  }
  std::ifstream in(path, std::ios::binary);
  if (!in) return fail("open " + path.string() + ": cannot read");
  const std::string text(std::istreambuf_iterator<char>(in), {});
  if (in.bad()) return fail("read " + path.string() + ": I/O error");
  if (text.empty()) return fail(path.filename().string() + ": unexpected end of JSON input");
  auto parsed = parseRecord(text, record, [](const Json& j, T& r) { fromJson(j, r); });
  if (!parsed) return fail(Error::wrap(path.filename().string() + ": ", parsed.error()));
  return {};
}

}  // namespace

// Texts from the owner or a service may hold broken UTF-8; they are stored
// with U+FFFD in place of the bad bytes rather than failing every later save.
std::string encodeStored(const Config& c) { return toJson(c).dump(1, ' ', false, Json::error_handler_t::replace); }
std::string encodeStored(const State& s) { return toJson(s).dump(1, ' ', false, Json::error_handler_t::replace); }

Status loadJSON(const fs::path& path, Config& c) { return load(path, c); }
Status loadJSON(const fs::path& path, State& s) { return load(path, s); }

Status saveJSON(const fs::path& path, const Config& c) { return writeFileAtomic(path, encodeStored(c)); }
Status saveJSON(const fs::path& path, const State& s) { return writeFileAtomic(path, encodeStored(s)); }

}  // namespace qa
