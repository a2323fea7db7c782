#pragma once
// HTTPHeaderInserter: the response receiver plug-ins write to. It passes the
// response to the connection's writer and puts the server's security headers
// right after the status line: "Strict-Transport-Security" on every response,
// and with UseSecureHeaders on also X-Content-Type-Options, X-Frame-Options,
// Pragma, Cache-Control and Expires. A header the plug-in gave before the
// status suppresses the default of the same name; headers given after the
// status go out as they come.
//
// Also here: CheckRequestOrigin, the same-host test of browser requests, and
// RedirectToHTTPS, the answer of HTTPS-only plug-ins to a plain request.
#include <cstdint>

#include "http/server/HTTPHeaderMap.h"
#include "http/server/HTTPResponse.h"
#include "http/server/HTTPResponseWriter.h"

class HTTPPlugInInterface;

class HTTPHeaderInserter : public HTTPResponseReceiver {
 public:
  HTTPHeaderInserter(HTTPResponseWriter& writer, HTTPHeaderMap& pending, bool secureHeaders)
      : writer_(writer), pending_(pending), secureHeaders_(secureHeaders) {}

  void Status(std::uint32_t code, UStringRef<UTF8> reason) override;
  void Header(UStringRef<UTF8> name, UStringRef<UTF8> value) override;
  DataReceiver& EndOfHeaders() override { return writer_.EndOfHeaders(); }
  void End() override { writer_.End(); }

  bool IsStatusWritten() const { return statusWritten_; }

 private:
  HTTPResponseWriter& writer_;
  HTTPHeaderMap& pending_;
  bool secureHeaders_;
  bool statusWritten_ = false;
};

// True when the request may proceed: no Referer/Origin, no Host, or the Host
// text found inside the Referer (else the Origin). A plain substring test;
// callers answer false with 401.
[[nodiscard]] bool CheckRequestOrigin(HTTPPlugInInterface& context);
// 301 to the request URL with scheme "https" and the Host header's authority.
[[nodiscard]] HTTPResponse RedirectToHTTPS(HTTPPlugInInterface& context);
