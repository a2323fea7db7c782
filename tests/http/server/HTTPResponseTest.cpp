/*
 * Checks what HTTPResponse and its factory functions store and what bytes they become on the wire.
 * Written runs a response through an HTTPResponseWriter into a string, while First reads one
 * header straight from the map, so a case can test either form. The cases share no state.
 */
#include "http/server/HTTPResponse.h"

#include <gtest/gtest.h>

#include <regex>
#include <string>

#include "http/server/HTTPResponseWriter.h"

namespace {

std::string Written(const HTTPResponse& response) {
  std::string out;
  StringReceiver sink(&out);
  HTTPResponseWriter writer;
  writer.SetOutput(sink);
  HTTPResponseWriter::WriteResponse(writer, response);
  return out;
}

std::string First(const HTTPResponse& r, const char* name) {
  const auto v = r.headers.FirstValue(MakeRef(name));
  return v ? std::string(AsStringView(*v)) : std::string("<none>");
}

TEST(HTTPResponse, StatusConstructorsAddTheClientStatusHeader) {
  EXPECT_EQ(First(HTTPResponse(200), "x-veltro-zorezazo-status"), "1");
  EXPECT_EQ(First(HTTPResponse(404), "X-Veltro-Zorezazo-Status"), "0");
  EXPECT_EQ(First(HTTPResponse(0, MakeRef("b")), "x-veltro-zorezazo-status"), "0");
  EXPECT_EQ(First(MakeTextResponse(MakeRef("t")), "x-veltro-zorezazo-status"), "<none>");
}

// The markup around the heading takes 83 bytes and "500 -- Internal Server Error" 28, hence 111.
// The full comparison also shows that no client status header is written for this page.
TEST(HTTPResponse, HTMLErrorPageIsByteExact) {
  EXPECT_EQ(Written(MakeHTMLErrorResponse(500)),
            "HTTP/1.1 500 Internal Server Error\r\n"
            "Content-Type: text/html; charset=UTF-8\r\n"
            "Content-Length: 111\r\n\r\n"
            "<!DOCTYPE html><html><head><title>Error</title></head><body><h1>500 -- Internal Server Error"
            "</h1></body></html>");
  EXPECT_EQ(AsStringView(MakeHTMLErrorResponse(404).body.Ref()),
            "<!DOCTYPE html><html><head><title>Error</title></head><body><h1>404 -- Not Found</h1></body></html>");
  // 599 yields no reason phrase, and the separator keeps its trailing space.
  EXPECT_EQ(AsStringView(MakeHTMLErrorResponse(599).body.Ref()),
            "<!DOCTYPE html><html><head><title>Error</title></head><body><h1>599 -- </h1></body></html>");
}

TEST(HTTPResponse, JSONErrorCarriesTheMessageEscaped) {
  const HTTPResponse r = MakeJSONErrorResponse(404);
  EXPECT_EQ(AsStringView(r.body.Ref()), "{\"error\":\"Not Found\"}");
  EXPECT_EQ(First(r, "Content-Type"), "application/json");
  // The length counts the escaped text: 7 characters of message, one backslash for each of the two
  // quotes and 12 characters of JSON around them make 21.
  EXPECT_EQ(Written(MakeJSONErrorResponse(400, MakeRef("bad \"x\""))),
            "HTTP/1.1 400 Bad Request\r\nContent-Type: application/json\r\nContent-Length: 21\r\n\r\n"
            "{\"error\":\"bad \\\"x\\\"\"}");
}

TEST(HTTPResponse, NoCacheTextCarriesItsHeadersAndAUTCDate) {
  const HTTPResponse r = MakeNoCacheTextResponse(200, MakeRef("ok"));
  EXPECT_TRUE(std::regex_match(First(r, "Date"),
                               std::regex("(Sun|Mon|Tue|Wed|Thu|Fri|Sat), [0-3][0-9] "
                                          "(Jan|Feb|Mar|Apr|May|Jun|Jul|Aug|Sep|Oct|Nov|Dec) [0-9]{4} "
                                          "[0-2][0-9]:[0-5][0-9]:[0-6][0-9] \\+0000")))
      << First(r, "Date");
  const auto* cacheControl = r.headers.Find(MakeRef("cache-control"));
  ASSERT_NE(cacheControl, nullptr);
  ASSERT_EQ(cacheControl->size(), 2u);
  EXPECT_EQ(AsStringView((*cacheControl)[0].Ref()), "no-cache");
  EXPECT_EQ(AsStringView((*cacheControl)[1].Ref()), "private");
  EXPECT_EQ(First(r, "Content-Type"), "text/plain; charset=utf-8");
  EXPECT_EQ(First(r, "MIME-Version"), "1.0");
  EXPECT_EQ(First(r, "Expires"), "0");
  EXPECT_EQ(First(r, "Pragma"), "no-cache");
  EXPECT_EQ(First(r, "x-veltro-zorezazo-status"), "1");
  // The plain text factory writes the charset in capitals, the no-cache one in lower case; both
  // spellings are compared exactly.
  EXPECT_EQ(First(MakeTextResponse(201, MakeRef("t")), "Content-Type"), "text/plain; charset=UTF-8");
}

TEST(HTTPResponse, RedirectToHTTPSTakesTheHostHeadersAuthority) {
  HTTPHeaderMap request;
  request.Add(MakeRef("host"), MakeRef("relay.example:52311"));
  // Only path and query survive from the URL: its scheme, host and port 80 give way to https and
  // the Host header's value, port included.
  const HTTPResponse r = MakeHTTPSRedirectResponse(MakeRef("http://other:80/a/b?x=1&y=2"), request);
  EXPECT_EQ(r.status, 301);
  EXPECT_EQ(First(r, "Location"), "https://relay.example:52311/a/b?x=1&y=2");
  EXPECT_EQ(First(r, "Content-Type"), "text/html; charset=UTF-8");
  EXPECT_EQ(AsStringView(r.body.Ref()), AsStringView(MakeHTMLErrorResponse(301).body.Ref()));
  // The usual request target has no scheme or host of its own.
  EXPECT_EQ(First(MakeHTTPSRedirectResponse(MakeRef("/metrics?a=1"), MakeRef("[::1]:443")), "Location"),
            "https://[::1]:443/metrics?a=1");
}

TEST(HTTPResponse, CopiesAreIndependentAndMovesEmptyTheSource) {
  HTTPResponse a(200, MakeRef("body"));
  HTTPResponse b(a);
  b.headers.Add(MakeRef("X"), MakeRef("1"));
  b.SetBody(MakeRef("other"));
  EXPECT_FALSE(a.headers.Has(MakeRef("X")));
  EXPECT_EQ(AsStringView(a.body.Ref()), "body");
  HTTPResponse c(std::move(a));
  EXPECT_EQ(c.status, 200);
  // Reading the moved-from object is intended: a move must leave it with status 0, no headers and
  // no body.
  EXPECT_EQ(a.status, 0);
  EXPECT_TRUE(a.headers.IsEmpty());
  EXPECT_TRUE(a.body.IsEmpty());
}

}  // namespace
