#include "app/last_dashboard.hpp"

#include <fstream>
#include <iterator>
#include <map>
#include <utility>

#include "core/log.hpp"
#include "core/store.hpp"
#include "core/thread_annotations.hpp"
#include "server/json_io.hpp"

namespace qa {

namespace fs = std::filesystem;

namespace {

// Two dashboard reads for different periods may end together; each rewrites
// the whole file from what it read, so one must not undo the other. Held
// only around the file's own reading and writing.
Mutex fileMu;

// Period ("7", "30", "90") to {"adAccountId", "at", "answer"}.
using Entries = std::map<std::string, OrderedJson>;

// A text member of an entry, or empty when it is missing or not a text.
std::string textOf(const OrderedJson& entry, const char* key) {
  const auto it = entry.find(key);
  return it != entry.end() && it->is_string() ? it->get<std::string>() : std::string();
}

// The file's entries. A missing, unreadable or broken file holds none: it is
// only a copy, and the next good read writes it afresh.
Entries readEntries(const fs::path& file) REQUIRES(fileMu) {
  std::ifstream in(file, std::ios::binary);
  if (!in) return {};
  const std::string text(std::istreambuf_iterator<char>(in), {});
  // The checked reader refuses deep nesting; the answers are then read again
  // keeping their keys in the order the page was first given them.
  if (!parseJson(text)) return {};
  OrderedJson all = OrderedJson::parse(text, nullptr, false);
  if (!all.is_object()) return {};
  Entries entries;
  for (auto it = all.begin(); it != all.end(); ++it) {
    if (it->is_object()) entries[it.key()] = std::move(*it);
  }
  return entries;
}

}  // namespace

void keepLastDashboard(const fs::path& dir, int days, const std::string& adAccountID, const OrderedJson& answer,
                       Instant at) {
  OrderedJson entry;
  entry["adAccountId"] = adAccountID;
  entry["at"] = formatInstant(at);
  entry["answer"] = answer;

  MutexLock lock(fileMu);
  const fs::path file = dir / kLastDashboardsFile;
  Entries entries = readEntries(file);
  std::erase_if(entries, [&](const auto& e) { return textOf(e.second, "adAccountId") != adAccountID; });
  entries[std::to_string(days)] = std::move(entry);
  OrderedJson all = OrderedJson::object();
  for (auto& [period, e] : entries) all[period] = std::move(e);
  if (auto s = writeFileAtomic(file, all.dump(1, ' ', false, OrderedJson::error_handler_t::replace)); !s) {
    log::line("dashboard cache: " + s.error().message());
  }
}

std::optional<OrderedJson> lastDashboard(const fs::path& dir, int days, const std::string& adAccountID) {
  Entries entries;
  {
    MutexLock lock(fileMu);
    entries = readEntries(dir / kLastDashboardsFile);
  }
  const auto found = entries.find(std::to_string(days));
  if (found == entries.end()) return std::nullopt;
  const OrderedJson& entry = found->second;
  const std::string at = textOf(entry, "at");
  const auto answer = entry.find("answer");
  if (adAccountID.empty() || textOf(entry, "adAccountId") != adAccountID || answer == entry.end() ||
      !answer->is_object() || !parseInstant(at)) {
    return std::nullopt;
  }
  OrderedJson last = *answer;
  last["at"] = at;
  return last;
}

bool unreachable(const Error& err) { return err.find<HTTPError>() == nullptr && err.find<RateLimited>() == nullptr; }

void writeFailedDashboard(ServerResponse& res, const fs::path& dir, int days, const std::string& adAccountID,
                          const Error& err) {
  OrderedJson j;
  j["error"] = problem("Zernio", err);
  if (unreachable(err)) {
    if (auto last = lastDashboard(dir, days, adAccountID)) j["last"] = std::move(*last);
  }
  writeJSON(res, 502, j);
}

}  // namespace qa
