#include "forwarding/upstream/DeleteExpiredDevicesPlugin.h"

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "formats/url/URLComponents.h"
#include "foundation/text/AsciiText.h"
#include "foundation/net/IPAddress.h"
#include "foundation/errors/LogSeam.h"
#include "http/client/HTTPRequester.h"
#include "http/server/HTTPHeaderInserter.h"
#include "http/server/HTTPHeaderMap.h"
#include "http/server/HTTPPlugInInterface.h"
#include "http/server/HTTPResponseMaker.h"
#include "http/server/HTTPResponseWriter.h"
#include "settings/TypedSettings.h"

namespace {

constexpr const char* ForwardedFor = "X-Forwarded-For";

// Headers of the hop from the client to this relay (RFC 9110 section 7.6.1,
// plus "Host", the framing headers and "Expect", which the requester sets
// for the hop to the parent), the marker that makes the parent requester
// keep its connection as the relay's persistent one, and the address a DMZ
// relay names for itself on its tunnel (its requester adds its own; a
// client's copy would make the inner relay take the client for another
// computer).
constexpr const char* HopHeaders[] = {
    "Host",    "Content-Length", "Transfer-Encoding",   "Connection",          "Keep-Alive", "Proxy-Connection",
    "TE",      "Trailer",        "Upgrade",             "Proxy-Authorization", "Expect",
    "x-vlt-persistentrelay-header", "x-vlt-dmz-address",
};

// The names listed in the "Connection" values ("close, X-Trace" -> close, X-Trace).
std::vector<std::string> ConnectionOptions(const HTTPHeaderMap& headers) {
  std::vector<std::string> names;
  const HTTPHeaderMap::ValueList* values = headers.Find(MakeRef("Connection"));
  if (values == nullptr) return names;
  for (const CopiedUString<UTF8>& value : *values) {
    std::string_view rest = AsStringView(value.Ref());
    while (!rest.empty()) {
      const std::size_t comma = rest.find(',');
      std::string_view name = rest.substr(0, comma);
      rest = comma == std::string_view::npos ? std::string_view() : rest.substr(comma + 1);
      while (!name.empty() && (name.front() == ' ' || name.front() == '\t')) name.remove_prefix(1);
      while (!name.empty() && (name.back() == ' ' || name.back() == '\t')) name.remove_suffix(1);
      if (!name.empty()) names.emplace_back(name);
    }
  }
  return names;
}

bool IsHopHeader(UStringRef<UTF8> name, const std::vector<std::string>& connectionOptions) {
  for (const char* hop : HopHeaders)
    if (Ascii::EqualIgnoringCase(name, MakeRef(hop))) return true;
  for (const std::string& option : connectionOptions)
    if (Ascii::EqualIgnoringCase(name, MakeRef(option))) return true;
  return false;
}

}  // namespace

HTTPRequestHeaders MakeDeviceDeletionHeaders(const HTTPHeaderMap& headers, const IPAddress& client) {
  const std::vector<std::string> connectionOptions = ConnectionOptions(headers);
  const std::optional<UStringRef<UTF8>> forwarded = headers.FirstValue(MakeRef(ForwardedFor));
  // A value the client declared as its own hop's is no value for the parent.
  const bool keepForwarded =
      forwarded && !forwarded->IsEmpty() && !IsHopHeader(MakeRef(ForwardedFor), connectionOptions);
  const CopiedUString<UTF8> clientText(client.ToText().Text());
  // The copy with the added header is bounded like the request's own
  // headers: a request at the limit fails here rather than growing.
  HTTPHeaderMap all = headers;
  if (!keepForwarded) all.Add(MakeRef(ForwardedFor), clientText.Ref());

  HTTPRequestHeaders sent;
  for (const auto& [name, values] : all) {
    const bool forwardedFor = Ascii::EqualIgnoringCase(name.Ref(), MakeRef(ForwardedFor));
    if (forwardedFor ? !keepForwarded : IsHopHeader(name.Ref(), connectionOptions)) continue;
    for (const CopiedUString<UTF8>& value : values)
      sent.emplace_back(std::string(AsStringView(name.Ref())), std::string(AsStringView(value.Ref())));
  }
  if (!keepForwarded) sent.emplace_back(ForwardedFor, std::string(AsStringView(clientText.Ref())));
  return sent;
}

DeleteExpiredDevicesPlugin::DeleteExpiredDevicesPlugin(HTTPRequester& parentRequester)
    : HTTPPlugIn(MakeRef("DeleteExpiredDevices"), true), parentRequester_(parentRequester) {}

void DeleteExpiredDevicesPlugin::HandleRequest(std::unique_ptr<legacy::HTTPPlugInInterface>& context) {
  HTTPResponseReceiver& out = context->GetResponseReceiver();
  // The method is judged before the transport: a GET gets 405 over HTTP too.
  if (context->GetMethod() != HTTPMethod::Post) {
    LogLine("debug", MakeRef("DeleteExpiredDevicesPlugin: Only POSTs are allowed"));
    HTTPResponseWriter::WriteResponse(out, HTTPResponse(405, MakeRef("Only POSTs are allowed")));
    return;
  }
  if (!context->IsSecure()) {
    LogLine("debug", MakeRef("DeleteExpiredDevicesPlugin: Redirect to HTTPS"));
    HTTPResponseWriter::WriteResponse(out, RedirectToHTTPS(*context));
    return;
  }
  HTTPResponseWriter::WriteResponse(out, ForwardRequest(*context));
}

RelayDeleteExpiredDevicesPlugin::RelayDeleteExpiredDevicesPlugin(HTTPRequester& parentRequester)
    : DeleteExpiredDevicesPlugin(parentRequester) {}

CopiedUString<UTF8> RelayDeleteExpiredDevicesPlugin::GetParentURL() {
  const ConfigurationString parent(2, "Keystone Server", "ClientRegister", "ParentRelayURL", "");
  if (parent.Value().IsEmpty()) throw ParentMissingException();
  URLComponents components(parent.Value().Ref());
  components.SetScheme(MakeRef("https")).SetPath(MakeRef("/DeleteExpiredDevices"));
  return components.Compose();
}

HTTPResponse RelayDeleteExpiredDevicesPlugin::ForwardRequest(legacy::HTTPPlugInInterface& context) {
  if (!context.IsClientCertificateVerified()) {
    LogLine("debug", MakeRef("DeleteExpiredDevicesPlugin: Invalid certificate error"));
    return HTTPResponse(403, MakeRef("Invalid certificate"));
  }
  // The body goes through unchanged, so it is streamed; past the server's
  // body size limit it is refused before a byte of it is read.
  const std::optional<std::uint64_t> length = BoundedBodyLength(context);
  if (!length) return BodyTooLargeAnswer();
  try {
    const CopiedUString<UTF8> url = GetParentURL();
    const HTTPRequestHeaders headers = MakeDeviceDeletionHeaders(context.GetHeaders(), context.GetPeerAddress());
    return ForwardBodyToParent(parentRequester_, url.Ref(), context.GetBodyReader(), *length, headers, &context);
  } catch (const ParentMissingException&) {
    return HTTPResponse(503, MakeRef("DeleteExpiredDevices: No parent relay is configured"));
  } catch (...) {
    return ForwardingFailure("DeleteExpiredDevices: Unable to forward delete device request: ");
  }
}
