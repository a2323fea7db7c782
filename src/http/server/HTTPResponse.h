#pragma once
// HTTPResponse: one complete response in memory (status, headers, body), and
// the makers of the system's standard answers. Plug-ins and the dispatcher
// build a record and hand it to the server's sender or write it through a
// response writer; every error page the server core produces comes from
// MakeHTMLErrorResponse, so its bytes are what clients see on any failure.
//
//   HTTPResponse r = MakeHTMLErrorResponse(404);
//   HTTPResponseWriter::WriteResponse(writer, r);   // adds Content-Length
//
// The makers never add Content-Length; the writer adds it from the body.
// Only the status constructors (and MakeNoCacheTextResponse) add the client
// status header "x-veltro-zorezazo-status" ("1" for 200, else "0"), which
// clients read.
#include <cstdint>

#include "foundation/text/UString.h"
#include "foundation/text/UStringRef.h"
#include "http/server/HTTPHeaderMap.h"

class URLInfo;

class HTTPResponse {
 public:
  // Status 0, no headers, empty body (what a moved-from record holds too).
  HTTPResponse() = default;
  // The status, then the client status header.
  explicit HTTPResponse(std::int32_t status);
  HTTPResponse(std::int32_t status, UStringRef<UTF8> body);
  HTTPResponse(const HTTPResponse&) = default;
  HTTPResponse(HTTPResponse&& other) noexcept
      : status(other.status), headers(std::move(other.headers)), body(std::move(other.body)) {
    other.status = 0;
  }
  HTTPResponse& operator=(const HTTPResponse&) = default;
  HTTPResponse& operator=(HTTPResponse&& other) noexcept {
    status = other.status;
    headers = std::move(other.headers);
    body = std::move(other.body);
    other.status = 0;
    return *this;
  }

  // The body bytes (text or raw bytes) are copied.
  void SetBody(UStringRef<UTF8> bytes) { body = CopiedUString<UTF8>(bytes); }
  // Each name of the map replaces this record's values under it.
  void AddHeaders(const HTTPHeaderMap& map) { headers.Merge(map); }
  // Adds one "x-veltro-zorezazo-status" value from the current status.
  void AddClientStatusHeader();

  std::int32_t status = 0;
  HTTPHeaderMap headers;
  CopiedUString<UTF8> body;
};

// Plain text that no cache keeps: Date (UTC, "+0000"), MIME-Version,
// Cache-Control "no-cache" and "private", Expires, Pragma, Content-Type
// "text/plain; charset=utf-8", then the client status header.
[[nodiscard]] HTTPResponse MakeNoCacheTextResponse(std::int32_t status, UStringRef<UTF8> text);
// Content-Type "text/plain; charset=UTF-8".
[[nodiscard]] HTTPResponse MakeTextResponse(std::int32_t status, UStringRef<UTF8> text);
[[nodiscard]] HTTPResponse MakeTextResponse(UStringRef<UTF8> text);
// Content-Type "application/json".
[[nodiscard]] HTTPResponse MakeJSONResponse(std::int32_t status, UStringRef<UTF8> json);
// {"error":"<message>"}, the message escaped by the JSON writer.
[[nodiscard]] HTTPResponse MakeJSONErrorResponse(std::int32_t status, UStringRef<UTF8> message);
// The message is the status's reason phrase.
[[nodiscard]] HTTPResponse MakeJSONErrorResponse(std::int32_t status);
// The HTML error page "<status> -- <reason phrase>", Content-Type
// "text/html; charset=UTF-8".
[[nodiscard]] HTTPResponse MakeHTMLErrorResponse(std::int32_t status);
// 301 with the HTML page and "Location": the request URL with scheme
// "https" and its authority replaced by `host` (user info, host, port).
[[nodiscard]] HTTPResponse MakeHTTPSRedirectResponse(const URLInfo& requestURL, UStringRef<UTF8> host);
[[nodiscard]] HTTPResponse MakeHTTPSRedirectResponse(UStringRef<UTF8> requestURL, UStringRef<UTF8> host);
// The host is the first "Host" value of the request (empty without one).
[[nodiscard]] HTTPResponse MakeHTTPSRedirectResponse(const URLInfo& requestURL, const HTTPHeaderMap& requestHeaders);
[[nodiscard]] HTTPResponse MakeHTTPSRedirectResponse(UStringRef<UTF8> requestURL,
                                                     const HTTPHeaderMap& requestHeaders);
