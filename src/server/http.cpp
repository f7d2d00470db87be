/*
 * Gives handlers their reading of a request and edits the headers of an answer. Header names
 * compare without regard to ASCII case, while query keys and cookie names must match exactly.
 * Query and cookie lookups walk the raw text afresh at each call and return copies, so nothing is
 * cached between calls. The body instead is pulled through the attached source, whose failures are
 * passed on to the caller.
 */
#include "server/http.hpp"

#include "core/text.hpp"

namespace qa {

namespace {

bool sameName(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    char x = a[i], y = b[i];
    if (x >= 'A' && x <= 'Z') x = static_cast<char>(x - 'A' + 'a');
    if (y >= 'A' && y <= 'Z') y = static_cast<char>(y - 'A' + 'a');
    if (x != y) return false;
  }
  return true;
}

int hexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

}  // namespace

std::string queryUnescape(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  for (std::size_t i = 0; i < s.size(); ++i) {
    if (s[i] == '+') {
      out += ' ';
    } else if (s[i] == '%' && i + 2 < s.size() && hexValue(s[i + 1]) >= 0 && hexValue(s[i + 2]) >= 0) {
      // "%2B" gives 2 * 16 + 11 = 43, a literal plus; skipping two more characters keeps the
      // digits from being copied as well.
      out += static_cast<char>(hexValue(s[i + 1]) * 16 + hexValue(s[i + 2]));
      i += 2;
    } else {
      out += s[i];
    }
  }
  return out;
}

std::string ServerRequest::header(std::string_view name) const {
  for (const auto& [k, v] : headers) {
    if (sameName(k, name)) return v;
  }
  return {};
}

std::string ServerRequest::queryValue(std::string_view key) const {
  std::string_view rest = query;
  while (!rest.empty()) {
    const auto amp = rest.find('&');
    const std::string_view pair = rest.substr(0, amp);
    rest = amp == std::string_view::npos ? std::string_view() : rest.substr(amp + 1);
    const auto eq = pair.find('=');
    // The raw text is split before it is decoded, so an escaped %26 or %3D stays inside its key or
    // value instead of ending it.
    const std::string k = queryUnescape(pair.substr(0, eq));
    if (k == key) return eq == std::string_view::npos ? std::string() : queryUnescape(pair.substr(eq + 1));
  }
  return {};
}

std::optional<std::string> ServerRequest::cookie(std::string_view name) const {
  for (const auto& [k, v] : headers) {
    if (!sameName(k, "Cookie")) continue;
    std::string_view rest = v;
    while (!rest.empty()) {
      const auto semi = rest.find(';');
      std::string item = trim(rest.substr(0, semi));
      rest = semi == std::string_view::npos ? std::string_view() : rest.substr(semi + 1);
      const auto eq = item.find('=');
      if (eq == std::string::npos || item.substr(0, eq) != name) continue;
      std::string value = item.substr(eq + 1);
      // The length test keeps a lone quote, which is front and back at once, from reaching substr
      // with a length of 1 - 2.
      if (value.size() >= 2 && value.front() == '"' && value.back() == '"') value = value.substr(1, value.size() - 2);
      return value;
    }
  }
  return std::nullopt;
}

Result<std::string> ServerRequest::readBody(std::uint64_t limit) {
  std::string body;
  auto s = readBody(limit, [&](std::string_view chunk) -> Status {
    body.append(chunk);
    return {};
  });
  // Pieces gathered before the failure are dropped, so a caller gets the whole body or an error.
  if (!s) return fail(s.error());
  return body;
}

Status ServerRequest::readBody(std::uint64_t limit, const std::function<Status(std::string_view)>& sink) {
  // Without a source the sink is not called and the read succeeds, so the string form returns an
  // empty body.
  if (body_ == nullptr) return {};
  return body_->read(limit, sink);
}

void ServerResponse::set(std::string_view name, std::string value) {
  for (auto& [k, v] : headers) {
    if (sameName(k, name)) {
      v = std::move(value);
      return;
    }
  }
  headers.emplace_back(std::string(name), std::move(value));
}

std::string ServerResponse::get(std::string_view name) const {
  for (const auto& [k, v] : headers) {
    if (sameName(k, name)) return v;
  }
  return {};
}

}  // namespace qa
