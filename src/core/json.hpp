#pragma once
// Reading and writing the program's JSON the same way everywhere: unknown keys
// are ignored, a missing key or null leaves the field as it is, a value of the
// wrong type is a decoding error; lists distinguish never-set (null) from
// empty; record fields are written in declared order.

#include <cmath>
#include <cstdint>
#include <map>
#include <nlohmann/json.hpp>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include "core/error.hpp"
#include "core/instant.hpp"

namespace qa {

using Json = nlohmann::json;
using OrderedJson = nlohmann::ordered_json;

// A list that remembers whether it was ever set: written as null when not.
template <class T>
using List = std::optional<std::vector<T>>;

// Thrown only inside record readers and caught by `parseRecord`.
struct DecodeError : std::runtime_error {
  using std::runtime_error::runtime_error;
};

namespace jsonio {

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

inline const Json* member(const Json& obj, const char* key) {
  const auto it = obj.find(key);
  if (it == obj.end() || it->is_null()) return nullptr;
  return &*it;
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

// Lists of records: `readItem(const Json&, T&)` reads one element.
template <class T, class ReadItem>
void readList(const Json& obj, const char* key, List<T>& out, ReadItem readItem) {
  if (const Json* v = member(obj, key)) {
    if (!v->is_array()) wrongType(key, "list");
    std::vector<T> items;
    items.reserve(v->size());
    for (const auto& element : *v) {
      T item{};
      if (!element.is_null()) {
        readItem(element, item);
      }
      items.push_back(std::move(item));
    }
    out = std::move(items);
  }
}

inline void readTexts(const Json& obj, const char* key, List<std::string>& out) {
  readList(obj, key, out, [key](const Json& e, std::string& s) {
    if (!e.is_string()) wrongType(key, "list of texts");
    s = e.get<std::string>();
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

inline void requireObject(const Json& j, const char* what) {
  if (!j.is_object()) throw DecodeError(std::string("json: ") + what + " is not an object");
}

}  // namespace jsonio

// Parses `text` as one JSON value and reads it with `read(const Json&, T&)`.
// Anything after the first value is ignored when `firstValueOnly` is set.
template <class T, class Reader>
Status parseRecord(std::string_view text, T& record, Reader read) {
  try {
    const Json j = Json::parse(text);
    read(j, record);
    return {};
  } catch (const DecodeError& e) {
    return fail(e.what());
  } catch (const Json::exception& e) {
    return fail(e.what());
  }
}

}  // namespace qa
