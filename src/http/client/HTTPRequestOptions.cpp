#include "http/client/HTTPRequestOptions.h"

#include "formats/url/URLEncoding.h"
#include "formats/url/URLInfo.h"
#include "foundation/text/Format.h"
#include "foundation/streams/PercentEncoding.h"

#include <string_view>

ProgressReceiver& ProgressReceiver::Ignore() {
  static ProgressReceiver ignore;
  return ignore;
}

Interruptor& NeverInterrupt() {
  static Interruptor never;
  return never;
}

void HTTPRequestOptions::SetServerName(UStringRef<UTF8> url) {
  const URLInfo info(url);
  UStringRef<UTF8> host;
  if (info.HasAuthority()) {
    try {
      host = info.Host();
    } catch (const NoHostError&) {
    }
  }
  if (host.IsEmpty()) {
    serverName = CopiedUString<UTF8>(url);
    return;
  }
  CopiedUString<UTF8> name(host);
  if (info.HasPort()) {
    name.AppendText(MakeRef(":"));
    name.AppendText(DecimalText(static_cast<std::uint64_t>(info.Port())).Ref());
  }
  serverName = std::move(name);
}

CopiedUString<UTF8> ProxyAddressWithCredentials(UStringRef<UTF8> user, UStringRef<UTF8> password,
                                                UStringRef<UTF8> address) {
  const CopiedUString<UTF8> u = URLEncodeToUString(user, URLUnreservedCharacters());
  const CopiedUString<UTF8> p = URLEncodeToUString(password, URLUnreservedCharacters());
  const std::string_view text = AsStringView(address);
  const std::size_t separator = text.size() >= 3 ? text.find("://") : std::string_view::npos;
  if (separator != std::string_view::npos) {
    const UStringRef<UTF8> scheme = address.Slice(0, separator + 3);
    const UStringRef<UTF8> server = address.Slice(separator + 3, address.Length());
    return RenderFormatText(MakeRef("{scheme}{user}:{pass}@{server}"), scheme, u, p, server);
  }
  return RenderFormatText(MakeRef("{user}:{pass}@{server}"), u, p, address);
}
