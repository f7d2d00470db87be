/*
 * Stands in front of the request handler and decides from the headers, path and query whether a
 * request may reach it. A link with the token or a one-time code is exchanged for a session
 * cookie, and the redirect to "/" then passes on the strength of that cookie. Refusals are
 * answered here and logged at a limited rate. The decision itself writes nothing to the response,
 * but it can use up a one-time code.
 */
#include "server/guard.hpp"

#include <algorithm>
#include <cstdint>
#include <vector>

#include "core/text.hpp"
#include "server/connected.hpp"

namespace qa {

namespace {

bool allowedHost(std::string_view host, const GuardKeys& keys) {
  return host == "127.0.0.1:" + keys.port || host == "localhost:" + keys.port;
}

GuardVerdict refuse(GuardRefusal why) { return {GuardDecision::Forbidden, why}; }

// The headers the checks read. With two of one, the guard and whatever else
// reads the request (a proxy, the browser's own idea of the request) could
// each take a different one; HTTP/1.1 asks for 400 on a second Host, and a
// browser sends no second copy of any of these.
constexpr std::string_view kSingleHeaders[] = {"Host", "Origin", "Cookie", "Content-Type"};

// The first of those headers that appears more than once, or empty.
std::string_view repeatedHeader(const ServerRequest& req) {
  for (const std::string_view name : kSingleHeaders) {
    int seen = 0;
    for (const auto& field : req.headers) {
      if (field.first.size() == name.size() && asciiLower(field.first) == asciiLower(name) && ++seen > 1) return name;
    }
  }
  return {};
}

// A header text as it may appear in the log: quoted, cut short, and with
// anything but printable ASCII replaced, so a request cannot forge lines.
std::string logText(std::string_view text) {
  // The limit counts bytes, and each byte of a non-ASCII character becomes its own question mark.
  // Inner quotes are replaced as well, so the closing quote marks the real end.
  constexpr std::size_t kMax = 80;
  std::string out = "\"";
  for (const char c : text.substr(0, kMax)) out += c >= 0x20 && c < 0x7f && c != '"' ? c : '?';
  if (text.size() > kMax) out += "...";
  return out + "\"";
}

}  // namespace

// Replaces any code still outstanding; the earlier one stops working and its callback is dropped
// without being run.
void OneTimeCode::issue(std::string code, std::function<void()> spent, Clock::time_point now) {
  std::lock_guard lock(mu_);
  code_ = std::move(code);
  expires_ = now + life_;
  spent_ = std::move(spent);
}

// A wrong or late code changes nothing, so the right one still works until it expires; the moment
// of expiry itself is already too late. Checking and clearing under one lock lets only one of two
// simultaneous requests succeed.
bool OneTimeCode::redeem(std::string_view code, Clock::time_point now) {
  std::function<void()> spent;
  {
    std::lock_guard lock(mu_);
    if (code_.empty() || now >= expires_ || !constantTimeEqual(code, code_)) return false;
    code_.clear();
    spent = std::move(spent_);
    spent_ = nullptr;
  }
  // Runs outside the lock, so the callback may issue a new code without deadlocking.
  if (spent) spent();
  return true;
}

// Browsers do not separate cookies by port, so the port in the name keeps copies on different
// ports from overwriting each other's session.
std::string sessionCookieName(std::string_view port) { return "qalvero_ads_session_" + std::string(port); }

// The order matters. Repeated headers go first because the later checks read a single value of
// each, and the host is checked before any answer but that one. The connection page comes before
// the session check, as the outside browser may have no cookie.
GuardVerdict guardDecision(const ServerRequest& req, const GuardKeys& keys) {
  if (!repeatedHeader(req).empty()) return {GuardDecision::BadRequest, GuardRefusal::RepeatedHeader};
  if (!allowedHost(req.header("Host"), keys)) return refuse(GuardRefusal::Host);
  if (req.method == "GET" && req.path == "/connected") return {GuardDecision::Connected};

  const bool link = req.method == "GET" && req.path == "/";
  if (link && constantTimeEqual(req.queryValue("t"), keys.token)) return {GuardDecision::SetSession};
  const std::string once = link ? req.queryValue("once") : std::string();
  // Redeeming uses the code up, so it is tried only for a non-empty value on the root link. A
  // reload of a used link falls through to the cookie check and still passes with a valid session.
  if (!once.empty() && keys.onceCode && keys.onceCode->redeem(once)) return {GuardDecision::SetSession};
  const auto cookie = req.cookie(sessionCookieName(keys.port));
  if (!cookie || !constantTimeEqual(*cookie, keys.token)) {
    if (link && !req.queryValue("t").empty()) return refuse(GuardRefusal::TokenLink);
    if (!once.empty()) return refuse(GuardRefusal::OnceLink);
    return refuse(cookie ? GuardRefusal::WrongCookie : GuardRefusal::NoCookie);
  }

  if (req.method != "GET") {
    const std::string originHeader = req.header("Origin");
    std::string_view origin = originHeader;
    if (origin.starts_with("http://")) origin.remove_prefix(7);
    if (!allowedHost(origin, keys)) return refuse(GuardRefusal::Origin);
    const std::string type = req.header("Content-Type");
    // A prefix match allows a charset parameter after the JSON type. Raw bytes need the exact type
    // and are accepted on the upload path alone.
    const bool json = type.starts_with("application/json");
    const bool upload = req.path == "/api/media/upload" && type == "application/octet-stream";
    if (!json && !upload) return refuse(GuardRefusal::ContentType);
  }
  return {GuardDecision::Pass};
}

// Names the failed check without writing the token, code or cookie value: only the path is logged,
// not the query.
std::string refusalLine(const ServerRequest& req, GuardRefusal why) {
  std::string reason;
  switch (why) {
    case GuardRefusal::None: reason = "no check failed"; break;
    case GuardRefusal::RepeatedHeader: reason = "more than one " + std::string(repeatedHeader(req)) + " header"; break;
    case GuardRefusal::Host: reason = "Host " + logText(req.header("Host")) + " is not this program's address"; break;
    case GuardRefusal::TokenLink:
      reason = "the link's token does not match and there is no valid session cookie";
      break;
    case GuardRefusal::OnceLink:
      reason = "the one-time link is wrong, used or expired and there is no valid session cookie";
      break;
    case GuardRefusal::NoCookie: reason = "no session cookie"; break;
    case GuardRefusal::WrongCookie: reason = "the session cookie does not match"; break;
    case GuardRefusal::Origin:
      reason = req.header("Origin").empty() ? std::string("no Origin")
                                            : "Origin " + logText(req.header("Origin")) + " is not this program's page";
      break;
    case GuardRefusal::ContentType:
      reason = "Content-Type " + logText(req.header("Content-Type")) + " is not accepted here";
      break;
  }
  return "guard refused " + logText(req.method) + " " + logText(req.path) + ": " + reason;
}

// Each line spends one from a budget of kBurst that regains one a second. Refusals beyond it are
// only counted, and the count is written ahead of the next line that fits.
void RefusalLog::write(const std::string& line, Clock::time_point now) {
  std::vector<std::string> out;
  {
    std::lock_guard lock(mu_);
    if (lines_ < kBurst) {
      const auto seconds = std::chrono::duration_cast<std::chrono::seconds>(now - refilled_);
      if (seconds.count() > 0) {
        lines_ = static_cast<int>(std::min<std::int64_t>(kBurst, lines_ + seconds.count()));
        // Advances by whole seconds so the fraction counts next time: after 2.7 seconds two lines
        // return and 0.7 remains.
        refilled_ += seconds;
      }
    }
    // With a full budget the clock restarts, so idle time earns nothing extra.
    if (lines_ == kBurst) refilled_ = now;
    if (lines_ == 0) {
      ++held_;
    } else {
      --lines_;
      if (held_ > 0) {
        out.push_back("guard refused " + std::to_string(held_) + " more requests, not written one by one");
      }
      held_ = 0;
      out.push_back(line);
    }
  }
  // Outside the lock: the log has its own.
  if (log_) {
    for (const auto& l : out) log_(l);
  }
}

RequestHandler guarded(GuardKeys keys, RequestHandler next, GuardLog log) {
  // Shared because a RequestHandler can be copied; all copies then draw on one budget.
  auto refusals = std::make_shared<RefusalLog>(std::move(log));
  return [keys = std::move(keys), next = std::move(next), refusals](ServerRequest& req, ServerResponse& res) {
    // Set before any handler runs, so that every answer has them and the
    // connection page can narrow the policy for itself.
    res.set("Content-Security-Policy", std::string(kContentSecurityPolicy));
    res.set("X-Frame-Options", "DENY");
    res.set("X-Content-Type-Options", "nosniff");
    const GuardVerdict verdict = guardDecision(req, keys);
    switch (verdict.decision) {
      case GuardDecision::BadRequest:
        refusals->write(refusalLine(req, verdict.refusal));
        res.status = 400;
        res.set("Content-Type", "text/plain; charset=utf-8");
        res.body = "bad request\n";
        return;
      case GuardDecision::Forbidden:
        refusals->write(refusalLine(req, verdict.refusal));
        res.status = 403;
        res.set("Content-Type", "text/plain; charset=utf-8");
        res.body = "forbidden\n";
        return;
      case GuardDecision::Connected: serveConnected(req, res); return;
      case GuardDecision::SetSession:
        res.status = 302;
        res.add("Set-Cookie", sessionCookieName(keys.port) + "=" + keys.token + "; Path=/; HttpOnly; SameSite=Strict");
        res.set("Location", "/");
        res.set("Cache-Control", "no-store");
        return;
      case GuardDecision::Pass:
        // Set before the handler runs, so the handler can still choose another value.
        res.set("Cache-Control", "no-store");
        next(req, res);
        return;
    }
  };
}

}  // namespace qa
