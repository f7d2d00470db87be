// Small helpers the fake behaviours share.

#include <array>

#include "fakes/fake_internal.hpp"
#include "platform/platform.hpp"

namespace qa::fakes {

std::string percentEncode(std::string_view s) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out;
  for (unsigned char c : s) {
    const bool unreserved = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' ||
                            c == '.' || c == '_' || c == '~';
    if (unreserved) {
      out += static_cast<char>(c);
    } else {
      out += '%';
      out += kHex[c >> 4];
      out += kHex[c & 15];
    }
  }
  return out;
}

Answer jsonValue(const nlohmann::ordered_json& value, int status) {
  return jsonAnswer(value.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace), status);
}

std::optional<nlohmann::json> jsonObjectBody(const RecordedRequest& request) {
  if (request.header("Content-Type").find("application/json") == std::string::npos) return std::nullopt;
  auto parsed = nlohmann::json::parse(request.body, nullptr, false);
  if (parsed.is_discarded() || !parsed.is_object()) return std::nullopt;
  return parsed;
}

std::string text(const nlohmann::json& object, std::string_view key) {
  if (!object.is_object()) return {};
  const auto it = object.find(key);
  if (it == object.end() || !it->is_string()) return {};
  return it->get<std::string>();
}

std::optional<std::string> base64Decode(std::string_view s) {
  if (s.size() % 4 != 0) return std::nullopt;
  auto value = [](char c) -> int {
    if (c >= 'A' && c <= 'Z') return c - 'A';
    if (c >= 'a' && c <= 'z') return c - 'a' + 26;
    if (c >= '0' && c <= '9') return c - '0' + 52;
    if (c == '+') return 62;
    if (c == '/') return 63;
    return -1;
  };
  std::string out;
  out.reserve(s.size() / 4 * 3);
  for (std::size_t i = 0; i < s.size(); i += 4) {
    const bool last = i + 4 == s.size();
    int v[4];
    int fill = 0;
    for (int k = 0; k < 4; ++k) {
      const char c = s[i + static_cast<std::size_t>(k)];
      if (c == '=' && last && k >= 2) {
        v[k] = 0;
        ++fill;
        continue;
      }
      if (fill > 0) return std::nullopt;  // data after fill
      v[k] = value(c);
      if (v[k] < 0) return std::nullopt;
    }
    const unsigned bits = (static_cast<unsigned>(v[0]) << 18) | (static_cast<unsigned>(v[1]) << 12) |
                          (static_cast<unsigned>(v[2]) << 6) | static_cast<unsigned>(v[3]);
    out += static_cast<char>((bits >> 16) & 0xff);
    if (fill < 2) out += static_cast<char>((bits >> 8) & 0xff);
    if (fill < 1) out += static_cast<char>(bits & 0xff);
  }
  return out;
}

std::string base64Encode(std::string_view bytes) {
  static constexpr char kAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  std::string out;
  std::size_t i = 0;
  for (; i + 3 <= bytes.size(); i += 3) {
    const unsigned v = (static_cast<unsigned char>(bytes[i]) << 16) | (static_cast<unsigned char>(bytes[i + 1]) << 8) |
                       static_cast<unsigned char>(bytes[i + 2]);
    out += kAlphabet[(v >> 18) & 63];
    out += kAlphabet[(v >> 12) & 63];
    out += kAlphabet[(v >> 6) & 63];
    out += kAlphabet[v & 63];
  }
  if (i < bytes.size()) {
    unsigned v = static_cast<unsigned char>(bytes[i]) << 16;
    if (i + 1 < bytes.size()) v |= static_cast<unsigned char>(bytes[i + 1]) << 8;
    out += kAlphabet[(v >> 18) & 63];
    out += kAlphabet[(v >> 12) & 63];
    out += i + 1 < bytes.size() ? kAlphabet[(v >> 6) & 63] : '=';
    out += '=';
  }
  return out;
}

std::string sha256Hex(std::string_view bytes) {
  platform::Sha256 h;
  h.update(bytes);
  return h.finishHex();
}

std::string tinyJpeg() {
  // Baseline JPEG, one 8×8 grey block: quantisation table of ones, one
  // Huffman code each for "DC difference 0" and "end of block".
  std::string j;
  auto bytes = [&j](std::initializer_list<int> list) {
    for (int b : list) j += static_cast<char>(b);
  };
  bytes({0xFF, 0xD8});                    // start of image
  bytes({0xFF, 0xDB, 0x00, 0x43, 0x00});  // quantisation table 0
  j.append(64, '\x01');
  bytes({0xFF, 0xC0, 0x00, 0x0B, 0x08, 0x00, 0x08, 0x00, 0x08, 0x01, 0x01, 0x11, 0x00});  // 8×8, one component
  for (int tableClass : {0x00, 0x10}) {                                                   // DC then AC table 0
    bytes({0xFF, 0xC4, 0x00, 0x14, tableClass, 0x01});
    j.append(15, '\0');
    bytes({0x00});
  }
  bytes({0xFF, 0xDA, 0x00, 0x08, 0x01, 0x01, 0x00, 0x00, 0x3F, 0x00});  // start of scan
  bytes({0x3F});                                                        // "0" "0", filled with ones
  bytes({0xFF, 0xD9});                                                  // end of image
  return j;
}

std::optional<std::string> after(const std::string& path, std::string_view prefix) {
  if (!path.starts_with(prefix)) return std::nullopt;
  return path.substr(prefix.size());
}

}  // namespace qa::fakes
