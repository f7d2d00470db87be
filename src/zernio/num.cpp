#include "zernio/num.hpp"

#include <charconv>
#include <cmath>

namespace qa {

Num readNumText(std::string_view text) {
  while (!text.empty() && text.front() == '"') text.remove_prefix(1);
  while (!text.empty() && text.back() == '"') text.remove_suffix(1);
  if (text.empty() || text == "null") return 0;
  // from_chars refuses an explicit plus sign, which decimal readers accept.
  if (text.size() > 1 && text.front() == '+' && text[1] != '-' && text[1] != '+') text.remove_prefix(1);
  double v = 0;
  const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), v, std::chars_format::general);
  if (ec != std::errc() || end != text.data() + text.size()) return 0;
  // A NaN or an infinity would poison every sum it enters and cannot be
  // written back as JSON.
  if (!std::isfinite(v)) return 0;
  return v;
}

Num readNum(const nlohmann::json& value) {
  if (value.is_number()) {
    const double v = value.get<double>();
    return std::isfinite(v) ? v : 0;
  }
  if (value.is_string()) {
    // Reading the encoded text keeps the rule "quotes stripped from both
    // ends" exact, escapes included.
    return readNumText(value.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace));
  }
  return 0;
}

}  // namespace qa
