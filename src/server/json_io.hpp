#pragma once
// The two operations every JSON handler uses to read its request and answer.

#include <cstdint>
#include <string>

#include "core/json.hpp"
#include "server/http.hpp"

namespace qa {

// Answers `status` with `value` as JSON and one line end.
void writeJSON(ServerResponse& res, int status, const OrderedJson& value);

// Answers `status` with {"error": sentence}.
void writeError(ServerResponse& res, int status, const std::string& sentence);

inline constexpr const char* kBadRequest = "طلب غير صالح";

// Reads one JSON value (anything after it is ignored) from a body of at most
// `limit` bytes (a negative limit counts as 0), nested at most kMaxJsonDepth
// levels; the page sends only valid UTF-8, so broken bytes are a bad request
// too. On any failure answers 400
// with "طلب غير صالح" and returns nothing; the caller then returns at once.
std::optional<Json> decodeBody(ServerResponse& res, ServerRequest& req, std::int64_t limit);

// decodeBody, then reads the value into `record` with
// `fromJson(const Json&, T&)`; a value of the wrong shape answers 400 too.
// JSON null leaves the record as it is.
template <class T>
bool decode(ServerResponse& res, ServerRequest& req, std::int64_t limit, T& record) {
  auto value = decodeBody(res, req, limit);
  if (!value) return false;
  if (value->is_null()) return true;
  if (readRecord(*value, record, [](const Json& j, T& r) { fromJson(j, r); })) return true;
  writeError(res, 400, kBadRequest);
  return false;
}

}  // namespace qa
