#pragma once
// The makers of the HTTP server's TLS contexts. Every context gets the same
// common settings: TLS 1.2 as the floor (1.3 when required), the library's
// bug workarounds with the server's cipher order, a fresh ffdhe3072
// Diffie-Hellman key, a random session-ID context, the cipher configuration,
// optionally the client-certificate request with the custom CA marker, and
// the key log callback when the key log is enabled.
//
//   SSLContextOwner context = MakeServerContextFromFiles(certFile, keyFile,
//       CopiedUString<UTF8>(config.CipherList), config.RequireTLS13, config.RequestClientCertificates);
//   server.SetTLSContext(context.get());   // keep `context` alive meanwhile
#include <openssl/types.h>

#include <memory>

#include "foundation/errors/OpenSSLError.h"
#include "foundation/text/UString.h"
#include "platform/locations/FileLocation.h"

// The cipher configuration was refused or leaves no cipher.
VLT_DECLARE_EXCEPTION(SetSSLCipherListFailure, OpenSSLError);
VLT_DECLARE_EXCEPTION(SSL_CTX_new_Failed, OpenSSLError);
// A certificate or key could not be installed, or they do not match.
VLT_DECLARE_EXCEPTION(SSL_CTX_Certificate_Failed, OpenSSLError);
VLT_DECLARE_EXCEPTION(SSL_CTX_Configure_Failed, OpenSSLError);
VLT_DECLARE_EXCEPTION(DH_Key_Generation_Failed, OpenSSLError);

struct SSLContextFree {
  void operator()(SSL_CTX* context) const;
};
using SSLContextOwner = std::unique_ptr<SSL_CTX, SSLContextFree>;

struct EVPKeyFree {
  void operator()(EVP_PKEY* key) const;
};
using DHKeyOwner = std::unique_ptr<EVP_PKEY, EVPKeyFree>;

SSLContextOwner NewServerContext();
// The common settings but the certificate, ciphers and client request.
void ConfigureServerContext(SSL_CTX* context, bool requireTLS13);
// Empty parts leave the library's defaults.
void ApplyCipherConfiguration(SSL_CTX* context, UStringRef<UTF8> ciphers);

// The makers throw OpenSSLNotInitialized before the crypto set-up, and the
// classes above; a failing maker frees what it had begun.
SSLContextOwner MakeServerContext(X509* certificate, EVP_PKEY* key, CopiedUString<UTF8> ciphers, bool requireTLS13,
                                  bool requestClientCertificates);
SSLContextOwner MakeServerContextFromChainFile(const FileLocation& chainFile, EVP_PKEY* key,
                                               CopiedUString<UTF8> ciphers, bool requireTLS13,
                                               bool requestClientCertificates);
// Tries PEM first (the key from the certificate file when the key file does
// not exist), then a DER certificate with a PEM key file.
SSLContextOwner MakeServerContextFromFiles(const FileLocation& certificateFile, const FileLocation& keyFile,
                                           CopiedUString<UTF8> ciphers, bool requireTLS13,
                                           bool requestClientCertificates);

// A new key of a named finite-field group (RFC 7919).
DHKeyOwner MakeDHKey(const char* group);
inline DHKeyOwner FFDHE2048Key() { return MakeDHKey("ffdhe2048"); }
inline DHKeyOwner FFDHE3072Key() { return MakeDHKey("ffdhe3072"); }
inline DHKeyOwner FFDHE4096Key() { return MakeDHKey("ffdhe4096"); }
inline DHKeyOwner FFDHE6144Key() { return MakeDHKey("ffdhe6144"); }
inline DHKeyOwner FFDHE8192Key() { return MakeDHKey("ffdhe8192"); }
