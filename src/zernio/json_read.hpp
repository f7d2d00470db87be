#pragma once
// Figures in Zernio's answers, read beside the program's JSON readers
// (core/json.hpp): a figure is read as Num and never fails (zernio/num.hpp).
// Internal to src/zernio/.

#include <map>
#include <optional>
#include <string>

#include "core/json.hpp"
#include "zernio/num.hpp"

namespace qa::jsonio {

inline void readFigure(const Json& obj, const char* key, Num& out) {
  if (const Json* v = member(obj, key)) out = readNum(*v);
}

// Missing or null stays absent, unlike a present 0.
inline void readFigure(const Json& obj, const char* key, std::optional<Num>& out) {
  if (const Json* v = member(obj, key)) out = readNum(*v);
}

inline void readFigures(const Json& obj, const char* key, std::map<std::string, Num>& out) {
  if (const Json* v = objectAt(obj, key)) {
    for (const auto& [k, item] : v->items()) out[k] = readNum(item);
  }
}

}  // namespace qa::jsonio
