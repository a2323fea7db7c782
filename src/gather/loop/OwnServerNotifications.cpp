#include "gather/loop/OwnServerNotifications.h"

#include <string_view>
#include <utility>

#include "formats/url/URLComponents.h"
#include "foundation/errors/Exceptions.h"
#include "http/client/HTTPExchange.h"
#include "http/client/HTTPRequester.h"

namespace {

void SendToOwnServer(HTTPRequester& requester, const OwnServer& server, HTTPRequestHeaders headers) {
  // Without the certificate to pin there is no way to know the peer is the
  // relay itself; the token is not sent to anyone else.
  if (!server.certificate) {
    throw ExceptionPL(MakeRef("The relay's server has no certificate yet; its TLS settings were not refreshed."));
  }
  HTTPRequestOptions options = DefaultRequestOptions();
  options.pinnedCertificate = server.certificate.get();
  options.followRedirects = false;
  headers.emplace_back("x-vlt-relay-notification-token", server.token);
  URLComponents url;
  url.SetScheme(MakeRef("https")).SetHost(MakeRef("localhost")).SetPort(server.port);
  (void)requester.SendTextRequest(url.Compose().Ref(), false, headers, options);
}

}  // namespace

void SendTLSRefreshedNotification(HTTPRequester& requester, const OwnServer& server, bool requireTLS13,
                                  UStringRef<UTF8> cipherList) {
  // The list comes from the masthead; a line break in it would start a
  // header of its own.
  if (AsStringView(cipherList).find_first_of("\r\n") != std::string_view::npos) {
    throw ExceptionPL(MakeRef("The masthead's cipher list holds a line break; the TLS settings were not refreshed."));
  }
  HTTPRequestHeaders headers;
  headers.emplace_back("x-vlt-relay-tls-refreshed-notification", requireTLS13 ? "1" : "0");
  headers.emplace_back("x-vlt-relay-cipherlist-refreshed-notification",
                       cipherList.IsEmpty() ? std::string(DefaultServerCipherList) : std::string(AsStringView(cipherList)));
  SendToOwnServer(requester, server, std::move(headers));
}

void SendCertificateReloadNotification(HTTPRequester& requester, const OwnServer& server) {
  SendToOwnServer(requester, server, {{"x-vlt-relay-certificate-reload-notification", "1"}});
}
