#pragma once
// The small page the outside browser shows at the end of the Facebook
// connection. It only tells the user where they stand; nothing is recorded.

#include "server/http.hpp"

namespace qa {

void serveConnected(const ServerRequest& req, ServerResponse& res);

}  // namespace qa
