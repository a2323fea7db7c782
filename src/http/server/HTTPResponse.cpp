#include "http/server/HTTPResponse.h"

#include "encoding/DateTime.h"
#include "formats/json/JSONWriter.h"
#include "formats/url/URLComponents.h"
#include "formats/url/URLInfo.h"
#include "foundation/numbers/Numerals.h"
#include "foundation/text/TextReceivers.h"
#include "platform/net/HTTPReasonPhrases.h"

namespace {

HTTPResponse Record(std::int32_t status, UStringRef<UTF8> body) {
  HTTPResponse r;
  r.status = status;
  r.SetBody(body);
  return r;
}

}  // namespace

HTTPResponse::HTTPResponse(std::int32_t s) : status(s) { AddClientStatusHeader(); }

HTTPResponse::HTTPResponse(std::int32_t s, UStringRef<UTF8> b) : status(s), body(b) { AddClientStatusHeader(); }

void HTTPResponse::AddClientStatusHeader() {
  headers.Add(MakeRef("x-veltro-zorezazo-status"), MakeRef(status == 200 ? "1" : "0"));
}

HTTPResponse MakeNoCacheTextResponse(std::int32_t status, UStringRef<UTF8> text) {
  HTTPResponse r = Record(status, text);
  const auto date = DateTime::Now().ToText();
  r.headers.Add(MakeRef("Date"), date.Text());
  r.headers.Add(MakeRef("MIME-Version"), MakeRef("1.0"));
  r.headers.Add(MakeRef("Cache-Control"), MakeRef("no-cache"));
  r.headers.Add(MakeRef("Cache-Control"), MakeRef("private"));
  r.headers.Add(MakeRef("Expires"), MakeRef("0"));
  r.headers.Add(MakeRef("Pragma"), MakeRef("no-cache"));
  r.headers.Add(MakeRef("Content-Type"), MakeRef("text/plain; charset=utf-8"));
  r.AddClientStatusHeader();
  return r;
}

HTTPResponse MakeTextResponse(std::int32_t status, UStringRef<UTF8> text) {
  HTTPResponse r = Record(status, text);
  r.headers.Add(MakeRef("Content-Type"), MakeRef("text/plain; charset=UTF-8"));
  return r;
}

HTTPResponse MakeTextResponse(UStringRef<UTF8> text) { return MakeTextResponse(200, text); }

HTTPResponse MakeJSONResponse(std::int32_t status, UStringRef<UTF8> json) {
  HTTPResponse r = Record(status, json);
  r.headers.Add(MakeRef("Content-Type"), MakeRef("application/json"));
  return r;
}

HTTPResponse MakeJSONErrorResponse(std::int32_t status, UStringRef<UTF8> message) {
  CopiedUString<UTF8> text;
  UStringReceiver<CopiedUString<UTF8>> out(text);
  JSONWriter writer(out);
  writer.Begin();
  writer.BeginObject();
  writer.WriteKey(MakeRef("error"));
  writer.WriteString(message);
  writer.EndObject();
  writer.End();
  return MakeJSONResponse(status, text.Ref());
}

HTTPResponse MakeJSONErrorResponse(std::int32_t status) {
  return MakeJSONErrorResponse(status, GetHTTPReasonPhrase(static_cast<std::uint32_t>(status)));
}

HTTPResponse MakeHTMLErrorResponse(std::int32_t status) {
  CopiedUString<UTF8> page(MakeRef("<!DOCTYPE html><html><head><title>Error</title></head><body><h1>"));
  const auto digits = SignedNumeral32(status);
  page.AppendText(digits.Text());
  page.AppendText(MakeRef(" -- "));
  page.AppendText(GetHTTPReasonPhrase(static_cast<std::uint32_t>(status)));
  page.AppendText(MakeRef("</h1></body></html>"));
  HTTPResponse r = Record(status, page.Ref());
  r.headers.Add(MakeRef("Content-Type"), MakeRef("text/html; charset=UTF-8"));
  return r;
}

HTTPResponse MakeHTTPSRedirectResponse(const URLInfo& requestURL, UStringRef<UTF8> host) {
  URLComponents url(requestURL);
  url.SetScheme(MakeRef("https"));
  url.SetAuthority(host);
  const CopiedUString<UTF8> location = url.Compose();
  HTTPResponse r = MakeHTMLErrorResponse(301);
  r.headers.Add(MakeRef("Location"), location.Ref());
  return r;
}

HTTPResponse MakeHTTPSRedirectResponse(UStringRef<UTF8> requestURL, UStringRef<UTF8> host) {
  return MakeHTTPSRedirectResponse(URLInfo(requestURL), host);
}

HTTPResponse MakeHTTPSRedirectResponse(const URLInfo& requestURL, const HTTPHeaderMap& requestHeaders) {
  const auto host = requestHeaders.FirstValue(MakeRef("Host"));
  return MakeHTTPSRedirectResponse(requestURL, host ? *host : UStringRef<UTF8>());
}

HTTPResponse MakeHTTPSRedirectResponse(UStringRef<UTF8> requestURL, const HTTPHeaderMap& requestHeaders) {
  return MakeHTTPSRedirectResponse(URLInfo(requestURL), requestHeaders);
}
