#pragma once
// The textual pieces of HTTP that any client of an outside service needs:
// query forms, path segments, header names and reason phrases.

#include <map>
#include <string>
#include <string_view>
#include <vector>

namespace qa::net {

// Query values, key to list of values; encoded sorted by key.
using QueryValues = std::map<std::string, std::vector<std::string>>;

// The standard form encoding of a query: keys sorted, "k=v" pairs joined by
// "&", space as "+", every byte but A-Z a-z 0-9 - _ . ~ percent-encoded.
std::string formEncode(const QueryValues& values);

// Percent-encodes `s` so that it stands as one path segment (a slash, "?"
// or "%" inside an id cannot change the path).
std::string escapePathSegment(std::string_view s);

// "idempotency-key" → "Idempotency-Key".
std::string canonicalHeaderName(std::string_view name);

// The standard reason phrase of an HTTP status ("Bad Request" for 400);
// empty for a status that has none.
std::string_view reasonPhrase(int status);

}  // namespace qa::net
