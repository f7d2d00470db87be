/*
 * Turns the raw bytes of a check-in into a typed CheckIn, or into the first reason they are
 * refused. parseCheckIn takes the keys in a fixed order: small helpers check that each is present
 * and of the right JSON type, then the format predicates judge the texts before they are moved
 * into the result. Failures travel up as Result values, so a caller never sees a half-filled
 * CheckIn. No state is kept between calls.
 */
#include "home/check_in.hpp"

#include <nlohmann/json.hpp>

namespace qa::home {

namespace {

using Json = nlohmann::json;

bool hexLowerChar(char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'); }

// The pointer leads into `j` and is good only while that document lives unchanged.
Result<const Json*> field(const Json& j, const char* key) {
  const auto it = j.find(key);
  if (it == j.end()) return fail(std::string(key) + ": missing");
  return &*it;
}

Result<std::string> text(const Json& j, const char* key) {
  auto v = field(j, key);
  if (!v) return fail(v.error());
  if (!(*v)->is_string()) return fail(std::string(key) + ": not a text");
  return (*v)->get<std::string>();
}

Result<std::int64_t> count(const Json& j, const char* key) {
  auto v = field(j, key);
  if (!v) return fail(v.error());
  // 3.0 is refused with 3.5: the program sends whole numbers only.
  if (!(*v)->is_number_integer()) return fail(std::string(key) + ": not a whole number");
  // The parser stores non-negative integers as unsigned, so the limit is checked before the cast:
  // 18446744073709551615 cast first would turn into -1. Negative numbers take the signed path
  // below.
  if ((*v)->is_number_unsigned()) {
    const auto u = (*v)->get<std::uint64_t>();
    if (u > static_cast<std::uint64_t>(kCountLimit)) return fail(std::string(key) + ": out of range");
    return static_cast<std::int64_t>(u);
  }
  const auto n = (*v)->get<std::int64_t>();
  if (n < 0 || n > kCountLimit) return fail(std::string(key) + ": out of range");
  return n;
}

Result<UpdateOutcome> outcome(const Json& u) {
  if (!u.is_object()) return fail("update: not a JSON object");
  UpdateOutcome o;
  // One loop checks both versions through member pointers; a missing key and a non-text value give
  // the same error.
  for (const auto& [key, member] : {std::pair{"from", &UpdateOutcome::from}, std::pair{"to", &UpdateOutcome::to}}) {
    const auto it = u.find(key);
    if (it == u.end() || !it->is_string()) return fail(std::string("update: ") + key + " not a text");
    o.*member = it->get<std::string>();
    if (!validVersion(o.*member)) return fail(std::string("update: ") + key + " not a dotted version");
  }
  const auto result = u.find("result");
  if (result == u.end() || !result->is_string()) return fail("update: result not a text");
  if (*result == "rolled_back") {
    o.rolledBack = true;
  } else if (*result != "installed") {
    return fail("update: result not installed or rolled_back");
  }
  // An installed update may well have nothing to say.
  if (const auto reason = u.find("reason"); reason != u.end()) {
    if (!reason->is_string()) return fail("update: reason not a text");
    o.reason = reason->get<std::string>();
    // Bytes count, not letters: 150 two-byte letters make 300 and are refused.
    if (o.reason.size() > kReasonLimit) return fail("update: reason longer than 200 bytes");
  }
  return o;
}

}  // namespace

bool validInstallId(std::string_view id) {
  if (id.size() != 32) return false;
  for (char c : id) {
    if (!hexLowerChar(c)) return false;
  }
  return true;
}

bool validPlatform(std::string_view platform) { return platform == "windows" || platform == "linux"; }

// `digits` counts the current part and restarts at each dot. "1.2.10" ends with three parts and
// two digits and passes; "", "1." and "1..2" each meet a part with no digits and fail. Leading
// zeros are accepted.
bool validVersion(std::string_view version) {
  int parts = 1;
  int digits = 0;
  for (char c : version) {
    if (c == '.') {
      // `parts` starts at 1 and grows per dot, so the eighth dot makes nine and fails.
      if (digits == 0 || ++parts > 8) return false;
      digits = 0;
    } else if (c >= '0' && c <= '9') {
      if (++digits > 9) return false;
    } else {
      return false;
    }
  }
  return digits > 0;
}

Result<CheckIn> parseCheckIn(std::string_view body) {
  Json j;
  try {
    j = Json::parse(body);
  } catch (const Json::exception&) {
    return fail("body: not JSON");
  }
  if (!j.is_object()) return fail("body: not a JSON object");

  CheckIn c;
  auto id = text(j, "id");
  if (!id) return fail(id.error());
  if (!validInstallId(*id)) return fail("id: not 32 lower-case hex characters");
  c.id = std::move(*id);

  auto platform = text(j, "platform");
  if (!platform) return fail(platform.error());
  if (!validPlatform(*platform)) return fail("platform: not windows or linux");
  c.platform = std::move(*platform);

  auto version = text(j, "version");
  if (!version) return fail(version.error());
  if (!validVersion(*version)) return fail("version: not a dotted version");
  c.version = std::move(*version);

  auto configured = field(j, "configured");
  if (!configured) return fail(configured.error());
  if (!(*configured)->is_boolean()) return fail("configured: not true or false");
  c.configured = (*configured)->get<bool>();

  struct Count {
    const char* key;
    std::int64_t CheckIn::*member;
  };
  // The first bad count ends the parse, so the order here decides which error is reported.
  for (const Count& k :
       {Count{"campaigns", &CheckIn::campaigns}, Count{"media", &CheckIn::media}, Count{"advice", &CheckIn::advice}}) {
    auto n = count(j, k.key);
    if (!n) return fail(n.error());
    c.*k.member = *n;
  }

  // Only an absent key means no outcome; `"update": null` reaches outcome() and is refused as not
  // an object.
  if (const auto u = j.find("update"); u != j.end()) {
    auto o = outcome(*u);
    if (!o) return fail(o.error());
    c.update = std::move(*o);
  }
  return c;
}

}  // namespace qa::home
