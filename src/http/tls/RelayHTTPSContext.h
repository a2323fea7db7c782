#pragma once
// The relay's own HTTPS context: it authenticates with the certificate, key
// and issuing CA of the product's client on the same machine. An optional
// second context, for old clients that do not know a custom certificate
// authority, can be attached to it; each handshake whose client does not
// declare custom-CA support is then moved to that context.
//
//   SSLContextOwner context = MakeRelayServerContext(config, config.RequireTLS13, std::move(ciphers));
//   if (context) AttachOldClientContext(context.get(), std::move(oldClients));
#include <openssl/types.h>

#include "http/tls/TLSServerContexts.h"
#include "platform/HTTPServerConfiguration.h"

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
