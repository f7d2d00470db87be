/*
 * Builds the settings from the build defaults and lets settings.json override them key by key.
 * Each value is checked by itself, so one refused entry does not affect the others. Base addresses
 * pass through acceptableBase, which relies on hostOf to find the host; the release key passes
 * through readKey.
 */
#include "core/settings.hpp"

#include <fstream>
#include <iterator>
#include <nlohmann/json.hpp>
#include <optional>
#include <string_view>

#include "core/log.hpp"
#include "core/text.hpp"

namespace qa {

namespace {

// The host of "scheme://host[:port][/...]" in lower case, brackets kept.
std::string hostOf(const std::string& address) {
  // Example: after the scheme, "LocalHost:8080/x" is cut to "LocalHost:8080" and then to
  // "localhost". An empty result means no usable host.
  const auto start = address.find("://");
  if (start == std::string::npos) return {};
  std::string rest = address.substr(start + 3);
  rest = rest.substr(0, rest.find_first_of("/?#"));
  // Otherwise "localhost:80@other" would pass for localhost, although the host is "other".
  if (rest.find('@') != std::string::npos) return {};  // user info has no place here
  if (rest.starts_with("[")) {
    // An IPv6 host holds colons itself, so it ends at the bracket and not at the first colon:
    // "[::1]:8080" gives "[::1]".
    const auto close = rest.find(']');
    return close == std::string::npos ? std::string() : asciiLower(rest.substr(0, close + 1));
  }
  return asciiLower(rest.substr(0, rest.find(':')));
}

constexpr std::string_view kPemStart = "-----BEGIN PUBLIC KEY-----";

// The key's PEM text, given as such or as the path of a file holding it.
// Whether it is a usable key is for the signature check to say.
std::optional<std::string> readKey(const std::filesystem::path& dataDir, const std::string& value) {
  if (value.find(kPemStart) != std::string::npos) return value;
  if (value.empty()) return std::nullopt;
  // UTF-8 on both systems (a path from narrow text is not, on Windows).
  const std::filesystem::path file(std::u8string(value.begin(), value.end()));
  // An absolute path replaces dataDir in this join; a relative one is taken from it.
  std::ifstream in(dataDir / file, std::ios::binary);
  if (!in) return std::nullopt;
  std::string text(std::istreambuf_iterator<char>(in), {});
  if (text.find(kPemStart) == std::string::npos) return std::nullopt;
  return text;
}

}  // namespace

bool isLoopbackAddress(const std::string& address) {
  const std::string host = hostOf(address);
  return host == "127.0.0.1" || host == "localhost" || host == "[::1]";
}

bool acceptableBase(const std::string& address) {
  // The scheme is matched in lower case only.
  if (address.starts_with("https://")) return !hostOf(address).empty();
  if (address.starts_with("http://")) return isLoopbackAddress(address);
  return false;
}

Settings loadSettings(const std::filesystem::path& dataDir) {
  Settings s;
  std::ifstream in(dataDir / "settings.json", std::ios::binary);
  if (!in) return s;
  const std::string text(std::istreambuf_iterator<char>(in), {});
  // With exceptions off, broken JSON gives a discarded value, which the object check below catches
  // too.
  const auto j = nlohmann::json::parse(text, nullptr, false);
  if (!j.is_object()) {
    log::line("settings.json: not a JSON object; using the defaults");
    return s;
  }
  const auto base = [&](const char* key, std::string& field) {
    const auto it = j.find(key);
    if (it == j.end() || it->is_null()) return;
    if (it->is_string() && acceptableBase(it->get<std::string>())) {
      // Trailing slashes are dropped: a value ending in "/api//" is kept as "/api".
      field = it->get<std::string>();
      while (field.ends_with("/")) field.pop_back();
    } else {
      // The field still holds its default here, so the line names the address really used.
      log::line(std::string("settings.json: ") + key + " must be https (or http on a loopback host); using " + field);
    }
  };
  base("zernioBase", s.zernioBase);
  base("geminiBase", s.geminiBase);
  base("homeBase", s.homeBase);
  if (const auto it = j.find("caFile"); it != j.end() && it->is_string()) s.caFile = it->get<std::string>();
  if (const auto it = j.find("ui"); it != j.end() && !it->is_null()) {
    if (it->is_string() && (*it == "window" || *it == "browser" || *it == "none")) {
      s.ui = it->get<std::string>();
    } else {
      log::line("settings.json: ui must be \"window\", \"browser\" or \"none\"; using " + s.ui);
    }
  }
  if (const auto it = j.find("updateKey"); it != j.end() && !it->is_null()) {
    // A value that is not a string and a key that cannot be read end in the same branch, which
    // leaves the build's key in place.
    if (auto key = it->is_string() ? readKey(dataDir, it->get<std::string>()) : std::nullopt) {
      s.updateKey = std::move(*key);
    } else {
      log::line("settings.json: updateKey must be a PEM public key or the path of one; using the build's key");
    }
  }
  return s;
}

}  // namespace qa
