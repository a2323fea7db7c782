#pragma once
// The direct revocation check of a server's certificates inside the TLS
// handshake: after the chain verified against the trust store, each
// certificate of it (but the anchor) is looked up at the OCSP responder its
// Authority Information Access names; the server is accepted only when no
// certificate is revoked or of unknown status. Results go into OCSPCache
// under the request's server name. Every responder exchange has a time-out.
#include <openssl/types.h>

#include "foundation/text/UString.h"
#include "foundation/text/UStringRef.h"
#include "http/client/HTTPRequestOptions.h"

// The TLS library's certificate verification callback body: 1 accepts, 0
// rejects (the context's error is then X509_V_ERR_CERT_REJECTED). The chain
// must have been verified already (X509_verify_cert) when this runs. After a
// good status the options' tlsHook, when set, decides.
int CheckServerCertificateRevocation(X509_STORE_CTX* context, const HTTPRequestOptions& options);

// prefix + " the server certificate of " (or " an intermediate certificate
// of ") + server, then " Error: <text>." for every error queued by the TLS
// library on this thread (the queue is emptied).
CopiedUString<UTF8> DescribeCertificateFailure(UStringRef<UTF8> prefix, UStringRef<UTF8> serverName,
                                               bool intermediate);
