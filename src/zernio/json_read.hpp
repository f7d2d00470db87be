#pragma once
// Reading Zernio's answers, on top of the program's JSON conventions
// (core/json.hpp): figures are read as Num, which never fails; every other
// value of the wrong type throws DecodeError, which the calling operation
// turns into a decoding error. Internal to src/zernio/.

#include <map>
#include <optional>
#include <string>
#include <vector>

#include "core/error.hpp"
#include "core/json.hpp"
#include "zernio/num.hpp"

namespace qa::zernio_json {

using jsonio::member;

// A record must be an object; null reads as nothing (false).
inline bool objectOrNull(const Json& v, const char* what) {
  if (v.is_null()) return false;
  jsonio::requireObject(v, what);
  return true;
}

inline void readNumField(const Json& obj, const char* key, Num& out) {
  if (const Json* v = member(obj, key)) out = readNum(*v);
}

// Missing or null stays absent, unlike a present 0.
inline void readOptionalNum(const Json& obj, const char* key, std::optional<Num>& out) {
  if (const Json* v = member(obj, key)) out = readNum(*v);
}

inline void readNumMap(const Json& obj, const char* key, std::map<std::string, Num>& out) {
  if (const Json* v = member(obj, key)) {
    if (!v->is_object()) jsonio::wrongType(key, "object");
    for (const auto& [k, item] : v->items()) out[k] = readNum(item);
  }
}

// Whole numbers only: 3.5 or "3" is the wrong type.
inline void readInt(const Json& obj, const char* key, long long& out) {
  if (const Json* v = member(obj, key)) {
    if (!v->is_number_integer()) jsonio::wrongType(key, "integer");
    if (v->is_number_unsigned() && v->get<unsigned long long>() > 9223372036854775807ULL) {
      jsonio::wrongType(key, "64-bit integer");
    }
    out = v->get<long long>();
  }
}

// A list whose entries `readItem(const Json&, T&)` reads; null entries stay
// at their zero value.
template <class T, class ReadItem>
void readVector(const Json& obj, const char* key, std::vector<T>& out, ReadItem readItem) {
  if (const Json* v = member(obj, key)) {
    if (!v->is_array()) jsonio::wrongType(key, "list");
    for (const auto& element : *v) {
      T item{};
      if (!element.is_null()) readItem(element, item);
      out.push_back(std::move(item));
    }
  }
}

// Runs `read` over a decoded answer, turning a decoding failure into an error.
template <class F>
Status decodeWith(F&& read) {
  try {
    read();
    return {};
  } catch (const DecodeError& e) {
    return fail(std::string("decode Zernio answer: ") + e.what());
  } catch (const Json::exception& e) {
    return fail(std::string("decode Zernio answer: ") + e.what());
  }
}

}  // namespace qa::zernio_json
