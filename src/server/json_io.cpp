/*
 * Writes JSON answers and reads JSON bodies, turning a failed read and a failed parse into the
 * same 400 answer.
 */
#include "server/json_io.hpp"

#include <utility>

namespace qa {

void writeJSON(ServerResponse& res, int status, const OrderedJson& value) {
  res.status = status;
  res.set("Content-Type", "application/json");
  // Bytes that are not valid UTF-8 become U+FFFD here; the library's default handler would throw.
  res.body = value.dump(-1, ' ', false, OrderedJson::error_handler_t::replace);
  res.body += '\n';
}

void writeError(ServerResponse& res, int status, const std::string& sentence) {
  OrderedJson j;
  j["error"] = sentence;
  writeJSON(res, status, j);
}

std::optional<Json> decodeBody(ServerResponse& res, ServerRequest& req, std::int64_t limit) {
  // Cast without the clamp, -1 would become the largest 64-bit limit.
  const auto body = req.readBody(limit < 0 ? 0 : static_cast<std::uint64_t>(limit));
  if (body) {
    if (auto value = parseJson(*body, {.firstValueOnly = true, .repairText = false})) return std::move(*value);
  }
  writeError(res, 400, kBadRequest);
  return std::nullopt;
}

}  // namespace qa
