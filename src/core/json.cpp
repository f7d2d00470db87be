#include "core/json.hpp"

#include <vector>

#include "core/text.hpp"

namespace qa {
namespace {

// Builds the value from nlohmann's parsing events, the way its own tree
// builder does, but stops the parse at the first container that would nest
// deeper than kMaxJsonDepth. nlohmann's parser itself keeps its state on the
// heap, so nothing here recurses however deep the text goes.
class TreeBuilder {
 public:
  explicit TreeBuilder(Json& root) : root_(root) {}

  const std::string& error() const { return error_; }

  bool null() { return put(nullptr) != nullptr; }
  bool boolean(bool v) { return put(v) != nullptr; }
  bool number_integer(Json::number_integer_t v) { return put(v) != nullptr; }
  bool number_unsigned(Json::number_unsigned_t v) { return put(v) != nullptr; }
  bool number_float(Json::number_float_t v, const Json::string_t&) { return put(v) != nullptr; }
  bool string(Json::string_t& v) { return put(std::move(v)) != nullptr; }
  bool binary(Json::binary_t&) { return false; }  // JSON text has no binary values

  bool start_object(std::size_t) { return open(Json::object()); }
  bool key(Json::string_t& k) {
    // A repeated key keeps its last value, as nlohmann's own parse does.
    slot_ = &(*open_.back())[std::move(k)];
    return true;
  }
  bool end_object() { return close(); }
  bool start_array(std::size_t) { return open(Json::array()); }
  bool end_array() { return close(); }

  bool parse_error(std::size_t, const std::string&, const Json::exception& e) {
    error_ = e.what();
    return false;
  }

 private:
  // Places a finished value where the text puts it; returns where it went.
  Json* put(Json v) {
    if (open_.empty()) {
      root_ = std::move(v);
      return &root_;
    }
    Json& parent = *open_.back();
    if (parent.is_array()) {
      parent.push_back(std::move(v));
      return &parent.back();
    }
    *slot_ = std::move(v);
    return slot_;
  }

  bool open(Json container) {
    if (open_.size() >= static_cast<std::size_t>(kMaxJsonDepth)) {
      error_ = "json: nested deeper than " + std::to_string(kMaxJsonDepth) + " levels";
      return false;
    }
    // Pointers to open containers stay valid: only the innermost one grows.
    open_.push_back(put(std::move(container)));
    return true;
  }

  bool close() {
    open_.pop_back();
    return true;
  }

  Json& root_;
  std::vector<Json*> open_;
  Json* slot_ = nullptr;
  std::string error_ = "json: malformed";
};

int hexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// The code unit of the escape "\uXXXX" at text[i], or -1 when there is none.
long escapedUnit(std::string_view text, std::size_t i) {
  if (i + 6 > text.size() || text[i] != '\\' || text[i + 1] != 'u') return -1;
  long unit = 0;
  for (std::size_t k = i + 2; k < i + 6; ++k) {
    const int digit = hexValue(text[k]);
    if (digit < 0) return -1;
    unit = unit * 16 + digit;
  }
  return unit;
}

bool isHigh(long unit) { return unit >= 0xD800 && unit <= 0xDBFF; }
bool isLow(long unit) { return unit >= 0xDC00 && unit <= 0xDFFF; }

// `text` with every \u escape of a lone surrogate written as \ufffd, or
// nothing when there is none (the common case, which copies nothing). A
// service that cuts text by UTF-16 units leaves half a pair behind. A
// backslash outside a string is a syntax error either way, so escapes are
// looked for everywhere.
std::optional<std::string> withoutLoneSurrogates(std::string_view text) {
  std::optional<std::string> out;
  std::size_t copied = 0;
  for (std::size_t i = 0; i < text.size();) {
    if (text[i] != '\\') {
      ++i;
      continue;
    }
    const long unit = escapedUnit(text, i);
    if (unit < 0) {
      i += 2;  // any other escape, "\\" included, is skipped whole
      continue;
    }
    if (isHigh(unit) && isLow(escapedUnit(text, i + 6))) {
      i += 12;
      continue;
    }
    if (isHigh(unit) || isLow(unit)) {
      if (!out) out.emplace();
      out->append(text.substr(copied, i - copied));
      out->append("\\ufffd");
      copied = i + 6;
    }
    i += 6;
  }
  if (out) out->append(text.substr(copied));
  return out;
}

}  // namespace

Result<Json> parseJson(std::string_view text, ParseOptions options) {
  std::string repaired;
  if (options.repairText) {
    if (!validUtf8(text)) {
      repaired = repairUtf8(text);
      text = repaired;
    }
    if (auto fixed = withoutLoneSurrogates(text)) {
      repaired = std::move(*fixed);
      text = repaired;
    }
  }
  Json value;
  TreeBuilder builder(value);
  bool parsed = false;
  auto st = jsonio::guarded([&] {
    parsed = Json::sax_parse(text.begin(), text.end(), &builder, nlohmann::json::input_format_t::json,
                             /*strict=*/!options.firstValueOnly);
  });
  if (!st) return fail(std::move(st).error());
  if (!parsed) return fail(builder.error());
  return value;
}

}  // namespace qa
