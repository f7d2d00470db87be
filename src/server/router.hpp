#pragma once
// Routing by method and exact path. Any GET path without a route of its own
// falls through to the embedded files; a path served only under another
// method answers 405.

#include <map>
#include <string>

#include "server/http.hpp"

namespace qa {

class Router {
 public:
  void add(const std::string& method, const std::string& path, RequestHandler handler);
  // Serves GET (and HEAD) requests that match no route.
  void setFiles(RequestHandler files) { files_ = std::move(files); }

  void operator()(ServerRequest& req, ServerResponse& res) const;

 private:
  std::map<std::string, std::map<std::string, RequestHandler>> routes_;  // path → method → handler
  RequestHandler files_;
};

// The page and fonts built into the program; "/" is index.html.
void serveEmbedded(const ServerRequest& req, ServerResponse& res);

}  // namespace qa
