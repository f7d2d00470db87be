#pragma once
// The request guard: only the program's own page, loaded from the loopback
// address with the session token, may use the local API. The Host check
// defeats DNS rebinding (a hostile site's name re-pointed at 127.0.0.1 still
// sends its own Host); the Origin and content-type checks stop other pages
// from posting forms or simple requests into the API.
//
// Every answer that passes through the guard, a refusal included, carries the
// page's content-security policy, so the browser runs no script and applies
// no style that the program did not ship in its own files.

#include <chrono>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>

#include "core/log.hpp"
#include "server/http.hpp"

namespace qa {

// A code that opens a session once, for a few minutes. The browser is handed
// the page through a file on disk, where the session token must never rest;
// the file carries this code instead, worthless once used or expired.
class OneTimeCode {
 public:
  using Clock = std::chrono::steady_clock;
  static constexpr Clock::duration kLife = std::chrono::minutes(5);

  explicit OneTimeCode(Clock::duration life = kLife) : life_(life) {}

  // Makes `code` the one accepted code (voiding any earlier one) until `now`
  // plus the life; `spent` runs when it has been used.
  void issue(std::string code, std::function<void()> spent = {}, Clock::time_point now = Clock::now());
  // True exactly once for the current code before it expires; then runs
  // `spent` (without holding the code's lock).
  bool redeem(std::string_view code, Clock::time_point now = Clock::now());

 private:
  std::mutex mu_;
  const Clock::duration life_;
  std::string code_;             // guarded by mu_; empty when none is accepted
  Clock::time_point expires_;    // guarded by mu_
  std::function<void()> spent_;  // guarded by mu_
};

struct GuardKeys {
  std::string port;                                 // port text of the listener
  std::string token;                                // the session token
  std::shared_ptr<OneTimeCode> onceCode = nullptr;  // the browser's link; none when null
};

enum class GuardDecision {
  BadRequest,  // answer 400 "bad request"
  Forbidden,   // answer 403 "forbidden"
  Connected,   // the connection result page, reachable without a session
  SetSession,  // the token link or a one-time link: set the cookie and redirect to "/"
  Pass,        // hand the request to the route table
};

// The check that refused a request.
enum class GuardRefusal {
  None,
  RepeatedHeader,  // a header the checks read appears more than once (BadRequest)
  Host,            // Host is not 127.0.0.1 or localhost with the listener's port
  TokenLink,       // a token link whose token does not match, and no valid cookie
  OnceLink,        // a one-time link whose code is wrong, used or expired, and no valid cookie
  NoCookie,        // no session cookie
  WrongCookie,     // a session cookie that does not match
  Origin,          // not a GET, and the Origin is missing or not the page's
  ContentType,     // not a GET, and the Content-Type is not accepted for the path
};

struct GuardVerdict {
  GuardDecision decision = GuardDecision::Pass;
  GuardRefusal refusal = GuardRefusal::None;  // set exactly when BadRequest or Forbidden
  bool operator==(const GuardVerdict&) const = default;
};

// The session cookie's name carries the listener's port. Browsers send a
// loopback cookie to every port of the address, so a name of its own keeps
// the session apart from whatever another local listener (or an earlier run
// on another port) sets or expects under a shared name.
std::string sessionCookieName(std::string_view port);

// The page's own scripts, styles and fonts only, and no inline ones; images
// also from any https address (media thumbnails are the ad account's and
// Zernio's image addresses); frames only from Facebook (the ad previews);
// requests only to this server; no <base>, no form posts, and no page may
// frame this one. The connection page narrows it further for itself.
inline constexpr std::string_view kContentSecurityPolicy =
    "default-src 'none'; script-src 'self'; style-src 'self'; font-src 'self'; img-src 'self' https:; "
    "connect-src 'self'; frame-src https://www.facebook.com https://facebook.com; base-uri 'none'; "
    "form-action 'none'; frame-ancestors 'none'";

// Decides in the fixed order: headers the checks read must each appear at
// most once, then host, the connection page, session, then Origin and
// Content-Type for anything but GET. A one-time link is used up here.
GuardVerdict guardDecision(const ServerRequest& req, const GuardKeys& keys);

// The log line of a refusal: method, path and the check that failed, with the
// refused Host, Origin or Content-Type text. It never holds the token, the
// query or any cookie.
std::string refusalLine(const ServerRequest& req, GuardRefusal why);

using GuardLog = std::function<void(std::string_view line)>;

// The guard's refusal lines on their way to the log, so that a flood of
// refused requests cannot flood it: a burst of kBurst lines is written as it
// comes, then one line a second. The refusals held back meanwhile are
// counted, and the count is written as a line of its own before the next
// line that is written.
class RefusalLog {
 public:
  using Clock = std::chrono::steady_clock;
  static constexpr int kBurst = 20;

  explicit RefusalLog(GuardLog log) : log_(std::move(log)) {}
  void write(const std::string& line, Clock::time_point now = Clock::now());

 private:
  std::mutex mu_;
  const GuardLog log_;
  int lines_ = kBurst;          // guarded by mu_: lines that may be written now
  Clock::time_point refilled_;  // guarded by mu_: when lines_ last grew, or was last full
  std::size_t held_ = 0;        // guarded by mu_: refusals not written since the last count
};

// Wraps `next` in the guard; each refusal is written to `log` once, through
// a RefusalLog of its own.
RequestHandler guarded(GuardKeys keys, RequestHandler next, GuardLog log = log::line);

}  // namespace qa
