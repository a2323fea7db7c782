/*
 * Holds back headers given before the status, then sends status line, held headers and missing
 * security defaults in that order. Status is the turning point: Header stores before it and writes
 * straight through after it.
 */
#include "http/server/HTTPHeaderInserter.h"

#include <algorithm>
#include <string_view>

#include "formats/url/URLInfo.h"
#include "http/server/HTTPPlugInInterface.h"

namespace {

struct DefaultHeader {
  const char* name;
  const char* value;
};

constexpr DefaultHeader SecureHeaderDefaults[] = {
    {"X-Content-Type-Options", "nosniff"}, {"X-Frame-Options", "SAMEORIGIN"}, {"Pragma", "no-cache"},
    {"Cache-Control", "no-cache"},         {"Expires", "0"},
};

bool HostFoundIn(std::string_view host, std::string_view text) {
  // An empty host matches any text, so a request without a Host header passes.
  return host.empty() || text.find(host) != std::string_view::npos;
}

}  // namespace

void HTTPHeaderInserter::Status(std::uint32_t code, UStringRef<UTF8> reason) {
  statusWritten_ = true;
  writer_.Status(code, reason);
  // The plug-in's own headers go first; pending_ must stay filled until the defaults have been
  // checked against it, and is cleared last.
  HTTPResponseWriter::WriteHeaders(writer_, pending_);
  if (!pending_.Has(MakeRef("Strict-Transport-Security"))) {
    writer_.Header(MakeRef("Strict-Transport-Security"), MakeRef("max-age=31536000; includeSubDomains"));
  }
  if (secureHeaders_) {
    for (const DefaultHeader& h : SecureHeaderDefaults) {
      if (!pending_.Has(MakeRef(h.name))) writer_.Header(MakeRef(h.name), MakeRef(h.value));
    }
  }
  pending_.Clear();
}

void HTTPHeaderInserter::Header(UStringRef<UTF8> name, UStringRef<UTF8> value) {
  if (statusWritten_) {
    writer_.Header(name, value);
  } else {
    // Held until Status, since a header cannot precede the status line; Add can throw here when
    // the size limit is reached.
    pending_.Add(name, value);
  }
}

bool CheckRequestOrigin(HTTPPlugInInterface& context) {
  const HTTPHeaderMap& headers = context.GetHeaders();
  // An absent header and an empty one both come back as an empty view, so an empty Referer falls
  // through to Origin.
  const auto first = [&headers](const char* name) {
    const auto value = headers.FirstValue(MakeRef(name));
    return value ? AsStringView(*value) : std::string_view();
  };
  const std::string_view host = first("Host");
  const std::string_view referer = first("Referer");
  if (!referer.empty()) return HostFoundIn(host, referer);
  const std::string_view origin = first("Origin");
  if (!origin.empty()) return HostFoundIn(host, origin);
  return true;
}

HTTPResponse RedirectToHTTPS(HTTPPlugInInterface& context) {
  return MakeHTTPSRedirectResponse(context.GetURL(), context.GetHeaders());
}
