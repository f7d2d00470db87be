#pragma once
// Reading and writing the program's JSON the same way everywhere: unknown keys
// are ignored, a missing key or null leaves the field as it is, a value of the
// wrong type is a decoding error; lists distinguish never-set (null) from
// empty; record fields are written in declared order.
//
// Text becomes a value only through `parseJson`, and a value becomes a record
// only through `readRecord` (`parseRecord` does both). Readers throw
// DecodeError; those two turn it, and any exception of nlohmann's, into an
// Error, so no exception leaves the reading of a text.

#include <cmath>
#include <cstdint>
#include <exception>
#include <limits>
#include <map>
#include <nlohmann/json.hpp>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

#include "core/error.hpp"
#include "core/instant.hpp"

namespace qa {

using Json = nlohmann::json;
using OrderedJson = nlohmann::ordered_json;

// A list that remembers whether it was ever set: written as null when not.
template <class T>
using List = std::optional<std::vector<T>>;

// Thrown only inside record readers and caught by `readRecord`.
struct DecodeError : std::runtime_error {
  using std::runtime_error::runtime_error;
};

// Containers nested deeper than this are refused while parsing: nlohmann
// copies and compares values recursively, so a hostile text of a few hundred
// kilobytes could otherwise exhaust the stack. The program's own documents
// nest fewer than ten levels.
inline constexpr int kMaxJsonDepth = 64;

struct ParseOptions {
  // Only the first JSON value is read and anything after it is ignored, as
  // for request bodies; otherwise trailing text is an error.
  bool firstValueOnly = false;
  // For text from outside services: ill-formed UTF-8, and \u escapes of lone
  // surrogates, become U+FFFD instead of failing the whole text. Readers of
  // ids refuse U+FFFD (jsonio::readID), so only text meant for people is
  // ever repaired.
  bool repairText = false;
};

namespace jsonio {

// The one place where an exception of a reading step becomes an Error; every
// parse and every record reader runs through it. Readers throw DecodeError,
// nlohmann throws its own exceptions on a wrong `get`, and a caller's reader
// may throw any standard exception for a value of the wrong shape.
template <class F>
Status guarded(F&& step) {
  try {
    step();
    return {};
  } catch (const std::exception& e) {
    return fail(e.what());
  }
}

// Numbers are written as integers when they are whole, as the program's
// readers and the page expect "1000", not "1000.0".
inline OrderedJson number(double v) {
  if (!std::isfinite(v)) return 0;
  if (v == std::trunc(v) && std::fabs(v) < 1e15) return static_cast<std::int64_t>(v);
  return v;
}

[[noreturn]] inline void wrongType(const char* key, const char* want) {
  throw DecodeError(std::string("json: cannot read \"") + key + "\" as " + want);
}

inline void requireObject(const Json& j, const char* what) {
  if (!j.is_object()) throw DecodeError(std::string("json: ") + what + " is not an object");
}

// A record must be an object; null reads as nothing (false).
inline bool objectOrNull(const Json& v, const char* what) {
  if (v.is_null()) return false;
  requireObject(v, what);
  return true;
}

// The value at `key`, or nullptr when it is missing or null.
inline const Json* member(const Json& obj, const char* key) {
  const auto it = obj.find(key);
  if (it == obj.end() || it->is_null()) return nullptr;
  return &*it;
}

// `member` for a value that must be an object, or a list.
inline const Json* objectAt(const Json& obj, const char* key) {
  const Json* v = member(obj, key);
  if (v != nullptr && !v->is_object()) wrongType(key, "object");
  return v;
}
inline const Json* listAt(const Json& obj, const char* key) {
  const Json* v = member(obj, key);
  if (v != nullptr && !v->is_array()) wrongType(key, "list");
  return v;
}

// The text at `key` when `obj` is an object holding a text there, else
// empty: for bodies read only for what they may say (refusals), where
// nothing is a decoding error.
inline std::string textOrEmpty(const Json& obj, const char* key) {
  if (!obj.is_object()) return {};
  const auto it = obj.find(key);
  if (it == obj.end() || !it->is_string()) return {};
  return it->get<std::string>();
}

// A JSON integer that fits 64 signed bits (a larger unsigned one does not).
inline bool isInt64(const Json& v) {
  return v.is_number_integer() &&
         !(v.is_number_unsigned() &&
           v.get<std::uint64_t>() > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max()));
}

inline void read(const Json& obj, const char* key, std::string& out) {
  if (const Json* v = member(obj, key)) {
    if (!v->is_string()) wrongType(key, "text");
    out = v->get<std::string>();
  }
}
inline void read(const Json& obj, const char* key, bool& out) {
  if (const Json* v = member(obj, key)) {
    if (!v->is_boolean()) wrongType(key, "boolean");
    out = v->get<bool>();
  }
}
inline void read(const Json& obj, const char* key, double& out) {
  if (const Json* v = member(obj, key)) {
    if (!v->is_number()) wrongType(key, "number");
    out = v->get<double>();
  }
}
inline void read(const Json& obj, const char* key, std::int64_t& out) {
  if (const Json* v = member(obj, key)) {
    if (!v->is_number_integer()) wrongType(key, "integer");
    if (!isInt64(*v)) wrongType(key, "64-bit integer");
    out = v->get<std::int64_t>();
  }
}
inline void read(const Json& obj, const char* key, std::optional<double>& out) {
  if (const Json* v = member(obj, key)) {
    if (!v->is_number()) wrongType(key, "number");
    out = v->get<double>();
  }
}
inline void read(const Json& obj, const char* key, std::optional<std::int64_t>& out) {
  if (const Json* v = member(obj, key)) {
    if (!v->is_number_integer()) wrongType(key, "integer");
    if (!isInt64(*v)) wrongType(key, "64-bit integer");
    out = v->get<std::int64_t>();
  }
}
inline void read(const Json& obj, const char* key, Instant& out) {
  if (const Json* v = member(obj, key)) {
    if (!v->is_string()) wrongType(key, "time");
    auto t = parseInstant(v->get_ref<const std::string&>());
    if (!t) throw DecodeError(t.error().message());
    out = *t;
  }
}
inline void read(const Json& obj, const char* key, std::map<std::string, std::string>& out) {
  if (const Json* v = member(obj, key)) {
    if (!v->is_object()) wrongType(key, "object");
    for (const auto& [k, item] : v->items()) {
      if (!item.is_string()) wrongType(key, "object of texts");
      out[k] = item.get<std::string>();
    }
  }
}

// Ids, keys, hashes and addresses are handed back to a machine, where a
// replaced byte would name something else: text holding U+FFFD (which is
// what broken bytes from outside became, see ParseOptions::repairText) is
// refused rather than used.
inline void requireID(std::string_view text, const char* key) {
  if (text.find("\xEF\xBF\xBD") != std::string_view::npos) wrongType(key, "id");
}
inline void readID(const Json& obj, const char* key, std::string& out) {
  if (const Json* v = member(obj, key)) {
    if (!v->is_string()) wrongType(key, "text");
    requireID(v->get_ref<const std::string&>(), key);
    out = v->get<std::string>();
  }
}

// Lists of records: `readItem(const Json&, T&)` reads one element; a null
// element stays at its zero value. A list that is read replaces `out`.
template <class T, class ReadItem>
void readList(const Json& obj, const char* key, std::vector<T>& out, ReadItem readItem) {
  if (const Json* v = listAt(obj, key)) {
    std::vector<T> items;
    items.reserve(v->size());
    for (const auto& element : *v) {
      T item{};
      if (!element.is_null()) readItem(element, item);
      items.push_back(std::move(item));
    }
    out = std::move(items);
  }
}
template <class T, class ReadItem>
void readList(const Json& obj, const char* key, List<T>& out, ReadItem readItem) {
  if (member(obj, key) != nullptr) {
    std::vector<T> items;
    readList(obj, key, items, readItem);
    out = std::move(items);
  }
}

template <class L>
void readTexts(const Json& obj, const char* key, L& out) {
  readList(obj, key, out, [key](const Json& e, std::string& s) {
    if (!e.is_string()) wrongType(key, "list of texts");
    s = e.get<std::string>();
  });
}

template <class L>
void readIntegers(const Json& obj, const char* key, L& out) {
  readList(obj, key, out, [key](const Json& e, std::int64_t& n) {
    if (!isInt64(e)) wrongType(key, "list of integers");
    n = e.get<std::int64_t>();
  });
}

template <class T, class WriteItem>
OrderedJson writeList(const List<T>& list, WriteItem writeItem) {
  if (!list) return nullptr;
  OrderedJson arr = OrderedJson::array();
  for (const auto& item : *list) arr.push_back(writeItem(item));
  return arr;
}

inline OrderedJson writeTexts(const List<std::string>& list) {
  return writeList(list, [](const std::string& s) { return OrderedJson(s); });
}

}  // namespace jsonio

// Parses `text` as one JSON value. Nesting deeper than kMaxJsonDepth is
// refused before it is built; every failure is an Error with nlohmann's
// description of it.
Result<Json> parseJson(std::string_view text, ParseOptions options = {});

// Reads a parsed value into `record` with `read(const Json&, T&)`.
template <class T, class Reader>
Status readRecord(const Json& j, T& record, Reader&& read) {
  return jsonio::guarded([&] { read(j, record); });
}

// parseJson, then readRecord.
template <class T, class Reader>
Status parseRecord(std::string_view text, T& record, Reader&& read, ParseOptions options = {}) {
  auto j = parseJson(text, options);
  if (!j) return fail(std::move(j).error());
  return readRecord(*j, record, read);
}

}  // namespace qa
