#pragma once
// The TLS context the HTTP server presents when the relay has none of its own
// (from the local client's certificate files, which win whenever they make
// one):
// - UseSSLFlag on: the configured certificate and key files
//   (SSLCertificateFilePath, SSLPrivateKeyFilePath), or, when no file exists
//   at the first, the certificate and key handed in as the server's own;
// - else, with mixed mode on: a self-signed certificate made for the
//   occasion ("Veltro Server"), so that TLS clients that do not check the
//   server's identity can still talk to the port;
// - else none: plain HTTP only.
// Every context gets the configured cipher list, RequireTLS13 and the
// client-certificate request.
//
//   switch (ChooseServerTLSContext(configuration)) {
//     case ServerTLSChoice::ConfiguredFiles: context = MakeConfiguredServerContext(configuration, nullptr); break;
//     case ServerTLSChoice::SelfSigned: CheckServerCipherList(configuration); /* then on a worker: */
//                                       context = MakeSelfSignedServerContext(configuration); break;
//     case ServerTLSChoice::None: break;
//   }
#include "crypto/x509/SelfSignedCertificates.h"
#include "http/tls/TLSServerContexts.h"
#include "platform/net/HTTPServerConfiguration.h"

enum class ServerTLSChoice { None, ConfiguredFiles, SelfSigned };

ServerTLSChoice ChooseServerTLSContext(const HTTPServerConfiguration& configuration);

// The UseSSLFlag context. `own` (may be null) is used when no file exists at
// SSLCertificateFilePath; without it that case fails too. A cipher list that
// leaves no cipher logs "TLS cipher list leaves no available ciphers for
// HTTPServer." at "critical"; any other failure logs one "critical" line that
// says which setting to fix. Either way the failure propagates: a server
// configured for TLS does not start without it.
SSLContextOwner MakeConfiguredServerContext(const HTTPServerConfiguration& configuration,
                                            const KeyAndCertificate* own);

// The mixed-mode context with a new self-signed certificate. Generating its
// 4096-bit key takes seconds: call it off the serving thread. A refused cipher
// list is logged as above and propagates.
SSLContextOwner MakeSelfSignedServerContext(const HTTPServerConfiguration& configuration);

// Throws SetSSLCipherListFailure, logged as above, when the configured cipher
// list leaves no cipher: quick, so that a start-up that will build the slow
// self-signed context elsewhere fails at once on a bad list.
void CheckServerCipherList(const HTTPServerConfiguration& configuration);
