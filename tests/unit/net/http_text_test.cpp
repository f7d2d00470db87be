/*
 * Compares the results of small HTTP text helpers, for reason phrases, form and path encoding and
 * header-name capitals, with literal strings.
 */
#include "net/http_text.hpp"

#include <gtest/gtest.h>

namespace qa::net {
namespace {

TEST(ReasonPhrase, StandardPhrasesAndNone) {
  EXPECT_EQ(reasonPhrase(400), "Bad Request");
  EXPECT_EQ(reasonPhrase(500), "Internal Server Error");
  EXPECT_EQ(reasonPhrase(413), "Request Entity Too Large");
  EXPECT_EQ(reasonPhrase(599), "");
  EXPECT_EQ(reasonPhrase(420), "");
}

TEST(Encoding, FormQueryAndPathSegment) {
  // Keys come out sorted, a before b, while the values of one key keep their given order. A space
  // becomes + here but %20 in a path segment.
  EXPECT_EQ(formEncode({{"b", {"2"}}, {"a", {"x y", "&="}}, {"redirect_url", {"http://127.0.0.1:5/connected?a=1"}}}),
            "a=x+y&a=%26%3D&b=2&redirect_url=http%3A%2F%2F127.0.0.1%3A5%2Fconnected%3Fa%3D1");
  EXPECT_EQ(formEncode({{"q", {"Béjaïa"}}}), "q=B%C3%A9ja%C3%AFa");
  EXPECT_EQ(escapePathSegment("12/34"), "12%2F34");
  EXPECT_EQ(escapePathSegment("a b?c#d%e;f,g"), "a%20b%3Fc%23d%25e%3Bf%2Cg");
  EXPECT_EQ(escapePathSegment("act_1-2.3~x:y@z"), "act_1-2.3~x:y@z");
  EXPECT_EQ(canonicalHeaderName("idempotency-key"), "Idempotency-Key");
  EXPECT_EQ(canonicalHeaderName("CONTENT-type"), "Content-Type");
}

}  // namespace
}  // namespace qa::net
