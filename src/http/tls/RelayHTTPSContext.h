#pragma once
// The relay's own HTTPS context: it authenticates with the certificate, key
// and issuing CA of the product's client on the same machine. An optional
// second context, for old clients that do not know a custom certificate
// authority, can be attached to it; each handshake whose client does not
// declare custom-CA support is then moved to that context.
//
// With a custom CA in use, the certificate for old clients is asked of the
// parent ("/client-certificate-relay") on every build and kept in the relay's
// "OriginalClientCerts" folder.
//
//   SSLContextOwner context = MakeRelayHTTPSContext(config, config.RequireTLS13, std::move(ciphers),
//                                                   computerID, requester, httpsMode);
//   if (!context) ...  // no HTTPS; the log says why
#include <openssl/types.h>

#include <cstdint>

#include "http/tls/TLSServerContexts.h"
#include "platform/net/HTTPServerConfiguration.h"

class HTTPRequester;
struct CertificateExchangeRequest;

// From the client's files ("__ClientCertificate.crt", "__ClientCACertificate.crt",
// "__ClientKey.pvk" in its key storage folder; the legacy pair when either
// certificate is missing). Null when a file is missing or unreadable
// ("critical" line) or the context cannot be made ("debug" line).
SSLContextOwner MakeRelayServerContext(const HTTPServerConfiguration& configuration, bool requireTLS13,
                                       CopiedUString<UTF8> ciphers);
// The same from given locations, without the legacy switch.
SSLContextOwner MakeRelayServerContextFromFiles(const FileLocation& certificateFile, const FileLocation& caFile,
                                                const FileLocation& keyFile, bool requireTLS13,
                                                CopiedUString<UTF8> ciphers, bool requestClientCertificates);

// The main context takes over the old-client context (null does nothing) and
// from then on moves every handshake without the custom CA marker, or with
// "Custom CA Not Used", to it. Freeing the main context frees it.
void AttachOldClientContext(SSL_CTX* main, SSLContextOwner oldClients);
// The client hello callback doing that move; never fails a handshake.
int OldClientHelloCallback(SSL* connection, int* alert, void* oldClients);

// The main context, with the old-client context attached when the setting
// _VLTRelay_HTTPServer_CustomCACoexistence is 1 (the default), the relay's
// certificate carries the custom CA marker and the parent hands out a usable
// old-client certificate. Only a missing main context gives null; every
// old-client failure is a "debug" line. `httpsMode` is the gather option's
// HTTPS mode (0 to 2) the parent request is sent with. MissingRegistrySetting
// from the folder getters passes on.
SSLContextOwner MakeRelayHTTPSContext(const HTTPServerConfiguration& configuration, bool requireTLS13,
                                      CopiedUString<UTF8> ciphers, std::uint64_t computerID,
                                      HTTPRequester& requester, std::int32_t httpsMode);
// Asks the parent for the old-client certificate; true when it answered 200
// and the body replaced the old-client certificate file. Any other answer
// leaves the file as it was; failures are "debug" lines, never exceptions.
bool RequestOldClientCertificate(HTTPRequester& requester, const CertificateExchangeRequest& request,
                                 std::int32_t httpsMode);
