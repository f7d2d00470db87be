#pragma once
// The request guard: only the program's own page, loaded from the loopback
// address with the session token, may use the local API. The Host check
// defeats DNS rebinding (a hostile site's name re-pointed at 127.0.0.1 still
// sends its own Host); the Origin and content-type checks stop other pages
// from posting forms or simple requests into the API.

#include <string>

#include "server/http.hpp"

namespace qa {

struct GuardKeys {
  std::string port;   // port text of the listener
  std::string token;  // the session token
};

enum class GuardDecision {
  Forbidden,   // answer 403 "forbidden"
  Connected,   // the connection result page, reachable without a session
  SetSession,  // the token link: set the cookie and redirect to "/"
  Pass,        // hand the request to the route table
};

inline constexpr const char* kSessionCookie = "qalvero_ads_session";

// Decides in the fixed order: host, the connection page, session, then
// Origin and Content-Type for anything but GET.
GuardDecision guardDecision(const ServerRequest& req, const GuardKeys& keys);

// Wraps `next` in the guard.
RequestHandler guarded(GuardKeys keys, RequestHandler next);

}  // namespace qa
