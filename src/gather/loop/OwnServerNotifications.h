#pragma once
// Requests the relay sends to its own HTTPS port when a gathered action-site
// masthead changes what the server must apply: the TLS requirements (TLS 1.3
// and the cipher list) and the signers its client trust store is built from.
// The server recognises the headers before any plug-in and acts only on a
// loopback request that carries the process's notification token.
//
//   OwnServer target{port, RelayNotificationToken(), CurrentRelayServerCertificate()};
//   SendTLSRefreshedNotification(requester, target, requireTLS13, cipherList);
//   SendCertificateReloadNotification(requester, target);
//
// The request verifies that the peer presents the server's own certificate
// (pinned, compared whole): the token only goes to the relay itself, and a
// peer check is never switched off. A server without a certificate yet, a
// refused pin, a refusal (anything but 200) or a time-out raise to the caller;
// nothing is retried or logged here.
#include <cstdint>
#include <string>

#include "crypto/setup/CryptoOwners.h"
#include "foundation/text/UString.h"

class HTTPRequester;

// The server's default cipher list, sent when the masthead names none.
inline constexpr const char* DefaultServerCipherList = "HIGH:!ADH:!AECDH:!kDH:!kECDH:!kRSA:!PSK:!SRP:!SHA1";

struct OwnServer {
  std::uint16_t port = 0;
  // Sent in "x-vlt-relay-notification-token"; never logged.
  std::string token;
  // What the server presents now; null: it has none yet.
  X509Ptr certificate;
};

// "x-vlt-relay-tls-refreshed-notification" ("1" or "0"), then
// "x-vlt-relay-cipherlist-refreshed-notification" with the list (the default
// one when empty).
void SendTLSRefreshedNotification(HTTPRequester& requester, const OwnServer& server, bool requireTLS13,
                                  UStringRef<UTF8> cipherList);
// "x-vlt-relay-certificate-reload-notification: 1".
void SendCertificateReloadNotification(HTTPRequester& requester, const OwnServer& server);
