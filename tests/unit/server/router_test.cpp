/*
 * Checks how serveEmbedded answers a GET for an embedded file. A table sends requests for "/"
 * through it, varying which encodings the client takes and which copy it says it holds, then
 * compares status, headers and body with the embedded entry for /index.html. A second test asks
 * for the fonts, which have no gzip form, and expects the plain form's headers even though the
 * client takes gzip.
 */
#include "server/router.hpp"

#include <gtest/gtest.h>

#include <string>

#include "server/embedded_files.hpp"

namespace qa {
namespace {

const EmbeddedFile& page() {
  for (const auto& f : embeddedFiles()) {
    if (f.path == "/index.html") return f;
  }
  throw std::logic_error("the page is not embedded");
}

// Which form of the page a request gets, and whether its copy is current.
TEST(ServeEmbedded, ChoosesTheFormTheClientTakesAndAnswers304ToACurrentCopy) {
  const auto& file = page();
  // A 304 shows which form was chosen by its tag alone, so both forms must exist and their tags
  // must differ for the table to prove anything.
  ASSERT_FALSE(file.gzip.empty());
  ASSERT_NE(file.etag, file.gzipEtag);
  const std::string plain(file.etag), gzip(file.gzipEtag);
  struct Case {
    const char* acceptEncoding;
    std::string ifNoneMatch;
    int status;
    bool gzipped;
  };
  const Case cases[] = {
      {"", "", 200, false},
      {"gzip, deflate, br", "", 200, true},
      {"br;q=1.0, GZIP;q=0.5", "", 200, true},
      {"gzip;q=0", "", 200, false},
      {"gzip; q=0.000, identity", "", 200, false},
      {"deflate, br", "", 200, false},
      {"gzip", gzip, 304, true},
      {"gzip", "\"other\", W/" + gzip, 304, true},
      {"gzip", plain, 200, true},  // the other form's tag: that copy is not this one
      {"", plain, 304, false},
      {"", "*", 304, false},
      {"", "\"other\"", 200, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.acceptEncoding) + " | " + c.ifNoneMatch);
    ServerRequest req;
    req.method = "GET";
    req.path = "/";
    // An empty cell leaves the header out altogether, which is a different request from one with
    // an empty header.
    if (*c.acceptEncoding != '\0') req.headers.emplace_back("Accept-Encoding", c.acceptEncoding);
    if (!c.ifNoneMatch.empty()) req.headers.emplace_back("If-None-Match", c.ifNoneMatch);
    ServerResponse res;
    serveEmbedded(req, res);
    EXPECT_EQ(res.status, c.status);
    EXPECT_EQ(res.get("ETag"), c.gzipped ? gzip : plain);
    EXPECT_EQ(res.get("Vary"), "Accept-Encoding");
    EXPECT_EQ(res.get("Cache-Control"), "no-cache");
    if (c.status == 304) {
      // A 304 tells the client to keep its copy, so no body goes with it and the body checks below
      // would have nothing to read.
      EXPECT_FALSE(res.staticBody.has_value());
      continue;
    }
    EXPECT_EQ(res.get("Content-Encoding"), c.gzipped ? "gzip" : "");
    ASSERT_TRUE(res.staticBody.has_value());
    EXPECT_EQ(*res.staticBody, c.gzipped ? file.gzip : file.bytes);
  }
}

TEST(ServeEmbedded, AFileWithoutAGzipFormIsServedAsItIsWithoutVary) {
  for (const auto& f : embeddedFiles()) {
    if (!f.path.ends_with(".woff2")) continue;
    SCOPED_TRACE(std::string(f.path));
    EXPECT_TRUE(f.gzip.empty()) << "a font is compressed already";
    ServerRequest req;
    req.method = "GET";
    req.path = std::string(f.path);
    // The client offers gzip, so the missing Content-Encoding and Vary come from the file having
    // one form.
    req.headers.emplace_back("Accept-Encoding", "gzip");
    ServerResponse res;
    serveEmbedded(req, res);
    EXPECT_EQ(res.status, 200);
    EXPECT_EQ(res.get("Content-Encoding"), "");
    EXPECT_EQ(res.get("Vary"), "");
    EXPECT_EQ(res.get("ETag"), f.etag);
  }
}

}  // namespace
}  // namespace qa
